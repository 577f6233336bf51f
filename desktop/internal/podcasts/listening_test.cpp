/*
 * Checks the listening side of the Service against a real store and the fake podcast service. Each
 * test starts with one followed show of five episodes and an empty event recorder, then calls the
 * Service and compares both the returned values and the exact list of events. Because the recorder
 * keeps everything sent since the last Clear, the event checks also prove that reads, refused
 * values and repeated remote changes stay silent. Some tests write through the database directly
 * to set up states the Service itself would not create.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "podcasts/service.h"
#include "podcasts/test_util.h"

namespace sonavel::podcasts {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::kCtx;
using namespace std::chrono_literals;

// Holds the followed show's key and its episode keys, in the order ShowEpisodes returned them.
// Tests pick episodes by index.
class ListeningTest : public testutil::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    show_ = Follow("guid");
    auto eps = service_->ShowEpisodes(kCtx, show_, store::FilterAll, 0, 0);
    ASSERT_THAT(eps, IsOk());
    for (const auto& r : *eps) eps_.push_back(r.Ep.EpisodeKey);
    // The tests index up to eps_[4], so a feed of another size must stop here and not read past
    // the end.
    ASSERT_EQ(eps_.size(), 5u);
    // Drops the events of the setup itself, such as the one for following the show, so that tests
    // can compare the whole list.
    rec_.Clear();
  }
  // Builds the event expected for an episode of the followed show. The defaults fit queue changes,
  // which carry no state change and are local.
  Event Listening(const std::string& ep, StateChange c = ChangeNone, bool remote = false) {
    return Event{EventListening, show_, ep, c, remote};
  }

  std::string show_;
  std::vector<std::string> eps_;
};

// Covers both sides of the three-second step back, its exact edge (3000 gives 0) and the played
// mark overriding a position.
TEST_F(ListeningTest, ResumePositions) {
  struct Case {
    int64_t saved;
    bool played;
    int64_t want;
  } cases[] = {{2500, false, 0}, {60000, false, 57000}, {60000, true, 0}, {3000, false, 0}};
  // Each case has its own episode, so no state leaks between them, and the four cases leave
  // eps_[4] without any state for the check after the loop.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    ASSERT_THAT(service_->SavePosition(kCtx, eps_[i], show_, c.saved, 0), IsOk());
    if (c.played) {
      ASSERT_THAT(service_->MarkPlayed(kCtx, eps_[i], show_), IsOk());
    }
    EXPECT_THAT(service_->ResumePosition(kCtx, eps_[i]), IsOkAndHolds(c.want)) << c.saved;
  }
  EXPECT_THAT(service_->ResumePosition(kCtx, eps_[4]), IsOkAndHolds(0));  // never played
  // Five events from four cases: the third both saves and marks. The ResumePosition calls add
  // none.
  EXPECT_THAT(rec_.Events(),
              ElementsAre(Listening(eps_[0], ChangePosition), Listening(eps_[1], ChangePosition),
                          Listening(eps_[2], ChangePosition), Listening(eps_[2], ChangePlayed),
                          Listening(eps_[3], ChangePosition)));
}

// The order of calls matters, as the events are checked by index at the end.
TEST_F(ListeningTest, MarksAndSpeeds) {
  ASSERT_THAT(service_->MarkUnplayed(kCtx, eps_[0], show_), IsOk());  // no row: still told
  EXPECT_THAT(service_->LoadPosition(kCtx, eps_[0]), IsOkAndHolds(std::nullopt));
  ASSERT_THAT(service_->MarkPlayed(kCtx, eps_[1], show_), IsOk());
  Service::Marked m = service_->MarkShowPlayed(kCtx, show_);
  EXPECT_FALSE(m.Err);
  // Five episodes less eps_[1], which is already played. eps_[0] still counts, since it was only
  // marked unplayed.
  EXPECT_EQ(m.Count, 4);
  EXPECT_EQ(service_->MarkShowPlayed(kCtx, show_).Count, 0);

  // Refused, so it must leave no trace in the event count below.
  EXPECT_THAT(service_->SetShowSpeed(kCtx, show_, 0), ErrorIs(store::ErrInvalidValue));
  ASSERT_THAT(service_->SetShowSpeed(kCtx, show_, 1.5), IsOk());
  EXPECT_THAT(service_->ShowSpeed(kCtx, show_), IsOkAndHolds(std::optional<double>(1.5)));

  auto events = rec_.Events();
  // One unplayed, one played, four from MarkShowPlayed and one speed. The second MarkShowPlayed
  // and the refused rate add nothing.
  ASSERT_EQ(events.size(), 7u);
  EXPECT_EQ(events[0], Listening(eps_[0], ChangeUnplayed));
  EXPECT_EQ(events[1], Listening(eps_[1], ChangePlayed));
  for (int i = 2; i < 6; ++i) EXPECT_EQ(events[i].Change, ChangePlayed);
  EXPECT_EQ(events[6], (Event{EventListening, show_, "", ChangeSpeed}));
}

TEST_F(ListeningTest, UpNextSkipsEpisodesThatAreGone) {
  const std::string gone1 = std::string(64, '1'), gone2 = std::string(64, '2');
  // Queued through the database because the Service ignores keys without an episode row. This
  // stands for episodes that vanished after being queued.
  ASSERT_THAT(db_->QueueLast(kCtx, gone1, show_, 1), IsOk());
  ASSERT_THAT(db_->QueueLast(kCtx, gone2, show_, 1), IsOk());
  ASSERT_THAT(service_->QueueLast(kCtx, eps_[3]), IsOk());
  ASSERT_THAT(service_->QueueLast(kCtx, std::string(64, '9')), IsOk());  // unknown: ignored
  ASSERT_THAT(service_->QueueLast(kCtx, eps_[1]), IsOk());
  ASSERT_THAT(service_->QueueNext(kCtx, eps_[1]), IsOk());  // from the end to the front
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto queue, service_->UpNext(kCtx));
  // Queueing eps_[1] twice moved it instead of adding it again, and the two vanished entries are
  // hidden.
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].Ep.EpisodeKey, eps_[1]);
  EXPECT_EQ(queue[1].Ep.EpisodeKey, eps_[3]);

  ASSERT_THAT(service_->RemoveFromQueue(kCtx, eps_[1]), IsOk());
  rec_.Clear();
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto next, service_->PopUpNext(kCtx));
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Ep.EpisodeKey, eps_[3]);
  // One PopUpNext call drained three entries, and each was reported, including the two without an
  // episode.
  EXPECT_THAT(rec_.Events(), ElementsAre(Listening(gone1), Listening(gone2), Listening(eps_[3])));
  EXPECT_THAT(service_->PopUpNext(kCtx), IsOkAndHolds(std::nullopt));
  ASSERT_THAT(service_->QueueLast(kCtx, eps_[0]), IsOk());
  rec_.Clear();
  ASSERT_THAT(service_->ClearQueue(kCtx), IsOk());
  EXPECT_THAT(rec_.Events(), ElementsAre(Event{EventListening}));
  EXPECT_THAT(service_->UpNext(kCtx), IsOkAndHolds(IsEmpty()));
}

// Remote changes must be marked as such, and a repeated one must send nothing.
TEST_F(ListeningTest, RemoteChangesCarryRemote) {
  const std::string other = svc_->Podcasts().ShowKey("address");
  SyncFollow f{other, svc_->Podcasts().FeedURL("address"), "Morning Brief", "", 12345};
  ASSERT_THAT(service_->ApplyRemoteFollow(kCtx, f), IsOk());
  ASSERT_THAT(service_->ApplyRemoteFollow(kCtx, f), IsOk());  // already subscribed: nothing
  ASSERT_THAT(service_->ApplyRemoteUnfollow(kCtx, other), IsOk());
  ASSERT_THAT(service_->ApplyRemoteUnfollow(kCtx, other), IsOk());  // not subscribed: nothing
  ASSERT_THAT(service_->ApplyRemoteState(kCtx, eps_[0], show_, 42000, 7, std::nullopt, 0), IsOk());
  ASSERT_THAT(service_->ApplyRemoteSpeed(kCtx, show_, 99, 2.0), IsOk());  // no event
  EXPECT_THAT(rec_.Events(),
              ElementsAre(Event{EventSubscription, other, "", ChangeFollowed, true},
                          Event{EventSubscription, other, "", ChangeUnfollowed, true},
                          Listening(eps_[0], ChangeNone, true)));
  // A speed needs its show in the store. In these calls the time comes before the rate, so the
  // next one tests a rate of 0 at time 1.
  EXPECT_THAT(service_->ApplyRemoteSpeed(kCtx, std::string(64, 'd'), 1, 1.0),
              ErrorIs(store::ErrShowNotCached));
  EXPECT_THAT(service_->ApplyRemoteSpeed(kCtx, show_, 1, 0), ErrorIs(store::ErrInvalidValue));
  // A broken feed address is refused here, and a blank title in the call after it.
  EXPECT_THAT(service_->ApplyRemoteFollow(kCtx, {std::string(64, 'd'), "https:/", "T", "", 0}),
              ErrorIs(store::ErrInvalidValue));
  EXPECT_THAT(
      service_->ApplyRemoteFollow(kCtx, {std::string(64, 'e'), "https://x.example/f", " ", "", 0}),
      ErrorIs(store::ErrInvalidValue));
  // The first show and the one followed remotely. Unfollowing kept its row, and the refused
  // follows left none behind.
  EXPECT_THAT(db_->CountShows(kCtx), IsOkAndHolds(2));

  SONAVEL_ASSERT_OK_AND_ASSIGN(auto st, service_->LoadPosition(kCtx, eps_[0]));
  EXPECT_EQ(st->PositionMS, 42000);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto stamp, service_->ShowSpeedStamp(kCtx, show_));
  // Still the rate and time of the accepted call: the refused rate of 0 changed neither.
  EXPECT_EQ(stamp->Rate, 2.0);
  EXPECT_EQ(stamp->AtMS, 99);
}

TEST_F(ListeningTest, SyncReads) {
  ASSERT_THAT(service_->SavePosition(kCtx, eps_[2], show_, 1000, 0), IsOk());
  ASSERT_THAT(service_->MarkPlayed(kCtx, eps_[1], show_), IsOk());
  ASSERT_THAT(service_->SetShowSpeed(kCtx, show_, 1.25), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto follows, service_->SyncFollows(kCtx));
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(follows[0].ShowKey, show_);
  EXPECT_EQ(follows[0].Title, "Tone Talk");
  EXPECT_EQ(follows[0].FeedURL, svc_->Podcasts().FeedURL("guid"));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto states, service_->SyncStates(kCtx));
  // Only the saved and the marked episode have a state. Setting a show's speed creates none.
  ASSERT_EQ(states.size(), 2u);
  // The states come sorted by episode key, not in the order they were written.
  EXPECT_LT(states[0].EpisodeKey, states[1].EpisodeKey);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto speeds, service_->SyncSpeeds(kCtx));
  ASSERT_EQ(speeds.size(), 1u);
  EXPECT_EQ(speeds[0].Rate, 1.25);
  // The owner is empty until an account claims it.
  EXPECT_THAT(service_->SyncOwner(kCtx), IsOkAndHolds(std::string()));
  ASSERT_THAT(service_->ClaimSyncOwner(kCtx, "acc_1x"), IsOk());
  EXPECT_THAT(service_->SyncOwner(kCtx), IsOkAndHolds(std::string("acc_1x")));
}

}  // namespace
}  // namespace sonavel::podcasts
