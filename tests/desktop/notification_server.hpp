#pragma once

// A notification service of the test's own on a session bus it is given:
// org.freedesktop.Notifications with the capabilities the test chooses. It
// records every notification and, when the test says, reports that the user
// picked one of its actions, as a desktop's service would.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/desktop/bus_service.hpp"

namespace tavro::test {

struct NotificationServer {
  struct Shown {
    std::uint32_t id = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;  // key, label, key, label, ...
  };

  std::mutex lock;
  std::vector<std::string> capabilities;
  std::vector<Shown> shown;
  std::uint32_t last_id = 0;
  BusService service;
  bool owned;

  NotificationServer(const std::string& address, std::vector<std::string> caps)
      : capabilities(std::move(caps)),
        service(address, "org.freedesktop.Notifications", path, xml, &vtable, this),
        owned(service.owned) {}

  std::vector<Shown> notifications() {
    std::lock_guard guard(lock);
    return shown;
  }
  void set_capabilities(std::vector<std::string> caps) {
    std::lock_guard guard(lock);
    capabilities = std::move(caps);
  }

  // The user picked the action `key` of notification `id`.
  void invoke(std::uint32_t id, const std::string& key) {
    g_dbus_connection_emit_signal(service.bus, nullptr, path, interface, "ActionInvoked",
                                  g_variant_new("(us)", id, key.c_str()), nullptr);
    g_dbus_connection_emit_signal(service.bus, nullptr, path, interface, "NotificationClosed",
                                  g_variant_new("(uu)", id, 2u /* dismissed by the user */), nullptr);
    g_dbus_connection_flush_sync(service.bus, nullptr, nullptr);
  }

 private:
  static constexpr const char* path = "/org/freedesktop/Notifications";
  static constexpr const char* interface = "org.freedesktop.Notifications";
  static constexpr const char* xml = R"xml(<node><interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface></node>)xml";

  static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<NotificationServer*>(data);
    const std::string method = name;
    if (method == "GetCapabilities") {
      GVariantBuilder caps;
      g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
      {
        std::lock_guard guard(self.lock);
        for (const auto& cap : self.capabilities) g_variant_builder_add(&caps, "s", cap.c_str());
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
    } else if (method == "Notify") {
      const gchar *summary = nullptr, *body = nullptr;
      GVariantIter* actions = nullptr;
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", nullptr, nullptr, nullptr, &summary, &body, &actions, nullptr,
                    nullptr);
      Shown entry;
      entry.summary = summary;
      entry.body = body;
      const gchar* action = nullptr;
      while (g_variant_iter_next(actions, "&s", &action)) entry.actions.emplace_back(action);
      g_variant_iter_free(actions);
      {
        std::lock_guard guard(self.lock);
        entry.id = ++self.last_id;
        self.shown.push_back(entry);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", entry.id));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tavro", "1", "1.2"));
    } else {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
  static constexpr GDBusInterfaceVTable vtable{method, nullptr, nullptr, {}};
};

}  // namespace tavro::test
