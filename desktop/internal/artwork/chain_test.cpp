#include "artwork/chain.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonavel::artwork {
namespace {

TEST(PickTest, Ladders) {
  struct Case {
    int ladder;
    bool cover, logo, site, show;
    const char* genre;
    Level want;
  } cases[] = {
      // ladder 0: cover, show, logo, site, genre if named, product art
      {0, true, true, true, true, "Jazz", Level::Cover},
      {0, false, true, true, true, "Jazz", Level::Show},
      {0, false, true, true, false, "Jazz", Level::Logo},
      {0, false, false, true, false, "Jazz", Level::Site},
      {0, false, false, false, false, "Jazz", Level::Genre},
      {0, false, false, false, false, "", Level::Sonavel},
      {7, false, true, false, false, "", Level::Logo},  // unknown ladders are ladder 0
      {-1, true, false, false, false, "", Level::Cover},
      // ladder 1: logo, site, else genre even without a name
      {1, true, true, true, true, "Jazz", Level::Logo},
      {1, true, false, true, true, "", Level::Site},
      {1, true, false, false, true, "", Level::Genre},
      // ladder 2: genre whatever is present
      {2, true, true, true, true, "", Level::Genre},
      // ladder 3: cover, logo, genre if named, product art
      {3, true, true, false, false, "", Level::Cover},
      {3, false, true, true, true, "", Level::Logo},
      {3, false, false, true, true, "Rock", Level::Genre},
      {3, false, false, true, true, "", Level::Sonavel},
      // ladder 4: logo, site, genre if named, product art
      {4, true, false, true, true, "", Level::Site},
      {4, true, false, false, true, "Rock", Level::Genre},
      {4, true, false, false, true, "", Level::Sonavel},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Pick(c.ladder, c.cover, c.logo, c.site, c.show, c.genre), c.want)
        << "ladder " << c.ladder << " cover " << c.cover << " logo " << c.logo << " site " << c.site
        << " show " << c.show << " genre '" << c.genre << "'";
  }
}

TEST(LevelTest, TextForms) {
  const char* want[] = {"none", "cover", "logo", "site", "genre", "sonavel", "show"};
  for (int i = 0; i <= 6; ++i) EXPECT_EQ(String(Level(i)), want[i]);
}

Bytes B(std::string s) { return Bytes(std::move(s)); }

Cover CoverOf(std::string data, std::string source = "coverartarchive", std::string store = "") {
  Cover c;
  c.Data = B(data);
  c.Hash = "h-" + data;
  c.Source = std::move(source);
  c.StoreURL = std::move(store);
  return c;
}

// A chain that records every published image.
struct Recorder {
  std::vector<Image> seen;
  Chain chain{[this](const Image& img) { seen.push_back(img); }};
};

TEST(ChainTest, EmptyChainsShowTheProductArt) {
  Recorder r;
  EXPECT_EQ(r.chain.Image().Level, Level::Sonavel);
  EXPECT_TRUE(r.chain.Image().Data.empty());
  r.chain.Begin("st_1", 1, {});
  EXPECT_EQ(r.chain.Image().Level, Level::Sonavel);
  ASSERT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.seen[0].Ref, (metadata::Ref{"st_1", 1, 0}));
}

TEST(ChainTest, CoversBelongToExactlyOneTrack) {
  Recorder r;
  r.chain.Begin("st_1", 3, {.Logo = B("logo"), .Genre = "Jazz", .GenreHue = 200});
  EXPECT_EQ(r.chain.Image().Level, Level::Logo);
  EXPECT_FALSE(r.chain.ApplyCover("st_1", 3, 0, CoverOf("c0")));  // seq 0 is never a track

  r.chain.TrackChanged("st_1", 3, 7);
  struct Offer {
    const char* station;
    uint64_t gen, seq;
    Cover cover;
    bool taken;
  } offers[] = {
      {"st_1", 3, 6, CoverOf("old"), false},
      {"st_2", 3, 7, CoverOf("other station"), false},
      {"st_1", 2, 7, CoverOf("other generation"), false},
      {"st_1", 3, 7, CoverOf(""), false},
      {"st_1", 3, 7, CoverOf("x", "itunes", ""), false},  // iTunes only with its store link
      {"st_1", 3, 7, CoverOf("c7"), true},
  };
  for (const Offer& o : offers) {
    EXPECT_EQ(r.chain.ApplyCover(o.station, o.gen, o.seq, o.cover), o.taken) << o.cover.Hash;
  }
  Image img = r.chain.Image();
  EXPECT_EQ(img.Level, Level::Cover);
  EXPECT_EQ(img.Data.View(), "c7");
  EXPECT_EQ(img.Hash, "h-c7");
  EXPECT_EQ(img.Genre, "Jazz");
  EXPECT_EQ(img.GenreHue, 200);
  EXPECT_FALSE(img.Badge);
  EXPECT_EQ(img.Ref, (metadata::Ref{"st_1", 3, 7}));

  // The next track drops the cover at once.
  r.chain.TrackChanged("st_1", 3, 8);
  EXPECT_EQ(r.chain.Image().Level, Level::Logo);
  EXPECT_TRUE(
      r.chain.ApplyCover("st_1", 3, 8, CoverOf("x", "itunes", "https://music.apple.com/t")));
  EXPECT_TRUE(r.chain.Image().Badge);
  EXPECT_EQ(r.chain.Image().StoreURL, "https://music.apple.com/t");
}

TEST(ChainTest, CallbacksOnlyForVisibleChanges) {
  Recorder r;
  r.chain.Begin("st_1", 1, {.Logo = B("logo")});
  ASSERT_EQ(r.seen.size(), 1u);
  // Track changes under a logo change nothing visible.
  r.chain.TrackChanged("st_1", 1, 1);
  r.chain.TrackChanged("st_1", 1, 2);
  EXPECT_EQ(r.seen.size(), 1u);
  // A stale SetArt changes nothing and calls nothing.
  r.chain.SetArt("st_1", 0, {.Show = B("show")});
  EXPECT_EQ(r.seen.size(), 1u);
  EXPECT_EQ(r.chain.Image().Level, Level::Logo);
  // A cover shows; the next track falls back, which is a change.
  ASSERT_TRUE(r.chain.ApplyCover("st_1", 1, 2, CoverOf("c2")));
  EXPECT_EQ(r.seen.size(), 2u);
  r.chain.TrackChanged("st_1", 1, 3);
  ASSERT_EQ(r.seen.size(), 3u);
  EXPECT_EQ(r.seen.back().Level, Level::Logo);
  // Show art arriving later outranks the logo.
  r.chain.SetArt("st_1", 1, {.Logo = B("logo"), .Show = B("show")});
  ASSERT_EQ(r.seen.size(), 4u);
  EXPECT_EQ(r.seen.back().Level, Level::Show);
  EXPECT_EQ(r.seen.back().Data.View(), "show");
}

TEST(ChainTest, TheCallbackMayCallBack) {
  Chain* self = nullptr;
  int levels = 0;
  Chain chain([&](const Image& img) {
    EXPECT_EQ(self->Image().Level, img.Level);  // no deadlock: the lock is released
    ++levels;
  });
  self = &chain;
  chain.Begin("st_9", 1, {.SiteIcon = B("ico")});
  EXPECT_EQ(levels, 1);
}

}  // namespace
}  // namespace sonavel::artwork
