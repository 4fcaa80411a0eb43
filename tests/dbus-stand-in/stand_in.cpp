#include "stand_in.h"

#include <cstdio>

namespace nubo::stand_in {

namespace {

// Lives on run's stack and is borrowed by on_stdin, so it must last until the loop has returned.
struct Input {
  GMainLoop* loop;
  const std::function<void(const std::string&)>* on_command;
};

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer data) {
  auto* input = static_cast<Input*>(data);
  gchar* text = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &text, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(input->loop);
    return G_SOURCE_REMOVE;
  }
  // The text stays null when no line was read; otherwise it is owned here and freed once copied.
  if (text) {
    std::string line(text);
    g_free(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (!line.empty()) (*input->on_command)(line);
  }
  return G_SOURCE_CONTINUE;
}

int fail(const char* program, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  return 1;
}

}  // namespace

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a waiting test would not see the
  // line.
  std::fflush(stdout);
}

int run(const char* program, GBusType type, const char* name, std::initializer_list<Object> objects,
        const std::function<void(GDBusConnection*)>& on_ready,
        const std::function<void(const std::string&)>& on_command) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(type, nullptr, &error);
  if (!bus) return fail(program, std::string("no bus: ") + error->message);
  on_ready(bus);
  for (const Object& object : objects) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(object.introspection_xml, &error);
    if (!node) return fail(program, error->message);
    if (!g_dbus_connection_register_object(bus, object.path, node->interfaces[0], &object.vtable,
                                           nullptr, nullptr, &error))
      return fail(program, error->message);
  }
  GVariant* owned = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name, 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  // Zero is no RequestName reply, so a failed call ends in the same error as a name that is
  // already taken.
  guint32 result = 0;
  if (owned) {
    g_variant_get(owned, "(u)", &result);
    g_variant_unref(owned);
  }
  if (result != 1 /* PRIMARY_OWNER */) return fail(program, std::string("cannot own ") + name);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  Input input{loop, &on_command};
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &input);
  say("ready");
  g_main_loop_run(loop);
  return 0;
}

}  // namespace nubo::stand_in
