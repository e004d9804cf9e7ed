#pragma once

// Requests per source address, for services anyone may call without a
// connection to hold them back.

#include <cstddef>
#include <cstdint>
#include <map>

#include <asio/ip/address.hpp>

#include "relay/token_bucket.hpp"

namespace tavro::relay {

struct AddressBudgetLimits {
  double rate = 1;     // requests per second one address may make
  uint64_t burst = 1;  // requests one address may make at once after a quiet spell
  size_t max_addresses = 1;
};

// Whether `address` may make one more request now; takes one from its
// budget. A refused request costs nothing. The budgets kept are bounded by
// limits.max_addresses: when full, those refilled to their burst are
// forgotten, and a new address is refused while none is.
bool admit_request(std::map<asio::ip::address, TokenBucket>& budgets, const AddressBudgetLimits& limits,
                   const asio::ip::address& address, TokenBucket::Clock::time_point now);

}  // namespace tavro::relay
