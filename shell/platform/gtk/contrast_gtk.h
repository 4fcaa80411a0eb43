// The desktop's high-contrast setting, passed to the pages: GNOME's own (the a11y interface's
// "high-contrast" key, where its schema is installed) or a GTK theme of the HighContrast family.
// The pages read it as data-desktop-contrast="more" on their root element, set by a script that
// runs before each page's own and again in the loaded page whenever the setting changes.
//
// Threads: main thread only, after GTK has opened its display. Failures: a desktop without the
// GNOME schema is judged by its GTK theme alone; nothing here reports an error.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>

namespace nubo::gtk {

// Whether the desktop asks for high contrast now.
bool desktop_high_contrast();

// The script that puts `high` on a page's root element.
const char* contrast_script(bool high);

// Calls `changed` with the new value each time the desktop's answer changes.
void watch_high_contrast(std::function<void(bool high)> changed);

}  // namespace nubo::gtk
