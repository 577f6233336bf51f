// Passive key grabs over XCB, whose requests are safe from any thread and
// report their errors per request (Xlib's process-wide error handler would
// fight the toolkit's).
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "base/sync.h"
#include "framework/shortcuts/shortcuts.h"
#include "framework/x11/connect.h"

namespace sonavel::framework::shortcuts {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char above 0x7f can be.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return out;
}

// Expects a name already in lower case and gives 0, which is no keysym, for one it does not know.
uint32_t NamedKey(const std::string& k) {
  static const std::map<std::string, uint32_t> keys = {
      {"plus", '+'},
      {"space", XK_space},
      {"tab", XK_Tab},
      {"enter", XK_Return},
      {"return", XK_Return},
      {"escape", XK_Escape},
      {"esc", XK_Escape},
      {"backspace", XK_BackSpace},
      {"delete", XK_Delete},
      {"insert", XK_Insert},
      {"home", XK_Home},
      {"end", XK_End},
      {"pageup", XK_Page_Up},
      {"pagedown", XK_Page_Down},
      {"up", XK_Up},
      {"down", XK_Down},
      {"left", XK_Left},
      {"right", XK_Right},
      {"printscreen", XK_Print},
      {"volumeup", XF86XK_AudioRaiseVolume},
      {"volumedown", XF86XK_AudioLowerVolume},
      {"volumemute", XF86XK_AudioMute},
      {"mediaplaypause", XF86XK_AudioPlay},
      {"medianexttrack", XF86XK_AudioNext},
      {"mediaprevioustrack", XF86XK_AudioPrev},
      {"mediastop", XF86XK_AudioStop},
  };
  if (auto it = keys.find(k); it != keys.end()) return it->second;
  if (k.size() >= 2 && k.size() <= 3 && k[0] == 'f') {
    int n = std::atoi(k.c_str() + 1);
    // Writing the number back rejects what atoi lets through: "f01" and "f1x" both read as 1, but
    // "1" equals neither "01" nor "1x". "f12" gives XK_F1 + 11.
    if (n >= 1 && n <= 24 && std::to_string(n) == k.substr(1)) return XK_F1 + uint32_t(n - 1);
  }
  return 0;
}

}  // namespace

base::Result<Accelerator> ParseAccelerator(std::string_view text) {
  Accelerator a;
  std::string_view key = text;
  std::string_view mods;
  // When the key is plus itself, the search for the last plus would leave an empty key, so
  // "Ctrl++" is split here into "Ctrl" and "+".
  if (text.ends_with("++")) {
    key = "+";
    mods = text.substr(0, text.size() - 2);
  } else if (size_t plus = text.rfind('+'); plus != text.npos) {
    key = text.substr(plus + 1);
    mods = text.substr(0, plus);
  }
  // Takes one modifier from the front each time: "Ctrl+Alt" yields "ctrl" and leaves "Alt", then
  // the missing plus empties the rest and ends the loop. Order and repeats do not matter, as the
  // bits are ORed.
  while (!mods.empty()) {
    size_t plus = mods.find('+');
    std::string m = Lower(mods.substr(0, plus));
    mods = plus == mods.npos ? std::string_view() : mods.substr(plus + 1);
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol" ||
        m == "cmd" || m == "command") {
      a.mods |= kControl;
    } else if (m == "alt" || m == "option") {
      a.mods |= kAlt;
    } else if (m == "shift") {
      a.mods |= kShift;
    } else if (m == "super" || m == "meta") {
      a.mods |= kSuper;
    } else {
      return base::Errorf("{}: {}", ErrBadAccelerator, std::string(text));
    }
  }
  if (key.size() == 1 && key[0] > 0x20 && key[0] < 0x7f) {
    // For printable ASCII the keysym equals the character code, so no table is needed.
    a.keysym = uint32_t(std::tolower(static_cast<unsigned char>(key[0])));
  } else {
    a.keysym = NamedKey(Lower(key));
  }
  // An empty key, as in "Ctrl+", ends here too, since NamedKey finds nothing for it.
  if (a.keysym == 0) return base::Errorf("{}: {}", ErrBadAccelerator, std::string(text));
  return a;
}

namespace {

// The mods are those of the accelerator alone, without Caps Lock or Num Lock.
struct Grab {
  xcb_keycode_t keycode = 0;
  uint16_t mods = 0;
  std::function<void()> handler;
};

// Turns key grabs on the root window into handler calls. Register and Unregister run on the
// caller's thread while a task runs Loop, which passes key presses to Press; grabs_ is what they
// share, under mu_. The object owns the connection.
class X11Shortcuts final : public GlobalShortcuts {
 public:
  X11Shortcuts(xcb_connection_t* c, xcb_window_t root, PostFn post)
      : conn_(c), root_(root), post_(std::move(post)) {}

  ~X11Shortcuts() override {
    // Loop uses conn_, so it must have ended before the disconnect. The disconnect also makes the
    // server drop the remaining grabs.
    tasks_.Cancel();
    base::Ignore(tasks_.Wait());
    xcb_disconnect(conn_);
  }

  base::Result<void> Start() {
    // Must come before the task starts: the keyboard fields are read without a lock from then on.
    LoadKeyboard();
    tasks_.Start("shortcuts.x11", [this](const base::Context& ctx) { Loop(ctx); });
    return base::Ok();
  }

  base::Result<void> Register(std::string_view text, std::function<void()> handler) override {
    SONAVEL_ASSIGN_OR_RETURN(Accelerator a, ParseAccelerator(text));
    xcb_keycode_t code = Keycode(a.keysym);
    if (code == 0) {
      return base::Errorf("{}: no key for {}", ErrBadAccelerator, std::string(text));
    }
    // Held through the round trips below, so that two calls for one combination cannot both find
    // it missing and grab it.
    std::scoped_lock lock(mu_);
    std::string key = Key(code, a.mods);
    // The same key and modifiers only get a new handler, even when spelled differently, as "Enter"
    // and "Return" are.
    if (auto it = grabs_.find(key); it != grabs_.end()) {
      it->second.handler = std::move(handler);
      return base::Ok();
    }
    if (xcb_connection_has_error(conn_)) return ErrNoDisplay;
    std::vector<uint16_t> made;
    // The server matches a grab's modifiers exactly, so a grab of the plain combination would miss
    // presses made with Caps Lock or Num Lock on.
    for (uint16_t v : Variants()) {
      xcb_void_cookie_t ck = xcb_grab_key_checked(conn_, 1, root_, uint16_t(a.mods | v), code,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
      if (xcb_generic_error_t* e = xcb_request_check(conn_, ck)) {
        uint8_t err = e->error_code;
        free(e);
        // All variants or none: those already granted are given back, and the flush sends these
        // unchecked requests now instead of leaving them in the buffer.
        for (uint16_t m : made) xcb_ungrab_key(conn_, code, root_, uint16_t(a.mods | m));
        xcb_flush(conn_);
        return base::Errorf("{}: {} (X error {})", ErrRefused, std::string(text), err);
      }
      made.push_back(v);
    }
    grabs_[key] = {code, a.mods, std::move(handler)};
    return base::Ok();
  }

  void Unregister(std::string_view text) override {
    auto a = ParseAccelerator(text);
    if (!a) return;
    xcb_keycode_t code = Keycode(a->keysym);
    std::scoped_lock lock(mu_);
    // Text that was not registered ends here, before a request is sent.
    if (grabs_.erase(Key(code, a->mods)) == 0) return;
    for (uint16_t v : Variants()) xcb_ungrab_key(conn_, code, root_, uint16_t(a->mods | v));
    // The round trip makes the release take effect before we return.
    free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
  }

 private:
  static std::string Key(xcb_keycode_t code, uint16_t mods) {
    return std::to_string(code) + ":" + std::to_string(mods);
  }

  // With Num Lock on Mod2 these are 0, 2, 16 and 18.
  std::vector<uint16_t> Variants() const {
    return {0, XCB_MOD_MASK_LOCK, numLock_, uint16_t(XCB_MOD_MASK_LOCK | numLock_)};
  }

  // The keyboard map and which modifier Num Lock is.
  void LoadKeyboard() {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    minCode_ = setup->min_keycode;
    // At the widest range of 8 to 255 this is 248, which still fits the byte the request takes.
    uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
    if (auto* r = xcb_get_keyboard_mapping_reply(
            conn_, xcb_get_keyboard_mapping(conn_, minCode_, count), nullptr)) {
      // If the reply fails, perCode_ stays 0 and Keycode finds nothing, so Register reports that
      // there is no key.
      perCode_ = r->keysyms_per_keycode;
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
      map_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
      free(r);
    }
    // Stays in force if the mapping cannot be read or has no Num Lock key.
    numLock_ = XCB_MOD_MASK_2;
    if (auto* r = xcb_get_modifier_mapping_reply(conn_, xcb_get_modifier_mapping(conn_), nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r);
      // Searches map_, so the keyboard mapping has to be loaded first.
      xcb_keycode_t num = Keycode(XK_Num_Lock);
      for (int mod = 0; mod < 8; ++mod) {
        for (int i = 0; i < r->keycodes_per_modifier; ++i) {
          // The table has one row for each of the eight modifiers, and the row number is the bit:
          // row 4 gives 1 << 4 = 16, Mod2. Unused slots hold 0, hence the test that num is a real
          // key.
          if (num != 0 && codes[mod * r->keycodes_per_modifier + i] == num) {
            numLock_ = uint16_t(1 << mod);
          }
        }
      }
      free(r);
    }
  }

  // The first match in any column wins. With minCode_ 8 and perCode_ 7, index 399 is key 8 + 57 =
  // 65.
  xcb_keycode_t Keycode(uint32_t keysym) const {
    if (perCode_ == 0) return 0;
    for (size_t i = 0; i < map_.size(); ++i) {
      if (map_[i] == keysym) return xcb_keycode_t(minCode_ + i / perCode_);
    }
    return 0;
  }

  void Press(xcb_keycode_t code, uint16_t state) {
    // Drops the lock and mouse button bits, so the lookup key equals the one Register stored
    // whichever variant fired.
    uint16_t mods = state & uint16_t(kShift | kControl | kAlt | kSuper);
    std::function<void()> h;
    {
      std::scoped_lock lock(mu_);
      // The handler is copied and called after the lock is released, so it may itself call
      // Register or Unregister, which take mu_.
      if (auto it = grabs_.find(Key(code, mods)); it != grabs_.end()) h = it->second.handler;
    }
    // A press can still be queued when its grab is removed.
    if (!h) return;
    if (post_) {
      post_(std::move(h));
    } else {
      h();
    }
  }

  void Loop(const base::Context& ctx) {
    auto stop = ctx.Fd();
    if (!stop) return;
    // The X server repeats a held key as release and press with one time
    // stamp; such a press is not a new one.
    xcb_timestamp_t releasedAt = 0;
    xcb_keycode_t releasedCode = 0;
    while (!ctx.Done() && !xcb_connection_has_error(conn_)) {
      // The second descriptor belongs to the context and wakes the poll when the task is
      // cancelled; the poll has no timeout of its own.
      pollfd p[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {*stop, POLLIN, 0}};
      if (poll(p, 2, -1) < 0 && errno != EINTR) return;
      // One read of the socket can bring in several events, and poll does not report those already
      // in XCB's queue, so all are drained before the next wait.
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        // The top bit only marks events made by another client's SendEvent.
        uint8_t type = e->response_type & 0x7f;
        if (type == XCB_KEY_PRESS) {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          // After key 65 is released at time 1000, a press of 65 also at 1000 is a repeat and is
          // skipped, while one at 1200 counts.
          if (!(k->detail == releasedCode && k->time == releasedAt)) Press(k->detail, k->state);
        } else if (type == XCB_KEY_RELEASE) {
          auto* k = reinterpret_cast<xcb_key_release_event_t*>(e);
          releasedCode = k->detail;
          releasedAt = k->time;
        }
        free(e);
      }
    }
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
  PostFn post_;
  // Immutable after Start.
  xcb_keycode_t minCode_ = 0;
  uint8_t perCode_ = 0;
  std::vector<xcb_keysym_t> map_;
  uint16_t numLock_ = XCB_MOD_MASK_2;

  std::mutex mu_;
  std::map<std::string, Grab> grabs_;  // guarded by mu_
  base::TaskGroup tasks_;
};

}  // namespace

base::Result<std::unique_ptr<GlobalShortcuts>> NewX11Shortcuts(Options o) {
  x11::Connection x = x11::ConnectRoot(o.display);
  if (!x.conn) return ErrNoDisplay;
  xcb_connection_t* c = x.conn;
  // The object owns the connection from here on, so a failing Start closes it through the
  // destructor.
  auto s = std::make_unique<X11Shortcuts>(c, x.root, std::move(o.post));
  SONAVEL_RETURN_IF_ERROR(s->Start());
  return std::unique_ptr<GlobalShortcuts>(std::move(s));
}

}  // namespace sonavel::framework::shortcuts
