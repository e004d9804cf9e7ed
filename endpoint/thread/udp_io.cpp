// The UDP sockets: binding, the batched receive path (recvmmsg + GRO), the
// batched send path (GSO), and the seeded fault plan for tests.

#ifdef _WIN32
#include "endpoint/thread/udp_win32.hpp"
#else
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>

#include <asio/ip/v6_only.hpp>
#include <asio/steady_timer.hpp>

#include "endpoint/thread/core.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tavro::net {
namespace {

#ifndef _WIN32
constexpr int socket_buffer_bytes = 4 << 20;
constexpr size_t recv_batch = 32;
constexpr size_t recv_buffer_bytes = 65536;

void set_buffer(int fd, int force_opt, int opt) {
  int size = socket_buffer_bytes;
  // The forced variant ignores the system cap but needs privileges.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &size, sizeof size) != 0) setsockopt(fd, SOL_SOCKET, opt, &size, sizeof size);
}
#endif

NetResult<std::unique_ptr<UdpSocket>> open_one(EndpointCore& core, const asio::ip::udp::endpoint& at) {
  auto sock = std::make_unique<UdpSocket>(core.io);
  std::error_code ec;
  sock->socket.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) sock->socket.set_option(asio::ip::v6_only(true), ec);
  if (!ec) sock->socket.bind(at, ec);
  if (ec) return net_fail(NetErrorKind::io_error, "cannot bind UDP " + to_string(at) + ": " + ec.message());
  sock->socket.non_blocking(true, ec);
  sock->local = sock->socket.local_endpoint(ec);
  sock->wildcard = at.address().is_unspecified();
#ifdef _WIN32
  configure_socket(*sock, at.address().is_v4());
#else
  int fd = sock->socket.native_handle();
  set_buffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
  set_buffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  int on = 1;
  if (at.address().is_v4()) {
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    int pmtu = IP_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  } else {
    setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
    int pmtu = IPV6_PMTUDISC_DO;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &pmtu, sizeof pmtu);
  }
  // Both are optional: older kernels lack them and we send and receive one
  // datagram per call instead.
  int segment = 0;
  socklen_t len = sizeof segment;
  sock->gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
  sock->gro = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
#endif
  return sock;
}

#ifndef _WIN32
struct RecvBuffers {
  std::vector<uint8_t> data = std::vector<uint8_t>(recv_batch * recv_buffer_bytes);
  std::array<mmsghdr, recv_batch> msgs{};
  std::array<iovec, recv_batch> iov{};
  std::array<sockaddr_storage, recv_batch> from{};
  std::array<std::array<uint8_t, 256>, recv_batch> control{};
};

void read_control(msghdr& msg, const UdpSocket& sock, sockaddr_storage& local, size_t& segment) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      auto& sin = reinterpret_cast<sockaddr_in&>(local);
      sin.sin_family = AF_INET;
      sin.sin_addr = info.ipi_addr;
      sin.sin_port = htons(sock.local.port());
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(cm), sizeof info);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(local);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = info.ipi6_addr;
      sin6.sin6_port = htons(sock.local.port());
    } else if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int gso_size = 0;
      std::memcpy(&gso_size, CMSG_DATA(cm), sizeof gso_size);
      if (gso_size > 0) segment = static_cast<size_t>(gso_size);
    }
  }
}

// Reads what is queued on the socket, a batch at a time, and lets the
// touched connections answer after each batch.
void drain(EndpointCore& core, size_t index) {
  static thread_local RecvBuffers b;
  auto& sock = *core.sockets[index];
  int fd = sock.socket.native_handle();
  for (int round = 0; round < 16; ++round) {
    for (size_t i = 0; i < recv_batch; ++i) {
      b.iov[i] = {b.data.data() + i * recv_buffer_bytes, recv_buffer_bytes};
      auto& h = b.msgs[i].msg_hdr;
      h = {};
      h.msg_name = &b.from[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &b.iov[i];
      h.msg_iovlen = 1;
      h.msg_control = b.control[i].data();
      h.msg_controllen = b.control[i].size();
    }
    int n = recvmmsg(fd, b.msgs.data(), recv_batch, MSG_DONTWAIT, nullptr);
    if (n <= 0) return;
    for (int i = 0; i < n; ++i) {
      auto& h = b.msgs[i].msg_hdr;
      size_t len = b.msgs[i].msg_len;
      sockaddr_storage local{};
      std::memcpy(&local, sock.local.data(), sock.local.size());
      size_t segment = len;
      read_control(h, sock, local, segment);
      const uint8_t* p = b.data.data() + static_cast<size_t>(i) * recv_buffer_bytes;
      core.socket_datagrams.fetch_add(1, std::memory_order_relaxed);
      for (size_t off = 0; off < len; off += segment)
        core.above.take_datagram(core, index, local, b.from[i], p + off, std::min(segment, len - off));
    }
    core.above.end_batch(core);
    if (static_cast<size_t>(n) < recv_batch) return;
  }
}
#endif

void wait_readable(EndpointCore& core, size_t index) {
  core.sockets[index]->socket.async_wait(asio::ip::udp::socket::wait_read, [&core, index](std::error_code ec) {
    if (ec || core.sockets.size() <= index || !core.sockets[index]->socket.is_open()) return;
    drain(core, index);
    wait_readable(core, index);
  });
}

#ifndef _WIN32
size_t add_pktinfo(const UdpSocket& sock, const sockaddr_storage& local, uint8_t* control) {
  if (!sock.wildcard) return 0;
  cmsghdr* cm = reinterpret_cast<cmsghdr*>(control);
  if (local.ss_family == AF_INET) {
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = reinterpret_cast<const sockaddr_in&>(local).sin_addr;
    std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    return CMSG_SPACE(sizeof(in_pktinfo));
  }
  cm->cmsg_level = IPPROTO_IPV6;
  cm->cmsg_type = IPV6_PKTINFO;
  cm->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
  in6_pktinfo info{};
  info.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
  std::memcpy(CMSG_DATA(cm), &info, sizeof info);
  return CMSG_SPACE(sizeof(in6_pktinfo));
}

socklen_t sa_len(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// One sendmsg: a single datagram, or with GSO several of `segment` bytes.
bool send_raw(UdpSocket& sock, const sockaddr_storage& local, const sockaddr_storage& remote, const uint8_t* data,
              size_t len, size_t segment) {
  alignas(cmsghdr) std::array<uint8_t, 128> control{};
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&remote);
  msg.msg_namelen = sa_len(remote);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  size_t used = add_pktinfo(sock, local, control.data());
  if (len > segment) {
    cmsghdr* cm = reinterpret_cast<cmsghdr*>(control.data() + used);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    uint16_t seg = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    used += CMSG_SPACE(sizeof(uint16_t));
  }
  if (used) {
    msg.msg_control = control.data();
    msg.msg_controllen = used;
  }
  for (;;) {
    ssize_t n = sendmsg(sock.socket.native_handle(), &msg, 0);
    if (n >= 0) return true;
    if (errno == EINTR) continue;
    // EIO: the device cannot segment; the caller falls back to one by one.
    // EAGAIN and the rest: the datagram is lost and QUIC recovers it.
    return !(errno == EIO && len > segment);
  }
}
#endif

void send_each(UdpSocket& sock, const sockaddr_storage& local, const sockaddr_storage& remote, const uint8_t* data,
               size_t len, size_t segment) {
  for (size_t off = 0; off < len; off += segment) {
    size_t piece = std::min(segment, len - off);
    send_raw(sock, local, remote, data + off, piece, piece);
  }
}

struct HeldDatagram {
  size_t socket_index;
  sockaddr_storage local;
  sockaddr_storage remote;
  std::vector<uint8_t> bytes;
};

void send_held(EndpointCore& core, const HeldDatagram& d) {
  if (d.socket_index < core.sockets.size() && core.sockets[d.socket_index]->socket.is_open())
    send_raw(*core.sockets[d.socket_index], d.local, d.remote, d.bytes.data(), d.bytes.size(), d.bytes.size());
}

// The fault plan, datagram by datagram. A reordered datagram goes out right
// after the next one (or after 5 ms if none follows).
void send_with_faults(EndpointCore& core, size_t index, const sockaddr_storage& local, const sockaddr_storage& remote,
                      const uint8_t* data, size_t len) {
  static thread_local std::optional<HeldDatagram> held;
  auto& sock = *core.sockets[index];
  HeldDatagram d{index, local, remote, std::vector<uint8_t>(data, data + len)};
  auto release_held = [&core] {
    if (held) {
      auto h = std::move(*held);
      held.reset();
      send_held(core, h);
    }
  };
  switch (core.faults.next()) {
    case FaultAction::drop:
      return;
    case FaultAction::duplicate:
      send_raw(sock, local, remote, data, len, len);
      send_raw(sock, local, remote, data, len, len);
      release_held();
      return;
    case FaultAction::reorder: {
      release_held();
      held = std::move(d);
      auto timer = std::make_shared<asio::steady_timer>(core.io, std::chrono::milliseconds(5));
      timer->async_wait([timer, release_held](std::error_code) { release_held(); });
      return;
    }
    case FaultAction::delay: {
      auto timer = std::make_shared<asio::steady_timer>(core.io, core.faults.config.delay_by);
      timer->async_wait([timer, &core, d = std::move(d)](std::error_code ec) {
        if (!ec) send_held(core, d);
      });
      return;
    }
    case FaultAction::send:
      send_raw(sock, local, remote, data, len, len);
      release_held();
      return;
  }
}

}  // namespace

NetResult<void> open_sockets(EndpointCore& core) {
  const auto& cfg = core.config;
  if (cfg.bind_address) {
    auto sock = open_one(core, {*cfg.bind_address, cfg.port});
    if (!sock) return std::unexpected(sock.error());
    core.sockets.push_back(std::move(*sock));
    return {};
  }
  auto v4 = open_one(core, {asio::ip::address_v4::any(), cfg.port});
  if (!v4) return std::unexpected(v4.error());
  uint16_t port = (*v4)->local.port();
  core.sockets.push_back(std::move(*v4));
  // IPv6 on the same port where possible; a machine without IPv6 still works.
  auto v6 = open_one(core, {asio::ip::address_v6::any(), port});
  if (!v6 && cfg.port == 0) v6 = open_one(core, {asio::ip::address_v6::any(), 0});
  if (v6) core.sockets.push_back(std::move(*v6));
  return {};
}

void start_receiving(EndpointCore& core) {
  for (size_t i = 0; i < core.sockets.size(); ++i) wait_readable(core, i);
}

void send_on_socket(EndpointCore& core, size_t index, const sockaddr_storage& local, const sockaddr_storage& remote,
                    const uint8_t* data, size_t len, size_t segment) {
  if (index >= core.sockets.size() || !core.sockets[index]->socket.is_open()) return;
  auto& sock = *core.sockets[index];
  if (core.faults.config.any()) {
    for (size_t off = 0; off < len; off += segment)
      send_with_faults(core, index, local, remote, data + off, std::min(segment, len - off));
    return;
  }
  if (len > segment && sock.gso) {
    if (send_raw(sock, local, remote, data, len, segment)) return;
    sock.gso = false;
  }
  send_each(sock, local, remote, data, len, segment);
}

std::optional<size_t> socket_for(const EndpointCore& core, const asio::ip::udp::endpoint& remote) {
  for (size_t i = 0; i < core.sockets.size(); ++i) {
    if (core.sockets[i]->local.address().is_v4() == remote.address().is_v4()) return i;
  }
  return std::nullopt;
}

std::vector<asio::ip::udp::endpoint> direct_addresses(const EndpointCore& core) {
  std::vector<asio::ip::udp::endpoint> out;
  for (const auto& sock : core.sockets) {
    if (!sock->wildcard) {
      out.push_back(sock->local);
      continue;
    }
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) continue;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_addr || !(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
      if (ifa->ifa_addr->sa_family == AF_INET && sock->local.address().is_v4()) {
        auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
        asio::ip::address_v4 a(ntohl(sin->sin_addr.s_addr));
        out.emplace_back(a, sock->local.port());
      } else if (ifa->ifa_addr->sa_family == AF_INET6 && sock->local.address().is_v6()) {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &sin6->sin6_addr, 16);
        asio::ip::address_v6 a(bytes);
        // Link-local addresses need an interface to be usable; leave them out.
        if (a.is_link_local()) continue;
        out.emplace_back(a, sock->local.port());
      }
    }
    freeifaddrs(list);
  }
  return out;
}

}  // namespace tavro::net
