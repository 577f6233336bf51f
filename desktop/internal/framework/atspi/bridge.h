// The accessibility tree of every window, exported to screen readers over
// AT-SPI 2 (the desktop's accessibility bus).
//
//   atspi::Bridge::Options o{.appName = "sonavel", .request = [&](uint32_t w, ui::AccessRequest r)
//   {
//     app.Post([=] { ... window w: Interaction::QueueAccess(r); Invalidate ... });
//   }};
//   auto bridge = atspi::Bridge::Start(std::move(o));     // returns at once
//   ...after each frame of window 7, on the UI thread:
//   if (bridge->Active()) bridge->Publish(snapshot);       // a pointer swap and a wake-up
//
// Connecting: the accessibility bus's address is Options::busAddress, else
// $AT_SPI_BUS_ADDRESS, else asked from org.a11y.Bus on the session bus; the bridge exports the
// application's root object and registers it with the registry daemon
// (org.a11y.atspi.Socket.Embed). All of this runs on threads of the bridge;
// when there is no session bus or no accessibility bus the bridge stays
// inactive and costs nothing more.
//
// Objects: the root "/org/a11y/atspi/accessible/root" is the application
// (its children are the windows); every window and element is
// "/org/a11y/atspi/accessible/<n>", n a number the element keeps while it
// is in its window's tree: one that leaves the tree (or whose window hides
// or closes) and comes back gets a new number, never used before, and the
// old one stays gone. They answer org.a11y.atspi.Accessible and
// Component, and where they apply Action (one action, "click", for what the
// pointer can press), Text (text fields and texts), EditableText (text
// fields that can be edited), Value (sliders, progress bars) and Selection
// (lists, tab lists, menus); properties through org.freedesktop.DBus.Properties.
// Children are listed when asked (GetChildren, GetChildAtIndex), from the
// snapshot the UI published last: nothing is cached on the client's behalf.
// An object whose element is gone reports the state "defunct" and refuses
// other calls.
//
// Events: when a snapshot differs from the window's previous one, the bus
// thread sends org.a11y.atspi.Event.Object signals (StateChanged for focus,
// checked, selected, expanded and collapsed, enabled; PropertyChange for
// names, descriptions and values, but for a value that moves by itself
// only the person's changes; TextChanged and TextCaretMoved for text fields;
// ChildrenChanged), Event.Focus Focus for the new focus, Event.Window
// Activate and Deactivate, and the window's announcements as Event.Object
// Announcement. Nothing is sent while no client has registered for events
// with the registry.
//
// Requests: actions, focus, values, texts and selections that clients ask
// for are handed to Options::request on the bus thread; the application
// queues them for the window's next frame (ui::Interaction::QueueAccess).
// The bus thread never waits for the UI thread.
//
// Keys: a screen reader hears the keyboard through the registry's device
// event controller, which a toolkit tells of every key before it acts on it
// (NotifyKey); the reader may keep a key for itself (its own commands), and
// the program then drops it. Nothing is sent while no client listens for
// keys.
//
// Thread safety: Publish, Remove, Active and NotifyKey on any thread (the UI
// thread); everything else happens on the bridge's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/ui/access.h"
#include "framework/ui/interact.h"

namespace sonavel::framework::atspi {

// What one window shows to assistive technology after a frame.
struct WindowSnapshot {
  uint32_t window = 0;
  std::string title;
  Rect screen;          // the window on the screen, in device pixels
  float scale = 1;      // device pixels per logical pixel (the tree's bounds are logical)
  bool active = false;  // it has the keyboard focus
  ui::AccessNode root;  // the tree (ui::BuildAccessTree), its root the window's content
  std::vector<std::string> announcements;  // queued since the previous snapshot
};

// A key as the registry's keystroke listeners get it (AT-SPI's DeviceEvent).
struct KeyEvent {
  bool pressed = true;     // a press, else a release
  uint32_t keysym = 0;     // the X keysym at the level the modifiers chose ("A" with Shift)
  uint32_t keycode = 0;    // the X key code
  uint32_t modifiers = 0;  // the X modifier bits held (ShiftMask … Mod5Mask), kNumLock
  uint32_t time = 0;       // the X server's time of the key, in ms
  std::string text;        // what the key types, else the keysym's name ("Tab")
  bool isText = false;     // `text` is typed text
};
// The AT-SPI modifier bit of Num Lock (X has no fixed bit for it).
inline constexpr uint32_t kNumLock = 1u << 14;

class Bridge {
 public:
  struct Options {
    std::string appName;  // the application object's name
    std::string toolkitVersion = "1.0";
    // The accessibility bus; empty: asked from org.a11y.Bus on the session bus.
    std::string busAddress;
    // Receives what clients ask of an element, on the bus thread; must not
    // block (post it to the UI thread).
    std::function<void(uint32_t window, ui::AccessRequest)> request;
    // Runs once on the bridge's thread when it has registered: windows
    // should publish a snapshot now (the application redraws them), since
    // frames built before were not published.
    std::function<void()> onActive;
  };

  // Starts connecting on a thread of its own and returns at once.
  static std::unique_ptr<Bridge> Start(Options o);
  // Unregisters (the connection closes) and stops the bridge's threads.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Registered with the registry: snapshots are worth building.
  bool Active() const;
  // Waits until connecting has ended, registered or not, at most `limit`;
  // returns Active (tests).
  bool WaitSettled(std::chrono::milliseconds limit) const;
  // Waits until this application knows of a client listening for events,
  // at most `limit`; whether it does (tests: a listener that has just
  // registered is known to the registry before the registry's signal about
  // it reaches the application, and events sent meanwhile go to nobody).
  bool WaitListened(std::chrono::milliseconds limit) const;
  // The window's state after a frame. Snapshots published faster than the
  // bus thread takes them replace each other; the events compare the last
  // one taken with the newest.
  void Publish(WindowSnapshot s);
  // The window closed.
  void Remove(uint32_t window);
  // Tells the clients listening for keys of `k` before the program acts on
  // it; true when one of them consumed it (the program drops the key). False
  // at once while no client listens for keys. Waits for the registry's
  // answer at most a short bound; once it was late, keys are told without
  // waiting until it answers again, so a stuck registry costs one wait.
  bool NotifyKey(const KeyEvent& k);
  // Waits until the bus thread has taken what was published and removed
  // before the call (tests; never on the UI thread of a real program).
  void Sync() const;
  // This connection's unique name on the accessibility bus ("" until connected).
  std::string BusName() const;

  struct Impl;

 private:
  explicit Bridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The AT-SPI role number and name of an element's role (the numbers are the
// protocol's, AtspiRole).
uint32_t RoleNumber(ui::Role r, bool masked = false);

}  // namespace sonavel::framework::atspi
