// Windows on a test's private X server (testkit::Xvfb), asked about in a way
// that holds while other clients make and destroy windows.
//
//   using namespace ::sonavel::testing;
//   SONAVEL_ASSERT_OK_AND_ASSIGN(std::vector<std::string> ids,
//       XdoSearch(display, {"--sync", "--onlyvisible", "--name", "^Settings$"}));
//   auto r = Xdo(display, {"mousemove", "--window", ids.front(), "20", "20", "click", "1"});
//   ASSERT_TRUE(r && r->exitCode == 0) << (r ? r->err : r.error().Text());
//   ASSERT_TRUE(WaitForWindows(display, "Sonavel", 2));        // on the server's notices
//   std::string panel = TallestWindow(display, ids);
//
// The fault these helpers remove: a client that walks the window tree
// (`xdotool search`, `xwininfo -tree`) or reads a window asks the server
// about each window in turn, and a window another client destroys between
// two of those requests (a closed dialog, a menu, a window the toolkit
// replaces) answers with an X error. Xlib's default handler then ends the
// client with status 1, and the test reads no windows or too few. Such a
// failure says nothing about the windows the test is after, so the command
// is run again (a bounded number of times, a few milliseconds apart); our
// own Xlib walks skip a window that went away instead (XErrorTrap).
//
// Threads: every function may be called from any thread (each opens its own
// connection or runs its own process). XErrorTrap installs one process-wide
// Xlib error handler that passes errors of connections it does not trap to
// the handler that was there before.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "testing/peers.h"

struct _XDisplay;  // Xlib's Display; its header's macros clash with gtest's names

namespace sonavel::testing {

// True when `r` failed because a window went away while the client ran: a
// non-zero status with an X error on standard error naming BadWindow,
// BadDrawable or BadMatch (as Xlib prints it, "X Error of failed request:
// BadWindow …", or as the XCB tools do, "X Error: 3: Bad Window …").
bool WindowWentAway(const ProgramResult& r);

// How often RunXClient and the helpers on it run a command at most.
inline constexpr int kXClientAttempts = 30;

// Runs the X client `cmd` (xdotool, xwininfo, xprop, … with DISPLAY in its
// environment) to its end, and again while it fails as WindowWentAway says,
// at most kXClientAttempts times, all within `timeout`. The last result
// otherwise: the caller judges its status. A command that changes things
// (keys, clicks) is safe to repeat when the failure came from looking up its
// window, before it acted: the X error ends the client at that request.
// Errors: as RunProgram.
base::Result<ProgramResult> RunXClient(
    Command cmd, std::chrono::milliseconds timeout = std::chrono::seconds(60));

// RunXClient of `xdotool ARGS` on `display`.
base::Result<ProgramResult> Xdo(const std::string& display, std::vector<std::string> args,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The windows `xdotool search ARGS` found, in its order, as the decimal ids
// other xdotool commands take; empty when it found none (status 1 without
// an error). ARGS are search options only, no chained command.
// Errors: "testing: xdotool search ARGS: status N: STDERR"; as RunProgram.
base::Result<std::vector<std::string>> XdoSearch(
    const std::string& display, std::vector<std::string> args,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs `xdotool ARGS` with the arguments `args` makes for the window `find`
// names, both again while the command fails as WindowWentAway says: for a
// command aimed at one window of a program that may replace that window
// between the lookup and the command (as a toolkit does with a window it has
// just shown). `find` may run several times. The last result otherwise.
// Errors: "testing: no window for xdotool ARGS" when `find` returns "" (ARGS
// as made for the id "?"); as RunProgram.
base::Result<ProgramResult> XdoOnWindow(
    const std::string& display, const std::function<std::string()>& find,
    const std::function<std::vector<std::string>(const std::string& id)>& args,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Puts each character of `utf8` beyond ASCII that the keymap of `display`
// lacks on a spare key, for good, so that `xdotool type` finds it there.
// xdotool otherwise maps a spare key only while it types such a character,
// and a program that reads the key after the mapping is undone (a loaded
// machine or a sanitizer's build makes that likely) sees no character at
// all. False when the display could not be opened or has too few spare keys.
bool MapCharacters(const std::string& display, std::string_view utf8);

// Asks the window `id` (as xdotool prints it) to close, as a window
// manager's close button does (WM_DELETE_WINDOW). False when the display
// could not be opened or the id is not a number.
bool AskToClose(const std::string& display, const std::string& id);

// Waits until the number of viewable windows named exactly `name` anywhere
// in the tree of `display` (_NET_WM_NAME, else WM_NAME, as xdotool reads
// them) satisfies `done`, counting again after each notice of the server (a
// window made, mapped, unmapped, renamed or destroyed). True when it did;
// false when `limit` passed first (a safety net, never a timing) or the
// display could not be opened.
bool WaitForWindowCount(const std::string& display, const std::string& name,
                        const std::function<bool(int)>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
// At least `count` such windows.
bool WaitForWindows(const std::string& display, const std::string& name, int count,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));

// Starts openbox (without a session manager) on `display` and waits until
// it manages windows: it has put its list of managed windows
// (_NET_CLIENT_LIST) on the root window, the last step of its start. The
// root's property is watched before it is first read, so the one change
// openbox makes cannot fall between a read and the watch.
// Errors: "testing: openbox exited before it managed windows: STDERR",
// "testing: openbox did not manage windows within N ms: STDERR"; as
// ChildPeer::Start.
base::Result<ChildPeer> StartOpenbox(const std::string& display,
                                     std::chrono::milliseconds limit = std::chrono::seconds(60));

// The tallest of the windows `ids` (as XdoSearch gives them; a panel rather
// than the message box beside it); "" when none of them is left.
std::string TallestWindow(const std::string& display, const std::vector<std::string>& ids);
// The tallest window `xdotool search ARGS` finds, searched again (as
// RunXClient runs again) when every one it found went away before it was
// measured; "" when it found none.
// Errors: as XdoSearch.
base::Result<std::string> XdoSearchTallest(
    const std::string& display, std::vector<std::string> args,
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

// While it lives, X errors on the connection `d` are counted instead of
// ending the process (Xlib's default): for code that asks about windows
// other clients may destroy meanwhile, which then sees the request fail
// (XGetWindowAttributes returning 0) and skips that window.
//
//   Display* d = XOpenDisplay(name);
//   {
//     XErrorTrap trap(d);
//     ... XQueryTree, then XGetWindowAttributes of each child ...
//     if (trap.Errors() > 0) ...;   // what was sent so far, answered
//   }
//   XCloseDisplay(d);
//
// Ends before the connection is closed. Only the thread using `d` uses it.
class XErrorTrap {
 public:
  explicit XErrorTrap(_XDisplay* d);
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;
  // Waits for the answers to what was sent (XSync), then stops trapping.
  ~XErrorTrap();
  // The errors so far, once the server answered everything sent (XSync).
  int Errors();

 private:
  _XDisplay* d_;
};

// A window manager on a test's X server that maps no window until told to:
// what a program meets when its window manager is busy elsewhere, or keeps
// a new window off the screen. Windows ask it to be mapped (MapRequest) and
// stay unmapped; their size and place requests are done as asked. Release
// maps every window held and, from then on, each new one at once.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto wm, HeldMaps::Start(display));
//   ... start the program ...
//   ASSERT_TRUE(wm->WaitHeld(3));   // three windows asked to be shown
//   wm->Release();
//
// Threads: its own thread talks to the server; every member may be called
// from any thread.
class HeldMaps {
 public:
  // Errors: "testing: no display NAME"; "testing: another window manager
  // runs on NAME".
  static base::Result<std::unique_ptr<HeldMaps>> Start(const std::string& display);
  // Stops managing (windows still held stay unmapped).
  ~HeldMaps();
  HeldMaps(const HeldMaps&) = delete;
  HeldMaps& operator=(const HeldMaps&) = delete;

  // Waits until at least `count` different windows asked to be mapped since
  // Start; false when `limit` passed first (a safety net, never a timing).
  bool WaitHeld(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // How many different windows asked so far.
  size_t Asked();
  void Release();

 private:
  HeldMaps() = default;
  void run();

  _XDisplay* d_ = nullptr;
  int wake_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<unsigned long> asked_;        // guarded by mu_
  bool release_ = false, stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// What the X server told of some windows, in the order it told it: each
// is shown (mapped), hidden (unmapped), destroyed, given the keyboard or
// has it taken away. One connection sees the server's notices in the order
// the server made them, so the record says which of two clients' requests
// the server did first, which no later look at the windows can tell.
//
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto seen, XNotices::Start(display, {panel, box}));
//   ... answer the box ...
//   ASSERT_TRUE(seen->WaitFor([&](const auto& n) { return ...; }));
//   auto order = seen->SoFar();     // "shown 1234", "hidden 5678", ...
//
// Threads: the thread that started it uses it.
class XNotices {
 public:
  enum class Kind { Shown, Hidden, Destroyed, KeyboardIn, KeyboardOut };
  struct Notice {
    Kind kind;
    std::string window;  // as xdotool prints it
    bool operator==(const Notice&) const = default;
  };
  // Watches `windows` (as xdotool prints them); a window that is gone
  // already is not watched.
  // Errors: "testing: no display NAME".
  static base::Result<std::unique_ptr<XNotices>> Start(const std::string& display,
                                                       const std::vector<std::string>& windows);
  ~XNotices();
  XNotices(const XNotices&) = delete;
  XNotices& operator=(const XNotices&) = delete;

  // Reads the notices until `done` holds for all seen so far; false when
  // `limit` passed first (a safety net, never a timing).
  bool WaitFor(const std::function<bool(const std::vector<Notice>&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The notices read so far, in the server's order.
  const std::vector<Notice>& SoFar() const { return seen_; }
  // Where the first notice of `kind` about `window` stands in SoFar; -1
  // when there is none.
  int IndexOf(Kind kind, const std::string& window) const;
  // SoFar as one line: "shown 1234, focus in 1234, hidden 5678".
  std::string Text() const;

 private:
  XNotices() = default;
  void read();

  _XDisplay* d_ = nullptr;
  std::vector<Notice> seen_;
};

}  // namespace sonavel::testing
