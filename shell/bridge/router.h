// Routing of one page call: which view called (its label), is the call allowed for that label,
// which handler, decode the arguments, run, answer. Every call settles exactly once. Platform
// operations are dispatched from the table of bridge/operations.h.
//
// Message shapes (the page side is pages/bridge/core.ts):
//   {"cmd": NAME, "args": {...}}                  native command -> CommandDispatcher
//   {"service": NAME, "op": OP, "args": {...}}    operation of a group (window, http, store, ...)
// "args" may be left out (an empty object).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "call_result.h"
#include "platform/platform.h"

namespace nubo {

class BridgeRouter {
 public:
  BridgeRouter(CommandDispatcher& commands, Platform& platform, WindowQueries& windows,
               EventSink& events, HostCallRunner* host_calls)
      : commands_(commands),
        platform_(platform),
        windows_(windows),
        events_(events),
        host_calls_(host_calls) {}

  // `label`: the label of the calling view's window, nothing for a view the shell did not label.
  void route(std::optional<std::string_view> label, const nlohmann::json& message, Reply reply);
  // Same, from the message's JSON text (what the web view hands over).
  void route_text(std::optional<std::string_view> label, std::string_view message_json,
                  Reply reply);

 private:
  CommandDispatcher& commands_;
  Platform& platform_;
  WindowQueries& windows_;
  EventSink& events_;
  HostCallRunner* host_calls_;
};

}  // namespace nubo
