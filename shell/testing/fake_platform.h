// An in-memory platform for unit tests of the shell's logic, against the same seam the real
// backends implement (platform/platform.h). Windows are plain records addressed by label;
// main-thread jobs and async tasks are queued and run when the test says so, so a test can check
// what happens before and after the queued work; events for the pages are recorded.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace nubo::testing {

struct FakeWindow {
  bool visible = false;
  bool focused = false;
  Point position;  // physical
  Size size;       // physical
  Unit last_size_unit = Unit::Physical;
};

class FakePlatform : public Platform {
 public:
  std::map<std::string, FakeWindow, std::less<>> windows;
  std::vector<std::string> calls;  // "show pet", "hide panel", "set_size pet 10x20 physical", ...
  std::deque<std::function<void()>> main_jobs;
  std::deque<std::function<void()>> tasks;
  std::optional<TraySpec> tray;
  std::optional<std::string> tray_error;  // what create_tray answers
  std::optional<int> exit_code;
  bool loop_gone = false;         // dispatch_main answers false once the loop is gone
  bool fail_window_ops = false;   // every window operation answers false
  std::optional<Rect> work_area;  // what work_area_at answers, wherever it is asked

  // Creates the two windows of the program as they are at start: pet visible, panel hidden.
  static FakePlatform with_program_windows() {
    FakePlatform p;
    p.windows["pet"] = {true, false, {100, 100}, {160, 200}};
    p.windows["panel"] = {false, false, {100, 100}, {380, 520}};
    return p;
  }

  FakeWindow* window(std::string_view label) {
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : &it->second;
  }

  bool has_window(std::string_view label) override { return window(label) != nullptr; }

  bool set_size_impl(std::string_view label, Size size, Unit unit) override {
    calls.push_back("set_size " + std::string(label) + " " + std::to_string(size.width) + "x" +
                    std::to_string(size.height) +
                    (unit == Unit::Physical ? " physical" : " logical"));
    auto* w = op_target(label);
    if (!w) return false;
    w->size = size;
    w->last_size_unit = unit;
    return true;
  }

  bool set_outer_position(std::string_view label, Point p) override {
    calls.push_back("set_outer_position " + std::string(label) + " " + std::to_string(p.x) + "," +
                    std::to_string(p.y));
    auto* w = op_target(label);
    if (!w) return false;
    w->position = p;
    return true;
  }

  bool show(std::string_view label) override {
    calls.push_back("show " + std::string(label));
    auto* w = op_target(label);
    if (!w) return false;
    w->visible = true;
    return true;
  }

  bool hide(std::string_view label) override {
    calls.push_back("hide " + std::string(label));
    auto* w = op_target(label);
    if (!w) return false;
    w->visible = false;
    w->focused = false;
    return true;
  }

  // A query, not a window request: not logged in `calls`.
  std::optional<Rect> work_area_at(Point at) override {
    work_area_asked_at = at;
    return work_area;
  }
  std::optional<Point> work_area_asked_at;

  bool focus(std::string_view label) override {
    calls.push_back("focus " + std::string(label));
    auto* w = op_target(label);
    if (!w) return false;
    for (auto& [_, other] : windows) other.focused = false;
    w->focused = true;
    return true;
  }

  std::optional<std::string> create_tray(TraySpec spec) override {
    calls.push_back("create_tray");
    if (tray_error) return tray_error;
    tray = std::move(spec);
    return std::nullopt;
  }

  bool dispatch_main(std::function<void()> job) override {
    if (loop_gone) return false;
    main_jobs.push_back(std::move(job));
    return true;
  }

  void spawn(std::function<void()> task) override { tasks.push_back(std::move(task)); }

  void request_exit(int code) override {
    calls.push_back("request_exit " + std::to_string(code));
    exit_code = code;
  }

  // Runs queued main-thread jobs (and whatever they queue) in order until none is left.
  void run_main_jobs() {
    while (!main_jobs.empty()) {
      auto job = std::move(main_jobs.front());
      main_jobs.pop_front();
      job();
    }
  }

  // Runs queued async tasks and the main-thread jobs they queue, until both queues are empty.
  void run_all() {
    while (!tasks.empty() || !main_jobs.empty()) {
      while (!tasks.empty()) {
        auto task = std::move(tasks.front());
        tasks.pop_front();
        task();
      }
      run_main_jobs();
    }
  }

 private:
  FakeWindow* op_target(std::string_view label) {
    return fail_window_ops ? nullptr : window(label);
  }
};

// Records every event delivered to the pages as {"target", "event", "payload"}.
class FakeEvents : public EventSink {
 public:
  std::vector<nlohmann::json> delivered;
  void deliver(std::optional<std::string_view> target, std::string_view event,
               const nlohmann::json& payload) override {
    delivered.push_back({{"target", target ? nlohmann::json(std::string(*target)) : nullptr},
                         {"event", std::string(event)},
                         {"payload", payload}});
  }
};

}  // namespace nubo::testing
