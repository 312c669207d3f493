// tavrin-x11-probe: what a process test needs of a real window on the X
// server named by DISPLAY, where no window manager runs (tests only):
//
//   tavrin-x11-probe find TITLE         "ID X Y WIDTH HEIGHT" of the mapped
//                                       top-level window so titled; status 1
//                                       when there is none
//   tavrin-x11-probe shot ID [X Y W H]  the window's picture (or that part
//                                       of it) as PPM (P6) on standard output
//   tavrin-x11-probe click ID X Y       a left click at window coordinates
//   tavrin-x11-probe type ID TEXT       keys for TEXT (ASCII; "\n" is Return)
//                                       with the pointer over the window
//   tavrin-x11-probe key ID COMBO       one key with modifiers held, named as
//                                       "ctrl+shift+Up", "shift+Tab", "Escape"
//                                       (keysym names; modifiers ctrl, shift,
//                                       alt)
//   tavrin-x11-probe close ID           WM_DELETE_WINDOW, as a window
//                                       manager's close button sends it
//
// Input goes through the XTest extension, so the program sees real device
// events. Status 2 on a usage or server error.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testing/x11_window.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: tavrin-x11-probe find TITLE | shot ID [X Y W H] | click ID X Y | type ID "
               "TEXT | key ID COMBO | close ID\n");
  return 2;
}

int find(Display* d, const std::string& title) {
  XWindowAttributes a;
  Window w = tavrin::testing::x11_find_window(d, title, &a);
  if (!w) return 1;
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  std::printf("%lu %d %d %d %d\n", w, x, y, a.width, a.height);
  return 0;
}

// The window's picture, or the part (x, y, width, height) of it.
int shot(Display* d, Window w, int x, int y, int width, int height) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 2;
  if (width <= 0 || height <= 0) {
    x = y = 0;
    width = a.width;
    height = a.height;
  }
  XImage* img = XGetImage(d, w, x, y, width, height, AllPlanes, ZPixmap);
  if (!img) return 2;
  std::printf("P6\n%d %d\n255\n", img->width, img->height);
  // The usual 24-bit depth in 32-bit pixels, low byte first, is read
  // directly; anything else pixel by pixel.
  const bool direct = img->bits_per_pixel == 32 && img->byte_order == LSBFirst &&
                      img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                      img->blue_mask == 0xff;
  std::vector<char> row(static_cast<std::size_t>(img->width) * 3);
  for (int py = 0; py < img->height; ++py) {
    const char* line = img->data + static_cast<std::ptrdiff_t>(py) * img->bytes_per_line;
    for (int px = 0; px < img->width; ++px) {
      if (direct) {
        row[px * 3] = line[px * 4 + 2];
        row[px * 3 + 1] = line[px * 4 + 1];
        row[px * 3 + 2] = line[px * 4];
      } else {
        unsigned long p = XGetPixel(img, px, py);
        row[px * 3] = char((p >> 16) & 0xff);
        row[px * 3 + 1] = char((p >> 8) & 0xff);
        row[px * 3 + 2] = char(p & 0xff);
      }
    }
    std::fwrite(row.data(), 1, row.size(), stdout);
  }
  XDestroyImage(img);
  return 0;
}

// Puts the pointer at window coordinates (x, y).
void move_to(Display* d, Window w, int x, int y) {
  int rx = 0, ry = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), x, y, &rx, &ry, &child);
  XTestFakeMotionEvent(d, DefaultScreen(d), rx, ry, CurrentTime);
  XSync(d, False);
}

int click(Display* d, Window w, int x, int y) {
  move_to(d, w, x, y);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  return 0;
}

void key(Display* d, KeySym sym) {
  KeyCode code = XKeysymToKeycode(d, sym);
  if (code == 0) return;
  // Shifted when the key's first level is another symbol (upper case,
  // most punctuation).
  bool shift = XkbKeycodeToKeysym(d, code, 0, 0) != sym;
  KeyCode shift_code = XKeysymToKeycode(d, XK_Shift_L);
  if (shift) XTestFakeKeyEvent(d, shift_code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  if (shift) XTestFakeKeyEvent(d, shift_code, False, CurrentTime);
  XSync(d, False);
}

int type(Display* d, Window w, const std::string& text) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 2;
  for (char c : text) {
    if (c == '\n') {
      key(d, XK_Return);
    } else if (c == ' ') {
      key(d, XK_space);
    } else {
      key(d, static_cast<KeySym>(static_cast<unsigned char>(c)));
    }
    // A short gap keeps the order through the program's input method.
    usleep(15000);
  }
  return 0;
}

// One key, named by its keysym, with the modifiers before it held down.
int combo(Display* d, Window w, const std::string& text) {
  XWindowAttributes a;
  if (!XGetWindowAttributes(d, w, &a)) return 2;
  std::vector<KeyCode> held;
  std::string rest = text;
  for (std::size_t plus; (plus = rest.find('+')) != std::string::npos && plus > 0;) {
    const std::string name = rest.substr(0, plus);
    rest.erase(0, plus + 1);
    KeySym sym = name == "ctrl"    ? XK_Control_L
                 : name == "shift" ? XK_Shift_L
                 : name == "alt"   ? XK_Alt_L
                                   : NoSymbol;
    if (sym == NoSymbol) return 2;
    held.push_back(XKeysymToKeycode(d, sym));
  }
  KeySym sym = XStringToKeysym(rest.c_str());
  KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) return 2;
  for (KeyCode m : held) XTestFakeKeyEvent(d, m, True, CurrentTime);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  for (auto m = held.rbegin(); m != held.rend(); ++m) XTestFakeKeyEvent(d, *m, False, CurrentTime);
  XSync(d, False);
  return 0;
}

int close_window(Display* d, Window w) {
  tavrin::testing::x11_request_close(d, w);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "tavrin-x11-probe: cannot open display\n");
    return 2;
  }
  std::string cmd = argv[1];
  int rc = 2;
  Window w = cmd == "find" ? 0 : std::strtoul(argv[2], nullptr, 10);
  if (cmd == "find") {
    rc = find(d, argv[2]);
  } else if (cmd == "shot" && argc == 3) {
    rc = shot(d, w, 0, 0, 0, 0);
  } else if (cmd == "shot" && argc == 7) {
    rc = shot(d, w, std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  } else if (cmd == "close") {
    rc = close_window(d, w);
  } else if (cmd == "click" && argc == 5) {
    rc = click(d, w, std::atoi(argv[3]), std::atoi(argv[4]));
  } else if (cmd == "type" && argc == 4) {
    rc = type(d, w, argv[3]);
  } else if (cmd == "key" && argc == 4) {
    rc = combo(d, w, argv[3]);
  } else {
    rc = usage();
  }
  std::fflush(stdout);
  XCloseDisplay(d);
  return rc;
}
