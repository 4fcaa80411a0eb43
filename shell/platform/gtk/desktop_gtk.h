// How the GTK backend meets the desktops people run: the X11 backend chosen in a Wayland session,
// window-manager hints and the way back from minimised or "show desktop", monitors with their work
// areas, input regions, and a shadow drawn by the program around a window that has none from the
// window manager. Main thread only (choose_backend: before GTK starts). Nothing here fails loudly:
// a request the display cannot carry out is left undone.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/platform.h"

namespace nubo::gtk {

// Before GTK opens its display: prefer X11 (Xwayland in a Wayland session), where a program may
// place its windows and keep them above; anything else only when there is no X11 display.
void choose_backend();
// After GTK has opened its display: says once on stderr when it is not an X11 one.
void warn_unless_x11();

// Tells the window manager that the realized `window` can be moved, closed and, when `resizable`,
// resized, but neither minimised nor maximised.
void declare_functions(GtkWidget* window, bool resizable);
// Shows `window`; one that the window manager has minimised or hidden with the desktop is brought
// back (where it was, above the others). A window already on the screen is left as it is.
void show_on_screen(GtkWidget* window);

// The monitors of the display, physical pixels, with their work areas.
std::vector<MonitorInfo> monitors(GdkDisplay* display);
// The pointer's position on the desktop, physical pixels.
std::optional<Point> pointer_position(GdkDisplay* display);
// The work area of the monitor that holds `physical` (or of the nearest one).
std::optional<Rect> work_area_at(GdkDisplay* display, Point physical);
// Calls `changed` whenever monitors are added, removed, moved or resized.
void watch_monitors(GdkDisplay* display, std::function<void()> changed);

// Only these rectangles of the realized `window` (logical pixels from its top-left corner) take
// the pointer; everything else lets clicks through to the window below.
void set_input_region(GtkWidget* window, std::span<const Rect> logical);

// A soft shadow the window draws around its content when the screen is composited: the window
// grows by `margin` on every side, its child is inset by as much, and the window manager is told
// (_GTK_FRAME_EXTENTS) that the margin is shadow, not window. Positions and sizes that the shell
// sets and reports stay those of the content.
class Shadow {
 public:
  // Sets `window` up for a shadow when its screen is composited; `child` is its only child.
  // Call before the window is realized.
  void attach(GtkWidget* window, GtkWidget* child);
  // The margin on every side, logical pixels: 0 without a shadow.
  int margin() const { return margin_; }

 private:
  static gboolean draw(GtkWidget* window, cairo_t* cr, gpointer self);
  static void realized(GtkWidget* window, gpointer self);
  static void size_allocated(GtkWidget* window, GdkRectangle* allocation, gpointer self);
  int margin_ = 0;
};

}  // namespace nubo::gtk
