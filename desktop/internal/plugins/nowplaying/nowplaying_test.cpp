/*
 * Drives a real Plugin and a real metadata::Tracker through Start, Update, Stop and Values, while
 * fakes for the normalizer, media session and notifier record what reaches them. The fixture hands
 * its own fields to the plugin through lambdas, so a test can move the clock, swap the artwork or
 * flip a flag after the plugin is built. Work given to Spawn is queued and runs only in
 * RunSpawned, which lets a test place a Stop between the decision to notify and the task itself.
 * Make comes first, then Start, because updates before Start are ignored. The last two tests need
 * no fixture and cover the phase mapping and the default normalizer.
 */
#include "plugins/nowplaying/nowplaying.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/matchers.h"

namespace sonavel::plugins::nowplaying {
namespace {

using namespace std::chrono_literals;
using metadata::Kind;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Titles "Artist - Title" are tracks; the table names other kinds.
class ScriptedNormalizer final : public Normalizer {
 public:
  metadata::Parsed Normalize(std::string_view raw, std::string_view station) override {
    // Logged before any return, so a title that the plugin chose not to normalise again shows up
    // as a missing entry.
    calls.push_back(std::string(raw) + "|" + std::string(station));
    std::string r(raw);
    // The table is asked before the separator is looked for, so a listed title keeps its kind even
    // if it contains " - ".
    if (auto it = kinds.find(r); it != kinds.end()) {
      // The artist stays set, so the plugin's own rule must drop it.
      return {.Raw = r,
              .Artist = "Someone",
              .Title = it->second == Kind::kJunk ? "" : r,
              .Kind = it->second,
              .Confidence = 0.5};
    }
    // For "Band - Song" the separator is found at 4: the artist is the first 4 characters and the
    // title starts at 4 + 3 = 7. Only the first separator splits; a later one stays in the title.
    size_t dash = r.find(" - ");
    if (dash == std::string::npos) return {.Raw = r};
    return {.Raw = r,
            .Artist = r.substr(0, dash),
            .Title = r.substr(dash + 3),
            .Kind = Kind::kTrack,
            .Confidence = 0.9};
  }
  std::map<std::string, Kind> kinds;
  std::vector<std::string> calls;
};

// Each call is recorded before the configured result is returned, so a failing call counts as
// made. The generation given to SetPlaybackState is not kept.
class RecordingSession final : public Session {
 public:
  base::Result<void> SetNowPlaying(uint64_t gen, const Content& c) override {
    contents.push_back(c);
    gens.push_back(gen);
    return failNowPlaying;
  }
  base::Result<void> SetPlaybackState(uint64_t, State s) override {
    states.push_back(s);
    return failState;
  }
  std::vector<Content> contents;
  std::vector<uint64_t> gens;
  std::vector<State> states;
  // Returned by every call until a test assigns something else, so one assignment can make several
  // updates fail.
  base::Result<void> failNowPlaying = base::Ok();
  base::Result<void> failState = base::Ok();
};

// Failed notices are recorded too, so the size of notices counts attempts and not successes.
class RecordingNotifier final : public Notifier {
 public:
  base::Result<void> Notify(const Notice& n) override {
    notices.push_back(n);
    return fail;
  }
  std::vector<Notice> notices;
  base::Result<void> fail = base::Ok();
};

class NowPlayingTest : public ::testing::Test {
 protected:
  // Builds the plugin over the fixture's fields and attaches the session, but does not start it.
  // The adjust function runs after the defaults are filled in and before the Config is moved into
  // the plugin, so it can replace any of them. The returned reference is valid until the next Make
  // or the end of the test.
  Plugin& Make(std::function<void(Config&)> adjust = {}) {
    Config cfg{.Normalizer = norm_,
               .Tracker = tracker_,
               .Image = [this] { return image_; },
               .Notifier = notifier_,
               .NotifyOnTrack = [this] { return notifyOn_; },
               .PanelOpen = [this] { return panelOpen_; },
               .HostOS = "linux",
               .Now = [this] { return clock_.Now(); },
               .Spawn = [this](std::function<void()> fn) { spawned_.push_back(std::move(fn)); },
               .OnTrack = [this](const metadata::Track& t) { tracks_.push_back(t.Title); },
               .Fault =
                   [this](std::string_view op, const base::Error& e) {
                     faults_.push_back(std::string(op) + ": " + e.Text());
                   }};
    if (adjust) adjust(cfg);
    plugin_ = std::make_unique<Plugin>(std::move(cfg));
    plugin_->SetSession(session_);
    return *plugin_;
  }
  void RunSpawned() {
    // The queue is moved out before it is run: a task that spawns again then appends to the member
    // and not to the vector being iterated, and its new task waits for the next RunSpawned.
    auto fns = std::move(spawned_);
    spawned_.clear();
    for (auto& fn : fns) fn();
  }
  // Fixed station, generation 7 and playing by default, so two calls with the same title differ
  // only in what the test spells out.
  static Input In(std::string title, uint64_t gen = 7, Phase phase = PhasePlaying) {
    return {.StationID = "st_1",
            .StationName = "Radio One",
            .Title = std::move(title),
            .Gen = gen,
            .Phase = phase};
  }
  // Needs a plugin from Make. The at() call throws on an absent key, so a missing value fails the
  // test instead of reading as an empty text.
  std::string Str(std::string_view key) { return plugin_->Values().at(std::string(key)).String; }

  base::FakeClock clock_;
  std::shared_ptr<ScriptedNormalizer> norm_ = std::make_shared<ScriptedNormalizer>();
  std::shared_ptr<metadata::Tracker> tracker_ = std::make_shared<metadata::Tracker>();
  std::shared_ptr<RecordingSession> session_ = std::make_shared<RecordingSession>();
  std::shared_ptr<RecordingNotifier> notifier_ = std::make_shared<RecordingNotifier>();
  ::sonavel::artwork::Image image_;
  bool notifyOn_ = true;
  bool panelOpen_ = false;
  std::vector<std::function<void()>> spawned_;
  std::vector<std::string> tracks_, faults_;
  // Declared last and so destroyed first, while the clock, flags and vectors that its callbacks
  // reach through the fixture still exist.
  std::unique_ptr<Plugin> plugin_;
};

// The pairs pin the order of the keys as well as their types, compared as plain integers.
TEST_F(NowPlayingTest, Descriptor) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.nowPlaying");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  EXPECT_FALSE(d.BuiltIn || d.Bundled);
  std::vector<std::pair<std::string, int>> keys;
  for (const auto& k : d.Data) {
    keys.emplace_back(k.ID, k.Type);
    EXPECT_EQ(k.Capability, "playback.read");
    EXPECT_FALSE(k.GenerationScoped);
  }
  EXPECT_THAT(keys, ElementsAre(std::pair<std::string, int>{"station.name", 3},
                                std::pair<std::string, int>{"track.present", 1},
                                std::pair<std::string, int>{"track.artist", 3},
                                std::pair<std::string, int>{"track.title", 3},
                                std::pair<std::string, int>{"track.artwork", 4},
                                std::pair<std::string, int>{"history.recent", 3},
                                std::pair<std::string, int>{"history.count", 2}));
  // An assertion and not an expectation, because the lines below index the first three elements.
  ASSERT_EQ(d.Widgets.size(), 3u);
  EXPECT_EQ(d.Widgets[0].ID, "sonavel.nowPlaying.cover");
  EXPECT_EQ(d.Widgets[1].ID, "sonavel.nowPlaying.metadata");
  EXPECT_EQ(d.Widgets[2].ID, "sonavel.nowPlaying.history");
  EXPECT_TRUE(d.Commands.empty());
  EXPECT_FALSE(d.Lifecycle.Start);
}

// A new plugin counts as stopped: the first update reaches neither normalizer, tracker nor
// session. After a Stop the tracker keeps its track and history, while the presented values are
// cleared.
TEST_F(NowPlayingTest, StoppedUpdatesTouchNothing) {
  Plugin& p = Make();
  p.Update(In("Band - Song"));
  EXPECT_TRUE(norm_->calls.empty());
  EXPECT_FALSE(tracker_->Current().second);
  EXPECT_TRUE(session_->contents.empty());
  ASSERT_THAT(p.Start({}), IsOk());
  p.Update(In("Band - Song"));
  EXPECT_EQ(Str("track.title"), "Song");
  ASSERT_THAT(p.Stop({}), IsOk());
  // Counted after Stop, so anything that Stop itself sends does not affect the comparison.
  size_t sent = session_->contents.size();
  p.Update(In("Band - Other"));
  EXPECT_EQ(session_->contents.size(), sent);
  EXPECT_EQ(tracker_->Current().first.Title, "Song");
  // Stopped: empty texts, false and 0; the history shows again after Start.
  pluginhost::ValueMap v = p.Values();
  EXPECT_EQ(v.at("station.name").String, "");
  EXPECT_FALSE(v.at("track.present").Bool);
  EXPECT_EQ(v.at("history.recent").String, "");
  EXPECT_EQ(v.at("history.count").Number, 0);
  ASSERT_THAT(p.Start({}), IsOk());
  // Of the three updates only the one made while running was observed, hence one entry.
  EXPECT_EQ(p.Values().at("history.count").Number, 1);
  EXPECT_EQ(Str("track.title"), "") << "the presentation was cleared by the stop";
}

// A title is normalised again only when the raw text or the generation changes, so the three
// updates here lead to two normalisations and two OnTrack calls.
TEST_F(NowPlayingTest, SameTitleOnceNewGenerationAgain) {
  Plugin& p = Make();
  ASSERT_THAT(p.Start({}), IsOk());
  p.Update(In("Band - Song"));
  p.Update(In("Band - Song", 7, PhasePaused));
  EXPECT_THAT(norm_->calls, ElementsAre("Band - Song|Radio One"));
  // The second update still presents and publishes the new phase.
  EXPECT_THAT(session_->states, ElementsAre(StatePlaying, StatePaused));
  EXPECT_THAT(tracks_, ElementsAre("Song"));
  // A reconnect: the same raw title is normalised and observed again.
  p.Update(In("Band - Song", 8));
  EXPECT_EQ(norm_->calls.size(), 2u);
  EXPECT_THAT(tracks_, ElementsAre("Song", "Song"));
  // The artwork value names the generation of the latest update, so it changes on a reconnect even
  // though the title does not.
  EXPECT_EQ(p.Values().at("track.artwork").String, "playback:8");
}

// Talk keeps its title and counts as present, but loses the artist and stays out of history and
// notifications. Junk clears the track values and leaves the station name.
TEST_F(NowPlayingTest, TalkJunkAndEmptyParses) {
  Plugin& p = Make();
  norm_->kinds = {{"News at ten", Kind::kTalk}, {"BUY NOW", Kind::kJunk}, {"", Kind::kEmpty}};
  ASSERT_THAT(p.Start({}), IsOk());
  p.Update(In("News at ten"));
  pluginhost::ValueMap v = p.Values();
  EXPECT_EQ(v.at("track.title").String, "News at ten");
  EXPECT_EQ(v.at("track.artist").String, "");
  EXPECT_TRUE(v.at("track.present").Bool);
  EXPECT_THAT(p.Recent(), IsEmpty());
  // Runs whatever was queued first, so the empty list below shows that no notice was sent and not
  // merely that one was still waiting.
  RunSpawned();
  EXPECT_THAT(notifier_->notices, IsEmpty());

  p.Update(In("BUY NOW"));
  v = p.Values();
  EXPECT_EQ(v.at("track.title").String, "");
  EXPECT_FALSE(v.at("track.present").Bool);
  EXPECT_EQ(v.at("track.artwork"), pluginhost::ImageValue(""));
  EXPECT_EQ(v.at("station.name").String, "Radio One");
}

TEST_F(NowPlayingTest, HistoryKeepsTheNewestTen) {
  Plugin& p = Make();
  ASSERT_THAT(p.Start({}), IsOk());
  // Eleven songs against a limit of ten: Song 1 drops out, and the text runs from Song 11 down to
  // Song 2.
  for (int i = 1; i <= 11; ++i) p.Update(In("Band - Song " + std::to_string(i)));
  pluginhost::ValueMap v = p.Values();
  EXPECT_EQ(v.at("history.count").Number, 10);
  std::string recent = v.at("history.recent").String;
  EXPECT_TRUE(recent.starts_with("Band \u2014 Song 11\nBand \u2014 Song 10\n")) << recent;
  // Also shows that the lines are joined by newlines with none after the last.
  EXPECT_TRUE(recent.ends_with("Band \u2014 Song 2")) << recent;
  EXPECT_EQ(p.Recent().front().Title, "Song 11");
  EXPECT_EQ(p.Recent().front().Station, "Radio One");
  // The fake clock has not moved, so the times can be compared exactly.
  EXPECT_EQ(p.Recent().front().At, clock_.Now());
}

// One running timeline: each step depends on the clock, flags and notice count left by the steps
// before it, so steps cannot be reordered freely.
TEST_F(NowPlayingTest, NotificationRules) {
  Plugin& p = Make();
  ASSERT_THAT(p.Start({}), IsOk());
  // The first notification after creation is never held back.
  p.Update(In("Band - Song"));
  RunSpawned();
  ASSERT_EQ(notifier_->notices.size(), 1u);
  const metadata::Track t = tracker_->Current().first;
  EXPECT_EQ(
      notifier_->notices[0],
      (Notice{.ID = "st_1:" + t.Key, .Group = "st_1", .Title = "Song", .Body = "Band\nRadio One"}));
  // Within 20 seconds: no second one; a stop does not reset the spacing.
  clock_.Advance(19s);
  p.Update(In("Band - Next"));
  ASSERT_THAT(p.Stop({}), IsOk());
  ASSERT_THAT(p.Start({}), IsOk());
  RunSpawned();
  EXPECT_EQ(notifier_->notices.size(), 1u);
  // 19 s + 1 s makes exactly 20 s since the first notice, which is enough. The withheld "Next" did
  // not restart the count.
  clock_.Advance(1s);
  p.Update(In("Band - Third"));
  RunSpawned();
  EXPECT_EQ(notifier_->notices.size(), 2u);

  // Artist or title equal to the station's name in any case: history only.
  clock_.Advance(60s);
  // 60 seconds have passed since "Third", so the spacing cannot be what holds these two back.
  p.Update(In("RADIO ONE - Jingle"));
  p.Update(In("Band - radio one"));
  RunSpawned();
  EXPECT_EQ(notifier_->notices.size(), 2u);
  EXPECT_EQ(p.Recent().front().Title, "radio one");
  // The panel open, or notifications off: none.
  panelOpen_ = true;
  p.Update(In("Band - Panel"));
  // Closed again before the next update, so that "Off" is held back by notifyOn_ alone.
  panelOpen_ = false;
  notifyOn_ = false;
  p.Update(In("Band - Off"));
  RunSpawned();
  EXPECT_EQ(notifier_->notices.size(), 2u);
  // Decided while running, dropped when stopped before the task ran.
  notifyOn_ = true;
  p.Update(In("Band - Late"));
  ASSERT_THAT(p.Stop({}), IsOk());
  RunSpawned();
  EXPECT_EQ(notifier_->notices.size(), 2u);
  // A failing notifier reaches Fault each time.
  ASSERT_THAT(p.Start({}), IsOk());
  notifier_->fail = base::Error::New("bus: gone");
  // Moves past the 20 second spacing whether or not the dropped notice for "Late" counted as the
  // last one.
  clock_.Advance(60s);
  p.Update(In("Band - Fails"));
  RunSpawned();
  EXPECT_THAT(faults_, ElementsAre("notification: bus: gone"));
}

// On "darwin" the artist goes into Subtitle and the body is the station alone, where the "linux"
// layout joins both in the body.
TEST_F(NowPlayingTest, DarwinNoticeLayout) {
  Plugin& p = Make([](Config& c) { c.HostOS = "darwin"; });
  ASSERT_THAT(p.Start({}), IsOk());
  p.Update(In("Band - Song"));
  RunSpawned();
  ASSERT_EQ(notifier_->notices.size(), 1u);
  EXPECT_EQ(notifier_->notices[0].Subtitle, "Band");
  EXPECT_EQ(notifier_->notices[0].Body, "Radio One");
}

TEST_F(NowPlayingTest, MediaSessionFaultsAndArtwork) {
  Plugin& p = Make();
  ASSERT_THAT(p.Start({}), IsOk());
  image_ = {.Level = ::sonavel::artwork::Level::Genre,
            .Data = ::sonavel::artwork::Bytes("genre-art")};
  session_->failNowPlaying = base::Error::New("mpris: no bus");
  p.Update(In("Band - Song"));
  p.Update(In("Band - Song", 7, PhasePaused));
  // Two failing calls are recorded here, while faults_ below holds a single entry for their shared
  // text.
  ASSERT_EQ(session_->contents.size(), 2u);
  EXPECT_TRUE(session_->contents[0].Artwork.empty()) << "genre art is never sent";
  EXPECT_EQ(session_->contents[0].Title, "Song");
  EXPECT_EQ(session_->contents[0].Artist, "Band");
  EXPECT_EQ(session_->contents[0].Station, "Radio One");
  // Both calls are made even when the first fails; one fault per text.
  EXPECT_EQ(session_->states.size(), 2u);
  EXPECT_THAT(faults_, ElementsAre("mediasession: mpris: no bus"));
  // A stale refusal is no fault.
  session_->failNowPlaying = base::Errorf("mpris: {}", ErrStaleGeneration);
  image_ = {.Level = ::sonavel::artwork::Level::Cover, .Data = ::sonavel::artwork::Bytes("cover")};
  p.Update(In("Band - Song", 7, PhasePlaying));
  EXPECT_EQ(session_->contents.back().Artwork.View(), "cover");
  // The refusal is recognised even though its text carries an extra prefix, so the check must not
  // compare whole texts.
  EXPECT_EQ(faults_.size(), 1u);
  // The same text after a success is still not reported again.
  session_->failNowPlaying = base::Ok();
  p.Update(In("Band - Song", 7, PhasePaused));
  session_->failNowPlaying = base::Error::New("mpris: no bus");
  p.Update(In("Band - Song", 7, PhasePlaying));
  // Reported texts are remembered across the success in between, so the count stays at 1 for this
  // plugin.
  EXPECT_EQ(faults_.size(), 1u);
  // Without a session nothing is sent.
  p.SetSession(nullptr);
  size_t sent = session_->contents.size();
  p.Update(In("Band - Song", 7, PhasePaused));
  EXPECT_EQ(session_->contents.size(), sent);
}

TEST(NowPlayingStateTest, PhaseTable) {
  EXPECT_EQ(StateOf(PhaseIdle), StateStopped);
  EXPECT_EQ(StateOf(PhaseConnecting), StateBuffering);
  EXPECT_EQ(StateOf(PhasePlaying), StatePlaying);
  EXPECT_EQ(StateOf(PhasePaused), StatePaused);
  EXPECT_EQ(StateOf(PhaseReconnecting), StateBuffering);
  EXPECT_EQ(StateOf(PhaseFailed), StateStopped);
  // A value outside the enumerators maps to stopped, like idle and failed.
  EXPECT_EQ(StateOf(static_cast<Phase>(42)), StateStopped);
}

// No Normalizer is configured and Start is not called, yet Normalize works. The check of the kind
// makes sure that the two equal results are a real parse and not two blank ones.
TEST(NowPlayingNativeTest, DefaultNormalizerIsTheStreamTitleParser) {
  Plugin p({.Tracker = std::make_shared<metadata::Tracker>()});
  metadata::Parsed got = p.Normalize("Daft Punk - One More Time", "Radio");
  metadata::Parsed want = metadata::Parse("Daft Punk - One More Time", "Radio");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.Kind, Kind::kTrack);
}

}  // namespace
}  // namespace sonavel::plugins::nowplaying
