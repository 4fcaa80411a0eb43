// The floor of the benchmark: the least a native program can do to show the pet. A transparent,
// undecorated GTK window repaints one precomputed 150 x 184 ARGB image at the pet's frame pace
// (display-synchronised callbacks, a frame drawn when at least 1000/48 ms have passed since the
// last one: every second tick of a 60 Hz clock).
//
//   nubo-bench-floor [--image PNG] [--x X --y Y]
//
// Without --image it draws its own picture once at start: a glowing bell in the pet's colours.
#include <gtk/gtk.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kWidth = 150;
constexpr int kHeight = 184;
// Integer division gives 20833 µs. At 60 Hz the tick 16667 µs after a frame is too early and the
// one at 33333 µs passes, so 30 frames a second are drawn; at 120 Hz every third tick passes
// (25000 µs), which makes 40.
constexpr gint64 kMinIntervalUs = 1000000 / 48;

// Set once in main before the window exists, then only read by on_draw; it is held until the
// process ends.
cairo_surface_t* g_image = nullptr;
// Negative means no frame has been queued yet, so the first tick draws without waiting.
gint64 g_last_frame_us = -1;

cairo_surface_t* draw_picture() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kWidth, kHeight);
  cairo_t* cr = cairo_create(s);
  const double cx = 75, cy = 68;
  // glow
  cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy + 2, 4, cx, cy + 8, 68);
  cairo_pattern_add_color_stop_rgba(glow, 0, 135 / 255.0, 253 / 255.0, 250 / 255.0, 0.34);
  cairo_pattern_add_color_stop_rgba(glow, 1, 135 / 255.0, 253 / 255.0, 250 / 255.0, 0);
  // The scale is in force only while the path is built. Cairo's restore leaves the path alone, so
  // it stays an ellipse of radii 54 and 70 around (75, 78), while the glow, set as source
  // afterwards, keeps its unscaled pixel coordinates. Setting the source before the restore would
  // stretch the gradient too.
  cairo_save(cr);
  cairo_translate(cr, cx, cy + 10);
  cairo_scale(cr, 54, 70);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_set_source(cr, glow);
  cairo_fill(cr);
  cairo_pattern_destroy(glow);
  // tentacles
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 0; i < 7; ++i) {
    // The seven roots run from x = 33 to 33 + 6 * 13.3 = 112.8, and the curves end at y = 168,
    // inside the 184-pixel height.
    const double x = cx - 42 + i * 13.3;
    cairo_move_to(cr, x, cy + 16);
    cairo_curve_to(cr, x + 6, cy + 40, x - 6, cy + 70, x + 3, cy + 100);
    cairo_set_source_rgba(cr, 150 / 255.0, 254 / 255.0, 1, 0.4);
    cairo_set_line_width(cr, 2.6);
    cairo_stroke(cr);
  }
  // bell
  cairo_pattern_t* bell = cairo_pattern_create_radial(cx - 10, cy - 24, 6, cx, cy - 2, 72);
  cairo_pattern_add_color_stop_rgba(bell, 0, 1, 1, 1, 0.88);
  cairo_pattern_add_color_stop_rgba(bell, 0.18, 191 / 255.0, 1, 1, 0.62);
  cairo_pattern_add_color_stop_rgba(bell, 0.52, 153 / 255.0, 254 / 255.0, 1, 0.44);
  cairo_pattern_add_color_stop_rgba(bell, 1, 107 / 255.0, 213 / 255.0, 221 / 255.0, 0.06);
  cairo_move_to(cr, cx - 46, cy + 4);
  cairo_curve_to(cr, cx - 50, cy - 18, cx - 21, cy - 49, cx, cy - 46);
  cairo_curve_to(cr, cx + 26, cy - 52, cx + 50, cy - 20, cx + 46, cy + 4);
  cairo_curve_to(cr, cx + 33, cy + 13, cx - 31, cy + 14, cx - 46, cy + 4);
  cairo_close_path(cr);
  cairo_set_source(cr, bell);
  // Keeps the path, which a plain fill would clear, so that the stroke below can outline the same
  // bell.
  cairo_fill_preserve(cr);
  cairo_pattern_destroy(bell);
  cairo_set_source_rgba(cr, 219 / 255.0, 1, 1, 0.9);
  cairo_set_line_width(cr, 1.6);
  cairo_stroke(cr);
  cairo_destroy(cr);
  cairo_surface_flush(s);
  return s;
}

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer) {
  // SOURCE replaces the pixels, alpha included, which clears the window to transparent. Under
  // OVER, painting with alpha 0 would change nothing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_set_source_surface(cr, g_image, 0, 0);
  cairo_paint(cr);
  // TRUE ends the signal's emission, so GTK's own drawing does not run over the picture.
  return TRUE;
}

gboolean on_tick(GtkWidget* widget, GdkFrameClock* clock, gpointer) {
  const gint64 now = gdk_frame_clock_get_frame_time(clock);
  if (g_last_frame_us < 0 || now - g_last_frame_us >= kMinIntervalUs) {
    g_last_frame_us = now;
    gtk_widget_queue_draw(widget);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  std::string image;
  int x = 100, y = 100;
  // Arguments are read in pairs: an unknown option is skipped together with the word after it, and
  // a last option without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--image"))
      image = argv[i + 1];
    else if (!std::strcmp(argv[i], "--x"))
      x = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--y"))
      y = std::atoi(argv[i + 1]);
  }
  if (!image.empty()) {
    g_image = cairo_image_surface_create_from_png(image.c_str());
    // Cairo reports a failed load through the surface's status, not through a null pointer.
    if (cairo_surface_status(g_image) != CAIRO_STATUS_SUCCESS) {
      g_printerr("nubo-bench-floor: cannot read %s\n", image.c_str());
      return 2;
    }
  } else {
    g_image = draw_picture();
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), kWidth, kHeight);
  gtk_window_move(GTK_WINDOW(window), x, y);
  // The visual has to be chosen before gtk_widget_show_all realizes the window. Where the screen
  // has no RGBA visual, the default one stays.
  if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
    gtk_widget_set_visual(window, rgba);
  gtk_widget_set_app_paintable(window, TRUE);
  g_signal_connect(window, "draw", G_CALLBACK(on_draw), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_add_tick_callback(window, on_tick, nullptr, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
