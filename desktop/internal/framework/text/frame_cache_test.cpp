// The frame cache's policy: nothing a frame uses is evicted during it, the
// capacity follows what frames use, older frames' entries go first, and
// past the hard limit values are made but not kept.
#include "framework/text/frame_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/text/fonts.h"
#include "framework/text/text.h"

namespace sonavel::framework::text {
namespace {

struct Counting {
  FrameCache<int> cache;
  int made = 0;
  explicit Counting(FrameCache<int>::Options o) : cache(o) {}
  int Get(int k) {
    std::string key = "k";  // appended: GCC 12 at -O3 misreads "k" + … (false -Wrestrict)
    key += std::to_string(k);
    return cache.Get(key, [&] {
      ++made;
      return k;
    });
  }
  // Asks for keys [from, to) and returns how many had to be made.
  int Use(int from, int to) {
    int before = made;
    for (int k = from; k < to; ++k) EXPECT_EQ(Get(k), k);
    return made - before;
  }
};

TEST(FrameCacheTest, AFrameLargerThanTheCacheNeverThrashes) {
  Counting c({.min = 4, .max = 100});
  EXPECT_EQ(c.Use(0, 10), 10);
  EXPECT_EQ(c.Use(0, 10), 0) << "all ten are kept for the rest of the frame";
  EXPECT_EQ(c.cache.Stats().entries, 10u);
  c.cache.NextFrame();
  EXPECT_EQ(c.cache.Stats().capacity, 20u) << "twice what the frame used";
  EXPECT_EQ(c.Use(0, 10), 0) << "the next frame finds them all";
}

TEST(FrameCacheTest, EntriesUsedLongestAgoGoFirst) {
  Counting c({.min = 4, .max = 100});
  c.Use(0, 10);  // frame 1: capacity becomes 20
  c.cache.NextFrame();
  c.Use(10, 20);  // frame 2: 20 entries, full
  c.Use(0, 2);    // keys 0 and 1 are used again in frame 2
  c.cache.NextFrame();
  EXPECT_EQ(c.Use(20, 25), 5);  // frame 3: room is made from frame 1's entries
  EXPECT_EQ(c.Use(10, 20), 0) << "frame 2's entries stay";
  EXPECT_EQ(c.Use(0, 2), 0) << "used in frame 2, so they stay too";
  EXPECT_EQ(c.Use(20, 25), 0);
  EXPECT_GT(c.Use(2, 10), 0) << "frame 1's other entries made room";
}

TEST(FrameCacheTest, PastTheLimitValuesAreMadeButNotKept) {
  Counting c({.min = 4, .max = 8});
  EXPECT_EQ(c.Use(0, 12), 12);
  FrameCacheStats st = c.cache.Stats();
  EXPECT_EQ(st.entries, 8u);
  EXPECT_EQ(st.unkept, 4u);
  // The kept eight keep hitting: the cost is the excess, not the whole frame.
  EXPECT_EQ(c.Use(0, 12), 4);
  c.cache.NextFrame();
  EXPECT_EQ(c.cache.Stats().capacity, 8u);
  EXPECT_EQ(c.Use(0, 8), 0);
}

TEST(FrameCacheTest, TheCapacityShrinksWhenFramesUseLessAgain) {
  Counting c({.min = 4, .max = 1000});
  c.Use(0, 100);
  c.cache.NextFrame();
  EXPECT_EQ(c.cache.Stats().capacity, 200u);
  // A peak is remembered for 32 frames, then the cache is cut to fit.
  for (int f = 0; f < 32; ++f) {
    c.Use(0, 3);
    c.cache.NextFrame();
  }
  EXPECT_EQ(c.cache.Stats().capacity, 6u);
  EXPECT_LE(c.cache.Stats().entries, 6u);
  EXPECT_EQ(c.Use(0, 3), 0) << "the entries in use were not the ones cut";
}

// Paragraph layouts: a frame of more texts than the cache's starting size
// gets the same layouts back for every text it asks twice.
TEST(FrameCacheTest, ParagraphLayoutsOfOneFrameStay) {
  ASSERT_TRUE(UsePinnedFonts().has_value());
  ParagraphCacheNextFrame();
  std::vector<std::shared_ptr<const Paragraph>> first;
  for (int i = 0; i < 3000; ++i) {
    first.push_back(Paragraph::Make("Row " + std::to_string(i) + " of a long list", {}));
  }
  uint64_t misses = ParagraphCacheStats().misses;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(Paragraph::Make("Row " + std::to_string(i) + " of a long list", {}),
              first[size_t(i)]);
  }
  EXPECT_EQ(ParagraphCacheStats().misses, misses);
  ParagraphCacheNextFrame();
  EXPECT_GE(ParagraphCacheStats().capacity, 6000u);
}

}  // namespace
}  // namespace sonavel::framework::text
