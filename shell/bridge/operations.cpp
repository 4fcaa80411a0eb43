#include "bridge/operations.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "base64.h"
#include "host/host_calls.h"
#include "host/kv_files.h"
#include "window_table.h"

namespace nubo {

namespace {

using json = nlohmann::json;

// --- decoders -------------------------------------------------------------------------------

json no_args(ArgReader&) { return json::object(); }

json point_args(ArgReader& in) {
  auto x = in.pixel("x");
  auto y = in.pixel("y");
  return in.failed() ? json() : json{{"x", *x}, {"y", *y}};
}

json size_args(ArgReader& in) {
  auto width = in.pixel("width");
  auto height = in.pixel("height");
  if (in.failed()) return {};
  if (*width <= 0 || *height <= 0) {
    in.fail(*width <= 0 ? "width" : "height", "expected a positive size");
    return {};
  }
  return {{"width", *width}, {"height", *height}};
}

// An input region: at most 256 rectangles [x, y, width, height] of whole pixels, none negative
// in size (a page's mask is a few dozen; more would only make the window system work harder).
json rects_args(ArgReader& in) {
  constexpr std::size_t kMaxRects = 256;
  const json* rects = in.any("rects");
  if (in.failed()) return {};
  if (!rects->is_array() || rects->size() > kMaxRects) {
    in.fail("rects", "expected an array of at most 256 [x, y, width, height]");
    return {};
  }
  for (const json& r : *rects) {
    if (!r.is_array() || r.size() != 4) {
      in.fail("rects", "expected an array of at most 256 [x, y, width, height]");
      return {};
    }
    for (int i = 0; i < 4; i++) {
      if (!r[i].is_number_integer() || r[i].get<std::int64_t>() < std::numeric_limits<int>::min() ||
          r[i].get<std::int64_t>() > std::numeric_limits<int>::max() || (i >= 2 && r[i] < 0)) {
        in.fail("rects", "expected whole pixels, sizes not negative");
        return {};
      }
    }
  }
  return {{"rects", *rects}};
}

json event_args(ArgReader& in) {
  const std::string* event = in.str("event");
  if (event && event->empty()) in.fail("event", "expected a non-empty string");
  if (in.failed()) return {};
  const json* payload = in.optional("payload");
  return {{"event", *event}, {"payload", payload ? *payload : json()}};
}

json event_to_args(ArgReader& in) {
  json args = event_args(in);
  const std::string* target = in.str("target");
  if (in.failed()) return {};
  args["target"] = *target;
  return args;
}

// A request's id: the page's own text, made unique across reloads of the page (a new load must not
// meet the ids of the one before it).
const std::string* request_id(ArgReader& in) {
  const std::string* id = in.str("id");
  if (id && (id->empty() || id->size() > 100)) in.fail("id", "expected 1 to 100 characters");
  return id;
}

json http_fetch_args(ArgReader& in) {
  const std::string* id = request_id(in);
  const std::string* method = in.str("method");
  const std::string* url = in.str("url");
  const json* headers = in.any("headers");
  const json* body = in.any("body");
  if (in.failed()) return {};
  if (!headers->is_array()) in.fail("headers", "expected an array of [name, value] pairs");
  if (in.failed()) return {};
  for (const json& pair : *headers) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      in.fail("headers", "expected an array of [name, value] pairs of strings");
      return {};
    }
  }
  json bytes;  // null: no body
  if (!body->is_null()) {
    if (!body->is_string()) {
      in.fail("body", "expected a base64 string or null");
      return {};
    }
    std::optional<std::string> decoded = base64_decode(body->get_ref<const std::string&>());
    if (!decoded) {
      in.fail("body", "not valid base64");
      return {};
    }
    bytes = std::move(*decoded);
  }
  return {{"id", *id}, {"method", *method}, {"url", *url}, {"headers", *headers}, {"body", bytes}};
}

json http_cancel_args(ArgReader& in) {
  const std::string* id = request_id(in);
  return in.failed() ? json() : json{{"id", *id}};
}

// A key-value file's name, then (when `keyed`) the key and (when `valued`) any value.
template <bool keyed, bool valued>
json store_args(ArgReader& in) {
  const std::string* name = in.str("name");
  if (name)
    if (auto problem = kv_file_name_problem(*name)) in.fail("name", *problem);
  const std::string* key = keyed ? in.str("key") : nullptr;
  const json* value = valued ? in.any("value") : nullptr;
  if (in.failed()) return {};
  json args{{"name", *name}};
  if (key) args["key"] = *key;
  if (value) args["value"] = *value;
  return args;
}

template <bool valued>
json secret_args(ArgReader& in) {
  const std::string* key = in.str("key");
  if (key && (key->empty() || key->size() > 256)) in.fail("key", "expected 1 to 256 characters");
  const std::string* value = valued ? in.str("value") : nullptr;
  if (in.failed()) return {};
  json args{{"key", *key}};
  if (value) args["value"] = *value;
  return args;
}

json url_args(ArgReader& in) {
  const std::string* url = in.str("url");
  return in.failed() ? json() : json{{"url", *url}};
}

// --- the operations the bridge carries out itself -------------------------------------------

json point_json(Point p) { return {{"x", p.x}, {"y", p.y}}; }
json size_json(Size s) { return {{"width", s.width}, {"height", s.height}}; }

std::string failed_text(const PageCall& call, std::string_view op, std::string_view why) {
  return "window." + std::string(op) + " failed: the window \"" + std::string(call.caller) + "\" " +
         std::string(why);
}

// A query of the caller's own window, answered with what it says.
template <auto query, auto to_json>
void window_query(PageCall& call, const json&, Reply& reply, std::string_view op) {
  if (!call.platform.has_window(call.caller))
    return reply(CallResult::reject(failed_text(call, op, "no longer exists")));
  if (auto value = (call.windows.*query)(call.caller))
    reply(CallResult::answer(to_json(*value)));
  else
    reply(CallResult::reject(failed_text(call, op, "cannot say")));
}

// A change of the caller's own window; like the native commands, a request that fails is ignored
// and the call answers null.
template <typename Change>
void window_change(PageCall& call, Reply& reply, std::string_view op, Change change) {
  if (!call.platform.has_window(call.caller))
    return reply(CallResult::reject(failed_text(call, op, "no longer exists")));
  change();
  reply(CallResult::answer(nullptr));
}

json same(const auto& v) { return json(v); }
json one_monitor(const MonitorInfo& m) {
  return {
      {"position", point_json(m.position)},
      {"size", size_json(m.size)},
      {"scaleFactor", m.scale_factor},
      {"workArea",
       {{"position", point_json(m.work_area.position)}, {"size", size_json(m.work_area.size)}}}};
}
json monitor_json(const std::optional<MonitorInfo>& m) { return m ? one_monitor(*m) : json(); }

#define NUBO_QUERY(name, to_json)                                \
  [](PageCall& c, const json& a, Reply& r) {                     \
    window_query<&WindowQueries::name, to_json>(c, a, r, #name); \
  }

void available_monitors(PageCall& c, const json&, Reply& r) {
  if (!c.platform.has_window(c.caller))
    return r(CallResult::reject(failed_text(c, "available_monitors", "no longer exists")));
  json list = json::array();
  for (const MonitorInfo& m : c.windows.monitors()) list.push_back(one_monitor(m));
  r(CallResult::answer(std::move(list)));
}
void cursor_position(PageCall& c, const json&, Reply& r) {
  if (!c.platform.has_window(c.caller))
    return r(CallResult::reject(failed_text(c, "cursor_position", "no longer exists")));
  if (auto at = c.windows.cursor_position())
    r(CallResult::answer(point_json(*at)));
  else
    r(CallResult::reject(failed_text(c, "cursor_position", "cannot say")));
}
void set_input_region(PageCall& c, const json& a, Reply& r) {
  std::vector<Rect> rects;
  for (const json& v : a["rects"])
    rects.push_back({{v[0].get<int>(), v[1].get<int>()}, {v[2].get<int>(), v[3].get<int>()}});
  window_change(c, r, "set_input_region",
                [&] { (void)c.windows.set_input_region(c.caller, rects); });
}
void start_dragging(PageCall& c, const json&, Reply& r) {
  window_change(c, r, "start_dragging", [&] { (void)c.windows.start_dragging(c.caller); });
}
void first_frame_drawn(PageCall& c, const json&, Reply& r) {
  window_change(c, r, "first_frame_drawn", [&] { c.windows.first_frame_drawn(c.caller); });
}
void view_painted(PageCall& c, const json&, Reply& r) {
  window_change(c, r, "view_painted", [&] { c.windows.view_painted(c.caller); });
}
void show(PageCall& c, const json&, Reply& r) {
  window_change(c, r, "show", [&] { (void)c.platform.show(c.caller); });
}
void hide(PageCall& c, const json&, Reply& r) {
  window_change(c, r, "hide", [&] { (void)c.platform.hide(c.caller); });
}
void set_position(PageCall& c, const json& a, Reply& r) {
  window_change(c, r, "set_position", [&] {
    (void)c.platform.set_outer_position(c.caller, {a["x"].get<int>(), a["y"].get<int>()});
  });
}
void set_size(PageCall& c, const json& a, Reply& r) {
  window_change(c, r, "set_size", [&] {
    (void)c.platform.set_size(c.caller, {a["width"].get<int>(), a["height"].get<int>()},
                              Unit::Physical);
  });
}
void emit(PageCall& c, const json& a, Reply& r) {
  c.events.deliver(std::nullopt, a["event"].get<std::string>(), a["payload"]);
  r(CallResult::answer(nullptr));
}
void emit_to(PageCall& c, const json& a, Reply& r) {
  c.events.deliver(a["target"].get<std::string>(), a["event"].get<std::string>(), a["payload"]);
  r(CallResult::answer(nullptr));
}

// --- the table ------------------------------------------------------------------------------

using S = HostCalls;

// Every platform operation the bridge knows. Both windows' pages get the same grants: the pet
// page and the panel page share the bridge library, which calls each of these from either page.
const Operation kOperations[] = {
    // Windows: read-only queries, and show, hide, move, resize and drag of the caller's window.
    {"window", "outer_position", kBothWindows, no_args, NUBO_QUERY(outer_position, point_json),
     nullptr},
    {"window", "outer_size", kBothWindows, no_args, NUBO_QUERY(outer_size, size_json), nullptr},
    {"window", "inner_size", kBothWindows, no_args, NUBO_QUERY(inner_size, size_json), nullptr},
    {"window", "scale_factor", kBothWindows, no_args, NUBO_QUERY(scale_factor, same<double>),
     nullptr},
    {"window", "current_monitor", kBothWindows, no_args, NUBO_QUERY(current_monitor, monitor_json),
     nullptr},
    {"window", "available_monitors", kBothWindows, no_args, available_monitors, nullptr},
    {"window", "cursor_position", kBothWindows, no_args, cursor_position, nullptr},
    {"window", "is_visible", kBothWindows, no_args, NUBO_QUERY(is_visible, same<bool>), nullptr},
    {"window", "start_dragging", kBothWindows, no_args, start_dragging, nullptr},
    {"window", "show", kBothWindows, no_args, show, nullptr},
    {"window", "hide", kBothWindows, no_args, hide, nullptr},
    {"window", "set_position", kBothWindows, point_args, set_position, nullptr},
    {"window", "set_size", kBothWindows, size_args, set_size, nullptr},
    // Which parts of the caller's window take the pointer (the pet's transparent pixels do not).
    {"window", "set_input_region", kBothWindows, rects_args, set_input_region, nullptr},
    // The pet's first frame, which the panel's page waits for before it loads.
    {"window", "first_frame_drawn", kPetWindow, no_args, first_frame_drawn, nullptr},
    {"window", "view_painted", kPanelWindow, no_args, view_painted, nullptr},
    // The pet window is transparent from creation; pages may not change a window's background.
    {"window", "set_background_color", kNoWindow, no_args, nullptr, nullptr},
    // Events between pages.
    {"events", "emit", kBothWindows, event_args, emit, nullptr},
    {"events", "emit_to", kBothWindows, event_to_args, emit_to, nullptr},
    // HTTP request proxy (its own address scope applies on top).
    {"http", "fetch", kBothWindows, http_fetch_args, nullptr, &S::http_fetch},
    {"http", "cancel", kBothWindows, http_cancel_args, nullptr, &S::http_cancel},
    // Key-value files in the data folder.
    {"store", "load", kBothWindows, store_args<false, false>, nullptr, &S::store_load},
    {"store", "get", kBothWindows, store_args<true, false>, nullptr, &S::store_get},
    {"store", "set", kBothWindows, store_args<true, true>, nullptr, &S::store_set},
    {"store", "has", kBothWindows, store_args<true, false>, nullptr, &S::store_has},
    {"store", "delete", kBothWindows, store_args<true, false>, nullptr, &S::store_delete},
    {"store", "keys", kBothWindows, store_args<false, false>, nullptr, &S::store_keys},
    {"store", "save", kBothWindows, store_args<false, false>, nullptr, &S::store_save},
    // The system's secret store.
    {"secret", "get", kBothWindows, secret_args<false>, nullptr, &S::secret_get},
    {"secret", "set", kBothWindows, secret_args<true>, nullptr, &S::secret_set},
    {"secret", "delete", kBothWindows, secret_args<false>, nullptr, &S::secret_delete},
    // URL opener (http and https only).
    {"opener", "open_url", kBothWindows, url_args, nullptr, &S::open_url},
};

#undef NUBO_QUERY

// The native commands, each granted to the window whose page calls it: the pet page places its
// window and opens the panel, the panel page closes itself, quits and looks for local tools. A page
// that is turned (a script injected into it) gets no more than its own window's commands.
const CommandRow kCommands[] = {
    // The pet page.
    {"toggle_pet_panel", kPetWindow},
    {"move_pet_window", kPetWindow},
    // The panel page.
    {"close_pet_panel", kPanelWindow},
    {"quit_app", kPanelWindow},
    {"check_local_server", kPanelWindow},
    {"detect_local_llm", kPanelWindow},
    {"detect_nubo_server", kPanelWindow},
};

}  // namespace

Grant grant_of(std::optional<std::string_view> label) {
  if (label == kPetLabel) return kPetWindow;
  if (label == kPanelLabel) return kPanelWindow;
  return kNoWindow;
}

std::span<const Operation> operations() { return kOperations; }

const Operation* find_operation(std::string_view service, std::string_view op) {
  const auto* it =
      std::find_if(std::begin(kOperations), std::end(kOperations),
                   [&](const Operation& o) { return o.service == service && o.op == op; });
  return it == std::end(kOperations) ? nullptr : it;
}

std::span<const CommandRow> command_rows() { return kCommands; }

const CommandRow* find_command(std::string_view name) {
  const auto* it = std::find_if(std::begin(kCommands), std::end(kCommands),
                                [&](const CommandRow& c) { return c.name == name; });
  return it == std::end(kCommands) ? nullptr : it;
}

}  // namespace nubo
