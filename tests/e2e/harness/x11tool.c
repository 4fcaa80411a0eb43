/* X11 operations the end-to-end tests need and no installed command offers:
 *
 *   nubo-e2e-x11 root-colour '#RRGGBB'
 *       Paints the root window with a solid colour the way desktop wallpaper setters do: a
 *       retained pixmap published in _XROOTPMAP_ID / _XSETROOT_ID. A compositor (picom) paints
 *       the root from that property, so a plain root background pixel would not show under it;
 *       with this, transparent window pixels show a known colour in screenshots.
 *
 *   nubo-e2e-x11 close WINDOW_ID
 *       Sends WM_DELETE_WINDOW to the window, exactly what a window manager sends when the user
 *       clicks a close button. (xdotool's windowclose destroys the window instead, which is not a
 *       close request.) Fails when the window does not take part in WM_DELETE_WINDOW.
 *
 *   nubo-e2e-x11 compositor
 *       Exits 0 when a compositing manager owns the screen's _NET_WM_CM_Sn selection, 1 otherwise.
 *
 *   nubo-e2e-x11 watch-maps
 *       Until killed, prints a line "map WINDOW_ID PID X Y" for every client window that the
 *       window manager maps, at the moment it maps it: where a window first appears, which
 *       polling could miss.
 *
 *   nubo-e2e-x11 click-catcher X Y WIDTH HEIGHT
 *       Opens a plain window there (a stand-in for whatever lies below a window under test),
 *       prints "ready WINDOW_ID" once it is mapped and then "press X Y" (root coordinates) for
 *       every button press it receives, until killed.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int root_colour(Display* dpy, const char* spec) {
  int screen = DefaultScreen(dpy);
  Window root = RootWindow(dpy, screen);
  XColor colour;
  if (!XParseColor(dpy, DefaultColormap(dpy, screen), spec, &colour) ||
      !XAllocColor(dpy, DefaultColormap(dpy, screen), &colour)) {
    fprintf(stderr, "nubo-e2e-x11: bad colour %s\n", spec);
    return 2;
  }
  Pixmap pm = XCreatePixmap(dpy, root, 16, 16, (unsigned)DefaultDepth(dpy, screen));
  GC gc = XCreateGC(dpy, pm, 0, NULL);
  XSetForeground(dpy, gc, colour.pixel);
  XFillRectangle(dpy, pm, gc, 0, 0, 16, 16);
  XFreeGC(dpy, gc);

  Atom props[2] = {XInternAtom(dpy, "_XROOTPMAP_ID", False),
                   XInternAtom(dpy, "_XSETROOT_ID", False)};
  for (int i = 0; i < 2; i++)
    XChangeProperty(dpy, root, props[i], XA_PIXMAP, 32, PropModeReplace, (unsigned char*)&pm, 1);
  XSetWindowBackgroundPixmap(dpy, root, pm);
  XClearWindow(dpy, root);
  /* The pixmap must outlive this client: the compositor keeps reading it. */
  XSetCloseDownMode(dpy, RetainPermanent);
  return 0;
}

static int close_request(Display* dpy, const char* id_text) {
  char* end = NULL;
  Window w = (Window)strtoul(id_text, &end, 0);
  if (!end || *end || !w) {
    fprintf(stderr, "nubo-e2e-x11: bad window id %s\n", id_text);
    return 2;
  }
  Atom wm_protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom wm_delete = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Atom* protocols = NULL;
  int count = 0, supported = 0;
  if (XGetWMProtocols(dpy, w, &protocols, &count)) {
    for (int i = 0; i < count; i++) supported |= protocols[i] == wm_delete;
    XFree(protocols);
  }
  if (!supported) {
    fprintf(stderr, "nubo-e2e-x11: window 0x%lx does not accept WM_DELETE_WINDOW\n", w);
    return 1;
  }
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = wm_protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)wm_delete;
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &ev);
  return 0;
}

static int has_compositor(Display* dpy) {
  char name[32];
  snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(dpy));
  return XGetSelectionOwner(dpy, XInternAtom(dpy, name, False)) != None ? 0 : 1;
}

static long cardinal_property(Display* dpy, Window w, const char* name) {
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = NULL;
  long value = -1;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, name, False), 0, 1, False, XA_CARDINAL, &type,
                         &format, &count, &after, &data) == Success &&
      data && count == 1 && format == 32)
    value = *(long*)data;
  if (data) XFree(data);
  return value;
}

/* The client window inside a window manager's frame (the one with WM_STATE), or None. */
static Window client_of(Display* dpy, Window w, int depth) {
  Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* data = NULL;
  if (XGetWindowProperty(dpy, w, wm_state, 0, 0, False, AnyPropertyType, &type, &format, &count,
                         &after, &data) == Success &&
      type != None) {
    if (data) XFree(data);
    return w;
  }
  if (data) XFree(data);
  if (depth == 0) return None;
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  Window found = None;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found == None; i++)
      found = client_of(dpy, children[i], depth - 1);
    if (children) XFree(children);
  }
  return found;
}

static int ignore_errors(Display* dpy, XErrorEvent* e) {
  (void)dpy;
  (void)e;
  return 0;
}

static _Noreturn void watch_maps(Display* dpy) {
  Window root = DefaultRootWindow(dpy);
  XSetErrorHandler(ignore_errors); /* windows may vanish while we look at them */
  XSelectInput(dpy, root, SubstructureNotifyMask);
  XSync(dpy, False);
  printf("ready\n");
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type != MapNotify) continue;
    /* The frame is mapped after the client has been placed inside it: the position is final. */
    XSync(dpy, False);
    Window client = client_of(dpy, ev.xmap.window, 2);
    if (client == None) continue;
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(dpy, client, root, 0, 0, &x, &y, &child);
    printf("map %lu %ld %d %d\n", client, cardinal_property(dpy, client, "_NET_WM_PID"), x, y);
    fflush(stdout);
  }
}

static _Noreturn void click_catcher(Display* dpy, char** args) {
  int x = atoi(args[0]), y = atoi(args[1]);
  unsigned width = (unsigned)atoi(args[2]), height = (unsigned)atoi(args[3]);
  int screen = DefaultScreen(dpy);
  Window w = XCreateSimpleWindow(dpy, RootWindow(dpy, screen), x, y, width, height, 0, 0,
                                 WhitePixel(dpy, screen));
  XSizeHints hints;
  memset(&hints, 0, sizeof hints);
  hints.flags = USPosition | USSize;
  hints.x = x;
  hints.y = y;
  hints.width = (int)width;
  hints.height = (int)height;
  XSetWMNormalHints(dpy, w, &hints);
  XStoreName(dpy, w, "click-catcher");
  XSelectInput(dpy, w, ButtonPressMask | StructureNotifyMask);
  XMapWindow(dpy, w);
  for (;;) {
    XEvent ev;
    XNextEvent(dpy, &ev);
    if (ev.type == MapNotify) {
      printf("ready %lu\n", w);
    } else if (ev.type == ButtonPress) {
      printf("press %d %d\n", ev.xbutton.x_root, ev.xbutton.y_root);
    }
    fflush(stdout);
  }
}

int main(int argc, char** argv) {
  if (argc == 2 && strcmp(argv[1], "watch-maps") == 0) {
    Display* dpy = XOpenDisplay(NULL);
    if (dpy) watch_maps(dpy);
    return 1;
  }
  if (argc == 6 && strcmp(argv[1], "click-catcher") == 0) {
    Display* dpy = XOpenDisplay(NULL);
    if (dpy) click_catcher(dpy, argv + 2);
    return 1;
  }
  int compositor = argc == 2 && strcmp(argv[1], "compositor") == 0;
  if (!compositor && (argc != 3 || (strcmp(argv[1], "root-colour") && strcmp(argv[1], "close")))) {
    fprintf(stderr,
            "usage: nubo-e2e-x11 root-colour '#RRGGBB' | close WINDOW_ID | compositor |"
            " watch-maps | click-catcher X Y WIDTH HEIGHT\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "nubo-e2e-x11: cannot open display\n");
    return 1;
  }
  int rc = compositor                      ? has_compositor(dpy)
           : strcmp(argv[1], "close") == 0 ? close_request(dpy, argv[2])
                                           : root_colour(dpy, argv[2]);
  XCloseDisplay(dpy);
  return rc;
}
