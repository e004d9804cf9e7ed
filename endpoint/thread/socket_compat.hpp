#pragma once

// The BSD socket pieces the endpoint uses, for Windows: Winsock's headers,
// the interface list (getifaddrs) from the IP helper, and setsockopt taking
// any option pointer. On other systems this header adds nothing.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#ifndef IFF_UP
#define IFF_UP 0x1
#endif
#ifndef IFF_LOOPBACK
#define IFF_LOOPBACK 0x4
#endif
#ifndef IFF_MULTICAST
#define IFF_MULTICAST 0x10
#endif
// Windows lets sockets share a port with SO_REUSEADDR alone.
#define SO_REUSEPORT SO_REUSEADDR

struct ifaddrs {
  ifaddrs* ifa_next;
  char* ifa_name;
  unsigned ifa_flags;
  sockaddr* ifa_addr;
  sockaddr* ifa_netmask;
};

// Every unicast address of every adapter, with IFF_UP, IFF_LOOPBACK and
// IFF_MULTICAST as the adapter reports them; ifa_name is the adapter's name,
// which if_nametoindex accepts.
int getifaddrs(ifaddrs** list);
void freeifaddrs(ifaddrs* list);

inline int setsockopt(SOCKET socket, int level, int name, const void* value, int size) {
  return ::setsockopt(socket, level, name, static_cast<const char*>(value), size);
}

#endif
