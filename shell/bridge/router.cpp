/*
 * Takes one page message from JSON to its answer: check the shape, choose between command and
 * service operation, check the caller's permission, then hand over to the dispatcher, the host
 * call runner or the row's page handler. Each stage that finds a fault rejects the call and
 * returns, so no handler runs for a bad call. The reply is wrapped before anything else, so later
 * stages may reject without knowing whether a handler has already answered.
 */
#include "bridge/router.h"

#include <atomic>
#include <memory>

#include "args.h"
#include "bridge/operations.h"
#include "bridge/permissions.h"

namespace nubo {

namespace {

using nlohmann::json;

std::string op_name(std::string_view service, std::string_view op) {
  return std::string(service) + "." + std::string(op);
}

// Settles a call at most once, whatever a handler does with the copies it was given.
Reply once(Reply reply) {
  // All copies of the returned reply share this flag. It is atomic because host calls may answer
  // from a worker thread; exchange returns the old value, so only the first answer sees false and
  // gets through.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  return [reply = std::move(reply), settled](CallResult r) {
    if (!settled->exchange(true)) reply(std::move(r));
  };
}

// Answers a call the permission set does not let through, naming it; true when it did.
bool refused(Permission permission, const char* unknown, const std::string& name, Reply& reply) {
  if (permission == Permission::Allowed) return false;
  reply(CallResult::reject(permission == Permission::Unknown ? unknown + name
                                                             : permission_error(name)));
  return true;
}

}  // namespace

void BridgeRouter::route_text(std::optional<std::string_view> label, std::string_view message_json,
                              Reply reply) {
  // With exceptions off, bad text gives a discarded value that can be tested, not a throw out of
  // the router.
  json message = json::parse(message_json, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) {
    reply(CallResult::reject("malformed bridge message: not JSON"));
    return;
  }
  route(label, message, std::move(reply));
}

void BridgeRouter::route(std::optional<std::string_view> label, const json& message,
                         Reply reply_in) {
  Reply reply = once(std::move(reply_in));
  if (!message.is_object()) {
    reply(CallResult::reject(
        "malformed bridge message: expected an object {cmd, args} or {service, op, args}"));
    return;
  }
  // Static, so the pointer below has something lasting to refer to when "args" is absent or null.
  static const json kNoArgs = json::object();
  const json* args = &kNoArgs;
  if (auto it = message.find("args"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) {
      reply(CallResult::reject("malformed bridge message: \"args\" must be an object"));
      return;
    }
    args = &*it;
  }

  const auto cmd = message.find("cmd");
  const auto service = message.find("service");
  // The two sides are equal when both keys are present or both are missing; only one of the two
  // passes.
  if ((cmd != message.end()) == (service != message.end())) {
    reply(CallResult::reject(
        "malformed bridge message: expected exactly one of \"cmd\" or \"service\""));
    return;
  }

  if (cmd != message.end()) {
    if (!cmd->is_string() || cmd->get_ref<const std::string&>().empty()) {
      reply(CallResult::reject("malformed bridge message: \"cmd\" must be a non-empty string"));
      return;
    }
    const auto& name = cmd->get_ref<const std::string&>();
    if (refused(check_command(label, name), "unknown command: ", name, reply)) return;
    // The dispatcher takes its reply by move, so it gets a copy; the original is still needed if
    // it returns false or throws.
    Reply keep = reply;
    try {
      if (!commands_.dispatch(name, *args, std::move(keep)))
        reply(CallResult::reject("unknown command: " + name));
    } catch (const std::exception& e) {
      reply(CallResult::reject(name + " failed: " + e.what()));
    }
    return;
  }

  const auto op = message.find("op");
  if (!service->is_string() || op == message.end() || !op->is_string()) {
    reply(CallResult::reject("malformed bridge message: \"service\" and \"op\" must be strings"));
    return;
  }
  const auto& svc = service->get_ref<const std::string&>();
  const auto& o = op->get_ref<const std::string&>();
  const std::string operation = op_name(svc, o);
  const Operation* row = find_operation(svc, o);
  // Also guards the null row: a row that was not found is Unknown, which is answered here, so
  // `row` can be dereferenced below.
  if (refused(check_service_op(label, svc, o), "unknown service operation: ", operation, reply))
    return;
  // Past the permission check the caller has a label.
  try {
    // Decode first: a bad argument fails the call before anything happens.
    ArgReader in(svc, o, *args);
    json decoded = row->decode(in);
    if (in.failed()) return reply(CallResult::reject(in.error()));
    if (row->on_host) {
      // A missing runner and one that declines the handler look the same to the page.
      if (!host_calls_ || !host_calls_->run(row->on_host, *label, std::move(decoded), reply))
        reply(CallResult::reject("service unavailable: " + operation));
      return;
    }
    // The call, the decoded arguments and the reply are locals here. A page handler that answers
    // after it returns must keep its own copies.
    PageCall call{*label, platform_, windows_, events_};
    row->on_page(call, decoded, reply);
  } catch (const std::exception& e) {
    // If the handler had already answered before it threw, this rejection is dropped by once().
    reply(CallResult::reject(operation + " failed: " + e.what()));
  }
}

}  // namespace nubo
