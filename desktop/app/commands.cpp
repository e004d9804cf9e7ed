#include "desktop/app/commands.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <exception>
#include <functional>
#include <map>

#include "core/async/blocking.hpp"
#include "core/async/spawn.hpp"
#include "core/base/path_text.hpp"
#include "core/base/uuid_v4.hpp"
#include "core/content/content.hpp"
#include "core/files/partial_sweep.hpp"
#include "core/files/send_source.hpp"
#include "core/node/transfer_id.hpp"
#include "core/pairing/pairing.hpp"
#include "desktop/app/nearby_pairing.hpp"
#include "desktop/app/outbox_delivery.hpp"
#include "desktop/page/page_events.hpp"

namespace tavro {
namespace {

using Json = nlohmann::json;
using Out = nlohmann::ordered_json;

// A command's error is its protocol code's text or its chain of messages.
std::unexpected<std::string> refuse(const Error& error) { return std::unexpected(error.text()); }

// Reads the arguments the way the page's bridge does: by key, type-checked,
// before the command runs.
struct Args {
  // Both members refer to call_command's own parameters, which stay valid because it awaits the
  // handler to its end. Work that a handler spawns and leaves behind must not keep an Args.
  const std::string& command;
  const Json& json;

  template <class T>
  std::expected<T, std::string> get(const char* key) const {
    // A key that is present but null does not count as missing: it fails the type check with "got
    // null".
    auto it = json.find(key);
    if (it == json.end()) return std::unexpected(fmt::format("command {} missing required key {}", command, key));
    if (!has_type<T>(*it))
      return std::unexpected(fmt::format("invalid args `{}` for command `{}`: expected {}, got {}", key, command,
                                         type_name<T>(), it->type_name()));
    return it->template get<T>();
  }

 private:
  template <class T>
  static bool has_type(const Json& value) {
    // Only these three types are covered, here and in type_name, so a new argument type needs a
    // branch in both.
    if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
    if constexpr (std::is_same_v<T, std::string>) return value.is_string();
    if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      if (!value.is_array()) return false;
      // One wrong element refuses the whole list: ["a", 1] gives "expected an array of strings,
      // got array". An empty list passes.
      for (const auto& element : value)
        if (!element.is_string()) return false;
      return true;
    }
  }
  template <class T>
  static const char* type_name() {
    if constexpr (std::is_same_v<T, bool>) return "a boolean";
    if constexpr (std::is_same_v<T, std::string>) return "a string";
    if constexpr (std::is_same_v<T, std::vector<std::string>>) return "an array of strings";
  }
};

// Declares `var`, or ends the coroutine with the error text. It expands to several statements with
// a co_return among them, so it belongs in a braced block of a coroutine that has a reader called
// `args`, never as the body of an unbraced if.
#define TAVRO_ARG(var, type, key)          \
  auto var##_arg = args.get<type>(key);    \
  if (!var##_arg) co_return std::unexpected(var##_arg.error()); \
  type var = std::move(*var##_arg)

using Handler = std::function<asio::awaitable<CommandResult>(std::shared_ptr<App>, Args)>;

asio::awaitable<CommandResult> snapshot(std::shared_ptr<App> app, Args) { co_return snapshot_json(*app->state); }

asio::awaitable<CommandResult> pairing_code(std::shared_ptr<App> app, Args) {
  auto code = co_await make_code(app->state->node, app->pending_secrets);
  if (!code) co_return refuse(code.error());
  Out json = Out::object();
  json["code"] = code->code;
  json["svg"] = code->svg;
  co_return json;
}

asio::awaitable<CommandResult> pair_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(code, std::string, "code");
  auto peer = co_await pair(app->state->node, code);
  if (!peer) co_return refuse(peer.error());
  co_return peer_json(*peer);
}

asio::awaitable<CommandResult> pairing_view(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(open, bool, "open");
  offer_comparison(app, open);
  co_return nullptr;
}

asio::awaitable<CommandResult> nearby(std::shared_ptr<App> app, Args) { co_return nearby_json(*app); }

asio::awaitable<CommandResult> pair_nearby_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer_text, std::string, "peer");
  auto peer = co_await pair_nearby(app, peer_text);
  if (!peer) co_return refuse(peer.error());
  co_return peer_json(*peer);
}

asio::awaitable<CommandResult> answer_comparison(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer_text, std::string, "peer");
  TAVRO_ARG(accepted, bool, "accepted");
  auto peer = parse_peer_id(peer_text);
  if (!peer) co_return std::unexpected(std::string(unknown_device_message));
  if (!app->comparisons->answer(*peer, accepted))
    co_return std::unexpected(std::string("no comparison with that device is waiting"));
  co_return nullptr;
}

asio::awaitable<CommandResult> unpair_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer_text, std::string, "peer");
  auto peer = parse_peer_id(peer_text);
  if (!peer) co_return std::unexpected(std::string(unknown_device_message));
  auto removed = co_await unpair(app->state->node, *peer);
  if (!removed) co_return refuse(removed.error());
  app->emit(peers_event(app->node()));
  co_return nullptr;
}

// Whether a send to `peer` that cannot reach it now goes to the outbox: for
// paired devices, where the program keeps one.
bool queues_when_away(App& app, const Result<PeerId>& peer) {
  // The order matters: *peer may be read only once the parse is known to have succeeded.
  return peer && app.state->outbox && app.node().peers().is_paired(*peer);
}

// Keeps a send for a device that is away; the page sees it as a row waiting
// for its device, or as a failed row when it cannot be kept.
Result<void> queue_for_later(App& app, const PeerId& peer, OutboxKind kind, std::string text) {
  auto entry = queue_outbox_entry(*app.state->outbox, peer.to_string(), kind, text, unix_millis_now());
  if (!entry) {
    spdlog::warn("could not keep a send for {} until it is back: {}", peer.to_string(), entry.error().text());
    app.emit(outbox_row_event(OutboxEntry{new_uuid_v4(), peer.to_string(), kind, std::move(text)}, "failed",
                              RowFailure{entry.error().text(), entry.error().failure_kind()}));
    return std::unexpected(entry.error());
  }
  spdlog::info("{} is away; {} waits in the outbox", peer.to_string(), entry->id);
  app.emit(outbox_row_event(*entry));
  return {};
}

// Files for a paired device: sent now if it answers, else kept in the
// outbox. Every outcome reaches the page as rows.
asio::awaitable<void> send_or_queue_files(std::shared_ptr<App> app, PeerId peer, std::vector<std::string> paths) {
  // The command that spawned this has already answered, which is why the parameters are held by
  // value and an outcome can only show up as a row or a log line.
  auto reached = co_await app->state->node->connect(peer);
  if (reached) {
    if (auto started = app->send_files(app->state->node, peer.to_string(), std::move(paths)); !started)
      spdlog::warn("could not send to {}: {}", peer.to_string(), started.error().text());
    co_return;
  }
  // Each path becomes an entry of its own, so one that cannot be kept does not hold back the rest.
  // The result can be dropped because queue_for_later has already logged the failure and emitted
  // its row.
  for (auto& path : paths) (void)queue_for_later(*app, peer, OutboxKind::File, std::move(path));
}

asio::awaitable<CommandResult> send_text_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer, std::string, "peer");
  TAVRO_ARG(text, std::string, "text");
  TAVRO_ARG(clipboard, bool, "clipboard");
  // A clipboard's contents are of the moment; a text or link is kept for a
  // device that is away.
  auto parsed = parse_peer_id(peer);
  const bool may_queue = !clipboard && queues_when_away(*app, parsed);
  auto queue = [&]() -> CommandResult {
    auto queued = queue_for_later(*app, *parsed, OutboxKind::Text, text);
    if (!queued) return refuse(queued.error());
    return Out{{"queued", true}};
  };
  if (may_queue && !co_await app->state->node->connect(*parsed)) co_return queue();
  auto sent = co_await send_text(app->state->node, peer, text, clipboard);
  // The connection at hand was a stale one and no new one came: the device
  // went away since, and the text never left.
  if (!sent && may_queue && sent.error().failure_kind() == FailureKind::unreachable) co_return queue();
  if (!sent) co_return refuse(sent.error());
  co_return nullptr;
}

asio::awaitable<CommandResult> send_clipboard_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer, std::string, "peer");
  ReadClipboardText read = app->ops.read_clipboard_text;
  if (!read) read = [] { return std::optional<std::string>(); };
  auto sent = co_await send_clipboard(app->state->node, peer, read);
  if (!sent) co_return refuse(sent.error());
  co_return nullptr;
}

// Which of the paths are folders (sent as one archive each), so the page
// can count files and folders apart.
asio::awaitable<CommandResult> path_kinds(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(paths, std::vector<std::string>, "paths");
  nlohmann::ordered_json folders = nlohmann::ordered_json::array();
  for (const auto& path : paths) folders.push_back(is_folder_to_send(path_from_utf8(app->launch_files.resolve(path))));
  co_return folders;
}

asio::awaitable<CommandResult> send_files_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer, std::string, "peer");
  TAVRO_ARG(paths, std::vector<std::string>, "paths");
  auto parsed = parse_peer_id(peer);
  if (!parsed) co_return std::unexpected(std::string(unknown_device_message));
  if (!app->send_files) co_return std::unexpected(std::string("file transfers are not available in this build"));
  for (auto& path : paths) path = app->launch_files.resolve(path);
  if (queues_when_away(*app, parsed)) {
    spawn_task(app->node().executor(), "send or queue files", send_or_queue_files(app, *parsed, std::move(paths)));
    co_return nullptr;
  }
  auto started = app->send_files(app->state->node, peer, paths);
  if (!started) co_return refuse(started.error());
  co_return nullptr;
}

asio::awaitable<CommandResult> cancel(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(id, std::string, "id");
  auto found = app->state->transfers.find_by_text(id);
  if (found.has_value()) co_return app->node().cancel_transfer(*found);
  // A transfer that runs before its start event has reached the table (a
  // client that knew its id from the start, and cancels at once) is in the
  // node's map already; a cancel then must not be lost.
  if (auto running = parse_transfer_id(id); running && app->node().cancel_transfer(*running)) co_return true;
  // A row still waiting for its device carries its outbox entry's id.
  if (app->state->outbox == nullptr) co_return false;
  auto removed = cancel_outbox_entry(*app->state->outbox, id);
  if (removed) app->emit(outbox_row_event(*removed, "cancelled"));
  co_return removed.has_value();
}

// Shared by queue_send and outbox, so both describe an entry alike. A kind that is neither Text
// nor File comes out as "folder".
Out outbox_entry_json(const OutboxEntry& entry) {
  return Out{{"id", entry.id},
             {"peer", entry.peer},
             {"kind", entry.kind == OutboxKind::Text ? "text" : entry.kind == OutboxKind::File ? "file" : "folder"},
             {"text", entry.text},
             {"size", entry.size},
             {"queued", entry.queued}};
}

// Queues texts or paths for a device that may be away; they are delivered
// when it can be reached. Returns the new entries.
asio::awaitable<CommandResult> queue_send(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(peer, std::string, "peer");
  auto parsed = parse_peer_id(peer);
  if (!parsed || !app->node().peers().is_paired(*parsed))
    co_return std::unexpected(std::string(unknown_device_message));
  if (app->state->outbox == nullptr) co_return std::unexpected(std::string("the outbox is not available"));
  std::vector<std::pair<OutboxKind, std::string>> items;
  if (args.json.contains("text")) {
    TAVRO_ARG(text, std::string, "text");
    items.emplace_back(OutboxKind::Text, std::move(text));
  }
  if (args.json.contains("paths")) {
    TAVRO_ARG(paths, std::vector<std::string>, "paths");
    for (auto& path : paths) items.emplace_back(OutboxKind::File, app->launch_files.resolve(path));
  }
  if (items.empty()) co_return std::unexpected(std::string("queue_send needs a text or paths"));
  Out queued = Out::array();
  for (auto& [kind, text] : items) {
    auto entry = queue_outbox_entry(*app->state->outbox, parsed->to_string(), kind, std::move(text), unix_millis_now());
    if (!entry) co_return refuse(entry.error());
    queued.push_back(outbox_entry_json(*entry));
    app->emit(outbox_row_event(*entry));
  }
  co_return queued;
}

asio::awaitable<CommandResult> outbox_command(std::shared_ptr<App> app, Args) {
  Out list = Out::array();
  // Listing without an outbox gives an empty list, while queue_send refuses, since it would have
  // nowhere to put the entries.
  if (app->state->outbox == nullptr) co_return list;
  // Held while the entries are copied out, with no co_await in between: a suspended coroutine
  // could resume on another thread, and a mutex must be unlocked by the thread that locked it.
  std::lock_guard guard(app->state->outbox->lock);
  for (const auto& entry : app->state->outbox->entries) list.push_back(outbox_entry_json(entry));
  co_return list;
}

asio::awaitable<CommandResult> set_clipboard_sync(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(on, bool, "on");
  app->state->clipboard.sync_on.store(on);
  co_return nullptr;
}

asio::awaitable<CommandResult> set_keep_archives(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(on, bool, "on");
  app->state->keep_archives->store(on);
  co_return nullptr;
}

// The partial files waiting for their file to be offered again, for the
// settings: how many and how many bytes.
asio::awaitable<CommandResult> waiting_partials(std::shared_ptr<App> app, Args) {
  auto count = [folder = app->node().receive_folder()] { return waiting_partial_files(folder); };
  const auto waiting = co_await run_blocking(app->node().blocking_pool(), std::move(count));
  co_return nlohmann::ordered_json{{"files", waiting.files}, {"bytes", waiting.bytes}};
}

// Clears them, leaving those a running receive may be writing (written in
// the last two idle limits), and answers what waits still.
asio::awaitable<CommandResult> clear_partials(std::shared_ptr<App> app, Args) {
  const auto quiet = std::chrono::duration_cast<std::chrono::seconds>(2 * app->node().settings().transfer_idle_limit);
  auto clear = [folder = app->node().receive_folder(), quiet] {
    for (const auto& r : clear_partial_files(folder, std::filesystem::file_time_type::clock::now(), quiet))
      spdlog::warn("removed partial file {} ({} bytes): {}", utf8_from_path(r.path), r.size, r.why);
    return waiting_partial_files(folder);
  };
  const auto waiting = co_await run_blocking(app->node().blocking_pool(), std::move(clear));
  co_return nlohmann::ordered_json{{"files", waiting.files}, {"bytes", waiting.bytes}};
}

asio::awaitable<CommandResult> set_open_links(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(on, bool, "on");
  app->state->open_links.store(on);
  spdlog::debug("opening received links: {}", on ? "on" : "off");
  co_return nullptr;
}

// The page says which language it shows, at each start; the notifications
// and the tray menu speak it from then on.
asio::awaitable<CommandResult> set_language(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(language, std::string, "language");
  app->state->page_language.store(language_of(language));
  spdlog::debug("the page's language: {}", language);
  if (app->ops.language_changed) app->ops.language_changed(app->language());
  co_return nullptr;
}

asio::awaitable<CommandResult> copy_text(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(text, std::string, "text");
  if (app->ops.write_clipboard_text) app->ops.write_clipboard_text(text);
  co_return nullptr;
}

asio::awaitable<CommandResult> open_path(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(path, std::string, "path");
  // The page may hold a shown form of an inbox path. The inbox turns it back into the path to
  // open, and a text it does not know is used as given.
  const std::string target = app->state->inbox.path_shown_as(path).value_or(path);
  if (app->ops.open_with_shell) (void)app->ops.open_with_shell(target);
  co_return nullptr;
}

asio::awaitable<CommandResult> open_downloads(std::shared_ptr<App> app, Args) {
  const auto& folder = app->node().receive_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (app->ops.open_with_shell) (void)app->ops.open_with_shell(utf8_from_path(folder));
  co_return nullptr;
}

asio::awaitable<CommandResult> take_launch_files(std::shared_ptr<App> app, Args) {
  co_return Out(app->launch_files.take());
}

asio::awaitable<CommandResult> autostart_enabled_command(std::shared_ptr<App> app, Args) {
  co_return autostart_enabled(app->autostart);
}

asio::awaitable<CommandResult> set_autostart_command(std::shared_ptr<App> app, Args args) {
  TAVRO_ARG(enabled, bool, "enabled");
  auto now = set_autostart(app->autostart, enabled);
  if (!now) co_return refuse(now.error());
  // Answers with the state set_autostart returned, not with the one asked for.
  co_return *now;
}

asio::awaitable<CommandResult> hide(std::shared_ptr<App> app, Args) {
  if (app->ops.hide_main_window) app->ops.hide_main_window();
  co_return nullptr;
}

asio::awaitable<CommandResult> quit(std::shared_ptr<App> app, Args) {
  if (app->ops.exit) app->ops.exit(0);
  co_return nullptr;
}

const std::map<std::string, Handler, std::less<>>& command_table() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"snapshot", snapshot},
      {"pairing_code", pairing_code},
      {"pair", pair_command},
      {"unpair", unpair_command},
      {"pairing_view", pairing_view},
      {"nearby", nearby},
      {"pair_nearby", pair_nearby_command},
      {"answer_comparison", answer_comparison},
      {"send_text", send_text_command},
      {"send_clipboard", send_clipboard_command},
      {"send_files", send_files_command},
      {"path_kinds", path_kinds},
      {"cancel", cancel},
      {"queue_send", queue_send},
      {"outbox", outbox_command},
      {"set_clipboard_sync", set_clipboard_sync},
      {"set_open_links", set_open_links},
      {"set_keep_archives", set_keep_archives},
      {"set_language", set_language},
      {"waiting_partials", waiting_partials},
      {"clear_partials", clear_partials},
      {"copy_text", copy_text},
      {"open_path", open_path},
      {"open_downloads", open_downloads},
      {"take_launch_files", take_launch_files},
      {"autostart_enabled", autostart_enabled_command},
      {"set_autostart", set_autostart_command},
      {"hide", hide},
      {"quit", quit},
  };
  return table;
}

}  // namespace

asio::awaitable<CommandResult> call_command(std::shared_ptr<App> app, std::string name, nlohmann::json args) {
  const auto& table = command_table();
  auto it = table.find(name);
  if (it == table.end()) co_return std::unexpected(fmt::format("command {} not found", name));
  // Lets a command without arguments be called with null. One that needs them still names the key:
  // "pair" with null gives "command pair missing required key code".
  if (args.is_null()) args = Json::object();
  if (!args.is_object())
    co_return std::unexpected(fmt::format("command {} takes an object of arguments, got {}", name, args.type_name()));
  std::string failure;
  try {
    Args reader{name, args};
    // A handler's body runs only when awaited, so its exceptions surface at this co_await and the
    // try block has to enclose it.
    co_return co_await it->second(std::move(app), reader);
  } catch (const std::exception& e) {
    failure = fmt::format("command {} failed: {}", name, e.what());
  } catch (...) {
    failure = fmt::format("command {} failed", name);
  }
  co_return std::unexpected(failure);
}

}  // namespace tavro
