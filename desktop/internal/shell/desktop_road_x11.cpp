// WM_DELETE_WINDOW, as a window manager sends it when the user closes a
// window: the test's stand-in for the close button of a frame.
#include <string>

#include "testing/xwindows.h"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

namespace sonavel::shell {

// False when the window has gone: the request's error then fails the test
// instead of ending its process, as Xlib's default handler would.
bool sendDeleteWindow(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = window;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  bool sent = false;
  {
    ::sonavel::testing::XErrorTrap trap(d);
    sent = XSendEvent(d, window, False, NoEventMask, &e) != 0 && trap.Errors() == 0;
  }
  XCloseDisplay(d);
  return sent;
}

}  // namespace sonavel::shell

namespace sonavel::shell {

// Holds Ctrl+Alt+<key> for another client, as a program that took the
// combination first would; the grab lasts until releaseKey.
void* grabKeyElsewhere(const std::string& display, const char* keyName) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return nullptr;
  KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keyName));
  for (unsigned extra : {0u, static_cast<unsigned>(LockMask), static_cast<unsigned>(Mod2Mask),
                         static_cast<unsigned>(LockMask | Mod2Mask)}) {
    XGrabKey(d, code, ControlMask | Mod1Mask | extra, DefaultRootWindow(d), True, GrabModeAsync,
             GrabModeAsync);
  }
  XSync(d, False);
  return d;
}

void releaseKey(void* handle) {
  if (handle) XCloseDisplay(static_cast<Display*>(handle));
}

}  // namespace sonavel::shell

namespace sonavel::shell {

// Gives the keyboard back to the window under the pointer, as a window
// manager would once the focused window went away (without one, the focus
// of an unmapped window reverts to none, and no key reaches anybody).
bool focusPointerRoot(const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

}  // namespace sonavel::shell
