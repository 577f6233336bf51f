// Stacking the popup panel under another window. The popup lies past the
// window manager (override-redirect under X11), which never restacks it,
// so the program itself puts it under the window that takes the keyboard.
//
//   lowerWindow(win->NativeHandle());   // under every other window
//
// UI thread only. Nothing happens without an X display or a window.
#pragma once

namespace sonavel::shell {

void lowerWindow(unsigned long xwindow);

}  // namespace sonavel::shell
