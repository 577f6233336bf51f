/*
 * Drives a fresh Queue in each case through context changes, track ends, skips, steps back and
 * up-next edits. What the queue answers comes back as a track and a flag, which a helper reduces
 * to the track's ID or "-" for nothing to play; the rest is read from snapshots. Shuffling is made
 * repeatable by setting the random draw before the context, since the play order is drawn when the
 * context is set.
 */
#include "playback/lan_queue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonavel::playback {
namespace {

using ::testing::ElementsAre;

TrackInfo T(const std::string& id, const std::string& unsupported = "") {
  return {.ID = id, .Title = id, .Unsupported = unsupported};
}
QueueContext Ctx(std::vector<TrackInfo> ts, std::string kind = "album") {
  return {.Kind = std::move(kind), .ID = "al_1", .Title = "Album", .Tracks = std::move(ts)};
}
std::vector<std::string> IDs(const std::vector<TrackInfo>& ts) {
  std::vector<std::string> out;
  for (const TrackInfo& t : ts) out.push_back(t.ID);
  return out;
}
std::string Play(std::pair<TrackInfo, bool> r) { return r.second ? r.first.ID : "-"; }
// The whole play order: `first`, then each track that follows an end.
std::vector<std::string> OrderFrom(Queue& q, const std::string& first) {
  // SetContext has already handed out the first track, so Ended reports only the followers and
  // `first` must be put in by hand. The loop stops only when Ended answers false, which leaves the
  // queue with nothing current.
  std::vector<std::string> order = {first};
  for (;;) {
    auto [t, ok] = q.Ended();
    if (!ok) break;
    order.push_back(t.ID);
  }
  return order;
}

TEST(LanQueue, EmptyContext) {
  Queue q;
  EXPECT_EQ(Play(q.SetContext(Ctx({}), 0, false)), "-");
  QueueSnapshot s = q.Snapshot();
  EXPECT_EQ(s.Context.Index, 0);
  EXPECT_EQ(s.Context.Len, 0);
  EXPECT_TRUE(s.Next.empty());
}

TEST(LanQueue, StartIndexIsClamped) {
  Queue q;
  // Index 9 becomes 2, the last track; -4 becomes 0.
  EXPECT_EQ(Play(q.SetContext(Ctx({T("a"), T("b"), T("c")}), 9, false)), "c");
  EXPECT_EQ(Play(q.SetContext(Ctx({T("a"), T("b"), T("c")}), -4, false)), "a");
}

TEST(LanQueue, ShuffleKeepsTheStartFirst) {
  Queue q;
  q.SetRand([](int) { return 0; });
  std::vector<TrackInfo> five = {T("0"), T("1"), T("2"), T("3"), T("4")};
  EXPECT_EQ(Play(q.SetContext(Ctx(five), 2, true)), "2");
  // One way to this order: swapping the start to the front gives 2 1 0 3 4, then each place from
  // the last down to the third is swapped with the second. Another shuffle method would need other
  // expected values.
  EXPECT_THAT(OrderFrom(q, "2"), ElementsAre("2", "0", "3", "4", "1"));
  EXPECT_FALSE(q.InAlbumOrder()) << "nothing current after the end";
}

// A random function that answers outside its range cannot move a track
// outside the play order: it counts as 0.
TEST(LanQueue, ARandomAnswerOutOfRangeCountsAsZero) {
  std::vector<TrackInfo> five = {T("0"), T("1"), T("2"), T("3"), T("4")};
  // One answer below the range and one above it; both must give the same order as a draw of 0.
  for (int bad : {-1, 99}) {
    Queue q;
    q.SetRand([bad](int) { return bad; });
    EXPECT_EQ(Play(q.SetContext(Ctx(five), 2, true)), "2");
    EXPECT_THAT(OrderFrom(q, "2"), ElementsAre("2", "0", "3", "4", "1")) << bad;
  }
}

TEST(LanQueue, UnplayableTracksAreSkippedAndRecorded) {
  Queue q;
  EXPECT_EQ(Play(q.SetContext(Ctx({T("a", "format"), T("b"), T("c", "drm"), T("d")}), 0, false)),
            "b");
  EXPECT_EQ(Play(q.Ended()), "d");
  QueueSnapshot s = q.Snapshot();
  ASSERT_EQ(s.Skipped.size(), 2u);
  EXPECT_EQ(s.Skipped[0].Reason, "format");
  EXPECT_EQ(s.Skipped[1].Reason, "drm");
  // Only forward steps add to the history, so going back over an unplayable track leaves the count
  // at 2.
  EXPECT_EQ(Play(q.Previous()), "b") << "passes over c without recording it";
  EXPECT_EQ(q.Snapshot().Skipped.size(), 2u);
  EXPECT_EQ(Play(q.Previous()), "b") << "the first playable track stays";
}

TEST(LanQueue, SkipHistoryKeepsTwenty) {
  Queue q;
  std::vector<TrackInfo> ts;
  // Track 0 is current at first, so the 22 skips record tracks 0 to 21 and end on 22. With 20
  // kept, the oldest left is 2.
  for (int i = 0; i < 23; ++i) ts.push_back(T(std::to_string(i)));
  q.SetContext(Ctx(ts), 0, false);
  for (int i = 0; i < 22; ++i) q.Skip("skipped");
  QueueSnapshot s = q.Snapshot();
  ASSERT_EQ(s.Skipped.size(), 20u);
  EXPECT_EQ(s.Skipped.front().Track.ID, "2") << "the two oldest went";
}

TEST(LanQueue, UpNextGoesFirstAndTheContextResumes) {
  Queue q;
  q.SetContext(Ctx({T("a"), T("b"), T("c")}), 0, false);
  q.AddToQueue(T("x"));
  q.AddToQueue(T("y"));
  q.PlayNext(T("w"));
  q.AddToQueue(T("bad", "format"));
  // PlayNext puts its track in front and AddToQueue at the back. An unplayable track is accepted
  // here and judged only when its turn comes.
  EXPECT_THAT(IDs(q.Snapshot().UpNext), ElementsAre("w", "x", "y", "bad"));
  EXPECT_EQ(Play(q.Ended()), "w");
  EXPECT_FALSE(q.InAlbumOrder());
  // The up-next track "w" is used up: going back does not return it to the list, so "x" follows.
  EXPECT_EQ(Play(q.Previous()), "a") << "back to the context track at the place";
  EXPECT_EQ(Play(q.Next()), "x");
  EXPECT_EQ(Play(q.Next()), "y");
  EXPECT_EQ(Play(q.Next()), "b") << "the context goes on after a";
  EXPECT_TRUE(q.InAlbumOrder());
  EXPECT_EQ(q.Snapshot().Skipped.back().Track.ID, "bad");

  q.AddToQueue(T("z"));
  // Indexes outside the list, here -1 and 1 with one entry, change nothing.
  q.RemoveUpNext(-1);
  q.RemoveUpNext(1);
  EXPECT_THAT(IDs(q.Snapshot().UpNext), ElementsAre("z"));
  q.ClearUpNext();
  EXPECT_TRUE(q.Snapshot().UpNext.empty());
}

TEST(LanQueue, InAlbumOrderNeedsAnAlbumInOrder) {
  Queue q;
  // The cases fail one condition at a time, first the kind, then the order, before both hold.
  q.SetContext(Ctx({T("a"), T("b")}, "artist"), 0, false);
  EXPECT_FALSE(q.InAlbumOrder());
  q.SetContext(Ctx({T("a"), T("b")}), 0, true);
  EXPECT_FALSE(q.InAlbumOrder());
  q.SetContext(Ctx({T("a"), T("b")}), 0, false);
  EXPECT_TRUE(q.InAlbumOrder());
}

TEST(LanQueue, SnapshotNextIsCappedAndACopy) {
  Queue q;
  std::vector<TrackInfo> ts;
  for (int i = 0; i < 150; ++i) ts.push_back(T(std::to_string(i)));
  q.SetContext(Ctx(ts), 0, false);
  QueueSnapshot s = q.Snapshot();
  // 149 tracks follow the current one; the list starts right after the position and is cut at 100.
  EXPECT_EQ(s.Next.size(), 100u);
  EXPECT_EQ(s.Next.front().ID, "1");
  EXPECT_EQ(s.Current.ID, "0");
  q.Ended();
  EXPECT_EQ(s.Current.ID, "0");
}

}  // namespace
}  // namespace sonavel::playback
