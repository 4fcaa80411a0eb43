// The page-call dispatcher of the native commands: toggle_pet_panel, close_pet_panel,
// move_pet_window, quit_app, check_local_server, detect_local_llm, detect_nubo_server.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app_state.h"
#include "call_result.h"
#include "platform/platform.h"

namespace nubo {

// The dispatcher keeps references to both; they outlive it (they live as long as the process).
std::unique_ptr<CommandDispatcher> make_command_dispatcher(Platform& platform, AppState& state);

// Where the panel goes for a pet window at (pet_x, pet_y) of outer size pet_w x pet_h, all in
// physical pixels, on a display of this scale factor: centred horizontally on the pet, 8 logical
// pixels above it when that stays at or below y = 0 of the desktop, otherwise 8 below it.
// Given the work area of the monitor that holds the pet, that result stands whenever it lies
// inside the work area. Otherwise the panel goes above the pet when it fits there, below it when
// it fits there, and beside the pet (the side with more room) when neither fits: a window manager
// would pull a panel that sticks out of the work area back over the pet.
struct PanelPlacement {
  Point position;  // physical
  Size size;       // physical
};
PanelPlacement place_panel(std::int32_t pet_x, std::int32_t pet_y, std::uint32_t pet_w,
                           std::uint32_t pet_h, double scale,
                           std::optional<Rect> work_area = std::nullopt);

// Opens the panel for a keyboard user (the tray's "open panel" item): beside the pet as a click
// on the pet places it, or where it last stood when the pet window is gone, then shown with the
// keyboard focus. An open panel is brought forward and focused again. Main thread only.
void open_panel(Platform& platform, WindowQueries& queries, AppState& state);

// Sets a window's size and then its outer position. Main thread only; a failed request does not
// stop the next one.
void set_window_rect(Platform& platform, std::string_view label, Point position, Size size,
                     Unit size_unit);

}  // namespace nubo
