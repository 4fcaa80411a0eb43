// What the D-Bus stand-ins of the end-to-end tests share (the screen saver, logind, the
// status-notifier watcher): a test drives each one through its standard streams, one line per
// command on stdin and one line per event on stdout, and each owns one well-known name.
//
// Threads: everything runs on the main thread of the stand-in. Failures: a bus that cannot be
// reached, an object that cannot be registered or a name that cannot be owned ends the process
// with status 1 and a line on stderr naming the stand-in.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

namespace nubo::stand_in {

// Writes one line to stdout at once.
void say(const std::string& line);

struct Object {
  const char* path;
  const char* introspection_xml;  // one interface: the first of the node is served
  GDBusInterfaceVTable vtable;
};

// Connects to the bus of `type`, serves `objects`, owns `name`, says "ready", and then hands
// every non-empty line of stdin to `on_command` until stdin ends; returns the exit status.
// `on_ready` gets the connection first, before any object is served.
int run(const char* program, GBusType type, const char* name, std::initializer_list<Object> objects,
        const std::function<void(GDBusConnection*)>& on_ready,
        const std::function<void(const std::string&)>& on_command);

}  // namespace nubo::stand_in
