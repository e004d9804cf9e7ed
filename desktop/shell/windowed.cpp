#include "desktop/shell/windowed.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <chrono>

#include "desktop/app/app_host.hpp"
#include "desktop/app/app_version.hpp"
#include "desktop/app/app_paths.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/page/picture_scope.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/shell/window_behaviour.hpp"

namespace tavro {
namespace {


long long micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// A page command runs on the runtime; its answer goes back through `reply`,
// so the UI thread never waits for one.
void invoke_on_runtime(asio::thread_pool& pool, const std::weak_ptr<App>& weak_app, std::string name,
                       nlohmann::json args, os::ReplyFn reply) {
  auto app = weak_app.lock();
  if (!app) return reply(std::unexpected(std::string("Tavro is not ready")));
  auto asked = std::chrono::steady_clock::now();
  auto command = call_command(std::move(app), name, std::move(args));
  auto answer = [reply = std::move(reply), name, asked](std::exception_ptr error, CommandResult result) {
    spdlog::debug("page call {} answered after {} µs", name, micros_since(asked));
    if (error) return reply(std::unexpected(std::string("the command failed unexpectedly")));
    reply(std::move(result));
  };
  asio::co_spawn(pool, std::move(command), std::move(answer));
  spdlog::debug("page call {} handed to the runtime in {} µs", name, micros_since(asked));
}

// The shell operations that reach the window; safe from any thread.
void add_window_ops(ShellOps& ops, const std::shared_ptr<os::WindowShell>& shell) {
  WindowOps window = os::window_ops(shell);
  auto publish = std::move(ops.emit);
  std::weak_ptr<os::WindowShell> weak = shell;
  ops.emit = [publish, weak](const nlohmann::ordered_json& payload) {
    publish(payload);
    os::post_to_ui([weak, payload] {
      if (auto s = weak.lock()) os::emit_to_page(*s, payload);
    });
  };
  ops.show_main_window = [window] { os::post_to_ui([window] { show_main_window(window); }); };
  ops.show_main_window_unfocused = [window] { os::post_to_ui([window] { show_main_window_unfocused(window); }); };
  ops.hide_main_window = [window] { os::post_to_ui([window] { (void)window.hide(); }); };
}

}  // namespace

int run_windowed(std::vector<std::string> argv) {
  auto options = begin_start(argv);
  if (!options) return options.error();

  asio::thread_pool pool(2);
  int exit_code = 0;
  auto exit = [&exit_code](int code) {
    os::post_to_ui([&exit_code, code] {
      exit_code = code;
      os::quit_ui_loop();
    });
  };
  auto server = std::make_shared<ControlServer>(pool.get_executor());

  // The window exists, hidden, before set-up; the page's calls wait for the
  // app (they only come once the main loop runs).
  auto app_slot = std::make_shared<std::weak_ptr<App>>();
  os::PageHost host;
  host.app_version = app_version;
  host.web_data_folder = options->data_dir / "web-view";
  host.picture_folders = picture_folders(options->receive_folder);
  host.invoke = [&pool, app_slot](std::string name, nlohmann::json args, os::ReplyFn reply) {
    invoke_on_runtime(pool, *app_slot, std::move(name), std::move(args), std::move(reply));
  };
  std::shared_ptr<os::WindowShell> shell;
  host.on_shortcut = [&shell](bool pressed) { on_shortcut(os::window_ops(shell), pressed); };
  host.on_tray_click = [&shell](const TrayClick& click) { on_tray_click(os::window_ops(shell), click); };
  shell = os::create_window_shell(std::move(host));

  // After the toolkit's own connection, so the clipboard's X error handlers
  // pass the toolkit's on.
  auto clipboard = open_clipboard_or_sync_off(*options);
  ShellOps ops = base_shell_ops(server, exit, clipboard);
  add_window_ops(ops, shell);
  auto app = setup_app(pool.get_executor(), *options, std::move(ops), system_autostart_ops());
  if (!app) return end_failed_start(app.error(), pool);
  *app_slot = *app;
  start_clipboard_sync(clipboard, **app);
  auto run_loop = [&exit_code] {
    os::run_ui_loop();
    return exit_code;
  };
  return serve_until_exit(server, argv, *options, std::move(*app), pool, clipboard, run_loop);
}

}  // namespace tavro
