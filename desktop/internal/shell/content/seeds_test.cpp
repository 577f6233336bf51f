/*
 * These tests drive the seeds with a replaceable image and a spawn hook that only queues its
 * steps. A test can thereby look at the state before a decode, change the image in between, and
 * then run the queue on its own thread. The length of the queue shows whether work was deferred or
 * done inline, and the redraw count shows whether a result was stored.
 */
#include "shell/content/seeds.h"

#include <gtest/gtest.h>
#include <deque>

#include "framework/testkit/encode.h"

namespace sonavel::shell {
namespace {

// One flat colour per cover; tests pass a different hash for each so that the keys differ.
artwork::Image cover(uint8_t r, uint8_t g, uint8_t b, std::string hash) {
  std::vector<uint8_t> rgba;
  for (int i = 0; i < 16 * 16; ++i) rgba.insert(rgba.end(), {r, g, b, 255});
  std::vector<uint8_t> png = framework::testkit::EncodePng(16, 16, rgba);
  artwork::Image img;
  img.Level = artwork::Level::Cover;
  img.Data = artwork::Bytes(std::string(png.begin(), png.end()));
  img.Hash = std::move(hash);
  img.Ref = {.StationID = "st_1", .Generation = 3};
  return img;
}

artwork::Image genre(double hue) {
  artwork::Image img;
  img.Level = artwork::Level::Genre;
  img.Genre = "jazz";
  img.GenreHue = hue;
  return img;
}

struct seedFixture {
  std::mutex mu;  // the chain's image
  artwork::Image img;
  std::deque<std::function<void()>> spawned;
  int redraws = 0;
  paletteSeeds seeds{
      {.image =
           [this] {
             std::lock_guard l(mu);
             return img;
           },
       .onImage = [this] { ++redraws; },
       .spawn = [this](std::function<void()> s) { spawned.push_back(std::move(s)); }}};
  void runSpawned() {
    while (!spawned.empty()) {
      // The step leaves the queue before it runs, so a step that queues another one does not
      // disturb the loop.
      auto s = std::move(spawned.front());
      spawned.pop_front();
      s();
    }
  }
};

TEST(Seeds, OneComputationPerEdgeOffTheCallingThread) {
  seedFixture f;
  f.img = cover(200, 30, 30, "red");
  auto [s1, ok1] = f.seeds.SeedForList(artwork::kEdgeBelow);
  EXPECT_FALSE(ok1);
  EXPECT_EQ(s1.Level, artwork::Level::None);
  // The edge is still pending, so this second call must add nothing to the queue.
  EXPECT_FALSE(f.seeds.SeedForList(artwork::kEdgeBelow).second);
  EXPECT_EQ(f.spawned.size(), 1u);  // nothing decoded here, one step queued
  f.runSpawned();
  EXPECT_EQ(f.redraws, 1);
  auto [s2, ok2] = f.seeds.SeedForList(artwork::kEdgeBelow);
  ASSERT_TRUE(ok2);
  EXPECT_EQ(s2.Level, artwork::Level::Cover);
  EXPECT_TRUE(f.spawned.empty());
}

TEST(Seeds, EdgesSideBySideAndANewImageClearsThem) {
  seedFixture f;
  f.img = cover(30, 200, 30, "green");
  f.seeds.requestSeed(artwork::kEdgeBelow, f.img);
  f.seeds.requestSeed(artwork::kEdgeLeft, f.img);
  f.runSpawned();
  EXPECT_TRUE(f.seeds.SeedForList(artwork::kEdgeBelow).second);
  EXPECT_TRUE(f.seeds.SeedForList(artwork::kEdgeLeft).second);
  // A new key clears both edges even though neither was asked for again yet.
  f.img = cover(30, 30, 200, "blue");
  EXPECT_FALSE(f.seeds.SeedForList(artwork::kEdgeLeft).second);
  EXPECT_FALSE(f.seeds.SeedForList(artwork::kEdgeBelow).second);
  // The queue was emptied above, so these two steps both belong to the blue cover.
  EXPECT_EQ(f.spawned.size(), 2u);
}

TEST(Seeds, LateSeedOfOldArtIsDropped) {
  seedFixture f;
  f.img = cover(200, 200, 30, "yellow");
  EXPECT_FALSE(f.seeds.Seed().second);
  ASSERT_EQ(f.spawned.size(), 1u);
  {
    // The lock must end before runSpawned: the queued step calls the image callback, which takes
    // the same mutex.
    std::lock_guard l(f.mu);
    f.img = genre(120);  // the art changed while the seed was computed
  }
  f.runSpawned();
  // No request was made for the genre image, so the stored key is still yellow's; the check
  // against the current image is what drops the seed.
  EXPECT_EQ(f.redraws, 0);
  // The genre art is seeded at once on the calling thread.
  auto [s, ok] = f.seeds.Seed();
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.Level, artwork::Level::Genre);
  EXPECT_TRUE(f.spawned.empty());
}

TEST(Seeds, ImagesWithoutBytesAndBuiltInArtAreSeededInline) {
  // The default image has the same key as a new state, so nothing is cleared for it; it is seeded
  // because its edge is neither known nor pending.
  for (artwork::Image img : {artwork::Image{}, genre(200), [] {
                               artwork::Image i;
                               i.Level = artwork::Level::Sonavel;
                               return i;
                             }()}) {
    seedFixture f;
    f.img = img;
    EXPECT_TRUE(f.seeds.Seed().second) << int(img.Level);
    EXPECT_TRUE(f.spawned.empty());
  }
}

}  // namespace
}  // namespace sonavel::shell
