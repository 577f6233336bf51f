// The windowing half with real playback as whole processes: the tray
// plays, pauses and quits what a PulseAudio null sink hears, and links of
// later starts play another station or only show the panel.

#include "shell/desktop_road_test.h"

namespace sonavel::shell {
namespace {

TEST_F(DesktopAudioRoad, TheTrayPlaysThePausesAndQuitsWhatTheSinkHears) {
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ChildPeer a = startPlaying({"run"});
  std::string name = waitRegistered();
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();
  ASSERT_TRUE(waitLine(a, "telemetry app_opened")) << a.Stdout();

  // The favourite's row in the tray's "Favorites" (once the menu shows it:
  // a click on an older menu does nothing).
  ASSERT_TRUE(waitMenu([&] { return favoriteRows(name).size() == 1; }));
  auto rows = favoriteRows(name);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].second, "Tone");
  ASSERT_TRUE(click(name, rows[0].first).has_value());
  ASSERT_TRUE(waitLine(a, "state playing")) << a.Stdout() << a.Stderr();
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  ASSERT_TRUE(toneAtEnd(heard)) << a.Stdout();
  ASSERT_TRUE(waitLine(a, "telemetry started custom")) << a.Stdout();

  // The tray's pause silences the sink; the stop is reported.
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(name);
    return !now.empty() && now.front().second == "Pause";
  }));
  ASSERT_TRUE(click(name, topItems(name).front().first).has_value());
  ASSERT_TRUE(waitLine(a, "state paused")) << a.Stdout();
  size_t at = ::sonavel::testing::PulseServer::Samples(*rec).size();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [&](const std::vector<float>& s) { return silentAfter(s, at); }, 60s);
  EXPECT_TRUE(silentAfter(heard, at));
  ASSERT_TRUE(waitPrefix(a, "telemetry stopped custom ")) << a.Stdout();
  EXPECT_TRUE(withPrefix(a.Stdout(), "telemetry stopped custom ").front().ends_with(" user_stop"))
      << a.Stdout();

  // The play-pause shortcut plays again, while another window has the
  // focus; then "Quit Sonavel": status 0, the last stop "app_quit".
  ASSERT_TRUE(Xdo(x_->Display(), {"mousemove", "1", "1"}));
  auto key = Xdo(x_->Display(), {"key", "--clearmodifiers", "ctrl+alt+space"});
  ASSERT_TRUE(key && key->exitCode == 0);
  ASSERT_TRUE(waitLine(a, "state playing", 2)) << a.Stdout();
  heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s);
  EXPECT_TRUE(toneAtEnd(heard));
  ASSERT_TRUE(waitLine(a, "telemetry started custom", 2)) << a.Stdout();
  quitThroughMenu(a, name);
  auto st = a.Wait(60s);
  ASSERT_TRUE(st.has_value()) << a.Stdout() << a.Stderr();
  EXPECT_EQ(*st, 0) << a.Stderr();
  std::string out = a.Stdout();
  auto stops = withPrefix(out, "telemetry stopped custom ");
  ASSERT_EQ(stops.size(), 2u) << out;
  EXPECT_TRUE(stops.back().ends_with(" app_quit")) << out;
  EXPECT_LT(indexOf(out, stops.back()), indexOf(out, "diag.end quit")) << out;

  // A second start prepares the station paused: nothing plays.
  size_t registrations;
  {
    std::scoped_lock lock(mu_);
    registrations = registered_.size();
  }
  ChildPeer b = startPlaying({"run"});
  ASSERT_TRUE(waitLine(b, "shown")) << b.Stdout();
  ASSERT_TRUE(waitLine(b, "state paused")) << b.Stdout();
  std::string bname;
  {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return registered_.size() > registrations; }));
    bname = registered_.back();
  }
  ASSERT_TRUE(waitMenu([&] {
    auto now = topItems(bname);
    return !now.empty() && now.front().second == "Play" && favoriteRows(bname).size() == 1;
  }));
  // Its tooltip names the prepared station.
  auto tooltip = [&] {
    auto got = call(bname, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                    {Value::String("org.kde.StatusNotifierItem"), Value::String("ToolTip")});
    if (!got || got->args.empty()) return std::string();
    return got->args[0].Inner().Items()[3].AsString();
  };
  uint64_t tips = 0;
  auto tipSub = host_->AddMatch({.interface = "org.kde.StatusNotifierItem", .member = "NewToolTip"},
                                {.onSignal = [&](const dbus::Message&) {
                                  std::scoped_lock lock(mu_);
                                  ++tips;
                                  cv_.notify_all();
                                }});
  ASSERT_TRUE(tipSub.has_value());
  {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(mu_);
        seen = tips;
      }
      if (tooltip() == "Tone") break;
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_until(lock, giveUp, [&] { return tips != seen; })) << tooltip();
    }
  }
  quitThroughMenu(b, bname);
  EXPECT_EQ(b.Wait(60s).value_or(-1), 0);
  EXPECT_THAT(b.Stdout(), Not(HasSubstr("state playing")));
  EXPECT_THAT(b.Stdout(), Not(HasSubstr("telemetry started")));
}

TEST_F(DesktopAudioRoad, LinksOfLaterStartsPlayAnotherStationOrOnlyShowThePanel) {
  auto other = ::sonavel::testing::Icecast::Start({.hz = 660});
  if (!other) GTEST_SKIP() << "a second icecast2 did not start: " << other.error().Text();
  ASSERT_THAT((*other)->Feed(), ::sonavel::testing::IsOk()) << (*other)->Stderr();
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  auto c = child({"run"});
  c.env.emplace_back("SONAVEL_TEST_LIBRARY", library_.string());
  c.env.emplace_back("SONAVEL_TEST_STREAM", icecast_->Url("/tone.mp3"));
  c.env.emplace_back("SONAVEL_TEST_STREAM2", (*other)->Url("/tone.mp3"));
  auto started = ChildPeer::Start(c, {.output = "painted"});
  ASSERT_TRUE(started.has_value()) << started.error().Text();
  ChildPeer a = std::move(*started);
  auto ids = withPrefix(a.Stdout(), "station Other ");
  ASSERT_EQ(ids.size(), 1u) << a.Stdout();
  const std::string id = ids[0].substr(std::string("station Other ").size());
  ASSERT_TRUE(waitLine(a, "shown")) << a.Stdout();

  // The desktop opens the link: the handler the running child registered
  // (a start of itself) hands it over and ends; the running one plays it.
  SONAVEL_SKIP_UNLESS_PROGRAM("xdg-open");
  ASSERT_TRUE(schemeRegistered()) << a.Stdout() << a.Stderr();
  auto link = c;
  link.argv = {"xdg-open", "sonavel://station/" + id};
  auto second = RunProgram(link, 60s);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->exitCode, 0) << second->err;
  EXPECT_THAT(second->out, Not(HasSubstr("ready")));
  ASSERT_TRUE(waitLine(a, "state playing")) << a.Stdout() << a.Stderr();
  auto heard = ::sonavel::testing::PulseServer::WaitForSamples(
      *rec, [](const std::vector<float>& s) { return toneOf(s, 660); }, 60s);
  EXPECT_TRUE(toneOf(heard, 660)) << a.Stdout();

  // Paused by the shortcut, the same link only shows the panel.
  ASSERT_TRUE(Xdo(x_->Display(), {"mousemove", "1", "1"}));
  auto key = Xdo(x_->Display(), {"key", "--clearmodifiers", "ctrl+alt+space"});
  ASSERT_TRUE(key && key->exitCode == 0);
  ASSERT_TRUE(waitLine(a, "state paused")) << a.Stdout();
  size_t shown = count(a.Stdout(), "shown");
  auto third = RunProgram(link, 60s);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->exitCode, 0) << third->err;
  ASSERT_TRUE(waitLine(a, "shown", shown + 1)) << a.Stdout();
  EXPECT_EQ(count(a.Stdout(), "state playing"), 1u) << a.Stdout();

  quitThroughMenu(a, waitRegistered());
  EXPECT_EQ(a.Wait(60s).value_or(-1), 0);
  EXPECT_EQ(count(a.Stdout(), "state playing"), 1u) << a.Stdout();
}

}  // namespace
}  // namespace sonavel::shell
