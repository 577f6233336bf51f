// WM_DELETE_WINDOW, as a window manager sends it when the user closes a
// window: the test's stand-in for the close button of a frame.
#include <X11/Xlib.h>

#include <string>

namespace sonavel::shell {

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
  Status ok = XSendEvent(d, window, False, NoEventMask, &e);
  XFlush(d);
  XCloseDisplay(d);
  return ok != 0;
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
