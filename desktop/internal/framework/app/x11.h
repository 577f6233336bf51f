// Inside the app component: what SDL 2.26 does not offer on X11.
#pragma once

// Before Xlib, whose macros (None, Bool …) would rename its words.
#include "framework/atspi/bridge.h"
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <string>

namespace sonavel::framework::app::x11 {

// A compositing manager owns _NET_WM_CM_S<screen>.
bool CompositorRunning(Display* d);
// The id of a 32-bit TrueColor visual (per-pixel alpha), 0 when none.
unsigned long ArgbVisual(Display* d);
// The scale from the Xft.dpi resource (dpi / 96), 0 when it is not set.
float XftScale(Display* d);
// _MOTIF_WM_HINTS with the window functions the user may use; decorations
// off for frameless windows.
void SetAllowedFunctions(Display* d, ::Window w, bool frameless, bool resize, bool minimize,
                         bool maximize);

// Where a pointer event (motion, button, crossing) happened: its window, and
// the pointer on the screen and in that window when the server sent it.
struct PointerPlace {
  ::Window window = 0;
  int rootX = 0, rootY = 0;
  int x = 0, y = 0;
};
// False for other events.
bool PointerEventPlace(const XEvent& e, PointerPlace* out);

// The XRandR name of the connected output whose CRTC shows exactly the
// rectangle (physical pixels) on `display` ("" = $DISPLAY): "eDP-1",
// "HDMI-1", Xvfb's "screen"; "" when none does or XRandR is missing.
std::string OutputAt(const char* display, int x, int y, int w, int h);
// Whether the event is a RandR notice (an output or the screen changed) of
// its display's server. The first event of a display asks the server for
// the extension's event numbers once. One thread.
bool RandRNotice(const XEvent& e);

// A key press or release as screen readers are told of it: the keysym at
// the level its modifiers chose, the key code, the modifiers held (Num Lock
// as AT-SPI's bit), the server's time, and what the key types by itself
// (its keysym's character; the text an input method makes of it is the
// caller's to add), else its keysym's name. False for other events.
bool KeyEventOf(const XEvent& e, atspi::KeyEvent* out);

// Makes X protocol errors (a BadWindow for a window another client has just
// destroyed, say) a line on standard error instead of the end of the
// program: Xlib's default handler, which SDL chains to, exits. Only errors
// that nobody traps reach it; SDL's own temporary traps still work. Safe to
// call more than once.
void KeepRunningOnXErrors();

// Makes the loss of the connection `d` (the X server ended, an ssh -X
// session dropped) a note instead of the end of the program: Xlib's default
// handlers exit(1) at once, so the quit would save nothing. Once lost, Xlib
// answers every call on `d` at once without a server, and DisplayLost turns
// true; the owner then quits without drawing. Safe to call more than once.
void KeepRunningOnDisplayLoss(Display* d);
// Whether a connection given to KeepRunningOnDisplayLoss was lost. Any
// thread.
bool DisplayLost();

}  // namespace sonavel::framework::app::x11
