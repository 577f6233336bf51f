// Opening a connection to an X server and finding its default screen's root
// window, shared by the services that talk to X directly (clipboard, global
// shortcuts).
#pragma once

#include <xcb/xcb.h>

#include <string>

namespace sonavel::framework::x11 {

struct Connection {
  xcb_connection_t* conn = nullptr;  // owned by the caller: xcb_disconnect
  xcb_window_t root = 0;
};

// Connects to `display` ("" = $DISPLAY). Returns a null connection when no
// server answers or it has no such screen (nothing is left open then), so
// each caller reports its own "no display" error.
// Threads: any.
Connection ConnectRoot(const std::string& display);

}  // namespace sonavel::framework::x11
