// The status-bar entry on Linux: an Ayatana AppIndicator with a GtkMenu.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace nubo {

// Builds the indicator and its menu on the main thread. Returns an error text, or nothing.
std::optional<std::string> gtk_create_tray(const TraySpec& spec);

}  // namespace nubo
