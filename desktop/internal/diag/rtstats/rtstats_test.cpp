/*
 * Checks on a single thread that counts, longest pulls and records survive a full ring, a release
 * with its fold, and a generation change. Shards and the collector's own counts are written
 * directly, then read back through Load, TakeMaxReadNs, Drain and Pop.
 */
#include "diag/rtstats/rtstats.h"

#include <gtest/gtest.h>

#include <vector>

namespace sonavel::diag::rtstats {
namespace {

TEST(Counters, AbsentCollectorDiscards) {
  Writer& w = Discard();
  w.Underrun();
  w.SilentFrames(5);
  w.ReadDone(100);
  w.Record(1, 2, 3);  // nothing to observe, and nothing fails
}

TEST(Counters, RingHolds256ThenCountsDrops) {
  Counters c;
  Shard* s = c.NewShard();
  // The push with i = 256 finds the ring full and is refused, so the oldest records stay and
  // frames 0 to 255 remain.
  for (int i = 0; i < 257; ++i) s->Record(1, static_cast<uint64_t>(i), i);
  EXPECT_EQ(c.Load().Dropped, 1u);
  std::vector<Record> got;
  EXPECT_EQ(c.Drain([&](const Record& r) { got.push_back(r); }), 256u);
  ASSERT_EQ(got.size(), 256u);
  EXPECT_EQ(got.front().Frame, 0u);
  EXPECT_EQ(got.back().Frame, 255u);
  // The drain freed all 256 slots, so this batch fits exactly, reusing them from index 256 % 256 =
  // 0, and the drop count stays at 1.
  for (int i = 0; i < 256; ++i) s->Record(2, 0, 0);
  EXPECT_EQ(c.Load().Dropped, 1u);
}

TEST(Counters, ReleasedShardKeepsCounting) {
  Counters c;
  Shard* s = c.NewShard();
  for (int i = 0; i < 5; ++i) s->Underrun();
  s->SilentFrames(480);
  s->ReadDone(10);
  Totals before = c.Load();
  EXPECT_EQ(before, (Totals{5, 480, 1, 0}));
  s->Release();
  EXPECT_EQ(c.Load(), before);  // not yet drained
  c.Drain([](const Record&) {});
  EXPECT_EQ(c.Load(), before);  // folded into the retired totals
  Shard* t = c.NewShard();
  t->Underrun();
  c.Underrun();
  // 5 retired, 1 from the new shard and 1 of the collector's own.
  EXPECT_EQ(c.Load().Underruns, 7u);
}

TEST(Counters, TakeMaxReadNs) {
  Counters c;
  Shard* a = c.NewShard();
  Shard* b = c.NewShard();
  a->ReadDone(300);
  // A shorter pull leaves the stored 300 in place.
  a->ReadDone(100);
  b->ReadDone(700);
  c.ReadDone(50);
  EXPECT_EQ(c.TakeMaxReadNs(), 700);
  EXPECT_EQ(c.TakeMaxReadNs(), 0);
  b->ReadDone(900);
  b->Release();
  c.Drain([](const Record&) {});  // a released shard's longest pull is kept
  EXPECT_EQ(c.TakeMaxReadNs(), 900);
  EXPECT_EQ(c.TakeMaxReadNs(), 0);
}

TEST(Counters, RecordsCarryTheGenerationWhenWritten) {
  Counters c;
  Shard* s = c.NewShard();
  c.SetGen(4);
  // Stamped with 4 as it is written; the later SetGen(5) does not touch queued records.
  s->Record(1, 10, 20);
  c.SetGen(5);
  c.Record(2, 30, 40);
  EXPECT_EQ(c.Gen(), 5u);
  // Pop: own ring first, then the shards.
  EXPECT_EQ(c.Pop(), (Record{2, 5, 30, 40}));
  EXPECT_EQ(c.Pop(), (Record{1, 4, 10, 20}));
  EXPECT_EQ(c.Pop(), std::nullopt);
}

}  // namespace
}  // namespace sonavel::diag::rtstats
