// What travels between the bridge (which page called, is it allowed) and the handlers of native
// commands. The bridge owns routing and permissions; handlers own argument decoding and work.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nubo {

struct CallResult {
  bool ok = true;
  nlohmann::json value;  // the answer when ok
  std::string error;     // the rejection text when not ok

  static CallResult answer(nlohmann::json v) { return {true, std::move(v), {}}; }
  static CallResult reject(std::string text) { return {false, nullptr, std::move(text)}; }
};

// Settles one page call. May be called from any thread, exactly once; the bridge carries the
// answer to the page on the main thread.
using Reply = std::function<void(CallResult)>;

// The page-call dispatcher for native commands ({"cmd": NAME, "args": {...}}). Called on the
// main thread inside the delivery of the page call. Returns false when it does not know the name
// (the bridge then rejects the call with its unknown-command text) and true when it took the
// call, in which case it calls `reply` exactly once, now or later, from any thread.
class CommandDispatcher {
 public:
  virtual ~CommandDispatcher() = default;
  virtual bool dispatch(std::string_view name, const nlohmann::json& args, Reply reply) = 0;
};

}  // namespace nubo
