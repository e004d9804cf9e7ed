/*
 * Runs the program without a window until a signal or a call of the exit callback ends it. A start
 * first offers its arguments to a program already answering on the control socket. Only if that
 * fails does it build the app on a two-thread pool, serve the socket and block the calling thread
 * on a promise. Shutdown replaces the clipboard handler, closes server and node, and drops the app
 * before the pool is stopped and joined.
 */
#include "desktop/headless.hpp"

#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <future>
#include <mutex>

#include "desktop/app_host.hpp"
#include "desktop/app_paths.hpp"
#include "desktop/logging.hpp"
#include "desktop/startup.hpp"

namespace tavro {

int run_headless(std::vector<std::string> argv) {
  if (auto logging = install_logging(); !logging) {
    fmt::print(stderr, "{}\n", logging.error().text());
    return 1;
  }
  auto options = options_from_environment(argv);
  if (!options) {
    fmt::print(stderr, "Failed to setup app: {}\n", options.error().text());
    return 1;
  }
  auto socket = control_socket_path(options->data_dir);
  if (hand_over(socket, argv, options->working_dir)) return 0;

  asio::thread_pool pool(2);
  std::promise<int> exit_code;
  std::once_flag exit_once;
  // A promise takes one value and throws on a second, so the first exit code wins when a signal
  // and another request meet.
  auto exit = [&](int code) { std::call_once(exit_once, [&] { exit_code.set_value(code); }); };
  auto server = std::make_shared<ControlServer>(pool.get_executor());
  auto clipboard = open_clipboard_or_sync_off(*options);
  auto app = setup_app(pool.get_executor(), *options, base_shell_ops(server, exit, clipboard), system_autostart_ops());
  if (!app) {
    fmt::print(stderr, "{}\n", app.error().text());
    pool.stop();
    pool.join();
    return 1;
  }
  start_clipboard_sync(clipboard, **app);
  int code = 0;
  if (auto listening = server->listen(socket, control_handlers(*app)); !listening) {
    // Another start got there first: give it the arguments instead.
    code = hand_over(socket, argv, options->working_dir) ? 0 : 1;
    if (code != 0) fmt::print(stderr, "Failed to setup app: {}\n", listening.error().text());
  } else {
    asio::signal_set signals(pool, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
      // Cancelling the set below ends this wait with an error, which is no request to exit.
      if (!ec) exit(0);
    });
    spdlog::info("Tavro is running as {} ({})", (*app)->node().device().name, (*app)->node().id().to_string());
    code = exit_code.get_future().get();
    signals.cancel();
  }
  // The empty handler takes the place of any earlier one while the app still exists.
  if (clipboard) os::watch_clipboard(*clipboard, {});
  server->close();
  (*app)->node().close();
  app->reset();
  pool.stop();
  pool.join();
  return code;
}

}  // namespace tavro
