#pragma once

// The state the commands and the event pump share, and what they need of the
// shell around them.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/node/event.hpp"
#include "core/node/node.hpp"
#include "core/pairing/comparison.hpp"
#include "core/pairing/pending_secrets.hpp"
#include "desktop/app/inbox.hpp"
#include "desktop/app/launch_files.hpp"
#include "desktop/app/link_queue.hpp"
#include "desktop/clipboard/clipboard_picture.hpp"
#include "desktop/clipboard/clipboard_sync_state.hpp"
#include "desktop/integration/autostart.hpp"
#include "desktop/integration/notice_texts.hpp"
#include "desktop/integration/toast.hpp"

namespace tavro {

struct OutboxState;

// One transfer as the page shows it, from its start event to its end event.
struct TransferView {
  std::string peer;  // 64 hex digits
  std::string name;
  bool incoming = false;
  std::uint64_t size = 0;
};

struct TransfersTable {
  void put(const TransferId& id, TransferView view);
  std::optional<TransferView> get(const TransferId& id) const;
  std::optional<TransferView> take(const TransferId& id);
  // The id of the entry whose 32 lower-case hex digits are exactly `text`.
  std::optional<TransferId> find_by_text(std::string_view text) const;

 private:
  mutable std::mutex lock;
  std::map<TransferId, TransferView> entries;
};

struct ShellState {
  ShellState(std::shared_ptr<Node> node, Inbox inbox, bool clipboard_sync_on, LinkQueueLimits link_limits = {})
      : node(std::move(node)),
        clipboard(clipboard_sync_on),
        inbox(std::move(inbox)),
        links(std::make_shared<LinkQueue>(this->node->executor(), link_limits)) {}

  std::shared_ptr<Node> node;
  ClipboardSyncState clipboard;
  Inbox inbox;
  TransfersTable transfers;
  std::atomic<bool> open_links{true};
  // Shared with the node: received folders stay archives while set.
  std::shared_ptr<std::atomic<bool>> keep_archives = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LinkQueue> links;  // received links on their way to the browser
  std::shared_ptr<OutboxState> outbox;  // none where nothing is queued (tests)
  // The language the page shows, once it has said; notifications follow it.
  std::atomic<std::optional<Language>> page_language;
};

// What the shell offers. The window build fills these with the web view,
// tray and system clipboard; the window-less one with the control socket.
// Every operation drops its own errors unless it returns them.
struct ShellOps {
  std::function<void(const nlohmann::ordered_json& payload)> emit;  // a page event under "tavro"
  ToastOps toast;
  std::function<void(const std::string& text)> write_clipboard_text;
  std::function<void(ClipboardPicture picture)> write_clipboard_image;
  std::function<std::optional<std::string>()> read_clipboard_text;
  std::function<Result<void>(const std::string& target)> open_with_shell;
  // The window "main" (window_behaviour.hpp has what these do with it).
  std::function<void()> show_main_window;
  std::function<void()> show_main_window_unfocused;
  std::function<void()> hide_main_window;
  // Whether the window is on screen (as of a moment ago; none without one).
  std::function<bool()> window_shown;
  std::function<void(int code)> exit;
  // The system's locale or language tag, for notifications until the page
  // names its language.
  std::function<std::string()> system_language;
  // The page has named its language (given here as the program now speaks
  // it): the shell's own texts, the tray menu's, follow.
  std::function<void(Language)> language_changed;
};

// Starts one transfer per path to the peer named by `peer_text`; fails with
// "Unknown device" when the text is not a peer id.
using SendFiles = std::function<Result<void>(std::shared_ptr<Node>, std::string peer_text, std::vector<std::string>)>;

// The running application: shared by the commands, the pump and the shell.
struct App {
  std::shared_ptr<ShellState> state;
  ShellOps ops;
  AutostartOps autostart;
  SendFiles send_files;
  // Of the pairing codes this device made and still accepts; what answers
  // the node's Pair requests holds them too.
  std::shared_ptr<PendingSecrets> pending_secrets;
  // Pairing by comparing digits: what answers the node's Compare requests
  // holds it too; and which opening of the offer is the current one.
  std::shared_ptr<Comparisons> comparisons;
  std::atomic<std::uint64_t> offer_generation{0};
  LaunchFiles launch_files;

  Node& node() const { return *state->node; }
  // The language of notifications now.
  Language language() const {
    return notice_language(state->page_language.load(), ops.system_language ? ops.system_language() : "");
  }
  void emit(const nlohmann::ordered_json& payload) const {
    if (ops.emit) ops.emit(payload);
  }
};

}  // namespace tavro
