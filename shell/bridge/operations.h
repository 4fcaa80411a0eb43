// The bridge's contract in one table: every platform operation and every native command a page can
// name, one row each, with the windows whose pages may call it (deny by default); an operation's
// row also says how its arguments are decoded and who carries it out (a command decodes its own and
// runs in the command dispatcher). The router checks and dispatches from it, and the host calls
// dispatch their rows from it; reading operations.cpp is reading the contract.
//
// The table is constant; any thread may read it. Decoders record the first refused argument in
// their ArgReader (the shell's standard argument error) and never throw.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "args.h"
#include "call_result.h"
#include "platform/platform.h"

namespace nubo {

// The windows whose pages an operation is granted to, as a set of bits.
enum Grant : unsigned {
  kNoWindow = 0,  // known to the bridge, never open to pages
  kPetWindow = 1u << 0,
  kPanelWindow = 1u << 1,
  kBothWindows = kPetWindow | kPanelWindow,
};

// The grant bit of a window label; kNoWindow for a view outside the program's windows.
Grant grant_of(std::optional<std::string_view> label);

// What the operations the bridge carries out itself (windows, events) work on; main thread.
struct PageCall {
  std::string_view caller;  // the calling window's label
  Platform& platform;
  WindowQueries& windows;
  EventSink& events;
};

struct Operation {
  std::string_view service;
  std::string_view op;
  unsigned grants;
  // The arguments the handler gets, decoded and checked; refusals go to the reader.
  nlohmann::json (*decode)(ArgReader& in);
  // Exactly one of the two: the bridge's own handler, or a host call's (which runs
  // its work off the main thread). Each answers through `reply` exactly once.
  void (*on_page)(PageCall& call, const nlohmann::json& args, Reply& reply);
  HostCallHandler on_host;
};

std::span<const Operation> operations();
// Nothing when no row has this service and operation.
const Operation* find_operation(std::string_view service, std::string_view op);

// A native command ({"cmd": name}) and the windows whose pages may call it.
struct CommandRow {
  std::string_view name;
  unsigned grants;
};

std::span<const CommandRow> command_rows();
// Nothing when no row has this name (matched byte for byte).
const CommandRow* find_command(std::string_view name);

}  // namespace nubo
