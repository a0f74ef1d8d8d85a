/* Asks a top-level window to close the way a window manager does: a WM_DELETE_WINDOW client
 * message. Usage: close_window <window title substring> */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int close_matching(Display* dpy, Window w, const char* needle, Atom protocols, Atom del,
                          Atom net_name, Atom utf8) {
  int closed = 0;
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* name = NULL;
  if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after,
                         &name) == Success && name != NULL) {
    if (strstr((const char*)name, needle) != NULL) {
      XEvent ev;
      memset(&ev, 0, sizeof ev);
      ev.xclient.type = ClientMessage;
      ev.xclient.window = w;
      ev.xclient.message_type = protocols;
      ev.xclient.format = 32;
      ev.xclient.data.l[0] = (long)del;
      ev.xclient.data.l[1] = CurrentTime;
      XSendEvent(dpy, w, False, NoEventMask, &ev);
      closed = 1;
    }
    XFree(name);
  }
  Window root, parent, *children = NULL;
  unsigned int count = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !closed; ++i) {
      closed = close_matching(dpy, children[i], needle, protocols, del, net_name, utf8);
    }
    if (children) XFree(children);
  }
  return closed;
}

/* A window may go away while the tree is walked (a browser's short-lived pop-ups): skip it
 * instead of ending on the default handler's exit. */
static int ignore_error(Display* dpy, XErrorEvent* error) {
  (void)dpy;
  (void)error;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: close_window TITLE\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(NULL);
  if (!dpy) {
    fprintf(stderr, "cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_error);
  Atom protocols = XInternAtom(dpy, "WM_PROTOCOLS", False);
  Atom del = XInternAtom(dpy, "WM_DELETE_WINDOW", False);
  Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  int closed = close_matching(dpy, DefaultRootWindow(dpy), argv[1], protocols, del, net_name, utf8);
  XFlush(dpy);
  XCloseDisplay(dpy);
  return closed ? 0 : 1;
}
