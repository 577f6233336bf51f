// The skin widget bridge, the LAN stand-in, and the off-thread decodes
// behind logos, hues and covers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "framework/testkit/encode.h"
#include "ui/genre_art.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using testsupport::FakeCommands;
using testsupport::Station;

// Fills a w by h picture with one colour, four bytes per pixel in RGBA order, and returns it
// encoded.
artwork::Bytes Png(int w, int h, Color c) {
  std::vector<uint8_t> px;
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {c.r, c.g, c.b, c.a});
  auto png = testkit::EncodePng(w, h, px);
  return artwork::Bytes(std::string(png.begin(), png.end()));
}

// Runs decode jobs only when the test says so.
struct ManualRunner {
  std::vector<std::function<void()>> jobs;
  // The returned function holds a pointer to this object, so it must not be called once the object
  // is gone or has been moved.
  decodeCache::Runner Runner() {
    return [this](std::function<void()> j) { jobs.push_back(std::move(j)); };
  }
  void RunAll() {
    // The queue is emptied before the jobs run, so a job that queues another doesn't change the
    // vector being walked. The new job waits for the next RunAll.
    auto js = std::exchange(jobs, {});
    for (auto& j : js) j();
  }
};

TEST(LanStandInTest, TracksAndChannels) {
  app::Model m;
  m.Playback.Kind = playback::ContentKind::kLanTrack;
  m.Playback.Track.ID = "tr_abc";
  m.Playback.Track.Title = "Song";
  lanStandIn(m);
  ASSERT_TRUE(m.Current);
  EXPECT_EQ(m.Current->ID, "lan:track:tr_abc");
  EXPECT_EQ(m.Current->Name, "Song");
  m.Current.reset();
  m.Playback.Track.Album = "Album";
  lanStandIn(m);
  EXPECT_EQ(m.Current->Name, "Album") << "the first non-empty of album and title";

  app::Model ch;
  ch.Playback.Kind = playback::ContentKind::kLanChannel;
  ch.Playback.Channel.ID = "ch_jazz";
  ch.Playback.Channel.Name = "Jazz channel";
  ch.Playback.Track.Title = "So What";
  ch.Playback.Track.Artist = "Miles Davis";
  lanStandIn(ch);
  EXPECT_EQ(ch.Current->ID, "lan:channel:ch_jazz");
  EXPECT_EQ(ch.Current->Name, "Jazz channel");
  EXPECT_EQ(ch.Playback.Title, "Miles Davis - So What");

  app::Model kept;
  kept.Current = Station("st_1", "Radio");
  kept.Playback.Kind = playback::ContentKind::kLanTrack;
  lanStandIn(kept);
  EXPECT_EQ(kept.Current->ID, "st_1") << "a current station stays";
  // A default model plays nothing from the LAN, so no station is made up for it.
  app::Model station;
  lanStandIn(station);
  EXPECT_FALSE(station.Current);
}

TEST(SkinStationsTest, NamesAndOrder) {
  app::Model m;
  catalog::Station a = Station("st_a", "Radio A");
  a.Names = {{"ru", "Радио А"}, {"en", "Radio A (en)"}};
  catalog::Station b = Station("st_b", "Radio B");
  catalog::Station c = Station("st_c", "Radio C");
  c.Names = {{"en", "Radio C English"}};
  m.Stations = app::SharedList<catalog::Station>({a, b, c});
  // The order differs from the station list on purpose of the check: results must follow the
  // favourites, not the catalog.
  m.Favorites = app::SharedList<std::string>({"st_c", "st_gone", "st_a", "st_b"});
  m.FavoriteNames["st_b"] = {"My B", "Radio B", true};
  m.FavoriteNames["st_a"] = {"Stored A", "Radio A", false};
  m.Current = b;
  // The hook reads m by reference, so later changes to m reach the same panel on its next call.
  Panel panel([&] { return m; }, nullptr);
  // The names are stored under "ru", so this also checks that a locale such as "ru_RU" is reduced
  // to the language code before the lookup.
  auto ru = panel.SkinStations("ru_RU");
  ASSERT_EQ(ru.size(), 3u) << "a favourite no longer in the list is skipped";
  EXPECT_EQ(ru[0].Name, "Radio C English") << "no Russian name: the English one";
  EXPECT_EQ(ru[1].Name, "Радио А") << "a stored name that is not custom: the catalog's";
  EXPECT_EQ(ru[2].Name, "My B") << "a user's rename in every language";
  EXPECT_TRUE(ru[2].Current);
  EXPECT_FALSE(ru[0].Current);
  EXPECT_EQ(panel.SkinStations("en")[2].Name, "My B");
  catalog::Station plain = Station("st_p", "Plain Name");
  m.Stations = app::SharedList<catalog::Station>({plain});
  m.Favorites = app::SharedList<std::string>({"st_p"});
  // The station has neither a Korean nor an English name, so the lookup ends at its plain Name.
  EXPECT_EQ(panel.SkinStations("ko")[0].Name, "Plain Name");
  EXPECT_TRUE(SkinStations(nullptr, "en").empty());
}

TEST(SkinSelectTest, NeedsACommandObject) {
  Panel none(nullptr, nullptr);
  none.SkinSelect("st_1");  // nothing happens, nothing breaks
  SkinSelect(nullptr, "st_1");
  FakeCommands cmd;
  Panel panel(nullptr, &cmd);
  SkinSelect(&panel, "st_1");
  EXPECT_THAT(cmd.calls, ElementsAre("Select st_1"));
}

TEST(SkinCoverTest, CoverLogoSceneOrder) {
  app::Model m;
  Panel panel([&] { return m; }, nullptr);
  ManualRunner run;
  // With manual runners no decode happens until RunAll, which lets the test look at the state
  // before and after a picture lands.
  panel.coverCache().setRunner(run.Runner());
  panel.logoCache().setRunner(run.Runner());
  EXPECT_FALSE(panel.SkinCover()) << "no station, no cover";
  EXPECT_FALSE(SkinCover(nullptr));
  // A LAN track without a current station still shows its cover.
  m.Playback.Kind = playback::ContentKind::kLanTrack;
  // m.Current stays empty here. The station is made up inside SkinCover, on its own copy of the
  // model.
  m.Playback.Track.ID = "tr_1";
  artwork::Image cover;
  cover.Level = artwork::Level::Cover;
  cover.Data = Png(8, 8, Color{200, 30, 30, 255});
  cover.Hash = "c1";
  panel.Cover = [&] { return cover; };
  EXPECT_FALSE(panel.SkinCover()) << "pending: a frame never waits";
  run.RunAll();
  auto bm = panel.SkinCover();
  ASSERT_TRUE(bm);
  // The widths tell the sources apart: the cover is 8 pixels wide, the logo below 16.
  EXPECT_EQ(bm->Width(), 8);
  // A station with a logo and no cover: the logo.
  panel.Cover = nullptr;
  m.Playback.Kind = playback::ContentKind::kStation;
  m.Current = Station("st_1", "Rock FM", "rock");
  panel.Logo = [](const catalog::Station&) { return Png(16, 16, Color{0, 0, 255, 255}); };
  // This call also queues the logo's decode, and the RunAll that follows completes it.
  EXPECT_TRUE(panel.SkinCover()) << "no logo yet: the rock scene";
  run.RunAll();
  ASSERT_TRUE(panel.SkinCover());
  EXPECT_EQ(panel.SkinCover()->Width(), 16) << "the logo once decoded";
  // No logo: the genre scene of the station; none without one.
  panel.Logo = nullptr;
  // The logo was decoded earlier, yet with the hook gone the scene is shown again.
  auto scene = panel.SkinCover();
  ASSERT_TRUE(scene);
  // Equal Ids show that this is the rock scene itself and not just some picture.
  EXPECT_EQ(scene->Id(), sceneFull("rock")->Id());
  m.Current = Station("st_2", "Mine", "custom");
  EXPECT_FALSE(panel.SkinCover());
}

TEST(DecodeCacheTest, FramesNeverWaitAndBadBytesDecodeOnce) {
  ManualRunner run;
  decodeCache cache(200, true);
  cache.setRunner(run.Runner());
  std::atomic<int> wakes{0};
  cache.setWake([&] { ++wakes; });
  int asked = 0;
  artwork::Bytes bytes;
  // The hook reads bytes by reference, so assigning to it later plays the part of a picture that
  // arrives between two frames.
  auto hook = [&] {
    ++asked;
    return bytes;
  };
  EXPECT_FALSE(cache.get("st_1", hook)) << "no bytes yet";
  // The counter follows decodes handed to the runner, not calls to get: two calls without bytes
  // leave it at zero.
  EXPECT_EQ(cache.started(), 0u);
  EXPECT_FALSE(cache.get("st_1", hook)) << "asked again: nothing was cached";
  EXPECT_EQ(asked, 2);
  bytes = artwork::Bytes("not an image at all");
  EXPECT_FALSE(cache.get("st_1", hook));
  EXPECT_EQ(cache.pending(), 1u);
  EXPECT_FALSE(cache.get("st_1", hook)) << "pending: no second decode";
  EXPECT_EQ(cache.started(), 1u);
  run.RunAll();
  EXPECT_EQ(wakes, 1) << "a landed decode asks for a frame";
  auto d = cache.get("st_1", hook);
  // The outer value says that a decode has landed, the bitmap inside it whether the bytes were a
  // picture. Keeping the failed result is what stops a new decode on each frame.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->bitmap) << "corrupt bytes land as none";
  cache.get("st_1", hook);
  EXPECT_EQ(cache.started(), 1u) << "and are never decoded again";
}

TEST(DecodeCacheTest, HugePicturesAreNeverDecoded) {
  // A PNG whose header claims 4097 × 4097 (over 16,777,216 pixels).
  auto png = testkit::EncodePng(1, 1, {255, 0, 0, 255});
  std::string b(png.begin(), png.end());
  // PNG stores numbers with the high byte first, so 4097, or 0x1001, is written as the bytes 00 00
  // 10 01.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (24 - 8 * i)) & 0xFF);
  };
  // The width sits at byte 16, after the 8-byte signature and the length and type of the header
  // chunk, 4 bytes each. The height follows at 20. The claimed size is 16,785,409 pixels.
  put32(16, 4097);
  put32(20, 4097);
  decoded d = decodeBytes(artwork::Bytes(b), true);
  EXPECT_FALSE(d.bitmap);
  EXPECT_FALSE(d.hueOK);
  decoded ok = decodeBytes(Png(64, 64, Color{255, 0, 0, 255}), true);
  ASSERT_TRUE(ok.bitmap);
  EXPECT_TRUE(ok.hueOK);
  EXPECT_NEAR(ok.hue, 5, 1e-9);
}

TEST(DecodeCacheTest, LogoHuesAndPaletteFollowTheLanding) {
  Panel panel(nullptr, nullptr);
  ManualRunner run;
  panel.logoCache().setRunner(run.Runner());
  std::atomic<int> redraws{0};
  panel.Redraw = [&] { ++redraws; };
  catalog::Station s = Station("st_1", "Red FM", "jazz");
  panel.Logo = [](const catalog::Station&) { return Png(64, 64, Color{255, 0, 0, 255}); };
  // Asking for the palette already needs the logo's hue, and until the decode lands the genre's
  // colours stand in for it.
  EXPECT_EQ(panel.palette(&s, true, nullptr), GenrePalette("jazz", true)) << "no hue yet";
  EXPECT_FALSE(panel.logoBitmap(s));
  run.RunAll();
  // The palette and the bitmap were both asked for before the run, yet one landing gives one
  // redraw.
  EXPECT_EQ(redraws, 1);
  // Pure red comes out as hue 5, the same value the direct decode test expects.
  EXPECT_EQ(panel.palette(&s, true, nullptr), HuePalette(true, 5));
  EXPECT_TRUE(panel.logoBitmap(s));
  catalog::Station ep = Station("episode:1", "Episode", "talk");
  EXPECT_FALSE(panel.logoBitmap(ep)) << "episodes get their art elsewhere";
}

TEST(DecodeCacheTest, TheCoverStaysUntilTheNextLands) {
  Panel panel(nullptr, nullptr);
  ManualRunner run;
  panel.coverCache().setRunner(run.Runner());
  artwork::Image img;
  img.Level = artwork::Level::Cover;
  img.Data = Png(8, 8, Color{10, 10, 10, 255});
  img.Hash = "a";
  EXPECT_FALSE(panel.coverBitmap(img));
  run.RunAll();
  auto first = panel.coverBitmap(img);
  ASSERT_TRUE(first);
  // The new picture differs in width as well as in hash, so 8 or 12 shows which cover is on
  // screen.
  img.Data = Png(12, 12, Color{90, 10, 10, 255});
  img.Hash = "b";
  auto during = panel.coverBitmap(img);
  ASSERT_TRUE(during);
  EXPECT_EQ(during->Id(), first->Id()) << "the previous cover stays while decoding";
  run.RunAll();
  EXPECT_EQ(panel.coverBitmap(img)->Width(), 12);
  // Only the level changes while data and hash stay, so the decoded cover must be refused for its
  // level alone.
  img.Level = artwork::Level::Logo;
  EXPECT_FALSE(panel.coverBitmap(img)) << "not a cover: cleared";
}

}  // namespace
}  // namespace sonavel::ui
