#include "platform/gtk/tray_gtk.h"

namespace nubo {

std::optional<std::string> gtk_create_tray(const TraySpec&) { return std::nullopt; }

}  // namespace nubo
