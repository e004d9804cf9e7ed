#pragma once

// What waits for a device that could not be reached, kept in outbox.json in
// the data folder until it is delivered, cancelled or too old. Files are
// kept as paths with the size and modification time they had when queued,
// never as their contents: a file that changed meanwhile is not sent stale.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/base/error.hpp"

namespace tavro {

// A folder is packed afresh when it is sent; only its presence is checked.
enum class OutboxKind { Text, File, Folder };

struct OutboxEntry {
  std::string id;    // UUID version 4, lower case with hyphens
  std::string peer;  // receiver's id, 64 lower-case hex digits
  OutboxKind kind = OutboxKind::Text;
  std::string text;  // the text (a link is a text); for a file or folder, its path
  std::uint64_t size = 0;        // files: size when queued
  std::int64_t modified_ns = 0;  // files: last-write time when queued
  std::uint64_t queued = 0;      // milliseconds since 1970, UTC
  bool operator==(const OutboxEntry&) const = default;
};

// The most entries kept; a send beyond it is refused, not queued.
inline constexpr std::size_t outbox_capacity = 1000;
// Entries older than this are dropped, with a notification.
inline constexpr std::uint64_t max_outbox_age_ms = 7ull * 24 * 60 * 60 * 1000;

// The entries, oldest first; delivery order per device is this order.
using OutboxEntries = std::vector<OutboxEntry>;

std::string outbox_json(const OutboxEntries& entries);
// Fails with the reason the text is not a valid outbox.
Result<OutboxEntries> parse_outbox(std::string_view json);

// Reads outbox.json. A missing file is an empty outbox. A file that cannot
// be parsed is renamed to "outbox.json.bad" beside it (the entries may still
// be recovered by hand), an error naming both is logged, and the outbox
// starts empty.
OutboxEntries load_outbox(const std::filesystem::path& file);
// Writes the entries with the atomic writer (owner only).
Result<void> save_outbox(const std::filesystem::path& file, const OutboxEntries& entries);

// The facts kept with a queued path: a folder, or a file's size and
// last-write time. Fails with "cannot read PATH" and the system's reason.
struct FileFacts {
  bool folder = false;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
};
Result<FileFacts> file_facts(const std::filesystem::path& path);

// Why a queued file may not be sent any more, or nothing when it still
// matches what was queued.
std::optional<std::string> stale_reason(const OutboxEntry& entry);

// Splits off the entries queued `max_outbox_age_ms` or longer before `now_ms`.
OutboxEntries take_expired(OutboxEntries& entries, std::uint64_t now_ms);

}  // namespace tavro
