// A screen saver for tests, on the session bus of DBUS_SESSION_BUS_ADDRESS.
//
// It owns org.freedesktop.ScreenSaver and serves GetActive at /org/freedesktop/ScreenSaver.
// Output, one line per event on stdout:
//   ready                     the name is owned
//   active true|false         the answer to a command: ActiveChanged was sent with this value
//   error TEXT
// Commands, one per line on stdin:
//   on | off                  blanks or unblanks, sending ActiveChanged(b)
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

const char* kXml = R"(
<node>
  <interface name="org.freedesktop.ScreenSaver">
    <method name="GetActive"><arg type="b" direction="out"/></method>
    <signal name="ActiveChanged"><arg type="b"/></signal>
  </interface>
</node>)";

constexpr const char* kName = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

GDBusConnection* bus = nullptr;
bool active = false;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetActive") == 0)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", active));
  else
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
}

void run_command(const std::string& line) {
  if (line != "on" && line != "off") return say("error unknown command " + line);
  active = line == "on";
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "ActiveChanged",
                                     g_variant_new("(b)", active), &error)) {
    say(std::string("error ") + error->message);
    g_error_free(error);
    return;
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  say(active ? "active true" : "active false");
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer loop) {
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }
  if (text) {
    std::string line(text);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) run_command(line);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "mock_screensaver: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, &error);
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  if (!g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr,
                                         &error)) {
    std::fprintf(stderr, "mock_screensaver: %s\n", error->message);
    return 1;
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", kName, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  guint32 result = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  if (result != 1 /* PRIMARY_OWNER */) {
    std::fprintf(stderr, "mock_screensaver: cannot own %s\n", kName);
    return 1;
  }

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, loop);
  say("ready");
  g_main_loop_run(loop);
  return 0;
}
