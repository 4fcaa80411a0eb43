/*
 * Turns D-Bus traffic about the screen into listener calls, with Blank for the screen saver and
 * Lock for the login session. watch_screen starts two independent asynchronous chains, one per
 * bus, and each callback starts the next step or ends its chain quietly on failure. Both chains
 * subscribe to signals first and then ask for the current state, so a change in between is not
 * missed. They share one Watch, passed along as the callbacks' user data.
 */
#include "platform/gtk/screen_watch.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace nubo::gtk {

namespace {

// Shared by both chains. `system` and `session_path` are filled in by the system bus chain as it
// advances, and stay unset if it stops early.
struct Watch {
  ScreenListener listener;
  GDBusConnection* system = nullptr;
  std::string session_path;
};

constexpr const char* kScreenSavers[] = {"org.freedesktop.ScreenSaver", "org.gnome.ScreenSaver"};
constexpr const char* kLogin = "org.freedesktop.login1";

void on_active_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* parameters, gpointer data) {
  // A signal's body is whatever the sender put in it, so its type is checked before g_variant_get,
  // which requires a matching format.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean active = FALSE;
  g_variant_get(parameters, "(b)", &active);
  static_cast<Watch*>(data)->listener(ScreenCover::Blank, active);
}

// The call named "(b)" as its reply type, so a reply of another shape arrives as an error and a
// null reply. Only true is reported, since the screen counts as seen until the listener hears
// otherwise.
void on_active_read(GObject* bus, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;
  gboolean active = FALSE;
  g_variant_get(reply, "(b)", &active);
  g_variant_unref(reply);
  if (active) static_cast<Watch*>(data)->listener(ScreenCover::Blank, true);
}

void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return;
  // Each name serves as both sender and interface. The null object path accepts the signal from
  // any path, so the two services need not use the same one.
  for (const char* name : kScreenSavers)
    g_dbus_connection_signal_subscribe(bus, name, name, "ActiveChanged", nullptr, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_active_changed, data, nullptr);
  // A screen already blanked when the program starts.
  g_dbus_connection_call(bus, kScreenSavers[0], "/org/freedesktop/ScreenSaver", kScreenSavers[0],
                         "GetActive", nullptr, G_VARIANT_TYPE("(b)"),
                         G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, on_active_read, data);
}

// Accepts null, which is what the lookup in on_session_signal gives when some other property
// changed.
void report_locked_hint(Watch* watch, GVariant* value) {
  if (value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN))
    watch->listener(ScreenCover::Lock, g_variant_get_boolean(value));
}

// Serves both subscriptions made in on_session_found and tells the signals apart by name. One lock
// may be reported twice, by Lock and by LockedHint, so the listener must tolerate repeats.
void on_session_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* signal, GVariant* parameters, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (std::strcmp(signal, "Lock") == 0) {
    watch->listener(ScreenCover::Lock, true);
  } else if (std::strcmp(signal, "Unlock") == 0) {
    watch->listener(ScreenCover::Lock, false);
  } else if (std::strcmp(signal, "PropertiesChanged") == 0 &&
             g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) {
    // Child 1 of "(sa{sv}as)" is the dictionary of changed properties and their new values. Both
    // it and the looked-up hint are new references, released below.
    GVariant* changed = g_variant_get_child_value(parameters, 1);
    GVariant* hint = g_variant_lookup_value(changed, "LockedHint", G_VARIANT_TYPE_BOOLEAN);
    report_locked_hint(watch, hint);
    if (hint) g_variant_unref(hint);
    g_variant_unref(changed);
  }
}

void on_locked_hint_read(GObject* bus, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;
  GVariant* boxed = nullptr;
  g_variant_get(reply, "(v)", &boxed);
  // As with the screen saver, an initial false is not reported.
  if (boxed && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(boxed))
    report_locked_hint(static_cast<Watch*>(data), boxed);
  if (boxed) g_variant_unref(boxed);
  g_variant_unref(reply);
}

void on_session_found(GObject* bus, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  if (!reply) return;  // not in a logind session
  auto* watch = static_cast<Watch*>(data);
  const gchar* path = nullptr;
  // "&o" borrows the string from `reply`, so the path is copied into the watch before the reply is
  // released.
  g_variant_get(reply, "(&o)", &path);
  watch->session_path = path;
  g_variant_unref(reply);
  const char* p = watch->session_path.c_str();
  // The null member lets every signal of the interface through: Lock and Unlock come from the
  // first, PropertiesChanged from the second.
  for (const char* iface : {"org.freedesktop.login1.Session", "org.freedesktop.DBus.Properties"})
    g_dbus_connection_signal_subscribe(watch->system, kLogin, iface, nullptr, p, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_session_signal, watch, nullptr);
  g_dbus_connection_call(watch->system, kLogin, p, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.login1.Session", "LockedHint"),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                         on_locked_hint_read, watch);
}

void on_system_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  // The watch keeps this reference because on_session_found subscribes and calls on the connection
  // later.
  watch->system = g_bus_get_finish(result, nullptr);
  if (!watch->system) return;
  // Signals are sent per session object, so the session this process belongs to must be found
  // first.
  g_dbus_connection_call(watch->system, kLogin, "/org/freedesktop/login1",
                         "org.freedesktop.login1.Manager", "GetSessionByPID",
                         g_variant_new("(u)", static_cast<guint32>(getpid())),
                         G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr,
                         on_session_found, watch);
}

}  // namespace

void watch_screen(ScreenListener listener) {
  // Lives as long as the program: the subscriptions are never dropped.
  auto* watch = new Watch;
  watch->listener = std::move(listener);
  // Both calls return at once, and the results arrive through the main loop. A missing bus ends
  // only its own chain.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, watch);
  g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, on_system_bus, watch);
}

}  // namespace nubo::gtk
