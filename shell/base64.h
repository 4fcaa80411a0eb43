// Standard base64 with padding, as the pages' btoa/atob speak it: how HTTP bodies cross the bridge,
// which carries JSON text only. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nubo {

std::string base64_encode(std::string_view bytes);
// Nothing when `text` is not canonical padded base64 (one text for each byte string).
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace nubo
