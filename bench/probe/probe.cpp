// Times the first drawn frame of the pet on an X display: polls the screen until enough pixels
// carry the jellyfish's cyan (green and blue well above red), and prints the milliseconds since
// the given start time (CLOCK_REALTIME nanoseconds, as `date +%s%N` prints them).
//
//   nubo-bench-probe --since NS [--timeout S] [--min-pixels N]
//
// The background and window decorations of the bench's display are chosen so that nothing but a
// drawn jellyfish matches. Prints -1 and exits 1 on timeout.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

static long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int main(int argc, char** argv) {
  long long since = now_ns();
  double timeout_s = 60;
  int min_pixels = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--since"))
      since = std::atoll(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--timeout"))
      timeout_s = std::atof(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--min-pixels"))
      min_pixels = std::atoi(argv[i + 1]);
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "nubo-bench-probe: cannot open the display\n");
    return 2;
  }
  const Window root = DefaultRootWindow(dpy);
  XWindowAttributes attrs{};
  XGetWindowAttributes(dpy, root, &attrs);
  const long long deadline = since + static_cast<long long>(timeout_s * 1e9);
  while (now_ns() < deadline) {
    XImage* img = XGetImage(dpy, root, 0, 0, attrs.width, attrs.height, AllPlanes, ZPixmap);
    const long long taken = now_ns();
    int hits = 0;
    if (img) {
      for (int y = 0; y < img->height && hits < min_pixels; y += 1)
        for (int x = 0; x < img->width; x += 2) {
          const unsigned long p = XGetPixel(img, x, y);
          const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
          if (g > 150 && g - r > 25 && b - r > 25 && ++hits >= min_pixels) break;
        }
      XDestroyImage(img);
    }
    if (hits >= min_pixels) {
      std::printf("%.0f\n", (taken - since) / 1e6);
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("-1\n");
  return 1;
}
