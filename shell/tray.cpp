#include "tray.h"

namespace nubo {

std::optional<std::string> setup_tray(Platform&) { return std::nullopt; }

}  // namespace nubo
