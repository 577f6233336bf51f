// Track notices of the whole program on a private X server, as a person
// with track notifications switched on meets them: a station plays, the
// panel is closed, the stream's title changes, and a notification server on
// the session bus gets one notice with the song as its title and the artist
// and station as its body; clicking the notice brings the panel back.
// Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <string>
#include <vector>

#include "atspi_road.h"
#include "framework/testkit/notify_server.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "tone_station.h"

namespace sonavel::shell {
bool sendDeleteWindow(const std::string& display, unsigned long window);
}

namespace sonavel::startup::road {
namespace {

namespace dbus = base::dbus;

class NoticeRoad : public AtspiRoad {
 protected:
  void SetUp() override {
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    startStreamPeers();
  }

  // The station "Tone" on the loopback mount, with track notifications
  // switched on as the settings window's "Notify on track change" stores
  // them; its identifier.
  std::string seedTone(Device& d) {
    return seedToneStation(d.config(), icecast_->Url("/tone.mp3"), {{"notifyTrack", "true"}});
  }

  // Waits, on the server's calls, for a "Notify" whose title is `title`;
  // its arguments and the identifier the server answered with.
  std::pair<std::vector<dbus::Value>, uint32_t> waitNotice(
      framework::testkit::NotificationServer& srv, const std::string& title) {
    std::unique_lock lock(srv.mu);
    std::pair<std::vector<dbus::Value>, uint32_t> got;
    const bool seen = srv.cv.wait_for(lock, kLimit, [&] {
      // The server numbers new notices from 42 on, in the order they came.
      uint32_t id = 41;
      for (const dbus::Message& m : srv.calls) {
        if (m.member != "Notify" || m.args.size() != 8) continue;
        const auto replaces = uint32_t(m.args[1].AsUint());
        if (replaces == 0) ++id;
        if (m.args[3].AsString() == title) {
          got = {m.args, replaces ? replaces : id};
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(seen) << "no notice titled " << title;
    return got;
  }

  // The number of viewable panels (windows titled "Sonavel") reaches `n`.
  void waitPanels(int n) {
    EXPECT_TRUE(::sonavel::testing::WaitForWindowCount(
        x_->Display(), "Sonavel", [n](int c) { return c == n; }, kLimit))
        << "the panel windows never numbered " << n;
  }
};

TEST_F(NoticeRoad, ANewTitleWhileThePanelIsClosedIsNoticedAndItsClickShowsThePanel) {
  Device d{.name = "A"};
  const std::string id = seedTone(d);
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  auto srv = framework::testkit::NotificationServer::Start(d.bus());
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();

  // The station plays; its link shows the panel, which the person closes.
  ASSERT_NO_FATAL_FAILURE(handOver(d, "sonavel://station/" + id));
  ASSERT_FALSE(
      waitFor(
          d,
          [](const json& n) { return named(n, "Pause") && n.value("role", "") == "push button"; },
          "the player's Pause button")
          .is_null());
  const std::string panel = window(d, "Sonavel");
  ASSERT_FALSE(panel.empty());
  ASSERT_TRUE(shell::sendDeleteWindow(x_->Display(), std::stoul(panel)));
  waitPanels(0);

  // The stream's next title: an artist with an ampersand, which the
  // desktop's markup would otherwise take for an entity.
  ASSERT_THAT(icecast_->SetTitle("Rock & Roll Band - Sine Song"), ::sonavel::testing::IsOk());
  auto [args, sid] = waitNotice(**srv, "Sine Song");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0].AsString(), "Sonavel");
  EXPECT_EQ(args[4].AsString(), "Rock &amp; Roll Band\nTone");
  const dbus::Value* silent = args[6].Find("suppress-sound");
  EXPECT_TRUE(silent != nullptr && silent->Inner().AsBool()) << "a track notice makes no sound";

  // The person clicks it: the panel shows again. The server's answer to
  // the notice and this click may reach the program in the same instant,
  // before it has noted which notice the answer named; a click it could not
  // place yet is clicked again, as a person would (another click on a shown
  // panel only raises it).
  for (int i = 0; i < 10; ++i) {
    ASSERT_THAT(
        (*srv)->Emit("ActionInvoked", {dbus::Value::Uint32(sid), dbus::Value::String("default")}),
        ::sonavel::testing::IsOk());
    if (::sonavel::testing::WaitForWindowCount(
            x_->Display(), "Sonavel", [](int c) { return c == 1; }, 5s)) {
      break;
    }
  }
  waitPanels(1);
  ASSERT_FALSE(waitNamed(d, "Pause").is_null());
  shot("notice-clicked-panel");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup::road
