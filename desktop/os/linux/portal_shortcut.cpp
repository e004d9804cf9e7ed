// The global shortcut Ctrl+Alt+F through the XDG desktop portal's
// GlobalShortcuts interface: the one way a Wayland session lets a program
// have a key while another program's window has the focus. Every call is
// asynchronous on the UI thread's main loop; the portal answers each request
// with a Response signal on a request object of its own.

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/os/linux/gtk_shell_parts.hpp"

namespace tavro::os {
namespace {

constexpr const char* portal_name = "org.freedesktop.portal.Desktop";
constexpr const char* portal_path = "/org/freedesktop/portal/desktop";
constexpr const char* shortcuts_interface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* shortcut_id = "open-tavro";

struct Binding {
  GDBusConnection* bus = nullptr;
  std::function<void(bool pressed)> handler;
  std::function<void(std::optional<std::string> failure)> done;
  std::string session;
  guint response_subscription = 0;
  int next_token = 0;

  void finish(std::optional<std::string> failure) {
    if (!done) return;
    auto told = std::move(done);
    done = nullptr;
    told(std::move(failure));
  }
};

// Where the portal puts the request made with `token`: its path is the
// caller's unique name (without ":" and with "_" for ".") and the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(portal_path) + "/request/" + sender + "/" + token;
}

using Answer = void (*)(Binding& binding, GVariant* results);

struct Pending {
  Binding* binding;
  Answer answer;
};

// Calls `method` with a fresh request token in its options (the last
// argument, built by `arguments` around it) and hands the Response's results
// to `answer`; a refused or failed request ends the binding.
void request(Binding& binding, const char* method, GVariant* (*arguments)(Binding&, GVariant* options), Answer answer) {
  const std::string token = "tavro" + std::to_string(++binding.next_token);
  const std::string path = request_path(binding.bus, token);
  if (binding.response_subscription != 0)
    g_dbus_connection_signal_unsubscribe(binding.bus, binding.response_subscription);
  auto* pending = new Pending{&binding, answer};
  binding.response_subscription = g_dbus_connection_signal_subscribe(
      binding.bus, portal_name, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
         gpointer data) {
        auto& [binding, answer] = *static_cast<Pending*>(data);
        guint32 response = 2;
        GVariant* results = nullptr;
        g_variant_get(parameters, "(u@a{sv})", &response, &results);
        if (response == 0) {
          answer(*binding, results);
        } else {
          binding->finish(response == 1 ? "the desktop declined the shortcut" : "the desktop portal failed");
        }
        g_variant_unref(results);
      },
      pending, [](gpointer data) { delete static_cast<Pending*>(data); });
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_dbus_connection_call(
      binding.bus, portal_name, portal_path, shortcuts_interface, method,
      arguments(binding, g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer) g_variant_unref(answer);
        if (!error) return;
        static_cast<Binding*>(data)->finish(std::string("the desktop portal refused: ") + error->message);
        g_error_free(error);
      },
      &binding);
}

void on_bound(Binding& binding, GVariant*) {
  g_dbus_connection_signal_subscribe(
      binding.bus, portal_name, shortcuts_interface, nullptr, portal_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant* parameters,
         gpointer data) {
        auto& binding = *static_cast<Binding*>(data);
        const std::string_view name = signal;
        if (name != "Activated" && name != "Deactivated") return;
        const gchar* session = nullptr;
        const gchar* id = nullptr;
        g_variant_get(parameters, "(&o&st@a{sv})", &session, &id, nullptr, nullptr);
        if (binding.session != session || std::string_view(id) != shortcut_id) return;
        binding.handler(name == "Activated");
      },
      &binding, nullptr);
  binding.finish(std::nullopt);
}

void on_session(Binding& binding, GVariant* results) {
  const gchar* session = nullptr;
  if (!g_variant_lookup(results, "session_handle", "&s", &session)) {
    binding.finish("the desktop portal made no session");
    return;
  }
  binding.session = session;
  request(
      binding, "BindShortcuts",
      [](Binding& b, GVariant* options) {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "description", g_variant_new_string("Open Tavro"));
        g_variant_builder_add(&properties, "{sv}", "preferred_trigger", g_variant_new_string("CTRL+ALT+f"));
        GVariantBuilder shortcuts;
        g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
        g_variant_builder_add(&shortcuts, "(s@a{sv})", shortcut_id, g_variant_builder_end(&properties));
        return g_variant_new("(o@a(sa{sv})s@a{sv})", b.session.c_str(), g_variant_builder_end(&shortcuts), "", options);
      },
      on_bound);
}

}  // namespace

bool desktop_portal_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", portal_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean running = FALSE;
  if (answer) {
    g_variant_get(answer, "(b)", &running);
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return running;
}

void start_shortcut(const std::shared_ptr<WindowShell>& shell) {
  std::weak_ptr<WindowShell> weak = shell;
  auto handler = [weak](bool pressed) {
    if (auto s = weak.lock()) s->host.on_shortcut(pressed);
  };
  // An X11 session's key grab works wherever the focus is; a Wayland
  // session's XWayland sees keys only while an X11 window has the focus.
  const char* type = std::getenv("XDG_SESSION_TYPE");
  const bool x11_session =
      std::getenv("WAYLAND_DISPLAY") == nullptr && (type == nullptr || std::string_view(type) != "wayland");
  // Where a portal runs, the desktop decides (KDE's on X11 too); otherwise
  // an X11 session grabs at once.
  if (x11_session && !desktop_portal_running()) {
    if (grab_shortcut(handler)) {
      spdlog::info("shortcut: Ctrl+Alt+F as an X11 key grab");
    } else {
      shell->shortcut_off = true;
    }
    return;
  }
  bind_portal_shortcut(handler, [weak, handler, x11_session](std::optional<std::string> failure) {
    auto s = weak.lock();
    if (!s) return;
    if (!failure) {
      spdlog::info("shortcut: Ctrl+Alt+F through the desktop portal");
      return;
    }
    if (x11_session) {
      spdlog::info("shortcut: {}; an X11 key grab instead", *failure);
      if (grab_shortcut(handler)) return;
    } else {
      spdlog::warn("the shortcut Ctrl+Alt+F is off: {}, and an X11 key grab works only on an X11 session", *failure);
    }
    s->shortcut_off = true;
    emit_to_page(*s, nlohmann::ordered_json{{"type", "shortcut"}, {"available", false}});
  });
}

void bind_portal_shortcut(std::function<void(bool pressed)> handler,
                          std::function<void(std::optional<std::string> failure)> done) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return done("there is no session bus");
  // Lives as long as the program: the portal's signals come to it.
  auto* binding = new Binding;
  binding->bus = bus;
  binding->handler = std::move(handler);
  binding->done = std::move(done);
  // The portal's version of the interface, which says whether it has one; a
  // portal that is only activatable is started by this call.
  g_dbus_connection_call(
      bus, portal_name, portal_path, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", shortcuts_interface, "version"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto& binding = *static_cast<Binding*>(data);
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!answer) {
          binding.finish(std::string("the desktop portal offers no GlobalShortcuts (") +
                         (error ? error->message : "no answer") + ")");
          if (error) g_error_free(error);
          return;
        }
        g_variant_unref(answer);
        request(
            binding, "CreateSession",
            [](Binding&, GVariant* options) {
              GVariantBuilder all;
              g_variant_builder_init(&all, G_VARIANT_TYPE("a{sv}"));
              GVariantIter iter;
              g_variant_iter_init(&iter, options);
              const gchar* key = nullptr;
              GVariant* value = nullptr;
              while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
                g_variant_builder_add(&all, "{sv}", key, value);
                g_variant_unref(value);
              }
              g_variant_unref(g_variant_ref_sink(options));
              g_variant_builder_add(&all, "{sv}", "session_handle_token", g_variant_new_string("tavro"));
              return g_variant_new("(@a{sv})", g_variant_builder_end(&all));
            },
            on_session);
      },
      binding);
}

}  // namespace tavro::os
