#include "desktop/app/event_pump.hpp"

#include "core/async/spawn.hpp"
#include "core/base/uuid_v4.hpp"

#include <asio/post.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/base/overloaded.hpp"
#include "core/base/path_text.hpp"
#include "core/base/size_text.hpp"
#include "core/base/unicode.hpp"
#include "desktop/app/open_item.hpp"
#include "desktop/app/outbox_delivery.hpp"
#include "desktop/clipboard/clipboard_sync.hpp"
#include "desktop/page/page_events.hpp"

namespace tavro {
namespace {

InboxItem add_to_inbox(App& app, const PeerId& from, InboxContent content) {
  InboxItem item{new_uuid_v4(), from.to_string(), std::move(content), unix_millis_now()};
  // The file is rewritten on a blocking worker, never by the pump; items
  // that arrive meanwhile go into the save after the running one.
  if (app.state->inbox.insert(item))
    asio::post(app.node().blocking_pool(), [state = app.state] { state->inbox.save_pending(); });
  app.emit(inbox_event(item));
  return item;
}

void toast(App& app, const PeerId& sender, const std::string& body, std::optional<ToastAction> action = std::nullopt) {
  show_toast(app.ops.toast, sender_label(app.node().peers(), sender), body, std::move(action));
}

// A notice in the language of the user's notifications now.
std::string notice(const App& app, std::string_view english, const std::vector<std::string>& args) {
  return notice_text(app.language(), english, args);
}

bool is_web_address(std::string_view text) { return text.starts_with("https://") || text.starts_with("http://"); }

void on_content(App& app, const CoreEvent::ContentReceived& event) {
  switch (event.kind) {
    case ContentKind::Link: {
      std::string url(trim_unicode_white_space(event.text));
      if (app.state->open_links.load() && is_web_address(url) && app.ops.open_with_shell)
        (void)app.state->links->offer(url, app.ops.open_with_shell);
      auto item = add_to_inbox(app, event.peer, InboxContent{InboxContent::Link{url}});
      toast(app, event.peer, event.text, open_action(app, item));
      return;
    }
    case ContentKind::Clipboard:
      if (app.state->clipboard.sync_on.load())
        apply_received_text(app.state->clipboard, app.ops.write_clipboard_text, event.text);
      add_to_inbox(app, event.peer, InboxContent{InboxContent::Clipboard{event.text}});
      return;
    case ContentKind::Text:
      add_to_inbox(app, event.peer, InboxContent{InboxContent::Text{event.text}});
      toast(app, event.peer, event.text);
      return;
  }
}

void on_file(App& app, const CoreEvent::FileReceived& event) {
  app.state->transfers.take(event.id);
  std::string path = utf8_from_path(event.path);
  if (event.clipboard) {
    if (app.state->clipboard.sync_on.load()) {
      // A picture that cannot be decoded stays out of the clipboard; its
      // inbox entry is still made.
      if (auto applied = apply_received_image(app.state->clipboard, app.ops.write_clipboard_image, event.path);
          !applied)
        spdlog::debug("received clipboard picture not applied: {}", applied.error().text());
    }
    add_to_inbox(app, event.peer, InboxContent{InboxContent::Image{path}});
    return;
  }
  std::string name = file_name_of(path);
  app.emit(transfer_event({event.id, event.peer.to_string(), true, name, event.size, event.size, "done", std::nullopt}));
  auto item = add_to_inbox(app, event.peer, InboxContent{InboxContent::File{path, name, event.size, event.folder}});
  toast(app, event.peer, notice(app, "Saved {0}", {name}), open_action(app, item));
}

// The receiver refused a file before taking any of it: the user learns what
// did not fit and by how much; the page shows it in the user's language.
void on_no_room(App& app, const CoreEvent::NoRoomForFile& event) {
  app.emit(transfer_event({event.id, event.peer.to_string(), true, event.name, 0, event.needed, "failed",
                           RowFailure{std::string(no_room_error), FailureKind::no_space}}));
  toast(app, event.peer,
        notice(app, "Not enough space for {0} ({1} needed, {2} free)",
               {event.name, size_text(event.needed), size_text(event.usable)}));
}

// A device that reaches us can be reached: what waits for it goes now.
void seen(App& app, const PeerId& peer) {
  if (app.state->outbox) outbox_device_seen(*app.state->outbox, peer.to_string());
}

}  // namespace

void handle_core_event(App& app, const CoreEvent& event) {
  std::visit(
      overloaded{
          [&](const CoreEvent::PeerPaired& e) {
            app.emit(paired_event(e.peer));
            app.emit(peers_event(app.node()));
          },
          [&](const CoreEvent::ContentReceived& e) {
            seen(app, e.peer);
            on_content(app, e);
          },
          [&](const CoreEvent::TransferStarted& e) {
            // A received clipboard picture ends as an inbox item and never as
            // a transfer, so a row for it would never end: it gets none.
            if (!e.outgoing) seen(app, e.peer);
            if (e.clipboard && !e.outgoing) return;
            TransferView view{e.peer.to_string(), e.name, !e.outgoing, e.size};
            app.state->transfers.put(e.id, view);
            app.emit(transfer_event({e.id, view.peer, view.incoming, view.name, e.offset, e.size, "running", {}}));
          },
          [&](const CoreEvent::TransferProgress& e) {
            auto view = app.state->transfers.get(e.id);
            if (!view) return;
            app.emit(transfer_event({e.id, view->peer, view->incoming, view->name, e.transferred, e.total, "running", {}}));
          },
          [&](const CoreEvent::FileReceived& e) { on_file(app, e); },
          [&](const CoreEvent::TransferCompleted& e) {
            auto view = app.state->transfers.take(e.id);
            std::string name = view ? view->name : "";
            std::uint64_t size = view ? view->size : 0;
            app.emit(transfer_event({e.id, e.peer.to_string(), false, name, size, size, "done", {}}));
          },
          [&](const CoreEvent::TransferFailed& e) {
            auto view = app.state->transfers.take(e.id);
            if (!view) return;
            std::string state = e.kind == FailureKind::cancelled ? "cancelled" : "failed";
            app.emit(transfer_event(
                {e.id, view->peer, view->incoming, view->name, 0, view->size, state, RowFailure{e.message, e.kind}}));
          },
          [&](const CoreEvent::NoRoomForFile& e) { on_no_room(app, e); },
          [](const CoreEvent::RequestRefused&) {},
          [&](const CoreEvent::PeerSeen& e) { seen(app, e.peer); },
          [&](const CoreEvent::RelayConnected&) {
            if (app.state->outbox) outbox_paths_back(*app.state->outbox);
          },
          [&](const CoreEvent::ComparisonShown& e) { app.emit(comparison_event(e)); },
          [&](const CoreEvent::ComparisonEnded& e) { app.emit(comparison_event(e)); },
      },
      event.value);
}

void spawn_event_pump(std::shared_ptr<App> app, CoreEvents::Subscription events) {
  auto executor = app->node().executor();
  auto pump = [](std::shared_ptr<App> app, CoreEvents::Subscription events) -> asio::awaitable<void> {
    for (;;) {
      auto next = co_await events.receive();
      auto* event = std::get_if<CoreEvent>(&next);
      if (event == nullptr) continue;
      // One event's failure costs that event's remaining effects only; the
      // pump keeps serving everything after it.
      try {
        handle_core_event(*app, *event);
      } catch (const std::exception& e) {
        spdlog::error("event not fully handled: {}", e.what());
      } catch (...) {
        spdlog::error("event not fully handled");
      }
    }
  };
  spawn_task(executor, "event pump", pump(std::move(app), std::move(events)));
}

}  // namespace tavro
