/*
 * Tests the timeline with hand-made channels and Build with a real index over temporary music
 * files. Timeline tests pin generator outputs, seeds and shuffled orders as literals, because a
 * different order would change what listeners hear at a given time. Playlist tests feed text
 * straight to the parser. BuildTest needs its steps in order: add the files, call Index once with
 * the matching songs, then Run, which borrows a connection and revision from the store.
 */
#include "lanserver/channels/channels.h"

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lanserver/ids/ids.h"
#include "lanserver/index/index.h"
#include "lanserver/index/test_util.h"
#include "lanserver/testmusic/build.h"
#include "testing/matchers.h"

namespace sonavel::lanserver::channels {
namespace {

namespace fs = std::filesystem;
namespace build = testmusic::build;
using index::testlib::Song;
using ::testing::ElementsAre;

// `ms` counts from the channel epoch, and a negative value lies before it.
base::WallTime Epoch(int64_t ms = 0) {
  return base::WallTime(std::chrono::milliseconds(kEpochUnixMs + ms));
}

std::vector<std::string> Ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& i : items) out.push_back(i.TrackID);
  return out;
}

Channel Mix(bool shuffle) {
  std::vector<Item> items;
  // Item i lasts (i + 1) seconds, 21000 ms in all. As no two durations are equal, a wrong order
  // also shows in the start times.
  for (int i = 0; i < 6; ++i) items.push_back({"tr_" + std::to_string(i), (i + 1) * 1000});
  return Channel("ch_mix", "Mix", "", "schedule", shuffle, items, 0, 0);
}

TEST(Timeline, SplitMix64AndTheCycleSeeds) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
  EXPECT_EQ(seedOf("ch_mix", 0), 0x8080573FCB57EE21ULL);
  // A negative cycle enters the hash with its minus sign, so cycles -1 and 1 get different seeds.
  EXPECT_EQ(seedOf("ch_mix", -1), 0xE5837E791D368344ULL);
}

TEST(Timeline, ShuffledCyclesHaveTheirOwnOrders) {
  Channel c = Mix(true);
  EXPECT_EQ(c.TotalMs(), 21000);
  EXPECT_THAT(c.order(0)->perm, ElementsAre(0, 4, 3, 2, 1, 5));
  EXPECT_THAT(c.order(-1)->perm, ElementsAre(0, 5, 4, 3, 1, 2));
  EXPECT_THAT(c.order(1)->perm, ElementsAre(1, 0, 2, 5, 4, 3));
  // Follows from the order above: durations 1000, 6000, 5000, 4000, 2000 and 3000, summed up to
  // each item.
  EXPECT_THAT(c.order(-1)->start, ElementsAre(0, 1000, 7000, 12000, 16000, 18000));
  // Without shuffle the source order holds in whatever cycle is asked for.
  EXPECT_THAT(Mix(false).order(7)->perm, ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(Timeline, AtTheEpochAndJustBefore) {
  Channel c = Mix(true);
  Position at = c.At(Epoch(), 0);
  EXPECT_EQ(at.TrackID, "tr_0");
  EXPECT_EQ(at.OffsetMs, 0);
  // One millisecond before the epoch is position 20999 of cycle -1. Its last item starts at 18000,
  // hence offset 2999, and the five items after it come from cycle 0.
  Position before = c.At(Epoch(-1), 5);
  EXPECT_EQ(before.TrackID, "tr_2");  // the last of cycle -1
  EXPECT_EQ(before.DurMs, 3000);
  EXPECT_EQ(before.OffsetMs, 2999);
  EXPECT_THAT(Ids(before.Next), ElementsAre("tr_0", "tr_4", "tr_3", "tr_2", "tr_1"));
  // At a boundary the new track is current.
  Position boundary = c.At(Epoch(1000), 0);
  EXPECT_EQ(boundary.TrackID, "tr_4");
  EXPECT_EQ(boundary.OffsetMs, 0);
}

TEST(Timeline, NextItemsRunIntoTheFollowingCycle) {
  Channel c = Mix(true);
  // The last item of cycle 0 starts at 15000, so position 20999 is 5999 ms into it. The next three
  // follow the order of cycle 1.
  Position p = c.At(Epoch(21000 - 1), 3);
  EXPECT_EQ(p.TrackID, "tr_5");
  EXPECT_EQ(p.OffsetMs, 5999);
  EXPECT_THAT(Ids(p.Next), ElementsAre("tr_1", "tr_0", "tr_2"));
  // Two channels built alike agree (no state but the cache).
  EXPECT_EQ(Mix(true).At(Epoch(123456789), 0).OffsetMs, c.At(Epoch(123456789), 0).OffsetMs);
}

TEST(Timeline, OneItemPlaysInEveryCycle) {
  // One item is the edge case of the shuffle, which must make no swap, and of the look-ahead,
  // which enters a new cycle with each item.
  Channel c("ch_one", "One", "", "schedule", true, {{"tr_x", 1000}}, 0, 0);
  for (int64_t ms : {-1, 0, 999, 1000, 5'000'000}) {
    Position p = c.At(Epoch(ms), 2);
    EXPECT_EQ(p.TrackID, "tr_x");
    EXPECT_THAT(Ids(p.Next), ElementsAre("tr_x", "tr_x"));
  }
}

// An in-memory playlist.
struct StringReader final : base::io::Reader {
  explicit StringReader(std::string s) : s(std::move(s)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    // The end is reported by a call of its own after the last bytes, as FdReader does for a file.
    if (pos >= s.size()) return {0, base::io::EOFError()};
    size_t n = std::min(buf.size(), s.size() - pos);
    std::memcpy(buf.data(), s.data() + pos, n);
    pos += n;
    return {n, {}};
  }
  std::string s;
  size_t pos = 0;
};

TEST(Playlist, AbsoluteLinesUnderALinkedRootReadLikeRelativeOnes) {
  testing::TempDir dir;
  fs::create_directories(dir / "real/music");
  fs::create_symlink(dir / "real/music", dir / "link");
  // Both spellings of the folder are given as roots, as PlaylistRows would pass them after
  // resolving the link.
  const std::vector<std::string> roots = {(dir / "link").string(), (dir / "real/music").string()};
  auto safe = [](std::string_view p) {
    return !p.empty() && p.find("..") == std::string_view::npos;
  };
  StringReader relative("a/1.mp3\nb/2.mp3\n");
  // Covers a byte order mark, CRLF endings, comments and a blank line, none of which may count as
  // skipped. The "./" in the second path shows that absolute lines are cleaned before a root is
  // matched.
  StringReader absolute("\xEF\xBB\xBF#EXTM3U\r\n#EXTINF:1,x\r\n" +
                        (dir / "real/music/a/1.mp3").string() + "\r\n\r\n" +
                        (dir / "link/b/./2.mp3").string() + "\r\n");
  Playlist want = ParsePlaylist(relative, roots, safe);
  Playlist got = ParsePlaylist(absolute, roots, safe);
  EXPECT_THAT(got.paths, ElementsAre("a/1.mp3", "b/2.mp3"));
  EXPECT_EQ(got.paths, want.paths);
  EXPECT_EQ(got.skipped, 0);
}

TEST(Playlist, WebAddressesLongLinesAndOutsidersAreSkipped) {
  auto safe = [](std::string_view p) {
    return !p.empty() && p.find("..") == std::string_view::npos;
  };
  // The four skipped lines are the web address, the long line, the path outside the root and the
  // one with "..". The line of spaces is not counted, and the last entry counts without a line
  // feed. After the first read 4069 bytes of the long line are pending, below the buffer limit, so
  // it is rejected as a complete line.
  StringReader r("http://radio.example/x.mp3\n" + std::string(5000, 'x') +
                 "\nafter.mp3\n/elsewhere/y.mp3\n"
                 "../up.mp3\n   \nlast.mp3");
  Playlist p = ParsePlaylist(r, {"/srv/music"}, safe);
  EXPECT_THAT(p.paths, ElementsAre("after.mp3", "last.mp3"));
  EXPECT_EQ(p.skipped, 4);
}

// An MP3 frame at 48 kHz (MPEG-1, 128 kbit/s, stereo).
std::string Frame48k() {
  std::string f = "\xFF\xFB\x94\x64";
  // 144 * 128000 / 48000 = 384 bytes, the length of one such frame.
  f.resize(384, '\0');
  return f;
}

class BuildTest : public ::testing::Test {
 protected:
  BuildTest() : clock_(index::testlib::At(100)) {}
  // The files must exist in music_ beforehand. A failed assertion here leaves only this helper,
  // not the test that called it.
  void Index(std::vector<mpddb::Song> songs) {
    files_.emplace(*music_.guard);
    store_ = std::move(*index::Store::Open(dir_ / "idx", clock_));
    ASSERT_THAT(
        store_->Rebuild(base::Context::Background(), index::testlib::SongsSource(songs), *files_)
            .Err,
        ::sonavel::testing::IsOk());
  }
  Built Run(std::vector<config::Channel> cfg, const paths::Guard* playlists = nullptr) {
    // The lease is declared before the connection, so it is released after it and the revision
    // stays held while Build reads. Null `playlists` stands for a setup without a playlist folder.
    std::optional<index::Lease> l = store_->Acquire();
    auto conn = l->Pool().Get(base::Context::Background());
    const paths::Guard& g = *music_.guard;
    return Build(
        base::Context::Background(), **conn, l->Revision(), {music_.Root().string()}, playlists,
        [&](std::string_view p) { return g.SafeRel(p); }, cfg);
  }
  // Members are destroyed in reverse order, so the store goes before the folder, files and clock
  // it was set up with.
  base::FakeClock clock_;
  index::testlib::Music music_;
  testing::TempDir dir_;
  std::optional<index::GuardFiles> files_;
  std::unique_ptr<index::Store> store_;
};

TEST_F(BuildTest, SourcesBecomeItemsOrReasons) {
  const std::string flac =
      "fLaC" + build::FlacBlock(0, build::StreamInfo(44100, 2), true) + std::string(64, '\0');
  std::vector<mpddb::Song> songs;
  // Writes the file and its database entry together, so the two agree on the path.
  auto add = [&](const std::string& rel, std::vector<std::string> tags, int64_t dur = 2000,
                 const std::string& bytes = index::testlib::Mp3Bytes()) {
    music_.Add(rel, bytes);
    songs.push_back(Song(rel, tags, dur));
  };
  add("Jazz/a.mp3", {"Artist", "Nova"});
  add("Jazz/Live/b.mp3", {"Artist", "Blue"});
  // Shares the prefix "Jazz" with the folder source without lying in it, so a plain prefix match
  // would show up as a third item.
  add("Jazz2/c.mp3", {"Artist", "Nova"});
  add("Mixed/a.mp3", {});
  add("Mixed/b.flac", {}, 2000, flac);
  add("Rates/a.mp3", {});
  // Two files that are each fine for icy mode but differ in sample rate.
  add("Rates/b.mp3", {}, 2000, Frame48k() + Frame48k() + Frame48k());
  // Duration 0 counts as unknown, which leaves this folder without an item.
  add("Silent/a.mp3", {}, 0);
  Index(songs);
  Built b = Run({
      {.ID = "ch_folder", .Name = "F", .Mode = "", .Folder = "/Jazz/"},
      {.ID = "ch_slash", .Name = "S", .Folder = "/"},
      {.ID = "ch_search", .Name = "Q", .Mode = "icy", .Search = "artist:nova"},
      {.ID = "ch_noword", .Name = "N", .Search = "!!"},
      {.ID = "ch_list", .Name = "L", .Playlist = "x.m3u"},
      {.ID = "ch_mixed", .Name = "M", .Mode = "icy", .Folder = "Mixed"},
      {.ID = "ch_rates", .Name = "R", .Mode = "icy", .Folder = "Rates"},
      {.ID = "ch_silent", .Name = "Z", .Folder = "Silent"},
      {.ID = "ch_none", .Name = "0"},
  });
  std::vector<std::string> refused;
  // A channel that is on leaves nothing after the colon. The comparison also checks that results
  // come in configuration order, refused ones included.
  for (const Result& r : b.results) refused.push_back(r.ID + ":" + r.Refused);
  EXPECT_THAT(
      refused,
      ElementsAre("ch_folder:", "ch_slash:folder not valid",
                  "ch_search:", "ch_noword:search has no word", "ch_list:mpd_playlists not set",
                  "ch_mixed:icy mode needs MP3 files with one sample rate and channel count",
                  "ch_rates:icy mode needs MP3 files with one sample rate and channel count",
                  "ch_silent:no playable track with a known duration", "ch_none:no source"));
  auto folder = b.set->Get("ch_folder");
  ASSERT_NE(folder, nullptr);
  // Paths sort by byte value, and the capital "L" of "Live" comes before the small "a".
  EXPECT_THAT(Ids(folder->Items),
              ElementsAre(ids::make("tr_", "Jazz/Live/b.mp3"), ids::make("tr_", "Jazz/a.mp3")));
  EXPECT_EQ(folder->Mode, "schedule");
  auto search = b.set->Get("ch_search");
  ASSERT_NE(search, nullptr);
  // Rate and channel count are filled in because this channel is in icy mode; the schedule channel
  // keeps 0.
  EXPECT_EQ(search->SampleRate, 44100);
  EXPECT_EQ(search->Channels, 2);
  EXPECT_EQ(search->Items.size(), 2u);
  EXPECT_EQ(b.set->List().size(), 2u);
  EXPECT_EQ(b.set->Get("ch_slash"), nullptr);
}

TEST_F(BuildTest, PlaylistEntriesMissingFromTheIndexAreSkipped) {
  music_.Add("a/1.mp3");
  Index({Song("a/1.mp3")});
  testing::TempDir lists;
  lists.Write("x.m3u", "a/1.mp3\na/gone.mp3\nhttp://x/y\n");
  // The playlist folder has a guard of its own, separate from the music root.
  SONAVEL_ASSERT_OK_AND_ASSIGN(paths::Guard pl, paths::New({lists.Path().string()}, {}));
  Built b = Run({{.ID = "ch_list", .Name = "L", .Playlist = "x.m3u"},
                 {.ID = "ch_gone", .Name = "G", .Playlist = "nope.m3u"}},
                &pl);
  // One track is found. The two skipped entries come from different stages: the parser rejects the
  // web address, and the index lookup misses "a/gone.mp3".
  EXPECT_EQ(b.results[0], (Result{"ch_list", 1, 2, ""}));
  // An unreadable playlist refuses its own channel and leaves the other one on.
  EXPECT_EQ(b.results[1].Refused, "playlist file not readable");
}

}  // namespace
}  // namespace sonavel::lanserver::channels
