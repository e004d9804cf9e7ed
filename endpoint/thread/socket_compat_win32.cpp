// getifaddrs for Windows, from GetAdaptersAddresses.

#include "endpoint/thread/socket_compat.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// One list entry with the storage its pointers refer to.
struct Entry {
  ifaddrs head{};
  sockaddr_storage addr{};
  sockaddr_storage mask{};
  std::string name;
};

void fill_mask(sockaddr_storage& mask, int family, unsigned prefix) {
  uint8_t* bytes = nullptr;
  size_t size = 0;
  if (family == AF_INET) {
    auto& sin = reinterpret_cast<sockaddr_in&>(mask);
    sin.sin_family = AF_INET;
    bytes = reinterpret_cast<uint8_t*>(&sin.sin_addr);
    size = 4;
  } else {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(mask);
    sin6.sin6_family = AF_INET6;
    bytes = sin6.sin6_addr.s6_addr;
    size = 16;
  }
  for (size_t i = 0; i < size && prefix > 0; ++i, prefix = prefix >= 8 ? prefix - 8 : 0)
    bytes[i] = prefix >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - prefix));
}

}  // namespace

int getifaddrs(ifaddrs** list) {
  *list = nullptr;
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<uint8_t> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the two calls; a few tries settle it.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                  &size);
  }
  if (result == ERROR_NO_DATA) return 0;
  if (result != NO_ERROR) {
    WSASetLastError(static_cast<int>(result));
    return -1;
  }
  ifaddrs** tail = list;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
    unsigned ifa_flags = 0;
    if (adapter->OperStatus == IfOperStatusUp) ifa_flags |= IFF_UP;
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) ifa_flags |= IFF_LOOPBACK;
    if (!(adapter->Flags & IP_ADAPTER_NO_MULTICAST)) ifa_flags |= IFF_MULTICAST;
    for (auto* a = adapter->FirstUnicastAddress; a; a = a->Next) {
      const sockaddr* sa = a->Address.lpSockaddr;
      if (!sa || (sa->sa_family != AF_INET && sa->sa_family != AF_INET6)) continue;
      auto* e = new Entry;
      e->name = adapter->AdapterName ? adapter->AdapterName : "";
      std::memcpy(&e->addr, sa, sa->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
      fill_mask(e->mask, sa->sa_family, a->OnLinkPrefixLength);
      e->head.ifa_name = e->name.data();
      e->head.ifa_flags = ifa_flags;
      e->head.ifa_addr = reinterpret_cast<sockaddr*>(&e->addr);
      e->head.ifa_netmask = reinterpret_cast<sockaddr*>(&e->mask);
      *tail = &e->head;
      tail = &e->head.ifa_next;
    }
  }
  return 0;
}

void freeifaddrs(ifaddrs* list) {
  while (list) {
    ifaddrs* next = list->ifa_next;
    // The list head is the first member of its entry.
    delete reinterpret_cast<Entry*>(list);
    list = next;
  }
}
