// Stacking the popup panel under another window. The popup lies past the
// window manager (override-redirect under X11), which never restacks it,
// so the program itself puts it under the window that takes the keyboard.
//
//   lowerWindow(win->NativeHandle());   // under every other window
//   if (keyboardWithNoClient()) win->Focus();  // the WM's fallback took it
//
// UI thread only. Nothing happens without an X display or a window.
#pragma once

namespace sonavel::shell {

void lowerWindow(unsigned long xwindow);

// Whether the X keyboard focus is on no window the window manager manages
// (none, the pointer's root, or a window of the manager's own, as where
// openbox puts it when the focused window goes and no other is left): no
// person moved it to another program.
bool keyboardWithNoClient();

// Whether a window manager runs on the display (one that tells so on the
// root window): only one can hand the keyboard over when a window goes.
bool windowManagerRuns();

}  // namespace sonavel::shell
