#pragma once

#include <chrono>
#include <string>

#include "endpoint/thread/core.hpp"

namespace tavro::net {

// Dials every candidate path of `address` (its direct addresses, then what
// local discovery knows for its id), one more every `connect_stagger`, and
// keeps the first connection that authenticates; the others are closed.
// With no address known yet, local discovery is asked and given two seconds.
// Fails with `unreachable`, naming each address tried and how it failed.
void start_connect(EndpointCore& core, const NodeAddress& address, const std::string& alpn,
                   Completion<ConnTicket> done, std::chrono::milliseconds waited = {});

}  // namespace tavro::net
