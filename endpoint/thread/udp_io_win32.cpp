// UDP on Winsock: WSARecvMsg and WSASendMsg with packet information, and the
// offloads recent Windows 10/11 offer. Send segmentation (UDP_SEND_MSG_SIZE)
// hands the stack up to 64 KiB of equal datagrams per call, as GSO does on
// Linux; receive coalescing (UDP_RECV_MAX_COALESCED_SIZE) is its GRO. Where
// the system lacks them (older Windows, wine) each datagram costs one call
// each way, which is what bounds the throughput there.

#include "endpoint/thread/udp_win32.hpp"

#include <mswsock.h>

#include <array>
#include <cstring>
#include <vector>

#ifndef UDP_SEND_MSG_SIZE
#define UDP_SEND_MSG_SIZE 2
#endif
#ifndef UDP_RECV_MAX_COALESCED_SIZE
#define UDP_RECV_MAX_COALESCED_SIZE 3
#endif
#ifndef UDP_COALESCED_INFO
#define UDP_COALESCED_INFO 3
#endif

namespace tavro::net {
namespace {

constexpr int socket_buffer_bytes = 4 << 20;
constexpr size_t recv_batch = 32;
constexpr size_t recv_buffer_bytes = 65536;

LPFN_WSARECVMSG recv_msg_function(SOCKET s) {
  static LPFN_WSARECVMSG function = [s] {
    GUID id = WSAID_WSARECVMSG;
    LPFN_WSARECVMSG f = nullptr;
    DWORD bytes = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &f, sizeof f, &bytes, nullptr, nullptr) != 0)
      return LPFN_WSARECVMSG{};
    return f;
  }();
  return function;
}

void read_control(WSAMSG& msg, const UdpSocket& sock, sockaddr_storage& local, size_t& segment) {
  for (WSACMSGHDR* cm = WSA_CMSG_FIRSTHDR(&msg); cm; cm = WSA_CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_IP && cm->cmsg_type == IP_PKTINFO) {
      IN_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(cm), sizeof info);
      auto& sin = reinterpret_cast<sockaddr_in&>(local);
      sin.sin_family = AF_INET;
      sin.sin_addr = info.ipi_addr;
      sin.sin_port = htons(sock.local.port());
    } else if (cm->cmsg_level == IPPROTO_IPV6 && cm->cmsg_type == IPV6_PKTINFO) {
      IN6_PKTINFO info;
      std::memcpy(&info, WSA_CMSG_DATA(cm), sizeof info);
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(local);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_addr = info.ipi6_addr;
      sin6.sin6_port = htons(sock.local.port());
    } else if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_COALESCED_INFO) {
      DWORD size = 0;
      std::memcpy(&size, WSA_CMSG_DATA(cm), sizeof size);
      if (size > 0) segment = size;
    }
  }
}

size_t add_pktinfo(const UdpSocket& sock, const sockaddr_storage& local, uint8_t* control) {
  if (!sock.wildcard) return 0;
  auto* cm = reinterpret_cast<WSACMSGHDR*>(control);
  if (local.ss_family == AF_INET) {
    cm->cmsg_level = IPPROTO_IP;
    cm->cmsg_type = IP_PKTINFO;
    cm->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info{};
    info.ipi_addr = reinterpret_cast<const sockaddr_in&>(local).sin_addr;
    std::memcpy(WSA_CMSG_DATA(cm), &info, sizeof info);
    return WSA_CMSG_SPACE(sizeof(IN_PKTINFO));
  }
  cm->cmsg_level = IPPROTO_IPV6;
  cm->cmsg_type = IPV6_PKTINFO;
  cm->cmsg_len = WSA_CMSG_LEN(sizeof(IN6_PKTINFO));
  IN6_PKTINFO info{};
  info.ipi6_addr = reinterpret_cast<const sockaddr_in6&>(local).sin6_addr;
  std::memcpy(WSA_CMSG_DATA(cm), &info, sizeof info);
  return WSA_CMSG_SPACE(sizeof(IN6_PKTINFO));
}

int sa_len(const sockaddr_storage& sa) {
  return sa.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

void configure_socket(UdpSocket& sock, bool v4) {
  SOCKET s = sock.socket.native_handle();
  int size = socket_buffer_bytes;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  DWORD on = 1;
  if (v4) {
    setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, IPPROTO_IP, IP_DONTFRAGMENT, reinterpret_cast<const char*>(&on), sizeof on);
  } else {
    setsockopt(s, IPPROTO_IPV6, IPV6_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on);
    setsockopt(s, IPPROTO_IPV6, IPV6_DONTFRAG, reinterpret_cast<const char*>(&on), sizeof on);
  }
  // A system that knows the option reports its current value.
  DWORD segment = 0;
  int len = sizeof segment;
  sock.gso = getsockopt(s, IPPROTO_UDP, UDP_SEND_MSG_SIZE, reinterpret_cast<char*>(&segment), &len) == 0;
  DWORD coalesced = recv_buffer_bytes - 1;
  sock.gro = setsockopt(s, IPPROTO_UDP, UDP_RECV_MAX_COALESCED_SIZE, reinterpret_cast<const char*>(&coalesced),
                        sizeof coalesced) == 0;
}

void drain(EndpointCore& core, size_t index) {
  static thread_local std::vector<uint8_t> data(recv_buffer_bytes);
  auto& sock = *core.sockets[index];
  SOCKET s = sock.socket.native_handle();
  LPFN_WSARECVMSG recv_msg = recv_msg_function(s);
  if (!recv_msg) return;
  // The socket is non-blocking: a call with nothing queued fails at once.
  for (int round = 0; round < 16; ++round) {
    size_t received = 0;
    for (; received < recv_batch; ++received) {
      sockaddr_storage from{};
      alignas(WSACMSGHDR) std::array<uint8_t, 256> control{};
      WSABUF buffer{static_cast<ULONG>(data.size()), reinterpret_cast<CHAR*>(data.data())};
      WSAMSG msg{};
      msg.name = reinterpret_cast<sockaddr*>(&from);
      msg.namelen = sizeof from;
      msg.lpBuffers = &buffer;
      msg.dwBufferCount = 1;
      msg.Control = {static_cast<ULONG>(control.size()), reinterpret_cast<CHAR*>(control.data())};
      DWORD len = 0;
      if (recv_msg(s, &msg, &len, nullptr, nullptr) != 0) {
        // A port that answered an earlier datagram with "unreachable" fails
        // one receive with WSAECONNRESET; the socket itself is fine.
        if (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAEMSGSIZE) continue;
        break;
      }
      sockaddr_storage local{};
      std::memcpy(&local, sock.local.data(), sock.local.size());
      size_t segment = len;
      read_control(msg, sock, local, segment);
      core.socket_datagrams.fetch_add(1, std::memory_order_relaxed);
      for (size_t off = 0; off < len; off += segment)
        core.above.take_datagram(core, index, local, from, data.data() + off, std::min<size_t>(segment, len - off));
    }
    core.above.end_batch(core);
    if (received < recv_batch) return;
  }
}

bool send_raw(UdpSocket& sock, const sockaddr_storage& local, const sockaddr_storage& remote, const uint8_t* data,
              size_t len, size_t segment) {
  alignas(WSACMSGHDR) std::array<uint8_t, 128> control{};
  WSABUF buffer{static_cast<ULONG>(len), reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data))};
  WSAMSG msg{};
  msg.name = reinterpret_cast<sockaddr*>(const_cast<sockaddr_storage*>(&remote));
  msg.namelen = sa_len(remote);
  msg.lpBuffers = &buffer;
  msg.dwBufferCount = 1;
  size_t used = add_pktinfo(sock, local, control.data());
  if (len > segment) {
    auto* cm = reinterpret_cast<WSACMSGHDR*>(control.data() + used);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEND_MSG_SIZE;
    cm->cmsg_len = WSA_CMSG_LEN(sizeof(DWORD));
    DWORD seg = static_cast<DWORD>(segment);
    std::memcpy(WSA_CMSG_DATA(cm), &seg, sizeof seg);
    used += WSA_CMSG_SPACE(sizeof(DWORD));
  }
  if (used) msg.Control = {static_cast<ULONG>(used), reinterpret_cast<CHAR*>(control.data())};
  DWORD sent = 0;
  if (WSASendMsg(sock.socket.native_handle(), &msg, 0, &sent, nullptr, nullptr) == 0) return true;
  // A segmented send the stack refuses is retried one by one; any other
  // failure loses the datagram and QUIC recovers it.
  int error = WSAGetLastError();
  return !(len > segment && (error == WSAEINVAL || error == WSAEOPNOTSUPP || error == WSAENOPROTOOPT));
}

}  // namespace tavro::net
