// Files dragged onto the web view, forwarded to the page with their
// positions and paths: the page itself gets no paths from the drop.

#include "desktop/os/linux/gtk_shell_parts.hpp"

#include <spdlog/spdlog.h>

namespace tavro::os {
namespace {

void send(WindowShell& shell, const nlohmann::ordered_json& event) {
  if (shell.view == nullptr) return;
  std::string script = "window.__TAVRO_SHELL__ && window.__TAVRO_SHELL__.drag(" +
                       event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

nlohmann::ordered_json position(WindowShell& shell, int x, int y) {
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(shell.view));
  return {{"x", x * scale}, {"y", y * scale}};
}

void send_drop(WindowShell& shell) {
  spdlog::debug("files dropped: {}", shell.drag_paths ? shell.drag_paths->size() : 0);
  send(shell, {{"type", "drop"},
               {"position", position(shell, shell.drag_x, shell.drag_y)},
               {"paths", shell.drag_paths.value_or(std::vector<std::string>{})}});
  shell.drag_paths.reset();
}

void cancel_leave(WindowShell& shell) {
  if (shell.pending_leave != 0) g_source_remove(shell.pending_leave);
  shell.pending_leave = 0;
}

bool offers_uris(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

gboolean on_motion(GtkWidget*, GdkDragContext*, gint x, gint y, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  cancel_leave(shell);
  if (!shell.drag_inside) {
    shell.drag_paths.reset();
    shell.drop_waiting = false;
  }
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
        shell.drag_paths.reset();
        spdlog::debug("the drag left");
        send(shell, {{"type", "leave"}});
        return G_SOURCE_REMOVE;
      },
      &shell);
}

gboolean on_drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  cancel_leave(shell);
  shell.drag_inside = false;
  shell.drag_x = x;
  shell.drag_y = y;
  spdlog::debug("drop at {},{}", x, y);
  // Without a file list there are no paths to wait for; the drop still ends
  // the drag for the page.
  if (shell.drag_paths || !offers_uris(context))
    send_drop(shell);
  else
    shell.drop_waiting = true;
  return FALSE;
}

// The view asks for every kind of data the drag offers, the file list among
// them, as soon as the drag enters.
void on_data(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  if (!shell.drag_inside && !shell.drop_waiting) return;
  g_auto(GStrv) uris = gtk_selection_data_get_uris(selection);
  if (uris == nullptr) return;
  std::vector<std::string> paths;
  for (int i = 0; uris[i]; ++i) {
    g_autofree char* path = g_filename_from_uri(uris[i], nullptr, nullptr);
    if (path) paths.emplace_back(path);
  }
  spdlog::debug("dragged files: {}", paths.size());
  shell.drag_paths = std::move(paths);
  if (shell.drop_waiting) {
    shell.drop_waiting = false;
    send_drop(shell);
  }
}

}  // namespace

void attach_drag_drop(WindowShell& shell) {
  g_signal_connect(shell.view, "drag-motion", G_CALLBACK(on_motion), &shell);
  g_signal_connect(shell.view, "drag-leave", G_CALLBACK(on_leave), &shell);
  g_signal_connect(shell.view, "drag-drop", G_CALLBACK(on_drop), &shell);
  g_signal_connect(shell.view, "drag-data-received", G_CALLBACK(on_data), &shell);
}

}  // namespace tavro::os
