# Sourced by every bench script, first thing: runs the script again, with
# everything it starts, pinned to two cores, so that figures from a shared
# machine compare; prints the cores and the processor. Once the script ends
# (or is interrupted), whatever it started and left running is ended too:
# the run is a session of its own, and the whole session goes.
# BENCH_CPUS: the cores, as taskset takes them (default: this machine's last
# two; empty: no pinning).
if [[ -z ${BENCH_PINNED:-} ]]; then
  if [[ -z ${BENCH_CPUS+set} ]]; then
    bench_cores=$(nproc)
    BENCH_CPUS=$((bench_cores > 1 ? bench_cores - 2 : 0)),$((bench_cores - 1))
  fi
  echo "== $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores;" \
    "measured processes on cores ${BENCH_CPUS:-(not pinned)}; load $(cut -d' ' -f1-3 /proc/loadavg)"
  bench_pin=()
  [[ -n $BENCH_CPUS ]] && bench_pin=(taskset -c "$BENCH_CPUS")
  # A background job of a script is no group leader, so setsid makes the
  # session in place and $! is its leader.
  BENCH_PINNED=1 BENCH_CPUS=$BENCH_CPUS setsid "${bench_pin[@]}" bash "$0" "$@" </dev/null &
  bench_run=$!
  bench_end() {
    kill -INT "$bench_run" 2>/dev/null || true
    wait "$bench_run" 2>/dev/null || true
  }
  trap 'bench_end; kill -TERM -- "-$bench_run" 2>/dev/null; exit 130' INT TERM
  bench_rc=0
  wait "$bench_run" || bench_rc=$?
  kill -TERM -- "-$bench_run" 2>/dev/null || true
  exit "$bench_rc"
fi
