#pragma once

// The lookup service's records on disk (SQLite): the newest signed record per
// device key, so they survive a restart. Callers verify records before
// storing them; the store only orders them by sequence number.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "endpoint/relay/protocol.hpp"

struct sqlite3;

namespace tavro::relay {

struct LookupStore {
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db;
  size_t max_records = 0;
  size_t records = 0;  // how many are stored now
};

enum class PutOutcome { stored, not_newer, full };

// Opens (creating when missing) the database at `path`. Fails naming the
// file and SQLite's reason. Several relays may share one file: SQLite's
// write-ahead log lets them read at once, and a writer waits up to
// lookup_store_busy_timeout for another's write to finish.
std::expected<LookupStore, std::string> open_lookup_store(const std::filesystem::path& path, size_t max_records);

inline constexpr int lookup_store_busy_timeout_ms = 2000;

// Keeps `record` for `key` unless the stored one has the same or a larger
// sequence number (not_newer), or `key` is new and the store already holds
// max_records (full). A full store first makes room by deleting the records
// signed before `oldest_time` (expired: no longer served), never a fresher
// one.
std::expected<PutOutcome, std::string> put_record(LookupStore& store, const net::relay::Key& key, uint64_t seq,
                                                  uint64_t time, std::span<const uint8_t> record, uint64_t oldest_time);

// Whether the store holds a record for `key`, expired or not.
std::expected<bool, std::string> has_record(LookupStore& store, const net::relay::Key& key);

// The stored record for `key` when it was signed at or after `oldest_time`.
std::expected<std::optional<std::vector<uint8_t>>, std::string> get_record(LookupStore& store,
                                                                           const net::relay::Key& key,
                                                                           uint64_t oldest_time);

// Deletes the records signed before `oldest_time`; how many went.
std::expected<size_t, std::string> remove_expired(LookupStore& store, uint64_t oldest_time);

}  // namespace tavro::relay
