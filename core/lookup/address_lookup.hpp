#pragma once

// Finding a paired device's current address: ask every lookup source at
// once for the record the device signed, and keep the newest one that
// checks out against the key we know it by.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/lookup/address_record.hpp"
#include "core/base/error.hpp"
#include "core/base/peer_id.hpp"

namespace tavro {

// One place records can be fetched from (a lookup service over HTTPS, a DNS
// name). `fetch` answers the stored record's bytes, none when the source
// holds none for the device, or fails when the source cannot be asked.
// Everything it answers is checked by the caller.
struct LookupSource {
  std::string name;  // for log lines
  std::function<asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>>(PeerId)> fetch;
};

struct FetchedRecord {
  std::string source;
  Result<std::optional<std::vector<std::uint8_t>>> bytes;
};

struct LookupOutcome {
  std::optional<AddressRecord> record;  // the newest valid one
  std::vector<std::string> problems;    // per source: why it gave nothing usable
};

// Of the records fetched for `peer`, the newest one it signed that is fresh
// at `now` (Unix seconds) and not older than `seen_seq`, the highest
// sequence number already seen from it (a record replayed after the device
// moved on is refused); the rest are described in `problems`.
LookupOutcome newest_valid_record(const std::vector<FetchedRecord>& fetched, const PeerId& peer, std::uint64_t now,
                                  std::uint64_t seen_seq = 0);

// Asks every source at once and waits for all of them (each bounds its own
// time); never fails: an empty outcome says why.
asio::awaitable<LookupOutcome> resolve_address(asio::any_io_executor executor, std::vector<LookupSource> sources,
                                               PeerId peer, std::uint64_t seen_seq = 0);

// Unix seconds and milliseconds now, as records count time.
std::uint64_t seconds_since_1970();
std::uint64_t millis_since_1970();

}  // namespace tavro
