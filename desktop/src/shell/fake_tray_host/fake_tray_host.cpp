// A small StatusNotifier watcher and host for the display tests: it owns the
// watcher's name on the session bus, takes the one item that registers, reads
// its id, title and menu labels into a JSON file, and with "quit" clicks the
// menu entry labelled "Quit Korvel". With "on-request" it clicks, each time
// the file OUT.json.click appears, the entry labelled with its text (the text
// "Activate" calls the item's Activate, a primary click on the icon), then
// renames that file to OUT.json.clicked.
#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// GDBus dispatches by this description, so only what it declares reaches on_call and on_get. Both
// methods take one string, which on_call relies on when it unpacks the argument before looking at
// the method's name.
const char* kWatcherXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

std::string g_out;
bool g_quit = false;
bool g_on_request = false;
std::vector<std::string> g_items;
// The item's menu, once read.
std::string g_menu_owner, g_menu_path;
std::vector<std::pair<int, std::string>> g_entries;

// Sends "clicked" for each entry whose label equals the text exactly, so duplicate labels are all
// clicked and an unknown one does nothing. Each call blocks for up to 5 seconds, and a failure is
// not reported.
void click(GDBusConnection* bus, const std::string& wanted) {
  for (const auto& [eid, label] : g_entries) {
    if (label != wanted) continue;
    g_dbus_connection_call_sync(
        bus, g_menu_owner.c_str(), g_menu_path.c_str(), "com.canonical.dbusmenu", "Event",
        g_variant_new("(isvu)", eid, "clicked", g_variant_new_int32(0), 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }
}

// The item itself, as a host calls it on a primary click.
std::string g_item_name, g_item_path;
void activate(GDBusConnection* bus) {
  g_dbus_connection_call_sync(bus, g_item_name.c_str(), g_item_path.c_str(),
                              "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                              nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
}

// Runs every 100 ms once inspect has filled in the item and its menu. Only the first line of the
// request counts.
gboolean click_on_request(gpointer data) {
  auto* bus = G_DBUS_CONNECTION(data);
  std::string request = g_out + ".click";
  std::ifstream in(request);
  std::string label;
  // getline fails on a missing or still empty file, which is then tried again on the next tick.
  if (in && std::getline(in, label)) {
    // "Activate" is the icon's primary click, not a menu entry.
    if (label == "Activate")
      activate(bus);
    else
      click(bus, label);
    // Renamed only after the call has returned or timed out, so the new name tells a waiting test
    // that the request was handled, and the next tick finds nothing to repeat.
    std::rename(request.c_str(), (g_out + ".clicked").c_str());
  }
  return G_SOURCE_CONTINUE;
}

// Reads one property of the item. A failed call and a value that is neither a string nor an object
// path both give an empty string; inspect takes an empty Menu to mean there is no menu to read.
std::string get_string_property(GDBusConnection* bus, const std::string& name,
                                const std::string& path, const char* property) {
  GVariant* r = g_dbus_connection_call_sync(
      bus, name.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (r == nullptr) return "";
  GVariant* inner = nullptr;
  g_variant_get(r, "(v)", &inner);
  std::string out = g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
                            g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH)
                        ? g_variant_get_string(inner, nullptr)
                        : "";
  g_variant_unref(inner);
  g_variant_unref(r);
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A backslash goes in front of a quote or a backslash: a"b becomes "a\"b". The bytes of
    // multi-byte UTF-8 characters never equal either, so they pass through whole.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

gboolean inspect(gpointer data) {
  auto* bus = G_DBUS_CONNECTION(data);
  const std::string& item = g_items.front();
  std::string name = item, path = "/StatusNotifierItem";
  // Splits at the first slash: ":1.42/Tray" gives the name ":1.42" and the path "/Tray". Without a
  // slash the whole text is the name and the default path stands.
  if (auto slash = item.find('/'); slash != std::string::npos) {
    name = item.substr(0, slash);
    path = item.substr(slash);
  }
  std::string id = get_string_property(bus, name, path, "Id");
  std::string title = get_string_property(bus, name, path, "Title");
  std::string menu = get_string_property(bus, name, path, "Menu");
  std::vector<std::pair<int, std::string>> entries;
  if (!menu.empty()) {
    // Asks for the whole tree from the root (parent 0, depth -1) with no property filter. Only the
    // root's direct children are read below, so labels inside submenus are left out.
    GVariant* r = g_dbus_connection_call_sync(
        bus, name.c_str(), menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (r != nullptr) {
      guint32 revision = 0;
      GVariant* layout = nullptr;
      g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
      GVariant* children = g_variant_get_child_value(layout, 2);
      for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        gint32 child_id = 0;
        GVariant* props = nullptr;
        GVariant* sub = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &child_id, &props, &sub);
        const char* label = nullptr;
        // Entries without a label are skipped. "&s" borrows from props, so the label must be
        // copied into entries before props is released.
        if (g_variant_lookup(props, "label", "&s", &label)) entries.emplace_back(child_id, label);
        g_variant_unref(props);
        g_variant_unref(sub);
        g_variant_unref(child);
        g_variant_unref(boxed);
      }
      g_variant_unref(children);
      g_variant_unref(layout);
      g_variant_unref(r);
    }
  }
  std::string labels;
  for (const auto& [eid, label] : entries)
    labels += (labels.empty() ? "" : ",") + json_string(label);
  std::string tmp = g_out + ".tmp";
  std::ofstream(tmp) << "{\"id\":" << json_string(id) << ",\"title\":" << json_string(title)
                     << ",\"labels\":[" << labels << "]}\n";
  // The temporary stream closes at the end of its statement, so the data is written out before the
  // rename and a reader never finds a half-written OUT.json.
  std::rename(tmp.c_str(), g_out.c_str());
  g_menu_owner = name;
  g_menu_path = menu;
  g_item_name = name;
  g_item_path = path;
  g_entries = entries;
  // The globals above must be set first, since click reads them. The JSON is already in place, so
  // it is there even if the click ends the application.
  if (g_quit) click(bus, "Quit Korvel");
  if (g_on_request) g_timeout_add(100, click_on_request, bus);
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const char* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    // An item may register by object path alone; the caller's bus name is then put in front, so
    // "/Tray" from ":1.42" is stored as ":1.42/Tray".
    std::string item = arg[0] == '/' ? std::string(sender) + arg : std::string(arg);
    bool first = g_items.empty();
    g_items.push_back(item);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    // Let the item finish exporting its menu before it is read.
    if (first) g_timeout_add(1500, inspect, bus);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0)
    return g_variant_new_boolean(TRUE);
  if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  std::vector<const char*> items;
  for (const auto& i : g_items) items.push_back(i.c_str());
  return g_variant_new_strv(items.data(), static_cast<gssize>(items.size()));
}

void on_bus(GDBusConnection* bus, const gchar*, gpointer) {
  static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // GDBus calls this before it requests the name, so no caller finds the name without the object
  // behind it. The registration keeps its own reference to the interface, which is why info can be
  // released next.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
  // Appears only once the name is owned, so an application started after it finds the watcher.
  std::ofstream(g_out + ".ready") << "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fake_tray_host OUT.json [quit|on-request]\n");
    return 2;
  }
  g_out = argv[1];
  g_quit = argc > 2 && std::string(argv[2]) == "quit";
  g_on_request = argc > 2 && std::string(argv[2]) == "on-request";
  g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                 on_bus, on_name, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Bounded: the test's session ends long before.
  g_timeout_add_seconds(
      120,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  // Only the timer above quits the loop, so the status is 0 whether or not an item registered.
  g_main_loop_run(loop);
  return 0;
}
