/*
 * Runs listening states, downloads, show clean-up, settings, speeds and the up-next queue against
 * a fixture database. Rows are written through the store's own methods and read back through
 * others, so each check covers both the SQL and the reading of its columns. Times are small
 * numbers passed in by the test, which lets whole rows be compared with literals. Steps inside a
 * test build on the rows left by earlier steps, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/sqlite/sqlite.h"
#include "podcasts/store/store.h"
#include "podcasts/store/test_util.h"

namespace sonavel::podcasts::store {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using testutil::EpisodeKeyN;
using testutil::kCtx;
using testutil::ShowKeyN;

class ListeningTest : public testutil::DBTest {
 protected:
  // A failed load and a missing row both give position -1. SavePosition and ApplyRemoteState never
  // store a negative position, so that value cannot match an expected state by accident. The outer
  // value_or unwraps the result, the inner one the optional row.
  State Load(int n) {
    auto s = db_->LoadState(kCtx, EpisodeKeyN(n));
    EXPECT_THAT(s, IsOk());
    return s.value_or(std::nullopt).value_or(State{-1});
  }
  // Returns the keys in playing order. After a failed read the list is empty and the expectation
  // above it has already reported the error.
  std::vector<std::string> Queue() {
    std::vector<std::string> out;
    auto q = db_->UpNext(kCtx);
    EXPECT_THAT(q, IsOk());
    for (const QueueEntry& e : q.value_or(std::vector<QueueEntry>{})) out.push_back(e.EpisodeKey);
    return out;
  }
};

TEST_F(ListeningTest, PositionsAndMarks) {
  const std::string show = ShowKeyN(1);
  // The position -5 is stored as 0.
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(1), show, -5, 60000, 10), IsOk());
  EXPECT_EQ(Load(1), (State{0, 60000, false, std::nullopt, 10}));
  // Duration 0 means unknown, so the 60000 from the first save stays.
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(1), show, 3000, 0, 11), IsOk());
  EXPECT_EQ(Load(1), (State{3000, 60000, false, std::nullopt, 11}));

  // Marking as played leaves the position at 3000, while marking as unplayed further down sets it
  // to 0.
  ASSERT_THAT(db_->MarkPlayed(kCtx, EpisodeKeyN(1), show, 12), IsOk());
  EXPECT_EQ(Load(1), (State{3000, 60000, true, 12, 12}));
  // A position saved later never clears the played mark.
  ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(1), show, 4000, 0, 13), IsOk());
  EXPECT_EQ(Load(1), (State{4000, 60000, true, 12, 13}));
  ASSERT_THAT(db_->MarkUnplayed(kCtx, EpisodeKeyN(1), show, 14), IsOk());
  EXPECT_EQ(Load(1), (State{0, 60000, false, std::nullopt, 14}));

  // Without an earlier save this creates the row, at position 0 and with no duration.
  ASSERT_THAT(db_->MarkPlayed(kCtx, EpisodeKeyN(2), show, 20), IsOk());
  EXPECT_EQ(Load(2), (State{0, std::nullopt, true, 20, 20}));
  // Marking an unknown episode as unplayed succeeds but creates no row, which is why AllStates
  // returns two rows below and not three.
  ASSERT_THAT(db_->MarkUnplayed(kCtx, EpisodeKeyN(3), show, 21), IsOk());
  EXPECT_THAT(db_->LoadState(kCtx, EpisodeKeyN(3)), IsOkAndHolds(std::nullopt));

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto all, db_->AllStates(kCtx));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].EpisodeKey, EpisodeKeyN(1));
  // Episode 1 was reset to position 0 and unplayed, so it counts as new again even though its row
  // still exists.
  EXPECT_EQ(Listen(all[0]), ListenNew);
  EXPECT_EQ(Listen(all[1]), ListenPlayed);
}

TEST_F(ListeningTest, ApplyRemoteStateOverwritesWhatItCarries) {
  const std::string show = ShowKeyN(1);
  // The first case shows that times do not decide what is applied: the remote mark is from 40 and
  // the row from 60, yet the mark is cleared and only updated_at stays at 60. In the fourth case
  // -3 becomes 0, and the times 8 and 9 leave updated_at at 10.
  struct Case {
    const char* name;
    std::optional<State> stored;
    RemoteState remote;
    State want;
  } cases[] = {
      {"only played false keeps the position, raises updated only when later",
       State{120000, 900, true, 50, 60},
       {.ShowKey = show, .Played = false, .PlayedAt = 40},
       State{120000, 900, false, std::nullopt, 60}},
      {"a later played false raises updated",
       State{120000, std::nullopt, true, 50, 60},
       {.ShowKey = show, .Played = false, .PlayedAt = 70},
       State{120000, std::nullopt, false, std::nullopt, 70}},
      {"nothing carried on a missing row makes an empty row",
       std::nullopt,
       {.ShowKey = show},
       State{0, std::nullopt, false, std::nullopt, 0}},
      {"position and played over a stored row",
       State{5, std::nullopt, false, std::nullopt, 10},
       {.ShowKey = show, .PositionMS = -3, .PositionAt = 8, .Played = true, .PlayedAt = 9},
       State{0, std::nullopt, true, 9, 10}},
      {"position only on a missing row",
       std::nullopt,
       {.ShowKey = show, .PositionMS = 42000, .PositionAt = 77},
       State{42000, std::nullopt, false, std::nullopt, 77}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own episode, so no row carries over to the next one.
    ++n;
    if (c.stored) {
      const State& s = *c.stored;
      // A missing duration is passed as 0, which SavePosition stores as NULL.
      ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(n), show, s.PositionMS,
                                    s.DurationMS.value_or(0), s.UpdatedAt),
                  IsOk());
      // SavePosition cannot set the played mark, and MarkPlayed would overwrite updated_at.
      // Applying a remote mark stamped 50 over a row updated at 60 keeps 60 and so yields exactly
      // the wanted start state. No show key is needed because the row exists by now.
      if (s.Played) {
        ASSERT_THAT(
            db_->ApplyRemoteState(kCtx, EpisodeKeyN(n), {.Played = true, .PlayedAt = *s.PlayedAt}),
            IsOk());
      }
    }
    ASSERT_THAT(db_->ApplyRemoteState(kCtx, EpisodeKeyN(n), c.remote), IsOk());
    EXPECT_EQ(Load(n), c.want);
  }
}

TEST_F(ListeningTest, DownloadRows) {
  const std::string show = ShowKeyN(1);
  // The values after the state are bytes done, bytes total, file name, validation time, error and
  // request time.
  Download q{EpisodeKeyN(1), show, "queued", 0, 0, "", 0, "", 100};
  Download f{EpisodeKeyN(2), show, "failed", 10, 500, "", 0, "network", 200};
  ASSERT_THAT(db_->UpsertDownload(kCtx, q), IsOk());
  ASSERT_THAT(db_->UpsertDownload(kCtx, f), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto groups, db_->Downloads(kCtx));
  // Only states that have rows form a group, and queued comes before failed although the failed
  // request is newer.
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].State, "queued");
  EXPECT_EQ(groups[1].State, "failed");
  EXPECT_EQ(groups[1].BytesTotal, 500);
  // No episode was stored for this download, so the row is still listed but with an empty title.
  EXPECT_EQ(groups[1].Items[0].EpisodeTitle, "");

  // An update keeps the show key and request time.
  Download again = q;
  again.ShowKey = ShowKeyN(2);
  again.RequestedAt = 999;
  again.State = "downloaded";
  again.FileName = EpisodeKeyN(1) + ".opus";
  again.ValidatedAt = 7;
  again.BytesDone = again.BytesTotal = 1234;
  ASSERT_THAT(db_->UpsertDownload(kCtx, again), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto got, db_->GetDownload(kCtx, EpisodeKeyN(1)));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ShowKey, show);
  EXPECT_EQ(got->RequestedAt, 100);
  EXPECT_EQ(got->FileName, EpisodeKeyN(1) + ".opus");

  // Rows that break a table check.
  const Download bad[] = {
      {EpisodeKeyN(3), show, "downloaded", 0, 0, "", 0, "", 1},
      {EpisodeKeyN(3), show, "failed", 0, 0, "", 0, "", 1},
      {EpisodeKeyN(3), show, "lost", 0, 0, "", 0, "", 1},
      {EpisodeKeyN(3), show, "failed", 0, 0, "", 0, "gremlins", 1},
      {EpisodeKeyN(3), show, "paused", 0, 0, EpisodeKeyN(3) + ".wav", 0, "", 1},
      {EpisodeKeyN(3), show, "paused", 0, 0, "../../etc/passwd", 0, "", 1},
  };
  // UpsertDownload binds what it is given without checking it; the refusal comes from the table
  // and arrives as a constraint error. Episode 3 has no row, so these are all inserts.
  for (const Download& d : bad) {
    SCOPED_TRACE(d.State + " " + d.FileName + " " + d.Error);
    EXPECT_THAT(db_->UpsertDownload(kCtx, d), ErrorIs(base::sqlite::ErrConstraint));
  }

  // Episode 1 is downloaded at this point and must stay so. Writing q again puts it back to
  // queued, and only then does the second call pause it.
  ASSERT_THAT(db_->PauseActiveDownloads(kCtx), IsOk());
  EXPECT_EQ(db_->GetDownload(kCtx, EpisodeKeyN(1)).value()->State, "downloaded");
  ASSERT_THAT(db_->UpsertDownload(kCtx, q), IsOk());
  ASSERT_THAT(db_->PauseActiveDownloads(kCtx), IsOk());
  EXPECT_EQ(db_->GetDownload(kCtx, EpisodeKeyN(1)).value()->State, "paused");
  ASSERT_THAT(db_->DeleteDownload(kCtx, EpisodeKeyN(1)), IsOk());
  EXPECT_THAT(db_->GetDownload(kCtx, EpisodeKeyN(1)), IsOkAndHolds(std::nullopt));
}

TEST_F(ListeningTest, CleanupKeepsShowsStillInUse) {
  const int64_t day = 86400000;
  // The limit falls on day 100 - 30 = 70. A show opened 29 days ago was opened on day 71 and
  // stays; one opened 31 days ago was opened on day 69 and stays only if something uses it.
  const int64_t now = 100 * day;
  struct Case {
    const char* name;
    int64_t openedDaysAgo;
    std::function<void(const std::string&)> use;
    bool kept;
  } cases[] = {
      {"opened 29 days ago", 29, nullptr, true},
      {"opened 31 days ago, unused", 31, nullptr, false},
      {"31 days, with a listening state", 31,
       [&](const std::string& k) {
         ASSERT_THAT(db_->SavePosition(kCtx, EpisodeKeyN(50), k, 1, 0, 1), IsOk());
       },
       true},
      {"31 days, subscribed", 31,
       [&](const std::string& k) { ASSERT_THAT(db_->Subscribe(kCtx, k, 1), IsOk()); }, true},
      {"31 days, with a download", 31,
       [&](const std::string& k) {
         ASSERT_THAT(db_->UpsertDownload(kCtx, {EpisodeKeyN(51), k, "paused", 0, 0, "", 0, "", 1}),
                     IsOk());
       },
       true},
  };
  int n = 0;
  std::vector<std::pair<std::string, bool>> want;
  for (const Case& c : cases) {
    // Keys are numbered from 1 in the order of the cases, so the unused show of the second case is
    // ShowKeyN(2). The code after the loop relies on that, so a case added before it would shift
    // the number.
    const std::string key = ShowKeyN(++n);
    Put(key, now - c.openedDaysAgo * day);
    // The nullptr entries make an empty std::function, which tests as false.
    if (c.use) c.use(key);
    want.emplace_back(key, c.kept);
  }
  // The unused show's episodes and speed go with it.
  const std::string gone = ShowKeyN(2);
  FeedUpdate u;
  u.Episodes = {testutil::MakeEpisode(60, 1)};
  // Uses the same time, 31 days back, with which this show was stored.
  ASSERT_THAT(db_->ApplyFeed(kCtx, gone, u, now - 31 * day), IsOk());
  ASSERT_THAT(db_->SetShowSpeed(kCtx, gone, 1.5, 1), IsOk());

  // One show is deleted; its episode and its speed disappear with it but are not counted.
  EXPECT_THAT(db_->Cleanup(kCtx, now), IsOkAndHolds(1));
  for (const auto& [key, kept] : want) {
    EXPECT_EQ(db_->GetShow(kCtx, key).value().has_value(), kept) << key;
  }
  EXPECT_THAT(db_->GetEpisode(kCtx, EpisodeKeyN(60)), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(db_->ListShowSpeeds(kCtx), IsOkAndHolds(::testing::IsEmpty()));
}

TEST_F(ListeningTest, SettingsAndSpeeds) {
  ASSERT_THAT(db_->SetSetting(kCtx, "last_refresh_at", "123"), IsOk());
  EXPECT_THAT(db_->Setting(kCtx, "last_refresh_at"),
              IsOkAndHolds(std::optional<std::string>("123")));
  // A key that was never stored is an empty optional, whereas a key the table does not allow is
  // refused on writing, as the next line shows.
  EXPECT_THAT(db_->Setting(kCtx, "wifi_only"), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(db_->SetSetting(kCtx, "volume", "1"), ErrorIs(base::sqlite::ErrConstraint));

  const std::string show = ShowKeyN(1);
  // The show is not stored yet, so getting ErrInvalidValue from both calls also proves that the
  // rate is checked before the show.
  for (double bad : {0.0, -1.0, std::nan("")}) {
    EXPECT_THAT(db_->SetShowSpeed(kCtx, show, bad, 1), ErrorIs(ErrInvalidValue));
    EXPECT_THAT(db_->ApplyRemoteSpeed(kCtx, show, bad, 1), ErrorIs(ErrInvalidValue));
  }
  // The same missing show gives two different errors: the remote path looks it up first, the
  // direct one runs into the table's constraint.
  EXPECT_THAT(db_->ApplyRemoteSpeed(kCtx, show, 1.2, 1), ErrorIs(ErrShowNotCached));
  EXPECT_THAT(db_->SetShowSpeed(kCtx, show, 1.2, 1), ErrorIs(base::sqlite::ErrConstraint));
  Put(show);
  ASSERT_THAT(db_->SetShowSpeed(kCtx, show, 7.5, 40), IsOk());      // no upper limit here
  ASSERT_THAT(db_->ApplyRemoteSpeed(kCtx, show, 1.3, 30), IsOk());  // stamps are not compared
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto stamp, db_->ShowSpeedStamp(kCtx, show));
  ASSERT_TRUE(stamp.has_value());
  // Exact comparison is fine here, since SQLite stores the rate as the same 64-bit floating-point
  // value.
  EXPECT_EQ(stamp->Rate, 1.3);
  EXPECT_EQ(stamp->AtMS, 30);
  EXPECT_THAT(db_->ShowSpeed(kCtx, ShowKeyN(2)), IsOkAndHolds(std::nullopt));
}

TEST_F(ListeningTest, UpNextPositions) {
  const std::string show = ShowKeyN(1);
  const std::string a = EpisodeKeyN(1), b = EpisodeKeyN(2), c = EpisodeKeyN(3);
  EXPECT_THAT(db_->QueueNext(kCtx, "", show, 1), ErrorIs(ErrInvalidValue));
  ASSERT_THAT(db_->QueueNext(kCtx, a, show, 1), IsOk());  // pos 0
  ASSERT_THAT(db_->QueueLast(kCtx, b, show, 2), IsOk());  // pos 1
  ASSERT_THAT(db_->QueueNext(kCtx, c, show, 3), IsOk());  // pos -1
  EXPECT_THAT(Queue(), ElementsAre(c, a, b));
  // The old entry of b is deleted first, leaving 0 as the highest pos, so b gets 1 again.
  ASSERT_THAT(db_->QueueLast(kCtx, b, show, 4), IsOk());  // already last: stays last
  EXPECT_THAT(Queue(), ElementsAre(c, a, b));
  // With a removed, c at -1 is the lowest, so a goes to -2.
  ASSERT_THAT(db_->QueueNext(kCtx, a, show, 5), IsOk());  // from the middle to the front
  EXPECT_THAT(Queue(), ElementsAre(a, c, b));
  // Moving an entry also renews its time: a was first added at 1 and now says 5.
  EXPECT_EQ(db_->UpNext(kCtx).value().front().AddedAt, 5);

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto first, db_->PopUpNext(kCtx));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->EpisodeKey, a);
  ASSERT_THAT(db_->RemoveFromQueue(kCtx, b), IsOk());
  // The pop took a and the removal took b, so only c is left.
  EXPECT_THAT(Queue(), ElementsAre(c));
  ASSERT_THAT(db_->ClearQueue(kCtx), IsOk());
  // Popping from an empty queue succeeds with no entry.
  EXPECT_THAT(db_->PopUpNext(kCtx), IsOkAndHolds(std::nullopt));
}

}  // namespace
}  // namespace sonavel::podcasts::store
