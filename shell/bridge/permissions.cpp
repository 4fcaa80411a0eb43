/*
 * Turns the grants in the tables into a verdict for one caller. The row is looked up first, so a
 * name without a row is Unknown even to a view without a label.
 */
#include "bridge/permissions.h"

#include "bridge/operations.h"

namespace nubo {

namespace {
Permission granted(std::optional<std::string_view> label, unsigned grants) {
  const Grant caller = grant_of(label);
  // The panel's bit is 2: grants of 3 let it through, grants of 1 do not.
  return caller != kNoWindow && (grants & caller) ? Permission::Allowed : Permission::Refused;
}
}  // namespace

Permission check_service_op(std::optional<std::string_view> label, std::string_view service,
                            std::string_view op) {
  const Operation* row = find_operation(service, op);
  return row ? granted(label, row->grants) : Permission::Unknown;
}

Permission check_command(std::optional<std::string_view> label, std::string_view name) {
  const CommandRow* row = find_command(name);
  return row ? granted(label, row->grants) : Permission::Unknown;
}

std::string permission_error(std::string_view operation) {
  return "not allowed: " + std::string(operation);
}

}  // namespace nubo
