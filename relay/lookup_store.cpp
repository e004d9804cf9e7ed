#include "relay/lookup_store.hpp"

#include <sqlite3.h>

#include <array>

#include <fmt/format.h>

namespace tavro::relay {
namespace {

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// Reads the connection's latest error, so call it before any other SQLite call on `db` replaces
// the message.
std::string failure(sqlite3* db, std::string_view what) {
  return fmt::format("lookup store: could not {}: {}", what, sqlite3_errmsg(db));
}

std::expected<Statement, std::string> prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) return std::unexpected(failure(db, "prepare"));
  return Statement(s);
}

// Sequence numbers are unsigned 64-bit; stored big-endian as blobs they
// compare as numbers (SQLite's integers are signed).
std::array<uint8_t, 8> big_endian(uint64_t v) {
  std::array<uint8_t, 8> out;
  for (int i = 7; i >= 0; --i) {
    // Fills from the last byte back: 258 ends in 1, 2 after six zero bytes. Byte order then equals
    // number order.
    out[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    v >>= 8;
  }
  return out;
}

// Signing times fit SQLite's signed integers for any real clock; later ones
// are clamped, which only keeps such a record until the same cut-off.
sqlite3_int64 as_time(uint64_t t) {
  // Without the clamp a time of 2^63 or more would turn negative and sort before every real
  // cut-off.
  return static_cast<sqlite3_int64>(std::min<uint64_t>(t, INT64_MAX));
}

}  // namespace

void LookupStore::Close::operator()(sqlite3* db) const { sqlite3_close(db); }

std::expected<LookupStore, std::string> open_lookup_store(const std::filesystem::path& path, size_t max_records) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  LookupStore store{std::unique_ptr<sqlite3, LookupStore::Close>(raw), max_records, 0};
  if (rc != SQLITE_OK) {
    return std::unexpected(fmt::format("could not open the lookup store {}: {}", path.string(),
                                       raw ? sqlite3_errmsg(raw) : "out of memory"));
  }
  sqlite3_busy_timeout(raw, lookup_store_busy_timeout_ms);
  // WAL with normal syncing: a crash may lose the last moments' records,
  // which their devices publish again, but never corrupts the file.
  const char* setup =
      "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
      "CREATE TABLE IF NOT EXISTS records (key BLOB PRIMARY KEY, seq BLOB NOT NULL, time INTEGER NOT NULL,"
      " record BLOB NOT NULL) WITHOUT ROWID;"
      "CREATE INDEX IF NOT EXISTS records_time ON records (time);";
  if (sqlite3_exec(raw, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(fmt::format("could not set up the lookup store {}: {}", path.string(), sqlite3_errmsg(raw)));
  }
  auto count = prepare(raw, "SELECT count(*) FROM records");
  if (!count) return std::unexpected(count.error());
  if (sqlite3_step(count->get()) != SQLITE_ROW) return std::unexpected(failure(raw, "count records"));
  store.records = static_cast<size_t>(sqlite3_column_int64(count->get(), 0));
  return store;
}

std::expected<bool, std::string> has_record(LookupStore& store, const net::relay::Key& key) {
  sqlite3* db = store.db.get();
  auto find = prepare(db, "SELECT 1 FROM records WHERE key = ?1");
  if (!find) return std::unexpected(find.error());
  sqlite3_bind_blob(find->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  int rc = sqlite3_step(find->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failure(db, "read a record"));
  return rc == SQLITE_ROW;
}

std::expected<PutOutcome, std::string> put_record(LookupStore& store, const net::relay::Key& key, uint64_t seq,
                                                  uint64_t time, std::span<const uint8_t> record,
                                                  uint64_t oldest_time) {
  sqlite3* db = store.db.get();
  auto find = prepare(db, "SELECT seq FROM records WHERE key = ?1");
  if (!find) return std::unexpected(find.error());
  sqlite3_bind_blob(find->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  const auto seq_bytes = big_endian(seq);
  int rc = sqlite3_step(find->get());
  bool exists = rc == SQLITE_ROW;
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(failure(db, "read a record"));
  if (exists) {
    auto stored = static_cast<const uint8_t*>(sqlite3_column_blob(find->get(), 0));
    if (sqlite3_column_bytes(find->get(), 0) == 8 &&
        !std::lexicographical_compare(stored, stored + 8, seq_bytes.begin(), seq_bytes.end()))
      return PutOutcome::not_newer;
  }
  // Ends the read: a write begun inside it could not wait for another
  // relay's (SQLite answers "database is locked" at once).
  find->reset();
  if (!exists && store.records >= store.max_records) {
    // The sweep runs every few minutes; a full store does not wait for it.
    if (auto removed = remove_expired(store, oldest_time); !removed) return std::unexpected(removed.error());
    if (store.records >= store.max_records) return PutOutcome::full;
  }
  // Newer only, in the one statement: another relay on the same file may
  // have written between the read above and this.
  auto write =
      prepare(db,
              "INSERT INTO records (key, seq, time, record) VALUES (?1, ?2, ?3, ?4) ON CONFLICT (key) DO UPDATE"
              " SET seq = excluded.seq, time = excluded.time, record = excluded.record"
              " WHERE excluded.seq > records.seq");
  if (!write) return std::unexpected(write.error());
  sqlite3_bind_blob(write->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_blob(write->get(), 2, seq_bytes.data(), static_cast<int>(seq_bytes.size()), SQLITE_STATIC);
  sqlite3_bind_int64(write->get(), 3, as_time(time));
  sqlite3_bind_blob(write->get(), 4, record.data(), static_cast<int>(record.size()), SQLITE_STATIC);
  if (sqlite3_step(write->get()) != SQLITE_DONE) return std::unexpected(failure(db, "store a record"));
  if (sqlite3_changes(db) == 0) return PutOutcome::not_newer;
  if (!exists) ++store.records;
  return PutOutcome::stored;
}

std::expected<std::optional<std::vector<uint8_t>>, std::string> get_record(LookupStore& store,
                                                                           const net::relay::Key& key,
                                                                           uint64_t oldest_time) {
  sqlite3* db = store.db.get();
  // A record signed exactly at oldest_time is still returned, which matches the strict `<` in
  // remove_expired. An older one looks the same to the caller as none.
  auto find = prepare(db, "SELECT record FROM records WHERE key = ?1 AND time >= ?2");
  if (!find) return std::unexpected(find.error());
  sqlite3_bind_blob(find->get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
  sqlite3_bind_int64(find->get(), 2, as_time(oldest_time));
  int rc = sqlite3_step(find->get());
  if (rc == SQLITE_DONE) return std::optional<std::vector<uint8_t>>();
  if (rc != SQLITE_ROW) return std::unexpected(failure(db, "read a record"));
  auto bytes = static_cast<const uint8_t*>(sqlite3_column_blob(find->get(), 0));
  auto size = static_cast<size_t>(sqlite3_column_bytes(find->get(), 0));
  // Copies the bytes, since SQLite's pointer is valid only until the statement is stepped again or
  // finalized.
  return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(bytes, bytes + size));
}

std::expected<size_t, std::string> remove_expired(LookupStore& store, uint64_t oldest_time) {
  sqlite3* db = store.db.get();
  auto remove = prepare(db, "DELETE FROM records WHERE time < ?1");
  if (!remove) return std::unexpected(remove.error());
  sqlite3_bind_int64(remove->get(), 1, as_time(oldest_time));
  if (sqlite3_step(remove->get()) != SQLITE_DONE) return std::unexpected(failure(db, "remove expired records"));
  auto removed = static_cast<size_t>(sqlite3_changes(db));
  // Bounded so that the unsigned count stops at 0 rather than wrapping.
  store.records -= std::min(removed, store.records);
  return removed;
}

}  // namespace tavro::relay
