#pragma once

// A StatusNotifierWatcher of the test's own on a session bus it is given:
// it owns org.kde.StatusNotifierWatcher, records the items that register,
// and calls items as a desktop's tray would. Served from a thread of its own.

#include <gio/gio.h>

#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavro::test {

struct StatusNotifierWatcher {
  struct Registration {
    std::string service;  // what the item asked to be known by
    std::string sender;   // its unique name on the bus
  };

  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  std::mutex lock;
  std::vector<Registration> registered;
  bool owned = false;
  std::thread thread;

  explicit StatusNotifierWatcher(const std::string& address) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([this, address, &ready] {
      g_main_context_push_thread_default(context);
      bus = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
      if (bus) {
        static constexpr const char* xml = R"xml(<node><interface name="org.kde.StatusNotifierWatcher">
          <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
          <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
          <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
          <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
          <property name="ProtocolVersion" type="i" access="read"/>
        </interface></node>)xml";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
              auto& self = *static_cast<StatusNotifierWatcher*>(data);
              if (std::string_view(method) == "RegisterStatusNotifierItem") {
                const gchar* service = nullptr;
                g_variant_get(parameters, "(&s)", &service);
                std::lock_guard guard(self.lock);
                self.registered.push_back({service, sender});
              }
              g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
               gpointer data) -> GVariant* {
              auto& self = *static_cast<StatusNotifierWatcher*>(data);
              const std::string_view key = name;
              if (key == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
              if (key == "ProtocolVersion") return g_variant_new_int32(0);
              GVariantBuilder items;
              g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
              std::lock_guard guard(self.lock);
              for (const auto& r : self.registered) g_variant_builder_add(&items, "s", r.service.c_str());
              return g_variant_builder_end(&items);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable, this, nullptr,
                                          nullptr);
        g_dbus_node_info_unref(info);
        GVariant* answer = g_dbus_connection_call_sync(
            bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (answer) {
          guint32 reply = 0;
          g_variant_get(answer, "(u)", &reply);
          owned = reply == 1;  // PRIMARY_OWNER
          g_variant_unref(answer);
        }
      }
      ready.set_value();
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
    // Once the name is ours (or is not).
    started.wait();
  }

  ~StatusNotifierWatcher() {
    g_main_loop_quit(loop);
    thread.join();
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  std::optional<Registration> first_item() {
    std::lock_guard guard(lock);
    if (registered.empty()) return std::nullopt;
    return registered.front();
  }

  // Calls `method` on `sender`'s object at `path`; the answer, or null.
  GVariant* call(const std::string& sender, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    return g_dbus_connection_call_sync(bus, sender.c_str(), path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }
};

}  // namespace tavro::test
