// The program's two windows, compiled in, and the native rules about their events: the panel
// cannot be closed, only hidden, and the pages hear of every move.
#pragma once

#include <span>
#include <string_view>

#include "app_state.h"
#include "platform/platform.h"

namespace nubo {

inline constexpr std::string_view kPetLabel = "pet";
inline constexpr std::string_view kPanelLabel = "panel";
// Their sizes in logical pixels; the commands place them at these sizes too. The build defines
// them from shell/window_sizes.json, which the pet page reads as well.
inline constexpr Size kPetSize{NUBO_PET_WIDTH, NUBO_PET_HEIGHT};
inline constexpr Size kPanelSize{NUBO_PANEL_WIDTH, NUBO_PANEL_HEIGHT};

// In creation order: the pet window first, then the panel window.
std::span<const WindowSpec> window_table();

// The panel's close rule (main thread): refuses a close request of the panel, records that the
// panel is no longer shown by a click on the pet, and hides it; every other event is left alone.
void on_panel_close_request(Platform& platform, AppState& state, std::string_view label,
                            WindowEvent& event);

// The event sent to every page when a window of the program moved; payload {label, x, y}
// (outer position, physical pixels).
inline constexpr std::string_view kWindowMovedEvent = "nubo://window-moved";

// The window-event listener registered at start-up (main thread, every event of every window):
// the panel's close rule above, and every move of a window told to every page as
// kWindowMovedEvent with the window's label and new outer position.
void on_window_event(Platform& platform, EventSink& pages, AppState& state, std::string_view label,
                     WindowEvent& event);

}  // namespace nubo
