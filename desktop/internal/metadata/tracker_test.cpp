/*
 * Checks which observations a Tracker refuses, which it takes as repeats and which start a track.
 * Obs builds the input by parsing a raw title, so the keys come from real parse results. The long
 * test carries one tracker from step to step, and its sequence numbers depend on that order.
 */
#include "metadata/tracker.h"

#include <gtest/gtest.h>

#include <thread>

namespace sonavel::metadata {
namespace {

Observation Obs(std::string_view station, uint64_t gen, Source src, std::string_view raw) {
  return {std::string(station), gen, src, Parse(raw, ""), {}};
}

TEST(Tracker, RefusalsBeforeAndOutsideTheTrackedGeneration) {
  Tracker t;
  // The station and generation equal the tracker's initial values, so only the check for
  // generation 0 refuses this.
  EXPECT_FALSE(t.Observe(Obs("", 0, SourceStream, "Queen - Innuendo")).second) << "before Begin";
  t.Begin("st_1", 0);
  EXPECT_FALSE(t.Observe(Obs("st_1", 0, SourceStream, "Queen - Innuendo")).second)
      << "generation 0";
  t.Begin("st_1", 5);
  EXPECT_FALSE(t.Observe(Obs("st_2", 5, SourceStream, "Queen - Innuendo")).second);
  EXPECT_FALSE(t.Observe(Obs("st_1", 4, SourceStream, "Queen - Innuendo")).second);
  EXPECT_FALSE(t.Observe(Obs("st_1", 6, SourceStream, "Queen - Innuendo")).second);
  EXPECT_FALSE(t.Observe(Obs("st_1", 5, SourceStream, "")).second) << "an empty first title";
  EXPECT_FALSE(t.Current().second);
}

TEST(Tracker, TracksRepeatsAndSources) {
  Tracker t;
  t.Begin("st_1", 5);
  auto [junk, junkNew] = t.Observe(Obs("st_1", 5, SourceStream, "Advertisement"));
  ASSERT_TRUE(junkNew);
  EXPECT_EQ(junk.Seq, 1u);
  // The explicit length is needed: without it the string would end at the leading NUL.
  EXPECT_EQ(junk.Key, std::string("\0junk", 5));

  auto [a, aNew] = t.Observe(Obs("st_1", 5, SourceStream, "Queen - Innuendo"));
  ASSERT_TRUE(aNew);
  EXPECT_EQ(a.Seq, 2u);
  EXPECT_EQ(a.Key, "queen\x1Finnuendo");
  EXPECT_TRUE(a.Searchable());

  // Other case and blanks fold to the same key, so this repeat only raises the source and the
  // confidence.
  Observation again = Obs("st_1", 5, SourceLocal, "  QUEEN -  innuendo");
  again.Parsed.Confidence = 1;
  auto [same, sameNew] = t.Observe(again);
  EXPECT_FALSE(sameNew);
  EXPECT_EQ(same.Seq, 2u);
  EXPECT_EQ(same.Source, SourceLocal);
  EXPECT_EQ(same.Confidence, 1);
  EXPECT_EQ(same.Artist, "Queen") << "the first observation's fields stay";

  EXPECT_FALSE(t.Observe(Obs("st_1", 5, SourceStream, "Other - Song")).second) << "a lower source";
  // The repeat above raised the current source to SourceLocal, so this title is refused from the
  // stream but accepted from the local file.
  auto [b, bNew] = t.Observe(Obs("st_1", 5, SourceLocal, "Other - Song"));
  EXPECT_TRUE(bNew);
  EXPECT_TRUE(t.IsCurrent("st_1", 5, b.Seq));
  EXPECT_FALSE(t.IsCurrent("st_1", 5, a.Seq)) << "replaced";

  t.Begin("st_2", 6);
  EXPECT_FALSE(t.IsCurrent("st_1", 5, b.Seq)) << "after Begin";
  auto [c, cNew] = t.Observe(Obs("st_2", 6, SourceStream, "Queen - Innuendo"));
  EXPECT_TRUE(cNew);
  // Junk, Queen and Other took 1 to 3; Begin does not restart the count.
  EXPECT_EQ(c.Seq, 4u) << "sequence numbers are never reused";
  EXPECT_EQ(c.Ref(), (Ref{"st_2", 6, 4}));

  auto [e, eNew] = t.Observe(Obs("st_2", 6, SourceStream, ""));
  EXPECT_TRUE(eNew) << "a title that turns empty starts an empty track";
  EXPECT_EQ(e.Kind, Kind::kEmpty);
  EXPECT_FALSE(t.Observe(Obs("st_2", 6, SourceStream, "- - -")).second)
      << "and a repeat of it does nothing";
}

TEST(Track, Searchable) {
  // 0.5 is the lowest confidence that passes.
  Track t{.Kind = Kind::kTrack, .Artist = "A", .Title = "T", .Confidence = 0.5};
  EXPECT_TRUE(t.Searchable());
  t.Confidence = 0.4;
  EXPECT_FALSE(t.Searchable());
  t = Track{.Kind = Kind::kText, .Artist = "A", .Title = "T", .Confidence = 0.9};
  EXPECT_FALSE(t.Searchable());
  t = Track{.Kind = Kind::kTrack, .Title = "T", .Confidence = 0.9};
  EXPECT_FALSE(t.Searchable());
}

TEST(Tracker, ConcurrentObservers) {
  Tracker t;
  t.Begin("st", 1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 500; ++k) {
        // Titles differ by thread and by step, so the threads keep replacing each other's track.
        t.Observe(Obs("st", 1, SourceStream,
                      "Band " + std::to_string(k % 7) + " - Song " + std::to_string(i)));
        auto [cur, has] = t.Current();
        EXPECT_TRUE(!has || !cur.Key.empty());
      }
    });
  }
  // Destroying a std::jthread joins it, so the reads below see the final state.
  threads.clear();
  auto [cur, has] = t.Current();
  EXPECT_TRUE(has);
  EXPECT_TRUE(t.IsCurrent("st", 1, cur.Seq));
}

}  // namespace
}  // namespace sonavel::metadata
