// The status-bar entry: "显示宠物" shows the pet window again, "退出" quits.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace nubo {

// Builds the entry with its menu and handlers. Returns the first error, or nothing on success.
std::optional<std::string> setup_tray(Platform& platform);

}  // namespace nubo
