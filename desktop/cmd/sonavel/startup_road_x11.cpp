// Waiting for the program's windows on the X server: event-driven, on the
// server's own notices of windows mapped and renamed.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <string>

namespace sonavel::startup {

namespace {

// Mapped top-level windows named `name`; every child gets property notices
// so that a later rename wakes the waiter.
int countNamed(Display* d, const std::string& name) {
  Window root = DefaultRootWindow(d), parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, root, &root, &parent, &kids, &n)) return 0;
  int found = 0;
  for (unsigned i = 0; i < n; ++i) {
    XSelectInput(d, kids[i], PropertyChangeMask | StructureNotifyMask);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    char* title = nullptr;
    if (XFetchName(d, kids[i], &title) && title) {
      if (name == title) ++found;
      XFree(title);
    }
  }
  if (kids) XFree(kids);
  return found;
}

}  // namespace

// True once at least `count` windows named `name` are visible; false when
// `limit` passed first (a safety net, not a timing).
bool waitForWindows(const std::string& display, const std::string& name, int count,
                    std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  const auto giveUp = std::chrono::steady_clock::now() + limit;
  bool ok = false;
  for (;;) {
    if (countNamed(d, name) >= count) {
      ok = true;
      break;
    }
    XFlush(d);
    while (!XPending(d)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          giveUp - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0};
      ::poll(&p, 1, int(left.count()));
    }
    if (!XPending(d)) break;
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
    }
  }
  XCloseDisplay(d);
  return ok;
}

}  // namespace sonavel::startup
