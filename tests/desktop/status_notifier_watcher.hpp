#pragma once

// A StatusNotifierWatcher of the test's own on a session bus it is given:
// it owns org.kde.StatusNotifierWatcher, records the items that register,
// and calls items as a desktop's tray would.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/desktop/bus_service.hpp"

namespace tavro::test {

struct StatusNotifierWatcher {
  struct Registration {
    std::string service;  // what the item asked to be known by
    std::string sender;   // its unique name on the bus
  };

  std::mutex lock;
  std::vector<Registration> registered;
  BusService service;
  bool owned;

  explicit StatusNotifierWatcher(const std::string& address)
      : service(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", xml, &vtable, this),
        owned(service.owned) {}

  std::optional<Registration> first_item() {
    std::lock_guard guard(lock);
    if (registered.empty()) return std::nullopt;
    return registered.front();
  }

  GVariant* call(const std::string& sender, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    return service.call(sender, path, interface, method, parameters);
  }

 private:
  static constexpr const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface></node>)xml";

  static void method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* name,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto& self = *static_cast<StatusNotifierWatcher*>(data);
    if (std::string_view(name) == "RegisterStatusNotifierItem") {
      const gchar* item = nullptr;
      g_variant_get(parameters, "(&s)", &item);
      std::lock_guard guard(self.lock);
      self.registered.push_back({item, sender});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                            gpointer data) {
    auto& self = *static_cast<StatusNotifierWatcher*>(data);
    const std::string_view key = name;
    if (key == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
    if (key == "ProtocolVersion") return g_variant_new_int32(0);
    GVariantBuilder items;
    g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
    std::lock_guard guard(self.lock);
    for (const auto& r : self.registered) g_variant_builder_add(&items, "s", r.service.c_str());
    return g_variant_builder_end(&items);
  }

  static constexpr GDBusInterfaceVTable vtable{method, property, nullptr, {}};
};

}  // namespace tavro::test
