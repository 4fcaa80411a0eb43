// What travels between the bridge (which page called, is it allowed, which row, its arguments)
// and the code that carries a call out: the answer, and the two kinds of handler the bridge hands
// calls to. It sits below the platform seam so that the seam, the bridge and the handlers can all
// name it without naming each other.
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

class HostCalls;

// A host call's handler (the groups "http", "store", "secret" and "opener": work the bridge hands
// off the main thread to the machine) as a row of the bridge's table binds it: it gets the
// caller's label and the arguments its row decoded, and answers through `reply`.
using HostCallHandler = void (HostCalls::*)(std::string_view caller, nlohmann::json args,
                                            Reply reply);

// What runs those handlers for the bridge. Called on the main thread, after the permission check
// and the decoding; answers through `reply`, from any thread. Returns false, without calling
// `reply`, when it cannot run that handler.
class HostCallRunner {
 public:
  virtual ~HostCallRunner() = default;
  virtual bool run(HostCallHandler handler, std::string_view caller, nlohmann::json args,
                   Reply reply) = 0;
};

}  // namespace nubo
