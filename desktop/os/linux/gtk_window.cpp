// The window "main": a frameless, always-on-top pop-over of 384 by 640
// logical pixels holding the page, hidden until the shell shows it.

// Ours first: X11's headers define macros that clash with our names.
#include "desktop/os/linux/gtk_shell_parts.hpp"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <spdlog/spdlog.h>
#include <X11/Xlib.h>

#include <cerrno>
#include <chrono>


namespace tavro::os {
namespace {

constexpr int window_width = 384;
constexpr int window_height = 640;
constexpr const char* page_address = "tavro://localhost/index.html";
// Where the web process starts giving memory back (WebKit's thresholds are
// fractions of it); the page itself needs a few tens of megabytes.
constexpr guint web_process_memory_limit_mb = 96;
// How long after letting the page go its remains are given back.
constexpr guint memory_settle_seconds = 5;

// Whether a mouse button is held anywhere: a drag from another program is
// under way, and its drop must find the window still there.
bool button_held(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  Window root, child;
  int rx, ry, wx, wy;
  unsigned int mask = 0;
  XQueryPointer(x, DefaultRootWindow(x), &root, &child, &rx, &ry, &wx, &wy, &mask);
  return (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
}

// Focus-out also arrives falsely (right after showing, while the shortcut's
// key grab is active, when the page opens a popup of its own), and on a busy
// machine the focus can take a while to come back: look again a moment later,
// and once more after that, before putting the window away.
constexpr guint focus_check_interval_ms = 150;
constexpr int focus_checks = 3;

gboolean check_focus_after_loss(gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  GtkWindow* window = shell.window;
  if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
    shell.pending_hide = 0;
    return G_SOURCE_REMOVE;
  }
  // A window that never had the focus since it was shown has lost nothing
  // (a busy window manager may not have given it yet).
  if (!shell.focused_since_shown || gtk_window_is_active(window) || focus_is_ours(window) || shell.chooser_open ||
      shell.drag_inside || button_held(window)) {
    shell.pending_hide = 0;
    return G_SOURCE_REMOVE;
  }
  if (--shell.hide_checks_left > 0) return G_SOURCE_CONTINUE;
  shell.pending_hide = 0;
  spdlog::debug("the focus stayed elsewhere; hiding the window");
  gtk_widget_hide(GTK_WIDGET(window));
  return G_SOURCE_REMOVE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  spdlog::debug("the window lost focus");
  if (shell.pending_hide != 0) g_source_remove(shell.pending_hide);
  shell.hide_checks_left = focus_checks;
  shell.pending_hide = g_timeout_add(focus_check_interval_ms, check_focus_after_loss, &shell);
  return FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowShell*>(data)->focused_since_shown = true;
  return FALSE;
}

gboolean on_map(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowShell*>(data)->focused_since_shown = false;
  return FALSE;
}

// The page stays the app's own: links and scripts cannot take the view
// elsewhere.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri && g_str_has_prefix(uri, page_origin))
    return FALSE;
  spdlog::warn("navigation to {} refused", uri ? uri : "?");
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The view's own menu offers Back, Forward and Reload, and a reload loses
// everything the page holds: only text fields keep theirs (cut, copy, paste).
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (webkit_hit_test_result_context_is_editable(hit)) return FALSE;
  spdlog::debug("the view's own menu is not shown");
  return TRUE;
}

// What the page stores (the open-links choice) lasts across restarts, in a
// folder only the user can read. The page is one small document shown now and
// then: WebKit keeps the least it can and lets go of memory early.
WebKitWebContext* web_context(const std::filesystem::path& folder) {
  WebKitWebsiteDataManager* data = nullptr;
  if (g_mkdir_with_parents(folder.c_str(), 0700) != 0 || g_chmod(folder.c_str(), 0700) != 0) {
    spdlog::warn("cannot make {}: {}; the page's settings will not last", folder.string(), g_strerror(errno));
    data = webkit_website_data_manager_new_ephemeral();
  } else {
    data = webkit_website_data_manager_new("base-data-directory", (folder / "data").c_str(), "base-cache-directory",
                                           (folder / "cache").c_str(), nullptr);
  }
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, web_process_memory_limit_mb);
  auto* context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  spdlog::info("page loaded");
  auto& shell = *static_cast<WindowShell*>(data);
  if (shell.shortcut_off) emit_to_page(shell, nlohmann::ordered_json{{"type", "shortcut"}, {"available", false}});
  write_page_text_soon(view);
}

// Closing hides: the program lives in the notification area.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);
  return TRUE;
}

GdkMonitor* monitor_of(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  if (gdk_window) return gdk_display_get_monitor_at_window(display, gdk_window);
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  return primary ? primary : gdk_display_get_monitor(display, 0);
}

int scale_of(GtkWindow* window) { return gtk_widget_get_scale_factor(GTK_WIDGET(window)); }

void free_page(WindowShell& shell) {
  if (shell.view == nullptr) return;
  spdlog::info("the window stayed hidden; letting the page go");
  // With the view goes its web process. The network process stays with the
  // context: starting both again made a show after the spell a third slower.
  gtk_widget_destroy(GTK_WIDGET(shell.view));
  shell.view = nullptr;
  shell.drag_inside = false;
  shell.drag_paths.reset();
  shell.last_press.reset();
  // Once the web processes have gone and the view's last parts with them.
  g_timeout_add_seconds(memory_settle_seconds, [](gpointer data) -> gboolean {
    if (static_cast<WindowShell*>(data)->view == nullptr) give_back_idle_memory();
    return G_SOURCE_REMOVE;
  }, &shell);
}

gboolean free_page_after_spell(gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  shell.pending_free = 0;
  if (!gtk_widget_get_visible(GTK_WIDGET(shell.window))) free_page(shell);
  return G_SOURCE_REMOVE;
}

void on_hide(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  if (shell.pending_free != 0) g_source_remove(shell.pending_free);
  auto seconds = static_cast<guint>(shell.host.page_kept_hidden.count());
  shell.pending_free = g_timeout_add_seconds(seconds, free_page_after_spell, &shell);
}

void on_show(GtkWidget*, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  if (shell.pending_free != 0) g_source_remove(shell.pending_free);
  shell.pending_free = 0;
  if (shell.view == nullptr) load_page(shell);
}

}  // namespace

void load_page(WindowShell& shell) {
  if (shell.context == nullptr) {
    shell.context = web_context(shell.host.web_data_folder);
    register_schemes(shell.context, shell);
  }
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  shell.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context,
                                            "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(shell.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // Drawn in software without a compositing layer: the page has no 3D and
  // little animation, and the layer costs the web process tens of megabytes.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  attach_bridge(shell, content);
  attach_drag_drop(shell);
  g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(shell.view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), &shell);
  gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
  gtk_widget_show(GTK_WIDGET(shell.view));
  webkit_web_view_load_uri(shell.view, page_address);
}

bool focus_is_ours(GtkWindow* window) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(GDK_DISPLAY_XDISPLAY(display), &focus, &revert);
  if (focus == None || focus == PointerRoot) return false;
  return gdk_x11_window_lookup_for_display(display, focus) != nullptr;
}

std::shared_ptr<WindowShell> create_window_shell(PageHost host) {
  auto shell = std::make_shared<WindowShell>();
  shell->host = std::move(host);

  GdkPixbuf* icon = load_icon("/tavro.svg", 256);
  if (icon) {
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  } else {
    spdlog::error("the built-in application icon does not load");
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  shell->window = GTK_WINDOW(window);
  gtk_window_set_title(shell->window, "Tavro");
  gtk_window_set_role(shell->window, "main");
  gtk_window_set_decorated(shell->window, FALSE);
  gtk_window_set_keep_above(shell->window, TRUE);
  gtk_window_set_skip_taskbar_hint(shell->window, TRUE);
  gtk_window_set_skip_pager_hint(shell->window, TRUE);
  // Fixed by hints rather than by "not resizable", which lets GTK size the
  // window to the page's content.
  gtk_window_set_default_size(shell->window, window_width, window_height);
  GdkGeometry size{};
  size.min_width = size.max_width = window_width;
  size.min_height = size.max_height = window_height;
  gtk_window_set_geometry_hints(shell->window, nullptr, &size, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), shell.get());
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), shell.get());
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), shell.get());
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  g_signal_connect(window, "show", G_CALLBACK(on_show), shell.get());
  g_signal_connect(window, "hide", G_CALLBACK(on_hide), shell.get());
  gtk_widget_realize(window);  // the window exists, hidden, from the start
  // The page loads now, hidden, and reports what it keeps (the open-links
  // choice) to the program; a spell hidden lets it go again.
  load_page(*shell);
  on_hide(window, shell.get());

  start_shortcut(shell);
  create_tray_icon(*shell);
  return shell;
}

WindowOps window_ops(const std::shared_ptr<WindowShell>& shell) {
  std::weak_ptr<WindowShell> weak = shell;
  auto with = [weak](auto fn) {
    return [weak, fn]() -> decltype(fn(std::declval<WindowShell&>())) {
      auto s = weak.lock();
      if (!s) return fail("the window is gone");
      return fn(*s);
    };
  };
  WindowOps ops;
  ops.exists = [weak] { return !weak.expired(); };
  ops.show = with([](WindowShell& s) -> Result<void> {
    gtk_widget_show(GTK_WIDGET(s.window));
    return {};
  });
  ops.hide = with([](WindowShell& s) -> Result<void> {
    gtk_widget_hide(GTK_WIDGET(s.window));
    return {};
  });
  ops.center = with([](WindowShell& s) -> Result<void> {
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor_of(s.window), &area);
    gtk_window_move(s.window, area.x + (area.width - window_width) / 2, area.y + (area.height - window_height) / 2);
    return {};
  });
  ops.set_focus = with([](WindowShell& s) -> Result<void> {
    gtk_window_present_with_time(s.window, gtk_get_current_event_time());
    return {};
  });
  ops.set_position = [weak](Point p) -> Result<void> {
    auto s = weak.lock();
    if (!s) return fail("the window is gone");
    int scale = scale_of(s->window);
    gtk_window_move(s->window, p.x / scale, p.y / scale);
    return {};
  };
  ops.outer_size = with([](WindowShell& s) -> Result<std::pair<double, double>> {
    int scale = scale_of(s.window);
    return std::pair<double, double>(window_width * scale, window_height * scale);
  });
  ops.current_monitor = with([](WindowShell& s) -> Result<Rect> {
    GdkMonitor* monitor = monitor_of(s.window);
    if (!monitor) return fail("no monitor");
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    double scale = gdk_monitor_get_scale_factor(monitor);
    return Rect{area.x * scale, area.y * scale, area.width * scale, area.height * scale};
  });
  ops.is_visible = with([](WindowShell& s) -> Result<bool> { return gtk_widget_get_visible(GTK_WIDGET(s.window)); });
  ops.is_focused = with([](WindowShell& s) -> Result<bool> {
    return gtk_widget_get_visible(GTK_WIDGET(s.window)) && (gtk_window_is_active(s.window) || focus_is_ours(s.window));
  });
  return ops;
}

}  // namespace tavro::os
