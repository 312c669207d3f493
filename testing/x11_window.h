// What the process tests of the real window need of X11 on both sides, the
// window test and the probe program: the window by its title, and the close
// request a window manager sends.
#ifndef TAVRIN_TESTING_X11_WINDOW_H_
#define TAVRIN_TESTING_X11_WINDOW_H_

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <string>

namespace tavrin::testing {

// The window's _NET_WM_NAME (UTF-8), "" when it has none.
inline std::string x11_window_name(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) ==
          Success &&
      data) {
    name.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  return name;
}

// The first mapped top-level window with `title` and its attributes; 0 when
// there is none.
inline Window x11_find_window(Display* d, const std::string& title, XWindowAttributes* attrs) {
  Window root_ret, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root_ret, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    if (XGetWindowAttributes(d, children[i], attrs) && attrs->map_state == IsViewable &&
        x11_window_name(d, children[i]) == title) {
      found = children[i];
    }
  }
  if (children) XFree(children);
  return found;
}

// WM_DELETE_WINDOW, as a window manager asks a window to close.
inline void x11_request_close(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XSync(d, False);
}

}  // namespace tavrin::testing

#endif  // TAVRIN_TESTING_X11_WINDOW_H_
