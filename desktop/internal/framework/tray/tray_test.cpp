/*
 * Checks the tray in three layers: menu numbering and wire forms with no bus, PNG decoding on its
 * own, and the whole item over a private session bus. In the bus tests one connection plays the
 * application and a second plays the desktop, so every request and signal crosses a real daemon.
 * Callbacks the tray posts only collect in a list until the test runs them, which makes the
 * hand-over between the bus thread and the UI thread visible. A watcher must be started before a
 * tray is created, and its registered name is the address for later calls.
 */
#include "framework/tray/tray.h"

#include <condition_variable>
#include <mutex>
#include <type_traits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/dbus/signal_queue.h"
#include "framework/image/bitmap.h"
#include "framework/paint/png.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::framework::tray {
namespace {

namespace dbus = base::dbus;
using dbus::Value;
using ::sonavel::testing::DbusSession;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// Repeats one straight-alpha RGBA colour over the whole bitmap. If encoding fails the result is an
// empty string, so the failure shows up later, where the icon is used.
std::string Png(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, a});
  auto png = paint::EncodePng(image::Bitmap::FromRgba(w, h, px));
  return png ? *png : std::string();
}

TEST(Menu, WireFormsOfLabelsAndAccelerators) {
  // Every underscore is doubled, because dbusmenu reads a single one as the mark of an access key:
  // the one in "My_Station" becomes two, the two before "x" become four.
  EXPECT_EQ(WireLabel("My_Station __x"), "My__Station ____x");
  using S = std::vector<std::vector<std::string>>;
  // The outer list holds alternative shortcuts, the inner one the keys of a single shortcut.
  // Letters go out in lower case, while named keys such as Space and F5 keep their spelling.
  EXPECT_EQ(WireShortcut("CmdOrCtrl+Q"), (S{{"Control", "q"}}));
  EXPECT_EQ(WireShortcut("Ctrl+Alt+Space"), (S{{"Control", "Alt", "Space"}}));
  EXPECT_EQ(WireShortcut("Shift+Super+F5"), (S{{"Shift", "Super", "F5"}}));
  // Plus is both separator and key: after "Ctrl+" a second plus is the key itself, whereas "Ctrl+"
  // alone names no key and gives no shortcut.
  EXPECT_EQ(WireShortcut("Ctrl++"), (S{{"Control", "+"}}));
  EXPECT_EQ(WireShortcut(""), S{});
  // An unknown modifier drops the whole shortcut; showing plain Q instead would promise a key that
  // does something else.
  EXPECT_EQ(WireShortcut("Hyper+Q"), S{});
  EXPECT_EQ(WireShortcut("Ctrl+"), S{});
}

// The numbering points into the items: a copy would point into another's.
static_assert(!std::is_copy_constructible_v<MenuTree> && std::is_move_assignable_v<MenuTree>);

TEST(Menu, NumbersNeverRepeatAcrossReplacedMenus) {
  int clicked = 0;
  MenuTree first({{.label = "A", .click = [&] { clicked = 1; }}}, 1);
  // The first menu has one item, number 1, so its NextId is 2 and the second menu's item starts
  // there.
  MenuTree second({{.label = "B", .click = [&] { clicked = 2; }}}, first.NextId());
  EXPECT_TRUE(first.Has(1));
  EXPECT_FALSE(second.Has(1));  // a click on the old item finds nothing
  // Click only looks the callback up and hands it back; running it is the caller's job, which lets
  // the tray post it to another thread.
  ASSERT_TRUE(second.Click(2));
  second.Click(2)();
  EXPECT_EQ(clicked, 2);
}

TEST(Menu, LayoutCarriesEveryKindOfItem) {
  std::vector<MenuItem> items = {
      {.label = "Play", .click = [] {}},
      {.label = "Volume",
       .submenu = {{.type = ItemType::kCheckbox, .label = "100%", .checked = true},
                   {.type = ItemType::kCheckbox, .label = "75%"}}},
      {.type = ItemType::kSeparator},
      {.label = "Now playing", .disabled = true, .click = [] {}},
      {.label = "Quit", .accelerator = "CmdOrCtrl+Q", .click = [] {}},
  };
  MenuTree t(items, 10);
  // Parent 0 is the root, depth -1 means all levels, and an empty filter asks for every property.
  Value root = t.Layout(0, -1, {});
  ASSERT_EQ(root.Type(), "(ia{sv}av)");
  // Each node is a structure of number, property map and children. Children are wrapped in
  // variants, hence the Inner call before a child's own fields can be read.
  auto kids = root.Items()[2].Items();
  ASSERT_EQ(kids.size(), 5u);
  auto props = [&](size_t i) { return kids[i].Inner().Items()[1]; };
  EXPECT_EQ(props(0).Find("label")->Inner(), Value::String("Play"));
  EXPECT_EQ(props(1).Find("children-display")->Inner(), Value::String("submenu"));
  auto sub = kids[1].Inner().Items()[2].Items();
  ASSERT_EQ(sub.size(), 2u);
  EXPECT_EQ(sub[0].Inner().Items()[1].Find("toggle-type")->Inner(), Value::String("checkmark"));
  EXPECT_EQ(sub[0].Inner().Items()[1].Find("toggle-state")->Inner(), Value::Int32(1));
  EXPECT_EQ(sub[1].Inner().Items()[1].Find("toggle-state")->Inner(), Value::Int32(0));
  EXPECT_EQ(props(2).Find("type")->Inner(), Value::String("separator"));
  EXPECT_EQ(props(3).Find("enabled")->Inner(), Value::Bool(false));
  EXPECT_EQ(props(4).Find("shortcut")->Inner().DebugString(), R"([["Control", "q"]])");
  // Depth 1 stops below the first level; a property filter keeps only those named.
  Value shallow = t.Layout(0, 1, {"label"});
  // Volume has two children, yet at depth 1 its list is empty. Its map shrinks to the label alone,
  // without the children-display entry seen in the full layout.
  auto vol = shallow.Items()[2].Items()[1].Inner();
  EXPECT_THAT(vol.Items()[2].Items(), IsEmpty());
  EXPECT_EQ(vol.Items()[1].Items().size(), 1u);
  // Neither a disabled item, a submenu nor a separator can be clicked.
  int32_t ids[] = {11, 14, 13};
  for (int32_t id : ids) EXPECT_FALSE(t.Click(id)) << id;
}

TEST(Pixmap, PngBecomesNetworkOrderArgb) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Pixmap p, PixmapFromPng(Png(2, 1, 0x10, 0x20, 0x30, 0xff)));
  EXPECT_EQ(p.width, 2);
  EXPECT_EQ(p.height, 1);
  // Alpha moves to the front: the pixel 10 20 30 ff is sent as ff 10 20 30, and two pixels make 8
  // bytes.
  EXPECT_EQ(p.argb, std::string("\xff\x10\x20\x30\xff\x10\x20\x30", 8));
  EXPECT_THAT(PixmapFromPng("GIF89a"), ErrorIs(ErrBadIcon));
  // The limit holds for each side, not for the area: 300 × 2 is only 600 pixels but is wider than
  // 256.
  EXPECT_THAT(PixmapFromPng(Png(300, 2, 0, 0, 0, 255)), ErrorIs(ErrBadIcon));
}

// A StatusNotifierWatcher that records the items registered with it, and
// speaks to them as a tray host would.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("dbus-daemon");
    auto bus = DbusSession::Start();
    ASSERT_THAT(bus, IsOk());
    bus_.emplace(std::move(*bus));
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto app, dbus::Connection::OpenAddress(bus_->Address()));
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto host, dbus::Connection::OpenAddress(bus_->Address()));
    app_.emplace(std::move(app));
    host_.emplace(std::move(host));
  }

  // The assertions here leave only this helper, not the test that called it; after a failure the
  // test goes on and stops at its own checks.
  void StartWatcher() {
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        watcherObj_, host_->AddObject("/StatusNotifierWatcher", [this](const dbus::Message& m) {
          if (m.member != "RegisterStatusNotifierItem") return dbus::Reply::Unhandled();
          // Requests arrive on the connection's bus thread while the test waits on its own, so the
          // list is changed under the lock.
          std::scoped_lock lock(mu_);
          registered_.push_back(m.args[0].AsString());
          cv_.notify_all();
          return dbus::Reply::Return();
        }));
    // The name is taken after the object is exported, so whoever sees the watcher appear can
    // register with it at once.
    ASSERT_THAT(host_->RequestName("org.kde.StatusNotifierWatcher", 4), IsOkAndHolds(1u));
  }

  // `n` counts from 1 over all registrations since the test began, as the list never shrinks:
  // after one registration, waiting for 2 waits for a new one. Returns an empty string after 10
  // seconds.
  std::string WaitRegistered(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return registered_.size() >= n; })) return "";
    return registered_[n - 1];
  }

  base::Result<dbus::Message> CallItem(const std::string& name, const char* path, const char* iface,
                                       const char* member, std::vector<Value> args) {
    return host_->Call({.destination = name,
                        .path = path,
                        .interface = iface,
                        .member = member,
                        .args = std::move(args)});
  }

  Value Prop(const std::string& name, const char* prop) {
    auto r = CallItem(name, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                      {Value::String("org.kde.StatusNotifierItem"), Value::String(prop)});
    // Get answers with a variant, so the value is unwrapped once. A failed call gives a default
    // Value, which makes the caller's comparison fail.
    return r ? r->args[0].Inner() : Value();
  }

  // Runs what the tray posted (standing in for the UI thread).
  void RunPosted() {
    std::vector<std::function<void()>> run;
    {
      std::scoped_lock lock(mu_);
      // The list is swapped out and run without the lock, because a callback may post again and
      // `mu_` cannot be locked twice by one thread. Anything posted meanwhile waits for the next
      // RunPosted.
      run.swap(posted_);
    }
    for (auto& fn : run) fn();
  }
  // Waits for a non-empty list and leaves it as it is. Entries left from an earlier step would end
  // the wait at once, so run those first.
  bool WaitPosted() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return !posted_.empty(); });
  }

  Options Opts() {
    // The tray keeps a pointer to the connection inside `app_`, so `app_` must stay set as long as
    // the tray lives.
    return {.bus = &*app_,
            .png = Png(36, 36, 255, 255, 255, 255),
            .tooltip = "Sonavel",
            .post = [this](std::function<void()> fn) {
              std::scoped_lock lock(mu_);
              posted_.push_back(std::move(fn));
              cv_.notify_all();
            }};
  }

  // Members are destroyed in reverse order, so both connections are gone before the bus session
  // they are connected to.
  std::optional<DbusSession> bus_;
  std::optional<dbus::Connection> app_, host_;
  dbus::ObjectExport watcherObj_;
  // Guards `registered_` and `posted_`. Both share `cv_`, so each wait checks its own condition
  // again after a wake-up.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> registered_;
  std::vector<std::function<void()>> posted_;
};

TEST_F(TrayTest, WithoutAWatcherThereIsNoTray) {
  EXPECT_THAT(NewStatusNotifierTray(Opts()), ErrorIs(ErrNoTray));
}

TEST_F(TrayTest, WatcherSeesTheItemItsMenuAndAClickReachesTheCallback) {
  StartWatcher();
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto tray, NewStatusNotifierTray(Opts()));
  std::string name = WaitRegistered(1);
  ASSERT_THAT(name, ::testing::StartsWith("org.kde.StatusNotifierItem-"));
  EXPECT_EQ(Prop(name, "Status"), Value::String("Active"));
  EXPECT_EQ(Prop(name, "Menu"), Value::ObjectPath("/MenuBar"));
  Value pix = Prop(name, "IconPixmap");
  ASSERT_EQ(pix.Items().size(), 1u);
  EXPECT_EQ(pix.Items()[0].Items()[0], Value::Int32(36));
  // One pixmap of 36 × 36 pixels at 4 bytes each is 5184 bytes.
  EXPECT_EQ(pix.Items()[0].Items()[2].AsBytes().size(), 36u * 36 * 4);
  EXPECT_EQ(tray->Bounds(), Rect{});

  std::vector<std::string> clicks;
  ASSERT_THAT(tray->SetMenu({{.label = "Open Sonavel", .click = [&] { clicks.push_back("open"); }},
                             {.type = ItemType::kSeparator},
                             {.label = "Quit Sonavel",
                              .accelerator = "CmdOrCtrl+Q",
                              .click = [&] { clicks.push_back("quit"); }}}),
              IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(dbus::Message layout,
                               CallItem(name, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                                        {Value::Int32(0), Value::Int32(-1), Value::Strings({})}));
  ASSERT_EQ(layout.signature, "u(ia{sv}av)");
  // The reply holds the menu's revision first and the root node second; the root's third field is
  // its children.
  auto items = layout.args[1].Items()[2].Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2].Inner().Items()[1].Find("label")->Inner(), Value::String("Quit Sonavel"));
  // The number is read from the layout, as a host would do, since numbering continues from menu to
  // menu and is not fixed by position.
  Value quitId = items[2].Inner().Items()[0];

  ASSERT_THAT(CallItem(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                       {quitId, Value::String("clicked"), Value::Variant(Value::Int32(0)),
                        Value::Uint32(0)}),
              IsOk());
  ASSERT_TRUE(WaitPosted());
  EXPECT_THAT(clicks, IsEmpty());  // only on the UI thread
  RunPosted();
  EXPECT_THAT(clicks, ElementsAre("quit"));

  // A replaced menu does not answer for the old item.
  ASSERT_THAT(tray->SetMenu({{.label = "Play", .click = [&] { clicks.push_back("play"); }}}),
              IsOk());
  // The new item has a number of its own, so the old one matches nothing and the call is answered
  // with an error instead of starting "play".
  EXPECT_FALSE(CallItem(name, "/MenuBar", "com.canonical.dbusmenu", "Event",
                        {quitId, Value::String("clicked"), Value::Variant(Value::Int32(0)),
                         Value::Uint32(0)})
                   .has_value());

  // A click on the icon itself.
  bool activated = false;
  tray->OnClick([&] { activated = true; });
  ASSERT_THAT(CallItem(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                       {Value::Int32(10), Value::Int32(10)}),
              IsOk());
  ASSERT_TRUE(WaitPosted());
  RunPosted();
  EXPECT_TRUE(activated);
}

TEST_F(TrayTest, IconAndToolTipChangesAreAnnounced) {
  StartWatcher();
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto tray, NewStatusNotifierTray(Opts()));
  std::string name = WaitRegistered(1);
  // Signals are not kept for late listeners, so the queue has to be running before the icon and
  // tooltip change.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto q,
                               dbus::SignalQueue::Start(*host_,
                                                        {.sender = app_->UniqueName(),
                                                         .path = "/StatusNotifierItem",
                                                         .interface = "org.kde.StatusNotifierItem"},
                                                        8));
  ASSERT_THAT(tray->SetIcon(Png(36, 36, 0, 0, 0, 128)), IsOk());
  ASSERT_THAT(tray->SetToolTip("Radio One — Song"), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto s1, q->Next(std::chrono::steady_clock::now() + 10s));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto s2, q->Next(std::chrono::steady_clock::now() + 10s));
  // Next can succeed without a signal, so both results are checked before they are dereferenced.
  ASSERT_TRUE(s1 && s2);
  // The bus keeps the order of messages from one sender, so the signals arrive in the order of the
  // two calls.
  EXPECT_EQ(s1->member, "NewIcon");
  EXPECT_EQ(s2->member, "NewToolTip");
  Value pix = Prop(name, "IconPixmap");
  std::string_view px = pix.Items()[0].Items()[2].AsBytes();
  // Black at alpha 128 is 80 00 00 00. The length is given because a plain literal would end at
  // the first zero byte and compare one byte only.
  EXPECT_EQ(px.substr(0, 4), std::string_view("\x80\0\0\0", 4));
  EXPECT_EQ(Prop(name, "ToolTip").Items()[3], Value::String("Radio One — Song"));
  EXPECT_THAT(tray->SetIcon("not a png"), ErrorIs(ErrBadIcon));

  tray->Destroy();
  // The object itself still exists after Destroy, so the call is valid and reports the error
  // rather than touching the bus item.
  EXPECT_THAT(tray->SetToolTip("x"), ErrorIs(ErrDestroyed));
  EXPECT_FALSE(
      CallItem(name, "/StatusNotifierItem", "org.freedesktop.DBus.Peer", "Ping", {}).has_value());
}

TEST_F(TrayTest, AWatcherThatStartsAgainIsToldOfTheItem) {
  StartWatcher();
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto tray, NewStatusNotifierTray(Opts()));
  std::string name = WaitRegistered(1);
  // Giving up the name and taking it again looks like a watcher restarting. The exported object
  // stays in place and records the second registration.
  ASSERT_THAT(host_->ReleaseName("org.kde.StatusNotifierWatcher"), IsOkAndHolds(1u));
  ASSERT_THAT(host_->RequestName("org.kde.StatusNotifierWatcher", 4), IsOkAndHolds(1u));
  EXPECT_EQ(WaitRegistered(2), name);
}

TEST_F(TrayTest, AppearanceFollowsTheDesktop) {
  StartWatcher();
  bool dark = false;
  std::function<void()> changed;
  Options o = Opts();
  o.dark = [&] { return dark; };
  o.watchDark = [&](std::function<void()> fn) { changed = std::move(fn); };
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto tray, NewStatusNotifierTray(o));
  int heard = 0;
  tray->OnAppearanceChanged([&] { ++heard; });
  EXPECT_FALSE(tray->DarkAppearance());
  dark = true;
  // The tray must have handed over its function while it was being created; calling an empty one
  // would throw.
  ASSERT_TRUE(changed);
  changed();
  RunPosted();
  EXPECT_TRUE(tray->DarkAppearance());
  EXPECT_EQ(heard, 1);
  // The test still holds the tray's function, as a desktop watcher would, so that function has to
  // cope with being called after the tray is destroyed.
  tray.reset();
  changed();  // after the tray is gone: nothing happens
  RunPosted();
  EXPECT_EQ(heard, 1);
}

}  // namespace
}  // namespace sonavel::framework::tray
