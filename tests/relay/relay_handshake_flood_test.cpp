// Connections that have not proven a key cannot crowd out those that have,
// nor keep new clients from proving theirs: an attacker on many loopback
// addresses holds silent and half-sent connections while honest clients
// connect.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>

#include "tests/relay/relay_fixture.hpp"

namespace tavro::relay::testing {
namespace {

// Keeps `per_source` connections open from each of `sources` loopback
// addresses: silent ones, and ones that sent the start of a TLS record and
// stopped. A connection the relay ends is opened again 20 ms later.
class HandshakeFlood {
 public:
  HandshakeFlood(uint16_t port, size_t sources, size_t per_source) : port_(port) {
    for (size_t i = 0; i < sources; ++i) {
      for (size_t j = 0; j < per_source; ++j) slots_.push_back({fmt::format("127.1.{}.{}", i / 200, 1 + i % 200)});
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HandshakeFlood() {
    stop_ = true;
    thread_.join();
    for (auto& s : slots_) {
      if (s.fd >= 0) ::close(s.fd);
    }
  }
  HandshakeFlood(const HandshakeFlood&) = delete;
  HandshakeFlood& operator=(const HandshakeFlood&) = delete;

  std::atomic<uint64_t> opened{0};
  std::atomic<uint64_t> ended{0};

 private:
  struct Slot {
    std::string source;
    int fd = -1;
    std::chrono::steady_clock::time_point again{};
  };

  void open(Slot& slot, size_t index) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, slot.source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      slot.again = std::chrono::steady_clock::now() + 20ms;
      return;
    }
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    if (index % 2 == 1) {
      // A TLS handshake record header announcing 512 bytes, and 16 of them.
      std::array<uint8_t, 21> half{0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
      (void)::send(fd, half.data(), half.size(), MSG_NOSIGNAL);
    }
    slot.fd = fd;
    ++opened;
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stop_) {
      auto now = std::chrono::steady_clock::now();
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].fd < 0 && now >= slots_[i].again) open(slots_[i], i);
      }
      polled.clear();
      for (auto& s : slots_) polled.push_back({s.fd, POLLIN, 0});
      if (::poll(polled.data(), polled.size(), 10) <= 0) continue;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (polled[i].fd < 0 || polled[i].revents == 0) continue;
        std::array<uint8_t, 4096> sink;
        if (::recv(polled[i].fd, sink.data(), sink.size(), 0) > 0) continue;
        ::close(slots_[i].fd);
        slots_[i].fd = -1;
        slots_[i].again = std::chrono::steady_clock::now() + 20ms;
        ++ended;
      }
    }
  }

  uint16_t port_;
  std::vector<Slot> slots_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(RelayTest, HonestClientsConnectWhileAnAttackerHoldsTheHandshakePool) {
  auto config = base_config();
  // Room for the 22 clients that prove a key and no more: unproven
  // connections must not count against it.
  config.limits.max_clients = 22;
  config.limits.max_unproven = 64;
  config.limits.max_unproven_per_address = 8;
  start(config);
  auto a = client_for(1);
  auto b = client_for(2);

  // 48 sources wanting 8 each: six times what the pool holds. Beside them,
  // connections that finished TLS and the upgrade and sent half an Auth.
  HandshakeFlood flood(relay->port(), 48, 8);
  std::vector<std::unique_ptr<TestClient>> stalled;
  for (int i = 0; i < 4; ++i) {
    stalled.push_back(std::make_unique<TestClient>(relay->port(), cert.ca, fmt::format("127.2.0.{}", 1 + i)));
    (void)stalled.back()->upgrade();
    auto auth = wire::encode_auth(wire::Key{}, wire::Signature{});
    ASSERT_TRUE(stalled.back()->write(std::span(auth).first(20)));
  }
  ASSERT_TRUE(wait_for([&] { return metrics().closed_by(CloseReason::crowded) >= 100; }))
      << "the flood never filled the pool: " << flood.opened << " opened";

  // Each honest client proves its key within three seconds, inside the
  // handshake deadline, however hard the pool is pressed (on loopback it
  // takes a few milliseconds; the margin is for sanitizer builds).
  constexpr auto stated = 3s;
  auto slowest = std::chrono::steady_clock::duration::zero();
  std::vector<std::unique_ptr<TestClient>> honest;
  for (int i = 0; i < 20; ++i) {
    auto started = std::chrono::steady_clock::now();
    honest.push_back(client_for(uint8_t(10 + i)));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  }
  EXPECT_LT(slowest, stated) << std::chrono::duration<double, std::milli>(slowest).count() << " ms";
  EXPECT_EQ(metrics().clients.load(), 22u);

  // Clients proven before the attack kept their connections throughout.
  ASSERT_TRUE(a->send_to(key_of_seed(seed_of(2)), datagram(100, 7)));
  EXPECT_TRUE(read_frame_of_type(*b, wire::FrameType::recv));
  EXPECT_GT(flood.ended.load(), 100u);
}

TEST_F(RelayTest, NewConnectionsPerSourceAreRateLimited) {
  auto config = base_config();
  config.limits.accept_rate = 1;
  config.limits.accept_burst = 3;
  start(config);
  std::vector<std::unique_ptr<TestClient>> kept;
  for (int i = 0; i < 3; ++i) kept.push_back(connect());
  EXPECT_THROW(connect(), std::exception) << "a fourth connection at once got through TLS";
  EXPECT_TRUE(wait_for([&] { return metrics().closed_by(CloseReason::accept_rate) == 1; }));
  // Another source has its own budget.
  EXPECT_NO_THROW(TestClient(relay->port(), cert.ca, "127.3.0.1"));
}

}  // namespace
}  // namespace tavro::relay::testing
