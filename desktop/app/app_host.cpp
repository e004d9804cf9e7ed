#include "desktop/app/app_host.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <spdlog/spdlog.h>

#include "core/base/hex.hpp"
#include "core/base/path_text.hpp"
#include "core/protocol/address_text.hpp"
#include "desktop/app/logging.hpp"
#include "desktop/control/instance_paths.hpp"

#include "desktop/app/commands.hpp"
#include "desktop/app/open_item.hpp"
#include "desktop/app/tracked_send.hpp"
#include "desktop/clipboard/clipboard_sync.hpp"
#include "desktop/control/control_client.hpp"
#include "desktop/os/launcher.hpp"
#include "desktop/os/notifications.hpp"
#include "desktop/os/package_identity.hpp"
#include "desktop/os/packaged_toast.hpp"
#include "desktop/os/system_language.hpp"
#include "desktop/page/page_events.hpp"

namespace tavro {

std::expected<SetupOptions, int> begin_start(const std::vector<std::string>& argv) {
  if (auto logging = install_logging(); !logging) {
    fmt::print(stderr, "{}\n", logging.error().text());
    return std::unexpected(1);
  }
  auto options = options_from_environment(argv);
  if (!options) {
    fmt::print(stderr, "Failed to setup app: {}\n", options.error().text());
    return std::unexpected(1);
  }
  auto handed = hand_over(control_socket_path(options->data_dir), argv, options->working_dir);
  switch (handed.outcome) {
    case HandOver::taken:
      // A start from a terminal learns where its files went.
      if (handed.files > 0) {
        fmt::print("Tavro is already running for {}; it took {} file{}\n", utf8_from_path(options->data_dir),
                   handed.files, handed.files == 1 ? "" : "s");
      } else {
        fmt::print("Tavro is already running for {}\n", utf8_from_path(options->data_dir));
      }
      return std::unexpected(0);
    case HandOver::refused:
      fmt::print(stderr, "Tavro is already running for {}, but did not take the files: {}\n",
                 utf8_from_path(options->data_dir), handed.reason);
      return std::unexpected(1);
    case HandOver::foreign: fmt::print(stderr, "Failed to setup app: {}\n", handed.reason); return std::unexpected(1);
    case HandOver::no_answer:
      spdlog::warn("the running Tavro did not answer within {} s; starting anyway", handover_timeout.count());
      options->take_over_control_socket = true;
      break;
    case HandOver::nobody: break;
  }
  return std::move(*options);
}

std::string start_line(const std::string& name, const PeerId& id, const NodeAddress& address) {
  std::vector<std::string> places;
  // Only IP transports are listed; an address with none of them reads "no address yet".
  for (const auto& transport : address.addrs)
    if (const auto* ip = std::get_if<TransportAddress::Ip>(&transport.value))
      places.push_back(format_socket_address(ip->addr));
  return fmt::format("Tavro is running as {} ({}), listening on {}; pair with: tavro-cli code", name,
                     id.to_string().substr(0, 8), places.empty() ? "no address yet" : fmt::format("{}", fmt::join(places, ", ")));
}

HandOverResult hand_over(const std::filesystem::path& socket, const std::vector<std::string>& argv,
                         const std::filesystem::path& cwd) {
  auto connection = ControlConnection::open(socket);
  if (!connection && os::held_by_another_user(connection.error()))
    return {HandOver::foreign, connection.error().text()};
  if (!connection) return {HandOver::nobody, {}};
  connection->set_timeout(handover_timeout);
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : absolute_launch_files(argv, cwd))
    files.push_back(hex_encode({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}));
  const std::size_t offered = files.size();
  nlohmann::ordered_json handover{{"files", std::move(files)}};
  if (auto id = open_item_id(argv)) handover["open"] = *id;
  auto answer = connection->request({{"handover", std::move(handover)}});
  if (!answer) return {HandOver::no_answer, {}, offered};
  if (const auto error = answer->find("error"); error != answer->end())
    return {HandOver::refused, error->is_string() ? error->get<std::string>() : error->dump(), offered};
  return {HandOver::taken, {}, offered};
}

std::shared_ptr<os::SystemClipboard> open_clipboard_or_sync_off(SetupOptions& options) {
  auto opened = os::open_system_clipboard();
  if (opened) return std::move(*opened);
  spdlog::warn("clipboard watcher unavailable: {}", opened.error().text());
  // Changed in place, so only code that reads the options after this call sees sync switched off.
  options.clipboard_sync_on = false;
  return nullptr;
}

void start_clipboard_sync(const std::shared_ptr<os::SystemClipboard>& clipboard, const App& app) {
  // The handler is built from the app's state, not from the app itself. serve_until_exit swaps it
  // for an empty one before it closes the node.
  if (clipboard) os::watch_clipboard(*clipboard, clipboard_sync_handler(app.state));
}

int end_failed_start(const Error& error, asio::thread_pool& pool) {
  fmt::print(stderr, "{}\n", error.text());
  // stop has to come before join: join alone waits for all outstanding work, including what a
  // half-finished set-up left pending.
  pool.stop();
  pool.join();
  return 1;
}

int serve_until_exit(const std::shared_ptr<ControlServer>& server, const std::vector<std::string>& argv,
                     const SetupOptions& options, std::shared_ptr<App> app, asio::thread_pool& pool,
                     const std::shared_ptr<os::SystemClipboard>& clipboard, const std::function<int()>& main_loop) {
  const auto socket = control_socket_path(options.data_dir);
  int code = 0;
  std::function<bool()> files_have_a_taker = [] { return true; };
  if (options.windowless)
    files_have_a_taker = [weak = std::weak_ptr(server)] {
      auto s = weak.lock();
      return s && s->has_subscribers();
    };
  if (auto listening = server->listen(socket, control_handlers(app, std::move(files_have_a_taker)),
                                      options.take_over_control_socket);
      !listening) {
    // Another start got there first: give it the arguments instead.
    code = hand_over(socket, argv, options.working_dir).outcome == HandOver::taken ? 0 : 1;
    if (code != 0) fmt::print(stderr, "Failed to setup app: {}\n", listening.error().text());
  } else {
    // Whatever the log filter: the one line that says which device this is
    // and how to pair with it, for a start from a terminal.
    fmt::print("{}\n", start_line(app->node().device().name, app->node().id(), app->node().address()));
    std::fflush(stdout);
    code = main_loop();
  }
  if (clipboard) os::watch_clipboard(*clipboard, {});
  server->close();
  app->node().close();
  const std::shared_ptr<Node> node = app->state->node;
  app.reset();
  pool.stop();
  pool.join();
  // An inbox save handed to the blocking workers finishes before the program
  // ends: nothing received is lost at quit, and no worker outlives main.
  node->blocking_pool().join();
  return code;
}

ShellOps base_shell_ops(std::weak_ptr<ControlServer> server, std::function<void(int)> exit,
                        const std::shared_ptr<os::SystemClipboard>& clipboard) {
  ShellOps ops;
  ops.emit = [server](const nlohmann::ordered_json& payload) {
    if (auto s = server.lock()) s->publish(payload);
  };
  ops.toast.has_package_identity = os::has_package_identity;
  ops.toast.show_packaged = os::show_packaged_toast;
  ops.toast.notify = [](const std::string& title, const std::string& body, std::optional<ToastAction> action) {
    std::optional<os::NotificationAction> offered;
    if (action) offered = os::NotificationAction{std::move(action->label), std::move(action->run)};
    os::show_notification(title, body, std::move(offered));
  };
  ops.system_language = os::system_language;
  if (clipboard) {
    use_system_clipboard(ops, clipboard);
  } else {
    ops.write_clipboard_text = [](const std::string&) { spdlog::debug("no clipboard to write to"); };
    ops.write_clipboard_image = [](ClipboardPicture) { spdlog::debug("no clipboard to write to"); };
    ops.read_clipboard_text = [] { return std::optional<std::string>(); };
  }
  ops.open_with_shell = os::open_with_shell;
  ops.show_main_window = [] { spdlog::debug("no window to show"); };
  ops.show_main_window_unfocused = [] { spdlog::debug("no window to show"); };
  ops.hide_main_window = [] {};
  ops.exit = std::move(exit);
  return ops;
}

ControlHandlers control_handlers(std::weak_ptr<App> weak_app, std::function<bool()> files_have_a_taker) {
  ControlHandlers handlers;
  handlers.call = [weak_app](std::string name, nlohmann::json args) -> asio::awaitable<CommandResult> {
    auto app = weak_app.lock();
    if (!app) co_return std::unexpected(std::string("Tavro is stopping"));
    co_return co_await call_command(app, std::move(name), std::move(args));
  };
  handlers.handover = [weak_app, files_have_a_taker = std::move(files_have_a_taker)](
                          std::vector<std::string> given,
                          std::optional<std::string> open_item) -> std::optional<std::string> {
    auto app = weak_app.lock();
    if (!app) return std::string("Tavro is stopping");
    // A click on a packaged toast: what it tells of opens, and the window
    // stays as it is. A malformed id opens nothing.
    if (given.empty() && open_item) {
      if (is_inbox_id(*open_item)) {
        open_inbox_item(app->state->inbox, app->ops.open_with_shell, *open_item);
      } else {
        spdlog::debug("a second start asked to open a malformed item id");
      }
      return std::nullopt;
    }
    std::vector<std::string> files;
    for (auto& file : given) {
      std::error_code ec;
      std::filesystem::path path;
      try {
        path = path_from_utf8(file);
      } catch (const std::filesystem::filesystem_error&) {
        continue;  // not UTF-8, so not a name on this system
      }
      if (path.is_absolute() && std::filesystem::is_regular_file(path, ec)) files.push_back(std::move(file));
    }
    if (!files.empty() && !files_have_a_taker()) return std::string(windowless_handover_refusal);
    app->ops.show_main_window();
    if (!files.empty()) app->emit(files_event(app->launch_files.page_texts(files)));
    return std::nullopt;
  };
  handlers.send = [weak_app](nlohmann::json args, ControlLineWriter write) -> asio::awaitable<void> {
    auto app = weak_app.lock();
    if (!app) co_return;
    auto node = app->state->node;
    app.reset();
    co_await run_tracked_send(std::move(node), std::move(args), std::move(write));
  };
  return handlers;
}

}  // namespace tavro
