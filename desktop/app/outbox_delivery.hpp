#pragma once

// The running program's outbox: queueing, listing and cancelling for the
// commands, and one task that delivers what waits as soon as its device can
// be reached again.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/app/outbox.hpp"
#include "desktop/page/page_events.hpp"

namespace tavro {

struct App;

struct OutboxState {
  explicit OutboxState(std::filesystem::path file) : file(std::move(file)), entries(load_outbox(this->file)) {}

  const std::filesystem::path file;
  std::mutex lock;
  OutboxEntries entries;
  // When each device is next tried and how long it waits after a failure.
  struct Retry {
    std::chrono::steady_clock::time_point due{};
    std::chrono::seconds wait{0};
  };
  std::map<std::string, Retry> retries;
};

// A quiet retry waits 5 s after the first failure, doubling up to 5 min.
inline constexpr std::chrono::seconds outbox_first_wait{5};
inline constexpr std::chrono::seconds outbox_longest_wait{300};

// Queues a text, or a path checked now (a file's size and time kept for
// the check at delivery), for the device `peer` (64 hex digits). Returns
// the new entry. Fails with "the outbox is full (1000 entries)", "cannot
// read PATH: ...", or the save's error.
Result<OutboxEntry> queue_outbox_entry(OutboxState& outbox, std::string peer, OutboxKind kind, std::string text,
                                       std::uint64_t now_ms);

// Removes the entry `id` and returns it; none when there is none.
std::optional<OutboxEntry> cancel_outbox_entry(OutboxState& outbox, const std::string& id);

// The page's transfer row for an entry, under the entry's id: "queued"
// while it waits for its device, "failed" (with the reason) when it went
// stale, was refused or expired; a delivered entry's row is its transfer's.
nlohmann::ordered_json outbox_row_event(const OutboxEntry& entry, const char* state = "queued",
                                        std::optional<RowFailure> failure = std::nullopt);

// Makes the device's entries due now (it was seen).
void outbox_device_seen(OutboxState& outbox, const std::string& peer);
// Makes every device's entries due now (a relay connection came back, so
// any of them may be reachable through it again).
void outbox_paths_back(OutboxState& outbox);

// Delivers due entries, device by device in queue order, once a second;
// expires old entries with a notification. Runs until the node closes.
void spawn_outbox_delivery(std::shared_ptr<App> app, std::shared_ptr<OutboxState> outbox);

}  // namespace tavro
