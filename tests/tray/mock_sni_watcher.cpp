// A StatusNotifierWatcher for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.
//
// It owns org.kde.StatusNotifierWatcher, says a host is present, and for every item that
// registers reads the item's properties and its menu (com.canonical.dbusmenu GetLayout).
// Output, one line per event on stdout:
//   ready                     the watcher's name is owned; items may register now
//   item {json}               an item registered: {"service","path","id","iconName",
//                             "iconThemePath","menuPath","menu":[{"id","label","enabled","visible"}]}
//   clicked LABEL | scrolled | secondary | error TEXT
// Commands, one per line on stdin, acting on the last registered item:
//   click LABEL               sends the menu event "clicked" to the item labelled LABEL
//   scroll                    calls the item's Scroll (what a wheel over the icon does)
//   secondary                 calls the item's SecondaryActivate (a middle click)
//   layout                    reads the menu again and prints the item line
#include <gio/gio.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "stand_in.h"

namespace {

// GDBus checks incoming calls against these signatures before the handler runs, which is why
// on_watcher_call can unpack its string argument without testing the type.
const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct MenuItem {
  int id;
  std::string label;
  bool enabled;
  bool visible;
};

// Where to reach one item. The service is the caller's own bus name or the one it registered with,
// and menu_path is filled in only after the item has been asked for it.
struct Item {
  std::string service;  // unique bus name of the program
  std::string path;     // object path of its StatusNotifierItem
  std::string menu_path;
};

// Set by the on_ready callback before the object is registered, so the handlers find it ready.
GDBusConnection* bus = nullptr;
// Entries are added in order of registration and stay for the life of the process. The path brings
// its own slash, so ":1.42" and "/StatusNotifierItem" join as ":1.42/StatusNotifierItem".
std::vector<std::string> registered;  // "service/path" of every item
// Empty until the first item registers; every command is refused until then.
std::optional<Item> last;

using nubo::stand_in::say;

// Returns the text quoted and escaped for JSON. The bytes are read as unsigned because UTF-8 bytes
// from 0x80 up could otherwise be negative, fall below 0x20 and be escaped as control characters.
std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);  // UTF-8 passes through
    }
  }
  return out + "\"";
}

// Calls the item and blocks for up to five seconds. The main loop does not run meanwhile, so calls
// to the watcher wait. The caller must unref the reply, which is null on failure; a reply that
// does not match reply_type is also a failure, and a null reply_type accepts any reply.
GVariant* call(const Item& item, const char* path, const char* iface, const char* method,
               GVariant* args, const char* reply_type, std::string* error_text) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, item.service.c_str(), path, iface, method, args,
                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!reply && error_text) *error_text = error ? error->message : "call failed";
  g_clear_error(&error);
  return reply;
}

// Returns an empty string both when the read fails and when the value is neither a string nor an
// object path, so callers cannot tell these from a property that is really empty.
std::string string_property(const Item& item, const char* name) {
  GVariant* reply = call(item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)", nullptr);
  if (!reply) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// The top-level entries of the item's menu.
std::optional<std::vector<MenuItem>> read_menu(const Item& item, std::string* error_text) {
  // Parent 0 is the menu's root, depth -1 asks for all levels, and the empty name list asks for
  // all properties.
  GVariant* reply = call(item, item.menu_path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                         "(u(ia{sv}av))", error_text);
  if (!reply) return std::nullopt;
  // The reply is a revision and a layout, and the layout is an id, properties and children, hence
  // index 1 and then index 2.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<MenuItem> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Each child is wrapped in a variant and must be unwrapped before its fields can be read.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* sub = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &id, &props, &sub);
    // The menu protocol lets an item leave out properties that have their default value, and
    // enabled and visible default to true. An entry with only the label "Quit" is thus enabled and
    // visible.
    MenuItem m{id, "", true, true};
    const gchar* label = nullptr;
    // The label is borrowed from props, so it must be copied before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) m.label = label;
    gboolean flag;
    if (g_variant_lookup(props, "enabled", "b", &flag)) m.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) m.visible = flag;
    items.push_back(m);
    g_variant_unref(props);
    g_variant_unref(sub);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return items;
}

// The menu is read first, so an unreadable one gives a single error line and no partial item line.
// The properties are fetched anew at each print.
void print_item(const Item& item) {
  std::string error;
  auto menu = read_menu(item, &error);
  if (!menu) return say("error cannot read the menu: " + error);
  std::string json = "{\"service\":" + json_string(item.service) +
                     ",\"path\":" + json_string(item.path) +
                     ",\"id\":" + json_string(string_property(item, "Id")) +
                     ",\"iconName\":" + json_string(string_property(item, "IconName")) +
                     ",\"iconThemePath\":" + json_string(string_property(item, "IconThemePath")) +
                     ",\"menuPath\":" + json_string(item.menu_path) + ",\"menu\":[";
  for (std::size_t i = 0; i < menu->size(); ++i) {
    const MenuItem& m = (*menu)[i];
    // The std::string is needed because two C string pointers cannot be added. The comma goes
    // before each entry but the first, so an empty menu prints as [].
    json += (i ? "," : "") + std::string("{\"id\":") + std::to_string(m.id) +
            ",\"label\":" + json_string(m.label) +
            ",\"enabled\":" + (m.enabled ? "true" : "false") +
            ",\"visible\":" + (m.visible ? "true" : "false") + "}";
  }
  say("item " + json + "]}");
}

void on_watcher_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                     const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                     gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    // The string is borrowed from params; the assignments below copy it into the item.
    g_variant_get(params, "(&s)", &service);
    Item item;
    // Items register either with their object path (the bus name is the sender's) or with a bus
    // name (the item is then at the standard path).
    if (service[0] == '/') {
      item.service = sender;
      item.path = service;
    } else {
      item.service = service;
      item.path = "/StatusNotifierItem";
    }
    // The reply goes out before the item is asked for anything. A program that blocks until its
    // registration is answered could not serve the property reads below, and each would run into
    // the timeout.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    registered.push_back(item.service + item.path);
    g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", registered.back().c_str()), nullptr);
    item.menu_path = string_property(item, "Menu");
    // Covers an item with no Menu property as well as a failed read.
    if (item.menu_path.empty()) item.menu_path = "/MenuBar";
    // Stored before printing, so an item whose menu could not be read can be tried again with
    // "layout".
    last = item;
    print_item(item);
    return;
  }
  if (g_strcmp0(method, "RegisterStatusNotifierHost") == 0) {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod",
                                             method);
}

// A property is answered with a new variant; an unknown name sets the error and returns null, as
// GDBus expects.
GVariant* on_watcher_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError** error, gpointer) {
  if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& r : registered) g_variant_builder_add(&b, "s", r.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

// Each command prints one line, and only after the item has answered, so a test can wait for that
// line before checking the effect.
void run_command(const std::string& line) {
  if (!last) return say("error no item registered");
  std::string error;
  if (line.rfind("click ", 0) == 0) {
    // Skips the six characters of "click ", so "click Open panel" looks for "Open panel", spaces
    // included.
    const std::string label = line.substr(6);
    // Read again for each click, so the id sent belongs to the menu as it is now. The first
    // top-level entry with exactly this label is used.
    auto menu = read_menu(*last, &error);
    if (!menu) return say("error cannot read the menu: " + error);
    for (const MenuItem& m : *menu) {
      if (m.label != label) continue;
      GVariant* reply = call(*last, last->menu_path.c_str(), "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", m.id, "clicked", g_variant_new_int32(0), 0u),
                             nullptr, &error);
      if (!reply) return say("error " + error);
      g_variant_unref(reply);
      return say("clicked " + label);
    }
    return say("error no menu item labelled " + label);
  }
  if (line == "scroll" || line == "secondary") {
    // The two methods take different arguments: Scroll a distance and a direction,
    // SecondaryActivate a screen position.
    GVariant* args =
        line == "scroll" ? g_variant_new("(is)", 1, "vertical") : g_variant_new("(ii)", 0, 0);
    const char* method = line == "scroll" ? "Scroll" : "SecondaryActivate";
    GVariant* reply = call(*last, last->path.c_str(), "org.kde.StatusNotifierItem", method, args,
                           nullptr, &error);
    if (!reply) return say("error " + error);
    g_variant_unref(reply);
    return say(line == "scroll" ? "scrolled" : "secondary");
  }
  if (line == "layout") return print_item(*last);
  say("error unknown command " + line);
}

}  // namespace

int main() {
  // The empty third slot is the property setter, which is not needed because the interface
  // declares its properties read-only.
  static const GDBusInterfaceVTable vtable = {on_watcher_call, on_watcher_get, nullptr, {}};
  return nubo::stand_in::run(
      "mock_sni_watcher", G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher",
      {{"/StatusNotifierWatcher", kWatcherXml, vtable}},
      [](GDBusConnection* connection) { bus = connection; }, run_command);
}
