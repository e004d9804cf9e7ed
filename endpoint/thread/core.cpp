// The network thread's world: what it converts and how it ends.

#include "endpoint/thread/core.hpp"

#include <cstring>

namespace tavro::net {

asio::ip::udp::endpoint endpoint_of(const sockaddr_storage& sa) {
  asio::ip::udp::endpoint out;
  std::memcpy(out.data(), &sa, sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
  return out;
}

sockaddr_storage sockaddr_of(const asio::ip::udp::endpoint& e) {
  sockaddr_storage sa{};
  std::memcpy(&sa, e.data(), e.size());
  return sa;
}

EndpointCore::~EndpointCore() {
  if (thread.joinable()) {
    asio::post(io, [this] {
      if (above.close) above.close(*this);
      for (auto& sock : sockets) {
        std::error_code ec;
        sock->socket.close(ec);
      }
      io.stop();
    });
    thread.join();
  }
  // Connections go before the context their timers belong to.
  conns.clear();
}

}  // namespace tavro::net
