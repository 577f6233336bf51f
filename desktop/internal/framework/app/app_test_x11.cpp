// Xlib's macros clash with GoogleTest's names: the X side of app_test.cpp.
#include <X11/Xlib.h>

#include <string>

namespace sonavel::framework::app {

bool sendToAGoneWindow(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  ::Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  // Requests on one connection are handled in order, so the server has destroyed the window before
  // the message names it.
  XDestroyWindow(d, gone);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = gone;
  e.xclient.format = 32;
  XSendEvent(d, gone, False, NoEventMask, &e);
  // Waits until the server has answered, so the BadWindow error reaches the handler before the
  // caller stops capturing stderr.
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

unsigned long inputFocus(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return 0;
  ::Window focus = 0;
  int revert = 0;
  // With no window focused, X reports None (0) or PointerRoot (1).
  XGetInputFocus(d, &focus, &revert);
  XCloseDisplay(d);
  return focus;
}

}  // namespace sonavel::framework::app
