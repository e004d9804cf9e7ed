// The channel between the page and the program: window.__TAVRO__ (the
// embedded bridge script) and the "tavro" script-message handler that
// answers it.

#include <spdlog/spdlog.h>

#include "core/base/atomic_file.hpp"
#include "core/base/environment.hpp"
#include "core/base/path_text.hpp"
#include "desktop/os/linux/gtk_shell_parts.hpp"
#include "desktop/page/embedded_files.hpp"

namespace tavro::os {
namespace {

std::optional<std::filesystem::path> page_text_file() {
  auto named = environment_text("TAVRO_PAGE_TEXT");
  if (!named || named->empty()) return std::nullopt;
  return path_from_utf8(*named);
}

// Holds the reply, its script context and the view until the answer is
// given; what the page shows once it has the answer is written out too.
ReplyFn reply_later(WebKitScriptMessageReply* reply, JSCContext* context, WebKitWebView* view) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  g_object_ref(view);
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    WebKitWebView* view;
    ~Held() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
      g_object_unref(view);
    }
  };
  auto held = std::make_shared<Held>(reply, context, view);
  return [held](CommandResult result) {
    post_to_ui([held, result = std::move(result)] {
      if (result) {
        std::string json = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        JSCValue* value = jsc_value_new_from_json(held->context, json.c_str());
        webkit_script_message_reply_return_value(held->reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(held->reply, result.error().c_str());
      }
      write_page_text_soon(held->view);
    });
  };
}

void start_window_move(WindowShell& shell) {
  // GTK needs the button, screen position and time of a real press to start a move; on_press
  // records them. Before the first press there is nothing to start from.
  if (!shell.last_press) return;
  const auto& press = *shell.last_press;
  gtk_window_begin_move_drag(shell.window, static_cast<gint>(press.button), static_cast<gint>(press.x_root),
                             static_cast<gint>(press.y_root), press.time);
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  auto answer = reply_later(reply, jsc_value_get_context(value), shell.view);
  const char* uri = webkit_web_view_get_uri(shell.view);
  if (uri == nullptr || !g_str_has_prefix(uri, page_origin)) {
    spdlog::warn("a call from {} was refused", uri ? uri : "an unknown page");
    answer(std::unexpected(std::string("not allowed")));
    return TRUE;
  }
  g_autofree char* text = jsc_value_to_json(value, 0);
  auto message = nlohmann::json::parse(text ? text : "", nullptr, false);
  std::string kind = message.is_object() && message.value("kind", nlohmann::json()).is_string()
                         ? message["kind"].get<std::string>()
                         : "";
  if (kind == "invoke") {
    auto command = message.value("command", nlohmann::json());
    auto args = message.value("args", nlohmann::json::object());
    if (!command.is_string()) {
      answer(std::unexpected(std::string("a command needs a name")));
      return TRUE;
    }
    shell.host.invoke(command.get<std::string>(), std::move(args), std::move(answer));
  } else if (kind == "appVersion") {
    answer(nlohmann::ordered_json(shell.host.app_version));
  } else if (kind == "openFiles") {
    auto folders = message.value("folders", nlohmann::json(false));
    choose_files(shell, folders.is_boolean() && folders.get<bool>(), std::move(answer));
  } else if (kind == "startDrag") {
    start_window_move(shell);
    answer(nlohmann::ordered_json(nullptr));
  } else if (kind == "log") {
    auto text = message.value("text", nlohmann::json());
    spdlog::warn("page: {}", text.is_string() ? text.get<std::string>() : text.dump());
    answer(nlohmann::ordered_json(nullptr));
  } else {
    answer(std::unexpected("unknown bridge message: " + std::string(text ? text : "")));
  }
  return TRUE;
}

gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
  // The event is copied because GTK owns it only for the length of this call. FALSE lets the press
  // travel on to the page.
  static_cast<WindowShell*>(data)->last_press = *event;
  return FALSE;
}

}  // namespace

void attach_bridge(WindowShell& shell, WebKitUserContentManager* content) {
  const auto* script = find_embedded(shell_files, "/bridge.js");
  std::string source(script->bytes);
  const char* allowed[] = {"tavro://localhost/*", nullptr};
  // Injected at document start, so the bridge exists before the page's own scripts run, and in the
  // top frame alone, so embedded frames do not get it.
  WebKitUserScript* user_script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "tavro", nullptr);
  // The part after the colons must equal the handler name registered above. The raw shell pointer
  // means the shell has to outlive these signals.
  g_signal_connect(content, "script-message-with-reply-received::tavro", G_CALLBACK(on_message), &shell);
  g_signal_connect(shell.view, "button-press-event", G_CALLBACK(on_press), &shell);
}

void emit_to_page(WindowShell& shell, const nlohmann::ordered_json& payload) {
  // Without a page there is nobody to tell: the page asks for the whole state
  // when it loads again.
  if (shell.view == nullptr) return;
  nlohmann::json call = nlohmann::json::array({"tavro", payload});
  // Peer-supplied text may hold invalid UTF-8; it reaches the page replaced.
  std::string script = "window.__TAVRO_SHELL__ && window.__TAVRO_SHELL__.emit(..." +
                       call.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
  webkit_web_view_evaluate_javascript(shell.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  // What the page shows once it has taken the event in.
  write_page_text_soon(shell.view);
}

void write_page_text_soon(WebKitWebView* view) {
  // Never the log: the page shows received texts.
  static const std::optional<std::filesystem::path> file = page_text_file();
  if (!file) return;
  // The view may be let go meanwhile; the timer holds it until then.
  g_timeout_add_full(G_PRIORITY_DEFAULT, 300, [](gpointer data) -> gboolean {
    auto* view = static_cast<WebKitWebView*>(data);
    webkit_web_view_evaluate_javascript(
        view, "document.body.innerText", -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (!value) return;
          g_autofree char* text = jsc_value_to_string(value);
          if (auto written = replace_file(*file, text ? text : ""); !written)
            spdlog::debug("page text not written: {}", written.error().text());
          g_object_unref(value);
        },
        nullptr);
    return G_SOURCE_REMOVE;
  }, g_object_ref(view), g_object_unref);
}

}  // namespace tavro::os
