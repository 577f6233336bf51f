// A podcast show page in a real window under Xvfb, clicked with xdotool,
// over the real App and coordinator: "Continue" plays the ffmpeg-made 660 Hz
// episode from a loopback server with byte ranges into a PulseAudio null
// sink, and the same button then pauses it; on the My tab the Continue
// card of a custom station on a loopback Icecast plays it and reads
// "On air".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/adapters.h"
#include "app/app.h"
#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "localmedia/test_media.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/tone.h"
#include "testing/xwindows.h"
#include "ui/palette.h"
#include "ui/podui.h"

namespace sonavel::shell {
namespace {

namespace fw = framework;
namespace testkit = framework::testkit;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// What the UI thread last drew and what the player last said, for the
// driver thread, which waits on changes.
struct seen {
  // Guards the fields below. The second test also keeps its shown caption under it.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, fw::Rect> rects;
  int frames = 0;
  // Set once the UI loop has returned. A pending wait then ends at once with false instead of
  // sitting out its limit, as no further frame will come.
  bool over = false;
  // True only if the predicate held before the limit and the loop has not ended. The predicate
  // runs with mu held, so it may read rects and frames directly but must not lock mu or call poke.
  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  // Changes no data, because the predicates ask the player themselves. Taking the lock keeps the
  // notification from falling between a waiter's check and its sleep, where it would be lost.
  void poke() {
    std::scoped_lock lock(mu);
    cv.notify_all();
  }
};

// The panel's command object: the podcast commands the page uses go to the
// real App, as the shell's bridge sends them.
struct appCommands : ui::Commands, ui::podCommands, ui::genToggler, ui::seekAter {
  // Borrowed from the test body and set before the first frame, since the commands below use it
  // unchecked.
  app::App* a = nullptr;
  playback::Episode episode;
  // The commands in call order, compared as an exact sequence once the loop has ended.
  std::vector<std::string> log;

  void MoveFavorite(const std::string&, int) override {}
  void RecordSearch(const std::string&) override {}
  void Select(const std::string& id) override {
    log.push_back("Select " + id);
    a->Select(id);
  }
  void SetVolume(double) override {}
  // Not logged, unlike ToggleAt, so the log shows which of the two a button used only when it is
  // ToggleAt.
  void Toggle() override { a->Toggle(); }
  void ToggleFavorite(const std::string&) override {}
  void ToggleMute() override {}

  // The result is dropped because the test judges the click by the player's state.
  void ToggleAt(uint64_t gen) override {
    log.push_back("ToggleAt");
    base::Ignore(a->ToggleAt(gen));
  }
  void SeekAt(uint64_t gen, base::Duration at) override { base::Ignore(a->SeekAt(gen, at)); }
  // A key other than the episode's is logged but plays nothing, so a wrong key shows up both in
  // the log and as a playback that never starts.
  void PlayEpisode(const std::string& key) override {
    log.push_back("PlayEpisode " + key);
    if (key == episode.Key) a->PlayEpisode(episode, 0s);
  }
  void CancelDownload(const std::string&) override {}
  void CloseEpisode() override {}
  void CloseShow() override {}
  void DeleteDownload(const std::string&) override {}
  void Download(const std::string&) override {}
  void MarkEpisodePlayed(const std::string&, bool) override {}
  void MarkShowPlayed(const std::string&) override {}
  void OpenEpisode(const std::string&) override {}
  void OpenFeedURL(const std::string&) override {}
  void OpenShow(const std::string&) override {}
  void PauseDownload(const std::string&) override {}
  void ResumeDownload(const std::string&) override {}
  void SearchPodcasts(const std::string&) override {}
  void SetSubscribed(const std::string&, bool) override {}
  void UndoDeleteDownload(const std::string&) override {}
  void UnsubscribeAndDelete(const std::string&) override {}
};

// Tells whether the newest second of the recording holds the episode's tone; silence recorded
// before playback therefore does not count against it. With less than one second recorded the
// answer is false.
bool tone660(const std::vector<float>& s) {
  constexpr size_t kRate = 48000, n = kRate;
  if (s.size() < n) return false;
  std::span<const float> tail(s.data() + s.size() - n, n);
  auto t = testing::FindTone(tail, kRate, 0.01);
  // The tone must span at least 24000 of the 48000 samples. One that starts at sample 12000 and
  // runs to the end spans about 36000 and passes; one that starts at 30000 spans about 18000 and
  // fails, so a waiting caller looks again later.
  if (!t.found || t.last - t.first < n / 2) return false;
  // Leaves out 480 samples, 10 ms, at each end, so that the edges of the tone do not disturb the
  // measured frequency.
  double hz = testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
  return hz > 650 && hz < 670;
}

// The test body runs the UI loop, which blocks it, while a second thread waits for frames and
// player changes, clicks, and finally asks the loop to quit. The results are checked after both
// have ended.
TEST(PodcastWindowX11, ContinuePlaysTheEpisodeAndPausesIt) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  auto x = testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  const std::string display = (*x)->Display();
  setenv("NO_AT_BRIDGE", "1", 1);
  auto pulse = testing::PulseServer::Start();
  ASSERT_THAT(pulse, IsOk());
  // Comes before the output is made, because a PulseAudio client finds its server through the
  // environment.
  pulse->SetEnv();

  testing::TempDir dir;
  // The 60 seconds are repeated as the durations of the episode, the page entry and the
  // now-playing item, so they change together.
  ASSERT_THAT(localmedia::testmedia::MakeMP3(dir.Path() / "e1.mp3", 60, 660), IsOk());
  const std::string bytes = dir.Read("e1.mp3");
  testing::TestServer srv;
  // The handler owns a copy of the bytes, so requests do not read the file again.
  srv.Handle("GET", "/e1.mp3", [bytes](const testing::Request& req) {
    return testing::Response::Ranged(req, bytes, "audio/mpeg");
  });

  // Declared before the coordinator, whose Notify callback keeps a reference to it.
  seen s;
  auto pipe = playback::DefaultPipeline();
  pipe->EpisodeAllowPrivate = true;  // the server is on loopback
  std::shared_ptr<playback::Coordinator> coordinator =
      playback::New({.Open = pipe->Opener(),
                     .Output = std::make_shared<playback::DeviceOutput>(),
                     .Notify = [&s] { s.poke(); },
                     .OpenEpisode = pipe->EpisodeOpener()});
  auto a = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));

  appCommands cmds;
  cmds.a = a.get();
  cmds.episode = {.Key = "e1",
                  .Title = "A tone at 660 Hz",
                  .Show = "Tones Weekly",
                  .URL = srv.Url("/e1.mp3"),
                  .Duration = 60s};
  ui::PodEpisode ep;
  ep.Key = "e1";
  ep.ShowKey = "s1";
  ep.Show = "Tones Weekly";
  ep.Title = "A tone at 660 Hz";
  ep.Listen = 2;
  ep.Length = 60s;
  ep.Position = 1s;
  ui::PodView view;
  view.Page = ui::PodPage{};
  view.Page->Show = {.Key = "s1", .Title = "Tones Weekly", .Subscribed = true};
  view.Page->Episodes = {ep};

  // The click code hands layout rectangles to xdotool without scaling them, which relies on a
  // scale of 1.
  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& fwk = **created;
  // The driver searches for exactly this title, so the two must change together.
  auto w = fwk.CreateWindow(
      {.title = "Podcast show", .size = {360, 620}, .position = fw::Point{20, 20}});
  ASSERT_THAT(w, IsOk());

  // The panel keeps a pointer to cmds and asks for the model through a reference to a, so both
  // have to outlive it.
  ui::Panel panel([&] { return a->Model(); }, &cmds);
  auto scr = std::make_unique<ui::podcastScreens>();
  // The panel takes ownership below; this pointer keeps the concrete type at hand for pushShow in
  // the first frame.
  ui::podcastScreens* ps = scr.get();
  panel.screens = std::move(scr);
  panel.Podcasts = [] { return true; };
  panel.Welcome = [] {
    return ui::WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  panel.Pod = [&] { return std::optional<ui::PodView>(view); };
  // What plays, as the shell's now-playing items tell the panel.
  panel.File = [&]() -> std::optional<ui::FileNow> {
    // One snapshot feeds all the fields, so position and state belong to the same moment. Without
    // an episode the panel is told that no file plays.
    playback::Snapshot p = coordinator->Snapshot();
    if (p.Kind != playback::ContentKind::kEpisode) return std::nullopt;
    return ui::FileNow{.Kind = ui::fileEpisode,
                       .ID = p.Episode.Key,
                       .Title = p.Episode.Title,
                       .Show = p.Episode.Show,
                       .Position = p.Position,
                       .Duration = 60s,
                       .State = p.State};
  };
  // pushShow needs a frame, which exists only inside the view, so the push waits for the first
  // call and must not repeat on later ones.
  bool pushed = false;
  (*w)->SetView([&](fw::ui::Ctx& c) {
    if (!pushed) {
      // The show page slides in as a click on a subscription pushes it.
      pushed = true;
      ui::frame f{.c = c,
                  .w = c.Width(),
                  .m = a->Model(),
                  .s = ui::stringsFor(c.Language()),
                  .pal = ui::BasePalette(false),
                  .now = c.Now(),
                  .k = 1};
      ps->pushShow(panel, f, "s1");
    }
    panel.View(c);
    fw::ui::Interaction& in = (*w)->Store().Extension<fw::ui::Interaction>();
    // Locked only after the panel has drawn: Notify takes the same mutex, so a notification raised
    // on this thread while drawing would otherwise deadlock.
    std::scoped_lock lock(s.mu);
    fw::Point at = (*w)->Position();
    // The rectangle is relative to the window and xdotool wants screen coordinates, so the
    // window's position is added: a button at (100, 300) in a window at (20, 20) is stored at
    // (120, 320). While there is no rectangle yet, no entry is made and the driver goes on
    // waiting.
    if (auto r = in.LastRect("sbig")) s.rects["sbig"] = {at.x + r->x, at.y + r->y, r->w, r->h};
    ++s.frames;
    s.cv.notify_all();
    // The label follows the player: frames keep coming while it plays.
    c.RequestFrameAfter(100ms);
  });
  (*w)->Show();

  // Recording starts before the click, so the beginning of the sound is captured too.
  auto rec = pulse->Record();
  ASSERT_THAT(rec, IsOk());
  auto state = [&] { return coordinator->Snapshot(); };
  // Written by the driver alone and read after join, so these need no lock.
  bool played = false, heard = false, paused = false;
  base::Result<fw::image::Bitmap> playing;
  std::thread driver([&] {
    // Quit is posted to the UI loop instead of being called from the driver thread.
    auto quit = [&] { fwk.Post([&] { fwk.Quit(0); }); };
    auto click = [&] {
      fw::Point p;
      {
        // Only the copy of the point is made under the lock. Holding it during xdotool, which may
        // take up to 20 seconds, would block the view at its own lock. The entry must exist, as
        // at() throws otherwise; the first wait below sees to that.
        std::scoped_lock lock(s.mu);
        p = s.rects.at("sbig").Center();
      }
      return testing::Xdo(
          display, {"mousemove", std::to_string(int(p.x)), std::to_string(int(p.y)), "click", "1"},
          20s);
    };
    // Waits until the window is visible. A failure is ignored here because the wait for frames
    // decides.
    base::Ignore(testing::Xdo(
        display, {"search", "--sync", "--onlyvisible", "--name", "^Podcast show$"}, 20s));
    // At least six frames must have been drawn, so the click does not aim at the first position
    // seen while the page is still sliding in.
    if (!s.waitFor([&] { return s.rects.count("sbig") > 0 && s.frames > 5; })) return quit();
    base::Ignore(click());
    // Kind and key are checked along with the state, so that only this episode counts as played.
    played = s.waitFor([&] {
      playback::Snapshot p = state();
      return p.Kind == playback::ContentKind::kEpisode && p.Episode.Key == "e1" &&
             p.State == playback::State::kPlaying;
    });
    if (!played) return quit();
    auto samples = testing::PulseServer::WaitForSamples(*rec, tone660, 60s);
    // The samples are judged again, since the end of the wait alone does not prove that the tone
    // came.
    heard = tone660(samples);
    // Taken before the second click, while the page still shows a playing episode.
    playing = testkit::Screenshot(display, (*w)->NativeHandle());
    // Looks the rectangle up anew, so a button that moved since the first click is still hit.
    base::Ignore(click());
    paused = s.waitFor([&] { return state().State == playback::State::kPaused; });
    quit();
  });
  fwk.Run();
  {
    // If the loop ended for another reason than the driver's quit, this releases the driver from
    // its wait so that join returns soon.
    std::scoped_lock lock(s.mu);
    s.over = true;
    s.cv.notify_all();
  }
  // The driver uses locals by reference and writes the results, so it has to end before they are
  // read or go out of scope.
  driver.join();
  EXPECT_TRUE(played) << "Continue starts the episode";
  EXPECT_TRUE(heard) << "the null sink receives the 660 Hz tone";
  EXPECT_TRUE(paused) << "the same button pauses it";
  // The first click must start the episode and the second must toggle it, with no other logged
  // command: a click handled twice would fail here.
  EXPECT_THAT(cmds.log, ::testing::ElementsAre("PlayEpisode e1", "ToggleAt"));
  // The picture is only kept for viewing; a failed screenshot does not fail the test.
  if (playing) {
    std::filesystem::path out = std::filesystem::path(SONAVEL_BINARY_DIR) / "podcast-window-shots";
    std::filesystem::create_directories(out);
    base::Ignore(fw::paint::WritePng(*playing, (out / "show-playing.png").string()));
  }
  // The App goes first because its player works through the coordinator.
  a->Quit();
  coordinator->Close();
}

// The label the last built frame gave the element with `key`.
std::string labelOf(fw::ui::Ctx& c, std::string_view key) {
  fw::ui::Tree& t = c.GetTree();
  // The first node with the key wins. A missing key gives an empty label, which matches neither
  // caption the test waits for, so its waits simply go on.
  for (size_t i = 0; i < t.Size(); ++i) {
    if (t.KeyOf(fw::ui::NodeId(i)) == key) return t.At(fw::ui::NodeId(i)).access.label;
  }
  return "";
}

// Has the same two threads as the test above, but starts from the My tab and needs one click. The
// ID of the saved station ties together the approval, the App's station, the card and the expected
// command.
TEST(PodcastWindowX11, TheStationsContinueCardPlaysItAndReadsOnAir) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("icecast2");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  auto x = testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  const std::string display = (*x)->Display();
  setenv("NO_AT_BRIDGE", "1", 1);
  auto pulse = testing::PulseServer::Start();
  ASSERT_THAT(pulse, IsOk());
  pulse->SetEnv();
  auto ice = testing::Icecast::Start({});
  // A server that does not start skips the test, whereas a feed that fails on a running server
  // fails it.
  if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
  ASSERT_THAT((*ice)->Feed(), IsOk()) << (*ice)->Stderr();

  // The custom station, approved for the local network, as start-up loads it.
  testing::TempDir dir;
  library::Opened opened = library::Open(dir.Path() / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  const std::string url = (*ice)->Url("/tone.mp3");
  auto custom = store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
  ASSERT_THAT(custom, IsOk());

  seen s;
  auto pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator =
      playback::New({.Open = pipe->Opener(),
                     .Output = std::make_shared<playback::DeviceOutput>(),
                     .Notify = [&s] { s.poke(); },
                     .OpenEpisode = pipe->EpisodeOpener()});
  // The approval names this one ID, so the station added to the App below must carry the same one.
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(custom->ID));
  auto a = app::App::New({}, std::make_shared<app::CoordinatorPlayer>(coordinator));
  a->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  a->AddStation({.ID = custom->ID, .Name = custom->Name, .StreamURL = url});

  appCommands cmds;
  cmds.a = a.get();
  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& fwk = **created;
  auto w = fwk.CreateWindow(
      {.title = "Continue cards", .size = {360, 620}, .position = fw::Point{20, 20}});
  ASSERT_THAT(w, IsOk());
  ui::Panel panel([&] { return a->Model(); }, &cmds);
  panel.screens = std::make_unique<ui::podcastScreens>();
  panel.Podcasts = [] { return true; };
  panel.Welcome = [] {
    return ui::WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  const std::vector<ui::LastItem> last = {{.Kind = ui::lastStation, .ID = custom->ID}};
  panel.Last = [&] { return last; };
  panel.tab = ui::tabMy;
  panel.mySeg = 1;
  // These keys must equal those the panel gives the card and its text. If they drift apart, no
  // rectangle or caption is found and the first wait runs into its limit.
  const std::string card = "ccard:mycont:" + custom->ID;
  const std::string caption = "ccap:mycont:" + custom->ID + ":text";
  // Written by the view under s.mu and read inside the wait predicates, which hold the same lock.
  std::string shownCaption;
  (*w)->SetView([&](fw::ui::Ctx& c) {
    panel.View(c);
    fw::ui::Interaction& in = (*w)->Store().Extension<fw::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    fw::Point at = (*w)->Position();
    if (auto r = in.LastRect(card)) s.rects[card] = {at.x + r->x, at.y + r->y, r->w, r->h};
    shownCaption = labelOf(c, caption);
    ++s.frames;
    s.cv.notify_all();
    // The steady frames also notify the driver, so its predicates are checked again even when the
    // player reports nothing.
    c.RequestFrameAfter(100ms);
  });
  (*w)->Show();

  auto rec = pulse->Record();
  ASSERT_THAT(rec, IsOk());
  bool listed = false, onAir = false, heard = false;
  base::Result<fw::image::Bitmap> shot;
  std::thread driver([&] {
    auto quit = [&] { fwk.Post([&] { fwk.Quit(0); }); };
    base::Ignore(testing::Xdo(
        display, {"search", "--sync", "--onlyvisible", "--name", "^Continue cards$"}, 20s));
    // The caption is checked before the click, which proves that "On air" later comes from a
    // change.
    listed = s.waitFor([&] { return s.rects.count(card) > 0 && shownCaption == "Listen"; });
    if (!listed) return quit();
    fw::Point p;
    {
      std::scoped_lock lock(s.mu);
      p = s.rects.at(card).Center();
    }
    base::Ignore(testing::Xdo(
        display, {"mousemove", std::to_string(int(p.x)), std::to_string(int(p.y)), "click", "1"},
        20s));
    // Caption and player must agree in the same check; a caption that changes without sound being
    // played is not enough.
    onAir = s.waitFor([&] {
      return shownCaption == "On air" && coordinator->Snapshot().State == playback::State::kPlaying;
    });
    if (!onAir) return quit();
    // Unlike tone660, this searches the whole recording and accepts a tone of any frequency, once
    // there are more than 48000 samples.
    auto samples = testing::PulseServer::WaitForSamples(
        *rec,
        [](const std::vector<float>& v) {
          return v.size() > 48000 && testing::FindTone(v, 48000, 0.01).found;
        },
        60s);
    heard = testing::FindTone(samples, 48000, 0.01).found;
    shot = testkit::Screenshot(display, (*w)->NativeHandle());
    quit();
  });
  fwk.Run();
  {
    std::scoped_lock lock(s.mu);
    s.over = true;
    s.cv.notify_all();
  }
  driver.join();
  EXPECT_TRUE(listed) << "the station's card reads Listen";
  EXPECT_TRUE(onAir) << "a click plays it and the card reads On air";
  EXPECT_TRUE(heard) << "the null sink receives the station";
  // The card must go through Select, exactly once, and not through the episode commands.
  EXPECT_THAT(cmds.log, ::testing::ElementsAre("Select " + custom->ID));
  if (shot) {
    std::filesystem::path out = std::filesystem::path(SONAVEL_BINARY_DIR) / "podcast-window-shots";
    std::filesystem::create_directories(out);
    base::Ignore(fw::paint::WritePng(*shot, (out / "continue-on-air.png").string()));
  }
  a->Quit();
  coordinator->Close();
}

}  // namespace
}  // namespace sonavel::shell
