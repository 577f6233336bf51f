// The genre collage: the card's checks and parts, percentages, seed, texts
// in both languages, the painting kit's edge cases, and whole collages
// (deterministic, golden in English and Russian).
#include "ui/share_genre.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

#include "framework/image/decode.h"
#include "framework/testkit/golden.h"
#include "ui/share_genre_paint.h"

namespace sonavel::ui {
namespace {

namespace image = framework::image;
using ::testing::ElementsAre;

// One minute in nanoseconds, the unit of every genre and total time here.
constexpr int64_t kMin = 60'000'000'000;

// The title is valid and the counters stay zero, so a card fails only through the genres, the
// total or a field the test changes afterwards.
genreCard cardOf(std::vector<genreTime> g, int64_t total) {
  genreCard c;
  c.Title = "My week on the air";
  c.Total = total;
  c.Genres = std::move(g);
  return c;
}

std::vector<std::string> ids(const std::vector<genreTime>& parts) {
  std::vector<std::string> out;
  // Whole minutes only: the division drops anything below kMin, so parts of a few nanoseconds
  // would all read 0.
  for (const genreTime& p : parts) out.push_back(p.ID + "=" + std::to_string(p.Nanos / kMin));
  return out;
}

TEST(GenreCardTest, PartsAndPercents) {
  // Three genres tie at 10 minutes for the last place. Ambient takes it although jazz comes first
  // in the input, so input order must not decide. Jazz and blues make up other = 20, and since the
  // genres fill the whole total there is no unknown part.
  auto p = genreCardParts(cardOf({{"jazz", "", "", 10 * kMin},
                                  {"rock", "", "", 40 * kMin},
                                  {"ambient", "", "", 10 * kMin},
                                  {"pop", "", "", 30 * kMin},
                                  {"blues", "", "", 10 * kMin}},
                                 100 * kMin));
  ASSERT_TRUE(p.has_value()) << p.error().Text();
  EXPECT_THAT(ids(*p), ElementsAre("rock=40", "pop=30", "ambient=10", "other=20"));
  EXPECT_THAT(genreCardPercents(*p, 100 * kMin), ElementsAre(40, 30, 10, 20));
  EXPECT_EQ((*p)[0].Name, "rock") << "an empty name becomes the ID";

  auto thirds =
      genreCardParts(cardOf({{"a", "A", "", 1}, {"b", "B", "", 1}, {"c", "C", "", 1}}, 3));
  ASSERT_TRUE(thirds.has_value());
  // Each share is 33.3%, and rounding down would add up to 99. The missing point goes to the first
  // part, so the legend still totals 100.
  EXPECT_THAT(genreCardPercents(*thirds, 3), ElementsAre(34, 33, 33));

  // Listening time without genres: one unknown part; a zero-time genre passes unseen.
  auto unknown = genreCardParts(cardOf({{"a", "A", "", 0}}, 5 * kMin));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_THAT(ids(*unknown), ElementsAre("unknown=5"));
  EXPECT_THAT(genreCardPercents(*unknown, 5 * kMin), ElementsAre(100));
  // A card without time or genres is valid and has no parts, rather than being an error.
  auto none = genreCardParts(cardOf({}, 0));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // Huge times do not overflow the percentages.
  auto big = genreCardParts(cardOf({{"a", "A", "", INT64_MAX / 3}}, INT64_MAX / 2));
  ASSERT_TRUE(big.has_value());
  // The genre has 66.7% of the total and the unknown rest 33.3%. Multiplying these times by 100 in
  // int64_t would overflow.
  EXPECT_THAT(genreCardPercents(*big, INT64_MAX / 2), ElementsAre(67, 33));
}

TEST(GenreCardTest, EveryCardError) {
  struct row {
    genreCard c;
    const char* want;
  };
  genreCard neg = cardOf({}, 10);
  neg.StationCount = -1;
  genreCard many = cardOf({}, 1000);
  // The IDs are distinct and the 513 ns fit into the total of 1000, so the number of genres is the
  // only thing left to refuse.
  for (int i = 0; i < 513; ++i) many.Genres.push_back({"g" + std::to_string(i), "", "", 1});
  genreCard title = cardOf({}, 1);
  // A tab is a control character, which a title may not contain.
  title.Title = "bad\ttitle";
  genreCard longTitle = cardOf({}, 1);
  // Despite the variable's name, it is the period label that is too long here; the title stays
  // valid.
  longTitle.PeriodLabel = std::string(161, 'x');
  // The IDs "other" and "unknown" are refused because genreCardParts uses them for its own parts.
  // The 101 and 81 character strings test the length of ID, scene and name, and \xff is not valid
  // UTF-8. In the last row each genre fits into 5, but together they come to 6.
  const row rows[] = {
      {neg, "negative statistics"},
      {many, "too many genres"},
      {title, "invalid title or period label"},
      {longTitle, "invalid title or period label"},
      {cardOf({{"other", "", "", 1}}, 5), "invalid or duplicate genre \"other\""},
      {cardOf({{"unknown", "", "", 1}}, 5), "invalid or duplicate genre \"unknown\""},
      {cardOf({{"", "", "", 1}}, 5), "invalid or duplicate genre \"\""},
      {cardOf({{"a", "", "", 1}, {"a", "", "", 1}}, 5), "invalid or duplicate genre \"a\""},
      {cardOf({{"a", "", "", -1}}, 5), "invalid or duplicate genre \"a\""},
      {cardOf({{std::string(101, 'a'), "", "", 1}}, 5), "invalid genre label"},
      {cardOf({{"a", "", std::string(101, 's'), 1}}, 5), "invalid genre label"},
      {cardOf({{"a", std::string(81, 'n'), "", 1}}, 5), "invalid genre label"},
      {cardOf({{"a", "\xff", "", 1}}, 5), "invalid genre label"},
      {cardOf({{"a", "", "", 3}, {"b", "", "", 3}}, 5), "genre time exceeds listening time"},
  };
  for (const row& r : rows) {
    auto p = genreCardParts(r.c);
    ASSERT_FALSE(p.has_value()) << r.want;
    // The whole text is compared, so a card refused for a different reason than the intended one
    // fails too.
    EXPECT_EQ(p.error().Text(), r.want);
  }
}

TEST(GenreCardTest, SeedLabelsAndWords) {
  std::vector<UsageDay> week;
  for (const char* d : {"2025-03-03", "2025-03-05", "2025-03-09"}) week.push_back({d});
  // The seed is pinned to a number because every random choice of the picture follows from it:
  // another way of computing it would change the collage of an unchanged report.
  EXPECT_EQ(genreCardSeed("week", week), 0xfb8f190c29156536ull);
  EXPECT_NE(genreCardSeed("month", week), genreCardSeed("week", week));
  // The two days lie in different years, so both dates carry the year; within one year it is left
  // out.
  std::vector<UsageDay> turn = {{"2025-12-29"}, {"2026-01-04"}};
  EXPECT_EQ(usagePeriodLabel(false, turn), "Dec 29 2025 — Jan 4 2026");
  EXPECT_EQ(usagePeriodLabel(true, turn), "29 декабря 2025 — 4 января 2026");
  // A single day gives one date without a dash.
  EXPECT_EQ(usagePeriodLabel(false, {{"2025-03-05"}}), "Mar 5");
  EXPECT_EQ(usagePeriodLabel(false, {{"2025-03-01"}, {"2025-03-05"}}), "Mar 1 — Mar 5");
  EXPECT_EQ(usagePeriodLabel(false, {}), "");
  // Text that is not a date comes back unchanged.
  EXPECT_EQ(gcDate("soon", false, true), "soon");
  // The language has to be exactly "ru", alone or before a region: upper case does not match, nor
  // does a longer word that starts with it.
  EXPECT_TRUE(genreCardRussian("ru_RU"));
  EXPECT_TRUE(genreCardRussian("ru"));
  EXPECT_FALSE(genreCardRussian("RU"));
  EXPECT_FALSE(genreCardRussian("rus"));
  // 121 s is two minutes and one second, and the rest is dropped. Seconds are shown only below a
  // minute, as in the next check.
  EXPECT_EQ(gcDuration(121'000'000'000, false), "2 minutes");
  EXPECT_EQ(gcDuration(1'000'000'000, false), "1 second");
  EXPECT_EQ(gcDuration(21 * kMin, true), "21 минута");
  // 187 = 3 × 60 + 7. Beside hours the minutes are padded to two digits, and 00 is still written
  // out.
  EXPECT_EQ(gcDuration(187 * kMin, false), "3 hours 07 min");
  EXPECT_EQ(gcDuration(60 * kMin, true), "1 час 00 мин");
  struct row {
    int64_t n;
    const char* want;
  };
  // The last digit picks the form, as in 21, 22 and 104, except that 11, 12 and 114 take the many
  // form although they end in 1, 2 and 4.
  for (row r : {row{1, "трек"}, row{22, "трека"}, row{11, "треков"}, row{12, "треков"},
                row{21, "трек"}, row{5, "треков"}, row{104, "трека"}, row{114, "треков"}})
    EXPECT_EQ(gcPlural(r.n, true, "трек", "трека", "треков"), r.want) << r.n;
  EXPECT_EQ(gcPlural(1, false, "track", "", "tracks"), "track");
  EXPECT_EQ(gcPlural(0, false, "track", "", "tracks"), "tracks");
  // The text has 11 characters but 16 bytes in UTF-8, so the pair of limits shows that characters
  // are counted.
  EXPECT_TRUE(gcCleanText("Jazz · Блюз", 11));
  EXPECT_FALSE(gcCleanText("Jazz · Блюз", 10));
  EXPECT_FALSE(gcCleanText("a\x7f", 10));
  // The two bytes are valid UTF-8 for a control character above ASCII, which must be refused like
  // \x7f.
  EXPECT_FALSE(gcCleanText("a\xc2\x85", 10)) << "U+0085";
}

TEST(CollagePainterTest, NoiseMixAndEdges) {
  // At whole coordinates the smoothed fractions are 0, so only the corner's own hash is left, for
  // negative coordinates too.
  for (int64_t x : {-3, 0, 7})
    for (int64_t y : {-1, 0, 12})
      EXPECT_DOUBLE_EQ(gcValue(9, double(x), double(y)), gcHash(x, y, 9));
  // Continuous across a lattice line.
  EXPECT_NEAR(gcValue(9, 2 - 1e-9, 0.5), gcValue(9, 2 + 1e-9, 0.5), 1e-6);
  const rgba8 a{10, 20, 30, 40}, b{200, 100, 0, 0};
  // t is clamped at both ends, and the result is opaque although the inputs have alpha 40 and 0.
  EXPECT_EQ(gcMix(a, b, -1), (rgba8{10, 20, 30, 255}));
  EXPECT_EQ(gcMix(a, b, 2), (rgba8{200, 100, 0, 255}));
  const rgba8 under{1, 2, 3}, top{250, 240, 230};
  int asked = 0;
  auto topFn = [&] {
    ++asked;
    return top;
  };
  EXPECT_EQ(gcTornBlend(77, under, 5, 5, topFn, 1, 120.5), top);
  EXPECT_EQ(gcTornBlend(77, under, 5, 5, topFn, 1, -120.5), under);
  for (int x = 0; x < 200; x += 7)
    for (int y = 0; y < 200; y += 11) {
      // The noise moves the distance by at most 9 + 3.5 + 0.5 = 13. From -60 that reaches -47 at
      // most, short of the ink shade that begins at -46.
      EXPECT_EQ(gcTornBlend(77, under, x, y, topFn, 1, -60), under);
      // From 90 the distance stays at 77 or more, past the widest coloured band (62) and the
      // widest fade (30.8), so the top colour comes through unmixed.
      EXPECT_EQ(gcTornBlend(77, under, x, y, topFn, 1, 90), top);
    }
  // 120 still goes through the ragged computation (its noise is read);
  // 120.5 does not.
  struct counted {
    gcTornDirect d{77};
    int reads = 0;
    // Each read is counted and passed on to the real fields, so the blend takes the same path as
    // with gcTornDirect.
    double operator()(int j, int x, int y) { return ++reads, d(j, x, y); }
    double hash(int x, int y) { return ++reads, d.hash(x, y); }
  } noise;
  (void)gcTornBlendOf(noise, under, 5, 5, topFn, 1, 120);
  EXPECT_GT(noise.reads, 0);
  noise.reads = 0;
  EXPECT_EQ(gcTornBlendOf(noise, under, 5, 5, topFn, 1, 120.5), top);
  EXPECT_EQ(noise.reads, 0);
  asked = 0;
  (void)gcTornBlend(77, under, 5, 5, topFn, 1, -100);
  // At -100 the blend returns the colour below before it reaches top(), even with the largest
  // noise shift.
  EXPECT_EQ(asked, 0) << "the top colour is asked for only when needed";
}

// The collage's row tables give gcValue's numbers exactly, for every axis
// kind and rows taken in any order; so do the torn edges drawn with them.
TEST(CollagePainterTest, TabulatedNoiseIsGcValueExactly) {
  // The order matters here: neighbouring rows share a lattice row and reuse its hashes, 7 comes
  // twice, and the steps from 41 to 7 and 199 to 0 go back, so stale corners have to be hashed
  // again.
  const int rows[] = {0, 1, 2, 3, 40, 41, 7, 7, 199, 0, 1349};
  for (gcAxis ax : {gcAxis{38}, gcAxis{4.5}, gcAxis{1.3}, gcAxis{2.5}, gcAxis{0.8, true}})
    for (gcAxis ay : {gcAxis{14}, gcAxis{1.3}, gcAxis{0.8, true}}) {
      gcNoise n(0xfeed, ax, ay, 1080);
      for (int y : rows) {
        n.row(y);
        // Doubles are compared for equality, not closeness, since the tables must give the same
        // bits. The step of 13 keeps the run short and still reaches many lattice columns.
        for (int x = 0; x < 1080; x += 13) ASSERT_EQ(n.at(x), gcValue(0xfeed, ax(x), ay(y))) << x;
      }
    }
  const rgba8 under{30, 60, 90}, top{240, 200, 10};
  gcTornNoise table(0x5eed, 1080);
  const gcTornDirect direct{0x5eed};
  for (int y : rows) {
    // The table has to be moved to y first; the direct source takes y with every call.
    table.row(y);
    for (int x = 0; x < 1080; x += 7)
      for (double e : {-40.0, -12.5, -1.0, 0.3, 1.5, 9.0, 35.0, 70.0}) {
        auto topFn = [&] { return top; };
        // The distances run from well below the edge to beyond the coloured band, so the
        // comparison covers the shade, the fringe on both sides of zero and the plain top colour.
        // Adding x % 3 varies them between columns.
        ASSERT_EQ(gcTornBlendOf(table, under, x, y, topFn, 0.6, e + x % 3),
                  gcTornBlend(direct.s, under, x, y, topFn, 0.6, e + x % 3))
            << x << "," << y << " at " << e;
      }
  }
}

TEST(CollagePainterTest, CoverCropsAndGrades) {
  // A tall picture into a wide rectangle: cropped top and bottom, centred.
  std::vector<uint8_t> px(4 * 10 * 40, 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 10; ++x) {
      uint8_t* p = &px[(size_t(y) * 10 + size_t(x)) * 4];
      p[0] = uint8_t(y < 15 || y >= 25 ? 255 : 0);  // red outside the middle band
      p[3] = 255;
    }
  // The target is square, so the crop is 10 × 10 from row 15, exactly the band without red. A crop
  // that was not centred would bring red rows into the result.
  rgbaImage c = gcCover(Bitmap::FromRgba(10, 40, px), 20, 20);
  ASSERT_EQ(c.w, 20);
  EXPECT_EQ(c.px[(size_t(10) * 20 + 10) * 4], 0);
  // Without a picture the layer is one flat colour, the same at every point.
  gcLayer flat = newGCLayer(0, 0, 10, 10, nullptr, {0xEC, 0xA6, 0x3A});
  EXPECT_FALSE(flat.img.has_value());
  EXPECT_EQ(flat.at(3, 3), gcMix(kGCInk, {0xEC, 0xA6, 0x3A}, 0.45));
}

TEST(CollagePainterTest, TextPassesAndFitting) {
  ASSERT_TRUE(gcLoadFonts().has_value());
  rgbaImage canvas{400, 200, std::vector<uint8_t>(400 * 200 * 4, 255)};
  genrePainter p(canvas);
  p.text({"Jazz", 20, 100, 40, 0, kGCCream, "bolditalic", 0, true, true});
  // The shadow and its ring make 21 passes, the text's own ring 20 and the text itself 1.
  EXPECT_EQ(p.passes(), 42);
  const double w = p.width("Jazz", "regular", 40);
  // Widths come from unhinted advances, so half the size gives half the width up to rounding.
  EXPECT_NEAR(p.width("Jazz", "regular", 20), w / 2, 1.0);
  EXPECT_FALSE(p.err().has_value());
}

base::Result<std::string> collage(const char* locale, const char* period, int preview) {
  UsageReport r;
  for (const char* d : {"2025-12-29", "2025-12-31", "2026-01-04"}) r.Days.push_back({d});
  r.PlayTimeNanos = 187 * kMin;
  r.Values = {123456789, 187 * 60, 22, 5, 4};
  // The genres add up to 170 of the 187 minutes, so the collage has an unknown part of 17, and
  // pop, the fourth genre, goes into other.
  r.Genres = {{"jazz", "Jazz", "Джаз", "jazz", 80 * kMin},
              {"rock", "Rock", "Рок", "rock", 50 * kMin},
              {"ambient", "Ambient", "Эмбиент", "ambient", 30 * kMin},
              {"pop", "Pop", "Поп", "pop", 10 * kMin}};
  return RenderUsageShare(base::Context::Background(), r,
                          {.Period = period,
                           .Metric = "time",
                           .Locale = locale,
                           .Template = "genres",
                           .PreviewWidth = preview});
}

// The collage's own scene sets, at their two sizes; a key that could name
// another file gives none, and a scene missing from both sets gives none.
TEST(GenreCollageTest, SceneSetsAtTheirSizes) {
  auto small = sceneSmall("jazz");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->Width(), 640);
  EXPECT_THAT(small->Height(), ::testing::AnyOf(360, 361));
  auto large = sceneLarge("jazz");
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->Width(), 1672);
  // At 16:9 a width of 1672 gives a height of 940.5, so either rounding is accepted.
  EXPECT_THAT(large->Height(), ::testing::AnyOf(940, 941));
  for (const char* bad : {"", "../jazz", "small/jazz", "jazz.webp", "a\\b"}) {
    EXPECT_FALSE(sceneSmall(bad).has_value()) << bad;
    EXPECT_FALSE(sceneLarge(bad).has_value()) << bad;
  }
  EXPECT_FALSE(sceneLarge("no-such-scene").has_value());
}

TEST(GenreCollageTest, SameBytesSizesAndGoldens) {
  auto a = collage("en", "week", 300);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  auto b = collage("en", "week", 300);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(*a, *b);
  // The report is the same, but the period is part of the seed, so the bytes must differ.
  auto other = collage("en", "month", 300);
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*a, *other);
  auto bm = image::Decode(std::span(reinterpret_cast<const uint8_t*>(a->data()), a->size()));
  ASSERT_TRUE(bm.has_value());
  EXPECT_EQ(bm->Width(), 300);
  // The preview keeps the 1080 × 1350 shape: 300 × 1350 / 1080 = 375.
  EXPECT_EQ(bm->Height(), 375);
  for (const char* lang : {"en", "ru"}) {
    auto full = collage(lang, "week", 0);
    ASSERT_TRUE(full.has_value()) << full.error().Text();
    auto img =
        image::Decode(std::span(reinterpret_cast<const uint8_t*>(full->data()), full->size()));
    ASSERT_TRUE(img.has_value());
    EXPECT_EQ(img->Width(), 1080);
    EXPECT_EQ(img->Height(), 1350);
    // A maxFraction of 0 tolerates no differing pixel, so any change to noise, fonts or layout
    // shows up here.
    EXPECT_TRUE(framework::testkit::MatchesGolden(
        *img, std::string("testdata/share-genres-") + lang + ".png",
        {.channel = 0, .maxFraction = 0}));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is cancelled before the call, so no collage may come back.
  EXPECT_FALSE(renderUsageGenres(ctx, {}, {.Template = "genres"}).has_value());
}

// The composition's own refusals: a done context first, then a missing or
// empty logo, then the card's errors.
TEST(GenreCollageTest, CompositionErrors) {
  const Bitmap logo = Bitmap::FromRgba(2, 2, std::vector<uint8_t>(16, 255));
  const genreCard ok = cardOf({{"jazz", "Jazz", "", kMin}}, kMin);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // Logo and card are both valid here, so only the cancelled context can cause the refusal, and
  // its own error must come through unchanged.
  auto done = renderGenreCollage(ctx, false, 1, {}, logo, ok);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().Text(), ctx.Err().Text());
  // A default Bitmap is empty and counts as a missing logo.
  auto noLogo = renderGenreCollage(base::Context::Background(), false, 1, {}, Bitmap(), ok);
  ASSERT_FALSE(noLogo.has_value());
  EXPECT_EQ(noLogo.error().Text(), "application logo is required");
  auto bad = renderGenreCollage(base::Context::Background(), false, 1, {}, logo,
                                cardOf({{"a", "", "", 3}, {"b", "", "", 3}}, 5));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "genre time exceeds listening time");
}

}  // namespace
}  // namespace sonavel::ui
