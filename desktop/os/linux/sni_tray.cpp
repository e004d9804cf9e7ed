// The notification-area icon "tavro" as a StatusNotifierItem: the D-Bus tray
// of KDE Plasma, of GNOME's AppIndicator extension and of most other
// desktops, with its menu over com.canonical.dbusmenu. Both objects are
// served on the session bus from the UI thread's main loop.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <array>
#include <string>

#include "desktop/os/linux/gtk_shell_parts.hpp"

namespace tavro::os {
namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* menu_xml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
  </interface>
</node>)xml";

// The menu's items under its root (id 0), in order; a separator has no action.
struct MenuItem {
  int id;
  std::string TrayMenuTexts::*label;  // null for a separator
  TrayMenuAction action;
};
constexpr std::array<MenuItem, 4> menu_items{{
    {1, &TrayMenuTexts::show, TrayMenuAction::show},
    {2, &TrayMenuTexts::pair, TrayMenuAction::pair},
    {3, nullptr, TrayMenuAction::show},
    {4, &TrayMenuTexts::quit, TrayMenuAction::quit},
}};

const MenuItem* find_item(int id) {
  for (const auto& item : menu_items)
    if (item.id == id) return &item;
  return nullptr;
}

GVariant* item_properties(const WindowShell& shell, int id) {
  GVariantBuilder props;
  g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
  if (id == 0) {
    g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
  } else if (const auto* item = find_item(id); item && item->label) {
    const std::string& label = shell.host.tray_texts.*item->label;
    g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(label.c_str()));
  } else if (item) {
    g_variant_builder_add(&props, "{sv}", "type", g_variant_new_string("separator"));
  }
  return g_variant_builder_end(&props);
}

GVariant* layout_of(const WindowShell& shell, int id, int depth) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  if (id == 0 && depth != 0)
    for (const auto& item : menu_items) g_variant_builder_add(&children, "v", layout_of(shell, item.id, depth - 1));
  return g_variant_new("(i@a{sv}av)", id, item_properties(shell, id), &children);
}

// The tray picture as the protocol's pixmaps: ARGB32 in network byte order.
GVariant* icon_pixmaps() {
  GVariantBuilder pixmaps;
  g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
  for (int size : {22, 32, 64}) {
    GdkPixbuf* picture = load_icon("/tavro-tray.svg", size);
    if (!picture) continue;
    if (!gdk_pixbuf_get_has_alpha(picture) || gdk_pixbuf_get_n_channels(picture) != 4) {
      g_object_unref(picture);
      continue;
    }
    const int width = gdk_pixbuf_get_width(picture), height = gdk_pixbuf_get_height(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    std::string argb;
    argb.reserve(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guchar* p = pixels + y * stride + x * 4;
        argb += char(p[3]);
        argb += char(p[0]);
        argb += char(p[1]);
        argb += char(p[2]);
      }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    g_variant_builder_add(&pixmaps, "(ii@ay)", width, height, bytes);
    g_object_unref(picture);
  }
  return g_variant_builder_end(&pixmaps);
}

GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer) {
  const std::string_view key = name;
  if (key == "Category") return g_variant_new_string("ApplicationStatus");
  if (key == "Id") return g_variant_new_string("tavro");
  if (key == "Title") return g_variant_new_string("Tavro");
  if (key == "Status") return g_variant_new_string("Active");
  if (key == "WindowId") return g_variant_new_int32(0);
  if (key == "IconName") return g_variant_new_string("");
  if (key == "IconPixmap") return icon_pixmaps();
  if (key == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), "Tavro", "");
  if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (key == "Menu") return g_variant_new_object_path(menu_path);
  return nullptr;
}

void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  const std::string_view name = method;
  if (name == "Activate") {
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // A left click on the icon at (x, y), in the host's screen pixels.
    TrayClick click;
    click.is_click = true;
    click.left_button = true;
    click.released = true;
    click.icon = Rect{double(x), double(y), 0, 0};
    if (shell.host.on_tray_click) shell.host.on_tray_click(click);
  } else if (name == "SecondaryActivate") {
    if (shell.host.on_tray_menu) shell.host.on_tray_menu(TrayMenuAction::show);
  }
  // ContextMenu and Scroll: hosts show the menu themselves; scrolling means nothing here.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void menu_event(WindowShell& shell, gint32 id, const gchar* event) {
  const auto* item = find_item(id);
  if (!item || !item->label || std::string_view(event) != "clicked") return;
  if (shell.host.on_tray_menu) shell.host.on_tray_menu(item->action);
}

void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* parameters,
                 GDBusMethodInvocation* invocation, gpointer data) {
  auto& shell = *static_cast<WindowShell*>(data);
  const std::string_view name = method;
  if (name == "GetLayout") {
    gint32 parent = 0, depth = -1;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, nullptr);
    if (parent != 0 && !find_item(parent))
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "no such menu item");
    g_dbus_method_invocation_return_value(
        invocation, g_variant_new("(u@(ia{sv}av))", shell.menu_revision, layout_of(shell, parent, depth)));
  } else if (name == "GetGroupProperties") {
    GVariantIter* ids = nullptr;
    g_variant_get(parameters, "(ai@as)", &ids, nullptr);
    GVariantBuilder found;
    g_variant_builder_init(&found, G_VARIANT_TYPE("a(ia{sv})"));
    gint32 id = 0;
    while (g_variant_iter_next(ids, "i", &id))
      if (id == 0 || find_item(id)) g_variant_builder_add(&found, "(i@a{sv})", id, item_properties(shell, id));
    g_variant_iter_free(ids);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &found));
  } else if (name == "GetProperty") {
    gint32 id = 0;
    const gchar* property = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &property);
    GVariant* props = item_properties(shell, id);
    GVariant* value = g_variant_lookup_value(props, property, nullptr);
    g_variant_unref(g_variant_ref_sink(props));
    if (!value)
      return g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.InvalidArgs",
                                                        "no such property");
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (name == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(parameters, "(i&s@vu)", &id, &event, nullptr, nullptr);
    // Answered first: the action may end the program.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    menu_event(shell, id, event);
  } else if (name == "EventGroup") {
    GVariantIter* events = nullptr;
    g_variant_get(parameters, "(a(isvu))", &events);
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    std::vector<std::pair<gint32, std::string>> taken;
    gint32 id = 0;
    const gchar* event = nullptr;
    while (g_variant_iter_next(events, "(i&s@vu)", &id, &event, nullptr, nullptr)) {
      if (id == 0 || find_item(id)) {
        taken.emplace_back(id, event);
      } else {
        g_variant_builder_add(&errors, "i", id);
      }
    }
    g_variant_iter_free(events);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    for (const auto& [which, what] : taken) menu_event(shell, which, what.c_str());
  } else if (name == "AboutToShow") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
  } else if (name == "AboutToShowGroup") {
    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("ai"));
    GVariantBuilder errors;
    g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &none, &errors));
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                        gpointer) {
  const std::string_view key = name;
  if (key == "Version") return g_variant_new_uint32(3);
  if (key == "TextDirection") return g_variant_new_string("ltr");
  if (key == "Status") return g_variant_new_string("normal");
  if (key == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

const GDBusInterfaceVTable item_vtable{item_method, item_property, nullptr, {}};
const GDBusInterfaceVTable menu_vtable{menu_method, menu_property, nullptr, {}};

// Tells the watcher of our item: at start, and again whenever a watcher
// (re)appears, as when the desktop's panel restarts.
void register_with_watcher(GDBusConnection* bus, const std::string& service) {
  g_dbus_connection_call(
      bus, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
      g_variant_new("(s)", service.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (answer) g_variant_unref(answer);
        if (error) {
          spdlog::warn("the tray did not take Tavro's icon: {}", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

bool watcher_present(GDBusConnection* bus) {
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", watcher_name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!answer) return false;
  gboolean present = FALSE;
  g_variant_get(answer, "(b)", &present);
  g_variant_unref(answer);
  return present;
}

}  // namespace

bool create_status_notifier_item(WindowShell& shell) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    spdlog::debug("no session bus for a tray icon: {}", error ? error->message : "unknown");
    if (error) g_error_free(error);
    return false;
  }
  if (!watcher_present(bus)) {
    g_object_unref(bus);
    return false;
  }
  GDBusNodeInfo* item = g_dbus_node_info_new_for_xml(item_xml, nullptr);
  GDBusNodeInfo* menu = g_dbus_node_info_new_for_xml(menu_xml, nullptr);
  bool ok = item && menu &&
            g_dbus_connection_register_object(bus, item_path, item->interfaces[0], &item_vtable, &shell, nullptr,
                                              nullptr) != 0 &&
            g_dbus_connection_register_object(bus, menu_path, menu->interfaces[0], &menu_vtable, &shell, nullptr,
                                              nullptr) != 0;
  if (item) g_dbus_node_info_unref(item);
  if (menu) g_dbus_node_info_unref(menu);
  if (!ok) {
    g_object_unref(bus);
    return false;
  }
  // The name the protocol asks items to own; the watcher is told it.
  auto* service = new std::string("org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1");
  g_bus_own_name_on_connection(bus, service->c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  g_bus_watch_name_on_connection(
      bus, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
        register_with_watcher(connection, *static_cast<std::string*>(data));
      },
      nullptr, service, [](gpointer data) { delete static_cast<std::string*>(data); });
  // The connection lives as long as the program: the item is served on it.
  shell.sni_bus = bus;
  return true;
}

void set_tray_menu_texts(WindowShell& shell, TrayMenuTexts texts) {
  if (texts == shell.host.tray_texts) return;
  shell.host.tray_texts = std::move(texts);
  ++shell.menu_revision;
  // The XEmbed icon has no menu of ours; a StatusNotifierItem's tray reads
  // the whole menu again.
  if (!shell.sni_bus) return;
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(shell.sni_bus, nullptr, menu_path, "com.canonical.dbusmenu", "LayoutUpdated",
                                     g_variant_new("(ui)", shell.menu_revision, 0), &error)) {
    spdlog::warn("the tray was not told of the menu's new texts: {}", error->message);
    g_error_free(error);
  }
}

}  // namespace tavro::os
