// The permission set of the pages: which platform operations and native commands the program's own
// windows may call, read from the grants of the bridge's table (bridge/operations.cpp), deny by
// default. A web view with no label (or one not in the set) gets nothing at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nubo {

enum class Permission {
  Allowed,
  Refused,  // a known operation the set does not grant to this caller
  Unknown,  // no such operation
};

Permission check_service_op(std::optional<std::string_view> label, std::string_view service,
                            std::string_view op);
Permission check_command(std::optional<std::string_view> label, std::string_view name);

// The rejection texts the pages see.
std::string permission_error(
    std::string_view operation);  // "not allowed: window.set_background_color"

}  // namespace nubo
