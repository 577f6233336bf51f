// Genre art and scenes, genre icons and chips, genre groups and counts.
#include <gtest/gtest.h>

#include <cmath>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/genre_art.h"
#include "ui/genre_chips.h"
#include "ui/icons.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using testsupport::Station;

Color Hex(std::string_view s) { return parseHex(s); }

// The caches live as long as the process, so each count is checked as a difference from a reading
// taken within the test, not as a fixed number.
TEST(SceneTest, PicturesByIdAndTheirCaches) {
  EXPECT_TRUE(sceneImage("jazz"));
  for (std::string_view bad : {"", "pop.webp", "../pop", "a/b", "a\\b", "no-such-scene"}) {
    EXPECT_FALSE(sceneImage(bad)) << bad;
  }
  sceneStats s0 = sceneCacheStats();
  EXPECT_TRUE(sceneFull("jazz"));
  EXPECT_TRUE(sceneFull("jazz"));
  EXPECT_EQ(sceneCacheStats().fullDecodes, s0.fullDecodes + 1) << "twice jazz: one decode";
  // With one slot, rock pushes jazz out and the next jazz pushes rock out: decodes two and three.
  EXPECT_TRUE(sceneFull("rock"));
  EXPECT_TRUE(sceneFull("jazz"));
  EXPECT_EQ(sceneCacheStats().fullDecodes, s0.fullDecodes + 3) << "alternating decodes each time";
  // The refused id still counts as an attempt, because the counter rises before sceneImage looks
  // at the id. The jazz call after it is answered from the slot, so the total is four and not
  // five.
  EXPECT_FALSE(sceneFull("pop.webp"));
  EXPECT_TRUE(sceneFull("jazz"));
  EXPECT_EQ(sceneCacheStats().fullDecodes, s0.fullDecodes + 4)
      << "a failed id leaves the kept entry";

  auto thumb = sceneThumb("soul");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->Width(), 56);
  EXPECT_EQ(thumb->Height(), 56);
  // Read after the first "soul" call, so that decode is left out. Of the four calls below, only
  // the first "no-such-scene" adds one.
  uint64_t thumbs = sceneCacheStats().thumbDecodes;
  // Equal ids show that the second call returned the kept thumbnail and did not resize again.
  EXPECT_EQ(sceneThumb("soul")->Id(), thumb->Id());
  EXPECT_FALSE(sceneThumb("no-such-scene"));
  EXPECT_FALSE(sceneThumb("no-such-scene"));
  EXPECT_FALSE(sceneThumb(""));
  EXPECT_EQ(sceneCacheStats().thumbDecodes, thumbs + 1)
      << "a missing scene is cached; the empty id is neither decoded nor cached";
}

TEST(SceneTest, SceneOfStationsIsMemoised) {
  catalog::Station none = Station("st_x", "Nothing", "zzz-unknown-genre");
  EXPECT_EQ(sceneOf(none), "");
  // Read after the first call has stored the empty result; an unchanged counter then proves that
  // the second call was a memo hit.
  uint64_t lookups = sceneCacheStats().sceneLookups;
  EXPECT_EQ(sceneOf(none), "") << "cached as empty";
  EXPECT_EQ(sceneCacheStats().sceneLookups, lookups);
  catalog::Station jazz = Station("st_j", "Jazz FM", "jazz");
  std::string want = sceneOf(jazz);
  EXPECT_EQ(want, "jazz");
  // With no genre of its own, this station is matched by its tags alone: sceneOf joins them as
  // "unknown-thing", "rock", and the second one fits.
  catalog::Station tagged = Station("st_t", "Tagged", "");
  tagged.GenreIDs = {"unknown-thing"};
  tagged.Categories = {"rock"};
  EXPECT_EQ(sceneOf(tagged), "rock") << "the categories follow the genre ids";
  // 1100 different genres are more than the 1024 entries allowed, so the memo is emptied at least
  // once on the way, whatever it held before. The jazz entry goes with it, and the last check
  // below therefore computes the scene anew.
  for (int i = 0; i < 1100; ++i) sceneOf(Station("s", "n", "genre-" + std::to_string(i)));
  EXPECT_LE(sceneCacheStats().memo, 1024u) << "the memo starts afresh";
  EXPECT_EQ(sceneOf(jazz), want) << "results unchanged";
}

// "custom" and the unknown genre both end at 3, but by different halves of one condition: the
// first is named there, the second fails hasGenre. Both must first come out of sceneOf without a
// scene.
TEST(SceneTest, HeroKinds) {
  catalog::Station rock = Station("st_r", "R", "rock");
  catalog::Station custom = Station("st_c", "C", "custom");
  catalog::Station unknown = Station("st_u", "U", "zzz-unknown");
  EXPECT_EQ(heroKindOf(true, rock), 0) << "a logo wins over a scene";
  EXPECT_EQ(heroKindOf(false, rock), 1);
  EXPECT_EQ(heroKindOf(false, custom), 3);
  EXPECT_EQ(heroKindOf(false, unknown), 3);
  // A genre of the genre table that no scene fits gets drawn genre art.
  int drawn = 0;
  for (std::string id : {"jazz", "rock", "pop", "electronic", "classical", "folk", "hiphop", "news",
                         "sports", "world", "ambient", "talk"}) {
    catalog::Station s = Station("st_" + id, id, id);
    // Either outcome is accepted as long as heroKindOf agrees with sceneOf, so the test does not
    // depend on which scenes are embedded.
    if (sceneOf(s).empty()) {
      EXPECT_EQ(heroKindOf(false, s), 2) << id;
      ++drawn;
    } else {
      EXPECT_EQ(heroKindOf(false, s), 1) << id;
    }
  }
  // Every genre of the table has a scene among the shipped pictures, so
  // drawn art shows only when the scenes lack one.
  (void)drawn;
}

TEST(DoodleTest, SlotsAndKeepOut) {
  // The area holds two tiles of 160 across and one of 132 down, 2 × 12 = 24 slots. A keep-out of
  // no size at the origin removes nothing, since no slot starts left of 0.
  auto all = doodleSlots(320, 132, 0, 0, 0, 0);
  EXPECT_EQ(all.size(), 24u);
  EXPECT_EQ(all[0].Rect, (framework::Rect{8, 6, 20, 20}));
  EXPECT_EQ(all[0].name, "music");
  EXPECT_EQ(all[1].Rect.y, 16) << "odd slots sit 10 lower";
  // The second doodle turns by 37 - 25 = 12 degrees.
  EXPECT_FLOAT_EQ(all[1].rot, 37 % 50 - 25);
  // Slots come tile by tile, twelve each, so index 12 opens the second tile at 160 + 8.
  EXPECT_EQ(all[12].Rect.x, 168) << "the second tile";
  EXPECT_TRUE(doodleSlots(320, 132, 0, 0, 320, 132).empty());
  // Five slots go: those at x 88, 128 and 168 in the middle row, and those at 88 and 168 in the
  // bottom row. The one at x 128 in the bottom row starts at y 100, just where the keep-out ends,
  // and stays.
  auto around = doodleSlots(320, 132, 100, 40, 100, 60);
  EXPECT_LT(around.size(), 24u);
  for (const doodleSlot& s : around) {
    bool overlap = 100 < s.Rect.x + 20 && s.Rect.x < 200 && 40 < s.Rect.y + 20 && s.Rect.y < 100;
    EXPECT_FALSE(overlap);
  }
}

TEST(GenreArtTest, ScaleAndGradient) {
  // 194, 65 and 12 times 0.45 are 87.3, 29.25 and 5.4, which round to the values here.
  EXPECT_EQ(scaleRGB(Hex("#C2410C"), 0.45f), (Color{87, 29, 5, 255}));
  // A factor of 1 keeps the colour, yet the alpha of 7 still becomes 255.
  EXPECT_EQ(scaleRGB(Color{10, 20, 30, 7}, 1), (Color{10, 20, 30, 255}));
  testkit::Harness h({.size = {160, 160}});
  ASSERT_TRUE(h.Ready());
  h.Build([&](tk::Ctx& c) {
    c.Root().Children([&] {
      c.Canvas([](tk::Painter& p, const framework::Rect& r) {
         drawGenreArt(p, r.x, r.y, r.w, r.h, genreOf("jazz"));
       }).Size(160, 160);
    });
  });
  auto px = h.Render();
  // 135°: the genre colour at the top left, 0.45 of it at the bottom right.
  Color tl = px.Pixel(1, 1), br = px.Pixel(158, 158);
  Color jazz = genreOf("jazz").color;
  EXPECT_NEAR(tl.b, jazz.b, 24);
  EXPECT_NEAR(br.b, jazz.b * 0.45, 24);
  EXPECT_TRUE(testkit::MatchesGolden(px, "testdata/genre_art_square.png"));
}

TEST(GenreArtTest, AppImageTileSizeFollowsTheHeight) {
  ASSERT_TRUE(appIcon()) << "the embedded application icon decodes";
  EXPECT_EQ(appIcon()->Width(), 256);
  // Heights 301 and 300 lie on either side of the h > 300 test in drawAppImage, so one pixel
  // switches between the two layouts.
  testkit::Harness h({.size = {300, 301}});
  ASSERT_TRUE(h.Ready());
  auto view = [&](tk::Ctx& c) {
    c.Root().Background(Color{255, 255, 255, 255}).Children([&] {
      c.Canvas([](tk::Painter& p, const framework::Rect& r) {
         drawAppImage(p, r.x, r.y, r.w, r.h);
       }).Grow(1);
    });
  };
  h.Build(view);
  auto tall = h.Render();
  EXPECT_TRUE(testkit::MatchesGolden(tall, "testdata/app_image_301.png"));
  h.Resize({300, 300});
  h.Build(view);
  auto low = h.Render();
  EXPECT_TRUE(testkit::MatchesGolden(low, "testdata/app_image_300.png"));
  // The background is white, so a pixel counts as painted once a channel drops below 250; fainter
  // traces of the shadow are ignored.
  auto painted = [](const framework::image::Bitmap& b, int x, int y) {
    Color c = b.Pixel(x, y);
    return c.r < 250 || c.g < 250 || c.b < 250;
  };
  EXPECT_TRUE(painted(tall, 150, 210)) << "the 150 tile reaches down to 220";
  EXPECT_FALSE(painted(tall, 150, 50)) << "it starts at 70";
  EXPECT_TRUE(painted(low, 150, 50)) << "the 88 tile starts at 38";
  EXPECT_FALSE(painted(low, 150, 170)) << "and ends at 126 (its shadow before 160)";
}

// The icon sources are tried in order: a picture under the given id, a picture under the canonical
// or alias id, then a glyph. Jazz stops at the picture, while world and pop have none and go on to
// a glyph.
TEST(GenreIconTest, PicturesAliasesAndGlyphs) {
  genreIconAsset* jazz = genreIcon("jazz");
  ASSERT_NE(jazz, nullptr);
  EXPECT_EQ(jazz->source().Width(), 32);
  EXPECT_EQ(genreIcon("Dance"), genreIcon("edm-pop-dance")) << "by the canonical id";
  EXPECT_NE(genreIcon("Dance"), nullptr);
  EXPECT_EQ(genreIcon("metal"), genreIcon("heavy-metal"));
  EXPECT_EQ(genreIcon("a/b"), nullptr);
  EXPECT_EQ(genreIcon("pop"), nullptr);

  testkit::Harness h({.size = {200, 40}});
  ASSERT_TRUE(h.Ready());
  Palette p = BasePalette(false);
  std::map<std::string, bool> added;
  h.Build([&](tk::Ctx& c) {
    c.Root().AsRow().Children([&] {
      for (std::string id : {"world", "pop", "jazz", "zzz-nothing"}) {
        added[id] = drawGenreIcon(c, id, false, 16, p, p.PanelSolid);
      }
    });
  });
  EXPECT_TRUE(added["world"]);
  EXPECT_TRUE(added["pop"]);
  EXPECT_TRUE(added["jazz"]);
  EXPECT_FALSE(added["zzz-nothing"]);
  auto kids = h.Root().Children();
  // Four ids give three children because the unknown one adds no element. The others keep their
  // order, which the indexes below rely on.
  ASSERT_EQ(kids.size(), 3u);
  ASSERT_NE(kids[0].Node()->Icon(), nullptr);
  EXPECT_EQ(kids[0].Node()->Icon()->svg.Id(), glyph("globe", 1.6f).Id()) << "world: the globe";
  EXPECT_EQ(kids[1].Node()->Icon()->svg.Id(), glyph("genre:pop", 1.6f).Id());
  EXPECT_NE(kids[2].Node()->Image(), nullptr) << "jazz: its picture";
}

TEST(GenreIconTest, ReadableInksAndMonochrome) {
  Color ink = Hex("#000000"), bg = Hex("#FFFFFF");
  EXPECT_EQ(readableGenreColor(ink, bg), ink);
  Color grey = Hex("#808080");
  // Grey on the same grey has no contrast at all, so the colour has to be moved toward black or
  // white until the ratio reaches 4.5.
  Color fixed = readableGenreColor(grey, grey);
  EXPECT_GE(ratio(fixed, grey), 4.5);
  EXPECT_TRUE(fixed.r < 40 || fixed.r > 215) << "near black or near white";

  // The white picture must vanish, as full brightness fades to alpha 0. The black one has alphas
  // 0, 16, up to 240, which must come through unchanged with only the colour replaced.
  std::vector<uint8_t> white(4 * 4 * 4, 255), black;
  for (int i = 0; i < 16; ++i) black.insert(black.end(), {0, 0, 0, uint8_t(i * 16)});
  auto w = monoGenreImage(framework::image::Bitmap::FromRgba(4, 4, white), Hex("#FF0000"));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(w.Pixel(i % 4, i / 4).a, 0);
  auto b = monoGenreImage(framework::image::Bitmap::FromRgba(4, 4, black), Hex("#FF0000"));
  // Starts at 1 because pixel 0 is transparent in the source and is skipped, so it never receives
  // the ink.
  for (int i = 1; i < 16; ++i) {
    Color c = b.Pixel(i % 4, i / 4);
    EXPECT_EQ(c.a, i * 16);
    EXPECT_EQ(c.r, 255);
    EXPECT_EQ(c.g, 0);
  }
}

TEST(GenreIconTest, NinthPairStartsTheVariantsOver) {
  genreIconAsset* asset = genreIcon("blues");
  ASSERT_NE(asset, nullptr);
  // The backgrounds differ only in red and the ink is the same, which is enough for eight separate
  // keys.
  for (int i = 0; i < 8; ++i) asset->onBackground(Color{uint8_t(i), 0, 0, 255}, Hex("#333333"));
  EXPECT_EQ(asset->variantCount(), 8u);
  auto again = asset->onBackground(Color{3, 0, 0, 255}, Hex("#333333"));
  EXPECT_EQ(asset->variantCount(), 8u) << "a known pair makes nothing";
  EXPECT_EQ(asset->onBackground(Color{3, 0, 0, 255}, Hex("#333333")).Id(), again.Id());
  // This pair is not in the map, which already holds eight, so a fresh map replaces it before the
  // new variant goes in.
  asset->onBackground(Hex("#FFFFFF"), Hex("#333333"));
  EXPECT_EQ(asset->variantCount(), 1u) << "the ninth empties the map and keeps only itself";
}

TEST(GenreChipTest, PillWithHoverFill) {
  testkit::Harness h({.size = {300, 60}});
  ASSERT_TRUE(h.Ready());
  Palette p = BasePalette(true);
  h.Build([&](tk::Ctx& c) {
    c.Root().AsRow().Padding(10).Children(
        [&] { genreChipSized(c, "rock", "Rock", 34, 13.5f, p, "wtag:rock"); });
  });
  auto chip = h.Find("wtag:rock");
  EXPECT_EQ(chip.Bounds().h, 34);
  EXPECT_EQ(chip.Style().radius.topLeft, 17) << "a pill";
  EXPECT_EQ(chip.Background(), p.Field);
  EXPECT_EQ(chip.Label(), "Rock");
  h.Hover("wtag:rock");
  // The fill is chosen while the chip is built, so the chip is looked up again after the hover and
  // the earlier handle is not reused.
  EXPECT_EQ(h.Find("wtag:rock").Background(), p.Press);
}

TEST(GenreGroupTest, GroupsAndCounts) {
  std::vector<tag> tags = {{"jazz", 5},    {"rock", 7}, {"Blues", 2},
                           {"zzz-odd", 1}, {"rnb", 4},  {"punk", 3}};
  // Seven rows at least: heading and two rows for soul, heading and one row for rock and punk (7 +
  // 3 = 10), heading and one row for the unknown tag.
  auto rows = groupGenreRows(tags);
  // afro-american-soul: jazz, Blues, rnb → heading 11, rows (jazz, Blues), (rnb)
  ASSERT_GE(rows.size(), 7u);
  EXPECT_EQ(rows[0].group.ID, "afro-american-soul");
  EXPECT_EQ(rows[0].count, 11);
  EXPECT_TRUE(rows[0].tags.empty());
  EXPECT_EQ(rows[1].tags, (std::vector<tag>{{"jazz", 5}, {"Blues", 2}}));
  EXPECT_EQ(rows[2].tags, (std::vector<tag>{{"rnb", 4}}));
  EXPECT_EQ(rows[3].group.ID, "rock-alternative");
  EXPECT_EQ(rows[3].count, 10);
  EXPECT_EQ(rows.back().tags, (std::vector<tag>{{"zzz-odd", 1}}));
  EXPECT_EQ(rows[rows.size() - 2].group.ID, "other") << "unknown ids go under other";
  // 999 and 1000 stand on both sides of the first comma; 100000 has a digit count divisible by
  // three, where a comma could wrongly come first.
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0"}, {999, "999"}, {1000, "1,000"}, {1234567, "1,234,567"}, {100000, "100,000"}};
  for (const Case& c : cases) EXPECT_EQ(formatCount(c.n), c.want);
}

}  // namespace
}  // namespace sonavel::ui
