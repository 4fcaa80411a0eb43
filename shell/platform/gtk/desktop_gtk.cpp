/*
 * Connects the program's windows to the desktop through GDK, with direct Xlib calls where GDK's
 * view is not enough. Monitor and pointer positions are multiplied by the monitor's scale factor
 * into physical pixels, while input regions and the shadow stay in logical pixels. Functions that
 * need a window's GdkWindow return without effect until the widget is realized. Shadow relies on
 * this: it sets its size and input region on realize and again on each size change.
 */
#include "platform/gtk/desktop_gtk.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace nubo::gtk {
namespace {

// With scale 2, a rectangle at (100, 50) sized 800x600 becomes (200, 100) sized 1600x1200.
Rect scaled(const GdkRectangle& r, int scale) {
  return {{r.x * scale, r.y * scale}, {r.width * scale, r.height * scale}};
}

// How far `p` lies from `r`, squared: 0 inside.
long long distance2(const Rect& r, Point p) {
  // The last column inside is x + width - 1: for a monitor at 0 with width 1920, x = 1919 gives 0
  // and x = 1925 gives 6. The wide type keeps the subtraction and the squares from overflowing
  // int.
  const long long dx = std::max({0LL, static_cast<long long>(r.position.x) - p.x,
                                 static_cast<long long>(p.x) - (r.position.x + r.size.width - 1)});
  const long long dy = std::max({0LL, static_cast<long long>(r.position.y) - p.y,
                                 static_cast<long long>(p.y) - (r.position.y + r.size.height - 1)});
  return dx * dx + dy * dy;
}

}  // namespace

// Tries X11 first and then whatever else GDK offers. It has to run before GTK opens its display,
// as the choice has no effect afterwards.
void choose_backend() { gdk_set_allowed_backends("x11,*"); }

void warn_unless_x11() {
  GdkDisplay* display = gdk_display_get_default();
  if (display && GDK_IS_X11_DISPLAY(display)) return;
  std::fprintf(stderr,
               "nubo: no X11 display (Xwayland) in this session: the pet cannot place itself or "
               "stay above other windows here\n");
}

void declare_functions(GtkWidget* window, bool resizable) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return;
  // The list names what is allowed, so minimise and maximise are left out, and resize is too
  // unless asked for.
  int functions = GDK_FUNC_MOVE | GDK_FUNC_CLOSE;
  if (resizable) functions |= GDK_FUNC_RESIZE;
  gdk_window_set_functions(gw, static_cast<GdkWMFunction>(functions));
}

void show_on_screen(GtkWidget* window) {
  if (!gtk_widget_get_visible(window)) {
    gtk_widget_show(window);
    return;
  }
  // GTK still counts a window that the window manager minimised, or hid for "show desktop", as
  // shown, so showing it again does nothing: ask the window manager for it back instead.
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return;
  bool on_screen = !(gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
  if (on_screen && GDK_IS_X11_WINDOW(gw)) {
    XWindowAttributes attributes;
    // IsViewable requires the window and all its ancestors to be mapped, which catches a window
    // hidden without the iconified state. A failed query counts as not on screen.
    on_screen = XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gw), GDK_WINDOW_XID(gw), &attributes) &&
                attributes.map_state == IsViewable;
  }
  if (on_screen) return;
  gtk_window_deiconify(GTK_WINDOW(window));
  gtk_window_present(GTK_WINDOW(window));
}

std::vector<MonitorInfo> monitors(GdkDisplay* display) {
  std::vector<MonitorInfo> result;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; i++) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    GdkRectangle geometry, work_area;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &work_area);
    const Rect g = scaled(geometry, scale);
    // Both rectangles use this monitor's own scale, so the result is in physical pixels like the
    // points given to work_area_at.
    result.push_back({g.position, g.size, static_cast<double>(scale), scaled(work_area, scale)});
  }
  return result;
}

std::optional<Point> pointer_position(GdkDisplay* display) {
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, x, y);
  // GDK reports the pointer in logical pixels; the scale is that of the monitor under it, or 1 if
  // none is found.
  const int scale = monitor ? gdk_monitor_get_scale_factor(monitor) : 1;
  return Point{x * scale, y * scale};
}

std::optional<Rect> work_area_at(GdkDisplay* display, Point physical) {
  std::optional<Rect> best;
  long long best_distance = LLONG_MAX;
  for (const MonitorInfo& m : monitors(display)) {
    const long long d = distance2({m.position, m.size}, physical);
    // A point inside a monitor has distance 0 and selects it; a point in a gap gets the nearest
    // one. On a tie the earlier monitor stays, and without monitors the result is empty.
    if (d < best_distance) {
      best_distance = d;
      best = m.work_area;
    }
  }
  return best;
}

void watch_monitors(GdkDisplay* display, std::function<void()> changed) {
  // The callback is moved to the heap because the handler outlives this call; the destroy function
  // frees it when the handler is disconnected.
  g_signal_connect_data(
      gdk_display_get_default_screen(display), "monitors-changed",
      G_CALLBACK(
          +[](GdkScreen*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
      new std::function<void()>(std::move(changed)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags{});
}

void set_input_region(GtkWidget* window, std::span<const Rect> logical) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return;
  // The region replaces the previous one. An empty span gives an empty region, so the window then
  // takes no pointer input at all.
  cairo_region_t* region = cairo_region_create();
  for (const Rect& r : logical) {
    const cairo_rectangle_int_t rect{r.position.x, r.position.y, r.size.width, r.size.height};
    cairo_region_union_rectangle(region, &rect);
  }
  gdk_window_input_shape_combine_region(gw, region, 0, 0);
  cairo_region_destroy(region);
}

// --- Shadow
// ---------------------------------------------------------------------------------------

namespace {
constexpr int kShadowMargin = 16;  // logical pixels on every side
constexpr int kShadowDrop = 3;     // the light comes from above: the shadow falls lower
constexpr double kShadowLayerAlpha = 0.03;
}  // namespace

// Without an RGBA visual or a compositor it returns before setting the margin or connecting a
// handler, so no shadow is drawn. Call it before the window is realized, since the visual is fixed
// from then on. The handlers keep `this`, so the Shadow must outlive the window's signals.
void Shadow::attach(GtkWidget* window, GtkWidget* child) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  if (!rgba || !gdk_screen_is_composited(screen)) return;
  margin_ = kShadowMargin;
  gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_widget_set_margin_start(child, margin_);
  gtk_widget_set_margin_end(child, margin_);
  gtk_widget_set_margin_top(child, margin_);
  gtk_widget_set_margin_bottom(child, margin_);
  g_signal_connect(window, "draw", G_CALLBACK(draw), this);
  g_signal_connect(window, "realize", G_CALLBACK(realized), this);
  g_signal_connect(window, "size-allocate", G_CALLBACK(size_allocated), this);
}

gboolean Shadow::draw(GtkWidget* window, cairo_t* cr, gpointer self) {
  const int m = static_cast<Shadow*>(self)->margin_;
  const int w = gtk_widget_get_allocated_width(window) - 2 * m;
  const int h = gtk_widget_get_allocated_height(window) - 2 * m;
  // SOURCE overwrites the pixels with transparency; painting a clear colour with OVER would change
  // nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  // Layers that grow outward, each faint: where many overlap (near the edge) the shadow is dark,
  // and it fades to nothing at the margin's outer edge.
  cairo_set_source_rgba(cr, 0, 0, 0, kShadowLayerAlpha);
  // With a margin of 16 and a drop of 3, `i` runs from 13 to 1. The widest layer reaches 13 pixels
  // past the content at the sides and bottom but only 10 at the top, so it stays inside the
  // window. Where all 13 layers overlap, the black is about 33% opaque (1 - 0.97^13).
  for (int i = m - kShadowDrop; i >= 1; i--) {
    cairo_rectangle(cr, m - i, m - i + kShadowDrop, w + 2 * i, h + 2 * i - kShadowDrop);
    cairo_fill(cr);
  }
  return FALSE;  // the child draws the content on top
}

// A size may be allocated before the GdkWindow exists, and size_allocated then does nothing; this
// applies it once there is one.
void Shadow::realized(GtkWidget* window, gpointer self) { size_allocated(window, nullptr, self); }

void Shadow::size_allocated(GtkWidget* window, GdkRectangle*, gpointer self) {
  GdkWindow* gw = gtk_widget_get_window(window);
  if (!gw) return;
  const int m = static_cast<Shadow*>(self)->margin_;
  // Tells the window manager that the margin is shadow, so it places and snaps the window by its
  // content.
  gdk_window_set_shadow_width(gw, m, m, m, m);
  // The shadow takes no clicks: they go to whatever lies below it.
  const Rect content{{m, m},
                     {gtk_widget_get_allocated_width(window) - 2 * m,
                      gtk_widget_get_allocated_height(window) - 2 * m}};
  set_input_region(window, std::span<const Rect>(&content, 1));
}

}  // namespace nubo::gtk
