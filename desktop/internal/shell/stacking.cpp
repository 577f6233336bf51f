// Xlib stays in this file: its macros (None, Bool, Status) clash with the
// rest of the shell.
#include "shell/stacking.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <span>

#include "framework/app/display_loss.h"

namespace sonavel::shell {

namespace {

// A connection of its own for the program's life: any client may restack
// any window or ask where the focus is, and the toolkit's connection is its
// own business. An error for a window gone meanwhile only writes a line
// (the framework's handler), and losing the server ends the run in order
// as losing the toolkit's connection does.
Display* display() {
  static Display* const d = [] {
    Display* opened = XOpenDisplay(nullptr);
    framework::app::KeepRunningOnDisplayLoss(opened);
    return opened;
  }();
  return d;
}

}  // namespace

void lowerWindow(unsigned long xwindow) {
  Display* d = display();
  if (xwindow == 0 || d == nullptr) return;
  XLowerWindow(d, xwindow);
  XFlush(d);
}

bool keyboardWithNoClient() {
  Display* d = display();
  if (d == nullptr) return false;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  if (focus == None || focus == PointerRoot) return true;
  const Window root = DefaultRootWindow(d);
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, root, list, 0, 1 << 16, False, XA_WINDOW, &type, &format, &count,
                         &after, &data) != Success ||
      data == nullptr) {
    // No manager that lists its windows: nothing to tell a fallback by.
    return false;
  }
  const std::span<const unsigned long> clients(reinterpret_cast<const unsigned long*>(data),
                                               format == 32 ? count : 0);
  bool managed = false;
  // The focus may be on a client or on a window inside it.
  for (Window w = focus; w != 0 && w != root && !managed;) {
    managed = std::ranges::find(clients, w) != clients.end();
    Window up = 0, top = 0;
    Window* kids = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, w, &top, &up, &kids, &n) == 0) break;
    if (kids != nullptr) XFree(kids);
    w = up;
  }
  XFree(data);
  return !managed;
}

bool windowManagerRuns() {
  Display* d = display();
  if (d == nullptr) return false;
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool runs = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW,
                                       &type, &format, &count, &after, &data) == Success &&
                    data != nullptr && count == 1;
  if (data != nullptr) XFree(data);
  return runs;
}

}  // namespace sonavel::shell
