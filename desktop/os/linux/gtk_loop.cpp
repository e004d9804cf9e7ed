// The UI thread: GTK's main loop and the one way onto it.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "desktop/os/window_shell.hpp"

namespace tavro::os {

// X11 only: the shortcut grab and the tray icon need it (XWayland serves
// under Wayland).
bool open_display(int& argc, char**& argv) {
  gdk_set_allowed_backends("x11");
  return gtk_init_check(&argc, &argv);
}

void post_to_ui(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void run_ui_loop() {
  auto quit = [](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;  // removed below, once the loop has ended
  };
  guint interrupt = g_unix_signal_add(SIGINT, quit, nullptr);
  guint terminate = g_unix_signal_add(SIGTERM, quit, nullptr);
  gtk_main();
  g_source_remove(interrupt);
  g_source_remove(terminate);
}

void quit_ui_loop() { gtk_main_quit(); }

}  // namespace tavro::os
