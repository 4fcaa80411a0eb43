// The status-bar entry: "显示宠物" shows the pet window again, "打开面板" opens the panel with the
// keyboard focus (the keyboard's way to the panel), "退出" quits.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace nubo {

// What opens the panel; main thread only.
using OpenPanel = std::function<void()>;

// Builds the entry with its menu and handlers. Returns the first error, or nothing on success.
std::optional<std::string> setup_tray(Platform& platform, OpenPanel open_panel);

// The entry's handlers, main thread only.
void handle_tray_menu(Platform& platform, const OpenPanel& open_panel, std::string_view item_id);
void handle_tray_click(Platform& platform, const TrayEvent& event);
// Shows the pet window if it still exists; its place, size and focus stay as they are.
void show_pet_window(Platform& platform);

}  // namespace nubo
