// The narrow interface the shell's logic needs from the operating system. Everything behind it
// (GTK, WebKitGTK, AppIndicator today; Cocoa and WKWebView later) lives under platform/<backend>/.
// The shell's logic (commands, close rule, tray handlers, probes, bridge routing) is written only
// against this header and unit-tested with an in-memory fake.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nubo {

enum class Unit { Physical, Logical };

struct Point {
  int x = 0;
  int y = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

// What the tray facility reports about the pointer on the status icon. Backends report what their
// facility can see; AppIndicator, for one, reports no plain clicks (see platform/gtk/tray_gtk.h).
struct TrayEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave, Other } kind = Kind::Other;
  enum class Button { None, Left, Right, Middle } button = Button::None;
  bool pressed = false;  // for Click: press (true) or release (false)
};

struct TraySpec {
  std::vector<TrayMenuItem> items;                   // in display order
  std::function<void(std::string_view id)> on_menu;  // main thread
  std::function<void(const TrayEvent&)> on_click;    // main thread
};

// Window operations address windows by their label ("pet", "panel"). Every one of them runs on the
// main thread only and answers false when there is no window with that label or the request
// failed; callers that the contract says ignore failures simply ignore the answer.
class Platform {
 public:
  virtual ~Platform() = default;

  // --- main thread only ---------------------------------------------------------------------
  virtual bool has_window(std::string_view label) = 0;
  virtual bool set_size(std::string_view label, Size size, Unit unit) = 0;
  virtual bool set_outer_position(std::string_view label, Point physical) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  // Builds the status-bar entry. Returns an error text, or nothing on success.
  virtual std::optional<std::string> create_tray(TraySpec spec) = 0;

  // --- any thread ---------------------------------------------------------------------------
  // Queues a job for the main thread; jobs run in the order they were queued. False when the
  // loop is gone and the job will never run.
  virtual bool dispatch_main(std::function<void()> job) = 0;
  // Runs a task on the shell's async runtime (a worker thread), off the page-call delivery.
  virtual void spawn(std::function<void()> task) = 0;
  // Ends the event loop and then the process with this code.
  virtual void request_exit(int code) = 0;
};

}  // namespace nubo
