#include "permissions.h"

#include <algorithm>
#include <array>

namespace nubo {

namespace {

// Labels of the windows whose pages the set covers.
constexpr std::array<std::string_view, 2> kGrantedLabels{"pet", "panel"};

struct Op {
  std::string_view service;
  std::string_view op;
  bool granted;  // false: known to the bridge, but never open to pages
};

// Every platform operation the bridge knows. Reading this table is reading the contract.
constexpr Op kOps[] = {
    // Windows: read-only queries, and show, hide, move, resize and drag of the caller's window.
    {"window", "outer_position", true},
    {"window", "outer_size", true},
    {"window", "inner_size", true},
    {"window", "scale_factor", true},
    {"window", "current_monitor", true},
    {"window", "available_monitors", true},
    {"window", "cursor_position", true},
    {"window", "is_visible", true},
    {"window", "start_dragging", true},
    {"window", "show", true},
    {"window", "hide", true},
    {"window", "set_position", true},
    {"window", "set_size", true},
    // Which parts of the caller's window take the pointer (the pet's transparent pixels do not).
    {"window", "set_input_region", true},
    // The pet window is transparent from creation; pages may not change a window's background.
    {"window", "set_background_color", false},
    // Events between pages.
    {"events", "emit", true},
    {"events", "emit_to", true},
    // HTTP request proxy (its own address scope applies on top).
    {"http", "fetch", true},
    {"http", "cancel", true},
    // Key-value store files in the data folder.
    {"store", "load", true},
    {"store", "get", true},
    {"store", "set", true},
    {"store", "has", true},
    {"store", "delete", true},
    {"store", "keys", true},
    {"store", "save", true},
    // The system's secret store.
    {"secret", "get", true},
    {"secret", "set", true},
    {"secret", "delete", true},
    // URL opener (http and https only).
    {"opener", "open_url", true},
};

bool granted_label(std::optional<std::string_view> label) {
  return label &&
         std::find(kGrantedLabels.begin(), kGrantedLabels.end(), *label) != kGrantedLabels.end();
}

}  // namespace

Permission check_service_op(std::optional<std::string_view> label, std::string_view service,
                            std::string_view op) {
  const auto* it = std::find_if(std::begin(kOps), std::end(kOps),
                                [&](const Op& o) { return o.service == service && o.op == op; });
  if (it == std::end(kOps)) return Permission::Unknown;
  return it->granted && granted_label(label) ? Permission::Allowed : Permission::Refused;
}

bool command_allowed(std::optional<std::string_view> label) { return granted_label(label); }

std::string permission_error(std::string_view operation) {
  return "not allowed: " + std::string(operation);
}

}  // namespace nubo
