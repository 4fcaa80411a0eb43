/*
 * Builds the tray entry and turns its menu choices and clicks into an exit request, an opened
 * panel or a shown pet window. setup_tray gives the platform two handlers that pass events to the
 * functions below. Both hold a reference to the platform, so it must outlive them.
 */
#include "tray.h"

namespace nubo {

std::optional<std::string> setup_tray(Platform& platform, OpenPanel open_panel) {
  TrayMenuItem quit{"quit", "退出", true};
  TrayMenuItem show{"show", "显示宠物", true};
  TrayMenuItem panel{"panel", "打开面板", true};
  TraySpec spec;
  spec.items = {std::move(show), std::move(panel), std::move(quit)};
  spec.on_menu = [&platform, open = std::move(open_panel)](std::string_view id) {
    handle_tray_menu(platform, open, id);
  };
  spec.on_click = [&platform](const TrayEvent& e) { handle_tray_click(platform, e); };
  return platform.create_tray(std::move(spec));
}

void handle_tray_menu(Platform& platform, const OpenPanel& open_panel, std::string_view item_id) {
  if (item_id == "quit") {
    platform.request_exit(0);
  } else if (item_id == "show") {
    show_pet_window(platform);
  } else if (item_id == "panel") {
    // The callback may be empty, and calling an empty std::function would throw.
    if (open_panel) open_panel();
  }
}

void handle_tray_click(Platform& platform, const TrayEvent& event) {
  // Press and release alike: showing a visible window changes nothing.
  if (event.kind == TrayEvent::Kind::Click && event.button == TrayEvent::Button::Left) {
    show_pet_window(platform);
  }
}

void show_pet_window(Platform& platform) {
  if (!platform.has_window("pet")) return;
  platform.show("pet");
}

}  // namespace nubo
