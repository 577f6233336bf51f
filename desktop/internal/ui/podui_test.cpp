// The podcast screens driven headless in the panel: My podcasts, the page
// stack with the show, episode and downloads pages, the episode rows, the
// time-stamp seek and the saved-position notice, against a podcast view the
// test hands in and command objects that record what was asked.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "framework/paint/canvas.h"
#include "framework/testkit/encode.h"
#include "ui/podui.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

using namespace testsupport;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Turns each podcast command into one line of text, the method name followed by its arguments. The
// virtual base lets several recorders combined in one object share a single `calls` list, so a
// test can check the order across interfaces, such as an undo followed by the closing of its
// toast.
struct RecPodAll : virtual CallLog, podCommands {
  void CancelDownload(const std::string& k) override { calls.push_back("CancelDownload " + k); }
  void CloseEpisode() override { calls.push_back("CloseEpisode"); }
  void CloseShow() override { calls.push_back("CloseShow"); }
  void DeleteDownload(const std::string& k) override { calls.push_back("DeleteDownload " + k); }
  void Download(const std::string& k) override { calls.push_back("Download " + k); }
  void MarkEpisodePlayed(const std::string& k, bool on) override {
    // The flag is written as a word, so marking e1 as played records "MarkEpisodePlayed e1 true".
    calls.push_back(fmt::format("MarkEpisodePlayed {} {}", k, on));
  }
  void MarkShowPlayed(const std::string& k) override { calls.push_back("MarkShowPlayed " + k); }
  void OpenEpisode(const std::string& k) override { calls.push_back("OpenEpisode " + k); }
  void OpenFeedURL(const std::string& u) override { calls.push_back("OpenFeedURL " + u); }
  void OpenShow(const std::string& k) override { calls.push_back("OpenShow " + k); }
  void PauseDownload(const std::string& k) override { calls.push_back("PauseDownload " + k); }
  void PlayEpisode(const std::string& k) override { calls.push_back("PlayEpisode " + k); }
  void ResumeDownload(const std::string& k) override { calls.push_back("ResumeDownload " + k); }
  void SearchPodcasts(const std::string& q) override { calls.push_back("SearchPodcasts " + q); }
  void SetSubscribed(const std::string& k, bool on) override {
    calls.push_back(fmt::format("SetSubscribed {} {}", k, on));
  }
  void UndoDeleteDownload(const std::string& k) override {
    calls.push_back("UndoDeleteDownload " + k);
  }
  void UnsubscribeAndDelete(const std::string& k) override {
    calls.push_back("UnsubscribeAndDelete " + k);
  }
};
// Records the playback generation with the position cut to whole seconds. The generation shows
// which playback the seek was meant for, so a test notices a seek sent without it.
struct RecSeek : virtual CallLog, seekAter {
  void SeekAt(uint64_t gen, base::Duration at) override {
    calls.push_back(
        fmt::format("SeekAt {} {}", gen, std::chrono::duration_cast<seconds>(at).count()));
  }
};

using PodCmds = Commanded<RecPodAll, RecSeek, RecGenToggler, RecToastCloser>;

// Builds an episode of the fixed show "show-1" with a length of 45 minutes. In these tests a
// `listen` of 3 is a played episode, 2 one in progress and 0 a new one. An empty `dl` means no
// download. Labels such as "35 min" depend on the fixed length.
PodEpisode Ep(std::string key, std::string title, int listen = 0, std::string dl = "") {
  PodEpisode e;
  e.Key = std::move(key);
  e.ShowKey = "show-1";
  e.Show = "The Show";
  e.Title = std::move(title);
  e.Listen = listen;
  e.Length = minutes(45);
  e.DL.State = std::move(dl);
  return e;
}

// A panel with the podcast screens, a fixed wall clock and the view `v`.
struct PodRig {
  explicit PodRig(Commands* cmd, float height = 620) : r(cmd, {.size = {360, height}}) {
    auto s = std::make_unique<podcastScreens>();
    // The raw pointer is taken before the move, because the panel owns the screens from the next
    // line on. Tests use it to call the screens directly and to read their state.
    ps = s.get();
    r.panel.screens = std::move(s);
    r.panel.Podcasts = [] { return true; };
    // The hook copies `v` each time it is called, so a test changes `g.v` and the next frame sees
    // the change. It captures `this`, so the rig must stay where it was built.
    r.panel.Pod = [this] { return std::optional<PodView>(v); };
    r.panel.Wall = [] {
      return zonedTime{std::chrono::system_clock::time_point(seconds(1773576000)), seconds(0)};
    };
    r.panel.Welcome = [] { return WelcomeState{.Seen = true, .ConsentAsked = true}; };
    r.model = ModelOf({Station("st_1", "Radio One")});
  }
  // Runs `step` inside a frame of the panel's window.
  void InFrame(const std::function<void(frame&)>& step) {
    // Methods such as pushShow and stampClick need a frame, which exists only while the window is
    // being built. The step has run by the time this returns, so a test can check the recorded
    // commands straight away.
    r.h.Build([&](tk::Ctx& c) {
      frame f = MakeFrame(c, r.model, BasePalette(false));
      step(f);
    });
  }
  // Builds frames until a pushed page is in place.
  void Settle() {
    // The first build lets a requested page start its slide; the jump in time and one more frame
    // then let it finish.
    r.Build();
    r.h.Advance(milliseconds(400));
    r.h.Frame();
  }
  PanelRig r;
  PodView v;
  podcastScreens* ps = nullptr;
};

// Covers the whole life of the downloads page: opening, grouping, retrying, cleaning up with undo,
// and leaving. The recorder never changes the view, so the items stay listed whatever is pressed.
TEST(PodDownloadsPageTest, ShowDownloadsGroupsRetryDeleteUndo) {
  PodCmds cmd;
  PodRig g(&cmd, 1200);
  PodEpisode q = Ep("q", "Queued one", 0, "queued"), pa = Ep("pa", "Paused one", 0, "paused");
  // Only the listen value tells these three apart: d1 and d3 are played, d2 is still in progress.
  // The clean-up button below has to respect that.
  PodEpisode d1 = Ep("d1", "Done played 1", 3, "downloaded"),
             d2 = Ep("d2", "Done in progress", 2, "downloaded"),
             d3 = Ep("d3", "Done played 2", 3, "downloaded");
  PodEpisode f1 = Ep("f1", "Failed 1", 0, "failed"), f2 = Ep("f2", "Failed 2", 0, "failed"),
             f3 = Ep("f3", "Failed 3", 0, "failed");
  f1.DL.Err = f2.DL.Err = f3.DL.Err = "network";
  // The totals are written by hand and must fit the items. The items are mixed on purpose, so that
  // a page which merely kept their order would fail the order check below.
  g.v.Downloads = {.Done = 3,
                   .Active = 2,
                   .Failed = 3,
                   .Bytes = 300'000'000,
                   .Free = 209'715'200,
                   .Played = 2,
                   .PlayedBytes = 200'000'000,
                   .Items = {f1, q, d1, pa, d2, f2, d3, f3}};
  g.r.model.Stations = app::SharedList<catalog::Station>({Station("st_9", "Other")});
  // Starts on another tab to prove that ShowDownloads itself switches to My and to the downloads
  // segment.
  g.r.panel.tab = tabStart;
  g.r.panel.ShowDownloads();
  g.Settle();
  ASSERT_TRUE(g.r.Has("pgslot")) << "the page is pushed one frame after ShowDownloads";
  EXPECT_EQ(g.r.panel.tab, tabMy);
  EXPECT_EQ(g.r.panel.mySeg, 2);
  EXPECT_TRUE(g.r.Has("dlhead")) << "nothing plays: the page's own strip";
  // Group order: DOWNLOADING (queued first), DOWNLOADED, FAILED.
  std::vector<float> ys;
  // The mixed input f1, q, d1, pa, d2, f2, d3, f3 must come out as q, pa, then d1 to d3, then f1
  // to f3, with the retry button and the footer last. Comparing the vertical positions checks this
  // without fixing exact coordinates.
  for (std::string k : {"ep0:q", "ep0:pa", "ep0:d1", "ep0:d2", "ep0:d3", "ep0:f1", "ep0:f2",
                        "ep0:f3", "dlretryall", "dlfoot"}) {
    ASSERT_TRUE(g.r.Has(k)) << k;
    ys.push_back(g.r.Find(k).Bounds().y);
  }
  EXPECT_TRUE(std::is_sorted(ys.begin(), ys.end()));
  EXPECT_FALSE(g.r.h.ByLabel("DOWNLOADING").empty());
  EXPECT_FALSE(g.r.h.ByLabel("FAILED").empty());
  // The label counts in units of 1,048,576 bytes: 209,715,200 / 1,048,576 = 200. This is the
  // smallest amount without a warning; the low-space test uses one byte less.
  EXPECT_EQ(g.r.Find("dlfree").Label(), "Free on disk: 200 MB") << "209,715,200: no warning";
  EXPECT_FALSE(g.r.Has("spacedlg:layer")) << "a network failure brings no sheet";

  // One press resumes each failed item in list order. The queued and paused ones get no command.
  g.r.h.Click("dlretryall");
  EXPECT_THAT(cmd.calls,
              ElementsAre("ResumeDownload f1", "ResumeDownload f2", "ResumeDownload f3"));
  cmd.calls.clear();
  g.r.h.Click("dlcleanbtn");
  EXPECT_THAT(cmd.calls, ElementsAre("DeleteDownload d1", "DeleteDownload d3"))
      << "played downloads only; the one in progress stays";
  // The toast is built in the frame after the press, so it can't be looked up before this.
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("toast:dldel"));
  EXPECT_FALSE(g.r.h.ByLabel("Download deleted").empty());
  // The view still lists d1 and d3, so this press sends both deletions again. They are cleared
  // from the log before the undo is checked.
  g.r.h.Click("dlcleanbtn");  // a second batch replaces the toast in place
  g.r.h.Frame();
  EXPECT_EQ(g.r.h.ByLabel("Undo").size(), 1u);
  cmd.calls.clear();
  // The button is found by its label, which is unambiguous because exactly one Undo was just
  // counted. It restores the whole batch, not only the last item, and then reports the toast as
  // closed.
  g.r.h.Click(g.r.h.ByLabel("Undo").front().Key());
  EXPECT_THAT(cmd.calls,
              ElementsAre("UndoDeleteDownload d1", "UndoDeleteDownload d3", "ToastClosed dldel"));
  // Back slides the page out; the downloads page sends no close command.
  cmd.calls.clear();
  g.r.h.Click("pgback");
  EXPECT_TRUE(cmd.calls.empty());
  // The page stays in the tree while it slides out; after 300 ms and one frame it must be gone.
  g.r.h.Advance(milliseconds(300));
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("pgslot"));
  EXPECT_EQ(g.ps->pg.kind, pageNone);
}

// Each no_space failure brings its own sheet, one after the other. The second round proves that
// reopening the page shows them again, so having closed a sheet once must not silence it for good.
TEST(PodDownloadsPageTest, LowSpaceWarnsAndSheetsInTurn) {
  PodCmds cmd;
  PodRig g(&cmd);
  PodEpisode a = Ep("a", "First", 0, "failed"), b = Ep("b", "Second", 0, "failed");
  a.DL.Err = b.DL.Err = "no_space";
  // One byte below the limit of the previous test. The label still rounds to 200 MB, yet the
  // warning appears, so the comparison has to use the bytes and not the rounded figure.
  g.v.Downloads = {.Failed = 2, .Free = 209'715'199, .Items = {a, b}};
  for (int round = 0; round < 2; round++) {
    g.r.panel.ShowDownloads();
    g.Settle();
    EXPECT_EQ(g.r.Find("dlfree").Label(), "Free on disk: 200 MB — little space for new downloads");
    ASSERT_FALSE(g.r.h.ByText("First. Delete played downloads or free some disk space.").empty())
        << "round " << round;
    // Confirming the first sheet must not close the page or drop the second failure; the next
    // frame brings up the sheet for "Second".
    g.r.h.Click("spaceok");
    g.r.h.Frame();
    EXPECT_FALSE(g.r.h.ByText("Second. Delete played downloads or free some disk space.").empty())
        << "the second failure's sheet follows";
    // With a sheet over a page, Escape belongs to the topmost layer only.
    g.r.h.PressKey(tk::key::Escape);
    g.r.h.Frame();
    EXPECT_FALSE(g.r.Has("spacesheet"));
    EXPECT_TRUE(g.r.Has("pgslot")) << "Escape closed the sheet, not the page";
    // Leave and reopen: both show again.
    g.r.h.Click("pgback");
    g.r.h.Advance(milliseconds(300));
    g.r.h.Frame();
  }
}

// The episode `key` plays (or is paused) as the player's file.
void Playing(PodRig& g, const std::string& key, playback::State st, base::Duration dur,
             base::Duration available = {}) {
  // The model and the File hook have to describe the same episode: the screens read the current
  // item from one and the duration and the available part from the other.
  g.r.model.Playback.Kind = playback::ContentKind::kEpisode;
  g.r.model.Playback.State = st;
  // A fixed generation, which the tests expect back in "ToggleAt 7" and "SeekAt 7 30".
  g.r.model.Playback.Gen = 7;
  g.r.model.Current = Station("episode:" + key, "Playing " + key);
  // The arguments are captured by value because later frames call the hook long after this
  // function has returned.
  g.r.panel.File = [key, st, dur, available] {
    FileNow f;
    f.Kind = fileEpisode;
    f.ID = key;
    f.Title = "Playing " + key;
    f.State = st;
    f.Duration = dur;
    // The default of zero sets no limit, so a pending seek goes out as soon as the file matches. A
    // positive value makes it wait until that much has arrived.
    f.Available = available;
    return std::optional<FileNow>(f);
  };
}

// Follows one episode page through its button states: in progress, offline, failed download, and a
// view that has moved on to another episode.
TEST(PodEpisodePageTest, ActionsOfflineAndBack) {
  PodCmds cmd;
  PodRig g(&cmd);
  PodEpisode e = Ep("e1", "Episode one", 2);
  // Continuing starts three seconds before the saved position: 12:34 is offered as 12:31. Below,
  // 0:02 would fall before the start and is held at 0:00.
  e.Position = minutes(12) + seconds(34);
  e.Blocks = contracts::podcasts::SanitizeNotes("<p>Intro at 0:30, outro at 12:00.</p>");
  g.v.Episode = e;
  // Pushing the page sends OpenEpisode at once, before the page is drawn, so the data can load
  // during the slide.
  g.InFrame([&](frame& f) { g.ps->pushEpisode(g.r.panel, f, "e1"); });
  EXPECT_THAT(cmd.calls, ElementsAre("OpenEpisode e1"));
  g.Settle();
  EXPECT_EQ(g.r.Find("epplay").Label(), "Continue from 12:31");
  EXPECT_EQ(g.r.Find("epdl").Label(), "Download");
  EXPECT_EQ(g.r.Find("epmark").Label(), "Played");
  EXPECT_FALSE(g.r.Has("epnet"));
  EXPECT_TRUE(g.r.Has("epprog"));
  cmd.calls.clear();
  // The three buttons act independently, and each sends exactly one command. The episode is only
  // in progress, so the mark button offers "Played" and sends true.
  g.r.h.Click("epplay");
  g.r.h.Click("epdl");
  g.r.h.Click("epmark");
  EXPECT_THAT(cmd.calls, ElementsAre("PlayEpisode e1", "Download e1", "MarkEpisodePlayed e1 true"));

  // Saved at 0:02: continue from 0:00. Offline without a download: play
  // and download off, the note shows; a failed download stays retryable.
  g.v.Episode->Position = seconds(2);
  g.v.Offline = true;
  g.r.h.Frame();
  EXPECT_EQ(g.r.Find("epplay").Label(), "Continue from 0:00");
  EXPECT_TRUE(g.r.Find("epplay").Disabled());
  EXPECT_TRUE(g.r.Find("epdl").Disabled());
  EXPECT_TRUE(g.r.Has("epnet"));
  // A failed download keeps its button even while offline, unlike a first download. Pressing it
  // sends ResumeDownload, not Download.
  g.v.Episode->DL = {.State = "failed", .Err = "network"};
  g.r.h.Frame();
  EXPECT_EQ(g.r.Find("epdl").Label(), "Retry download");
  EXPECT_FALSE(g.r.Find("epdl").Disabled());
  cmd.calls.clear();
  g.r.h.Click("epdl");
  EXPECT_THAT(cmd.calls, ElementsAre("ResumeDownload e1"));

  // The view still holding another episode: the not-available state.
  g.v.Episode->Key = "other";
  // The page stays open for "e1" while the view now holds "other". It must compare the keys and
  // not draw another episode's data under this page.
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("epplay"));
  EXPECT_FALSE(g.r.h.ByLabel("Show is not available").empty());

  // Escape closes it with CloseEpisode.
  cmd.calls.clear();
  g.r.h.PressKey(tk::key::Escape);
  EXPECT_THAT(cmd.calls, ElementsAre("CloseEpisode"));
}

// Checks the page of the episode that is already playing, where the main button pauses and a time
// stamp only seeks.
TEST(PodEpisodePageTest, PauseWhilePlayingAndStampSeeks) {
  PodCmds cmd;
  PodRig g(&cmd);
  PodEpisode e = Ep("e1", "Episode one", 2);
  e.Position = minutes(1);
  e.Length = minutes(10);
  e.Blocks = contracts::podcasts::SanitizeNotes("<p>Intro at 0:30, end at 99:59.</p>");
  g.v.Episode = e;
  // The duration of ten minutes is what the cap at the end of this test is worked out from.
  Playing(g, "e1", playback::State::kPlaying, minutes(10));
  g.InFrame([&](frame& f) { g.ps->pushEpisode(g.r.panel, f, "e1"); });
  g.Settle();
  EXPECT_TRUE(g.r.Has("pghead")) << "something plays: the player header";
  EXPECT_EQ(g.r.Find("epplay").Label(), "Pause");
  cmd.calls.clear();
  // The toggle carries the generation, so it is tied to the playback that was on screen when the
  // button was pressed.
  g.r.h.Click("epplay");
  EXPECT_THAT(cmd.calls, ElementsAre("ToggleAt 7"));
  // A press on the stamp of the playing episode seeks on the next frame,
  // no play.
  cmd.calls.clear();
  // The link's key is made of the episode key and the stamp's text. Its regions come from the last
  // frame drawn, so the page must have settled first.
  std::vector<framework::Rect> stamp = g.r.h.Store().LastLinkRegions("stamp:e1:0:30");
  ASSERT_EQ(stamp.size(), 1u) << "the stamp is a link of its own";
  g.r.h.ClickAt(stamp[0].Center());
  // The press only stores the pending seek; the step in this build sends it. Without the extra
  // build the log would still be empty.
  g.r.Build();
  EXPECT_THAT(cmd.calls, ElementsAre("SeekAt 7 30"));
  // 99:59 in a ten-minute episode seeks to 9:59.
  cmd.calls.clear();
  // 99 * 60 + 59 is 5999 s, far past the end of the 600 s episode, so the seek is capped at 600 -
  // 1 = 599. Calling stampClick directly avoids looking for the second link.
  g.InFrame([&](frame& f) { g.ps->stampClick(g.r.panel, f, "e1", 99 * 60 + 59); });
  g.r.Build();
  EXPECT_THAT(cmd.calls, ElementsAre("SeekAt 7 599"));
}

// Walks a pending seek through its states: asking for the episode, waiting for enough of it,
// seeking once, and giving up at the deadline.
TEST(PodStampTest, OtherEpisodePlaysOnceThenSeeksOrExpires) {
  PodCmds cmd;
  PodRig g(&cmd);
  g.r.Build();
  // Nothing is playing yet, so the press asks for e2 at once. The seek itself has to wait until
  // the player reports that file.
  g.InFrame([&](frame& f) { g.ps->stampClick(g.r.panel, f, "e2", 754); });
  EXPECT_THAT(cmd.calls, ElementsAre("PlayEpisode e2"));
  // Loaded but only 60 s available: it waits, asking for a frame in 200 ms.
  Playing(g, "e2", playback::State::kBuffering, minutes(30), seconds(60));
  cmd.calls.clear();
  // The target is 754 s, but only 60 s can be reached, so this frame sends nothing and keeps the
  // seek pending.
  g.r.Build();
  EXPECT_TRUE(cmd.calls.empty());
  EXPECT_TRUE(g.ps->stamp.on);
  // Nothing else would wake an idle panel, so the waiting seek has to schedule its own next frame.
  std::optional<tk::Time> next = g.r.h.NextFrameAt();
  ASSERT_TRUE(next);
  EXPECT_LE(*next - g.r.h.Now(), milliseconds(200));
  // Enough of it arrived: one seek.
  Playing(g, "e2", playback::State::kPlaying, minutes(30), minutes(13));
  // Thirteen minutes are 780 s, which covers 754, so the frame after this wait sends the seek and
  // clears the pending state.
  g.r.h.Advance(milliseconds(200));
  g.r.h.Frame();
  EXPECT_THAT(cmd.calls, ElementsAre("SeekAt 7 754"));
  EXPECT_FALSE(g.ps->stamp.on);
  // A pending seek that never becomes possible expires after 120 s.
  g.InFrame([&](frame& f) { g.ps->stampClick(g.r.panel, f, "e3", 30); });
  // The player still holds e2, so a seek meant for e3 never finds its file and can only run out.
  g.r.Build();
  // The deadline is 120 s after the press and must be passed, not just reached, so 121 s is enough
  // to drop the seek.
  g.r.h.Advance(seconds(121));
  g.r.h.Frame();
  EXPECT_FALSE(g.ps->stamp.on);
  EXPECT_FALSE(g.ps->stampWaitsIn(g.r.panel, "e3", {}));
}

// The waiting state belongs to one stamp of one episode, so both the second and the episode key
// must match.
TEST(PodStampTest, WaitsOnlyForTheExactStamp) {
  PodCmds cmd;
  PodRig g(&cmd);
  g.r.Build();
  auto blocks = contracts::podcasts::SanitizeNotes("<p>At 12:34 and 1:2:3.</p>");
  // 755 is one second after 12:34, which is 12 * 60 + 34 = 754, so no stamp in the notes matches.
  g.InFrame([&](frame& f) { g.ps->stampClick(g.r.panel, f, "e1", 755); });
  EXPECT_FALSE(g.ps->stampWaitsIn(g.r.panel, "e1", blocks));
  // The second press replaces the first, and 754 now matches the stamp in the text.
  g.InFrame([&](frame& f) { g.ps->stampClick(g.r.panel, f, "e1", 754); });
  EXPECT_TRUE(g.ps->stampWaitsIn(g.r.panel, "e1", blocks));
  EXPECT_FALSE(g.ps->stampWaitsIn(g.r.panel, "e2", blocks));
}

// Playing the episode that is already current doesn't restart it. The hero is expanded first, and
// the details page follows after a delay.
TEST(PodPlayTest, CurrentEpisodeOpensDetailsAfter380ms) {
  PodCmds cmd;
  PodRig g(&cmd);
  Playing(g, "e1", playback::State::kPlaying, minutes(10));
  g.r.Build();
  PodEpisode e = Ep("e1", "One");
  g.InFrame([&](frame& f) { g.ps->playEpisode(g.r.panel, f, e); });
  EXPECT_TRUE(cmd.calls.empty()) << "the current episode is not played again";
  EXPECT_TRUE(g.r.panel.heroExp.on);
  // A set `sideAt` marks the switch as still to come, and a cleared one means that it has happened
  // or was never asked for.
  tk::Time at = g.ps->sideAt;
  ASSERT_NE(at, tk::Time{});
  // This frame comes before the delay is over, so the pager has to stay on its first page.
  g.r.Build();
  EXPECT_EQ(g.r.panel.pager.page, 0);
  g.r.h.Advance(milliseconds(380));
  g.r.h.Frame();
  EXPECT_EQ(g.ps->sideAt, tk::Time{});
  EXPECT_EQ(g.r.panel.pager.page, 1);
  // A different episode takes the other path and is played at once.
  g.InFrame([&](frame& f) { g.ps->playEpisode(g.r.panel, f, Ep("e2", "Two")); });
  EXPECT_THAT(cmd.calls, ElementsAre("PlayEpisode e2"));
}

// The sequence number decides whether the saved-position notice is new. It is used up when first
// seen, whether or not a notice could be shown.
TEST(PodBackToastTest, OncePerSeq) {
  PodCmds cmd;
  PodRig g(&cmd);
  // 754 s is shown as 12:34 in the notice.
  g.v.Back = {.Seq = 1, .Key = "e1", .Title = "Episode one", .Position = seconds(754)};
  g.r.Build();
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("toast:posback"));
  EXPECT_FALSE(g.r.h.ByLabel("Position saved: 12:34 in «Episode one»").empty());
  // Going back plays the episode the notice names, so the key in the view is what counts here, not
  // the current item.
  g.r.h.Click(g.r.h.ByLabel("Back").front().Key());
  EXPECT_TRUE(cmd.Called("PlayEpisode e1"));
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("toast:posback")) << "the same Seq shows no second notice";
  // Consumed while an episode plays: never shown later.
  g.v.Back.Seq = 2;
  Playing(g, "e9", playback::State::kPlaying, minutes(10));
  g.r.h.Frame();
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("toast:posback"));
  // The number has advanced although no toast appeared. If it had not, the notice would pop up as
  // soon as the playing episode stopped.
  EXPECT_EQ(g.ps->backSeen, 2u);
}

// The shared view for the My podcasts tests: five episodes in progress, four new ones and two
// subscriptions, of which only the first has new episodes. Each call returns a fresh copy, so a
// test can change its own freely.
PodView MyView() {
  PodView v;
  for (int i = 0; i < 5; i++) {
    PodEpisode e = Ep(fmt::format("c{}", i), fmt::format("Continue {}", i), 2);
    e.Position = minutes(10);
    v.Continue.push_back(e);
  }
  for (int i = 0; i < 4; i++) v.New.push_back(Ep(fmt::format("n{}", i), fmt::format("New {}", i)));
  // The total is separate from the list, and the "All 4" button depends on it, so it is kept equal
  // to the number of new episodes above.
  v.NewTotal = 4;
  v.Subs = {{.Key = "s1", .Title = "Show One", .Subscribed = true, .NewCount = 2},
            {.Key = "s2", .Title = "Show Two", .Subscribed = true}};
  v.Downloads = {.Done = 1, .Active = 2, .Bytes = 5'000'000};
  return v;
}

// Checks every part of the podcasts segment in a full view, ending with the row that leads to the
// downloads page.
TEST(PodMyTest, SegmentParts) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  g.v = MyView();
  g.r.panel.ShowPodcasts();
  g.r.Build();
  g.r.h.Frame();
  for (int i = 0; i < 5; i++) EXPECT_TRUE(g.r.Has(fmt::format("ccard:pcont:c{}", i))) << i;
  // The caption shows the time left: 45 minutes of length less 10 minutes of position.
  EXPECT_EQ(g.r.Find("ccap:pcont:c0:text").Label(), "35 min");
  // Only the first three new episodes are shown until the list is expanded, so n3 is missing at
  // first.
  for (int i = 0; i < 3; i++) EXPECT_TRUE(g.r.Has(fmt::format("ep0:n{}", i)));
  EXPECT_FALSE(g.r.Has("ep0:n3"));
  EXPECT_EQ(g.r.Find("newall").Label(), "All 4");
  g.r.h.Click("newall");
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("ep0:n3"));
  EXPECT_EQ(g.r.Find("newall").Label(), "Collapse");
  // The label says in words that there are new episodes, which follows from the count of 2 on this
  // show; the other show has none and keeps its bare title.
  EXPECT_EQ(g.r.Find("subt:s1").Label(), "Show One, has new episodes");
  EXPECT_EQ(g.r.Find("subt:s2").Label(), "Show Two");
  EXPECT_TRUE(g.r.Has("subt:find"));
  EXPECT_EQ(g.r.Find("dlsummary").Label(), "1 episode offline, 5 MB · downloading 2");
  EXPECT_FALSE(g.r.Has("podoffline"));
  // The downloads row slides the downloads page in.
  g.r.h.Click("dlrow");
  EXPECT_EQ(g.ps->pg.kind, pageDownloads);
}

// Checks the sparse forms of the segment: nothing at all while offline, a view with little in it,
// and no hook.
TEST(PodMyTest, EmptyOfflineAndNoHook) {
  PodCmds cmd;
  PodRig g(&cmd);
  g.v.Offline = true;
  g.r.panel.ShowPodcasts();
  g.r.Build();
  EXPECT_TRUE(g.r.Has("podoffline"));
  EXPECT_TRUE(g.r.Has("podempty"));
  // Nothing to continue but a subscription: no Continue shelf, the Find tile.
  g.v = MyView();
  g.v.Continue.clear();
  g.v.Subs.clear();
  g.v.Continue.push_back(Ep("c", "Only", 2));
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("podempty"));
  EXPECT_TRUE(g.r.Has("subt:find"));
  EXPECT_TRUE(g.r.Has("dlrow"));
  // No Pod hook: the empty state only.
  g.r.panel.Pod = nullptr;
  // With the hook emptied there is no view to ask, so even the offline note has nothing to rest on
  // and must be absent.
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("podempty"));
  EXPECT_FALSE(g.r.Has("podoffline"));
}

// A show with twelve episodes, e12 first and e1 last. All are played, and only e1 and e2 are
// downloaded. Tests rely on this: the "new" filter comes up empty, and unsubscribing offers to
// delete downloads.
PodPage ShowPage() {
  PodPage p;
  p.Show = {.Key = "show-1",
            .Title = "The Show",
            .Author = "Someone",
            .Description = std::string(71, 'x'),
            .FeedURL = "https://example.org/feed.xml",
            .Subscribed = true};
  for (int i = 12; i >= 1; i--) {
    p.Episodes.push_back(
        Ep(fmt::format("e{}", i), fmt::format("Episode {}", i), 3, i <= 2 ? "downloaded" : ""));
  }
  return p;
}

// Takes a show page from loading through its menu, the unsubscribe sheet and the undo toast, and
// then on to an episode.
TEST(PodShowPageTest, HeroMenuSheetAndBack) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  g.v = MyView();
  g.r.panel.ShowPodcasts();
  g.r.Build();
  // The command and the page change come with the press itself, before any data for the show
  // exists.
  g.r.h.Click("subt:s1");
  EXPECT_THAT(cmd.calls, ElementsAre("OpenShow s1"));
  EXPECT_EQ(g.ps->pg.kind, pageShow);
  // The model still holds no page for the key: "Loading…".
  g.Settle();
  EXPECT_FALSE(g.r.h.ByLabel("Loading…").empty());
  PodPage page = ShowPage();
  // The page is shown only if its key matches the one that was opened, so the key from ShowPage
  // has to be replaced.
  page.Show.Key = "s1";
  g.v.Page = page;
  g.r.h.Frame();
  EXPECT_EQ(g.r.Find("sbig").Label(), "Listen again") << "all played: the first episode";
  EXPECT_TRUE(g.r.Has("sdescbtn")) << "71 characters";
  // Hovered, "Subscribed" offers "Unsubscribe…" at the same width and
  // still reads "Subscribed".
  float wide = g.r.Find("subbtn").Bounds().w;
  g.r.h.Hover("subbtn");
  g.r.h.Frame();
  EXPECT_EQ(g.r.Find("subshown").Label(), "Unsubscribe…");
  EXPECT_EQ(g.r.Find("subbtn").Label(), "Subscribed");
  EXPECT_FLOAT_EQ(g.r.Find("subbtn").Bounds().w, wide);
  // The menu copies the feed address.
  g.r.h.Click("showmore");
  g.r.h.Frame();
  auto copy = g.r.h.ByLabel("Copy RSS feed address");
  ASSERT_FALSE(copy.empty());
  g.r.h.Click(copy.front().Key());
  EXPECT_EQ(g.r.h.Clipboard(), "https://example.org/feed.xml");
  g.r.h.Frame();
  // Unsubscribe goes through the sheet: two downloads give three buttons.
  g.r.h.Click("subbtn");
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("unsubgo"));
  EXPECT_TRUE(g.r.Has("unsubdel"));
  EXPECT_TRUE(g.r.Has("unsubcancel"));
  cmd.calls.clear();
  // Escape cancels the choice: the sheet goes, the page stays, and nothing has been sent.
  g.r.h.PressKey(tk::key::Escape);
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("unsubgo"));
  EXPECT_TRUE(g.r.Has("pgslot")) << "Escape closed only the sheet";
  EXPECT_TRUE(cmd.calls.empty());
  // Not subscribed: subscribing shows the undo toast, whose Undo unsubscribes.
  g.v.Page->Show.Subscribed = false;
  g.r.h.Frame();
  // Subscribing takes effect at once and can be undone, so it needs no sheet. The undo sends the
  // opposite command and then closes the toast.
  g.r.h.Click("subbtn");
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("toast:subundo"));
  g.r.h.Click(g.r.h.ByLabel("Undo").front().Key());
  EXPECT_THAT(cmd.calls, ElementsAre("SetSubscribed s1 true", "SetSubscribed s1 false",
                                     "ToastClosed subundo"));
  // Show episode, then Back: the episode goes, the show does not return.
  cmd.calls.clear();
  // Opens the page of the first episode, e12, which takes the place of the show page.
  g.r.h.Click("sfeatopen");
  EXPECT_THAT(cmd.calls, ElementsAre("OpenEpisode e12"));
  g.r.h.Click("pgback");
  EXPECT_THAT(cmd.calls, ElementsAre("OpenEpisode e12", "CloseEpisode"));
  // No time has passed since the press, so the page is still marked as leaving and not yet gone.
  EXPECT_TRUE(g.ps->pg.leaving);
}

// Covers what a show page displays when search, a filter or an error hides the episodes.
TEST(PodShowPageTest, FiltersSearchAndEmptyStates) {
  PodCmds cmd;
  PodRig g(&cmd);
  g.v.Page = ShowPage();
  g.InFrame([&](frame& f) { g.ps->pushShow(g.r.panel, f, "show-1"); });
  g.Settle();
  EXPECT_TRUE(g.r.Has("ep1:e10"));
  // The shortcut opens the search field. It gets two frames: the field has to exist before it can
  // hold the focus.
  g.r.h.PressKey('f', tk::kModPrimary);
  g.r.h.Frame();
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("sq"));
  EXPECT_EQ(g.r.h.Focused(), "sq");
  // "Ep 1" is not a piece of "Episode 10", so the words are matched separately. Episodes 10 and 1
  // fit both words; Episode 9 has no 1 and drops out.
  g.r.h.Type("Ep 1");
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("ep1:e10"));
  EXPECT_TRUE(g.r.Has("ep1:e1"));
  EXPECT_FALSE(g.r.Has("ep1:e9"));
  g.r.h.Click("sqdone");
  g.r.h.Frame();
  // All twelve episodes are played, so this filter leaves none, and the page must say why and
  // offer the way back.
  g.r.h.Click("sf:new");
  g.r.h.Frame();
  EXPECT_FALSE(g.r.h.ByLabel("All episodes are played.").empty());
  g.r.h.Click("sshowall");
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("ep1:e10"));
  // Error codes: offline gets Try again; anything else does not.
  g.v.Page->Err = "offline";
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("pgretry"));
  cmd.calls.clear();
  // Trying again sends the same OpenShow as the first opening.
  g.r.h.Click("pgretry");
  EXPECT_THAT(cmd.calls, ElementsAre("OpenShow show-1"));
  g.v.Page->Err = "rate";
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("pgretry"));
  EXPECT_FALSE(g.r.h.ByLabel("Show is not available").empty());
}

// Offline, a row can be played only if its episode is downloaded, and the download button changes
// its meaning with the download's state.
TEST(PodRowTest, OfflineRowsAndDownloadButtons) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  g.v = MyView();
  g.v.Offline = true;
  // n0 stays without a download, n1 is at 1 of 100, and n2 is complete, which gives one row for
  // each state.
  g.v.New[1].DL = {.State = "downloading", .Done = 1, .Total = 100};
  g.v.New[2].DL = {.State = "downloaded"};
  g.r.panel.ShowPodcasts();
  g.r.Build();
  EXPECT_TRUE(g.r.Find("ep0:n0:cap").Disabled());
  EXPECT_FALSE(g.r.Find("ep0:n2:cap").Disabled());
  EXPECT_EQ(g.r.Find("ep0:n1:dl").Label(), "Stop download: New 1");
  EXPECT_TRUE(g.r.Has("ep0:n1:dl:ring"));
  EXPECT_EQ(g.r.Find("ep0:n2:dl").Label(), "Downloaded. Press for options: New 2");
  // Stopping a running download acts at once, while a finished one opens a menu first, so a single
  // press can't delete it.
  g.r.h.Click("ep0:n1:dl");
  EXPECT_TRUE(cmd.Called("CancelDownload n1"));
  g.r.h.Click("ep0:n2:dl");
  g.r.h.Frame();
  auto del = g.r.h.ByLabel("Delete download");
  ASSERT_FALSE(del.empty());
  g.r.h.Click(del.front().Key());
  EXPECT_TRUE(cmd.Called("DeleteDownload n2"));
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("toast:dldel"));
}

// Encodes a picture of one solid, opaque colour, so the hue taken from it is predictable. The
// sizes are widened before multiplying, which keeps the buffer length from overflowing an int for
// large pictures.
artwork::Bytes Png(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = r;
    px[i + 1] = g;
    px[i + 2] = b;
    px[i + 3] = 255;
  }
  std::vector<uint8_t> png = framework::testkit::EncodePng(w, h, px);
  return artwork::Bytes(std::string(png.begin(), png.end()));
}

// A cover that can't be used must leave the fallback tile in place without being decoded again,
// and a tone must follow its art once the bytes arrive.
TEST(PodArtTest, OversizedAndCorruptArtFallBackToneFromArtOnceLoaded) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  // Decoding jobs run inside the call that starts them, so the test needs no thread and no
  // waiting.
  g.r.panel.podArtCache().setRunner([](std::function<void()> job) { job(); });
  std::map<std::string, artwork::Bytes> bytes;
  std::map<std::string, int> asked;
  g.r.panel.PodArt = [&](const std::string& key) {
    asked[key]++;
    auto it = bytes.find(key);
    return it == bytes.end() ? artwork::Bytes() : it->second;
  };
  // 4097 * 4097 is 16,785,409 pixels, just over the limit of 16,777,216, which is 4096 * 4096. The
  // picture itself is valid, so only its size can make it fail.
  bytes["big"] = Png(4097, 4097, 10, 200, 10);
  bytes["bad"] = artwork::Bytes(std::string("not a picture"));
  bytes["ok"] = Png(16, 16, 20, 40, 220);
  g.v = MyView();
  g.v.Subs = {{.Key = "s1", .Title = "Big", .Art = "big", .Subscribed = true},
              {.Key = "s2", .Title = "Bad", .Art = "bad", .Subscribed = true},
              {.Key = "s3", .Title = "Fine", .Art = "ok", .Subscribed = true}};
  g.r.panel.ShowPodcasts();
  g.r.Build();
  g.r.h.Frame();
  g.r.h.Frame();
  // Only the good picture decodes; the others keep the fallback tile, and
  // each address is decoded once.
  auto& cache = g.r.panel.podArtCache();
  ASSERT_TRUE(cache.peek("ok") && cache.peek("ok")->bitmap);
  ASSERT_TRUE(cache.peek("big"));
  EXPECT_FALSE(cache.peek("big")->bitmap) << "over 16,777,216 pixels";
  ASSERT_TRUE(cache.peek("bad"));
  EXPECT_FALSE(cache.peek("bad")->bitmap);
  // Three decodes for three covers over several frames, the two failures included.
  EXPECT_EQ(cache.started(), 3u);
  int before = asked["big"];
  g.r.h.Frame();
  EXPECT_EQ(asked["big"], before) << "a failed decode is remembered, not asked again";

  // The tone: hue 280 until the art's bytes arrive, then the art's hue.
  bytes.erase("ok");
  // A second screens object starts with no remembered tones, so the frames drawn above can't
  // affect the result.
  podcastScreens fresh;
  tone before280 = fresh.toneFor(g.r.panel, "k", "", {"late"});
  EXPECT_EQ(before280, toneHue("k", 280));
  // The fallback tone must not be kept once real art exists: the same call with the same key now
  // has to give another result.
  bytes["late"] = Png(16, 16, 20, 40, 220);
  tone after = fresh.toneFor(g.r.panel, "k", "", {"late"});
  EXPECT_NE(after, before280);
  EXPECT_EQ(after, toneHue("k", logoHue(bytes["late"].Span()).first));
  // Without art the genre decides the hue, after its surrounding spaces and capitals are removed.
  EXPECT_EQ(fresh.toneFor(g.r.panel, "k", " Jazz ", {}), toneHue("k", GenreHue("jazz")));
}

// Two hundred subscriptions: every tile is built, but a frame asks only for
// the covers of the tiles near the strip's view, far fewer than the cover
// cache keeps, whether the covers are missing or there; scrolled to its end
// the strip asks for the last covers and shows them.
TEST(PodMyTest, ALongShelfAsksOnlyForTheCoversNearItsView) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  // Covers are decoded inside the frame, so the cache can be checked right after it.
  g.r.panel.podArtCache().setRunner([](std::function<void()> job) { job(); });
  // The hook reads this switch by reference, so flipping it later makes the covers appear without
  // changing the hook.
  bool served = false;
  std::set<std::string> asked;
  g.r.panel.PodArt = [&](const std::string& key) {
    asked.insert(key);
    return served ? Png(16, 16, 20, 40, 220) : artwork::Bytes();
  };
  g.v = MyView();
  g.v.Subs.clear();
  for (int i = 0; i < 200; i++) {
    g.v.Subs.push_back({.Key = fmt::format("s{}", i),
                        .Title = fmt::format("Show {}", i),
                        .Art = fmt::format("a{}", i),
                        .Subscribed = true});
  }
  g.r.panel.ShowPodcasts();
  g.r.Build();
  for (int frame = 0; frame < 3; frame++) {
    // Cleared before each frame, because the limit is on what one frame asks for. A missing cover
    // is asked for again every time.
    asked.clear();
    g.r.h.Frame();
    EXPECT_TRUE(asked.contains("a0")) << frame;
    EXPECT_LE(asked.size(), 20u) << "covers asked for in frame " << frame;
  }
  EXPECT_FALSE(asked.contains("a199"));
  // The last tile exists although its cover was never asked for: building tiles and loading covers
  // are separate decisions.
  EXPECT_TRUE(g.r.Has("subt:s199"));
  EXPECT_TRUE(g.r.Has("subt:find"));

  served = true;
  asked.clear();
  g.r.h.Frame();
  EXPECT_LE(asked.size(), 20u);
  ASSERT_TRUE(g.r.panel.podArtCache().peek("a0"));
  EXPECT_TRUE(g.r.panel.podArtCache().peek("a0")->bitmap);
  // Having the covers available must not widen the range: the far end is still absent from the
  // cache.
  EXPECT_FALSE(g.r.panel.podArtCache().peek("a199"));

  asked.clear();
  // The offset lies far beyond the content, so the strip stops at its end. The first covers must
  // then no longer be asked for.
  g.r.panel.shelfState("psubs").ScrollTo({1e6f, 0}, false);
  g.r.h.Frame();
  g.r.h.Frame();
  EXPECT_TRUE(asked.contains("a199"));
  EXPECT_FALSE(asked.contains("a0"));
  EXPECT_LE(asked.size(), 20u);
  ASSERT_TRUE(g.r.panel.podArtCache().peek("a199"));
  EXPECT_TRUE(g.r.panel.podArtCache().peek("a199")->bitmap);
}

// The Continue cards' blurred backdrops are made once per picture, not per
// card or per frame: five cards of two shows blur one picture more than five
// cards of one show, and later frames blur nothing.
TEST(PodLastTest, EachBackdropIsBlurredOncePerPicture) {
  // The blurs the first painted frame makes, and those of three more.
  auto blurs = [](std::vector<std::string> arts) {
    // Each run gets its own rig, so neither carries over the other's decoded covers.
    PodCmds cmd;
    PodRig g(&cmd, 1000);
    g.r.panel.podArtCache().setRunner([](std::function<void()> job) { job(); });
    g.r.panel.PodArt = [](const std::string& key) {
      return key.ends_with("b") ? Png(32, 32, 200, 40, 40) : Png(32, 32, 20, 40, 220);
    };
    g.v = MyView();
    // `arts` needs at least as many entries as the view has Continue cards, which is five here.
    for (size_t i = 0; i < g.v.Continue.size(); i++) g.v.Continue[i].ShowArt = arts[i];
    g.r.panel.ShowPodcasts();
    g.r.Build();
    g.r.h.Frame();  // the pictures decode
    g.r.h.Frame();
    // The counter goes on rising across runs, so only differences are used. The baseline is taken
    // after the covers have decoded, so that the first render is the one that needs the blurs.
    const uint64_t start = framework::paint::BlursComputed();
    (void)g.r.h.Render();
    const uint64_t first = framework::paint::BlursComputed() - start;
    for (int i = 0; i < 3; i++) {
      g.r.h.Advance(milliseconds(16));
      g.r.h.Frame();
      (void)g.r.h.Render();
    }
    // The second figure leaves out the first render, so it holds only what the three later frames
    // added.
    return std::pair{first, framework::paint::BlursComputed() - start - first};
  };
  // The runs are compared with each other and not with a fixed number, because the panel may blur
  // other things as well. One extra picture must add exactly one blur.
  auto [one, oneLater] = blurs({"1a", "1a", "1a", "1a", "1a"});
  auto [two, twoLater] = blurs({"2a", "2b", "2a", "2b", "2a"});
  EXPECT_EQ(two, one + 1) << "one blur per picture, however many cards show it";
  EXPECT_EQ(oneLater, 0u) << "later frames blur nothing";
  EXPECT_EQ(twoLater, 0u) << "later frames blur nothing";
}

// The recent list is capped at five, skips what can't be shown and obeys the filter; its cards
// then play the right kind of item.
TEST(PodLastTest, FiveItemsFiltersAndFileCards) {
  struct RecLastFile : virtual CallLog, lastFilePlayer {
    void PlayLastFile(const std::string& id) override { calls.push_back("PlayLastFile " + id); }
  };
  Commanded<RecPodAll, RecLastFile> cmd;
  PodRig g(&cmd, 1000);
  g.r.model = ModelOf({Station("st_1", "One"), Station("st_2", "Two"), Station("st_3", "Three")});
  // Eight entries for five places. The station "gone" is not in the model, and one episode carries
  // no key of its own, so both special cases sit among ordinary ones.
  std::vector<LastItem> last = {
      {.Kind = lastFile, .ID = "f1", .Title = "Song", .Sub = "Artist"},
      {.Kind = lastStation, .ID = "st_1"},
      {.Kind = lastEpisode, .ID = "e1", .Episode = Ep("", "Saved title", 2)},
      {.Kind = lastStation, .ID = "gone"},
      {.Kind = lastStation, .ID = "st_2"},
      {.Kind = lastEpisode, .ID = "e2", .Episode = Ep("e2", "Two", 0)},
      {.Kind = lastStation, .ID = "st_3"},
      {.Kind = lastFile, .ID = "f2"},
  };
  g.r.panel.Last = [&] { return last; };
  g.r.Build();
  frame* unused = nullptr;
  (void)unused;
  std::vector<LastItem> all, radio, noRadio;
  g.InFrame([&](frame& f) {
    // The third argument selects the filter: 0 keeps all kinds, 1 only stations and 2 only files
    // and episodes.
    all = g.ps->lastList(g.r.panel, f, 0);
    radio = g.ps->lastList(g.r.panel, f, 1);
    noRadio = g.ps->lastList(g.r.panel, f, 2);
  });
  auto ids = [](const std::vector<LastItem>& l) {
    std::vector<std::string> out;
    for (const LastItem& i : l) out.push_back(i.ID);
    return out;
  };
  // The cap applies after dropping entries: "gone" takes no place, so st_2 and e2 still fit.
  EXPECT_THAT(ids(all), ElementsAre("f1", "st_1", "e1", "st_2", "e2"));
  EXPECT_THAT(ids(radio), ElementsAre("st_1", "st_2", "st_3"));
  EXPECT_THAT(ids(noRadio), ElementsAre("f1", "e1", "e2", "f2"));
  // With podcasts off both episodes leave the list, and st_3 and f2 move up into the free places.
  g.r.panel.Podcasts = [] { return false; };
  g.InFrame([&](frame& f) { all = g.ps->lastList(g.r.panel, f, 0); });
  EXPECT_THAT(ids(all), ElementsAre("f1", "st_1", "st_2", "st_3", "f2")) << "podcasts off";
  g.r.panel.Podcasts = [] { return true; };
  // The My tab's shelf: an episode saved without a key is looked up by its
  // identifier; a file card plays through the shell and holds the tab.
  g.r.panel.tab = tabMy;
  g.r.panel.mySeg = 0;
  g.r.Build();
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("ccard:mycont:e1"));
  ASSERT_TRUE(g.r.Has("ccard:mycont:f1"));
  EXPECT_EQ(g.r.Find("ccap:mycont:f1:text").Label(), "Listen") << "unknown duration";
  g.r.h.Click("ccard:mycont:f1");
  EXPECT_TRUE(cmd.Called("PlayLastFile f1"));
  // The clock hasn't moved since the press, so the hold must end exactly five seconds from now.
  EXPECT_EQ(g.r.panel.keepTabUntil, g.r.h.Now() + seconds(5));
}

// A page that slides out keeps drawing the data it had, and a category page under a show page
// returns with its scroll position.
TEST(PodShowPageTest, SlidesOutWithItsLastDataAndCategoryParentsReturn) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  g.v.Page = ShowPage();
  g.InFrame([&](frame& f) { g.ps->pushShow(g.r.panel, f, "show-1"); });
  g.Settle();
  ASSERT_TRUE(g.r.Has("sbig"));
  g.r.h.Click("pgback");
  EXPECT_THAT(cmd.calls, ElementsAre("OpenShow show-1", "CloseShow"));
  g.v.Page.reset();  // the bridge dropped it
  // 100 ms is partway through the slide; the further 200 ms below complete it.
  g.r.h.Advance(milliseconds(100));
  g.r.h.Frame();
  EXPECT_TRUE(g.r.Has("sbig")) << "still drawn while sliding out";
  g.r.h.Advance(milliseconds(200));
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Has("pgslot"));

  // A category page covered by a show page comes back in place on Back.
  cmd.calls.clear();
  // The category page is put in place directly, so no slide or command of its own disturbs the
  // checks.
  g.ps->pg = pageState{.kind = pageCategory, .key = "12"};
  g.ps->pg.scroll.offset.y = 40;
  g.InFrame([&](frame& f) { g.ps->pushShow(g.r.panel, f, "show-1"); });
  ASSERT_EQ(g.ps->cat.parents.size(), 1u);
  // Going from the show to the episode leaves one parent, the category, so Back from the episode
  // skips the show. The log confirms it: CloseEpisode is sent, but no CloseShow.
  g.InFrame([&](frame& f) { g.ps->pushEpisode(g.r.panel, f, "e3"); });
  EXPECT_EQ(g.ps->cat.parents.size(), 1u) << "the show page is replaced, not kept";
  g.InFrame([&](frame& f) { g.ps->pgClose(g.r.panel, f); });
  EXPECT_EQ(g.ps->pg.kind, pageCategory);
  EXPECT_EQ(g.ps->pg.at, tk::Time{}) << "in place at once";
  EXPECT_FLOAT_EQ(g.ps->pg.scroll.offset.y, 40);
  EXPECT_THAT(cmd.calls, ElementsAre("OpenShow show-1", "OpenEpisode e3", "CloseEpisode"));
  // Pushing while a page leaves drops the parents.
  g.InFrame([&](frame& f) { g.ps->pgClose(g.r.panel, f); });
  EXPECT_TRUE(g.ps->pg.leaving);
  // The category page is already on its way out, so the new page must not keep it to return to.
  g.InFrame([&](frame& f) { g.ps->pushDownloads(g.r.panel, f); });
  EXPECT_TRUE(g.ps->cat.parents.empty());
}

// The command object doesn't implement the podcast interface. The buttons are still drawn, but
// pressing them must do nothing.
TEST(PodInertTest, WithoutPodCommandsNothingIsSentOrToasted) {
  Commanded<RecToastCloser> cmd;  // no podCommands
  PodRig g(&cmd, 1200);
  PodEpisode d1 = Ep("d1", "Done played", 3, "downloaded"), f1 = Ep("f1", "Failed", 0, "failed");
  g.v.Downloads = {
      .Done = 1, .Failed = 1, .Played = 1, .PlayedBytes = 5'000'000, .Items = {d1, f1}};
  g.r.panel.ShowDownloads();
  g.Settle();
  ASSERT_TRUE(g.r.Has("dlretryall"));
  g.r.h.Click("dlretryall");
  g.r.h.Click("dlcleanbtn");
  g.r.h.Frame();
  // A toast here would offer to undo a deletion that was never requested.
  EXPECT_FALSE(g.r.Has("toast:dldel"));
  EXPECT_TRUE(cmd.calls.empty());
  // No Pod hook at all: the page's empty form.
  g.r.panel.Pod = nullptr;
  g.r.h.Frame();
  EXPECT_FALSE(g.r.h.ByLabel("No downloaded episodes").empty());
  EXPECT_TRUE(g.r.Has("dlhint"));
  EXPECT_FALSE(g.r.Has("dlretryall"));
}

// Offline, the main button of a show follows the download state of the episode it would play.
TEST(PodShowPageTest, OfflineNoteAndDisabledPlay) {
  PodCmds cmd;
  PodRig g(&cmd, 1200);
  g.v.Page = ShowPage();
  // An unplayed first episode becomes the one behind the main button. It has no download, so the
  // button must be disabled.
  g.v.Page->Episodes[0].Listen = 0;
  g.v.Offline = true;
  g.InFrame([&](frame& f) { g.ps->pushShow(g.r.panel, f, "show-1"); });
  g.Settle();
  EXPECT_TRUE(g.r.Has("pgoffline"));
  EXPECT_TRUE(g.r.Find("sbig").Disabled()) << "not downloaded";
  EXPECT_TRUE(g.r.Find("ep1:e11:cap").Disabled()) << "rows need the network too";
  // The hero episode downloaded: playable offline.
  g.v.Page->Episodes[0].DL.State = "downloaded";
  g.r.h.Frame();
  EXPECT_FALSE(g.r.Find("sbig").Disabled());
}

// A station card shows whether it is the current one, and pressing another selects it.
TEST(PodLastTest, TheCurrentStationReadsOnAir) {
  PodCmds cmd;
  PodRig g(&cmd, 1000);
  g.r.model = ModelOf({Station("st_1", "One"), Station("st_2", "Two")});
  // Makes st_1 current in the model before the first frame; st_2 stays as the idle one to compare
  // with.
  Play(g.r.model, "st_1");
  std::vector<LastItem> last = {{.Kind = lastStation, .ID = "st_1"},
                                {.Kind = lastStation, .ID = "st_2"}};
  g.r.panel.Last = [&] { return last; };
  g.r.panel.tab = tabMy;
  g.r.panel.mySeg = 1;
  g.r.Build();
  g.r.h.Frame();
  ASSERT_TRUE(g.r.Has("ccard:mycont:st_1"));
  EXPECT_EQ(g.r.Find("ccap:mycont:st_1:text").Label(), "On air");
  EXPECT_EQ(g.r.Find("ccap:mycont:st_2:text").Label(), "Listen");
  EXPECT_EQ(g.r.Find("ccard:mycont:st_1").Label(), "One, Radio");
  g.r.h.Click("ccard:mycont:st_2");
  EXPECT_TRUE(cmd.Called("Select st_2"));
}

// Fixes the keyboard order of the show page, which would otherwise change unnoticed when a control
// is added or moved.
TEST(PodShowPageTest, TabWalksChipsOrderAndEachRowsControls) {
  PodCmds cmd;
  PodRig g(&cmd, 1400);
  g.v.Page = ShowPage();
  g.InFrame([&](frame& f) { g.ps->pushShow(g.r.panel, f, "show-1"); });
  g.Settle();
  // The click puts the focus on the first chip, which gives the walk a known start.
  g.r.h.Click("sf:all");
  std::vector<std::string> seen = {g.r.h.Focused()};
  // Eight presses pass the other chips, search and order, then the three stops of the first row,
  // and end on the next row, which proves that rows follow one another without extra stops.
  for (int i = 0; i < 8; i++) {
    g.r.h.PressKey(tk::key::Tab);
    g.r.h.Frame();
    seen.push_back(g.r.h.Focused());
  }
  EXPECT_THAT(seen, ElementsAre("sf:all", "sf:new", "sf:dl", "sfind", "sorder", "ep1:e12:open",
                                "ep1:e12:cap", "ep1:e12:dl", "ep1:e11:open"));
}

}  // namespace
}  // namespace sonavel::ui
