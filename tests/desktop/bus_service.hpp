#pragma once

// A D-Bus service of the test's own on a session bus it is given: one
// object under a well-known name, served from a thread of its own, the way
// a desktop's tray or portal would be.

#include <gio/gio.h>

#include <future>
#include <string>
#include <thread>

namespace tavro::test {

struct BusService {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  bool owned = false;  // the name is ours
  std::thread thread;

  // Serves `xml`'s first interface at `path` through `vtable` (with `data`)
  // and takes `name`; returns once the name is ours or refused.
  BusService(const std::string& address, const char* name, const char* path, const char* xml,
             const GDBusInterfaceVTable* vtable, gpointer data) {
    std::promise<void> ready;
    auto started = ready.get_future();
    thread = std::thread([&] {
      g_main_context_push_thread_default(context);
      bus = g_dbus_connection_new_for_address_sync(address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
      if (bus) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        g_dbus_connection_register_object(bus, path, info->interfaces[0], vtable, data, nullptr, nullptr);
        g_dbus_node_info_unref(info);
        GVariant* answer =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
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
    started.wait();
  }

  ~BusService() {
    g_main_loop_quit(loop);
    thread.join();
    if (bus) g_object_unref(bus);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Calls `method` on `sender`'s object at `path`; the answer, or null.
  GVariant* call(const std::string& sender, const char* path, const char* interface, const char* method,
                 GVariant* parameters) {
    return g_dbus_connection_call_sync(bus, sender.c_str(), path, interface, method, parameters, nullptr,
                                       G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
  }
};

}  // namespace tavro::test
