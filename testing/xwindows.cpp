#include "testing/xwindows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/utf8.h"

namespace sonavel::testing {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- the X clients ----

// An X error line naming an error of a window that went away: Xlib's
// "X Error of failed request:  BadWindow (invalid Window parameter)" or the
// XCB tools' "X Error: 3: Bad Window: 0x2000a5".
bool GoneWindowError(std::string_view line) {
  if (line.find("X Error") == std::string_view::npos) return false;
  for (std::string_view e :
       {"BadWindow", "Bad Window", "BadDrawable", "Bad Drawable", "BadMatch", "Bad Match"}) {
    if (line.find(e) != std::string_view::npos) return true;
  }
  return false;
}

// Runs `once` (given the time left) while `again` holds of its result,
// kXClientAttempts times at most, within `timeout`. The pause between runs
// is short and grows: the window that went away is gone by the next run;
// the pause only spreads the runs out against a client that keeps
// replacing windows.
template <class T>
base::Result<T> Repeat(const std::function<base::Result<T>(milliseconds)>& once,
                       const std::function<bool(const T&)>& again, milliseconds timeout) {
  const auto giveUp = Clock::now() + timeout;
  for (int attempt = 1;; ++attempt) {
    auto left = std::chrono::duration_cast<milliseconds>(giveUp - Clock::now());
    SONAVEL_ASSIGN_OR_RETURN(T r, once(std::max(left, milliseconds(1))));
    if (!again(r) || attempt >= kXClientAttempts || Clock::now() >= giveUp) return r;
    std::this_thread::sleep_for(milliseconds(std::min(attempt, 10)));
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// ---- the error trap ----

std::mutex trapMu;
std::map<Display*, int> trapped;  // errors per trapped connection; guarded by trapMu
XErrorHandler before = nullptr;   // the handler ours replaced; guarded by trapMu

int OnXError(Display* d, XErrorEvent* e) {
  // A handler that passes errors on to the one it replaced may have
  // replaced ours: the second call on this thread ends the loop.
  thread_local bool passing = false;
  XErrorHandler next = nullptr;
  {
    std::scoped_lock lock(trapMu);
    if (auto it = trapped.find(d); it != trapped.end()) {
      ++it->second;
      return 0;
    }
    next = before;
  }
  if (!next || passing) return 0;
  passing = true;
  int r = next(d, e);
  passing = false;
  return r;
}

// ---- the windows ----

// The title xdotool matches: _NET_WM_NAME, else WM_NAME; "" for a window
// without one or gone.
std::string NameOf(Display* d, Window w) {
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, w, netName, 0, 1 << 16, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data) {
    std::string name = type == utf8 && format == 8
                           ? std::string(reinterpret_cast<const char*>(data), count)
                           : std::string();
    XFree(data);
    if (type == utf8) return name;
  }
  XTextProperty text{};
  if (!XGetWMName(d, w, &text) || !text.value) return "";
  std::string name;
  char** list = nullptr;
  int n = 0;
  if (Xutf8TextPropertyToTextList(d, &text, &list, &n) >= Success && list) {
    if (n > 0 && list[0]) name = list[0];
    XFreeStringList(list);
  }
  XFree(text.value);
  return name;
}

// Viewable windows named `name` in the tree below `w`. Every window met is
// asked for notices of its own changes and its children's, so that a later
// change wakes the waiter; a window gone meanwhile counts as absent.
int CountNamed(Display* d, Window w, const std::string& name) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  int found = 0;
  for (unsigned i = 0; i < n; ++i) {
    XSelectInput(d, kids[i], StructureNotifyMask | SubstructureNotifyMask | PropertyChangeMask);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
    if (NameOf(d, kids[i]) == name) ++found;
    found += CountNamed(d, kids[i], name);
  }
  if (kids) XFree(kids);
  return found;
}

// Waits for the next notice from the server until `giveUp`; false when none
// came in time. Reads every notice that came.
bool NextNotices(Display* d, Clock::time_point giveUp) {
  XFlush(d);
  while (!XPending(d)) {
    auto left = std::chrono::duration_cast<milliseconds>(giveUp - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = ConnectionNumber(d), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, int(left.count()));
  }
  while (XPending(d)) {
    XEvent e;
    XNextEvent(d, &e);
  }
  return true;
}

}  // namespace

bool WindowWentAway(const ProgramResult& r) {
  if (r.exitCode == 0) return false;
  for (const std::string& line : Lines(r.err)) {
    if (GoneWindowError(line)) return true;
  }
  return false;
}

base::Result<ProgramResult> RunXClient(Command cmd, milliseconds timeout) {
  return Repeat<ProgramResult>([&](milliseconds left) { return RunProgram(cmd, left); },
                               WindowWentAway, timeout);
}

base::Result<ProgramResult> Xdo(const std::string& display, std::vector<std::string> args,
                                milliseconds timeout) {
  args.insert(args.begin(), "xdotool");
  return RunXClient({.argv = std::move(args), .env = {{"DISPLAY", display}}}, timeout);
}

base::Result<std::vector<std::string>> XdoSearch(const std::string& display,
                                                 std::vector<std::string> args,
                                                 milliseconds timeout) {
  std::vector<std::string> argv = {"search"};
  argv.insert(argv.end(), args.begin(), args.end());
  SONAVEL_ASSIGN_OR_RETURN(ProgramResult r, Xdo(display, argv, timeout));
  if (r.exitCode == 0) return Lines(r.out);
  // Nothing found: status 1 and nothing said.
  if (r.exitCode == 1 && r.err.find_first_not_of(" \n") == std::string::npos) {
    return std::vector<std::string>{};
  }
  return base::Error::New(fmt::format("testing: xdotool search {}: status {}: {}",
                                      fmt::join(args, " "), r.exitCode, r.err));
}

base::Result<ProgramResult> XdoOnWindow(
    const std::string& display, const std::function<std::string()>& find,
    const std::function<std::vector<std::string>(const std::string& id)>& args,
    milliseconds timeout) {
  return Repeat<ProgramResult>(
      [&](milliseconds left) -> base::Result<ProgramResult> {
        const std::string id = find();
        if (id.empty()) {
          return base::Error::New(
              fmt::format("testing: no window for xdotool {}", fmt::join(args("?"), " ")));
        }
        std::vector<std::string> argv = args(id);
        argv.insert(argv.begin(), "xdotool");
        return RunProgram({.argv = std::move(argv), .env = {{"DISPLAY", display}}}, left);
      },
      WindowWentAway, timeout);
}

bool WaitForWindowCount(const std::string& display, const std::string& name,
                        const std::function<bool(int)>& done, milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return false;
  bool ok = false;
  {
    XErrorTrap trap(d);
    // Windows made, mapped and gone below the root: the top-level ones.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    const auto giveUp = Clock::now() + limit;
    do {
      ok = done(CountNamed(d, DefaultRootWindow(d), name));
    } while (!ok && NextNotices(d, giveUp));
  }
  XCloseDisplay(d);
  return ok;
}

bool WaitForWindows(const std::string& display, const std::string& name, int count,
                    milliseconds limit) {
  return WaitForWindowCount(
      display, name, [count](int n) { return n >= count; }, limit);
}

base::Result<ChildPeer> StartOpenbox(const std::string& display, milliseconds limit) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return base::Errorf("testing: openbox: cannot open display {}", display);
  const Window root = DefaultRootWindow(d);
  const Atom list = XInternAtom(d, "_NET_CLIENT_LIST", False);
  XSelectInput(d, root, PropertyChangeMask);
  XSync(d, False);
  auto listed = [&] {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    const bool got = XGetWindowProperty(d, root, list, 0, 0, False, AnyPropertyType, &type, &format,
                                        &n, &after, &data) == Success;
    if (data) XFree(data);
    return got && type != None;
  };
  auto wm = ChildPeer::Start({.argv = {"openbox", "--sm-disable"}, .env = {{"DISPLAY", display}}});
  if (!wm) {
    XCloseDisplay(d);
    return wm.error();
  }
  const auto giveUp = Clock::now() + limit;
  bool ok = listed();
  // Each root property change wakes the wait; the tenth of a second bounds
  // how late an openbox that exited is noticed.
  while (!ok && wm->Running() && Clock::now() < giveUp) {
    NextNotices(d, std::min(giveUp, Clock::now() + milliseconds(100)));
    ok = listed();
  }
  XCloseDisplay(d);
  if (ok) return std::move(*wm);
  if (!wm->Running())
    return base::Errorf("testing: openbox exited before it managed windows: {}", wm->Stderr());
  return base::Errorf("testing: openbox did not manage windows within {} ms: {}", limit.count(),
                      wm->Stderr());
}

bool AskToClose(const std::string& display, const std::string& id) {
  char* end = nullptr;
  const unsigned long w = std::strtoul(id.c_str(), &end, 10);
  if (id.empty() || end == nullptr || *end != '\0') return false;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = Window(w);
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, Window(w), False, NoEventMask, &e);
  XSync(d, False);
  XCloseDisplay(d);
  return true;
}

bool MapCharacters(const std::string& display, std::string_view utf8) {
  // The keysyms xdotool looks for: Latin-1 as itself, the rest of Unicode
  // at 0x01000000 plus the code point (as X names them).
  std::vector<KeySym> wanted;
  for (auto [cp, width] : base::utf8::Runes(utf8)) {
    if (cp < 0x80) continue;
    const KeySym sym = cp < 0x100 ? KeySym(cp) : KeySym(0x01000000 | cp);
    if (std::find(wanted.begin(), wanted.end(), sym) == wanted.end()) wanted.push_back(sym);
  }
  if (wanted.empty()) return true;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return false;
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* map = XGetKeyboardMapping(d, KeyCode(min), max - min + 1, &per);
  auto at = [&](int kc, int i) { return map[(kc - min) * per + i]; };
  // Characters an earlier call (or the keymap itself) already holds stay.
  std::erase_if(wanted, [&](KeySym sym) {
    for (int kc = min; kc <= max; ++kc)
      for (int i = 0; i < per; ++i)
        if (at(kc, i) == sym) return true;
    return false;
  });
  size_t next = 0;
  for (int kc = max; kc >= min && next < wanted.size(); --kc) {
    bool spare = true;
    for (int i = 0; i < per; ++i) spare = spare && at(kc, i) == NoSymbol;
    if (!spare) continue;
    KeySym both[2] = {wanted[next], wanted[next]};
    XChangeKeyboardMapping(d, kc, 2, both, 1);
    ++next;
  }
  XFree(map);
  XSync(d, False);
  XCloseDisplay(d);
  return next == wanted.size();
}

std::string TallestWindow(const std::string& display, const std::vector<std::string>& ids) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "";
  std::string best;
  {
    XErrorTrap trap(d);
    int bestHeight = -1;
    for (const std::string& id : ids) {
      XWindowAttributes a{};
      const Window w = std::strtoul(id.c_str(), nullptr, 10);
      if (w == 0 || !XGetWindowAttributes(d, w, &a)) continue;  // gone meanwhile
      if (a.height > bestHeight) {
        bestHeight = a.height;
        best = id;
      }
    }
  }
  XCloseDisplay(d);
  return best;
}

base::Result<std::string> XdoSearchTallest(const std::string& display,
                                           std::vector<std::string> args, milliseconds timeout) {
  bool found = false;
  return Repeat<std::string>(
      [&](milliseconds left) -> base::Result<std::string> {
        SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> ids, XdoSearch(display, args, left));
        found = !ids.empty();
        return TallestWindow(display, ids);
      },
      [&](const std::string& tallest) { return found && tallest.empty(); }, timeout);
}

XErrorTrap::XErrorTrap(_XDisplay* d) : d_(d) {
  // Outside the lock: Xlib takes its own.
  XErrorHandler was = XSetErrorHandler(OnXError);
  std::scoped_lock lock(trapMu);
  if (was != OnXError) before = was;
  trapped[d_] = 0;
}

XErrorTrap::~XErrorTrap() {
  XSync(d_, False);
  std::scoped_lock lock(trapMu);
  trapped.erase(d_);
}

int XErrorTrap::Errors() {
  XSync(d_, False);
  std::scoped_lock lock(trapMu);
  return trapped[d_];
}

// ---- a window manager that holds maps ----

base::Result<std::unique_ptr<HeldMaps>> HeldMaps::Start(const std::string& display) {
  std::unique_ptr<HeldMaps> wm(new HeldMaps());
  wm->d_ = XOpenDisplay(display.c_str());
  if (!wm->d_) return base::Errorf("testing: no display {}", display);
  int refused = 0;
  {
    // Only one client may redirect the root's children: BadAccess says
    // another window manager runs.
    XErrorTrap trap(wm->d_);
    XSelectInput(wm->d_, DefaultRootWindow(wm->d_), SubstructureRedirectMask);
    refused = trap.Errors();
  }
  if (refused > 0) {
    XCloseDisplay(wm->d_);
    wm->d_ = nullptr;
    return base::Errorf("testing: another window manager runs on {}", display);
  }
  wm->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  wm->thread_ = std::thread([p = wm.get()] { p->run(); });
  return wm;
}

HeldMaps::~HeldMaps() {
  if (thread_.joinable()) {
    {
      std::scoped_lock lock(mu_);
      stop_ = true;
    }
    uint64_t one = 1;
    ssize_t n = ::write(wake_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (d_) XCloseDisplay(d_);
}

bool HeldMaps::WaitHeld(size_t count, milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return asked_.size() >= count; });
}

size_t HeldMaps::Asked() {
  std::scoped_lock lock(mu_);
  return asked_.size();
}

void HeldMaps::Release() {
  {
    std::scoped_lock lock(mu_);
    release_ = true;
  }
  uint64_t one = 1;
  ssize_t n = ::write(wake_, &one, sizeof one);
  (void)n;
}

void HeldMaps::run() {
  // Windows that go away while held make later requests about them fail.
  XErrorTrap trap(d_);
  std::vector<Window> held;
  bool released = false;
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (stop_) return;
      if (release_ && !released) {
        released = true;
        for (Window w : held) XMapWindow(d_, w);
        held.clear();
      }
    }
    while (XPending(d_)) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MapRequest) {
        {
          std::scoped_lock lock(mu_);
          asked_.insert(e.xmaprequest.window);
        }
        cv_.notify_all();
        if (released) {
          XMapWindow(d_, e.xmaprequest.window);
        } else {
          held.push_back(e.xmaprequest.window);
        }
      } else if (e.type == ConfigureRequest) {
        const XConfigureRequestEvent& r = e.xconfigurerequest;
        XWindowChanges c{.x = r.x,
                         .y = r.y,
                         .width = r.width,
                         .height = r.height,
                         .border_width = r.border_width,
                         .sibling = r.above,
                         .stack_mode = r.detail};
        XConfigureWindow(d_, r.window, static_cast<unsigned>(r.value_mask), &c);
      }
    }
    XFlush(d_);
    pollfd p[2] = {{.fd = ConnectionNumber(d_), .events = POLLIN, .revents = 0},
                   {.fd = wake_, .events = POLLIN, .revents = 0}};
    ::poll(p, 2, -1);
    if (p[1].revents != 0) {
      uint64_t n = 0;
      ssize_t got = ::read(wake_, &n, sizeof n);
      (void)got;
    }
  }
}

// ---- XNotices ----

base::Result<std::unique_ptr<XNotices>> XNotices::Start(const std::string& display,
                                                        const std::vector<std::string>& windows) {
  std::unique_ptr<XNotices> n(new XNotices());
  n->d_ = XOpenDisplay(display.c_str());
  if (!n->d_) return base::Errorf("testing: no display {}", display);
  // A window destroyed meanwhile answers with an error: it is not watched.
  XErrorTrap trap(n->d_);
  for (const std::string& w : windows) {
    char* end = nullptr;
    const unsigned long id = std::strtoul(w.c_str(), &end, 10);
    if (w.empty() || *end != '\0') continue;
    XSelectInput(n->d_, id, StructureNotifyMask | FocusChangeMask);
  }
  XSync(n->d_, False);
  return n;
}

XNotices::~XNotices() {
  if (d_) XCloseDisplay(d_);
}

void XNotices::read() {
  while (XPending(d_)) {
    XEvent e;
    XNextEvent(d_, &e);
    std::optional<Kind> k;
    ::Window w = 0;
    switch (e.type) {
      case MapNotify:
        // Each window's own notice, not its children's.
        if (e.xmap.event == e.xmap.window) k = Kind::Shown, w = e.xmap.window;
        break;
      case UnmapNotify:
        if (e.xunmap.event == e.xunmap.window) k = Kind::Hidden, w = e.xunmap.window;
        break;
      case DestroyNotify:
        if (e.xdestroywindow.event == e.xdestroywindow.window)
          k = Kind::Destroyed, w = e.xdestroywindow.window;
        break;
      case FocusIn:
      case FocusOut:
        // The window itself gains or loses the keyboard; the pointer's
        // window taking it meanwhile (NotifyPointer…) is no such change.
        if (e.xfocus.detail == NotifyPointer || e.xfocus.detail == NotifyPointerRoot ||
            e.xfocus.detail == NotifyDetailNone)
          break;
        k = e.type == FocusIn ? Kind::KeyboardIn : Kind::KeyboardOut;
        w = e.xfocus.window;
        break;
      default:
        break;
    }
    if (k) seen_.push_back({*k, std::to_string(w)});
  }
}

bool XNotices::WaitFor(const std::function<bool(const std::vector<Notice>&)>& done,
                       milliseconds limit) {
  const auto giveUp = Clock::now() + limit;
  for (;;) {
    read();
    if (done(seen_)) return true;
    const auto left = std::chrono::duration_cast<milliseconds>(giveUp - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = ConnectionNumber(d_), .events = POLLIN, .revents = 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
}

int XNotices::IndexOf(Kind kind, const std::string& window) const {
  for (size_t i = 0; i < seen_.size(); ++i)
    if (seen_[i] == Notice{kind, window}) return static_cast<int>(i);
  return -1;
}

std::string XNotices::Text() const {
  std::vector<std::string> all;
  for (const Notice& n : seen_) {
    const char* what = n.kind == Kind::Shown        ? "shown"
                       : n.kind == Kind::Hidden     ? "hidden"
                       : n.kind == Kind::Destroyed  ? "destroyed"
                       : n.kind == Kind::KeyboardIn ? "focus in"
                                                    : "focus out";
    all.push_back(fmt::format("{} {}", what, n.window));
  }
  return all.empty() ? std::string("nothing") : fmt::format("{}", fmt::join(all, ", "));
}

}  // namespace sonavel::testing
