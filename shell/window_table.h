// The program's two windows, compiled in, and the one native rule about their events: the panel
// cannot be closed, only hidden.
#pragma once

#include <span>
#include <string_view>

#include "app_state.h"
#include "platform/platform.h"

namespace nubo {

inline constexpr std::string_view kPetLabel = "pet";
inline constexpr std::string_view kPanelLabel = "panel";

struct WindowSpec {
  std::string_view label;
  std::string_view page;  // app-relative path of the embedded page
  Point position;         // logical pixels, outer position
  Size size;              // logical pixels, inner size
  bool visible_at_start;
  bool transparent;  // window and web view fully transparent (alpha 0 background)
  bool decorations;
  bool shadow;
  bool always_on_top;
  bool resizable;
  bool skip_taskbar;
  bool focus_on_create;
};

// In creation order: the pet window first, then the panel window.
std::span<const WindowSpec> window_table();

// What the shell reports about a window to the window-event listener.
struct WindowEvent {
  enum class Kind { CloseRequested, Moved, Resized, Focused, Destroyed, Other } kind = Kind::Other;
  // Set by a listener that refuses a pending close request; the shell then keeps the window.
  bool close_refused = false;
};

// The window-event listener registered at start-up. Called on the main thread for every event of
// every window. Refuses a close request of the panel, records that the panel is no longer shown
// by a click on the pet, and hides it; every other event is left to the shell.
void on_panel_close_request(Platform& platform, AppState& state, std::string_view label,
                            WindowEvent& event);

}  // namespace nubo
