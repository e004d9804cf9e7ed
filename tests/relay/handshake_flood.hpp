#pragma once

// An attacker for tests and benches: holds connections open to a relay
// from many loopback addresses without ever proving a key.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavro::relay::testing {

using namespace std::chrono_literals;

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

}  // namespace tavro::relay::testing
