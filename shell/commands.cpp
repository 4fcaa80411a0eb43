#include "commands.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>

#include "args.h"
#include "probes.h"
#include "window_table.h"

namespace nubo {
namespace {

constexpr std::string_view kPet = kPetLabel;
constexpr std::string_view kPanel = kPanelLabel;
constexpr double kPanelLogicalW = kPanelSize.width;
constexpr double kPanelLogicalH = kPanelSize.height;
constexpr double kPanelLogicalGap = 8;

// Float to int32: toward zero, saturating at the range ends (NaN gives 0).
std::int32_t trunc_i32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// Signed 32-bit addition and subtraction that saturate at the range ends instead of overflowing,
// so an absurd scale cannot wrap a far-off panel back onto the screen.
std::int32_t clamp_i32(std::int64_t v) {
  if (v > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (v < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}
std::int32_t add(std::int32_t a, std::int32_t b) { return clamp_i32(std::int64_t{a} + b); }
std::int32_t sub(std::int32_t a, std::int32_t b) { return clamp_i32(std::int64_t{a} - b); }

// --- main-thread jobs ---------------------------------------------------------------------------

void show_panel_at(Platform& p, PanelPlacement at) {
  if (!p.has_window(kPanel)) return;
  set_window_rect(p, kPanel, at.position, at.size, Unit::Physical);
  p.show(kPanel);
  p.focus(kPanel);
}

void hide_panel(Platform& p) {
  if (!p.has_window(kPanel)) return;
  p.hide(kPanel);
}

void place_pet(Platform& p, Point at) {
  if (!p.has_window(kPet)) return;
  set_window_rect(p, kPet, at, kPetSize, Unit::Logical);
}

// --- the commands -------------------------------------------------------------------------------

// Answers null, then queues the window job. The answer travels to the page through the main
// thread too, so answering first keeps it from waiting behind the window work. A job that cannot
// be queued is dropped.
void answer_then_queue(const Reply& reply, Platform& p, std::function<void()> job) {
  reply(CallResult::answer(nullptr));
  p.dispatch_main(std::move(job));
}

struct Context {
  Platform& platform;
  AppState& state;
};

// Runs off the page-call delivery, on the async runtime, and answers before the window work.
void toggle_pet_panel(Context c, const nlohmann::json& args, Reply reply) {
  c.platform.spawn([c, args, reply = std::move(reply)] {
    ArgReader in("toggle_pet_panel", args);
    auto pet_x = in.i32("petX");
    auto pet_y = in.i32("petY");
    auto pet_w = in.u32("petW");
    auto pet_h = in.u32("petH");
    auto scale = in.f64("scale");
    if (in.failed()) return reply(CallResult::reject(in.error()));

    // One atomic flip: of two overlapping toggles exactly one sees "hidden" and shows the panel,
    // the other sees "shown" and hides it, so they cannot both decide to show.
    bool was_visible = c.state.panel_visible.load(std::memory_order_acquire);
    while (!c.state.panel_visible.compare_exchange_weak(
        was_visible, !was_visible, std::memory_order_acq_rel, std::memory_order_acquire)) {}
    Platform& p = c.platform;
    if (was_visible) {
      answer_then_queue(reply, p, [&p] { hide_panel(p); });
    } else {
      // The work area is the main thread's to read: the placement is worked out there.
      answer_then_queue(reply, p, [&p, x = *pet_x, y = *pet_y, w = *pet_w, h = *pet_h, s = *scale] {
        const Point middle{add(x, static_cast<std::int32_t>(w / 2)),
                           add(y, static_cast<std::int32_t>(h / 2))};
        show_panel_at(p, place_panel(x, y, w, h, s, p.work_area_at(middle)));
      });
    }
  });
}

void close_pet_panel(Context c, const nlohmann::json&, Reply reply) {
  if (c.state.panel_visible.exchange(false, std::memory_order_acq_rel)) {
    Platform& p = c.platform;
    return answer_then_queue(reply, p, [&p] { hide_panel(p); });
  }
  reply(CallResult::answer(nullptr));
}

void move_pet_window(Context c, const nlohmann::json& args, Reply reply) {
  ArgReader in("move_pet_window", args);
  auto x = in.i32("x");
  auto y = in.i32("y");
  if (in.failed()) return reply(CallResult::reject(in.error()));
  Platform& p = c.platform;
  Point at{*x, *y};
  answer_then_queue(reply, p, [&p, at] { place_pet(p, at); });
}

void quit_app(Context c, const nlohmann::json&, Reply reply) {
  // Answered first so that the page can still see the answer, which may reach it or not.
  reply(CallResult::answer(nullptr));
  c.platform.request_exit(0);
}

// The probes block the delivery of the call while they work (at most about 2 s).
void check_local_server(Context, const nlohmann::json& args, Reply reply) {
  ArgReader in("check_local_server", args);
  auto port = in.u16("port");
  if (in.failed()) return reply(CallResult::reject(in.error()));
  reply(CallResult::answer(nubo::check_local_server(*port)));
}

void detect_local_llm(Context, const nlohmann::json&, Reply reply) {
  reply(CallResult::answer(nubo::detect_local_llm()));
}

void detect_nubo_server(Context, const nlohmann::json&, Reply reply) {
  reply(CallResult::answer(nubo::detect_nubo_server()));
}

// --- the dispatcher -----------------------------------------------------------------------------

struct Command {
  std::string_view name;
  void (*run)(Context, const nlohmann::json& args, Reply);
};

// The command set, matched byte for byte.
constexpr std::array<Command, 7> kCommands{{
    {"toggle_pet_panel", toggle_pet_panel},
    {"close_pet_panel", close_pet_panel},
    {"move_pet_window", move_pet_window},
    {"quit_app", quit_app},
    {"check_local_server", check_local_server},
    {"detect_local_llm", detect_local_llm},
    {"detect_nubo_server", detect_nubo_server},
}};

class Dispatcher final : public CommandDispatcher {
 public:
  Dispatcher(Platform& platform, AppState& state) : context_{platform, state} {}

  bool dispatch(std::string_view name, const nlohmann::json& args, Reply reply) override {
    for (const Command& command : kCommands) {
      if (command.name == name) {
        command.run(context_, args, std::move(reply));
        return true;
      }
    }
    return false;
  }

 private:
  Context context_;
};

}  // namespace

void open_panel(Platform& platform, WindowQueries& queries, AppState& state) {
  if (!platform.has_window(kPanel)) return;
  // Set before the window work, as a click on the pet does, so that the next click hides it.
  state.panel_visible.store(true, std::memory_order_release);
  const auto position = queries.outer_position(kPet);
  const auto size = queries.outer_size(kPet);
  const auto scale = queries.scale_factor(kPet);
  if (!platform.has_window(kPet) || !position || !size || !scale) {
    platform.show(kPanel);
    platform.focus(kPanel);
    return;
  }
  const Point middle{add(position->x, size->width / 2), add(position->y, size->height / 2)};
  show_panel_at(platform, place_panel(position->x, position->y,
                                      static_cast<std::uint32_t>(std::max(0, size->width)),
                                      static_cast<std::uint32_t>(std::max(0, size->height)), *scale,
                                      platform.work_area_at(middle)));
}

PanelPlacement place_panel(std::int32_t pet_x, std::int32_t pet_y, std::uint32_t pet_w,
                           std::uint32_t pet_h, double scale, std::optional<Rect> work_area) {
  const std::int32_t w = trunc_i32(scale * kPanelLogicalW);
  const std::int32_t gap = trunc_i32(scale * kPanelLogicalGap);
  const std::int32_t h = trunc_i32(scale * kPanelLogicalH);
  // The pet's size is taken as a signed value; integer division halves toward zero.
  const auto signed_w = static_cast<std::int32_t>(pet_w);
  const auto signed_h = static_cast<std::int32_t>(pet_h);
  const std::int32_t x = sub(add(pet_x, signed_w / 2), w / 2);
  const std::int32_t above = sub(sub(pet_y, gap), h);
  const std::int32_t below = add(add(pet_y, signed_h), gap);
  const std::int32_t y = above >= 0 ? above : below;
  if (!work_area) return {{x, y}, {w, h}};

  // 64-bit from here on: the edges of a far-off pet or an absurd scale must not wrap.
  const std::int64_t left = work_area->position.x;
  const std::int64_t top = work_area->position.y;
  const std::int64_t right = left + work_area->size.width;
  const std::int64_t bottom = top + work_area->size.height;
  const auto fits_vertically = [&](std::int64_t at) { return at >= top && at + h <= bottom; };
  if (x >= left && x + std::int64_t{w} <= right && fits_vertically(y)) return {{x, y}, {w, h}};
  if (fits_vertically(above)) return {{x, above}, {w, h}};
  if (fits_vertically(below)) return {{x, below}, {w, h}};

  // Beside the pet, vertically centred on it as far as the work area allows.
  const std::int64_t pet_right = std::int64_t{pet_x} + signed_w;
  const std::int64_t room_right = right - (pet_right + gap);
  const std::int64_t room_left = (std::int64_t{pet_x} - gap) - left;
  const bool on_right = room_right >= w || (room_left < w && room_right >= room_left);
  const std::int64_t side_x = on_right ? pet_right + gap : std::int64_t{pet_x} - gap - w;
  std::int64_t side_y = std::int64_t{pet_y} + signed_h / 2 - h / 2;
  side_y = std::max(top, std::min(side_y, bottom - h));
  return {{clamp_i32(side_x), clamp_i32(side_y)}, {w, h}};
}

void set_window_rect(Platform& platform, std::string_view label, Point position, Size size,
                     Unit size_unit) {
  platform.set_size(label, size, size_unit);
  platform.set_outer_position(label, position);
}

std::unique_ptr<CommandDispatcher> make_command_dispatcher(Platform& platform, AppState& state) {
  return std::make_unique<Dispatcher>(platform, state);
}

}  // namespace nubo
