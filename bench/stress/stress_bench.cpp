// Attacks on a real `tavro --headless` (device A) from throw-away identities
// on other loopback addresses, while a second real program (device B, paired
// with A) keeps sending texts to it with `tavro-cli send-text`. For each
// attack: A's peak resident memory and the p50/p99 of B's send-text. Then a
// burst of 2,000 small files from B: files stored by A against A's inbox
// items.
//
// Usage: stress_bench TAVRO TAVRO_CLI [SENDS_PER_ATTACK]

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/protocol/frame.hpp"
#include "core/protocol/quic_stream.hpp"
#include "core/pairing/ticket.hpp"
#include "tests/core/node/pair_flood_frame.hpp"

using namespace tavro;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

fs::path temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "tavro-stress-XXXXXX").string();
  return ::mkdtemp(pattern.data());
}

std::string shell_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Device {
  fs::path data;
  fs::path downloads;
  pid_t pid = -1;
};

Device start_device(const fs::path& tavro, const fs::path& root, const char* name) {
  Device d{root / name, root / (std::string(name) + "-downloads")};
  fs::create_directories(d.data);
  fs::create_directories(d.downloads);
  d.pid = ::fork();
  if (d.pid == 0) {
    ::setenv("TAVRO_BIND", "127.0.0.1", 1);
    ::setenv("TAVRO_DHT", "0", 1);
    ::setenv("TAVRO_DATA_DIR", d.data.c_str(), 1);
    ::setenv("XDG_DOWNLOAD_DIR", d.downloads.c_str(), 1);
    ::unsetenv("DISPLAY");
    std::freopen("/dev/null", "w", stdout);
    ::execl(tavro.c_str(), tavro.c_str(), "--headless", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return d;
}

struct CommandResult {
  int status = -1;
  std::string out;
};

CommandResult shell(const std::string& command) {
  CommandResult r;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) r.out.append(buffer, n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

long resident_kib(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// Samples a process's resident memory until stopped; keeps the peak.
struct PeakSampler {
  pid_t pid;
  std::atomic<bool> stop{false};
  std::atomic<long> peak{0};
  std::thread thread;

  explicit PeakSampler(pid_t p) : pid(p) {
    thread = std::thread([this] {
      while (!stop) {
        peak = std::max(peak.load(), resident_kib(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  ~PeakSampler() {
    stop = true;
    thread.join();
  }
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

template <class T>
std::optional<T> run(asio::thread_pool& pool, asio::awaitable<T> task) {
  auto wrapped = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
  return asio::co_spawn(pool, wrapped(std::move(task)), asio::use_future).get();
}

std::optional<net::Endpoint> throw_away(const std::string& address) {
  net::EndpointConfig config;
  randombytes_buf(config.secret_key.data(), config.secret_key.size());
  config.alpns = {std::string(tavro_alpn)};
  config.bind_address = asio::ip::make_address(address);
  config.local_discovery = false;
  config.handshake_timeout = std::chrono::seconds(3);
  auto endpoint = net::Endpoint::bind(std::move(config));
  if (!endpoint) return std::nullopt;
  return std::move(*endpoint);
}

asio::awaitable<std::optional<net::Connection>> dial(net::Endpoint& from, net::NodeAddress to) {
  auto connection = co_await from.connect(std::move(to), std::string(tavro_alpn));
  if (!connection) co_return std::nullopt;
  co_return std::move(*connection);
}

using Attack = std::function<void(asio::thread_pool&, const net::NodeAddress&, const std::atomic<bool>&)>;

// Six identities, 128 streams each, every stream announcing a 2 MiB frame
// and sending nothing more.
void header_flood(asio::thread_pool& pool, const net::NodeAddress& target, const std::atomic<bool>& stop) {
  std::vector<net::Endpoint> endpoints;
  std::vector<net::Connection> connections;
  std::vector<net::Stream> streams;
  const std::array<std::uint8_t, 4> header{0x00, 0x20, 0x00, 0x00};
  for (int i = 0; i < 6 && !stop; ++i) {
    auto e = throw_away("127.0.0.2");
    if (!e) continue;
    endpoints.push_back(std::move(*e));
    auto c = *run(pool, dial(endpoints.back(), target));
    if (!c) continue;
    connections.push_back(*c);
    for (int s = 0; s < 128 && !stop; ++s) {
      auto opened = [](net::Connection conn, std::span<const std::uint8_t> bytes) -> asio::awaitable<std::optional<net::Stream>> {
        auto stream = co_await conn.open_bi();
        if (!stream) co_return std::nullopt;
        (void)co_await stream->write_all(bytes);
        co_return std::move(*stream);
      };
      if (auto stream = *run(pool, opened(*c, header))) streams.push_back(std::move(*stream));
    }
  }
  while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// Pair frames of 2 MiB holding ~230,000 distinct addresses, two at a time,
// again and again.
void pair_flood(asio::thread_pool& pool, const net::NodeAddress& target, const std::atomic<bool>& stop) {
  auto frame = test::pair_frame_full_of_addresses(target.id).value();
  auto e = throw_away("127.0.0.3");
  if (!e) return;
  auto exchange = [](net::Connection conn, std::span<const std::uint8_t> bytes) -> asio::awaitable<bool> {
    auto stream = co_await conn.open_bi();
    if (!stream) co_return false;
    if (!co_await stream->write_all(bytes) || !co_await stream->finish()) co_return false;
    co_return bool(co_await stream->read_exact(6));
  };
  while (!stop) {
    auto c = *run(pool, dial(*e, target));
    if (!c) continue;
    while (!stop && !c->is_closed()) {
      auto one = asio::co_spawn(pool, exchange(*c, frame), asio::use_future);
      auto two = asio::co_spawn(pool, exchange(*c, frame), asio::use_future);
      one.get();
      two.get();
    }
  }
}

// Connections from twenty addresses, forty from each, held open and
// replaced when dropped.
void connection_flood(asio::thread_pool& pool, const net::NodeAddress& target, const std::atomic<bool>& stop) {
  std::vector<net::Endpoint> endpoints;
  for (int a = 0; a < 20; ++a)
    if (auto e = throw_away(fmt::format("127.0.1.{}", a + 1))) endpoints.push_back(std::move(*e));
  constexpr std::size_t per_address = 40;
  std::vector<std::optional<net::Connection>> held(endpoints.size() * per_address);
  auto wrapped = [](net::Endpoint& e, net::NodeAddress t) -> asio::awaitable<std::optional<std::optional<net::Connection>>> {
    co_return co_await dial(e, std::move(t));
  };
  while (!stop) {
    std::vector<std::pair<std::size_t, std::future<std::optional<std::optional<net::Connection>>>>> attempts;
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i] && !held[i]->is_closed()) continue;
      attempts.emplace_back(i, asio::co_spawn(pool, wrapped(endpoints[i / per_address], target), asio::use_future));
    }
    for (auto& [i, f] : attempts) held[i] = *f.get();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

struct Figures {
  std::string name;
  long peak_kib = 0;
  double p50 = 0, p99 = 0;
  int failed = 0;
};

Figures measure(const std::string& name, const Device& a, const std::string& b_cli, const std::string& a_id,
                int sends, asio::thread_pool& pool, const net::NodeAddress& target, const Attack& attack) {
  Figures f{name};
  std::atomic<bool> stop{false};
  PeakSampler sampler(a.pid);
  std::thread attacker;
  if (attack) {
    attacker = std::thread([&] { attack(pool, target, stop); });
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the attack build up
  }
  std::vector<double> ms;
  for (int i = 0; i < sends; ++i) {
    auto started = Clock::now();
    auto r = shell(b_cli + " send-text " + a_id + " " + shell_quoted(fmt::format("{} {}", name, i)) + " >/dev/null 2>&1");
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    if (r.status != 0) ++f.failed;
  }
  stop = true;
  if (attacker.joinable()) attacker.join();
  f.peak_kib = sampler.peak;
  f.p50 = percentile(ms, 0.5);
  f.p99 = percentile(ms, 0.99);
  return f;
}

std::size_t count_lines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

std::size_t files_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.is_regular_file()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fmt::print(stderr, "usage: stress_bench TAVRO TAVRO_CLI [SENDS_PER_ATTACK]\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  const fs::path tavro = argv[1];
  const std::string cli = argv[2];
  const int sends = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;

  const fs::path root = temp_folder();
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  fs::create_directories(root / "run");
  ::chmod((root / "run").c_str(), 0700);
  Device a = start_device(tavro, root, "a");
  Device b = start_device(tavro, root, "b");
  const std::string a_cli = cli + " --data-dir " + shell_quoted(a.data.string());
  const std::string b_cli = cli + " --data-dir " + shell_quoted(b.data.string());
  auto stop_all = [&] {
    (void)shell(a_cli + " quit >/dev/null 2>&1");
    (void)shell(b_cli + " quit >/dev/null 2>&1");
    ::waitpid(a.pid, nullptr, 0);
    ::waitpid(b.pid, nullptr, 0);
    fs::remove_all(root);
  };

  // Pair B with A through A's code, which also tells where A listens.
  std::string code;
  for (int tries = 0; tries < 100 && code.empty(); ++tries) {
    FILE* pipe = ::popen((a_cli + " code 2>/dev/null").c_str(), "r");
    char line[4096] = {};
    if (pipe && std::fgets(line, sizeof line, pipe)) code = line;
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    if (!code.empty() && shell(b_cli + " pair " + shell_quoted(code) + " >/dev/null 2>&1").status != 0) code.clear();
    if (pipe) ::pclose(pipe);
    if (code.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto ticket = parse_code(code);
  if (!ticket) {
    fmt::print(stderr, "could not pair the two programs\n");
    stop_all();
    return 1;
  }
  const std::string a_id = ticket->addr.id.to_string();
  const net::NodeAddress target = to_net(ticket->addr);

  asio::thread_pool pool(4);
  std::vector<Figures> figures;
  figures.push_back(measure("no attack", a, b_cli, a_id, sends, pool, target, {}));
  figures.push_back(measure("header flood", a, b_cli, a_id, sends, pool, target, header_flood));
  figures.push_back(measure("quadratic Pair", a, b_cli, a_id, sends, pool, target, pair_flood));
  figures.push_back(measure("connection flood", a, b_cli, a_id, sends, pool, target, connection_flood));

  fmt::print("{:<18} {:>14} {:>12} {:>12} {:>8}\n", "attack", "A peak RSS MB", "send p50 ms", "send p99 ms", "failed");
  for (const auto& f : figures)
    fmt::print("{:<18} {:>14.1f} {:>12.1f} {:>12.1f} {:>5}/{}\n", f.name, static_cast<double>(f.peak_kib) / 1024, f.p50,
               f.p99, f.failed, sends);
  fmt::print("mDNS flood: skipped here (the program bound to loopback keeps local discovery off); the endpoint test\n"
             "  KeepsABoundedCacheOfAnswersFromTheLinkForTheirLifetime floods it inside network namespaces.\n");

  // A burst of small files in one send.
  const fs::path burst = root / "burst";
  fs::create_directories(burst);
  std::string paths;
  for (int i = 0; i < 2000; ++i) {
    fs::path p = burst / fmt::format("f{:04}.txt", i);
    std::ofstream(p) << fmt::format("small file {}\n", i);
    paths += " " + shell_quoted(p.string());
  }
  // The inbox file keeps only the newest items, so arrivals are counted from
  // the program's own "inbox" events, read as they come.
  const fs::path events_log = root / "burst-events.jsonl";
  const std::string events_pid =
      shell(a_cli + " events > " + shell_quoted(events_log.string()) + " 2>/dev/null & echo $!").out;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  PeakSampler sampler(a.pid);
  auto started = Clock::now();
  auto sent = shell(b_cli + " send " + a_id + paths + " >/dev/null 2>&1");
  // Until both counts stop moving (or two minutes).
  std::size_t stored = 0, inbox = 0;
  auto last_change = Clock::now();
  while (Clock::now() - last_change < std::chrono::seconds(5) && Clock::now() - started < std::chrono::minutes(2)) {
    std::size_t s = files_in(a.downloads / "Tavro");
    std::size_t n = count_lines(shell("grep '\"type\":\"inbox\"' " + shell_quoted(events_log.string())).out);
    if (s != stored || n != inbox) last_change = Clock::now();
    stored = s;
    inbox = n;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  (void)shell("kill " + events_pid + " 2>/dev/null");
  fmt::print("burst of 2000 files: send exit {}, stored {}, inbox events {}, A peak RSS {:.1f} MB\n", sent.status,
             stored, inbox, static_cast<double>(sampler.peak.load()) / 1024);
  stop_all();
  return 0;
}
