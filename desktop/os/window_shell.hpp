#pragma once

// The windowed shell: the UI thread's main loop, the "main" window with its
// web view and page, the global shortcut and the notification-area icon.
// Everything here runs on the UI thread unless it says otherwise.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/app/commands.hpp"
#include "desktop/integration/tray_texts.hpp"
#include "desktop/shell/window_behaviour.hpp"

namespace tavro::os {

// Opens the display; false when there is none (the program then runs
// without a window).
bool open_display(int& argc, char**& argv);

// Runs `fn` on the UI thread. Safe from any thread.
void post_to_ui(std::function<void()> fn);
// Runs the main loop until quit_ui_loop(); SIGINT and SIGTERM also end it.
void run_ui_loop();
void quit_ui_loop();

// Settles one page call; safe from any thread, the answer is delivered on
// the UI thread.
using ReplyFn = std::function<void(CommandResult)>;

// How long the window stays hidden, usually, before the page and its web
// processes are let go; the next show loads the page again.
inline constexpr std::chrono::seconds page_kept_hidden_usual{300};

// The tray menu's items (where the tray has a menu of ours).
enum class TrayMenuAction { show, pair, quit };

struct PageHost {
  std::string app_version;
  // Where the web view keeps what the page stores (created owner-only).
  std::filesystem::path web_data_folder;
  // Never negative.
  std::chrono::seconds page_kept_hidden = page_kept_hidden_usual;
  // Folders the picture scheme serves from (picture_scope.hpp).
  std::vector<std::filesystem::path> picture_folders;
  // A command from the page, on the UI thread; must not block.
  std::function<void(std::string name, nlohmann::json args, ReplyFn reply)> invoke;
  std::function<void(bool pressed)> on_shortcut;
  std::function<void(const TrayClick&)> on_tray_click;
  std::function<void(TrayMenuAction)> on_tray_menu;
  // The menu's texts until set_tray_menu_texts says others.
  TrayMenuTexts tray_texts = tray_menu_texts(Language::english);
  // The desktop has no tray at all: nothing to click to reach the window.
  // Called from the main loop once the shell exists.
  std::function<void()> on_no_tray;
};

struct WindowShell;

// Creates the hidden window and starts loading the page; the shortcut and the
// tray icon come with it. A shortcut another program holds is logged and
// skipped. On Linux the icon is a StatusNotifierItem where the session has a
// StatusNotifierWatcher, else an XEmbed icon, which a missing tray area only
// delays until one appears (on_no_tray is told).
std::shared_ptr<WindowShell> create_window_shell(PageHost host);

// The operations on the window (physical pixels).
WindowOps window_ops(const std::shared_ptr<WindowShell>& shell);

// Gives the tray menu new texts (the page has named its language); a tray
// showing the menu is told to read it again.
void set_tray_menu_texts(WindowShell& shell, TrayMenuTexts texts);

// Delivers `payload` to the page's "tavro" listeners.
void emit_to_page(WindowShell& shell, const nlohmann::ordered_json& payload);

}  // namespace tavro::os
