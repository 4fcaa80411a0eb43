// logind for tests, on the bus of DBUS_SYSTEM_BUS_ADDRESS (a private bus the test starts).
//
// It owns org.freedesktop.login1: the manager at /org/freedesktop/login1 answers GetSessionByPID
// with one session, whatever the process, and that session (org.freedesktop.login1.Session at
// /org/freedesktop/login1/session/c1) has the property LockedHint and the signals Lock and Unlock.
// Output, one line per event on stdout:
//   ready                     the name is owned
//   hint read                 someone read LockedHint
//   lock | unlock             the answer to a command: that signal was sent
//   hint true|false           the answer to a command: LockedHint changed, PropertiesChanged sent
//   error TEXT
// Commands, one per line on stdin:
//   lock | unlock             sends Lock or Unlock (what `loginctl lock-session` makes logind do)
//   hint true | hint false    sets LockedHint (what a screen locker reports back to logind)
#include <gio/gio.h>

#include <string>

#include "stand_in.h"

namespace {

using nubo::stand_in::say;

const char* kManagerXml = R"(
<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID">
      <arg type="u" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

const char* kSessionXml = R"(
<node>
  <interface name="org.freedesktop.login1.Session">
    <property name="LockedHint" type="b" access="read"/>
    <signal name="Lock"/>
    <signal name="Unlock"/>
  </interface>
</node>)";

constexpr const char* kSession = "/org/freedesktop/login1/session/c1";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";

GDBusConnection* bus = nullptr;
bool locked_hint = false;

void on_manager_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                     const gchar* method, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "GetSessionByPID") == 0)
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", kSession));
  else
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownMethod", method);
}

GVariant* on_session_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* property, GError** error, gpointer) {
  if (g_strcmp0(property, "LockedHint") != 0) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "%s", property);
    return nullptr;
  }
  say("hint read");
  return g_variant_new_boolean(locked_hint);
}

bool emit(const char* interface, const char* signal, GVariant* parameters) {
  GError* error = nullptr;
  if (!g_dbus_connection_emit_signal(bus, nullptr, kSession, interface, signal, parameters,
                                     &error)) {
    say(std::string("error ") + error->message);
    g_error_free(error);
    return false;
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

void run_command(const std::string& line) {
  if (line == "lock" || line == "unlock") {
    if (emit(kSessionInterface, line == "lock" ? "Lock" : "Unlock", nullptr)) say(line);
    return;
  }
  if (line == "hint true" || line == "hint false") {
    locked_hint = line == "hint true";
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&changed, "{sv}", "LockedHint", g_variant_new_boolean(locked_hint));
    if (emit("org.freedesktop.DBus.Properties", "PropertiesChanged",
             g_variant_new("(sa{sv}as)", kSessionInterface, &changed, nullptr)))
      say(line);
    return;
  }
  say("error unknown command " + line);
}

}  // namespace

int main() {
  static const GDBusInterfaceVTable manager = {on_manager_call, nullptr, nullptr, {}};
  static const GDBusInterfaceVTable session = {nullptr, on_session_get, nullptr, {}};
  return nubo::stand_in::run(
      "mock_logind", G_BUS_TYPE_SYSTEM, "org.freedesktop.login1",
      {{"/org/freedesktop/login1", kManagerXml, manager}, {kSession, kSessionXml, session}},
      [](GDBusConnection* connection) { bus = connection; }, run_command);
}
