/*
 * Pins the verdicts for concrete callers: window operations and other services in a parameterised
 * suite, native commands in a loop, and the wording of a refusal. The checks only read constant
 * tables, so no router or platform is set up. Refused and Unknown are kept apart throughout
 * because the router words the two rejections differently.
 */
#include "bridge/permissions.h"

#include <gtest/gtest.h>

namespace {

using nubo::Permission;
using Label = std::optional<std::string_view>;

// Holds views and pointers, not copies; that works because every value below is a string literal,
// which lives as long as the program.
struct Case {
  Label label;
  const char* service;
  const char* op;
  Permission expected;
};

// Names each case readably in test listings (and in ctest's names for them).
void PrintTo(const Case& c, std::ostream* os) {
  *os << (c.label ? std::string(*c.label) : "<no label>") << ' ' << c.service << '.' << c.op;
}

// Each Case runs as a test of its own, so one wrong verdict does not hide the others.
class PermissionSet : public ::testing::TestWithParam<Case> {};

TEST_P(PermissionSet, DecidesPerLabelAndOperation) {
  const auto& c = GetParam();
  // The label is spelled out because an optional cannot be streamed, and so that a missing label
  // reads differently from an empty one.
  EXPECT_EQ(nubo::check_service_op(c.label, c.service, c.op), c.expected)
      << (c.label ? std::string(*c.label) : "<no label>") << " " << c.service << "." << c.op;
}

// "Pet" is refused although "pet" is allowed: labels are compared with their case. An empty
// service and operation match no row, so they are Unknown and not merely refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PermissionSet,
    ::testing::Values(Case{"pet", "window", "outer_position", Permission::Allowed},
                      Case{"panel", "window", "set_size", Permission::Allowed},
                      Case{"pet", "window", "start_dragging", Permission::Allowed},
                      Case{"panel", "events", "emit_to", Permission::Allowed},
                      Case{"pet", "http", "fetch", Permission::Allowed},
                      Case{"panel", "store", "save", Permission::Allowed},
                      Case{"panel", "secret", "get", Permission::Allowed},
                      Case{"pet", "opener", "open_url", Permission::Allowed},
                      // the set refuses these to every page
                      Case{"pet", "window", "set_background_color", Permission::Refused},
                      Case{"panel", "window", "set_background_color", Permission::Refused},
                      // views outside the set get nothing
                      Case{std::nullopt, "window", "outer_position", Permission::Refused},
                      Case{"", "store", "get", Permission::Refused},
                      Case{"Pet", "events", "emit", Permission::Refused},
                      Case{"devtools", "http", "fetch", Permission::Refused},
                      // not operations at all
                      Case{"pet", "window", "close", Permission::Unknown},
                      Case{"pet", "window", "set_focus", Permission::Unknown},
                      Case{"panel", "fs", "read", Permission::Unknown},
                      Case{"panel", "", "", Permission::Unknown}));

// Most commands appear with both an allowed and a refused caller. "other" gets Refused for a known
// command, while "Toggle_pet_panel" is Unknown even to the pet, since one capital letter makes it
// a different name.
TEST(PermissionSetCommands, EachCommandIsOpenOnlyToTheWindowWhosePageCallsIt) {
  const struct {
    Label label;
    const char* name;
    Permission expected;
  } cases[] = {
      {"pet", "toggle_pet_panel", Permission::Allowed},
      {"pet", "move_pet_window", Permission::Allowed},
      {"panel", "close_pet_panel", Permission::Allowed},
      {"panel", "quit_app", Permission::Allowed},
      {"panel", "check_local_server", Permission::Allowed},
      {"panel", "detect_local_llm", Permission::Allowed},
      {"panel", "detect_nubo_server", Permission::Allowed},
      // a turned pet page cannot quit the program or probe the machine; the panel cannot move
      // the pet
      {"pet", "quit_app", Permission::Refused},
      {"pet", "check_local_server", Permission::Refused},
      {"pet", "detect_local_llm", Permission::Refused},
      {"panel", "move_pet_window", Permission::Refused},
      {"panel", "toggle_pet_panel", Permission::Refused},
      {std::nullopt, "toggle_pet_panel", Permission::Refused},
      {"other", "close_pet_panel", Permission::Refused},
      {"pet", "Toggle_pet_panel", Permission::Unknown},
      {"panel", "open_file", Permission::Unknown},
  };
  // EXPECT lets the loop go on after a mismatch, so one run shows every wrong row.
  for (const auto& c : cases)
    EXPECT_EQ(nubo::check_command(c.label, c.name), c.expected)
        << (c.label ? std::string(*c.label) : "<no label>") << " " << c.name;
}

// Compared as a whole, since pages receive exactly this text.
TEST(PermissionSetCommands, ErrorNamesTheOperation) {
  EXPECT_EQ(nubo::permission_error("window.set_background_color"),
            "not allowed: window.set_background_color");
}

}  // namespace
