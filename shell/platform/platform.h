// The one seam between the shell's logic and the operating system: what a backend implements
// (platform/gtk/ today: GTK 3, WebKitGTK, AppIndicator; a Cocoa + WKWebView backend would sit
// beside it) and all the logic may ask of it. The logic (commands, close rule, tray handlers,
// probes, bridge routing, the window-moved broadcast) is written only against this header and
// unit-tested with an in-memory fake (testing/fake_platform.h).
//
// Threads: everything runs on the main thread except dispatch_main, spawn and request_exit, which
// any thread may call. Failures: window operations answer false, and window queries nothing, when
// there is no window with that label or the request failed (callers that the contract says ignore
// failures simply ignore the answer); build() returns the cause when the shell cannot be built.
// Checks every backend owes are made once here, in non-virtual methods, before the backend's
// *_impl hook runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_icon.h"
#include "call_result.h"

namespace nubo {

// --- values ----------------------------------------------------------------------------------

enum class Unit { Physical, Logical };

struct Point {
  int x = 0;
  int y = 0;
};

struct Size {
  int width = 0;
  int height = 0;
};

struct Rect {
  Point position;
  Size size;
};

struct MonitorInfo {
  Point position;  // physical pixels
  Size size;       // physical pixels
  double scale_factor = 1.0;
  Rect work_area;  // physical pixels: the monitor less the panels and docks on it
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

// One window the backend creates as the event loop starts (the table is in window_table.cpp).
struct WindowSpec {
  std::string_view label;
  std::string_view page;  // app-relative path of the embedded page
  // What the window system (and a screen reader with it) calls the window; no frame shows it.
  std::string_view title;
  Point position;  // logical pixels, outer position
  Size size;       // logical pixels, inner size
  bool visible_at_start;
  bool transparent;  // window and web view fully transparent (alpha 0 background)
  bool decorations;
  bool shadow;
  bool always_on_top;
  bool resizable;
  bool skip_taskbar;
  bool focus_on_create;
  // Visible at start, but first shown where its page places it: the window waits unshown for the
  // page's first placement, at most about a second after the page has loaded.
  bool placed_by_page = false;
  // Its page is loaded only once another window's page has drawn its first frame, so that the two
  // do not share the start; at the latest when the window is first shown, or a few seconds after
  // start if no page ever draws.
  bool page_after_first_frame = false;
  // Each time it is shown it is mapped unseen, and seen once its page reports that it painted its
  // current view (at the latest shortly after), so that nobody sees an empty window.
  bool seen_once_painted = false;
};

// What the backend reports about a window to the window-event listener.
struct WindowEvent {
  // NewPage: a page took over the window's view (its first load, a reload, or the page brought
  // back after its web process ended); whatever the page before it had open is gone.
  enum class Kind {
    CloseRequested,
    Moved,
    Resized,
    Focused,
    Destroyed,
    NewPage,
    Other
  } kind = Kind::Other;
  // Moved: the window's new outer position, physical pixels.
  Point position{};
  // Set by a listener that refuses a pending close request; the backend then keeps the window.
  bool close_refused = false;
};

// What can keep anyone from seeing the screen, as the session reports it: the session's lock, and
// the screen saver blanking an idle screen.
enum class ScreenCover { Lock, Blank };

// The static configuration: identity, icon, window table. Materialised once at start-up.
struct StaticConfig {
  std::string_view product_name;
  std::string_view version;
  std::string_view description;
  std::string_view app_id;
  const AppIcon* icon = nullptr;
  std::span<const WindowSpec> windows;
};

// --- what the logic asks of the platform -----------------------------------------------------

// Window operations address windows by their label ("pet", "panel").
class Platform {
 public:
  virtual ~Platform() = default;

  // --- main thread only ---------------------------------------------------------------------
  virtual bool has_window(std::string_view label) = 0;
  // A size that is not positive in both directions is refused here, for every backend.
  bool set_size(std::string_view label, Size size, Unit unit) {
    if (size.width <= 0 || size.height <= 0) return false;
    return set_size_impl(label, size, unit);
  }
  virtual bool set_outer_position(std::string_view label, Point physical) = 0;
  virtual bool show(std::string_view label) = 0;
  virtual bool hide(std::string_view label) = 0;
  virtual bool focus(std::string_view label) = 0;
  // The work area (the monitor less its panels and docks) of the monitor that holds this point,
  // or of the nearest monitor; nothing when the display cannot say. Physical pixels.
  virtual std::optional<Rect> work_area_at(Point physical) = 0;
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

 protected:
  // `size` is positive in both directions.
  virtual bool set_size_impl(std::string_view label, Size size, Unit unit) = 0;
};

// What the bridge's "window" service needs besides the window operations: read-only queries
// (physical pixels), the input region, the start of a native drag and the page's first frame.
// Main thread only.
class WindowQueries {
 public:
  virtual ~WindowQueries() = default;
  virtual std::optional<Point> outer_position(std::string_view label) = 0;
  virtual std::optional<Size> outer_size(std::string_view label) = 0;
  virtual std::optional<Size> inner_size(std::string_view label) = 0;
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  // The monitor the window is on; nothing when the window is missing, or a monitor-less answer
  // (nullopt inside) when the display cannot say.
  virtual std::optional<std::optional<MonitorInfo>> current_monitor(std::string_view label) = 0;
  virtual std::optional<bool> is_visible(std::string_view label) = 0;
  // Every monitor of the desktop, and where the pointer is.
  virtual std::vector<MonitorInfo> monitors() = 0;
  virtual std::optional<Point> cursor_position() = 0;
  // Only these parts of the window (physical pixels from its top-left corner) take the pointer.
  virtual bool set_input_region(std::string_view label, std::span<const Rect> physical) = 0;
  // Starts a move of the window that follows the pointer while the button stays down.
  virtual bool start_dragging(std::string_view label) = 0;
  // The window's page has drawn its first frame: pages held back until then load now.
  virtual void first_frame_drawn(std::string_view label) = 0;
  // The window's page, just shown, has painted its current view: a window held unseen until then
  // (WindowSpec::seen_once_painted) is seen now.
  virtual void view_painted(std::string_view label) = 0;
};

// The event the backend sends every page when monitors were added, removed, moved or resized.
inline constexpr std::string_view kMonitorsChangedEvent = "nubo://monitors-changed";

// Delivers an event to the pages (main thread): to every page when `target` is empty, otherwise
// to the page of the window with that label only.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void deliver(std::optional<std::string_view> target, std::string_view event,
                       const nlohmann::json& payload) = 0;
};

// --- what the backend hands to the logic -----------------------------------------------------

// One page call (main thread): the label of the calling view's window (nothing for a view whose
// window is gone), the message's JSON text, and where the answer goes (exactly once, any thread).
using PageCallHandler = std::function<void(std::optional<std::string_view> label,
                                           std::string_view message_json, Reply reply)>;
// Every event of every window (main thread).
using WindowListener = std::function<void(std::string_view label, WindowEvent& event)>;
// Runs once the windows exist. Returns an error text, or nothing on success.
using SetupHook = std::function<std::optional<std::string>()>;
// A cover of the screen coming (on) or going (main thread).
using ScreenListener = std::function<void(ScreenCover cover, bool on)>;
// A link the pages may not navigate to, for the user's browser (main thread).
using OpenInBrowser = std::function<void(const std::string& url)>;

// The whole backend as the start-up code sees it.
class Shell : public Platform, public WindowQueries, public EventSink {
 public:
  // The per-user data folder of the application (created on first use by whoever writes there).
  virtual std::string data_folder(std::string_view app_id) const = 0;

  // Registrations, before build(). The referenced objects live as long as the process.
  virtual void register_page_call_handler(PageCallHandler handler) = 0;
  virtual void register_link_opener(OpenInBrowser open_in_browser) = 0;
  virtual void register_window_listener(WindowListener listener) = 0;
  virtual void register_setup_hook(SetupHook hook) = 0;
  // Reported from the start of the event loop; a session that reports nothing reports nothing.
  virtual void register_screen_listener(ScreenListener listener) = 0;

  // Builds the shell from the static configuration: toolkit, web context, page server, icon.
  // Returns the cause when it cannot be built.
  virtual std::optional<std::string> build(const StaticConfig& config) = 0;

  // Runs the event loop on the calling (main) thread. As the loop starts the windows of the table
  // are created in order and then the setup hook runs; a failing hook ends the process with a
  // fatal error. Returns the code of the exit request once the loop has ended and the windows are
  // released.
  virtual int run() = 0;

  // The accessory activation policy: no taskbar or pager entry, no application menu. Main thread.
  virtual void set_accessory_policy() = 0;
};

// The backend this program is built with.
std::unique_ptr<Shell> make_shell();

// The desktop's per-user runtime folder (the user's own, for locks and sockets), before any shell
// exists. Any thread.
std::string user_runtime_folder();

}  // namespace nubo
