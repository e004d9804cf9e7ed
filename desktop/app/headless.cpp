#include "desktop/app/headless.hpp"

#include <asio/signal_set.hpp>
#include <asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <future>
#include <mutex>

#include "desktop/app/app_host.hpp"
#include "desktop/app/startup.hpp"

namespace tavro {
namespace {

// Without a window nobody sits at a desktop: received links stay in the
// inbox unopened (on a server the launcher would reach for a text browser)
// and nothing is notified.
ShellOps windowless_shell_ops(std::weak_ptr<ControlServer> server, std::function<void(int)> exit,
                              const std::shared_ptr<os::SystemClipboard>& clipboard) {
  ShellOps ops = base_shell_ops(std::move(server), std::move(exit), clipboard);
  ops.open_with_shell = nullptr;
  ops.toast = {};
  spdlog::info("running without a window: received links are not opened and no desktop notifications are shown");
  return ops;
}

}  // namespace

int run_headless(std::vector<std::string> argv) {
  auto options = begin_start(argv);
  if (!options) return options.error();
  options->windowless = true;

  asio::thread_pool pool(2);
  std::promise<int> exit_code;
  std::once_flag exit_once;
  auto exit = [&](int code) { std::call_once(exit_once, [&] { exit_code.set_value(code); }); };
  auto server = std::make_shared<ControlServer>(pool.get_executor());
  auto clipboard = open_clipboard_or_sync_off(*options);
  auto app =
      setup_app(pool.get_executor(), *options, windowless_shell_ops(server, exit, clipboard), system_autostart_ops());
  if (!app) return end_failed_start(app.error(), pool);
  start_clipboard_sync(clipboard, **app);
  auto wait_for_exit = [&] {
    asio::signal_set signals(pool, SIGINT, SIGTERM);
    signals.async_wait([&](const asio::error_code& ec, int) {
      if (!ec) exit(0);
    });
    int code = exit_code.get_future().get();
    signals.cancel();
    return code;
  };
  return serve_until_exit(server, argv, *options, std::move(*app), pool, clipboard, wait_for_exit);
}

}  // namespace tavro
