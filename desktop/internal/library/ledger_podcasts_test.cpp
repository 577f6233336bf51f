// Podcast records over a real podcast Service on a temporary podcasts.db,
// reached through the test port with the shell's conversions: the
// backfill, local changes, the folding of state and speed runs, the
// projection of pulled records, the gate and re-projection.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/timeutil/timeutil.h"
#include "library/ledger_device_testutil.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/podcast_port_testutil.h"
#include "library/testutil.h"
#include "podcasts/feed/feed.h"
#include "podcasts/service.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
namespace tu = testutil;
namespace as = contracts::accountsync;
namespace fake = tools::fakeservice;

const base::Context kCtx = base::Context::Background();

// Zero-padded to 64 hex digits, so text order equals number order for the small non-negative n
// used here. The backfill test relies on it: among the first 2000 shows ShowKey(1999) is the
// greatest key.
std::string ShowKey(int n) { return fmt::format("{:064x}", n); }
// The offset of 2^40 keeps episode keys apart from show keys of the same n: EpisodeKey(1) ends in
// 10000000001, ShowKey(1) in plain zeros and a 1.
std::string EpisodeKey(int n) { return fmt::format("{:064x}", (int64_t{1} << 40) + n); }
std::string FeedURL(int n) { return fmt::format("https://feeds.example/show-{}.xml", n); }
// Fixed-width UTC stamps on one day: At(9) is 2025-03-01T09:00:00Z. The cases below differ in the
// hour, which is enough to make one change older or newer than another.
std::string At(int hour, int minute = 0) {
  return fmt::format("2025-03-01T{:02}:{:02}:00Z", hour, minute);
}
// The parse result is dereferenced unchecked, so pass only valid stamps, such as those from At. It
// turns the text times of records into the integer milliseconds the podcast service stores.
int64_t Millis(std::string_view stamp) {
  return base::timeutil::UnixMillis(*base::timeutil::ParseRFC3339(stamp));
}

// Joins an account's store and a real podcast service by a port. Tests change one side and look at
// the other: service data should come out as sync_pending rows, and pulled records should come out
// as service state.
class PodcastLedgerTest : public ::testing::Test {
 protected:
  // Builds from the bottom up: the database, the service holding a raw pointer to it, the port
  // over the service, and last the store's link to the port. The gate is opened too, but
  // podcast_backfill_done is not set, so a test that queues local changes must run a backfill or
  // call MarkBackfilled first.
  void SetUp() override {
    a_ = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_);
    auto db = podcasts::store::DB::Open((dir_.Path() / "podcasts.db").string());
    ASSERT_THAT(db, IsOk());
    db_ = std::move(*db);
    podcasts::Config cfg;
    cfg.Store = db_.get();
    cfg.Fetcher = podcasts::feed::Fetcher::New();
    cfg.Now = &clock_;
    svc_ = podcasts::Service::New(std::move(cfg));
    port_ = std::make_shared<tu::ServicePort>(*svc_, clock_);
    store().SetPodcastPort(port_);
    EXPECT_TRUE(store().SetPodcastSync(true));
  }
  // The store lets go of the port before the service closes, because the store is still alive here
  // and could otherwise reach a closed service through it.
  void TearDown() override {
    store().SetPodcastPort(nullptr);
    port_.reset();
    svc_->Close();
  }

  Store& store() { return *a_.store; }
  const SyncSession& session() { return a_.session; }
  // A show followed on another device and applied here.
  void RemoteFollow(int n) {
    // Goes straight to the service, past the store's Queue methods, so a show added here gets into
    // the ledger through a backfill. A failed assertion returns from this helper only and does not
    // stop the calling test.
    ASSERT_THAT(
        svc_->ApplyRemoteFollow(kCtx, {ShowKey(n), FeedURL(n), fmt::format("Show {}", n), "", 0}),
        IsOk());
  }
  std::vector<std::string> Counts() {
    // Rows ends each column with a bar, so 2000 follows read as "pod.follow|2000|". Sorting by
    // kind gives ElementsAre a fixed order. The count covers the whole table, without a filter on
    // account or partition.
    return tu::Rows(store(), "SELECT kind, count(*) FROM sync_pending GROUP BY kind ORDER BY kind");
  }
  // One line for each intent of the session: the record ID up to its colon, the kind and the raw
  // payload, as in "pfol pod.follow {...}". A failed read yields an empty list, which a test
  // expecting rows reports as a mismatch.
  std::vector<std::string> Intents() {
    std::vector<std::string> out;
    for (const auto& i :
         store().PendingSyncIntents(session()).value_or(std::vector<PendingSyncIntent>{})) {
      out.push_back(i.RecordID.substr(0, i.RecordID.find(':')) + " " + i.Kind + " " + i.Payload);
    }
    return out;
  }
  // Sets the flag a finished backfill leaves behind, without reading the library. Local changes
  // made before the flag is set are not queued, so call this before the first Queue method.
  void MarkBackfilled() {
    ASSERT_THAT(
        tu::InTx(store(),
                 [&](Tx& tx) { return setState(tx, session(), "podcast_backfill_done", "1"); }),
        IsOk());
  }
  // Sends the records through the whole page path: check, confirmed row, projection. The cursor is
  // the same in each call, as these tests look at the projection and not at paging.
  base::Result<RemoteChanges> Pull(std::vector<SyncRecord> records) {
    return store().ApplyPage(session(), {.Records = std::move(records), .Cursor = "c"});
  }

  // The order of the members matters: they are destroyed from the last to the first, so the port
  // goes before the service it refers to, the service before its database, and the directory and
  // the clock after everything that uses them.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  tu::Account a_;
  std::unique_ptr<podcasts::store::DB> db_;
  std::unique_ptr<podcasts::Service> svc_;
  std::shared_ptr<tu::ServicePort> port_;
};

// The expected 2003 is 2000 follows out of 2500, one speed and two episode states.
TEST_F(PodcastLedgerTest, TheBackfillQueuesTheLibraryOnceWithinItsCaps) {
  for (int n = 0; n < 2500; ++n) RemoteFollow(n);
  // The position and the mark belong to different episodes on purpose. They give two pod.state
  // rows, one with position members only and one with mark members only.
  ASSERT_THAT(svc_->SavePosition(kCtx, EpisodeKey(1), ShowKey(1), 60000, 0), IsOk());
  ASSERT_THAT(svc_->MarkPlayed(kCtx, EpisodeKey(2), ShowKey(1)), IsOk());
  // Two decimals go in and one comes out: 1.25 is expected in the payload as "1.3".
  ASSERT_THAT(svc_->SetShowSpeed(kCtx, ShowKey(3), 1.25), IsOk());
  // The backfill reads the podcast library without the store's mutex:
  // another thread gets through the store meanwhile.
  port_->SetOutsideProbe([&] {
    // If the backfill held the mutex while it called the port, join would wait for a thread that
    // waits for the backfill, and the test would hang instead of failing.
    std::thread reader([&] { (void)store().LastStation(); });
    reader.join();
  });

  EXPECT_THAT(store().PodcastBackfill(session()), IsOkAndHolds(2003));
  EXPECT_THAT(Counts(), ElementsAre("pod.follow|2000|", "pod.speed|1|", "pod.state|2|"));
  // The first 2000 shows in key order; the rest are never backfilled.
  EXPECT_THAT(
      tu::Rows(store(), "SELECT max(record_id) FROM sync_pending WHERE kind = 'pod.follow'"),
      ElementsAre("pfol:" + ShowKey(1999) + "|"));
  // Show 0 has the lowest key and is queued first. Its empty artwork is left out of the payload
  // instead of being sent as an empty member.
  EXPECT_THAT(Intents()[0],
              "pfol pod.follow "
              R"({"feedURL":")" +
                  FeedURL(0) + R"(","subscribedAt":"2025-03-01T10:34:56Z","title":"Show 0"})");
  // Sorted by id, so the expectation also fixes the order of queueing after the follows: episode
  // states first, then speeds. The bar at the end of each text comes from Rows and is not part of
  // the payload.
  EXPECT_THAT(tu::Rows(store(),
                       "SELECT payload FROM sync_pending WHERE kind <> 'pod.follow' "
                       "ORDER BY id"),
              ElementsAre(R"({"showKey":")" + ShowKey(1) +
                              R"(","positionMs":"60000","positionAt":"2025-03-01T10:34:56Z"}|)",
                          R"({"showKey":")" + ShowKey(1) +
                              R"(","played":true,"playedAt":"2025-03-01T10:34:56Z"}|)",
                          R"({"speed":"1.3","speedAt":"2025-03-01T10:34:56Z"}|)"));
  // The backfill also claims the podcast library for the signed-in account. The second run returns
  // 0 because the first one is recorded as done.
  EXPECT_THAT(svc_->SyncOwner(kCtx), IsOkAndHolds(session().AccountID));
  EXPECT_THAT(store().PodcastBackfill(session()), IsOkAndHolds(0));
  // Now local changes are queued.
  ASSERT_THAT(store().QueuePodcastUnfollow(ShowKey(2)), IsOk());
  // Show 2 already has a follow waiting. The unfollow is added as a row of its own and the follow
  // stays, so the two are not merged when they are queued.
  EXPECT_THAT(Counts(),
              ElementsAre("pod.follow|2000|", "pod.speed|1|", "pod.state|2|", "pod.unfollow|1|"));
}

TEST_F(PodcastLedgerTest, AFollowMadeBeforeTheBackfillIsCarriedByIt) {
  a_.store->SetPodcastSync(false);
  // The show has to be in the library itself, since the backfill reads the library and the queue
  // call below leaves nothing behind.
  RemoteFollow(1);
  // The shell's glue queues the local follow: too early, nothing is queued.
  ASSERT_THAT(store().QueuePodcastFollow({ShowKey(1), FeedURL(1), "Show 1", "", clock_.Now()}),
              IsOk());
  EXPECT_THAT(Counts(), IsEmpty());
  // Closed gate, no port: no backfill either.
  EXPECT_THAT(store().PodcastBackfill(session()), IsOkAndHolds(0));
  a_.store->SetPodcastSync(true);
  store().SetPodcastPort(nullptr);
  // The gate is open again but the port is missing, which also gives 0. Both are needed for a
  // backfill to start.
  EXPECT_THAT(store().PodcastBackfill(session()), IsOkAndHolds(0));
  store().SetPodcastPort(port_);
  // The two refused attempts must not have set the done flag, or this call would return 0 and the
  // follow would be lost to the ledger.
  EXPECT_THAT(store().PodcastBackfill(session()), IsOkAndHolds(1));
  EXPECT_THAT(Counts(), ElementsAre("pod.follow|1|"));
}

TEST_F(PodcastLedgerTest, ALibraryOfAnotherAccountQueuesNothing) {
  RemoteFollow(1);
  // The library is claimed for account 2 before the session of account 1 runs its backfill.
  ASSERT_THAT(svc_->ClaimSyncOwner(kCtx, tu::AccountID(2)), IsOk());
  EXPECT_THAT(store().PodcastBackfill(session()), IsOkAndHolds(0));
  EXPECT_THAT(Counts(), IsEmpty());
  // The owner stays as it was: a backfill does not take over a library that is already claimed.
  EXPECT_THAT(svc_->SyncOwner(kCtx), IsOkAndHolds(tu::AccountID(2)));
  // The backfill is done for this partition: later local changes go to the
  // signed-in account.
  ASSERT_THAT(store().QueuePodcastSpeed(ShowKey(1), {"1.5", At(11)}), IsOk());
  EXPECT_THAT(Counts(), ElementsAre("pod.speed|1|"));
}

// Six changes are queued, each call returns Ok, and two rows result. Unusable artwork or an
// overlong title is repaired and the follow kept; a change without a usable key, title, speed or
// time is dropped whole.
TEST_F(PodcastLedgerTest, InvalidLocalChangesAreDroppedSilently) {
  MarkBackfilled();
  // 20 characters of address and 2048 of path make 2068, too long to be accepted as artwork.
  const std::string longArt = "https://art.example/" + std::string(2048, 'a');
  // The title is trimmed and its inner spaces are folded to one, giving "A title". The overlong
  // artwork is left out and the follow is still queued.
  ASSERT_THAT(
      store().QueuePodcastFollow({ShowKey(1), FeedURL(1), "  A   title \n", longArt, clock_.Now()}),
      IsOk());
  // The title is cut from 350 characters to 300, and the artwork is left out because it is not an
  // https address.
  ASSERT_THAT(store().QueuePodcastFollow({ShowKey(2), FeedURL(2), std::string(350, 'x'),
                                          "http://art.example/a.png", clock_.Now()}),
              IsOk());
  // A title of white space is empty once it is trimmed, so nothing is queued for show 3.
  ASSERT_THAT(store().QueuePodcastFollow({ShowKey(3), FeedURL(3), " \t ", "", clock_.Now()}),
              IsOk());
  ASSERT_THAT(store().QueuePodcastUnfollow("not a key"), IsOk());
  ASSERT_THAT(store().QueuePodcastSpeed(ShowKey(1), {"4.0", At(11)}), IsOk());
  // A position without the time it was taken at cannot be ordered against another one, so the
  // change is dropped.
  ASSERT_THAT(store().QueuePodcastState(EpisodeKey(1), {ShowKey(1), "10", "", {}, ""}), IsOk());
  EXPECT_THAT(Intents(),
              ElementsAre("pfol pod.follow "
                          R"({"feedURL":")" +
                              FeedURL(1) +
                              R"(","subscribedAt":"2025-03-01T10:34:56Z",)"
                              R"("title":"A title"})",
                          "pfol pod.follow "
                          R"({"feedURL":")" +
                              FeedURL(2) + R"(","subscribedAt":"2025-03-01T10:34:56Z","title":")" +
                              std::string(300, 'x') + R"("})"));
  // Without an attached session a change has no account to go to. The call still returns Ok and
  // the table keeps its two rows.
  store().DetachSyncSession();
  ASSERT_THAT(store().QueuePodcastUnfollow(ShowKey(1)), IsOk());
  EXPECT_THAT(tu::Rows(store(), "SELECT count(*) FROM sync_pending"), ElementsAre("2|"));
}

// Folds a run of queued speeds into at most one operation. The later time wins, and at equal times
// the greater speed; the winner is then set against the confirmed record and dropped unless it
// beats it.
TEST(PodcastFoldTest, Speeds) {
  // Both speed and time are passed as text, so a case can give an empty time.
  auto row = [](std::string speed, std::string at) {
    return PendRow{0, "pod.speed", showSpeedJSON({speed, at}), 0};
  };
  auto confirmed = [](std::string speed, std::string at) {
    return SyncRecord{"shared", "podcastShowSpeed",        ShowKey(1), 4,
                      false,    showSpeedJSON({speed, at})};
  };
  struct Case {
    std::string name;
    std::vector<PendRow> run;
    std::optional<SyncRecord> confirmed;
    std::string want;  // "type payload"; empty: no operation
  };
  // The winner stands first in some runs and last in others, which shows that the times decide and
  // not the order of queueing. A deleted confirmed record counts as none: the result is a create
  // and not a patch.
  const std::vector<Case> cases = {
      {"equal times: the greater speed",
       {row("1.2", At(10)), row("1.5", At(10))},
       std::nullopt,
       R"(create {"speed":"1.5","speedAt":"2025-03-01T10:00:00Z"})"},
      {"the later time",
       {row("2.0", At(11)), row("1.5", At(10))},
       std::nullopt,
       R"(create {"speed":"2.0","speedAt":"2025-03-01T11:00:00Z"})"},
      {"an empty time loses",
       {row("2.0", ""), row("1.5", At(10))},
       std::nullopt,
       R"(create {"speed":"1.5","speedAt":"2025-03-01T10:00:00Z"})"},
      {"undecodable only", {PendRow{0, "pod.speed", "[1]", 0}}, std::nullopt, ""},
      {"after a deleted record",
       {row("1.5", At(10))},
       SyncRecord{"shared", "podcastShowSpeed", ShowKey(1), 4, true, ""},
       R"(create {"speed":"1.5","speedAt":"2025-03-01T10:00:00Z"})"},
      {"older than the server", {row("1.5", At(10))}, confirmed("2.0", At(11)), ""},
      {"equal to the server", {row("1.5", At(10))}, confirmed("1.5", At(10)), ""},
      {"newer than the server",
       {row("1.5", At(12))},
       confirmed("2.0", At(11)),
       R"(patch {"fieldMask":["speed","speedAt"],"values":{"speed":"1.5",)"
       R"("speedAt":"2025-03-01T12:00:00Z"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpFrame op;
    SONAVEL_ASSERT_OK_AND_ASSIGN(Assign a, assignPodcastSpeed(c.run, c.confirmed, op));
    if (c.want.empty()) {
      // Covers a run in which nothing can be decoded as well as one that does not beat the server.
      // Both are dropped without an error.
      EXPECT_EQ(a, Assign::kDropped);
    } else {
      EXPECT_EQ(a, Assign::kBuilt);
      EXPECT_EQ(op.Type + " " + op.Payload, c.want);
      // The base version stays 0 even for the patch, although the confirmed record has version 4.
      EXPECT_EQ(op.BaseVersion, 0);
    }
  }
}

// An episode state has two halves, position and mark, each with its own time. They are folded and
// compared separately, so one run may take its position from one row and its mark from another.
TEST(PodcastFoldTest, EpisodeStates) {
  const std::string show = ShowKey(1);
  // Leaving out played gives a state with no mark, which is not the same as played being false.
  auto state = [&](std::string ms, std::string at, std::optional<bool> played = std::nullopt,
                   std::string playedAt = "") {
    return as::EpisodeState{show, std::move(ms), std::move(at), played, std::move(playedAt)};
  };
  auto row = [](const as::EpisodeState& s) {
    return PendRow{0, "pod.state", episodeStateJSON(s), 0};
  };
  auto confirmed = [](const as::EpisodeState& s) {
    return SyncRecord{"shared", "podcastEpisodeState", EpisodeKey(1), 3,
                      false,    episodeStateJSON(s)};
  };
  struct Case {
    std::string name;
    std::vector<PendRow> run;
    std::optional<SyncRecord> confirmed;
    std::string want;
  };
  // A patch names only the half that changed, value and time together, with the mask in
  // alphabetical order. In the last case 5 ms at 13:00 replaces 100 ms at 11:00 and false replaces
  // true: against the server the time decides, not the size. Size and true count only between
  // equal times.
  const std::vector<Case> cases = {
      {"the later position",
       {row(state("100", At(11))), row(state("50", At(10)))},
       std::nullopt,
       "create " + episodeStateJSON(state("100", At(11)))},
      {"equal times: the larger position",
       {row(state("100", At(10))), row(state("900", At(10)))},
       std::nullopt,
       "create " + episodeStateJSON(state("900", At(10)))},
      {"equal marks: true wins",
       {row(state("", "", true, At(10))), row(state("", "", false, At(10)))},
       std::nullopt,
       "create " + episodeStateJSON(state("", "", true, At(10)))},
      {"undecodable only", {PendRow{0, "pod.state", "nope", 0}}, std::nullopt, ""},
      {"equal to the server", {row(state("100", At(11)))}, confirmed(state("100", At(11))), ""},
      {"older than the server", {row(state("100", At(9)))}, confirmed(state("100", At(11))), ""},
      {"a newer position",
       {row(state("700", At(12)))},
       confirmed(state("100", At(11))),
       R"(patch {"fieldMask":["positionAt","positionMs"],"values":{"positionAt":")" + At(12) +
           R"(","positionMs":"700"}})"},
      {"a new mark",
       {row(state("", "", true, At(12)))},
       confirmed(state("100", At(11))),
       R"(patch {"fieldMask":["played","playedAt"],"values":{"played":true,"playedAt":")" + At(12) +
           R"("}})"},
      {"both",
       {row(state("5", At(13))), row(state("", "", false, At(13)))},
       confirmed(state("100", At(11), true, At(11))),
       R"(patch {"fieldMask":["played","playedAt","positionAt","positionMs"],"values":{)"
       R"("played":false,"playedAt":")" +
           At(13) + R"(","positionAt":")" + At(13) + R"(","positionMs":"5"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpFrame op;
    SONAVEL_ASSERT_OK_AND_ASSIGN(Assign a, assignPodcastState(c.run, c.confirmed, op));
    if (c.want.empty()) {
      EXPECT_EQ(a, Assign::kDropped);
    } else {
      EXPECT_EQ(a, Assign::kBuilt);
      EXPECT_EQ(op.Type + " " + op.Payload, c.want);
    }
  }
}

TEST_F(PodcastLedgerTest, PulledRecordsAreProjectedIntoTheLibrary) {
  const std::string follow = R"({"feedURL":")" + FeedURL(1) +
                             R"(","subscribedAt":"2025-03-01T09:00:00Z","title":"Remote"})";
  EXPECT_THAT(Pull({{"shared", "podcastSubscription", ShowKey(1), 1, false, follow}}),
              IsOkAndHolds(Field(&RemoteChanges::Podcasts, true)));
  // Asked of the service itself: the flag in the result says that something changed, this says
  // that the show arrived.
  EXPECT_THAT(svc_->IsSubscribed(kCtx, ShowKey(1)), IsOkAndHolds(true));

  // Played at 10:00, a position taken at 09:00: the mark is written, the
  // position is not.
  const std::string played = R"({"showKey":")" + ShowKey(1) +
                             R"(","positionMs":"120000","positionAt":")" + At(9) +
                             R"(","played":true,"playedAt":")" + At(10) + R"("})";
  EXPECT_THAT(Pull({{"shared", "podcastEpisodeState", EpisodeKey(1), 2, false, played}}),
              IsOkAndHolds(Field(&RemoteChanges::Podcasts, true)));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto st, svc_->LoadPosition(kCtx, EpisodeKey(1)));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Played);
  EXPECT_EQ(st->PlayedAt, Millis(At(10)));
  EXPECT_EQ(st->PositionMS, 0);

  // A later position after the mark is written; the mark stays.
  const std::string later =
      R"({"showKey":")" + ShowKey(1) + R"(","positionMs":"3000","positionAt":")" + At(11) + R"("})";
  ASSERT_THAT(Pull({{"shared", "podcastEpisodeState", EpisodeKey(1), 3, false, later}}), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(st, svc_->LoadPosition(kCtx, EpisodeKey(1)));
  EXPECT_EQ(st->PositionMS, 3000);
  EXPECT_TRUE(st->Played);

  // Callers raise the version with each pull, so that a refusal below comes from the older or
  // equal speedAt and not from an old version.
  auto speed = [&](int64_t version, std::string value, std::string at) {
    return SyncRecord{"shared",   "podcastShowSpeed",
                      ShowKey(1), version,
                      false,      R"({"speed":")" + value + R"(","speedAt":")" + at + R"("})"};
  };
  ASSERT_THAT(Pull({speed(4, "1.5", At(10))}), IsOk());
  EXPECT_THAT(svc_->ShowSpeed(kCtx, ShowKey(1)), IsOkAndHolds(Optional(1.5)));
  // An older speed loses to the local one; the same one changes nothing.
  EXPECT_THAT(Pull({speed(5, "2.0", At(9))}), IsOkAndHolds(Field(&RemoteChanges::Podcasts, false)));
  EXPECT_THAT(Pull({speed(6, "1.5", At(10))}),
              IsOkAndHolds(Field(&RemoteChanges::Podcasts, false)));
  EXPECT_THAT(svc_->ShowSpeed(kCtx, ShowKey(1)), IsOkAndHolds(Optional(1.5)));
  // A show the library does not have: skipped, not an error.
  ASSERT_THAT(Pull({{"shared", "podcastShowSpeed", ShowKey(9), 7, false,
                     R"({"speed":"1.1","speedAt":")" + At(10) + R"("})"}}),
              IsOk());

  // Deleted states and speeds change nothing and ask the port nothing.
  const int64_t calls = port_->Calls();
  RemoteChanges changes;
  for (std::string kind : {"podcastEpisodeState", "podcastShowSpeed"}) {
    SyncRecord tomb{"shared", kind, kind == "podcastShowSpeed" ? ShowKey(1) : EpisodeKey(1),
                    9,        true, ""};
    // Calls projectPodcast directly, which leaves out the other steps of a page and ties the call
    // count to the projection alone.
    ASSERT_THAT(
        tu::InTx(store(), [&](Tx& tx) { return projectPodcast(tx, session(), changes, tomb); }),
        IsOk());
  }
  EXPECT_EQ(port_->Calls(), calls);
  EXPECT_FALSE(changes.Podcasts);

  // An unfollow.
  EXPECT_THAT(Pull({{"shared", "podcastSubscription", ShowKey(1), 10, true, ""}}),
              IsOkAndHolds(Field(&RemoteChanges::Podcasts, true)));
  EXPECT_THAT(svc_->IsSubscribed(kCtx, ShowKey(1)), IsOkAndHolds(false));
}

// One record has a local change waiting and the other has none, so a single run shows both
// outcomes.
TEST_F(PodcastLedgerTest, ReprojectionPassesOverQueuedRecords) {
  MarkBackfilled();
  const std::string follow =
      R"({"feedURL":")" + FeedURL(2) + R"(","subscribedAt":"2025-03-01T09:00:00Z","title":"Two"})";
  const std::string state =
      R"({"showKey":")" + ShowKey(2) + R"(","positionMs":"5000","positionAt":")" + At(9) + R"("})";
  store().SetPodcastPort(nullptr);  // pulled while the glue was not running
  // The page is accepted without a port: the records are kept as confirmed state, and
  // ReprojectPodcasts can project them later.
  ASSERT_THAT(Pull({{"shared", "podcastSubscription", ShowKey(2), 1, false, follow},
                    {"shared", "podcastEpisodeState", EpisodeKey(2), 2, false, state}}),
              IsOk());
  EXPECT_THAT(svc_->IsSubscribed(kCtx, ShowKey(2)), IsOkAndHolds(false));
  EXPECT_THAT(store().ReprojectPodcasts(session()), IsOk());  // no port: nothing
  store().SetPodcastPort(port_);
  // Queued for episode 2 after its pulled state at 09:00. This row waiting for its push is what
  // keeps the pulled state out of the library below.
  ASSERT_THAT(store().QueuePodcastState(EpisodeKey(2), {ShowKey(2), "9000", At(12), {}, ""}),
              IsOk());
  EXPECT_THAT(store().ReprojectPodcasts(session()), IsOk());
  EXPECT_THAT(svc_->IsSubscribed(kCtx, ShowKey(2)), IsOkAndHolds(true));
  // No position at all: the pulled 5000 was passed over, and queueing 9000 writes to the ledger
  // only, not to the service.
  EXPECT_THAT(svc_->LoadPosition(kCtx, EpisodeKey(2)), IsOkAndHolds(std::nullopt));

  // Ending the session makes the one held by the test stale. Reprojection must then fail instead
  // of writing one account's records after sign-out.
  ASSERT_THAT(store().EndAccountSession(session()), IsOk());
  EXPECT_THAT(store().ReprojectPodcasts(session()), sonavel::testing::ErrorIs(ErrStaleSession));
}

// The service refuses podcast records while its podcast sync is off: the
// gate closes, the other kinds still go out, and podcast operations wait.
TEST(PodcastGateTest, KindDisabledClosesTheGate) {
  base::FakeClock clock{tu::StartTime()};
  sonavel::testing::TempDir dir;
  auto started = fake::FakeService::Start({.clock = &clock});
  ASSERT_THAT(started, IsOk());
  std::unique_ptr<fake::FakeService> svc = std::move(*started);
  tu::Device d(*svc, dir.Path(), "pod@example.org", "A", int64_t{1} << 40, clock);
  Store& s = d.store();
  // The flag must be set before QueuePodcastState, or the state would be dropped as too early and
  // nothing would be left to wait.
  ASSERT_THAT(
      tu::InTx(s, [&](Tx& tx) { return setState(tx, d.session(), "podcast_backfill_done", "1"); }),
      IsOk());
  EXPECT_TRUE(s.SetPodcastSync(true));
  ASSERT_THAT(s.QueuePodcastState(EpisodeKey(1), {ShowKey(1), "1000", At(10), {}, ""}), IsOk());
  ASSERT_THAT(s.AddFavorite(tu::St(1), {}), IsOk());
  // Switched off on the service only. The device still has its gate open, so it learns of the
  // refusal from the answer to its push.
  svc->Accounts().SetFeatures({.podcastSync = false});

  d.PushAll();
  EXPECT_FALSE(s.PodcastSyncOpen());
  EXPECT_TRUE(svc->Sync().Find(d.accountID(), "favorite", "fav:" + tu::St(1)));
  EXPECT_FALSE(svc->Sync().Find(d.accountID(), "podcastEpisodeState", EpisodeKey(1)));
  // The favorite's operation was answered and is gone; the refused podcast operation is still
  // stored.
  EXPECT_THAT(tu::Rows(s, "SELECT record_id FROM sync_op"),
              ElementsAre("pst:" + EpisodeKey(1) + "|"));
  // Other kinds still push while the podcast operation waits.
  ASSERT_THAT(s.SetSetting("compactList", "true"), IsOk());
  d.PushAll();
  EXPECT_TRUE(svc->Sync().Find(d.accountID(), "preference", "compactList"));
  EXPECT_THAT(tu::Rows(s, "SELECT record_id FROM sync_op"),
              ElementsAre("pst:" + EpisodeKey(1) + "|"));

  // Opened again, the waiting operation is the next one sent.
  EXPECT_TRUE(s.SetPodcastSync(true));
  // PreparePush builds the batch without sending it, so the body can be examined. The new
  // operation IDs count from 2^42, well away from the 2^40 given to the device.
  SONAVEL_ASSERT_OK_AND_ASSIGN(PushBatch b,
                               s.PreparePush(d.session(), tu::CountingOps(int64_t{1} << 42), 100));
  ASSERT_THAT(b.OperationIDs, SizeIs(1));
  EXPECT_THAT(b.Body, ::testing::HasSubstr(R"("kind":"podcastEpisodeState")"));
  // An operation of another kind never closes the gate; an unknown one
  // changes nothing either.
  EXPECT_THAT(s.DeferPodcastOperation(d.session(), "sop_unknown"), IsOk());
  // The unknown ID matches no stored podcast operation, so the call returns Ok and leaves the gate
  // open.
  EXPECT_TRUE(s.PodcastSyncOpen());
}

}  // namespace
}  // namespace sonavel::library
