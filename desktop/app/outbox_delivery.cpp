#include "desktop/app/outbox_delivery.hpp"

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>

#include "core/async/blocking.hpp"
#include "core/async/spawn.hpp"
#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "core/base/uuid_v4.hpp"
#include "core/content/content.hpp"
#include "core/node/transfer_id.hpp"
#include "core/transfer/transfer.hpp"
#include "desktop/app/shell_state.hpp"
#include "desktop/page/page_events.hpp"

namespace tavro {
namespace {

using Clock = std::chrono::steady_clock;

// Saving happens under the lock, so the file never goes back to an older
// list; the outbox is small (paths and texts) and changes rarely.
void save_locked(OutboxState& outbox) {
  // A failed save leaves memory ahead of the file. Each save writes the whole list, so the next
  // one that succeeds catches up.
  if (auto saved = save_outbox(outbox.file, outbox.entries); !saved)
    spdlog::error("could not save the outbox: {}", saved.error().text());
}

std::string entry_name(const OutboxEntry& entry) {
  if (entry.kind == OutboxKind::Text) return entry.text;
  return utf8_from_path(path_from_utf8(entry.text).filename());
}

void emit_row(App& app, const OutboxEntry& entry, const char* state, std::optional<RowFailure> failure) {
  app.emit(outbox_row_event(entry, state, std::move(failure)));
}

// Finding, erasing and saving happen under one lock, so of several callers racing for an id just
// one gets the entry; the others get nothing.
std::optional<OutboxEntry> remove_entry(OutboxState& outbox, const std::string& id) {
  std::lock_guard guard(outbox.lock);
  auto found = std::ranges::find_if(outbox.entries, [&](const OutboxEntry& e) { return e.id == id; });
  if (found == outbox.entries.end()) return std::nullopt;
  OutboxEntry entry = std::move(*found);
  outbox.entries.erase(found);
  save_locked(outbox);
  return entry;
}

// Whether the entry is still queued (the user may cancel it meanwhile).
bool still_queued(OutboxState& outbox, const std::string& id) {
  std::lock_guard guard(outbox.lock);
  return std::ranges::any_of(outbox.entries, [&](const OutboxEntry& e) { return e.id == id; });
}

// A wait of zero marks the first failure and becomes outbox_first_wait; each further failure
// doubles it up to outbox_longest_wait. The record lasts until a delivery run completes or the
// device is seen.
void back_off(OutboxState& outbox, const std::string& peer) {
  std::lock_guard guard(outbox.lock);
  auto& retry = outbox.retries[peer];
  retry.wait = retry.wait.count() == 0 ? outbox_first_wait : std::min(retry.wait * 2, outbox_longest_wait);
  retry.due = Clock::now() + retry.wait;
}

// A queued text carries its entry's id at every attempt, so a device that
// took it in before its answer was lost stores it once.
std::optional<ContentId> content_id_of(const std::string& entry_id) {
  std::string digits;
  for (char c : entry_id)
    if (c != '-') digits += c;
  auto bytes = hex_decode_lower(digits);
  if (!bytes || bytes->size() != std::tuple_size_v<ContentId>) return std::nullopt;
  ContentId id{};
  std::ranges::copy(*bytes, id.begin());
  return id;
}

void ended(App& app, OutboxState& outbox, const OutboxEntry& entry, std::optional<RowFailure> failure) {
  if (!remove_entry(outbox, entry.id)) return;
  if (failure) {
    spdlog::warn("queued {} for {} failed: {}", entry_name(entry), entry.peer, failure->text);
    emit_row(app, entry, "failed", failure);
  } else {
    spdlog::info("queued {} delivered to {}", entry_name(entry), entry.peer);
    emit_row(app, entry, "done", std::nullopt);
  }
}

// Delivers the device's entries in order. Stops at the first one that
// could not reach the device and backs off; entries the device refused or
// that went stale end as failed.
asio::awaitable<void> deliver_to(std::shared_ptr<App> app, std::shared_ptr<OutboxState> outbox, std::string peer_text,
                                 OutboxEntries entries) {
  auto peer = parse_peer_id(peer_text);
  auto node = app->state->node;
  if (!peer) co_return;
  // A connection first: a device still away costs one quiet attempt, not a
  // failed transfer row per entry.
  if (auto reached = co_await node->connect(*peer); !reached) {
    spdlog::debug("outbox: {} still unreachable: {}", peer_text, reached.error().text());
    back_off(*outbox, peer_text);
    co_return;
  }
  for (const auto& entry : entries) {
    if (!still_queued(*outbox, entry.id)) continue;
    Result<void> outcome;
    if (entry.kind == OutboxKind::Text) {
      outcome = co_await send_text(node, peer_text, entry.text, false, content_id_of(entry.id));
    } else {
      // By reference: g++ 12 destroys a by-copy capture of a lambda made
      // inside a co_await expression twice. The entry lives in this frame.
      auto stale = co_await run_blocking(node->blocking_pool(), [&entry] { return stale_reason(entry); });
      if (stale) {
        ended(*app, *outbox, entry, RowFailure{*stale});
        continue;
      }
      outcome = co_await send_path(node, *peer, path_from_utf8(entry.text), new_transfer_id());
    }
    if (outcome) {
      ended(*app, *outbox, entry, std::nullopt);
      continue;
    }
    // The device refused it, or the user cancelled its transfer: trying
    // again changes nothing.
    if (outcome.error().code) {
      ended(*app, *outbox, entry, RowFailure{outcome.error().text(), outcome.error().failure_kind()});
      continue;
    }
    spdlog::debug("outbox: {} for {} not delivered yet: {}", entry_name(entry), peer_text, outcome.error().text());
    back_off(*outbox, peer_text);
    co_return;
  }
  std::lock_guard guard(outbox->lock);
  outbox->retries.erase(peer_text);
}

void expire(App& app, OutboxState& outbox) {
  OutboxEntries expired;
  {
    std::lock_guard guard(outbox.lock);
    expired = take_expired(outbox.entries, unix_millis_now());
    if (!expired.empty()) save_locked(outbox);
  }
  for (const auto& entry : expired) {
    const std::string reason = "not delivered within 7 days";
    spdlog::warn("queued {} for {} expired: {}", entry_name(entry), entry.peer, reason);
    emit_row(app, entry, "failed", RowFailure{reason});
    auto peer = parse_peer_id(entry.peer);
    const std::string title = peer ? sender_label(app.node().peers(), *peer) : entry.peer;
    show_toast(app.ops.toast, title,
               notice_text(app.language(), "Not delivered within 7 days: {0}", {entry_name(entry)}));
  }
}

asio::awaitable<void> delivery_loop(std::weak_ptr<App> weak, std::shared_ptr<OutboxState> outbox) {
  std::set<std::string> busy;  // devices with a delivery running
  auto finished = std::make_shared<std::mutex>();
  auto done = std::make_shared<std::vector<std::string>>();
  for (;;) {
    asio::steady_timer tick(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await tick.async_wait(asio::use_awaitable);
    auto app = weak.lock();
    if (!app) co_return;
    {
      std::lock_guard guard(*finished);
      for (const auto& peer : *done) busy.erase(peer);
      done->clear();
    }
    expire(*app, *outbox);
    std::map<std::string, OutboxEntries> due;
    {
      std::lock_guard guard(outbox->lock);
      const auto now = Clock::now();
      for (const auto& entry : outbox->entries) {
        if (busy.contains(entry.peer)) continue;
        auto retry = outbox->retries.find(entry.peer);
        if (retry != outbox->retries.end() && retry->second.due > now) continue;
        due[entry.peer].push_back(entry);
      }
    }
    for (auto& [peer, entries] : due) {
      busy.insert(peer);
      auto task = [](std::shared_ptr<App> app, std::shared_ptr<OutboxState> outbox, std::string peer,
                     OutboxEntries entries, std::shared_ptr<std::mutex> finished,
                     std::shared_ptr<std::vector<std::string>> done) -> asio::awaitable<void> {
        co_await deliver_to(app, outbox, peer, std::move(entries));
        std::lock_guard guard(*finished);
        done->push_back(peer);
      };
      spawn_task(app->node().executor(), "deliver the outbox to a device",
                 task(app, outbox, peer, std::move(entries), finished, done));
    }
  }
}

}  // namespace

nlohmann::ordered_json outbox_row_event(const OutboxEntry& entry, const char* state,
                                        std::optional<RowFailure> failure) {
  TransferUpdate row{{}, entry.peer, false, entry_name(entry), 0, entry.size, state, std::move(failure)};
  return transfer_event(entry.id, row);
}

Result<OutboxEntry> queue_outbox_entry(OutboxState& outbox, std::string peer, OutboxKind kind, std::string text,
                                       std::uint64_t now_ms) {
  OutboxEntry entry{new_uuid_v4(), std::move(peer), kind, std::move(text), 0, 0, now_ms};
  if (kind != OutboxKind::Text) {
    auto facts = file_facts(path_from_utf8(entry.text));
    if (!facts) return std::unexpected(facts.error());
    entry.kind = facts->folder ? OutboxKind::Folder : OutboxKind::File;
    entry.size = facts->size;
    entry.modified_ns = facts->modified_ns;
  }
  std::lock_guard guard(outbox.lock);
  if (outbox.entries.size() >= outbox_capacity)
    return fail(fmt::format("the outbox is full ({} entries)", outbox_capacity));
  outbox.entries.push_back(entry);
  if (auto saved = save_outbox(outbox.file, outbox.entries); !saved) {
    outbox.entries.pop_back();
    return std::unexpected(saved.error());
  }
  return entry;
}

std::optional<OutboxEntry> cancel_outbox_entry(OutboxState& outbox, const std::string& id) {
  return remove_entry(outbox, id);
}

// Forgetting the back-off makes the device's waiting entries due at the next tick, unless a
// delivery to it is still running.
void outbox_device_seen(OutboxState& outbox, const std::string& peer) {
  std::lock_guard guard(outbox.lock);
  outbox.retries.erase(peer);
}

void outbox_paths_back(OutboxState& outbox) {
  std::lock_guard guard(outbox.lock);
  outbox.retries.clear();
}

void spawn_outbox_delivery(std::shared_ptr<App> app, std::shared_ptr<OutboxState> outbox) {
  spawn_task(app->node().executor(), "outbox delivery", delivery_loop(app, std::move(outbox)));
}

}  // namespace tavro
