// The page's file-open dialog: several files, or several folders (GTK's
// chooser picks one kind at a time).

#include "desktop/os/linux/gtk_shell_parts.hpp"

namespace tavro::os {

void choose_files(WindowShell& shell, bool folders, ReplyFn reply) {
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(folders ? "Open Folder" : "Open", shell.window,
                                  folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
                                  "_Cancel", GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  shell.chooser_open = true;
  struct Pending {
    WindowShell* shell;
    ReplyFn reply;
  };
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto& pending = *static_cast<Pending*>(data);
        nlohmann::ordered_json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          result = nlohmann::ordered_json::array();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
          for (GSList* f = files; f; f = f->next) result.push_back(static_cast<const char*>(f->data));
          g_slist_free_full(files, g_free);
        }
        WindowShell* shell = pending.shell;
        shell->chooser_open = false;
        pending.reply(std::move(result));
        gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending`
        gtk_window_present(shell->window);
      }),
      new Pending{&shell, std::move(reply)}, [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

}  // namespace tavro::os
