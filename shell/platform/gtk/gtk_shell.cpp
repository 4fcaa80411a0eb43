// The GTK 3 + WebKitGTK backend of the shell (the seam it implements is platform/platform.h): the
// windows and their web views, and the event loop. It reports GTK and WebKit signals to the
// shell's logic (page calls, window events) and carries out what the logic asks; it decides
// nothing the logic could. The page scheme (page_scheme.*) and the bridge's native end
// (page_bridge.*) are wired in here.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "navigation.h"
#include "platform/gtk/automation.h"
#include "platform/gtk/contrast_gtk.h"
#include "platform/gtk/desktop_gtk.h"
#include "platform/gtk/main_thread.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/page_scheme.h"
#include "platform/gtk/screen_watch.h"
#include "platform/gtk/tray_gtk.h"
#include "platform/platform.h"

namespace nubo {

namespace {

using gtk::post_main;
using nlohmann::json;

class GtkShell;

// How long a window that waits for its page to place it stays unshown after the page has loaded.
constexpr guint kPlacementWaitMs = 1000;
// How long after start a page held back for another page's first frame waits at most.
constexpr guint kHeldPageWaitMs = 5000;
// How long a shown window waits unseen for its page to paint. A page loaded from scratch at the
// click (held back until then) takes one to two seconds on a busy machine; past this the window
// is seen as it is.
constexpr guint kUnseenWaitMs = 2500;

struct Window {
  GtkShell* shell = nullptr;
  std::string label;
  const WindowSpec* spec = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  Point last_position{INT_MIN, INT_MIN};  // physical, as last reported to the pages
  Size last_size{-1, -1};
  // The last button press the view saw; a native drag needs it under X11.
  bool button_down = false;
  guint press_button = 0;
  double press_x_root = 0, press_y_root = 0;
  guint32 press_time = 0;
  gtk::Shadow shadow;  // its margin is 0 for a window without a shadow
  // A window that is shown only once it has been placed (or when the wait is over).
  bool awaiting_placement = false;
  // A window whose page is not loaded yet: it waits for another page's first frame.
  bool page_held = false;
  // Mapped but fully transparent until its page has painted (or the wait is over), while set.
  guint unseen_timer = 0;
  // Tells each page load the desktop's contrast setting; replaced when the setting changes.
  WebKitUserScript* contrast = nullptr;
  // The page said it painted: the view's next draw in this process puts that on screen.
  bool reveal_on_draw = false;
};

class GtkShell final : public Shell {
 public:
  std::string data_folder(std::string_view app_id) const override {
    gchar* dir = g_build_filename(g_get_user_data_dir(), std::string(app_id).c_str(), nullptr);
    std::string result(dir);
    g_free(dir);
    return result;
  }

  // --- registrations --------------------------------------------------------------------------
  void register_page_call_handler(PageCallHandler h) override { page_calls_ = std::move(h); }
  void register_link_opener(OpenInBrowser open) override { open_in_browser_ = std::move(open); }
  void register_window_listener(WindowListener l) override { listener_ = std::move(l); }
  void register_setup_hook(SetupHook h) override { setup_hook_ = std::move(h); }
  void register_screen_listener(ScreenListener l) override { screen_listener_ = std::move(l); }

  std::optional<std::string> build(const StaticConfig& config) override {
    config_ = config;
    if (!page_calls_) return "no page-call handler registered";
    // Nothing of the command line is ours to read: WebKitWebDriver passes "--automation" to the
    // test build, which automation is switched on for at compile time instead.
    gtk::choose_backend();
    if (!gtk_init_check(nullptr, nullptr)) return "cannot open the display";
    gtk::warn_unless_x11();
    gtk::watch_monitors(gdk_display_get_default(),
                        [this] { deliver(std::nullopt, kMonitorsChangedEvent, json::object()); });
    g_set_prgname(std::string(config.product_name).c_str());
    g_set_application_name(std::string(config.product_name).c_str());

    if (config.icon) {
      GBytes* bytes = g_bytes_new_static(config.icon->rgba.data(), config.icon->rgba.size());
      GdkPixbuf* icon =
          gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, AppIcon::kWidth,
                                    AppIcon::kHeight, AppIcon::kWidth * 4);
      g_bytes_unref(bytes);
      gtk_window_set_default_icon(icon);
      g_object_unref(icon);
    }

    // One context with persistent storage under the per-user data folder: both windows load the
    // same origin, so their local storage is one and survives restarts.
    const std::string data_dir = data_folder(config.app_id);
    gchar* cache_dir =
        g_build_filename(g_get_user_cache_dir(), std::string(config.app_id).c_str(), nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir, nullptr);
    g_free(cache_dir);
    context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    if (!context_) return "cannot create the web context";
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);

    gtk::register_page_scheme(context_);

    if (gtk::automation_allowed()) {
      gtk::enable_automation(context_, [this] {
        std::vector<WebKitWebView*> views;
        for (auto& w : windows_)
          if (w->view) views.push_back(w->view);
        return views;
      });
    }
    return std::nullopt;
  }

  int run() override {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->on_loop_started();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // The end of the user's session (or Ctrl+C in a terminal) quits as the tray's Quit does: the
    // views are released in order, so the web processes finish what the pages just wrote.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(
          sig,
          [](gpointer self) -> gboolean {
            static_cast<GtkShell*>(self)->request_exit(0);
            return G_SOURCE_CONTINUE;
          },
          this);
    gtk_main();
    loop_gone_ = true;
    // Release the windows (and with them the web views) before the process ends.
    for (auto& w : windows_)
      if (w->window) gtk_widget_destroy(w->window);
    return exit_code_.load();
  }

  void set_accessory_policy() override {
    // No taskbar or pager entry for any window; GTK installs no application menu of its own.
    for (auto& w : windows_) {
      if (!w->window) continue;
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), TRUE);
      gtk_window_set_skip_pager_hint(GTK_WINDOW(w->window), TRUE);
    }
  }

  // --- Platform -------------------------------------------------------------------------------
  bool has_window(std::string_view label) override { return find(label) != nullptr; }

  bool set_size_impl(std::string_view label, Size size, Unit unit) override {
    Window* w = find(label);
    if (!w) return false;
    if (unit == Unit::Physical) size = to_logical(w, size);
    const int m = w->shadow.margin();
    size = {size.width + 2 * m, size.height + 2 * m};
    if (!w->spec->resizable) pin_size(GTK_WINDOW(w->window), size);
    gtk_window_resize(GTK_WINDOW(w->window), size.width, size.height);
    return true;
  }

  bool set_outer_position(std::string_view label, Point physical) override {
    Window* w = find(label);
    if (!w) return false;
    // GTK places windows in logical (scaled) root coordinates.
    const double scale = scale_of(w);
    const int m = w->shadow.margin();
    gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(physical.x / scale)) - m,
                    static_cast<int>(std::lround(physical.y / scale)) - m);
    if (w->awaiting_placement) show_placed(w);
    return true;
  }

  bool show(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    // Shown before the first frame it waited for: its page is wanted now.
    load_held_page(w);
    w->awaiting_placement = false;
    if (w->spec->seen_once_painted && !gtk_widget_get_visible(w->window)) hold_unseen(w);
    gtk::show_on_screen(w->window);
    return true;
  }

  bool hide(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_widget_hide(w->window);
    reveal(w);
    return true;
  }

  bool focus(std::string_view label) override {
    Window* w = find(label);
    if (!w) return false;
    gtk_window_present(GTK_WINDOW(w->window));
    return true;
  }

  std::optional<Rect> work_area_at(Point physical) override {
    return gtk::work_area_at(gdk_display_get_default(), physical);
  }

  std::optional<std::string> create_tray(TraySpec spec) override { return gtk_create_tray(spec); }

  bool dispatch_main(std::function<void()> job) override {
    if (loop_gone_) return false;
    post_main(std::move(job));
    return true;
  }

  void spawn(std::function<void()> task) override { std::thread(std::move(task)).detach(); }

  void request_exit(int code) override {
    exit_code_ = code;
    if (!dispatch_main([] {
          if (gtk_main_level() > 0) gtk_main_quit();
        })) {
      std::fprintf(stderr, "nubo: the event loop is gone; exiting with status %d\n", code);
      std::exit(code);
    }
  }

  // --- WindowQueries --------------------------------------------------------------------------
  std::optional<Point> outer_position(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return physical_position(w);
  }

  std::optional<Size> outer_size(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    if (GdkWindow* gw = gtk_widget_get_window(w->window); gw && gtk_widget_get_mapped(w->window)) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gw, &frame);
      const int m = w->shadow.margin();
      width = frame.width - 2 * m;
      height = frame.height - 2 * m;
    } else {
      logical_size(w, &width, &height);
    }
    return to_physical(w, Size{width, height});
  }

  std::optional<Size> inner_size(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    int width = 0, height = 0;
    logical_size(w, &width, &height);
    return to_physical(w, Size{width, height});
  }

  std::optional<double> scale_factor(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return scale_of(w);
  }

  std::optional<std::optional<MonitorInfo>> current_monitor(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    GdkDisplay* display = gtk_widget_get_display(w->window);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(w->window))
      monitor = gdk_display_get_monitor_at_window(display, gw);
    if (!monitor) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
      monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (!monitor) return std::optional<MonitorInfo>{};
    GdkRectangle geo;
    gdk_monitor_get_geometry(monitor, &geo);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    for (const MonitorInfo& m : gtk::monitors(display))
      if (m.position.x == geo.x * scale && m.position.y == geo.y * scale)
        return std::optional<MonitorInfo>(m);
    return std::optional<MonitorInfo>{};
  }

  std::vector<MonitorInfo> monitors() override { return gtk::monitors(gdk_display_get_default()); }

  std::optional<Point> cursor_position() override {
    return gtk::pointer_position(gdk_display_get_default());
  }

  bool set_input_region(std::string_view label, std::span<const Rect> physical) override {
    Window* w = find(label);
    if (!w || !gtk_widget_get_realized(w->window)) return false;
    const double scale = scale_of(w);
    const int m = w->shadow.margin();
    std::vector<Rect> logical;
    for (const Rect& r : physical)
      logical.push_back({{static_cast<int>(std::floor(r.position.x / scale)) + m,
                          static_cast<int>(std::floor(r.position.y / scale)) + m},
                         {static_cast<int>(std::ceil(r.size.width / scale)),
                          static_cast<int>(std::ceil(r.size.height / scale))}});
    gtk::set_input_region(w->window, logical);
    return true;
  }

  std::optional<bool> is_visible(std::string_view label) override {
    Window* w = find(label);
    if (!w) return std::nullopt;
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  }

  bool start_dragging(std::string_view label) override {
    Window* w = find(label);
    // A move drag follows a held button; without one the window manager would keep moving the
    // window after the user let go.
    if (!w || !w->button_down) return false;
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), static_cast<gint>(w->press_button),
                               static_cast<gint>(w->press_x_root),
                               static_cast<gint>(w->press_y_root), w->press_time);
    w->button_down = false;  // the window manager owns the pointer until the release
    return true;
  }

  void first_frame_drawn(std::string_view label) override {
    if (!find(label)) return;
    load_held_pages();
  }

  void view_painted(std::string_view label) override {
    // The page's frames reach this process's drawing of the view a little later: the window is
    // seen from the view's next draw on, which holds what the page painted.
    if (Window* w = find(label); w && w->unseen_timer != 0) {
      w->reveal_on_draw = true;
      gtk_widget_queue_draw(GTK_WIDGET(w->view));
    }
  }

  // --- EventSink ------------------------------------------------------------------------------
  void deliver(std::optional<std::string_view> target, std::string_view event,
               const json& payload) override {
    for (auto& w : windows_) {
      if (!w->view || (target && w->label != *target)) continue;
      gtk::deliver_event(w->view, event, payload);
    }
  }

 private:
  Window* find(std::string_view label) {
    for (auto& w : windows_)
      if (w->window && w->label == label) return w.get();
    return nullptr;
  }

  static void pin_size(GtkWindow* window, Size logical) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = logical.width;
    geometry.min_height = geometry.max_height = logical.height;
    gtk_window_set_geometry_hints(
        window, nullptr, &geometry,
        static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }

  static double scale_of(Window* w) { return std::max(1, gtk_widget_get_scale_factor(w->window)); }

  static Size to_logical(Window* w, Size s) {
    const double scale = scale_of(w);
    return {std::max(1, static_cast<int>(std::lround(s.width / scale))),
            std::max(1, static_cast<int>(std::lround(s.height / scale)))};
  }

  static Size to_physical(Window* w, Size s) {
    const int scale = static_cast<int>(scale_of(w));
    return {s.width * scale, s.height * scale};
  }

  static Point physical_position(Window* w) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window), &x, &y);
    const int scale = static_cast<int>(scale_of(w));
    const int m = w->shadow.margin();
    return {(x + m) * scale, (y + m) * scale};
  }

  // The window's size without its shadow, logical pixels.
  static void logical_size(Window* w, int* width, int* height) {
    gtk_window_get_size(GTK_WINDOW(w->window), width, height);
    *width -= 2 * w->shadow.margin();
    *height -= 2 * w->shadow.margin();
  }

  // Maps the window fully transparent: its page counts as seen and paints, while the user sees
  // nothing until it has (a compositor honours the opacity; without one the window shows at once,
  // as it did before). The page's report, or the end of the wait, makes it seen.
  static void hold_unseen(Window* w) {
    if (w->unseen_timer != 0) g_source_remove(w->unseen_timer);
    gtk_widget_set_opacity(w->window, 0.0);
    w->unseen_timer = g_timeout_add(
        kUnseenWaitMs,
        [](gpointer data) -> gboolean {
          auto* win = static_cast<Window*>(data);
          win->unseen_timer = 0;
          if (win->window) reveal(win);
          return G_SOURCE_REMOVE;
        },
        w);
  }

  static void reveal(Window* w) {
    if (w->unseen_timer != 0) g_source_remove(w->unseen_timer);
    w->unseen_timer = 0;
    w->reveal_on_draw = false;
    if (w->window) gtk_widget_set_opacity(w->window, 1.0);
  }

  // Shows a window that waited to be placed, now that it stands where it belongs.
  static void show_placed(Window* w) {
    w->awaiting_placement = false;
    gtk_widget_show(w->window);
  }

  static void load_page(Window* w) {
    const std::string url = page_url(w->spec->page);
    webkit_web_view_load_uri(w->view, url.c_str());
  }

  static void load_held_page(Window* w) {
    if (!w->page_held) return;
    w->page_held = false;
    load_page(w);
  }

  void load_held_pages() {
    if (held_page_timer_ != 0) g_source_remove(held_page_timer_);
    held_page_timer_ = 0;
    for (auto& w : windows_)
      if (w->window) load_held_page(w.get());
  }

  void notify(Window* w, WindowEvent::Kind kind, WindowEvent& event) {
    event.kind = kind;
    if (listener_) listener_(w->label, event);
  }

  void on_loop_started() {
    for (const WindowSpec& spec : config_.windows) {
      if (auto error = create_window(spec))
        fatal("cannot create the window \"" + std::string(spec.label) + "\": " + *error);
    }
    if (setup_hook_) {
      if (auto error = setup_hook_()) fatal("setup failed: " + *error);
    }
    if (screen_listener_) gtk::watch_screen(screen_listener_);
    gtk::watch_high_contrast([this](bool high) {
      for (auto& w : windows_)
        if (w->view) set_contrast(w.get(), high, true);
    });
  }

  // Gives the page the desktop's contrast setting: from its next load on, and at once when
  // `now` (the page already loaded).
  static void set_contrast(Window* w, bool high, bool now) {
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(w->view);
    if (w->contrast) {
      webkit_user_content_manager_remove_script(content, w->contrast);
      webkit_user_script_unref(w->contrast);
    }
    w->contrast =
        webkit_user_script_new(gtk::contrast_script(high), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, w->contrast);
    if (now)
      webkit_web_view_evaluate_javascript(w->view, gtk::contrast_script(high), -1, nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
  }

  [[noreturn]] static void fatal(const std::string& text) {
    std::fprintf(stderr, "nubo: %s\n", text.c_str());
    std::exit(1);
  }

  // A window with its web view, both set up as `spec` says; an error when WebKit refuses the view.
  std::optional<std::string> create_window(const WindowSpec& spec) {
    auto owned = std::make_unique<Window>();
    Window* w = owned.get();
    w->shell = this;
    w->label = std::string(spec.label);
    w->spec = &spec;

    make_gtk_window(w);
    if (!make_view(w)) return "cannot create its web view";
    connect_view_signals(w);
    connect_window_signals(w);
    put_view_in_window(w);
    windows_.push_back(std::move(owned));
    start_page(w);
    realize_and_show(w);
    return std::nullopt;
  }

  // The top-level window, unrealized, with the flags, size and place of its spec.
  static void make_gtk_window(Window* w) {
    const WindowSpec& spec = *w->spec;
    GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    w->window = GTK_WIDGET(win);
    gtk_window_set_title(win, std::string(spec.title).c_str());
    gtk_window_set_decorated(win, spec.decorations);
    gtk_window_set_keep_above(win, spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, spec.skip_taskbar);
    gtk_window_set_skip_pager_hint(win, spec.skip_taskbar);
    gtk_window_set_accept_focus(win, TRUE);
    gtk_window_set_focus_on_map(win, spec.focus_on_create);
    // A GTK window made non-resizable also ignores the program's own resize requests, so the user
    // is kept from resizing by a minimum size equal to the maximum instead.
    gtk_window_set_resizable(win, TRUE);
    if (!spec.resizable) pin_size(win, spec.size);
    gtk_window_set_default_size(win, spec.size.width, spec.size.height);
    gtk_window_move(win, spec.position.x, spec.position.y);
    if (spec.transparent) paint_clear(w->window);
  }

  // An RGBA visual, and a window background that draws nothing, so only the page is seen.
  static void paint_clear(GtkWidget* window) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_set_source_rgba(cr, 0, 0, 0, 0);
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_paint(cr);
                       return FALSE;
                     }),
                     nullptr);
  }

  // The window's web view, wired to the bridge, with the shared settings and the desktop's
  // contrast; false when WebKit gives none.
  bool make_view(Window* w) {
    // The bridge: each view has its own content manager, so a message tells which view sent it.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    gtk::connect_page_bridge(content, [w](std::string_view message_json, Reply reply) {
      // A view whose window is gone has no label any more and gets nothing.
      std::optional<std::string_view> label;
      if (w->window) label = w->label;
      w->shell->page_calls_(label, message_json, std::move(reply));
    });

    // Every view after the first shares the first one's web process.
    WebKitWebView* related = nullptr;
    for (auto& other : windows_)
      if (other->view) related = other->view;
    const gboolean automation = gtk::automation_allowed() ? TRUE : FALSE;
    // (A related view inherits the first view's automation setting and may not set its own.)
    if (!settings_) settings_ = make_settings();
    GtkWidget* view =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                          "user-content-manager", content, "settings", settings_,
                                          nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                          "user-content-manager", content, "settings", settings_,
                                          "is-controlled-by-automation", automation, nullptr));
    g_object_unref(content);
    if (!view) return false;
    w->view = WEBKIT_WEB_VIEW(view);
    set_contrast(w, gtk::desktop_high_contrast(), false);
    if (w->spec->transparent) {
      GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    return true;
  }

  static void connect_view_signals(Window* w) {
    WebKitWebView* view = w->view;
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
    g_signal_connect_after(view, "draw",
                           G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                             auto* win = static_cast<Window*>(data);
                             if (win->reveal_on_draw) {
                               win->reveal_on_draw = false;
                               // Once this draw is out: the window shows what it drew.
                               g_idle_add(
                                   [](gpointer d) -> gboolean {
                                     auto* w = static_cast<Window*>(d);
                                     if (w->unseen_timer != 0 && w->window) reveal(w);
                                     return G_SOURCE_REMOVE;
                                   },
                                   win);
                             }
                             return FALSE;
                           }),
                           w);
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                       // Committed: the old document is gone, and the new one has run nothing
                       // yet (its calls reach the shell after this signal).
                       if (event != WEBKIT_LOAD_COMMITTED) return;
                       auto* win = static_cast<Window*>(data);
                       if (!win->window) return;
                       WindowEvent ev;
                       win->shell->notify(win, WindowEvent::Kind::NewPage, ev);
                     }),
                     w);
    g_signal_connect(view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       // The page must stay loaded for the program's whole life: bring it back.
                       webkit_web_view_reload(v);
                     }),
                     nullptr);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_button), w);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_button), w);
  }

  static void connect_window_signals(Window* w) {
    g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w);
    // Before GtkWindow's own handler, which ends the emission; the position is read back from the
    // server, so it is current here.
    g_signal_connect(w->window, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(w->window, "focus-in-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                       auto* win = static_cast<Window*>(data);
                       WindowEvent ev;
                       win->shell->notify(win, WindowEvent::Kind::Focused, ev);
                       return FALSE;
                     }),
                     w);
    g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w);
  }

  // The view into the window, the window grown by the shadow's margin on every side so that the
  // page keeps the size and place of its spec.
  static void put_view_in_window(Window* w) {
    const WindowSpec& spec = *w->spec;
    GtkWidget* view = GTK_WIDGET(w->view);
    if (spec.shadow) w->shadow.attach(w->window, view);
    const int m = w->shadow.margin();
    if (m > 0) {
      GtkWindow* win = GTK_WINDOW(w->window);
      gtk_window_set_default_size(win, spec.size.width + 2 * m, spec.size.height + 2 * m);
      gtk_window_move(win, spec.position.x - m, spec.position.y - m);
    }
    gtk_container_add(GTK_CONTAINER(w->window), view);
    gtk_widget_show(view);
  }

  // Loads the window's page now, or holds it back until the first page's first frame.
  void start_page(Window* w) {
    // A page held back shares the web process with the first one, and with it the start; the
    // first page's frame is what the user waits for.
    if (w->spec->page_after_first_frame) {
      w->page_held = true;
      if (held_page_timer_ == 0)
        held_page_timer_ = g_timeout_add(
            kHeldPageWaitMs,
            [](gpointer self) -> gboolean {
              auto* shell = static_cast<GtkShell*>(self);
              shell->held_page_timer_ = 0;
              shell->load_held_pages();
              return G_SOURCE_REMOVE;
            },
            this);
    } else {
      load_page(w);
    }
  }

  static void realize_and_show(Window* w) {
    const WindowSpec& spec = *w->spec;
    // Every window gets its native window at once, unmapped, so it exists for the window system
    // (and is placed and sized, and its hints are set) before it is first shown.
    gtk_widget_realize(w->window);
    gtk::declare_functions(w->window, spec.resizable);
    if (spec.visible_at_start && spec.placed_by_page) {
      w->awaiting_placement = true;
      g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w);
    } else if (spec.visible_at_start) {
      gtk_widget_show(w->window);
    }
  }

  // Once the page of a window that waits for its placement has loaded, the page has about a
  // second to place it; then it is shown wherever it stands.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), data);
    g_timeout_add(
        kPlacementWaitMs,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Window*>(data);
          if (w->window && w->awaiting_placement) show_placed(w);
          return G_SOURCE_REMOVE;
        },
        data);
  }

  // One set of settings for both views.
  static WebKitSettings* make_settings() {
    WebKitSettings* settings = webkit_settings_new();
    // Without a GPU, an accelerated 2D canvas is rasterised by the software GL driver, which costs
    // the animated jellyfish about a third more CPU (and memory for its buffers) than Skia's own
    // CPU raster; the compositor, which keeps transparency right, stays as it is.
    WebKitFeatureList* features = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(features); i++) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      if (g_strcmp0(webkit_feature_get_identifier(feature), "CanvasUsesAcceleratedDrawing") == 0)
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
    webkit_feature_list_unref(features);
    return settings;
  }

  // --- signal handlers --------------------------------------------------------------------------
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* w = static_cast<Window*>(data);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool link =
        type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
    const bool gesture = webkit_navigation_action_is_user_gesture(action);
    switch (decide_navigation(uri ? uri : "", link, gesture)) {
      case NavigationDecision::Load:
        webkit_policy_decision_use(decision);
        return TRUE;
      case NavigationDecision::OpenInBrowser:
        if (w->shell->open_in_browser_) w->shell->open_in_browser_(uri);
        webkit_policy_decision_ignore(decision);
        return TRUE;
      case NavigationDecision::Refuse:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    return FALSE;
  }

  static gboolean on_button(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (event->type == GDK_BUTTON_PRESS) {
      w->button_down = true;
      w->press_button = event->button;
      w->press_x_root = event->x_root;
      w->press_y_root = event->y_root;
      w->press_time = event->time;
    } else if (event->type == GDK_BUTTON_RELEASE && event->button == w->press_button) {
      w->button_down = false;
    }
    return FALSE;  // the page gets every click
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event;
    w->shell->notify(w, WindowEvent::Kind::CloseRequested, event);
    return event.close_refused ? TRUE : FALSE;
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    GtkShell* self = w->shell;
    const Point p = physical_position(w);
    int width = 0, height = 0;
    logical_size(w, &width, &height);
    const Size s = to_physical(w, Size{width, height});
    // The first report is where the window manager placed the new window, not a move.
    if (w->last_position.x == INT_MIN) {
      w->last_position = p;
    } else if (p.x != w->last_position.x || p.y != w->last_position.y) {
      w->last_position = p;
      WindowEvent event;
      event.position = p;
      self->notify(w, WindowEvent::Kind::Moved, event);
    }
    if (s.width != w->last_size.width || s.height != w->last_size.height) {
      w->last_size = s;
      WindowEvent event;
      self->notify(w, WindowEvent::Kind::Resized, event);
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<Window*>(data);
    WindowEvent event;
    w->shell->notify(w, WindowEvent::Kind::Destroyed, event);
    // From now on nothing finds this window; the record stays so late signals have a target.
    w->window = nullptr;
    w->view = nullptr;
  }

  StaticConfig config_;
  PageCallHandler page_calls_;
  OpenInBrowser open_in_browser_;
  WindowListener listener_;
  SetupHook setup_hook_;
  ScreenListener screen_listener_;
  WebKitWebContext* context_ = nullptr;
  WebKitSettings* settings_ = nullptr;  // shared by the views for the program's life
  std::vector<std::unique_ptr<Window>> windows_;
  guint held_page_timer_ = 0;  // the latest moment for held pages, while one is pending
  std::atomic<bool> loop_gone_{false};
  std::atomic<int> exit_code_{0};
};

}  // namespace

std::unique_ptr<Shell> make_shell() { return std::make_unique<GtkShell>(); }

std::string user_runtime_folder() { return g_get_user_runtime_dir(); }

}  // namespace nubo
