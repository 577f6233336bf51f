// Private to the AT-SPI bridge: the bridge's state and the object handlers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/dbus/connection.h"
#include "base/dbus/value.h"
#include "framework/atspi/bridge.h"

namespace sonavel::framework::atspi {

inline constexpr char kRootPath[] = "/org/a11y/atspi/accessible/root";
inline constexpr char kPathPrefix[] = "/org/a11y/atspi/accessible";
inline constexpr char kCachePath[] = "/org/a11y/atspi/cache";
inline constexpr char kNullPath[] = "/org/a11y/atspi/null";
inline constexpr char kRegistry[] = "org.a11y.atspi.Registry";
inline constexpr char kRegistryPath[] = "/org/a11y/atspi/registry";
inline constexpr char kControllerPath[] = "/org/a11y/atspi/registry/deviceeventcontroller";
inline constexpr char kController[] = "org.a11y.atspi.DeviceEventController";
// The registry sends its keystroke listeners' comings and goings under this
// interface, from the controller's path.
inline constexpr char kControllerListener[] = "org.a11y.atspi.DeviceEventListener";

inline constexpr char kAccessible[] = "org.a11y.atspi.Accessible";
inline constexpr char kApplication[] = "org.a11y.atspi.Application";
inline constexpr char kComponent[] = "org.a11y.atspi.Component";
inline constexpr char kAction[] = "org.a11y.atspi.Action";
inline constexpr char kText[] = "org.a11y.atspi.Text";
inline constexpr char kEditableText[] = "org.a11y.atspi.EditableText";
inline constexpr char kValue[] = "org.a11y.atspi.Value";
inline constexpr char kSelection[] = "org.a11y.atspi.Selection";
inline constexpr char kEventObject[] = "org.a11y.atspi.Event.Object";
inline constexpr char kEventWindow[] = "org.a11y.atspi.Event.Window";
inline constexpr char kEventFocus[] = "org.a11y.atspi.Event.Focus";

// AtspiStateType bits.
enum State : uint32_t {
  kActive = 1,
  kChecked = 4,
  kCollapsed = 5,
  kDefunct = 6,
  kEditable = 7,
  kEnabled = 8,
  kExpandable = 9,
  kExpanded = 10,
  kFocusable = 11,
  kFocused = 12,
  kHorizontal = 14,
  kMultiLine = 17,
  kResizable = 21,
  kSelectable = 22,
  kSelected = 23,
  kSensitive = 24,
  kShowing = 25,
  kSingleLine = 26,
  kVertical = 29,
  kVisible = 30,
  kInvalidEntry = 36,
  kCheckable = 41,
  kReadOnly = 43,
};

// A published snapshot with its lookups (made on the bus thread).
struct Indexed {
  explicit Indexed(WindowSnapshot snap) : s(std::move(snap)) {}
  WindowSnapshot s;
  struct Place {
    const ui::AccessNode* parent = nullptr;
    int index = 0;
  };
  std::unordered_map<std::string_view, const ui::AccessNode*> byKey;
  std::unordered_map<const ui::AccessNode*, Place> places;
  bool indexed = false;
  const ui::AccessNode* focused = nullptr;  // the element with the keyboard focus
  size_t count = 0;                         // elements in the tree
  void Index();
  const ui::AccessNode* Find(std::string_view key) const;
};

// An object a call is addressed to.
struct Target {
  uint32_t window = 0;
  std::string key;                       // "" the window itself
  std::shared_ptr<const Indexed> snap;   // null: the window is gone
  const ui::AccessNode* node = nullptr;  // null: the element is gone
  bool IsWindow() const { return key.empty(); }
};

struct Bridge::Impl {
  explicit Impl(Options opts) : o(std::move(opts)) {}
  void Connect(std::stop_token stop);
  void Shutdown();
  void Drain();  // bus thread
  void Adopt(std::shared_ptr<Indexed> ix);
  void Drop(uint32_t window);

  // ---- objects (objects.cpp), bus thread ----
  base::dbus::Reply Handle(const base::dbus::Message& call);
  base::dbus::Reply HandleApp(const base::dbus::Message& call);
  base::dbus::Reply HandleNode(const base::dbus::Message& call, const Target& t);
  std::optional<base::dbus::Value> Property(const Target& t, std::string_view iface,
                                            std::string_view name);
  std::vector<std::string> Interfaces(const Target& t) const;
  std::string PathOf(uint32_t window, const std::string& key);
  base::dbus::Value Ref(uint32_t window, const std::string& key);
  base::dbus::Value RootRef() const;
  base::dbus::Value NullRef() const;
  std::optional<Target> Resolve(std::string_view path);
  void Ask(const Target& t, ui::AccessRequest r);

  // ---- events (events.cpp), bus thread ----
  void Emit(const std::string& path, const char* iface, const char* member,
            const std::string& detail, int32_t d1, int32_t d2, base::dbus::Value any);
  void Diff(const Indexed& before, const Indexed& after);
  void Retire(uint32_t window, const std::string& key);  // the element went
  void PruneIds();

  // ---- keys (keys.cpp) ----
  // Follows the registry's keystroke listeners (at connecting, bus thread).
  void WatchKeyListeners(const std::string& registry);
  void RereadKeyListeners();  // bus thread

  const Options o;
  std::jthread connector;
  std::atomic<bool> active{false}, settled{false};
  std::mutex settledMu;
  std::condition_variable settledCv;  // notified (under settledMu) when settled

  std::mutex mu;  // guards conn (once set), pending, drainPosted, closing
  std::shared_ptr<base::dbus::Connection> conn;
  std::map<uint32_t, std::shared_ptr<Indexed>> pending;
  std::vector<uint32_t> removed;
  bool drainPosted = false;
  bool closing = false;

  // Bus thread only (and the connector before `active`).
  std::string uniqueName;
  std::string desktopName, desktopPath = kNullPath;
  int32_t appId = 0;
  // The events clients registered for, as (client's bus name, event); none
  // known yet: events are sent.
  std::optional<std::set<std::pair<std::string, std::string>>> listeners;
  std::map<uint32_t, std::shared_ptr<Indexed>> windows;
  std::map<uint32_t, std::string> notices;  // each window's last announcement
  // window + '\n' + key -> the number of the element shown now; every
  // number given out -> its element (those not in `ids` are gone).
  std::unordered_map<std::string, uint64_t> ids;
  std::unordered_map<uint64_t, std::pair<uint32_t, std::string>> byId;
  uint64_t nextId = 1;
  std::vector<base::dbus::ObjectExport> exports;
  std::vector<base::dbus::Subscription> subscriptions;
  // Some client listens for keys (any thread reads it); the registry was
  // late to answer a key and has not answered one since.
  std::atomic<bool> keysHeard{false}, keysLate{false};
};

// The key of the notice each window holds for its announcements: a
// notification that shows again with every announcement, which screen
// readers without announcement support (Orca 43) say without the focus
// moving. No element key has this form.
inline constexpr char kNoticeKey[] =
    "\x1b"
    "notice";

// Code points of a text; the byte offset of code point `i`.
int Runes(std::string_view s);
size_t ByteAt(std::string_view s, int rune);
// The description screen readers get: none when it only repeats the name
// (a button whose tooltip is its label), which they would say twice.
std::string SaidDescription(const ui::AccessNode& n);
// The text an element offers through the Text interface.
std::string TextOf(const ui::AccessNode& n);
// A window whose content is a dialog or an alert is one to screen readers,
// named by what it asks rather than by its title.
bool DialogWindow(const ui::AccessNode& root);
std::string WindowName(const WindowSnapshot& s);
// It opens and closes something and is closed now (state "collapsed").
bool Collapsed(const ui::AccessNode& n);
// The element's AT-SPI state bits as two words.
std::vector<uint32_t> StatesOf(const ui::AccessNode& n, bool window, bool windowActive);

}  // namespace sonavel::framework::atspi
