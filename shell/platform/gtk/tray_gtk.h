// The status-bar entry on Linux: an Ayatana AppIndicator (a StatusNotifierItem on D-Bus) with a
// GtkMenu exported over com.canonical.dbusmenu.
//
// What the indicator reports: a menu-item activation (passed to TraySpec::on_menu with the item's
// id) and scrolling over the icon (passed to TraySpec::on_click as TrayEvent::Kind::Other). It
// reports no plain clicks: a left or right click makes the status bar open the menu, and a middle
// click ("secondary activate") would only activate a target widget, which the entry does not set,
// so it does nothing. A left click therefore never reaches on_click on this platform.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace nubo {

// Builds the indicator and its menu; main thread only. The entry lives until the process ends.
// The icon is the default window icon (the application icon), written as a PNG into the user's
// runtime folder because the indicator takes icons by name or path only. Returns an error text,
// or nothing on success.
std::optional<std::string> gtk_create_tray(const TraySpec& spec);

}  // namespace nubo
