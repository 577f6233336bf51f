// A podcast show page in a real window under Xvfb, clicked with xdotool,
// over the real App and coordinator: "Continue" plays the ffmpeg-made 660 Hz
// episode from a loopback server with byte ranges into a PulseAudio null
// sink, reads "Pause", and the same button then pauses it; the stamp "0:30"
// of the episode's notes seeks there; Escape over the unsubscribe sheet
// closes only the sheet; the page menu's "Copy RSS feed address" reaches the
// X clipboard. On the My tab the Continue card of a custom station on a
// loopback Icecast plays it and reads "On air".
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
  // Guards every field below and also the locals that a test's view callback fills for its driver
  // thread, such as the labels, the page kind and the shown caption.
  std::mutex mu;
  std::condition_variable cv;
  // Element key to its rectangle in screen coordinates: the view callback has already added the
  // window's position, so a centre can go to xdotool as it is.
  std::map<std::string, fw::Rect> rects;
  int frames = 0;
  // Set once the UI loop has returned. From then on no frame can satisfy a predicate, so each wait
  // gives up at once instead of running to its limit.
  bool over = false;
  // Calls `pred` with `mu` held, so a predicate reads the shared fields directly and must not lock
  // `mu` itself. The result is false on a timeout and also once `over` is set, even if `pred`
  // would hold by then.
  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  // Changes no state: it makes waiters evaluate their predicates again, since those also read the
  // player's snapshot. Taking the lock first keeps a notice from falling between a waiter's check
  // and its sleep, where it would be lost.
  void poke() {
    std::scoped_lock lock(mu);
    cv.notify_all();
  }
};

// The panel's command object: the podcast commands the page uses go to the
// real App, as the shell's bridge sends them.
struct appCommands : ui::Commands, ui::podCommands, ui::genToggler, ui::seekAter {
  app::App* a = nullptr;
  // The single episode this object can play. The station test leaves it empty.
  playback::Episode episode;
  // Holds only the commands the tests compare at the end, in call order. The comparison is exact,
  // so logging one more command here changes what both tests must expect.
  std::vector<std::string> log;

  void MoveFavorite(const std::string&, int) override {}
  void RecordSearch(const std::string&) override {}
  void Select(const std::string& id) override {
    log.push_back("Select " + id);
    a->Select(id);
  }
  void SetVolume(double) override {}
  void Toggle() override { a->Toggle(); }
  void ToggleFavorite(const std::string&) override {}
  void ToggleMute() override {}

  void ToggleAt(uint64_t gen) override {
    log.push_back("ToggleAt");
    base::Ignore(a->ToggleAt(gen));
  }
  // Not logged, so the click on the stamp leaves no entry; the test sees the seek in the player's
  // position instead.
  void SeekAt(uint64_t gen, base::Duration at) override { base::Ignore(a->SeekAt(gen, at)); }
  void PlayEpisode(const std::string& key) override {
    // Logged before the key is compared, so a wrong key shows up in the log although nothing
    // plays. The start is at 0 s whatever position the page shows.
    log.push_back("PlayEpisode " + key);
    if (key == episode.Key) a->PlayEpisode(episode, 0s);
  }
  void CancelDownload(const std::string&) override {}
  // Only noted: the view the test hands out keeps its episode, and the page goes away by the
  // panel's own doing.
  void CloseEpisode() override { log.push_back("CloseEpisode"); }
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
  void SetSubscribed(const std::string& key, bool on) override {
    // An Escape that unsubscribed by mistake would add this entry and break the exact log
    // comparison.
    log.push_back(fmt::format("SetSubscribed {} {}", key, on));
  }
  void UndoDeleteDownload(const std::string&) override {}
  void UnsubscribeAndDelete(const std::string&) override {}
};

// Whether the last second of the recording is mostly a tone near 660 Hz. Only the tail counts,
// because recording starts before the click and its head can be silence.
bool tone660(const std::vector<float>& s) {
  constexpr size_t kRate = 48000, n = kRate;
  // Also keeps the subtraction below from wrapping: with 1000 samples, `s.size() - n` would be a
  // huge unsigned number.
  if (s.size() < n) return false;
  std::span<const float> tail(s.data() + s.size() - n, n);
  auto t = testing::FindTone(tail, kRate, 0.01);
  // The tone must span at least 24000 samples, half of the second examined, so a short burst is
  // not enough.
  if (!t.found || t.last - t.first < n / 2) return false;
  // Leaves out 480 samples, 10 ms, at each edge. A tone found from 0 to 48000 is measured from 480
  // to 47520.
  double hz = testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
  return hz > 650 && hz < 670;
}

// The label the last built frame gave the element with `key`.
std::string labelOf(fw::ui::Ctx& c, std::string_view key) {
  fw::ui::Tree& t = c.GetTree();
  for (size_t i = 0; i < t.Size(); ++i) {
    if (t.KeyOf(fw::ui::NodeId(i)) == key) return t.At(fw::ui::NodeId(i)).access.label;
  }
  // A missing element and one with an empty label give the same answer; the view callback takes
  // both as "not drawn".
  return "";
}

// The key of the element the last built frame labelled `label`; empty when
// none.
std::string keyOfLabel(fw::ui::Ctx& c, std::string_view label) {
  fw::ui::Tree& t = c.GetTree();
  // Elements are tried in tree order and the first match wins, so the label has to be unique in
  // the frame for the key to be the wanted one.
  for (size_t i = 0; i < t.Size(); ++i) {
    if (t.At(fw::ui::NodeId(i)).access.label == label) {
      return std::string(t.KeyOf(fw::ui::NodeId(i)));
    }
  }
  return "";
}

// The test's own thread runs the UI loop while a driver thread clicks and waits. They meet in `s`,
// which each frame and each player notice wakes. The driver only records outcomes in flags; the
// expectations are checked after it has been joined, so a step never reached reads as false.
TEST(PodcastWindowX11, ContinuePlaysTheEpisodeAndPausesIt) {
  SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  SONAVEL_SKIP_UNLESS_PROGRAM("xclip");
  ASSERT_THAT(testkit::PinFonts(), IsOk());
  auto x = testkit::SharedXvfb();
  if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
  const std::string display = (*x)->Display();
  setenv("NO_AT_BRIDGE", "1", 1);
  auto pulse = testing::PulseServer::Start();
  ASSERT_THAT(pulse, IsOk());
  pulse->SetEnv();

  testing::TempDir dir;
  // At 60 s the episode outlasts the start of the checks and has the stamp's 0:30 well inside it.
  ASSERT_THAT(localmedia::testmedia::MakeMP3(dir.Path() / "e1.mp3", 60, 660), IsOk());
  const std::string bytes = dir.Read("e1.mp3");
  testing::TestServer srv;
  srv.Handle("GET", "/e1.mp3", [bytes](const testing::Request& req) {
    return testing::Response::Ranged(req, bytes, "audio/mpeg");
  });

  // Declared before the coordinator, whose notices refer to it, so it is destroyed after it.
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
  // The same key as `cmds.episode`: the page's button sends this one, and a different key would be
  // logged but play nothing.
  ep.Key = "e1";
  ep.ShowKey = "s1";
  ep.Show = "Tones Weekly";
  ep.Title = "A tone at 660 Hz";
  ep.Listen = 2;
  ep.Length = 60s;
  ep.Position = 1s;
  ui::PodView view;
  view.Page = ui::PodPage{};
  view.Page->Show = {.Key = "s1",
                     .Title = "Tones Weekly",
                     .FeedURL = "https://example.org/tones.xml",
                     .Subscribed = true};
  view.Page->Episodes = {ep};
  view.Episode = ep;
  // The time written in the notes is what becomes the clickable stamp; the key `stamp:e1:0:30`
  // below repeats both the episode's key and this text.
  view.Episode->Blocks = contracts::podcasts::SanitizeNotes("<p>The tone again at 0:30.</p>");

  // At scale 1 the element rectangles can be passed to xdotool without conversion.
  auto created = fw::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fw::app::Application& fwk = **created;
  auto w = fwk.CreateWindow(
      {.title = "Podcast show", .size = {360, 620}, .position = fw::Point{20, 20}});
  ASSERT_THAT(w, IsOk());

  ui::Panel panel([&] { return a->Model(); }, &cmds);
  auto scr = std::make_unique<ui::podcastScreens>();
  // The panel takes ownership in the next step; this pointer stays good as long as `panel.screens`
  // is not replaced.
  ui::podcastScreens* ps = scr.get();
  panel.screens = std::move(scr);
  panel.Podcasts = [] { return true; };
  panel.Welcome = [] {
    return ui::WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  // Hands out a copy of a view that nothing changes after set-up, so what the page shows as
  // playing comes from `panel.File` alone.
  panel.Pod = [&] { return std::optional<ui::PodView>(view); };
  // What plays, as the shell's now-playing items tell the panel.
  panel.File = [&]() -> std::optional<ui::FileNow> {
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
  // The page to push on the next frame (UI thread): the show page first,
  // as a click on a subscription pushes it; later the episode page, as its
  // card's "Show episode" does.
  int push = ui::pageShow;
  const std::string stamp = "stamp:e1:0:30";
  const std::string copyLabel = "Copy RSS feed address";
  std::map<std::string, std::string> labels;  // guarded by s.mu
  int kind = 0;                               // the page in place; guarded by s.mu
  int open = 0;                               // the page open, in place or moving; guarded by s.mu
  (*w)->SetView([&](fw::ui::Ctx& c) {
    if (push != 0) {
      ui::frame f{.c = c,
                  .w = c.Width(),
                  .m = a->Model(),
                  .s = ui::stringsFor(c.Language()),
                  .pal = ui::BasePalette(false),
                  .now = c.Now(),
                  .k = 1};
      if (push == ui::pageShow) ps->pushShow(panel, f, "s1");
      if (push == ui::pageEpisode) ps->pushEpisode(panel, f, "e1");
      // Cleared in the frame that used it, or each later frame would push the page again. Only the
      // UI thread touches `push`, which is why the driver sets it through `Post`.
      push = 0;
    }
    // Drawn before the lock is taken: the panel calls into the App and the coordinator, whose
    // notices lock the same non-recursive mutex.
    panel.View(c);
    fw::ui::Interaction& in = (*w)->Store().Extension<fw::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    fw::Point at = (*w)->Position();
    // Starting empty each frame makes absence meaningful: the driver knows the sheet is closed
    // when `unsubgo` is no longer in the map.
    s.rects.clear();
    for (const std::string key : {"sbig", "subbtn", "showmore", "unsubgo"}) {
      if (labelOf(c, key).empty()) continue;  // not in this frame
      // From window to screen coordinates. With the window at 20,20 an element at 100,50 is stored
      // at 120,70; the position is read each frame, so a moved window is followed.
      if (auto r = in.LastRect(key)) s.rects[key] = {at.x + r->x, at.y + r->y, r->w, r->h};
    }
    // The stamp is a link inside a text, so it is looked up by link region and not by element. If
    // the link is broken over several regions, the last one is kept.
    for (const fw::Rect& r : c.LastLinkRegions(stamp)) {
      s.rects[stamp] = {at.x + r.x, at.y + r.y, r.w, r.h};
    }
    // The menu entry is found by its label and stored under it, so the test need not know the
    // entry's key. It appears only while the menu is drawn.
    if (std::string key = keyOfLabel(c, copyLabel); !key.empty()) {
      if (auto r = in.LastRect(key)) s.rects[copyLabel] = {at.x + r->x, at.y + r->y, r->w, r->h};
    }
    labels["sbig"] = labelOf(c, "sbig");
    // A page counts once it is in place: sliding in, it moves under the
    // pointer.
    bool placed = ps->pg.at == fw::ui::Time{} || c.Now() - ps->pg.at >= 300ms;
    // `kind` is 0 while a page slides in or leaves, and `open` names it throughout. 200 ms after a
    // push `kind` is still 0 while `open` is already the new page; from 300 ms on both agree.
    // Clicks wait on `kind`, the check that a page is gone waits on `open`.
    kind = ps->pg.leaving || !placed ? 0 : ps->pg.kind;
    open = ps->pg.kind;
    ++s.frames;
    s.cv.notify_all();
    // The label follows the player: frames keep coming while it plays.
    c.RequestFrameAfter(100ms);
  });
  (*w)->Show();

  // Recording begins before the first click, so the start of the tone cannot be missed.
  auto rec = pulse->Record();
  ASSERT_THAT(rec, IsOk());
  auto state = [&] { return coordinator->Snapshot(); };
  // Plain variables without a lock: the driver writes them and this thread reads them only after
  // the join.
  bool played = false, heard = false, reads = false, paused = false, sought = false;
  bool back = false, sheetShown = false, sheetOnly = false, copied = false;
  bool stampClicked = false;
  base::Result<fw::image::Bitmap> playing;
  std::thread driver([&] {
    // Posted because the loop belongs to the UI thread. Each early return goes through it; a
    // driver that just returned would leave `Run` waiting.
    auto quit = [&] { fwk.Post([&] { fwk.Quit(0); }); };
    auto xdo = [&](std::vector<std::string> args) {
      return testing::Xdo(display, std::move(args), 20s);
    };
    // Waits until the element is drawn, then clicks its middle.
    auto click = [&](const std::string& key) {
      fw::Point p;
      if (!s.waitFor([&] { return s.rects.count(key) > 0; })) return false;
      {
        std::scoped_lock lock(s.mu);
        // The point is copied under the lock and xdotool runs without it, so the UI thread can go
        // on drawing and react to the click.
        p = s.rects.at(key).Center();
      }
      return xdo({"mousemove", std::to_string(int(p.x)), std::to_string(int(p.y)), "click", "1"})
          .has_value();
    };
    // Blocks until a visible window has this title, so the pattern must follow the title given to
    // `CreateWindow`. The result can be dropped because the next wait needs drawn frames anyway.
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Podcast show$"}));
    if (!s.waitFor([&] { return s.rects.count("sbig") > 0 && s.frames > 5; })) return quit();
    base::Ignore(click("sbig"));
    played = s.waitFor([&] {
      playback::Snapshot p = state();
      return p.Kind == playback::ContentKind::kEpisode && p.Episode.Key == "e1" &&
             p.State == playback::State::kPlaying;
    });
    if (!played) return quit();
    auto samples = testing::PulseServer::WaitForSamples(*rec, tone660, 60s);
    // Judged again on the returned samples, because the wait can also end by its time limit.
    heard = tone660(samples);
    reads = s.waitFor([&] { return labels["sbig"] == "Pause"; });
    // Taken after the label has changed and before the pausing click, so the picture shows the
    // playing state.
    playing = testkit::Screenshot(display, (*w)->NativeHandle());
    base::Ignore(click("sbig"));
    paused = s.waitFor([&] { return state().State == playback::State::kPaused; });
    if (!paused) return quit();

    // The episode page over the show page; its stamp seeks the paused
    // episode to 0:30.
    fwk.Post([&] { push = ui::pageEpisode; });
    // Waits for the page to stand still; a click aimed during the slide could miss the stamp.
    if (!s.waitFor([&] { return kind == ui::pageEpisode; })) return quit();
    if (!click(stamp)) return quit();
    stampClicked = true;
    // The episode is paused, so its position does not move on by itself; the window of one second
    // on either side of 30 s allows for an inexact landing.
    sought = s.waitFor([&] {
      base::Duration at = state().Position;
      return at >= 29s && at <= 31s;
    });
    // Escape takes the episode page away (it had replaced the show page,
    // which a click on the subscription brings back).
    base::Ignore(xdo({"key", "Escape"}));
    // `open` and not `kind`, which is 0 already while the page is only on its way out.
    back = s.waitFor([&] { return open == ui::pageNone; });
    if (!back) return quit();
    fwk.Post([&] { push = ui::pageShow; });
    if (!s.waitFor([&] { return kind == ui::pageShow && s.rects.count("subbtn") > 0; })) {
      return quit();
    }

    // "Subscribed" opens the unsubscribe sheet; Escape closes only it.
    base::Ignore(click("subbtn"));
    sheetShown = s.waitFor([&] { return s.rects.count("unsubgo") > 0; });
    if (!sheetShown) return quit();
    base::Ignore(xdo({"key", "Escape"}));
    // All three must hold in one frame: the sheet is gone, the show page is in place and not
    // leaving, and its main button is drawn. Had Escape closed the page too, `kind` would not be
    // the show page.
    sheetOnly = s.waitFor([&] {
      return s.rects.count("unsubgo") == 0 && kind == ui::pageShow && s.rects.count("sbig") > 0;
    });

    // The page menu copies the feed's address to the X clipboard.
    base::Ignore(click("showmore"));
    // No separate wait for the menu is needed, since `click` first waits until the entry is drawn.
    if (click(copyLabel)) {
      const auto giveUp = std::chrono::steady_clock::now() + 60s;
      // A clipboard change wakes nobody, so it is polled. On X11 the owner of the selection
      // delivers its content on request, so the UI loop has to keep running until this is done;
      // `quit` therefore comes after.
      while (!copied && std::chrono::steady_clock::now() < giveUp) {
        auto got = testing::RunProgram(
            {.argv = {"xclip", "-o", "-selection", "clipboard"}, .env = {{"DISPLAY", display}}},
            20s);
        copied = got && got->exitCode == 0 && got->out == "https://example.org/tones.xml";
      }
    }
    quit();
  });
  fwk.Run();
  {
    std::scoped_lock lock(s.mu);
    // If the loop ended for another reason than the driver's own `quit`, the driver may still be
    // waiting; this releases it so that the join returns.
    s.over = true;
    s.cv.notify_all();
  }
  driver.join();
  EXPECT_TRUE(played) << "Continue starts the episode";
  EXPECT_TRUE(heard) << "the null sink receives the 660 Hz tone";
  EXPECT_TRUE(reads) << "the playing episode's button reads Pause";
  EXPECT_TRUE(paused) << "the same button pauses it";
  EXPECT_TRUE(stampClicked) << "the episode page shows its stamp";
  EXPECT_TRUE(sought)
      << "the stamp 0:30 seeks there; at "
      << std::chrono::duration_cast<std::chrono::milliseconds>(state().Position).count() << " ms";
  EXPECT_TRUE(back) << "Escape closes the episode page";
  EXPECT_TRUE(sheetShown) << "Subscribed opens the unsubscribe sheet";
  EXPECT_TRUE(sheetOnly) << "Escape over the sheet closes only the sheet";
  EXPECT_TRUE(copied) << "the feed address is on the X clipboard";
  // One entry each for the first click on the button, the second click on it, and the Escape that
  // closed the episode page.
  EXPECT_THAT(cmds.log, ::testing::ElementsAre("PlayEpisode e1", "ToggleAt", "CloseEpisode"))
      << "the sheet's Escape unsubscribes nothing";
  // The picture is for people to look at: a failed screenshot or write does not fail the test.
  if (playing) {
    std::filesystem::path out = std::filesystem::path(SONAVEL_BINARY_DIR) / "podcast-window-shots";
    std::filesystem::create_directories(out);
    base::Ignore(fw::paint::WritePng(*playing, (out / "show-playing.png").string()));
  }
  a->Quit();
  coordinator->Close();
}

// Same division as the test above: the UI loop runs here and a driver thread clicks. The station's
// ID ties the parts together, as the library, the network gate, the App's station list, the card's
// key and the expected log entry all use it.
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
  // Icecast failing to start skips the test, while a server that runs but cannot be fed fails it.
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
  // The stream is on loopback, so the coordinator is given a gate that names this one station by
  // its ID. The App must play it under the same ID.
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
  // The only entry of the Continue list; its ID has to be that of the station added to the App.
  const std::vector<ui::LastItem> last = {{.Kind = ui::lastStation, .ID = custom->ID}};
  panel.Last = [&] { return last; };
  panel.tab = ui::tabMy;
  panel.mySeg = 1;
  // Both keys are built from the station's ID: for an ID `x` they are `ccard:mycont:x` and
  // `ccap:mycont:x:text`. They must match the keys the panel gives its cards, or the driver waits
  // in vain.
  const std::string card = "ccard:mycont:" + custom->ID;
  const std::string caption = "ccap:mycont:" + custom->ID + ":text";
  // Written by the view callback and read in the driver's predicates, both under `s.mu`.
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
    // Seeing "Listen" first shows that the later "On air" is a change and not how the card started
    // out.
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
    // The caption and the player have to agree in the same check, so a card that only claims to be
    // on air does not pass.
    onAir = s.waitFor([&] {
      return shownCaption == "On air" && coordinator->Snapshot().State == playback::State::kPlaying;
    });
    if (!onAir) return quit();
    auto samples = testing::PulseServer::WaitForSamples(
        *rec,
        [](const std::vector<float>& v) {
          // More than one second of sound with a tone anywhere in it; unlike `tone660`, the pitch
          // is not checked.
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
  // Exactly one command: the click selects the station once and triggers nothing else that is
  // logged.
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
