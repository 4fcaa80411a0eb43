/* Two X11 operations the end-to-end tests need and no installed command offers:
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
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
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

int main(int argc, char** argv) {
  int compositor = argc == 2 && strcmp(argv[1], "compositor") == 0;
  if (!compositor && (argc != 3 || (strcmp(argv[1], "root-colour") && strcmp(argv[1], "close")))) {
    fprintf(stderr, "usage: nubo-e2e-x11 root-colour '#RRGGBB' | close WINDOW_ID | compositor\n");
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
