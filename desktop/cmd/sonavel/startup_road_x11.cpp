// What the road tests of the whole program share: waiting for its windows on
// the X server (event-driven, on the server's own notices of windows mapped
// and renamed), the tallest of several windows, and a service origin on
// which nothing listens.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

}  // namespace

// A loopback origin on which nothing listens: every request to it fails as
// a network failure does. The port was free a moment ago and is closed.
std::string refusedOrigin() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    a.sin_port = htons(9);  // discard: nothing answers there either
  }
  if (fd >= 0) ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// The tallest of the windows `ids` (X window ids one a line, as xdotool
// prints them); empty when none of them is left.
std::string tallestWindow(const std::string& display, const std::string& ids) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "";
  // A window that goes away meanwhile is skipped, not fatal.
  XErrorHandler was = XSetErrorHandler(ignoreErrors);
  std::string best;
  int bestHeight = -1;
  size_t at = 0;
  while (at < ids.size()) {
    size_t end = ids.find('\n', at);
    if (end == std::string::npos) end = ids.size();
    const std::string id = ids.substr(at, end - at);
    at = end + 1;
    if (id.empty()) continue;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, Window(std::stoul(id)), &a)) continue;
    if (a.height > bestHeight) {
      bestHeight = a.height;
      best = id;
    }
  }
  XSync(d, False);
  XSetErrorHandler(was);
  XCloseDisplay(d);
  return best;
}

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
