// Watches the session for what keeps anyone from seeing the screen: the screen saver's
// ActiveChanged on the session bus (org.freedesktop.ScreenSaver and org.gnome.ScreenSaver, taken
// only from the owners of those names) and the session's lock in logind on the system bus
// (LockedHint, Lock/Unlock), and reports each change to the listener.
//
// Threads: call once on the main thread; the listener runs on the main thread. Failures: a bus
// or service that is missing is left out quietly; the screen then counts as seen.
#pragma once

#include "platform/platform.h"

namespace nubo::gtk {

void watch_screen(ScreenListener listener);

}  // namespace nubo::gtk
