// Text from a service (a pet's name, an error message) for a terminal: control characters are
// written as visible escapes (\x1b, \n, \u009b), so a name cannot clear the screen, move the
// cursor or set the clipboard through an escape sequence. Everything else, Chinese text too, is
// kept as it is. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace nubo {

std::string terminal_text(std::string_view text);

}  // namespace nubo
