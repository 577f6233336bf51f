/*
 * Runs the local now-playing branch against a real tracker and artwork chain, with the ports
 * replaced by lambdas that record their calls. Cover work is queued rather than started, so a test
 * can change the track between a refresh and the cover work it caused. The last test is separate:
 * it covers how playback snapshots become last-played records and how such records become list
 * items.
 */
#include "shell/nowplaying/local_now.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "framework/testkit/encode.h"
#include "shell/content/lastplayed_bridge.h"

namespace sonavel::shell {
namespace {

namespace lm = plugins::localmusic;
using playback::State;

std::string png(int w, int h) {
  std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 128);
  auto b = framework::testkit::EncodePng(w, h, px);
  return {b.begin(), b.end()};
}

// A PNG header claiming a size, enough for the artwork check (which reads
// only the header).
std::string pngHeader(uint32_t w, uint32_t h) {
  // In a PNG, the 8-byte signature and the first chunk's length and type fill bytes 0 to 15, so
  // width starts at 16 and height at 20, both big-endian. A width of 5000, 0x1388, is written as
  // 00 00 13 88.
  std::string p = png(1, 1);
  auto put = [&](size_t at, uint32_t v) {
    p[at] = char(v >> 24);
    p[at + 1] = char(v >> 16);
    p[at + 2] = char(v >> 8);
    p[at + 3] = char(v);
  };
  put(16, w);
  put(20, h);
  return p;
}

// The ports capture `this` and the addresses of members, so a Rig must stay where it was built.
// `sync` comes last so that everything its ports use is constructed before it and destroyed after
// it. Tests change `track`, `playing`, `covers` and `searchOff` directly; the ports read them at
// call time.
struct Rig {
  lm::Track track{.ID = "t1",
                  .Name = "a.mp3",
                  .Title = "Song",
                  .Artist = "Band",
                  .Album = "LP",
                  .HasCover = true};
  bool playing = true;
  std::map<std::string, std::string> covers;
  metadata::Tracker tracker;
  std::vector<artwork::Image> images;
  artwork::Chain chain{[this](const artwork::Image& i) { images.push_back(i); }};
  std::deque<std::function<void()>> tasks;
  std::vector<std::string> searches;
  bool searchOff = false;
  std::vector<std::string> updates;
  localNowSync sync{{
      .playing = [this] { return std::make_pair(track, playing); },
      .cover = [this](std::string_view id) -> base::Result<localCover> {
        auto it = covers.find(std::string(id));
        // A track marked HasCover but missing from `covers` gives an error here, which sends the
        // work on to the online search.
        if (it == covers.end()) return base::Error::New("no cover");
        return localCover{it->second, "image/png"};
      },
      .tracker = &tracker,
      .chain = &chain,
      // As the enricher does: a new track drops the old cover.
      .onTrack =
          [this](const metadata::Track& t) {
            chain.TrackChanged(t.StationID, t.Generation, t.Seq);
          },
      .update = [this](
                    const std::string& st, const std::string& name, uint64_t,
                    int phase) { updates.push_back(st + "/" + name + fmt::format("/{}", phase)); },
      .finder = [this](const base::Context&, const std::string& a,
                       const std::string& t) -> base::Result<artwork::Cover> {
        // Recorded as "artist - title", so a test can tell both whether a search ran and which
        // tags it used.
        searches.push_back(a + " - " + t);
        artwork::Cover c;
        c.Data = artwork::Bytes(png(8, 8));
        c.Source = "coverartarchive";
        return c;
      },
      .coverSearchOff = [this] { return searchOff; },
      .spawn = [this](std::function<void()> fn) { tasks.push_back(std::move(fn)); },
  }};
  // The station is the identifier of the rig's present track, which syncLocal requires before it
  // handles a refresh. After changing `track`, build a new model, or the old identifier makes it
  // decline.
  app::Model model(uint64_t gen = 1) {
    app::Model m;
    m.Playback.StationID = track.ID;
    m.Playback.Local = true;
    m.Playback.Gen = gen;
    m.Playback.State = State::kPlaying;
    return m;
  }
  // Nothing is resolved before this call. Work that a task adds is run as well.
  void run() {
    while (!tasks.empty()) {
      auto fn = std::move(tasks.front());
      tasks.pop_front();
      fn();
    }
  }
};

TEST(LocalNow, EmbeddedCoverAppliedOnce) {
  Rig r;
  r.covers["t1"] = png(300, 300);
  EXPECT_TRUE(r.sync.syncLocal(r.model()));
  EXPECT_TRUE(r.sync.syncLocal(r.model()));
  // The second refresh builds the same key and returns true before reaching the tracker, so no
  // second task is queued.
  EXPECT_EQ(r.tasks.size(), 1u) << "the same track resolves once";
  r.run();
  artwork::Image img = r.chain.Image();
  EXPECT_EQ(img.Level, artwork::Level::Cover);
  EXPECT_EQ(img.Source, "local");
  EXPECT_EQ(img.Hash.size(), 16u);
  EXPECT_TRUE(r.searches.empty());
  auto [t, ok] = r.tracker.Current();
  ASSERT_TRUE(ok);
  EXPECT_EQ(t.Artist, "Band");
  EXPECT_EQ(t.Kind, metadata::Kind::kTrack);
  // Station, album and phase: 2 stands for playing.
  EXPECT_EQ(r.updates.front(), "t1/LP/2");
}

TEST(LocalNow, RefusalsAndSearches) {
  {
    Rig r;  // 5000 × 5000 embedded: refused, and no search follows
    // 5000 × 5000 is 25,000,000 pixels, over the limit of 16,777,216. The tags are complete, so a
    // search would be possible; the refusal alone ends the work.
    r.covers["t1"] = pngHeader(5000, 5000);
    r.sync.syncLocal(r.model());
    r.run();
    EXPECT_NE(r.chain.Image().Level, artwork::Level::Cover);
    EXPECT_TRUE(r.searches.empty());
  }
  {
    Rig r;  // no embedded cover: an online search
    r.track.HasCover = false;
    r.sync.syncLocal(r.model());
    r.run();
    EXPECT_EQ(r.searches, std::vector<std::string>{"Band - Song"});
    EXPECT_EQ(r.chain.Image().Level, artwork::Level::Cover);
  }
  {
    Rig r;  // cover search off
    r.track.HasCover = false;
    r.searchOff = true;
    r.sync.syncLocal(r.model());
    r.run();
    EXPECT_TRUE(r.searches.empty());
  }
  {
    Rig r;  // a title without an artist: the display text, kind text, no search
    r.track.HasCover = false;
    // Must be cleared before the refresh, which copies the track into the task. With one tag
    // missing the display text becomes the title, here still "Song".
    r.track.Artist.clear();
    r.sync.syncLocal(r.model());
    r.run();
    EXPECT_TRUE(r.searches.empty());
    EXPECT_EQ(r.tracker.Current().first.Kind, metadata::Kind::kText);
    EXPECT_EQ(r.tracker.Current().first.Title, "Song");
  }
  {
    Rig r;  // another track plays: not handled here
    // The port now reports no current track, so syncLocal declines before it touches the tracker
    // or the chain.
    r.playing = false;
    EXPECT_FALSE(r.sync.syncLocal(r.model()));
  }
}

TEST(LocalNow, ACoverFoundAfterTheTrackChangedIsNotApplied) {
  Rig r;
  r.track.HasCover = false;
  r.sync.syncLocal(r.model());
  // The next track starts before the first search finishes.
  r.track = {.ID = "t2", .Name = "b.mp3", .Title = "Other", .Artist = "Band"};
  app::Model m = r.model();
  r.sync.syncLocal(m);
  ASSERT_EQ(r.tasks.size(), 2u);
  auto first = std::move(r.tasks.front());
  r.tasks.pop_front();
  // This finder ignores its context and returns a cover even though the second resolution
  // cancelled it. The result is dropped by the checks made after the search.
  first();
  EXPECT_NE(r.chain.Image().Level, artwork::Level::Cover);
}

TEST(LastPlayedBridge, RecordsAndItems) {
  // Each feed returns a fixed value, so a field in a record or item can be traced to the feed it
  // came from.
  lastPlayedFeeds f{
      .playingFile =
          [] {
            return std::optional<lastPlayedRecord>(
                {.Kind = "file", .Key = "local:1", .Title = "T", .Dir = "/m", .Name = "a.mp3"});
          },
      .showFacts =
          [](const std::string&) { return std::make_pair(std::string("sk"), std::string("art")); },
      .feedURL = [](const std::string&) { return std::string("https://feed"); },
      .showArt = [](const std::string& k) { return "https://art/" + k; },
  };
  playback::Snapshot s;
  s.State = State::kIdle;
  s.StationID = "st_1";
  // An idle player gives no record even though a station is set. The same snapshot is then changed
  // step by step, so each check builds on the fields set before it.
  EXPECT_FALSE(lastRecordOf(s, f));
  s.State = State::kPaused;
  EXPECT_EQ(lastRecordOf(s, f)->Kind, "station");
  s.Kind = playback::ContentKind::kLanTrack;
  // A LAN track gives no record, although the state is still paused and the station is still set.
  EXPECT_FALSE(lastRecordOf(s, f));
  s.Kind = playback::ContentKind::kEpisode;
  s.Episode = {.Key = "ek", .Title = "Ep", .Show = "Show"};
  s.Duration = std::chrono::seconds(90);
  auto ep = lastRecordOf(s, f);
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->ShowKey, "sk");
  // 90 seconds in milliseconds.
  EXPECT_EQ(ep->LenMS, 90000);
  s.Kind = playback::ContentKind::kLocalTrack;
  s.Local = true;
  // The directory is not in the snapshot; it comes from the record that `playingFile` returns.
  EXPECT_EQ(lastRecordOf(s, f)->Dir, "/m");

  int64_t now = 10;
  auto list = newLastPlayedAt({}, [&] { return now; });
  // Back to the episode set above, whose fields are still in the snapshot. `Local` has to be reset
  // along with the kind.
  s.Kind = playback::ContentKind::kEpisode;
  s.Local = false;
  noteLastPlayed(list.get(), s, f);
  EXPECT_EQ(list->list().front().FeedURL, "https://feed");
  auto items = lastItemsOf({{.Kind = "episode", .Key = "ek", .ShowKey = "sk", .PosMS = 5},
                            {.Kind = "file", .Key = "local:1", .LenMS = 7},
                            {.Kind = "odd", .Key = "x"},
                            {.Kind = "station", .Key = "st_1"}},
                           f.showArt);
  // Four records give three items: the unknown kind "odd" is left out and the order of the rest is
  // kept, so the station moves up to index 2.
  ASSERT_EQ(items.size(), 3u);
  // The artwork address is built from the record's show key, sk, not from the episode key.
  EXPECT_EQ(items[0].Episode.ShowArt, "https://art/sk");
  EXPECT_EQ(items[0].Episode.Position, std::chrono::milliseconds(5));
  EXPECT_EQ(items[1].Kind, LastKind::kFile);
  EXPECT_EQ(items[2].ID, "st_1");
}

}  // namespace
}  // namespace sonavel::shell
