#include "bridge/permissions.h"

#include "bridge/operations.h"

namespace nubo {

Permission check_service_op(std::optional<std::string_view> label, std::string_view service,
                            std::string_view op) {
  const Operation* row = find_operation(service, op);
  if (!row) return Permission::Unknown;
  const Grant caller = grant_of(label);
  return caller != kNoWindow && (row->grants & caller) ? Permission::Allowed : Permission::Refused;
}

bool command_allowed(std::optional<std::string_view> label) { return grant_of(label) != kNoWindow; }

std::string permission_error(std::string_view operation) {
  return "not allowed: " + std::string(operation);
}

}  // namespace nubo
