#pragma once

// The lookup service on the relay's client port: devices PUT their signed
// address records and GET each other's, by key. One request per connection.

#include <map>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "relay/address_budget.hpp"
#include "relay/client.hpp"
#include "relay/config.hpp"
#include "relay/lookup_http.hpp"
#include "relay/token_bucket.hpp"

namespace tavro::relay {

// The complete answer to one lookup request (after reading its body from
// `rest` and then the connection): 200 with the record, 204 stored, 400 a
// malformed, forged, stale or foreign record or one whose sequence number
// is out of its window, 404 none stored (or the service is off), 409 not
// newer than the stored one, 429 over the source's request rate or its
// quota of new keys, 503 the store failed, 507 the store is full.
asio::awaitable<std::string> answer_lookup(Client& client, std::expected<LookupRequest, int> request,
                                           std::vector<uint8_t> rest);

// admit_request with the HTTPS side's limits.
inline bool admit_lookup(std::map<asio::ip::address, TokenBucket>& budgets, const LookupConfig& limits,
                         const asio::ip::address& address, TokenBucket::Clock::time_point now) {
  return admit_request(budgets, {double(limits.rate), limits.burst, limits.max_addresses}, address, now);
}

// The wall clock in Unix seconds.
uint64_t unix_now();

// Whether a record signed at `time` (Unix seconds) may carry sequence
// number `seq`: devices number records by their clock in milliseconds
// (next_sequence), so one more than a day past that is no honest device's,
// and accepting it would let its holder lock the key out of every later
// record (up to 2^64 - 1).
bool sequence_in_window(uint64_t seq, uint64_t time);

// The signing time before which a record is expired, now.
uint64_t oldest_fresh_record_time();

// Deletes expired records every `interval` while the relay runs.
asio::awaitable<void> sweep_lookup_store(std::shared_ptr<RelayState> state, std::chrono::seconds interval);

}  // namespace tavro::relay
