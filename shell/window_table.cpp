#include "window_table.h"

#include <array>

namespace nubo {

namespace {

constexpr std::array<WindowSpec, 2> kWindows{{
    {.label = kPetLabel,
     .page = "/",
     .title = "nubo 宠物",
     .position = {100, 100},
     .size = kPetSize,
     .visible_at_start = true,
     .transparent = true,
     .decorations = false,
     .shadow = false,
     .always_on_top = true,
     .resizable = false,
     .skip_taskbar = true,
     .focus_on_create = true,
     .placed_by_page = true},
    {.label = kPanelLabel,
     .page = "/panel",
     .title = "nubo 面板",
     .position = {100, 100},
     .size = kPanelSize,
     .visible_at_start = false,
     .transparent = false,
     .decorations = false,
     .shadow = true,
     .always_on_top = true,
     .resizable = true,
     .skip_taskbar = true,
     .focus_on_create = true,
     .page_after_first_frame = true,
     .seen_once_painted = true},
}};

}  // namespace

std::span<const WindowSpec> window_table() { return kWindows; }

void on_panel_close_request(Platform& platform, AppState& state, std::string_view label,
                            WindowEvent& event) {
  if (event.kind != WindowEvent::Kind::CloseRequested || label != kPanelLabel) return;
  // The panel keeps its page loaded for the program's whole life, so it is hidden, never closed.
  event.close_refused = true;
  // The next click on the pet must show the panel again, which it does when this is false.
  state.panel_visible.store(false, std::memory_order_release);
  (void)platform.hide(kPanelLabel);  // a failed hide changes nothing the user relies on
}

void on_window_event(Platform& platform, EventSink& pages, AppState& state, std::string_view label,
                     WindowEvent& event) {
  on_panel_close_request(platform, state, label, event);
  if (event.kind == WindowEvent::Kind::Moved) {
    pages.deliver(
        std::nullopt, kWindowMovedEvent,
        {{"label", std::string(label)}, {"x", event.position.x}, {"y", event.position.y}});
  }
}

}  // namespace nubo
