// For an X connection the program keeps beside the toolkit's own: losing
// the server ends the run as losing the toolkit's connection does, instead
// of ending the process at once. Free of Xlib's and SDL's headers, so that
// a file that holds Xlib's macros apart may include it.
#pragma once

struct _XDisplay;  // Xlib's Display

namespace sonavel::framework::app {

// For a connection to the X server the program keeps beside the toolkit's
// own (an Xlib Display*): losing it ends the run as losing the toolkit's
// does (Application::DisplayLost) instead of ending the process at once.
// A null connection is ignored.
void KeepRunningOnDisplayLoss(::_XDisplay* d);

}  // namespace sonavel::framework::app
