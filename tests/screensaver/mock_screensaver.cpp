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

#include <string>

#include "stand_in.h"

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

using nubo::stand_in::say;

GDBusConnection* bus = nullptr;
bool active = false;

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

}  // namespace

int main() {
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  return nubo::stand_in::run(
      "mock_screensaver", G_BUS_TYPE_SESSION, kName, {{kPath, kXml, vtable}},
      [](GDBusConnection* connection) { bus = connection; }, run_command);
}
