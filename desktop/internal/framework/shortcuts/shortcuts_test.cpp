/*
 * Checks accelerator parsing by itself, then the X11 grabs against an Xvfb server started for each
 * fixture test. The fixture hands the shortcuts object a post function that queues handlers under
 * a mutex, xdotool sends the key presses, and the test thread takes the handlers from the queue
 * with RunOne. A second XCB connection plays a competing client, to show when a grab is refused
 * and when it is free again.
 */
#include "framework/shortcuts/shortcuts.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/xvfb.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/xwindows.h"

namespace sonavel::framework::shortcuts {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using namespace std::chrono_literals;

TEST(Accelerator, Parses) {
  struct Case {
    const char* text;
    Accelerator want;
  };
  // Letters come out in lower case whatever the text had, so Q gives 'q'. In "Ctrl++" the last
  // plus is the key itself and the one before it the separator.
  const Case cases[] = {
      {"Ctrl+Alt+Space", {kControl | kAlt, XK_space}},
      {"CmdOrCtrl+Q", {kControl, 'q'}},
      {"ctrl+alt+r", {kControl | kAlt, 'r'}},
      {"Ctrl+Alt+Down", {kControl | kAlt, XK_Down}},
      {"Shift+Super+F12", {kShift | kSuper, XK_F12}},
      {"Ctrl++", {kControl, '+'}},
      {"Ctrl+Plus", {kControl, '+'}},
      {"MediaPlayPause", {0, XF86XK_AudioPlay}},
      {"Alt+7", {kAlt, '7'}},
  };
  for (const Case& c : cases) EXPECT_THAT(ParseAccelerator(c.text), IsOkAndHolds(c.want)) << c.text;
  // "Ctrl+" leaves an empty key, F25 is past the last accepted F24, and "F01" fails because 1
  // written back is "1", not "01". The é takes two bytes in UTF-8, so it is neither a single
  // printable character nor a known name.
  for (const char* bad : {"", "Ctrl+", "Hyper+Q", "Ctrl+Alt+Spacebar", "F25", "F01", "Ctrl+é"}) {
    EXPECT_THAT(ParseAccelerator(bad), ErrorIs(ErrBadAccelerator)) << bad;
  }
}

TEST(Shortcuts, NoXServerIsAnError) {
  EXPECT_THAT(NewX11Shortcuts({.display = ":4093"}), ErrorIs(ErrNoDisplay));
}

class ShortcutsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    auto x = testkit::Xvfb::Start({.width = 640, .height = 480});
    if (!x) GTEST_SKIP() << x.error().Text();
    x_.emplace(std::move(*x));
    // The handlers come from the shortcuts object's own thread. Queueing them keeps them off that
    // thread, so test locals such as a vector of results need no lock.
    auto keys = NewX11Shortcuts({.display = x_->Display(), .post = [this](std::function<void()> f) {
                                   std::scoped_lock lock(mu_);
                                   posted_.push_back(std::move(f));
                                   cv_.notify_all();
                                 }});
    ASSERT_THAT(keys, IsOk());
    keys_ = std::move(*keys);
  }

  // An ASSERT in here returns from Key only, not from the test that called it.
  void Key(std::vector<std::string> keys) {
    keys.insert(keys.begin(), "key");
    auto r = ::sonavel::testing::Xdo(x_->Display(), std::move(keys));
    ASSERT_THAT(r, IsOk());
    ASSERT_EQ(r->exitCode, 0) << r->err;
  }

  bool RunOne() {
    std::function<void()> f;
    {
      std::unique_lock lock(mu_);
      // The predicate covers a handler queued before the wait began as well as a spurious wakeup;
      // a timeout gives false.
      if (!cv_.wait_for(lock, 60s, [&] { return !posted_.empty(); })) return false;
      f = std::move(posted_.front());
      posted_.pop_front();
    }
    // Runs with mu_ released, so the posting thread can queue more meanwhile.
    f();
    return true;
  }

  // Another X client's grab of ctrl+alt+space: true when the server granted it.
  bool OtherClientGrabs(xcb_connection_t* c) {
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* map = xcb_get_keyboard_mapping_reply(
        c,
        xcb_get_keyboard_mapping(
            c, xcb_get_setup(c)->min_keycode,
            uint8_t(xcb_get_setup(c)->max_keycode - xcb_get_setup(c)->min_keycode + 1)),
        nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
    xcb_keycode_t code = 0;
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(map); ++i) {
      if (syms[i] == XK_space) {
        // The table has keysyms_per_keycode entries for each key, so the division turns an index
        // into a key: with 4 per key and a lowest keycode of 8, index 25 is key 8 + 6 = 14.
        code = xcb_keycode_t(xcb_get_setup(c)->min_keycode + i / map->keysyms_per_keycode);
        break;
      }
    }
    free(map);
    // Taking the combination without any lock modifier is enough to collide, since Register asks
    // for that variant too.
    auto ck = xcb_grab_key_checked(c, 1, s->root, kControl | kAlt, code, XCB_GRAB_MODE_ASYNC,
                                   XCB_GRAB_MODE_ASYNC);
    xcb_generic_error_t* e = xcb_request_check(c, ck);
    free(e);
    return e == nullptr;
  }

  // Disconnects a client that holds the grab, and waits until the server
  // has dropped it: the server reads the close on its own time, and a
  // request on another connection may come before it. True once a fresh
  // client could take and give back the grab.
  bool DisconnectAndWaitFree(xcb_connection_t* holder) {
    xcb_disconnect(holder);
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_connection_t* probe = xcb_connect(x_->Display().c_str(), nullptr);
      bool got = !xcb_connection_has_error(probe) && OtherClientGrabs(probe);
      if (got) {
        // Given back within this connection's order, before it closes.
        xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(probe)).data;
        // Waiting for the check means the server has handled the release before the probe
        // disconnects.
        free(xcb_request_check(
            probe, xcb_ungrab_key_checked(probe, XCB_GRAB_ANY, s->root, XCB_MOD_MASK_ANY)));
      }
      xcb_disconnect(probe);
      if (got) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Declared before keys_ and so destroyed after it: the server outlives the connection made to
  // it.
  std::optional<testkit::Xvfb> x_;
  std::unique_ptr<GlobalShortcuts> keys_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
};

TEST_F(ShortcutsTest, XdotoolPressReachesTheHandlerWhateverTheLocks) {
  std::vector<std::string> ran;
  ASSERT_THAT(keys_->Register("Ctrl+Alt+Space", [&] { ran.push_back("playPause"); }), IsOk());
  ASSERT_THAT(keys_->Register("Ctrl+Alt+R", [&] { ran.push_back("openPanel"); }), IsOk());
  Key({"ctrl+alt+space"});
  ASSERT_TRUE(RunOne());
  // With Num Lock on the same combination still arrives.
  Key({"Num_Lock"});
  Key({"ctrl+alt+r"});
  ASSERT_TRUE(RunOne());
  // Num Lock toggles, so the second press puts it back off.
  Key({"Num_Lock"});
  EXPECT_THAT(ran, ::testing::ElementsAre("playPause", "openPanel"));
}

TEST_F(ShortcutsTest, ACombinationAnotherClientHoldsIsRefusedAndReleasedOnesAreFree) {
  xcb_connection_t* other = xcb_connect(x_->Display().c_str(), nullptr);
  ASSERT_FALSE(xcb_connection_has_error(other));
  ASSERT_TRUE(OtherClientGrabs(other));
  // The refused call stores nothing, so the later Register of the same text asks the server
  // afresh.
  EXPECT_THAT(keys_->Register("Ctrl+Alt+Space", [] {}), ErrorIs(ErrRefused));
  ASSERT_TRUE(DisconnectAndWaitFree(other)) << "its grabs go with it";

  ASSERT_THAT(keys_->Register("Ctrl+Alt+Space", [] {}), IsOk());
  other = xcb_connect(x_->Display().c_str(), nullptr);
  EXPECT_FALSE(OtherClientGrabs(other));
  keys_->Unregister("Ctrl+Alt+Space");
  // No waiting loop is needed here, unlike after a disconnect: Unregister returns only after a
  // round trip to the server.
  EXPECT_TRUE(OtherClientGrabs(other));
  xcb_disconnect(other);
}

}  // namespace
}  // namespace sonavel::framework::shortcuts
