// Xlib stays in this file: its macros (None, Bool, Status) clash with the
// rest of the shell.
#include "shell/stacking.h"

#include <X11/Xlib.h>

namespace sonavel::shell {

void lowerWindow(unsigned long xwindow) {
  if (xwindow == 0) return;
  // A connection of its own for the program's life: any client may restack
  // any window, and the toolkit's connection is its own business. An error
  // for a window gone meanwhile only writes a line (the framework's handler).
  static Display* const display = XOpenDisplay(nullptr);
  if (display == nullptr) return;
  XLowerWindow(display, xwindow);
  XFlush(display);
}

}  // namespace sonavel::shell
