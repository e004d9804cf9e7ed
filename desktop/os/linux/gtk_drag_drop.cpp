// Files dragged onto the web view, forwarded to the page with their
// positions and paths: the page itself gets no paths from the drop.

#include "desktop/os/linux/gtk_shell_parts.hpp"

namespace tavro::os {
namespace {

void send(WindowShell& shell, const nlohmann::ordered_json& event) {
  std::string script = "window.__TAVRO_SHELL__ && window.__TAVRO_SHELL__.drag(" +
                       event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

nlohmann::ordered_json position(WindowShell& shell, int x, int y) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(shell.view));
  return {{"x", x * scale}, {"y", y * scale}};
}

void cancel_leave(WindowShell& shell) {
  if (shell.pending_leave != 0) g_source_remove(shell.pending_leave);
  shell.pending_leave = 0;
}

gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  cancel_leave(shell);
  shell.drag_x = x;
  shell.drag_y = y;
  send(shell, {{"type", shell.drag_inside ? "over" : "enter"}, {"position", position(shell, x, y)}});
  shell.drag_inside = true;
  return FALSE;
}

// GTK reports a leave just before every drop: wait a moment so a drop that
// follows can cancel it.
void on_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  cancel_leave(shell);
  shell.pending_leave = g_timeout_add(
      100,
      [](gpointer data) -> gboolean {
        auto& shell = *static_cast<WindowShell*>(data);
        shell.pending_leave = 0;
        shell.drag_inside = false;
        send(shell, {{"type", "leave"}});
        return G_SOURCE_REMOVE;
      },
      &shell);
}

gboolean on_drop(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  cancel_leave(shell);
  shell.drag_x = x;
  shell.drag_y = y;
  return FALSE;
}

void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  if (!shell.drag_inside) return;
  cancel_leave(shell);
  shell.drag_inside = false;
  std::vector<std::string> paths;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
  for (int i = 0; uris && uris[i]; ++i) {
    g_autofree char* path = g_filename_from_uri(uris[i], nullptr, nullptr);
    if (path) paths.emplace_back(path);
  }
  if (paths.empty()) return;
  send(shell, {{"type", "drop"}, {"position", position(shell, shell.drag_x, shell.drag_y)}, {"paths", paths}});
}

}  // namespace

void attach_drag_drop(WindowShell& shell) {
  g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_motion), &shell);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_leave), &shell);
  g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drop), &shell);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_data), &shell);
}

}  // namespace tavro::os
