#pragma once

// The desktop portal's GlobalShortcuts, as a stand-in of the test's own on a
// session bus it is given: it makes sessions, binds what it is asked to
// (answering each request with its Response signal, as the portal does) and
// fires the bound shortcut when the test says.

#include <mutex>
#include <string>
#include <vector>

#include "tests/desktop/bus_service.hpp"

namespace tavro::test {

struct PortalStandIn {
  struct Bound {
    std::string id;
    std::string preferred_trigger;
  };

  std::mutex lock;
  std::string session;
  std::vector<Bound> bound;
  BusService service;
  bool owned;

  explicit PortalStandIn(const std::string& address)
      : service(address, "org.freedesktop.portal.Desktop", path, xml, &vtable, this), owned(service.owned) {}

  std::vector<Bound> shortcuts() {
    std::lock_guard guard(lock);
    return bound;
  }

  // The user pressed (or let go of) the bound shortcut `id`.
  void fire(const std::string& id, bool activated) {
    std::string handle;
    {
      std::lock_guard guard(lock);
      handle = session;
    }
    g_dbus_connection_emit_signal(service.bus, nullptr, path, "org.freedesktop.portal.GlobalShortcuts",
                                  activated ? "Activated" : "Deactivated",
                                  g_variant_new("(ost@a{sv})", handle.c_str(), id.c_str(), guint64(0),
                                                g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
                                  nullptr);
    g_dbus_connection_flush_sync(service.bus, nullptr, nullptr);
  }

 private:
  static constexpr const char* path = "/org/freedesktop/portal/desktop";
  static constexpr const char* xml = R"xml(<node><interface name="org.freedesktop.portal.GlobalShortcuts">
    <method name="CreateSession">
      <arg name="options" type="a{sv}" direction="in"/><arg name="handle" type="o" direction="out"/>
    </method>
    <method name="BindShortcuts">
      <arg name="session_handle" type="o" direction="in"/><arg name="shortcuts" type="a(sa{sv})" direction="in"/>
      <arg name="parent_window" type="s" direction="in"/><arg name="options" type="a{sv}" direction="in"/>
      <arg name="request_handle" type="o" direction="out"/>
    </method>
    <property name="version" type="u" access="read"/>
  </interface></node>)xml";

  // The portal's own naming: the caller's unique name without ":" and with
  // "_" for ".", then the caller's token.
  static std::string handle_for(const char* kind, const gchar* sender, const gchar* token) {
    std::string name = sender + 1;
    for (char& c : name)
      if (c == '.') c = '_';
    return std::string(path) + "/" + kind + "/" + name + "/" + token;
  }

  static void respond(GDBusConnection* bus, const gchar* sender, const std::string& request, GVariant* results) {
    g_dbus_connection_emit_signal(bus, sender, request.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(u@a{sv})", 0u, results), nullptr);
  }

  static void method(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<PortalStandIn*>(data);
    const std::string_view called = name;
    GVariant* options = g_variant_get_child_value(parameters, called == "CreateSession" ? 0 : 3);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const std::string request = handle_for("request", sender, token);
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    if (called == "CreateSession") {
      const gchar* session_token = "s";
      g_variant_lookup(options, "session_handle_token", "&s", &session_token);
      const std::string session = handle_for("session", sender, session_token);
      {
        std::lock_guard guard(self.lock);
        self.session = session;
      }
      g_variant_builder_add(&results, "{sv}", "session_handle", g_variant_new_string(session.c_str()));
    } else {
      GVariantIter* shortcuts = nullptr;
      g_variant_get_child(parameters, 1, "a(sa{sv})", &shortcuts);
      const gchar* id = nullptr;
      GVariant* props = nullptr;
      std::lock_guard guard(self.lock);
      while (g_variant_iter_next(shortcuts, "(&s@a{sv})", &id, &props)) {
        const gchar* trigger = "";
        g_variant_lookup(props, "preferred_trigger", "&s", &trigger);
        self.bound.push_back({id, trigger});
        g_variant_unref(props);
      }
      g_variant_iter_free(shortcuts);
    }
    g_variant_unref(options);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
    respond(bus, sender, request, g_variant_builder_end(&results));
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                            gpointer) {
    return g_variant_new_uint32(1);
  }

  static constexpr GDBusInterfaceVTable vtable{method, property, nullptr, {}};
};

}  // namespace tavro::test
