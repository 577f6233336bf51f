/*
 * Connects, then walks the server's screen list to the default screen; each failure path
 * disconnects before returning an empty Connection.
 */
#include "framework/x11/connect.h"

namespace sonavel::framework::x11 {

Connection ConnectRoot(const std::string& display) {
  int screen = 0;
  xcb_connection_t* c = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen);
  if (xcb_connection_has_error(c)) {
    // Even a failed xcb_connect returns an object that must be released.
    xcb_disconnect(c);
    return {};
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) {
    xcb_disconnect(c);
    return {};
  }
  return {c, it.data->root};
}

}  // namespace sonavel::framework::x11
