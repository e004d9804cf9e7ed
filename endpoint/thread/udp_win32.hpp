#pragma once

// The Winsock side of the UDP sockets (udp_io.cpp holds the rest).

#include <cstddef>
#include <cstdint>

#include "endpoint/thread/core.hpp"

namespace tavro::net {

// Buffers, packet information for wildcard sockets, no fragmentation, and
// segmentation offload where the system has it.
void configure_socket(UdpSocket& sock, bool v4);

// Reads what is queued on socket `index` and lets the touched connections
// answer after each batch.
void drain(EndpointCore& core, size_t index);

// One send: a datagram, or with segmentation offload several of `segment`
// bytes. False when a segmented send failed and the caller should send one
// by one.
bool send_raw(UdpSocket& sock, const sockaddr_storage& local, const sockaddr_storage& remote, const uint8_t* data,
              size_t len, size_t segment);

}  // namespace tavro::net
