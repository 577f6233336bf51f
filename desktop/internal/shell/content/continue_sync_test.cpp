/*
 * Tests the continue sync against a fake store and, in the last test, against the real library
 * store with a write queue. Rig wires a local list, the fake store and a hand-driven clock to one
 * sync object; play() and episode() record an item and then show it to observe(). A test then
 * advances the clock or fires a store event and checks what was queued, saved or merged.
 */
#include "shell/content/continue_sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "contracts/flakeid/flakeid.h"
#include "library/partition.h"
#include "library/store.h"
#include "shell/core/settings.h"
#include "shell/core/write_queue.h"
#include "shell/library_store.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
namespace acs = contracts::accountsync;
using playback::ContentKind;
using playback::State;

// Stands in for the ledger: the test sets conf, syncing and sent, and queued collects each list
// pushed. TakeContinueSent empties sent, so a second take returns nothing.
class FakeContinue final : public continueStore {
 public:
  std::optional<acs::ContinueList> ConfirmedContinue() override { return conf; }
  bool ContinueSyncing() override { return syncing; }
  base::Result<void> QueueContinue(const acs::ContinueList& l) override {
    queued.push_back(l);
    return {};
  }
  std::vector<acs::ContinueEntry> TakeContinueSent() override { return std::exchange(sent, {}); }
  std::optional<acs::ContinueList> conf;
  bool syncing = true;
  std::vector<acs::ContinueList> queued;
  std::vector<acs::ContinueEntry> sent;
};

// Two separate times are in play: clock drives the watcher's timers, while now stamps records and
// stands still when clock advances. No Do is given, so position and route pushes run inside the
// call and can be checked straight after it. cs is declared last and therefore destroyed first,
// before the list it points to.
struct Rig {
  base::FakeClock clock;
  int64_t now = 1'740'816'309;
  std::shared_ptr<FakeContinue> store = std::make_shared<FakeContinue>();
  std::unique_ptr<lastPlayed> list = newLastPlayedAt({}, [this] { return now; });
  int notified = 0, changed = 0;
  std::shared_ptr<continueSync> cs;
  Rig() {
    cs = newContinueSync({.Store = store,
                          .List = list.get(),
                          .Notify = [this] { ++notified; },
                          .Changed = [this] { ++changed; },
                          .Now = [this] { return now; },
                          .After = accountsync::ClockAfter(clock)});
  }
  void play(std::string id, State st = State::kPlaying) {
    playback::Snapshot s;
    s.StationID = std::move(id);
    s.State = st;
    // Noted before observe(), so the item is already in the local list when something queues it.
    list->note({.Kind = "station", .Key = s.StationID});
    cs->observe(s);
  }
  void episode(std::string key, base::Duration pos, State st) {
    playback::Snapshot s;
    s.Kind = ContentKind::kEpisode;
    s.Episode.Key = key;
    s.Position = pos;
    s.State = st;
    list->note({.Kind = "episode", .Key = key});
    cs->observe(s);
  }
};

TEST(ContinueSync, ThirtySecondsQueueOnce) {
  Rig r;
  r.play("st_a");
  r.clock.Advance(29s);
  // Switching restarts the count: st_a stops at 29 s, and st_b needs its own full 30 s. The list
  // queued then still holds both stations, with st_b in front.
  r.play("st_b");
  EXPECT_TRUE(r.store->queued.empty()) << "29 s of st_a queue nothing";
  r.clock.Advance(30s);
  ASSERT_EQ(r.store->queued.size(), 1u);
  EXPECT_EQ(r.store->queued[0].Entries.size(), 2u);
  EXPECT_EQ(r.store->queued[0].Entries[0].ID, "st_b");
  EXPECT_EQ(r.notified, 1);
  r.clock.Advance(120s);
  // A repeated snapshot of the same playing station must not start a second count.
  r.play("st_b");
  r.clock.Advance(120s);
  EXPECT_EQ(r.store->queued.size(), 1u) << "not again while it keeps playing";

  // Already first in the confirmed list: nothing after its 30 s.
  r.store->conf = acs::ContinueList{
      .Entries = {{.Kind = "station", .ID = "st_c", .PlayedAt = "2025-03-01T08:00:00Z"}}};
  // Setting conf on the fake is not enough: the sync object compares against its cached copy,
  // which this event reloads. write() then finds st_c in front and returns before queue().
  r.cs->onEvent(library::ContinueRemoteChanged);
  r.play("st_c");
  r.clock.Advance(31s);
  EXPECT_EQ(r.store->queued.size(), 1u);

  // Without a session nothing is queued.
  r.store->syncing = false;
  r.play("st_d");
  r.clock.Advance(31s);
  // The count stays at 1 because queue() checks ContinueSyncing before it builds a list.
  EXPECT_EQ(r.store->queued.size(), 1u);
}

// The clock never advances here, so no 30 s write can occur and each queued list comes from a
// saved position.
TEST(ContinueSync, PositionsMoveBy15Seconds) {
  Rig r;
  r.episode("ep", 10min, State::kPlaying);
  // The pause ends playing at 600,000 ms with 0 saved before, far over the 15,000 limit, so it is
  // stored and pushed.
  r.episode("ep", 10min, State::kPaused);
  EXPECT_EQ(r.list->positionOf("ep").first, 600'000) << "nothing was saved before";
  EXPECT_EQ(r.store->queued.size(), 1u);
  r.store->queued.clear();
  r.episode("ep", 10min, State::kPlaying);
  r.episode("ep", 10min + 10s, State::kPaused);
  EXPECT_EQ(r.list->positionOf("ep").first, 600'000) << "10 s away: nothing stored";
  EXPECT_TRUE(r.store->queued.empty());
  // The distance is measured from the saved position, not from the last pause: 610,000 was never
  // stored, so the next pause at 615,000 is 15,000 from 600,000 and just reaches the limit.
  r.episode("ep", 10min + 10s, State::kPlaying);
  r.episode("ep", 10min + 15s, State::kPaused);
  EXPECT_EQ(r.list->positionOf("ep").first, 615'000);
  EXPECT_EQ(r.store->queued.size(), 1u);

  // Switching from A (playing at 20 min) to B keeps A's last position.
  r.episode("A", 20min, State::kPlaying);
  // B's snapshot says nothing about A, so the value saved for A is the one from its own last
  // snapshot, 1,200,000 ms.
  r.episode("B", 0s, State::kPlaying);
  EXPECT_EQ(r.list->positionOf("A").first, 1'200'000);
}

// The quit keeps where the playing episode got to, as a pause would, and
// the list it queues carries that position: the next start, and the
// account, resume there.
TEST(ContinueSync, AQuitKeepsThePlayingEpisodesPositionInTheListItQueues) {
  Rig r;
  r.episode("ep", 20min, State::kPlaying);
  ASSERT_EQ(r.list->positionOf("ep").first, 0) << "nothing saved while it plays";
  r.cs->quit();
  EXPECT_EQ(r.list->positionOf("ep").first, 1'200'000);
  // Exactly one list: quit() stores the position without queueing, and the push comes from the
  // watcher's Quit callback alone.
  ASSERT_EQ(r.store->queued.size(), 1u);
  ASSERT_FALSE(r.store->queued[0].Entries.empty());
  EXPECT_EQ(r.store->queued[0].Entries[0].ID, "ep");
  EXPECT_EQ(r.store->queued[0].Entries[0].PositionMs, "1200000");
  EXPECT_EQ(r.notified, 1);
}

// The account's entry is dated years after Rig's now, so a clear stamped with the current time
// would not cover it.
TEST(ContinueSync, ClearTimeCoversEverythingKnown) {
  Rig r;
  r.play("st_a");
  r.store->conf = acs::ContinueList{
      .Entries = {{.Kind = "station", .ID = "st_z", .PlayedAt = "2030-01-01T00:00:00Z"}}};
  r.cs->onEvent(library::ContinueRemoteChanged);
  r.cs->clear();
  ASSERT_EQ(r.store->queued.size(), 1u);
  // A list with no entries is still queued, because its clear time is set.
  EXPECT_TRUE(r.store->queued[0].Entries.empty());
  EXPECT_EQ(r.store->queued[0].ClearedAt, "2030-01-01T00:00:00Z");
  // st_z was played exactly at the clear time, which also checks that the cut includes equal
  // times.
  EXPECT_TRUE(r.cs->shelf().empty());

  // Signed out: a local clear only.
  Rig off;
  off.store->syncing = false;
  off.play("st_a");
  off.cs->clear();
  // Without a session clear() empties the local list with a clear time of 0 and returns before
  // queueing.
  EXPECT_TRUE(off.store->queued.empty());
  EXPECT_TRUE(off.list->list().empty());
}

TEST(ContinueSync, ShelfMergesByTimeAndPosition) {
  Rig r;
  // All three local records get the same played time, 08:00, so only the account's entries and the
  // tie rules decide the order.
  r.now = *secOf("2025-03-01T08:00:00Z");
  r.list->note({.Kind = "episode", .Key = "e1"});
  // Position time 08:30 is later than the account's 08:20, which is what lets 5000 win over 9000
  // below.
  r.list->setPosition("e1", 5000, *secOf("2025-03-01T08:30:00Z"));
  r.list->note({.Kind = "station", .Key = "st_old"});
  r.list->note({.Kind = "file", .Key = "local:1"});
  r.store->conf =
      acs::ContinueList{.Entries = {
                            // Newer than the local record: it wins...
                            {.Kind = "station", .ID = "st_old", .PlayedAt = "2025-03-01T09:00:00Z"},
                            // ...but a position saved before the local one does not.
                            {.Kind = "episode",
                             .ID = "e1",
                             .PlayedAt = "2025-03-01T08:00:00Z",
                             .PositionMs = "9000",
                             .PositionAt = "2025-03-01T08:20:00Z"},
                            {.Kind = "episode", .ID = "e0", .PlayedAt = "2025-03-01T08:00:00Z"},
                            {.Kind = "station", .ID = "bad", .PlayedAt = "yesterday"},
                        }};
  r.cs->onEvent(library::ContinueRemoteChanged);
  auto shelf = r.cs->shelf();
  std::vector<std::string> keys;
  for (const auto& x : shelf) keys.push_back(x.Kind + ":" + x.Key);
  // st_old leads with the account's 09:00. The other three tie at 08:00 and fall back to kind,
  // "episode" before "file", then key, "e0" before "e1". "bad" is missing because its played time
  // cannot be read.
  EXPECT_THAT(keys,
              ::testing::ElementsAre("station:st_old", "episode:e0", "episode:e1", "file:local:1"));
  EXPECT_EQ(shelf[2].PosMS, 5000);

  // A confirmed clear time later than every local record empties the shelf.
  r.store->conf->ClearedAt = "2025-03-01T10:00:00Z";
  r.cs->onEvent(library::ContinueRemoteChanged);
  EXPECT_TRUE(r.cs->shelf().empty());
  // The cut only filters the result of shelf(); the local list keeps its three records.
  EXPECT_EQ(r.list->list().size(), 3u);
}

TEST(ContinueSync, EventsAdoptAndPush) {
  Rig r;
  r.play("st_a");
  r.cs->onEvent(library::ContinueRouteChanged);
  ASSERT_EQ(r.store->queued.size(), 1u) << "attaching a session pushes at once";
  auto sent = r.store->queued[0].Entries;
  // Adoption needs a non-empty sent list as well as a confirmed one, so the fake hands back what
  // was just queued.
  r.store->sent = sent;
  r.store->conf = acs::ContinueList{
      .Entries = {{.Kind = "station", .ID = "st_a", .PlayedAt = "2025-03-01T08:05:10Z"}}};
  r.cs->onEvent(library::ContinuePushAnswered);
  // The confirmed time is one second after Rig's now, so the check fails if the local time is
  // kept.
  EXPECT_EQ(r.list->list().front().PlayedAt, *secOf("2025-03-01T08:05:10Z"));
  // One change for each of the two events; play() itself reports none.
  EXPECT_EQ(r.changed, 2);
}

// The library store's own ledger with an attached session: the queued list
// becomes one pending intent; a newer entry pulled from the account (as a
// second device pushed it) reaches the shelf through the store's observer.
TEST(ContinueSyncStore, RealLedgerAndASecondDevicesEntry) {
  sonavel::testing::TempDir dir;
  base::FakeClock clock;
  std::string account = contracts::flakeid::Format("acc", (int64_t{1} << 40) + 7);
  auto opened = library::OpenAccountPartition(dir.Path(), account);
  ASSERT_TRUE(opened.has_value()) << opened.error().Text();
  std::shared_ptr<library::Store> lib(std::move(*opened));
  auto session = lib->BeginAccountSession(account);
  ASSERT_TRUE(session.has_value()) << session.error().Text();
  lib->AttachSyncSession(*session);
  auto store = NewLibraryStore(lib);
  auto* cos = dynamic_cast<continueObserverStore*>(store.get());
  ASSERT_NE(cos, nullptr);

  int64_t now = *secOf("2025-03-01T08:00:00Z");
  auto list = newLastPlayedAt(dir.Path(), [&] { return now; });
  writeQueue q;
  int notified = 0, changed = 0;
  // Shares ownership with store but points at its continueStore side, so the library store lives
  // as long as the sync object uses it.
  std::shared_ptr<continueStore> cstore(store, cos);
  auto cs = newContinueSync({.Store = cstore,
                             .List = list.get(),
                             .Notify = [&] { ++notified; },
                             .Changed = [&] { ++changed; },
                             .Do = [&](std::function<void()> fn) { q.Do(std::move(fn)); },
                             .Now = [&] { return now; },
                             .After = accountsync::ClockAfter(clock)});
  // Held weakly because cs already owns the store; a strong pointer here would tie the two
  // together for good.
  cos->SetContinueObserver([weak = std::weak_ptr<continueSync>(cs)](library::ContinueEvent e) {
    if (auto s = weak.lock()) s->onEvent(e);
  });

  const std::string st1 = contracts::flakeid::Format("st", (int64_t{1} << 40) + 1);
  const std::string st2 = contracts::flakeid::Format("st", (int64_t{1} << 40) + 2);
  playback::Snapshot s;
  s.StationID = st1;
  s.State = State::kPlaying;
  list->note({.Kind = "station", .Key = st1});
  cs->observe(s);
  clock.Advance(29s);
  // Queueing goes through the write queue in this test, so it is flushed before the ledger is
  // read; otherwise the check could pass merely because the job had not run.
  q.Flush();
  auto pending = lib->PendingSyncIntents(*session);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(pending->empty()) << "29 s queue nothing";
  // Completes 30 s for st1: 29 + 1.
  clock.Advance(1s);
  q.Flush();
  pending = lib->PendingSyncIntents(*session);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_THAT(pending->front().Payload, ::testing::HasSubstr(st1));
  EXPECT_EQ(notified, 1);

  // Another device played st2 later; the pull brings the account's list.
  acs::ContinueList remote{
      .Entries = {{.Kind = "station", .ID = st2, .PlayedAt = "2025-03-01T09:00:00Z"}}};
  library::SyncRecord rec{"shared", "continueList", "current",
                          1,        false,          acs::ContinueListJSON(remote)};
  // Applying the page is the only trigger: the store's observer reloads the confirmed list, and no
  // event is fired by hand.
  ASSERT_TRUE(lib->ApplyPage(*session, {.Records = {rec}, .Cursor = "c1"}).has_value());
  auto shelf = cs->shelf();
  // st2 exists only in the account's list and st1 only in the local one, so both survive the
  // merge, 09:00 before 08:00.
  ASSERT_EQ(shelf.size(), 2u);
  EXPECT_EQ(shelf[0].Key, st2);
  EXPECT_EQ(shelf[1].Key, st1);
  EXPECT_GE(changed, 1);
}

}  // namespace
}  // namespace sonavel::shell
