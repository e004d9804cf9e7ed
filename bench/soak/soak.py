#!/usr/bin/env python3
"""The soak: three `tavro --headless` programs and a `tavro-relay`, each in a
network namespace of its own, under mixed traffic and scheduled faults for
DURATION; then every arrival is checked. See bench/soak/run."""

import hashlib
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

KIB = 1024
MIB = 1024 * KIB


def parse_duration(text):
    m = re.fullmatch(r"(\d+)([smh]?)", text)
    if not m:
        sys.exit(f"soak: cannot read the duration {text!r} (say 300s, 5m or 1h)")
    return int(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def sh(command, check=True):
    done = subprocess.run(command, shell=True, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError(f"{command}: {done.stderr.strip()}")
    return done


def sha(data):
    return hashlib.sha256(data).hexdigest()


def file_sha(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(4 * MIB):
            h.update(chunk)
    return h.hexdigest()


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, max(0, int(round(p / 100 * len(v) + 0.5)) - 1))]


def status_of(pid):
    """VmRSS and RssAnon in KiB, threads and descriptors of a live process."""
    try:
        fields = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.strip()
        fds = len(os.listdir(f"/proc/{pid}/fd"))
        return (int(fields["VmRSS"].split()[0]), int(fields["RssAnon"].split()[0]), int(fields["Threads"]), fds)
    except (OSError, KeyError, ValueError):
        return None


class Lab:
    """The namespaces: R holds the relay on a bridge that A and C share
    (198.18.1.0/24, so A and C reach each other directly) and on a link of
    its own towards B (198.18.2.0/24); R forwards nothing, so B reaches the
    others only through the relay."""

    def __init__(self, tag):
        self.r, self.ns = f"{tag}-r", {d: f"{tag}-{d}" for d in "abc"}
        self.address = {"a": "198.18.1.2", "b": "198.18.2.2", "c": "198.18.1.3"}
        self.relay_side = {"a": "198.18.1.1", "b": "198.18.2.1", "c": "198.18.1.1"}
        self.made = []

    def make(self):
        for ns in [self.r, *self.ns.values()]:
            sh(f"ip netns add {ns}")
            self.made.append(ns)
            sh(f"ip -n {ns} link set lo up")
        r = self.r
        sh(f"ip -n {r} link add br0 type bridge")
        sh(f"ip -n {r} addr add 198.18.1.1/24 dev br0")
        sh(f"ip -n {r} link set br0 up")
        for d in "abc":
            ns = self.ns[d]
            sh(f"ip -n {r} link add r{d} type veth peer name v{d} netns {ns}")
            if d == "b":
                sh(f"ip -n {r} addr add 198.18.2.1/24 dev rb")
            else:
                sh(f"ip -n {r} link set r{d} master br0")
            sh(f"ip -n {r} link set r{d} up")
            sh(f"ip -n {ns} addr add {self.address[d]}/24 dev v{d}")
            sh(f"ip -n {ns} link set v{d} up")
            os.makedirs(f"/etc/netns/{ns}", exist_ok=True)
            with open(f"/etc/netns/{ns}/hosts", "w") as f:
                f.write(f"{self.relay_side[d]} localhost\n")
        sh(f"ip netns exec {r} sysctl -qw net.ipv4.ip_forward=0")

    def remove(self):
        for ns in self.made:
            sh(f"ip netns pids {ns} | xargs -r kill -9", check=False)
            sh(f"ip netns del {ns}", check=False)
            shutil.rmtree(f"/etc/netns/{ns}", ignore_errors=True)


class Device:
    def __init__(self, soak, name):
        self.soak, self.name = soak, name
        self.home = os.path.join(soak.work, name)
        self.data = os.path.join(self.home, "data")
        self.run = os.path.join(self.home, "run")
        self.downloads = os.path.join(self.home, "Downloads")
        self.receive = os.path.join(self.downloads, "Tavro")
        for p in (self.data, self.run, self.downloads):
            os.makedirs(p, exist_ok=True)
        os.chmod(self.run, 0o700)
        self.process = None
        self.up = False
        self.lock = threading.Lock()
        self.starts = 0
        self.id = None
        self.log = open(os.path.join(soak.work, f"{name}.log"), "ab")

    def env(self):
        s = self.soak
        return {
            "PATH": f"{s.fakebin}:/usr/sbin:/usr/bin:/sbin:/bin",
            "TAVRO_BIND": s.lab.address[self.name],
            "TAVRO_PORT": str(41000 + "abc".index(self.name)),
            "TAVRO_RELAYS": "https://localhost:4433/",
            "TAVRO_RELAY_CA": os.path.join(s.work, "ca.pem"),
            "TAVRO_DATA_DIR": self.data,
            "TAVRO_DHT": "0",
            "TAVRO_LOG": "info",
            "XDG_RUNTIME_DIR": self.run,
            "XDG_DOWNLOAD_DIR": self.downloads,
            "XDG_CONFIG_HOME": os.path.join(self.home, "config"),
            "XDG_DATA_HOME": os.path.join(self.home, "share"),
            "HOME": self.home,
            "NO_COLOR": "1",
        }

    def start(self):
        with self.lock:
            self.starts += 1
            self.process = subprocess.Popen(
                ["ip", "netns", "exec", self.soak.lab.ns[self.name], self.soak.bin("tavro"), "--headless"],
                env=self.env(), stdout=self.log, stderr=self.log, stdin=subprocess.DEVNULL, start_new_session=True)
        for _ in range(300):
            if self.cli(["peers"], timeout=10).returncode == 0:
                self.up = True
                return
            time.sleep(0.1)
        raise RuntimeError(f"{self.name} did not start")

    def signal(self, sig, wait=True):
        self.up = False
        with self.lock:
            p = self.process
        if p is None:
            return
        try:
            p.send_signal(sig)
        except ProcessLookupError:
            pass
        if wait:
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def pid(self):
        with self.lock:
            p = self.process
        return p.pid if p is not None and p.poll() is None else None

    def cli(self, args, stdin=None, timeout=3600):
        env = {"PATH": "/usr/bin:/bin", "TAVRO_DATA_DIR": self.data, "XDG_RUNTIME_DIR": self.run, "NO_COLOR": "1"}
        p = subprocess.Popen([self.soak.bin("tavro-cli"), *args], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, stdin=stdin if stdin is not None else subprocess.DEVNULL)
        with self.soak.children_lock:
            self.soak.children.add(p)
        try:
            out, err = p.communicate(timeout=timeout)
            code = p.returncode
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            code, err = -1, err + b"(timed out)"
        finally:
            with self.soak.children_lock:
                self.soak.children.discard(p)
            if stdin is not None:
                stdin.close()
        return subprocess.CompletedProcess(args, code, out, err)


class Item:
    def __init__(self, number, kind, src, dst):
        self.marker = f"soak{number:06d}"
        self.kind, self.src, self.dst = kind, src, dst
        self.expect = None  # text: sha of the text; file: sha; folder: {relative path: sha}
        self.attempts = []  # (start, seconds, exit code, output)
        self.told = "not-sent"  # delivered, queued, unconfirmed, failed, not-sent
        self.near_fault = False
        self.queued = False


class Soak:
    def __init__(self, duration, seed, build, work):
        self.duration, self.seed, self.build, self.work = duration, seed, build, work
        self.rng = random.Random(seed)
        self.fault_kinds = [f for f in os.environ.get("SOAK_FAULTS", ",".join(self.FAULTS)).split(",") if f]
        if not set(self.fault_kinds) <= set(self.FAULTS):
            sys.exit(f"soak: SOAK_FAULTS names faults among {','.join(self.FAULTS)}")
        self.lab = Lab(f"tsk{os.getpid()}")
        self.items = []
        self.items_lock = threading.Lock()
        self.stop_traffic = threading.Event()
        self.stop_sampling = threading.Event()
        self.faults = []  # (start, end, what)
        self.fault_ends = []  # (time, devices touched)
        self.samples = []  # (t, who, pid, rss, anon, threads, fds)
        self.seen_texts = {}  # device -> marker -> {inbox id: sha}
        self.relay = None
        self.children = set()  # tavro-cli runs under way
        self.children_lock = threading.Lock()
        self.t0 = time.time()
        self.large_bytes = 0
        self.disk_guarded = 0
        self.bytes_made = 0
        self.disk_budget = int(float(os.environ.get("SOAK_DISK_GB", "16")) * (1 << 30))
        self.sources = os.path.join(work, "sources")
        self.fakebin = os.path.join(work, "fakebin")
        os.makedirs(self.sources)
        os.makedirs(self.fakebin)
        # Received links are opened with xdg-open; here nothing is opened.
        with open(os.path.join(self.fakebin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nexit 0\n")
        os.chmod(os.path.join(self.fakebin, "xdg-open"), 0o755)
        # The programs run from a copy, so a rebuild meanwhile changes nothing.
        os.makedirs(os.path.join(work, "bin"))
        for name, sub in [("tavro", "desktop"), ("tavro-cli", "cli"), ("tavro-relay", "relay"),
                          ("relay_bench", "bench/relay")]:
            shutil.copy2(os.path.join(build, sub, name), self.bin(name))
        self.devices = {d: Device(self, d) for d in "abc"}
        self.relay_log = open(os.path.join(work, "relay.log"), "ab")

    def bin(self, name):
        return os.path.join(self.work, "bin", name)

    def now(self):
        return time.time() - self.t0

    def note(self, text):
        print(f"[{self.now():7.1f}s] {text}", flush=True)

    # --- relay -----------------------------------------------------------
    def start_relay(self):
        self.relay = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.r, self.bin("tavro-relay"), "--listen", "0.0.0.0:4433", "--cert",
             os.path.join(self.work, "cert.pem"), "--key", os.path.join(self.work, "key.pem")],
            env={"PATH": "/usr/bin:/bin", "NO_COLOR": "1", "TAVRO_LOG": "warn"}, stdout=self.relay_log,
            stderr=self.relay_log, stdin=subprocess.DEVNULL, start_new_session=True)
        for _ in range(100):
            if sh(f"ip netns exec {self.lab.r} bash -c 'exec 3<>/dev/tcp/198.18.1.1/4433'", check=False).returncode == 0:
                return
            time.sleep(0.1)
        raise RuntimeError("the relay did not start")

    def kill_relay(self):
        self.relay.kill()
        self.relay.wait()

    # --- set-up ----------------------------------------------------------
    def pair(self, x, y):
        """y pairs with x through x's code."""
        dx, dy = self.devices[x], self.devices[y]
        env = {"PATH": "/usr/bin:/bin", "TAVRO_DATA_DIR": dx.data, "XDG_RUNTIME_DIR": dx.run, "NO_COLOR": "1"}
        code = subprocess.Popen([self.bin("tavro-cli"), "code"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        text = ""
        while (line := code.stdout.readline()):
            text += line
            if m := re.search(r"TAVRO1:[A-Za-z2-7]+", text):
                break
        paired = dy.cli(["pair", m.group(0)], timeout=120)
        rest = code.communicate(timeout=120)[0]
        if paired.returncode != 0:
            raise RuntimeError(f"pairing {y} with {x} failed: {paired.stderr.decode()}")
        x_id = re.search(r"[0-9a-f]{64}", paired.stdout.decode()).group(0)
        y_id = re.search(r"[0-9a-f]{64}", text + rest).group(0)
        dx.id, dy.id = x_id, y_id

    def set_up(self):
        sh(f"{self.bin('relay_bench')} cert {self.work}")
        self.lab.make()
        self.start_relay()
        for d in self.devices.values():
            d.start()
        self.pair("a", "b")
        self.pair("a", "c")
        self.pair("b", "c")
        self.note("three devices paired: " + ", ".join(f"{d.name}={d.id[:8]}" for d in self.devices.values()))

    # --- items -----------------------------------------------------------
    def new_item(self, kind, src, dst):
        with self.items_lock:
            item = Item(len(self.items), kind, src, dst)
            self.items.append(item)
        return item

    def make_payload(self, item, rng):
        if item.kind in ("text", "long-text"):
            size = rng.randint(10, 2000) if item.kind == "text" else rng.randint(129 * KIB, 900 * KIB)
            body = "".join(rng.choice("abcdefghijklmnopqrstuvwxyz \n") for _ in range(min(size, 4096)))
            text = f"{item.marker} " + (body * (size // len(body) + 1))[:size]
            item.payload = text.encode()
            item.expect = sha(item.payload)
        elif item.kind == "link":
            item.payload = f"https://soak.invalid/{item.marker}".encode()
            item.expect = sha(item.payload)
        elif item.kind == "folder":
            root = os.path.join(self.sources, f"{item.marker}-folder")
            os.makedirs(os.path.join(root, "inner", "empty"))
            item.expect = {}
            for i in range(rng.randint(1, 6)):
                rel = os.path.join("inner" if i % 2 else "", f"part{i}.bin")
                data = os.urandom(rng.choice([0, 100, 64 * KIB, rng.randint(1, 4 * MIB)]))
                with open(os.path.join(root, rel), "wb") as f:
                    f.write(data)
                item.expect[rel] = sha(data)
            item.path = root
        else:
            size = {"empty": 0, "small": rng.randint(1, 256 * KIB), "medium": rng.randint(1 * MIB, 24 * MIB),
                    "large": rng.randint(64 * MIB, 320 * MIB)}[item.kind]
            path = os.path.join(self.sources, f"{item.marker}-{item.kind}.bin")
            h = hashlib.sha256()
            with open(path, "wb") as f:
                left = size
                while left > 0:
                    chunk = os.urandom(min(left, 4 * MIB))
                    h.update(chunk)
                    f.write(chunk)
                    left -= len(chunk)
            item.expect = h.hexdigest()
            item.path = path
            self.bytes_made += size

    def recent_fault(self, item, start):
        return any(0 <= start - end < 60 and (set(who) & {item.src, item.dst}) for end, who in self.fault_ends)

    def send(self, item, queue=False):
        src, dst = self.devices[item.src], self.devices[item.dst]
        item.queued = queue
        for attempt in range(4):
            if not src.up:
                return
            start = self.now()
            item.near_fault = item.near_fault or self.recent_fault(item, start)
            if item.kind in ("text", "long-text", "link"):
                if item.kind == "long-text":
                    done = src.cli(["send-text", dst.id, "-"], stdin=self.stdin_of(item))
                else:
                    done = src.cli(["send-text", dst.id, item.payload.decode()])
            else:
                done = src.cli(["send", *(["--queue"] if queue else []), dst.id, item.path])
            took = self.now() - start
            out = (done.stdout + done.stderr).decode(errors="replace")
            item.attempts.append((start, took, done.returncode, out.strip()[-400:]))
            if done.returncode == 0:
                item.told = "queued" if queue or "outbox" in out else "delivered"
                return
            if done.returncode == 5:
                item.told = "unconfirmed"
                time.sleep(self.rng.uniform(3, 15))
                continue
            if done.returncode == 3 or "Tavro is not running" in out:
                # The sender's program was away: nothing was asked of it.
                if item.told == "not-sent":
                    return
            item.told = "failed" if item.told != "unconfirmed" else "unconfirmed"
            return

    def stdin_of(self, item):
        path = os.path.join(self.sources, f"{item.marker}.txt")
        with open(path, "wb") as f:
            f.write(item.payload)
        return open(path, "rb")

    FAULTS = ["kill-receiver", "kill-sender", "sigterm", "relay-kill", "relay-stop", "outbox-kill", "loss"]

    KINDS = [("text", 28), ("long-text", 8), ("link", 8), ("empty", 5), ("small", 18), ("medium", 10),
             ("large", 3), ("folder", 8), ("queued", 12)]

    def traffic(self, worker):
        rng = random.Random(f"{self.seed}-{worker}")
        while not self.stop_traffic.is_set():
            ups = [d for d in "abc" if self.devices[d].up]
            if not ups:
                time.sleep(0.5)
                continue
            src = rng.choice(ups)
            dst = rng.choice([d for d in "abc" if d != src])
            kind = rng.choices([k for k, _ in self.KINDS], [w for _, w in self.KINDS])[0]
            queue = kind == "queued"
            if queue:
                kind = rng.choice(["small", "empty", "folder"])
            # Past the disk budget only small files are sent.
            if kind in ("large", "medium") and self.disk_low():
                self.disk_guarded += 1
                kind = "small"
            if kind == "large":
                if self.large_bytes > self.large_budget:
                    kind = "medium"
                else:
                    self.large_bytes += 320 * MIB
            item = self.new_item(kind, src, dst)
            self.make_payload(item, rng)
            self.send(item, queue)
            time.sleep(rng.uniform(0.2, 2.0))

    # --- faults ----------------------------------------------------------
    def disk_low(self):
        # Each byte sent is held twice (source and copy); the disk is shared.
        return 2 * self.bytes_made > self.disk_budget or shutil.disk_usage(self.work).free < (5 << 30)

    def partial_bytes(self, device):
        folder = os.path.join(self.devices[device].receive, ".tavro-partial")
        most = 0
        for root, _, files in os.walk(folder):
            for f in files:
                try:
                    most = max(most, os.path.getsize(os.path.join(root, f)))
                except OSError:
                    pass
        return most

    def mid_transfer(self, src, dst):
        """Starts a large send from src to dst; returns its thread once dst holds a part of it."""
        item = self.new_item("medium" if self.disk_low() else "large", src, dst)
        self.make_payload(item, random.Random(f"{self.seed}-mid-{item.marker}"))
        thread = threading.Thread(target=self.send, args=(item,), daemon=True)
        thread.start()
        for _ in range(600):
            if self.partial_bytes(dst) > 4 * MIB or not thread.is_alive():
                break
            time.sleep(0.05)
        return thread

    def restart(self, device, sig, pause):
        d = self.devices[device]
        d.signal(sig)
        time.sleep(pause)
        d.start()

    def fault(self, rng):
        what = rng.choice(self.fault_kinds)
        start = self.now()
        touched = []
        if what in ("kill-receiver", "kill-sender"):
            # c lives through the whole run, so its memory tells of leaks.
            victim = rng.choice("ab")
            other = rng.choice([d for d in "abc" if d != victim])
            src, dst = (other, victim) if what == "kill-receiver" else (victim, other)
            self.mid_transfer(src, dst)
            self.restart(victim, signal.SIGKILL, rng.uniform(1, 6))
            touched = [victim, other]
            detail = f"{victim} (transfer {src}->{dst})"
        elif what == "sigterm":
            victim = rng.choice("ab")
            self.restart(victim, signal.SIGTERM, rng.uniform(0.5, 3))
            touched, detail = [victim], victim
        elif what == "relay-kill":
            src = rng.choice("ac")
            self.mid_transfer(src, "b")
            self.kill_relay()
            time.sleep(rng.uniform(2, 15))
            self.start_relay()
            touched, detail = ["a", "b", "c"], f"(transfer {src}->b)"
        elif what == "relay-stop":
            self.relay.send_signal(signal.SIGSTOP)
            time.sleep(rng.uniform(5, 20))
            self.relay.send_signal(signal.SIGCONT)
            touched, detail = ["a", "b", "c"], ""
        elif what == "outbox-kill":
            sender, receiver = rng.sample("ab", 2)
            self.devices[receiver].signal(signal.SIGKILL)
            queued = []
            for _ in range(rng.randint(2, 5)):
                item = self.new_item(rng.choice(["small", "medium", "folder"]), sender, receiver)
                self.make_payload(item, random.Random(f"{self.seed}-q-{item.marker}"))
                self.send(item, queue=True)
                queued.append(item)
            self.devices[receiver].start()
            time.sleep(rng.uniform(0.5, 3))
            self.restart(sender, signal.SIGKILL, rng.uniform(1, 4))
            touched, detail = [sender, receiver], f"{sender}'s outbox to {receiver} ({len(queued)} items)"
        else:
            # The machine may lack netem; nftables drops 2 % of UDP both ways.
            spell = rng.uniform(20, 60)
            for d in "abc":
                sh(f"ip netns exec {self.lab.ns[d]} nft 'add table inet loss {{ chain out {{ type filter hook output "
                   f"priority 0; meta l4proto udp numgen random mod 100 < 2 drop; }}; chain in {{ type filter hook "
                   f"input priority 0; meta l4proto udp numgen random mod 100 < 2 drop; }}; }}'")
            time.sleep(spell)
            for d in "abc":
                sh(f"ip netns exec {self.lab.ns[d]} nft delete table inet loss", check=False)
            touched, detail = ["a", "b", "c"], f"{spell:.0f} s"
        end = self.now()
        self.faults.append((start, end, what, detail))
        self.fault_ends.append((end, touched))
        self.note(f"fault {what} {detail} ({end - start:.1f} s)")

    def fault_loop(self):
        rng = random.Random(f"{self.seed}-faults")
        while not self.stop_traffic.wait(rng.uniform(15, 40)):
            try:
                self.fault(rng)
            except Exception as e:  # a fault that could not be made is reported, the run goes on
                self.note(f"fault failed: {e}")
                for d in self.devices.values():
                    if not d.up and d.pid() is None:
                        d.start()

    # --- watching --------------------------------------------------------
    def sample(self):
        t = self.now()
        for d in self.devices.values():
            pid = d.pid()
            if pid and (s := status_of(pid)):
                self.samples.append((t, d.name, pid, *s))
        if self.relay and self.relay.poll() is None and (s := status_of(self.relay.pid)):
            self.samples.append((t, "relay", self.relay.pid, *s))

    def watch_inboxes(self):
        for d in self.devices.values():
            try:
                with open(os.path.join(d.data, "inbox.json")) as f:
                    entries = json.load(f)
            except (OSError, ValueError):
                continue
            seen = self.seen_texts.setdefault(d.name, {})
            for entry in entries:
                for value in strings_in(entry.get("content", entry)):
                    if m := re.search(r"soak\d{6}", value):
                        if "/" in value and not value.startswith("https://"):
                            continue  # a file's path; files are checked on disk
                        seen.setdefault(m.group(0), {})[entry.get("id")] = sha(value.encode())

    def watcher(self):
        while not self.stop_sampling.wait(5):
            self.sample()
            self.watch_inboxes()

    # --- the run ---------------------------------------------------------
    def run(self):
        self.set_up()
        self.large_budget = max(1, self.duration // 60) * 100 * MIB
        threads = [threading.Thread(target=self.watcher, daemon=True)]
        threads += [threading.Thread(target=self.traffic, args=(w,), daemon=True) for w in range(3)]
        faults = threading.Thread(target=self.fault_loop, daemon=True)
        for t in threads + [faults]:
            t.start()
        self.traffic_end = self.duration
        while self.now() < self.duration:
            time.sleep(1)
        self.note("traffic ends; draining")
        self.stop_traffic.set()
        faults.join()
        for t in threads[1:]:
            t.join()
        for d in self.devices.values():
            if d.pid() is None:
                d.start()
        self.end_of_traffic = self.now()
        self.sample()
        drained = False
        deadline = time.time() + 900
        while time.time() < deadline:
            if all(d.cli(["outbox"], timeout=30).stdout.strip() == b"" for d in self.devices.values()):
                drained = True
                break
            time.sleep(2)
        self.drained_at = self.now()
        time.sleep(30)
        self.watch_inboxes()
        self.sample()
        self.note("drained" if drained else "the outboxes did not drain within 15 minutes")
        # The heap trimmer runs a while after traffic.
        time.sleep(60)
        self.sample()
        self.after_drain = self.now()
        self.drained = drained
        return self.report()

    # --- checking --------------------------------------------------------
    def copies_of(self, item):
        """(copies, corrupt) of the item on its receiver."""
        if item.kind in ("text", "long-text", "link"):
            got = self.seen_texts.get(item.dst, {}).get(item.marker, {})
            return len(got), sum(1 for h in got.values() if h != item.expect)
        folder = self.devices[item.dst].receive
        copies = corrupt = 0
        for name in os.listdir(folder) if os.path.isdir(folder) else []:
            if not name.startswith(item.marker + "-"):
                continue
            path = os.path.join(folder, name)
            copies += 1
            if item.kind == "folder":
                got = {}
                for root, _, files in os.walk(path):
                    for f in files:
                        got[os.path.relpath(os.path.join(root, f), path)] = file_sha(os.path.join(root, f))
                if got != item.expect or not os.path.isdir(os.path.join(path, "inner", "empty")):
                    corrupt += 1
            elif not os.path.isfile(path) or file_sha(path) != item.expect:
                corrupt += 1
        return copies, corrupt

    def report(self):
        counts = dict.fromkeys(["sent", "delivered exactly once", "lost", "duplicated", "corrupt",
                                "told failed but delivered", "told failed, not delivered",
                                "may have arrived: arrived", "may have arrived: not arrived", "not sent"], 0)
        problems = []
        notes = []
        told_messages = {}
        latency = {}
        text_after_fault = []
        by_kind = {}
        for item in self.items:
            if item.told == "not-sent":
                counts["not sent"] += 1
                continue
            counts["sent"] += 1
            by_kind[item.kind] = by_kind.get(item.kind, 0) + 1
            copies, corrupt = self.copies_of(item)
            if corrupt:
                counts["corrupt"] += 1
                problems.append(f"corrupt: {item.marker} {item.kind} {item.src}->{item.dst}")
            if copies > 1:
                counts["duplicated"] += 1
                problems.append(f"duplicated x{copies}: {item.marker} {item.kind} {item.src}->{item.dst} "
                                f"told {item.told} after {len(item.attempts)} attempt(s)")
            if item.told in ("delivered", "queued"):
                if copies == 0:
                    counts["lost"] += 1
                    problems.append(f"lost: {item.marker} {item.kind} {item.src}->{item.dst} told {item.told}: "
                                    f"{item.attempts[-1][3][-200:]}")
                elif copies == 1:
                    counts["delivered exactly once"] += 1
            elif item.told == "unconfirmed":
                counts["may have arrived: arrived" if copies else "may have arrived: not arrived"] += 1
            elif item.told == "failed":
                counts["told failed but delivered" if copies else "told failed, not delivered"] += 1
                if copies:
                    notes.append(f"told failed but delivered: {item.marker} {item.kind} {item.src}->{item.dst}: "
                                 f"{item.attempts[-1][3][-200:]}")
            for start, took, code, out in item.attempts:
                if code != 0:
                    msg = re.sub(r"[0-9a-f]{16,}", "ID", out.splitlines()[-1] if out else f"exit {code}")
                    msg = re.sub(r"soak\d{6}\S*", "ITEM", msg)
                    msg = re.sub(r"\d+", "N", msg)[:160]
                    told_messages.setdefault(f"exit {code}: {msg}", []).append(took)
            if item.told == "delivered":
                took = item.attempts[-1][1]
                latency.setdefault(item.kind, []).append(took)
                if item.kind in ("text", "long-text", "link") and item.near_fault:
                    text_after_fault.append(took)
        out = []
        p = out.append
        p(f"soak: {self.duration} s of traffic, seed {self.seed}, machine {os.uname().nodename} "
          f"({os.cpu_count()} CPUs), load at the end {open('/proc/loadavg').read().split()[:3]}")
        p(f"programs: {self.build} (copied to {os.path.join(self.work, 'bin')})")
        p("faults: " + ", ".join(f"{w} x{n}" for w, n in sorted(count_of(f[2] for f in self.faults).items())))
        p("items by kind: " + ", ".join(f"{k} {n}" for k, n in sorted(by_kind.items())))
        for k, v in counts.items():
            p(f"  {k}: {v}")
        p("told outcomes other than delivered (count, seconds until told min/median/max):")
        for msg, times in sorted(told_messages.items(), key=lambda kv: -len(kv[1])):
            p(f"  {len(times):4d}  {min(times):6.1f} {statistics.median(times):6.1f} {max(times):6.1f}  {msg}")
        p("latency of delivered sends, seconds (p50 / p90 / p99 / max, n):")
        for kind, v in sorted(latency.items()):
            p(f"  {kind:10s} {percentile(v, 50):7.2f} {percentile(v, 90):7.2f} {percentile(v, 99):7.2f} "
              f"{max(v):7.2f}  n={len(v)}")
        if text_after_fault:
            p(f"  send-text within 60 s after a fault on its devices: p50 {percentile(text_after_fault, 50):.2f} "
              f"p99 {percentile(text_after_fault, 99):.2f} max {max(text_after_fault):.2f} n={len(text_after_fault)}")
        p(self.memory_report())
        if not self.drained:
            problems.append("the outboxes did not drain")
        if self.disk_guarded:
            p(f"disk budget reached: {self.disk_guarded} large or medium files sent small instead")
        for line in notes[:50]:
            p("NOTE " + line)
        for line in problems[:100]:
            p("PROBLEM " + line)
        bad = counts["lost"] + counts["duplicated"] + counts["corrupt"] + (0 if self.drained else 1)
        p("soak: " + ("FAILED" if bad else "passed"))
        text = "\n".join(out)
        print(text)
        with open(os.path.join(self.work, "report.txt"), "w") as f:
            f.write(text + "\n")
        with open(os.path.join(self.work, "samples.json"), "w") as f:
            json.dump(self.samples, f)
        return 1 if bad else 0

    def memory_report(self):
        lines = ["memory, descriptors and threads (RSS / anonymous MiB, threads, fds):"]

        def at(who, t, pid=None):
            best = None
            for s in self.samples:
                if s[1] == who and (pid is None or s[2] == pid) and (best is None or abs(s[0] - t) < abs(best[0] - t)):
                    best = s
            return best

        def show(s):
            return f"{s[3] / 1024:6.1f} / {s[4] / 1024:6.1f}, {s[5]:3d}, {s[6]:4d}" if s else "-"

        for who in ["a", "b", "c", "relay"]:
            mine = [s for s in self.samples if s[1] == who]
            if not mine:
                continue
            lives = len({s[2] for s in mine})
            peak = max(mine, key=lambda s: s[4])
            lines.append(f"  {who}: {lives} process lifetime(s); peak anonymous {peak[4] / 1024:.1f} MiB at "
                         f"{peak[0]:.0f} s; peak fds {max(s[6] for s in mine)}, peak threads {max(s[5] for s in mine)}")
            first_pid = mine[0][2]
            if all(s[2] == first_pid for s in mine):
                lines.append(f"     at 5 min {show(at(who, 300))} | end of traffic {show(at(who, self.end_of_traffic))}"
                             f" | after the drain {show(at(who, self.after_drain))}")
            series = mine[:: max(1, len(mine) // 12)]
            lines.append("     over time: " + "  ".join(f"{s[0]:.0f}s:{s[4] / 1024:.0f}M/{s[6]}fd/{s[5]}t"
                                                         for s in series))
        return "\n".join(lines)

    def tear_down(self):
        self.stop_traffic.set()
        self.stop_sampling.set()
        with self.children_lock:
            for p in list(self.children):
                p.kill()
        for d in self.devices.values():
            d.signal(signal.SIGKILL)
        if self.relay and self.relay.poll() is None:
            self.relay.send_signal(signal.SIGCONT)
            self.kill_relay()
        self.lab.remove()


def strings_in(value):
    if isinstance(value, str):
        yield value
    elif isinstance(value, dict):
        for v in value.values():
            yield from strings_in(v)
    elif isinstance(value, list):
        for v in value:
            yield from strings_in(v)


def count_of(values):
    counts = {}
    for v in values:
        counts[v] = counts.get(v, 0) + 1
    return counts


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bench/soak/run DURATION   (e.g. 5m, 60m)")
    if os.geteuid() != 0:
        print("soak: needs root to make its network namespaces", file=sys.stderr)
        sys.exit(2)
    duration = parse_duration(sys.argv[1])
    seed = int(os.environ.get("SOAK_SEED", "1"))
    build = os.environ["SOAK_BUILD"]
    work = tempfile.mkdtemp(prefix="tavro-soak-", dir=os.environ.get("SOAK_DIR", "/var/tmp"))
    print(f"soak: work folder {work}", flush=True)
    soak = Soak(duration, seed, build, work)
    stop = lambda *_: (_ for _ in ()).throw(KeyboardInterrupt())
    signal.signal(signal.SIGTERM, stop)
    code = 1
    try:
        code = soak.run()
    finally:
        soak.tear_down()
        # The report, the logs and the data folders stay; the bulk goes.
        if os.environ.get("SOAK_KEEP") != "1":
            shutil.rmtree(os.path.join(work, "sources"), ignore_errors=True)
            for d in "abc":
                shutil.rmtree(os.path.join(work, d, "Downloads"), ignore_errors=True)
    sys.exit(code)


if __name__ == "__main__":
    main()
