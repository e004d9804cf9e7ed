#include "desktop/shell/windowed.hpp"

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/async/spawn.hpp"
#include "desktop/app/app_host.hpp"
#include "desktop/app/app_version.hpp"
#include "desktop/app/commands.hpp"
#include "desktop/app/startup.hpp"
#include "desktop/integration/notice_texts.hpp"
#include "desktop/integration/tray_texts.hpp"
#include "desktop/os/system_language.hpp"
#include "desktop/os/window_shell.hpp"
#include "desktop/page/picture_scope.hpp"
#include "desktop/shell/window_behaviour.hpp"

namespace tavro {
namespace {


// How long the hidden window keeps its page: TAVRO_PAGE_KEPT_HIDDEN in
// seconds (a test's or a bench's shorter spell), else five minutes.
std::chrono::seconds page_kept_hidden() {
  constexpr auto usual = os::page_kept_hidden_usual;
  const char* text = std::getenv("TAVRO_PAGE_KEPT_HIDDEN");
  if (text == nullptr || *text == '\0') return usual;
  char* end = nullptr;
  errno = 0;
  long seconds = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || seconds < 0 || seconds > 24 * 3600) {
    spdlog::warn("TAVRO_PAGE_KEPT_HIDDEN is not a number of seconds up to a day: {}; keeping the page {} s", text,
                 usual.count());
    return usual;
  }
  return std::chrono::seconds(seconds);
}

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
  // On a strand of its own, like every task: the command's races need it.
  asio::co_spawn(task_strand(pool.get_executor()), std::move(command), std::move(answer));
  spdlog::debug("page call {} handed to the runtime in {} µs", name, micros_since(asked));
}

// The page loads while set-up may still wait (for a locked keyring, say): its
// calls wait here until set-up has ended, and the page shows that the program
// is starting meanwhile. A page makes a handful of calls before it has its
// state, so a few dozen waiting are plenty.
struct PageCalls {
  static constexpr std::size_t max_waiting = 64;
  std::mutex mutex;
  bool set_up = false;
  std::weak_ptr<App> app;
  std::vector<std::function<void(const std::weak_ptr<App>&)>> waiting;
};

void invoke_when_set_up(PageCalls& calls, asio::thread_pool& pool, std::string name, nlohmann::json args,
                        os::ReplyFn reply) {
  std::unique_lock lock(calls.mutex);
  if (!calls.set_up) {
    if (calls.waiting.size() >= PageCalls::max_waiting)
      return reply(std::unexpected(std::string("Tavro is still starting")));
    calls.waiting.push_back([&pool, name = std::move(name), args = std::move(args),
                             reply = std::move(reply)](const std::weak_ptr<App>& app) mutable {
      invoke_on_runtime(pool, app, std::move(name), std::move(args), std::move(reply));
    });
    return;
  }
  auto app = calls.app;
  lock.unlock();
  invoke_on_runtime(pool, app, std::move(name), std::move(args), std::move(reply));
}

void end_set_up(PageCalls& calls, const std::shared_ptr<App>& app) {
  std::unique_lock lock(calls.mutex);
  calls.set_up = true;
  calls.app = app;
  auto waiting = std::move(calls.waiting);
  lock.unlock();
  for (auto& call : waiting) call(app);
}

// Set-up on a thread of its own while the window's loop runs, so the window
// answers the shortcut and the tray and its page can say the program is
// starting. Ends the loop once set-up is done; none when the loop was ended
// first (an interrupt while set-up still waits).
std::optional<Result<std::shared_ptr<App>>> set_up_beside_ui_loop(asio::thread_pool& pool,
                                                                   const SetupOptions& options, ShellOps ops,
                                                                   PageCalls& calls) {
  auto result = std::make_shared<std::optional<Result<std::shared_ptr<App>>>>();
  std::thread worker([&pool, &options, &calls, result, ops = std::move(ops)]() mutable {
    auto app = setup_app(pool.get_executor(), options, std::move(ops), system_autostart_ops());
    end_set_up(calls, app ? *app : nullptr);
    os::post_to_ui([result, app = std::move(app)]() mutable {
      *result = std::move(app);
      os::quit_ui_loop();
    });
  });
  os::run_ui_loop();
  if (!*result) {
    // Set-up may wait without end; nothing has been received or changed yet.
    worker.detach();
    return std::nullopt;
  }
  worker.join();
  return std::move(*result);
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
  ops.language_changed = [weak](Language language) {
    os::post_to_ui([weak, language] {
      if (auto s = weak.lock()) os::set_tray_menu_texts(*s, tray_menu_texts(language));
    });
  };
  // The window lives on the UI thread: each question asks it anew and is
  // answered with what it said the time before.
  ops.window_shown = [window, shown = std::make_shared<std::atomic<bool>>(false)] {
    os::post_to_ui([window, shown] {
      auto visible = window.is_visible();
      *shown = visible && *visible;
    });
    return shown->load();
  };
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
  PageCalls calls;
  os::PageHost host;
  host.app_version = app_version;
  host.web_data_folder = options->data_dir / "web-view";
  host.page_kept_hidden = page_kept_hidden();
  host.picture_folders = picture_folders(options->receive_folder);
  // The system's language until the page names its own.
  host.tray_texts = tray_menu_texts(notice_language(std::nullopt, os::system_language()));
  host.invoke = [&pool, &calls](std::string name, nlohmann::json args, os::ReplyFn reply) {
    invoke_when_set_up(calls, pool, std::move(name), std::move(args), std::move(reply));
  };
  std::shared_ptr<os::WindowShell> shell;
  host.on_shortcut = [&shell](bool pressed) { on_shortcut(os::window_ops(shell), pressed); };
  host.on_tray_click = [&shell](const TrayClick& click) { on_tray_click(os::window_ops(shell), click); };
  host.on_tray_menu = [&shell, exit](os::TrayMenuAction action) {
    switch (action) {
      case os::TrayMenuAction::show: show_main_window(os::window_ops(shell)); break;
      case os::TrayMenuAction::pair:
        show_main_window(os::window_ops(shell));
        if (shell) os::emit_to_page(*shell, nlohmann::ordered_json{{"type", "pair"}});
        break;
      case os::TrayMenuAction::quit: exit(0); break;
    }
  };
  // Without any tray the window is the only sign of the program: it shows
  // at start, and the log says how to bring it back.
  host.on_no_tray = [&shell, headless_env = options->headless_env] {
    spdlog::warn(
        "this desktop has no tray for Tavro's icon; start Tavro again (from its menu entry, or tavro "
        "--show) to show the window");
    if (!headless_env) show_main_window_unfocused(os::window_ops(shell));
  };
  shell = os::create_window_shell(std::move(host));

  // After the toolkit's own connection, so the clipboard's X error handlers
  // pass the toolkit's on.
  auto clipboard = open_clipboard_or_sync_off(*options);
  ShellOps ops = base_shell_ops(server, exit, clipboard);
  add_window_ops(ops, shell);
  auto set_up = set_up_beside_ui_loop(pool, *options, std::move(ops), calls);
  if (!set_up) {
    spdlog::info("stopped while starting");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  auto& app = *set_up;
  if (!app) return end_failed_start(app.error(), pool);
  start_clipboard_sync(clipboard, **app);
  auto run_loop = [&exit_code] {
    os::run_ui_loop();
    return exit_code;
  };
  return serve_until_exit(server, argv, *options, std::move(*app), pool, clipboard, run_loop);
}

}  // namespace tavro
