#include "bridge/router.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>

#include "permissions.h"

namespace nubo {

namespace {

using nlohmann::json;

struct ArgError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string op_name(std::string_view service, std::string_view op) {
  return std::string(service) + "." + std::string(op);
}

// The standard argument error names the argument and the operation.
[[noreturn]] void bad_arg(std::string_view operation, std::string_view key,
                          std::string_view expected) {
  throw ArgError("invalid argument \"" + std::string(key) + "\" for " + std::string(operation) +
                 ": expected " + std::string(expected));
}

// A pixel value: any finite number in int range, rounded (pages compute physical pixels from
// logical ones and the device pixel ratio, which is not always whole).
int pixel_arg(const json& args, std::string_view operation, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) bad_arg(operation, key, "a number");
  double v = it->get<double>();
  if (!std::isfinite(v) || v < std::numeric_limits<int>::min() ||
      v > std::numeric_limits<int>::max())
    bad_arg(operation, key, "a finite number");
  return static_cast<int>(std::lround(v));
}

const std::string& string_arg(const json& args, std::string_view operation, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) bad_arg(operation, key, "a string");
  return it->get_ref<const std::string&>();
}

json payload_arg(const json& args) {
  auto it = args.find("payload");
  return it == args.end() ? json(nullptr) : *it;
}

// An input region: at most 256 rectangles [x, y, width, height] of whole pixels, none negative
// in size (a page's mask is a few dozen; more would only make the window system work harder).
std::vector<Rect> rects_arg(const json& args, std::string_view operation) {
  constexpr std::size_t kMaxRects = 256;
  auto it = args.find("rects");
  if (it == args.end() || !it->is_array() || it->size() > kMaxRects)
    bad_arg(operation, "rects", "an array of at most 256 [x, y, width, height]");
  std::vector<Rect> rects;
  for (const json& r : *it) {
    if (!r.is_array() || r.size() != 4)
      bad_arg(operation, "rects", "an array of at most 256 [x, y, width, height]");
    int v[4];
    for (int i = 0; i < 4; i++) {
      if (!r[i].is_number_integer() || r[i].get<std::int64_t>() < std::numeric_limits<int>::min() ||
          r[i].get<std::int64_t>() > std::numeric_limits<int>::max() || (i >= 2 && r[i] < 0))
        bad_arg(operation, "rects", "whole pixels, sizes not negative");
      v[i] = r[i].get<int>();
    }
    rects.push_back({{v[0], v[1]}, {v[2], v[3]}});
  }
  return rects;
}

json point_json(Point p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }
json monitor_json(const MonitorInfo& m) {
  return {
      {"position", point_json(m.position)},
      {"size", size_json(m.size)},
      {"scaleFactor", m.scale_factor},
      {"workArea",
       {{"position", point_json(m.work_area.position)}, {"size", size_json(m.work_area.size)}}}};
}

// Settles a call at most once, whatever a handler does with the copies it was given.
Reply once(Reply reply) {
  auto settled = std::make_shared<std::atomic<bool>>(false);
  return [reply = std::move(reply), settled](CallResult r) {
    if (!settled->exchange(true)) reply(std::move(r));
  };
}

}  // namespace

void BridgeRouter::route_text(std::optional<std::string_view> label, std::string_view message_json,
                              Reply reply) {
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
    if (!command_allowed(label)) {
      reply(CallResult::reject(permission_error(name)));
      return;
    }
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
  switch (check_service_op(label, svc, o)) {
    case Permission::Unknown:
      reply(CallResult::reject("unknown service operation: " + operation));
      return;
    case Permission::Refused:
      reply(CallResult::reject(permission_error(operation)));
      return;
    case Permission::Allowed:
      break;
  }
  // Past the permission check the caller has a label.
  try {
    if (svc == "window") {
      window_op(*label, o, *args, reply);
    } else if (svc == "events") {
      events_op(o, *args, reply);
    } else if (!services_ || !services_->handle(*label, svc, o, *args, reply)) {
      reply(CallResult::reject("service unavailable: " + operation));
    }
  } catch (const ArgError& e) {
    reply(CallResult::reject(e.what()));
  } catch (const std::exception& e) {
    reply(CallResult::reject(operation + " failed: " + e.what()));
  }
}

void BridgeRouter::window_op(std::string_view label, std::string_view op, const json& args,
                             Reply& reply) {
  const std::string operation = op_name("window", op);
  // Decode first: a bad argument fails the call before anything happens.
  Point position;
  Size size;
  if (op == "set_position")
    position = {pixel_arg(args, operation, "x"), pixel_arg(args, operation, "y")};
  if (op == "set_size") {
    size = {pixel_arg(args, operation, "width"), pixel_arg(args, operation, "height")};
    if (size.width <= 0 || size.height <= 0)
      bad_arg(operation, size.width <= 0 ? "width" : "height", "a positive size");
  }

  std::vector<Rect> region;
  if (op == "set_input_region") region = rects_arg(args, operation);

  if (!platform_.has_window(label)) {
    reply(CallResult::reject(operation + " failed: the window \"" + std::string(label) +
                             "\" no longer exists"));
    return;
  }
  auto answer = [&](const auto& value, auto to_json) {
    if (value)
      reply(CallResult::answer(to_json(*value)));
    else
      reply(CallResult::reject(operation + " failed: the window \"" + std::string(label) +
                               "\" cannot say"));
  };
  auto same = [](const auto& v) { return json(v); };

  if (op == "outer_position") return answer(windows_.outer_position(label), point_json);
  if (op == "outer_size") return answer(windows_.outer_size(label), size_json);
  if (op == "inner_size") return answer(windows_.inner_size(label), size_json);
  if (op == "scale_factor") return answer(windows_.scale_factor(label), same);
  if (op == "is_visible") return answer(windows_.is_visible(label), same);
  if (op == "current_monitor") {
    return answer(windows_.current_monitor(label), [](const std::optional<MonitorInfo>& m) -> json {
      return m ? monitor_json(*m) : json(nullptr);
    });
  }
  if (op == "available_monitors") {
    json list = json::array();
    for (const MonitorInfo& m : windows_.monitors()) list.push_back(monitor_json(m));
    return reply(CallResult::answer(std::move(list)));
  }
  if (op == "cursor_position") return answer(windows_.cursor_position(), point_json);
  // Changes answer null; like the native commands, a window request that fails is ignored.
  if (op == "start_dragging")
    (void)windows_.start_dragging(label);
  else if (op == "show")
    (void)platform_.show(label);
  else if (op == "hide")
    (void)platform_.hide(label);
  else if (op == "set_position")
    (void)platform_.set_outer_position(label, position);
  else if (op == "set_size")
    (void)platform_.set_size(label, size, Unit::Physical);
  else if (op == "set_input_region")
    (void)windows_.set_input_region(label, region);
  else {
    reply(CallResult::reject("unknown service operation: " + operation));
    return;
  }
  reply(CallResult::answer(nullptr));
}

void BridgeRouter::events_op(std::string_view op, const json& args, Reply& reply) {
  const std::string operation = op_name("events", op);
  const std::string& event = string_arg(args, operation, "event");
  if (event.empty()) bad_arg(operation, "event", "a non-empty string");
  if (op == "emit") {
    events_.deliver(std::nullopt, event, payload_arg(args));
  } else if (op == "emit_to") {
    const std::string& target = string_arg(args, operation, "target");
    events_.deliver(target, event, payload_arg(args));
  } else {
    reply(CallResult::reject("unknown service operation: " + operation));
    return;
  }
  reply(CallResult::answer(nullptr));
}

}  // namespace nubo
