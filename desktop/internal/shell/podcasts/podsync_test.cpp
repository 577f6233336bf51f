// The podcast sync port over a real podcast service on a temporary
// database: the record conversions, what each local change queues, the
// ledger's side of the port, and two devices of one account syncing
// through the real account-sync engine and the loopback fake service.
#include "shell/podcasts/podsync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <limits>

#include "account/account_test_util.h"
#include "account/controller.h"
#include "accountsync/transport.h"
#include "base/timeutil/timeutil.h"
#include "library/errors.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "podcasts/feed/feed.h"
#include "podcasts/test_util.h"
#include "shell/account/accountsync_host.h"
#include "shell/library_store.h"
#include "shell/podcasts/podsink.h"
#include "shell/core/settings.h"
#include "testing/notices.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/sync.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
namespace as = contracts::accountsync;
namespace store = podcasts::store;
namespace tu = base::timeutil;
namespace lt = library::testutil;
namespace fake = tools::fakeservice;
using podcasts::testutil::kCtx;

// Dereferences the parse result unchecked, so pass only stamps that are valid RFC 3339.
int64_t millisOf(std::string_view stamp) { return tu::UnixMillis(*tu::ParseRFC3339(stamp)); }

// Rates are rounded to one digit and held within the range: 1.25 becomes 1.3, 2.96 becomes 3.0,
// 0.25 is raised to 0.5 and 4.0 is cut to 3.0. A rate of 0, a negative one or NaN gives no record
// rather than a clamped one, and so does a change time of 0 or below.
TEST(PodSyncWireTest, Speeds) {
  const int64_t at = millisOf("2025-03-01T10:00:00Z") + 750;  // the fraction is dropped
  struct {
    int64_t at;
    double rate;
    std::optional<std::string> speed;
  } cases[] = {
      {at, 1.0, "1.0"},         {at, 1.25, "1.3"},
      {at, 0.25, "0.5"},        {at, 4.0, "3.0"},
      {at, 2.96, "3.0"},        {at, 0, std::nullopt},
      {at, -1.5, std::nullopt}, {at, std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {0, 1.5, std::nullopt},   {-5, 1.5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " at " << c.at);
    std::optional<as::ShowSpeed> w = speedWire(c.at, c.rate);
    // A mismatch must end the test here: the lines below dereference the expected speed, which is
    // empty in the cases that want no record.
    ASSERT_EQ(w.has_value(), c.speed.has_value());
    if (!w) continue;
    EXPECT_EQ(w->Speed, *c.speed);
    EXPECT_EQ(w->SpeedAt, "2025-03-01T10:00:00Z");
  }
}

// Whole records are compared, so a field that should be absent is checked as well. The first case
// stores a duration of 60000 and the wanted record has no trace of it.
TEST(PodSyncWireTest, EpisodeStates) {
  // The second case saves the position 999 ms after the mark, within the same whole second, and
  // the position is left out. The third saves it an hour after the mark, and both are sent.
  const int64_t t9 = millisOf("2025-03-01T09:00:00Z"), t10 = millisOf("2025-03-01T10:00:00Z");
  struct {
    const char* name;
    store::State st;
    as::EpisodeState want;
  } cases[] = {
      {"unplayed",
       {.PositionMS = 5000, .DurationMS = 60000, .UpdatedAt = t9 + 400},
       {.ShowKey = "s", .PositionMs = "5000", .PositionAt = "2025-03-01T09:00:00Z"}},
      {"played, position older than the mark",
       {.PositionMS = 5000, .Played = true, .PlayedAt = t10, .UpdatedAt = t10 + 999},
       {.ShowKey = "s", .Played = true, .PlayedAt = "2025-03-01T10:00:00Z"}},
      {"played, position saved later",
       {.PositionMS = 3000, .Played = true, .PlayedAt = t9, .UpdatedAt = t10},
       {.ShowKey = "s",
        .PositionMs = "3000",
        .PositionAt = "2025-03-01T10:00:00Z",
        .Played = true,
        .PlayedAt = "2025-03-01T09:00:00Z"}},
      {"played without a time: the position only",
       {.PositionMS = 7000, .Played = true, .UpdatedAt = t10},
       {.ShowKey = "s", .PositionMs = "7000", .PositionAt = "2025-03-01T10:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The show key comes from the argument, not from the stored state, so each wanted record names
    // "s".
    EXPECT_EQ(deriveEpisodeState("s", c.st), c.want);
  }
}

// The ledger's queue operations, recorded; a queue call fails while `fail`.
class recordingStore final : public podSyncStore {
 public:
  // Each queue call becomes one line of text with its fields in a fixed order, so a test can
  // compare calls and their order with plain strings.
  base::Result<void> QueuePodcastFollow(const library::PodcastFollow& f) override {
    return add("follow " + f.ShowKey + " " + f.FeedURL + " " + f.Title + " " + f.ArtworkURL + " " +
               tu::FormatRFC3339(f.SubscribedAt));
  }
  base::Result<void> QueuePodcastSpeed(std::string_view show, const as::ShowSpeed& s) override {
    return add("speed " + std::string(show) + " " + s.Speed + " " + s.SpeedAt);
  }
  base::Result<void> QueuePodcastState(std::string_view ep, const as::EpisodeState& s) override {
    // A record without a mark prints "-", which keeps it apart from one that explicitly says
    // unplayed and prints "false".
    std::string played = s.Played ? (*s.Played ? "true" : "false") : "-";
    return add("state " + std::string(ep) + " show=" + s.ShowKey + " pos=" + s.PositionMs + "@" +
               s.PositionAt + " played=" + played + "@" + s.PlayedAt);
  }
  base::Result<void> QueuePodcastUnfollow(std::string_view show) override {
    return add("unfollow " + std::string(show));
  }
  // Keeps what the port hands over, so that tests can call the ledger's side through it; close()
  // hands over null.
  void SetPodcastPort(std::shared_ptr<library::PodcastPort> port) override {
    std::scoped_lock lock(mu);
    this->port = std::move(port);
  }
  // The exchange returns the old gate, so the result is true only on a change: opening a closed
  // gate gives true, opening it again gives false. setGate depends on this answer to tell account
  // sync once.
  bool SetPodcastSync(bool open) override {
    std::scoped_lock lock(mu);
    return std::exchange(gate, open) != open;
  }
  // Empties the list as it reads it, so each expectation sees only the calls made since the
  // previous take().
  std::vector<std::string> take() {
    std::scoped_lock lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::shared_ptr<library::PodcastPort> port;
  bool gate = false;
  bool fail = false;

 private:
  // The call is recorded before `fail` is looked at, so a failing call still shows up in take().
  // That is how a test can tell a dropped failure from a call that was never made.
  base::Result<void> add(std::string s) {
    std::scoped_lock lock(mu);
    calls.push_back(std::move(s));
    if (fail) return base::Error::New("ledger: write failed");
    return base::Ok();
  }
};

// The port is made without a Do, so its jobs run at once on the test's own thread. The
// expectations can therefore read the ledger straight after a change, without waiting.
class PodSyncTest : public podcasts::testutil::ServiceTest {
 protected:
  void SetUp() override {
    // The base must be set up first: the port below takes the service and the clock from it.
    ServiceTest::SetUp();
    ledger_ = std::make_shared<recordingStore>();
    port_ = newPodSync({.Svc = service_.get(),
                        .Store = ledger_,
                        .Notify = [this] { ++notified_; },
                        .Clock = &clock_});
    ASSERT_NE(port_, nullptr);
    // A cached show with two episodes, not followed.
    show_ = Key(1);
    // The show has to be cached before a test follows it, because a follow of an uncached show
    // queues nothing.
    ASSERT_THAT(db_->PutShow(kCtx,
                             {.ShowKey = show_,
                              .FeedURL = "https://feeds.example/one.xml",
                              .Title = "One",
                              .ArtworkURL = "https://img.example/one.png"},
                             1),
                IsOk());
    store::FeedUpdate up;
    up.Show.Title = "One";
    up.Show.ArtworkURL = "https://img.example/one.png";
    for (int i = 0; i < 2; ++i) {
      up.Episodes.push_back({.EpisodeKey = Key(100 + i),
                             .ShowKey = show_,
                             .GUID = "g" + std::to_string(i),
                             .Title = "E" + std::to_string(i),
                             .EnclosureURL = "https://media.example/" + std::to_string(i) + ".mp3",
                             .EnclosureType = "audio/mpeg",
                             .FeedOrder = i});
    }
    ASSERT_THAT(db_->ApplyFeed(kCtx, show_, up, 2), IsOk());
    // Drops whatever the seeding may have queued, so tests start with an empty list.
    ledger_->take();
  }
  void TearDown() override {
    // The port listens to the service through a raw pointer, so it has to let go before the base
    // tears the service down.
    port_->close();
    ServiceTest::TearDown();
  }
  // Pads the number to 64 hex digits: Key(100) is 62 zeros followed by "64".
  static std::string Key(int n) { return fmt::format("{:064x}", n); }
  // Cuts the fake clock to whole seconds, since the queued state and speed records carry no
  // fraction.
  std::string Now() {
    return tu::FormatRFC3339(std::chrono::floor<std::chrono::seconds>(clock_.Now()));
  }

  std::shared_ptr<recordingStore> ledger_;
  std::shared_ptr<podSync> port_;
  std::string show_;
  int notified_ = 0;
};

TEST_F(PodSyncTest, LocalChangesQueueTheirRecordsAndRemoteOnesNothing) {
  ASSERT_THAT(service_->Subscribe(kCtx, show_), IsOk());
  EXPECT_THAT(ledger_->take(),
              ElementsAre("follow " + show_ +
                          " https://feeds.example/one.xml One https://img.example/one.png " +
                          tu::FormatRFC3339(clock_.Now())));

  // Every played mark is queued again, even of an episode already played.
  const std::string ep = Key(100);
  // One stamp serves both marks because the fake clock stands still until it is advanced. In the
  // expected text "pos=@" means that neither a position nor its time was sent.
  const std::string stamp = Now();
  ASSERT_THAT(service_->MarkPlayed(kCtx, ep, show_), IsOk());
  ASSERT_THAT(service_->MarkPlayed(kCtx, ep, show_), IsOk());
  const std::string played = "state " + ep + " show=" + show_ + " pos=@ played=true@" + stamp;
  EXPECT_THAT(ledger_->take(), ElementsAre(played, played));

  // Moves the clock so that the unplayed record has a later time than the mark before it. That
  // record resets the position to 0 and carries the new time for both the position and the mark.
  clock_.Advance(10s);
  ASSERT_THAT(service_->MarkUnplayed(kCtx, ep, show_), IsOk());
  EXPECT_THAT(ledger_->take(), ElementsAre("state " + ep + " show=" + show_ + " pos=0@" + Now() +
                                           " played=false@" + Now()));
  // An unplayed event whose state is played again by now queues nothing.
  ASSERT_THAT(service_->MarkPlayed(kCtx, ep, show_), IsOk());
  // Removes the record of the mark just made, so that the check after the hand-made event sees
  // only what that event queued.
  ledger_->take();
  // Stands for a job that runs late: when a queue sits behind Do, the state may have moved on
  // since the event. The port goes by the state it reads, not by the change named in the event.
  port_->onEvent({.Kind = podcasts::EventListening,
                  .ShowKey = show_,
                  .EpisodeKey = ep,
                  .Change = podcasts::ChangeUnplayed});
  EXPECT_THAT(ledger_->take(), IsEmpty());

  ASSERT_THAT(service_->SetShowSpeed(kCtx, show_, 1.25), IsOk());
  EXPECT_THAT(ledger_->take(), ElementsAre("speed " + show_ + " 1.3 " + Now()));

  ASSERT_THAT(service_->Unsubscribe(kCtx, show_), IsOk());
  EXPECT_THAT(ledger_->take(), ElementsAre("unfollow " + show_));
  // One notice per queued record: the follow, two played marks, the unplayed mark, the third
  // played mark, the speed and the unfollow make 7. The outdated unplayed event added none.
  EXPECT_EQ(notified_, 7);

  // Changes the ledger applied through the port queue nothing.
  ASSERT_THAT(
      service_->ApplyRemoteFollow(
          kCtx, {.ShowKey = Key(2), .FeedURL = "https://feeds.example/two.xml", .Title = "Two"}),
      IsOk());
  // Written for a show followed from remote just above, so the sequence covers a remote follow, a
  // remote state and a remote unfollow in turn.
  ASSERT_THAT(service_->ApplyRemoteState(kCtx, Key(200), Key(2), 5000, 1000, true, 2000), IsOk());
  ASSERT_THAT(service_->ApplyRemoteUnfollow(kCtx, Key(2)), IsOk());
  // A follow of a show that is not cached queues nothing either.
  port_->onEvent(
      {.Kind = podcasts::EventSubscription, .ShowKey = Key(3), .Change = podcasts::ChangeFollowed});
  EXPECT_THAT(ledger_->take(), IsEmpty());
  EXPECT_EQ(notified_, 7);

  // A failed queue call is dropped without telling account sync.
  ledger_->fail = true;
  // The follow itself succeeds although the ledger refuses the record: a queue failure does not
  // reach the caller of the service.
  ASSERT_THAT(service_->Subscribe(kCtx, show_), IsOk());
  EXPECT_THAT(ledger_->take(), ::testing::SizeIs(1));
  EXPECT_EQ(notified_, 7);
}

// With the steps added up, the ticks come at 0, 4:00, 8:01 and 9:01, and the pause at 4:01. The
// tick at 8:01 is only 4 minutes after the pause and is held back. The one at 9:01 is exactly 5
// minutes after it and is queued, so the limit itself counts as waited, and a tick that was held
// back does not restart the window.
TEST_F(PodSyncTest, PeriodicSavesAreQueuedAtMostEveryFiveMinutes) {
  using R = playback::SaveReason;
  const std::string ep = Key(100);
  struct {
    // Counted from the previous step, not from the start of the test.
    base::Duration after;
    R reason;
    int64_t pos;
    bool queued;
  } steps[] = {
      {0s, R::kTick, 1000, true},    {4min, R::kTick, 2000, false},
      {1s, R::kPause, 3000, true},    // other reasons are never held back...
      {4min, R::kTick, 4000, false},  // ...and restart the window
      {1min, R::kTick, 5000, true},  {0s, R::kSeek, -20, true},  // a negative position is sent as 0
  };
  for (const auto& s : steps) {
    clock_.Advance(s.after);
    port_->onPosition(ep, show_, s.pos, s.reason);
    std::vector<std::string> q = ledger_->take();
    SCOPED_TRACE(::testing::Message() << "position " << s.pos);
    if (!s.queued) {
      EXPECT_THAT(q, IsEmpty());
      continue;
    }
    // A position record has no played mark at all, hence "-" and an empty time. It makes no
    // statement about whether the episode was played.
    EXPECT_THAT(q, ElementsAre("state " + ep + " show=" + show_ +
                               " pos=" + std::to_string(std::max<int64_t>(s.pos, 0)) + "@" + Now() +
                               " played=-@"));
  }
  // A pause is otherwise queued at once, so it is the empty episode key alone that stops this one.
  port_->onPosition("", show_, 1, R::kPause);
  EXPECT_THAT(ledger_->take(), IsEmpty());
}

TEST_F(PodSyncTest, TheLedgersSide) {
  // Goes through the interface that the ledger was given rather than through port_. The reference
  // is good as long as the ledger holds the port, which ends with the close() in TearDown.
  library::PodcastPort& port = *ledger_->port;
  ASSERT_THAT(service_->Subscribe(kCtx, show_), IsOk());
  const int64_t subscribedAt = tu::UnixMillis(clock_.Now());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto follows, port.Follows());
  ASSERT_EQ(follows.size(), 1u);
  EXPECT_EQ(follows[0].ShowKey, show_);
  EXPECT_EQ(follows[0].Title, "One");
  EXPECT_EQ(tu::UnixMillis(follows[0].SubscribedAt), subscribedAt);

  // State never carries the show key, States always does.
  EXPECT_THAT(port.State(Key(100)), IsOkAndHolds(std::nullopt));
  // Called on the service directly, past the playback sink, so it stores a position without
  // reaching onPosition and queues nothing. The last check of this test counts on that.
  ASSERT_THAT(service_->SavePosition(kCtx, Key(100), show_, 4000, 60000), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto one, port.State(Key(100)));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->ShowKey, "");
  EXPECT_EQ(one->PositionMs, "4000");
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto states, port.States());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].State.ShowKey, show_);

  // Speeds: one written straight into the store, without an event.
  rec_.Clear();
  const as::ShowSpeed wire{"1.5", "2025-03-01T10:00:00Z"};
  ASSERT_THAT(port.WriteSpeed(show_, wire), IsOk());
  EXPECT_THAT(service_->ShowSpeed(kCtx, show_), IsOkAndHolds(Optional(1.5)));
  EXPECT_THAT(rec_.Events(), IsEmpty());
  EXPECT_THAT(port.Speed(show_), IsOkAndHolds(Optional(wire)));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto speeds, port.Speeds());
  EXPECT_THAT(speeds, ElementsAre(library::PodcastSpeed{show_, wire}));
  // A change time of 0 is left out and not found.
  ASSERT_THAT(port.WriteSpeed(show_, {"2.0", "1970-01-01T00:00:00Z"}), IsOk());
  EXPECT_THAT(port.Speed(show_), IsOkAndHolds(std::nullopt));
  EXPECT_THAT(port.Speeds(), IsOkAndHolds(IsEmpty()));

  // What the podcast library cannot take is skipped, and the store is left alone.
  struct {
    std::string show;
    as::ShowSpeed s;
  } refused[] = {
      {show_, {"fast", "2025-03-01T11:00:00Z"}},
      {show_, {"", "2025-03-01T11:00:00Z"}},
      {show_, {"nan", "2025-03-01T11:00:00Z"}},
      {show_, {"1.7", "2025-03-01T12:00:00+01:00"}},
      {show_, {"1.7", "yesterday"}},
      {show_, {"0", "2025-03-01T11:00:00Z"}},
      {Key(9), {"1.7", "2025-03-01T11:00:00Z"}},
  };
  // Among the refused is 12:00:00+01:00, the same instant as 11:00:00Z: the offset form alone is
  // enough to turn a record down. A show that is not in the library is refused in the same way as
  // a bad rate or time.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.s.Speed + " " + r.s.SpeedAt);
    EXPECT_THAT(port.WriteSpeed(r.show, r.s), ErrorIs(library::ErrPodcastRecordSkipped));
  }
  // The 2.0 from the epoch write is still there, so none of the refused rates, 1.7 among them,
  // reached the store.
  EXPECT_THAT(service_->ShowSpeed(kCtx, show_), IsOkAndHolds(Optional(2.0)));
  EXPECT_THAT(port.Follow({.ShowKey = Key(9), .FeedURL = "https://feeds.example/nine.xml"}),
              ErrorIs(library::ErrPodcastRecordSkipped));

  // Remote states: a played mark with its time, a position without one.
  ASSERT_THAT(port.WriteState(Key(101), {.ShowKey = show_,
                                         .Played = true,
                                         .PlayedAt = *tu::ParseRFC3339("2025-03-01T10:00:00Z")}),
              IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto st, service_->LoadPosition(kCtx, Key(101)));
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Played);
  // The mark keeps the time of the remote record, not the time at which it was written here.
  EXPECT_EQ(st->PlayedAt, millisOf("2025-03-01T10:00:00Z"));

  // A library that no account has claimed reports an empty owner, not an error.
  EXPECT_THAT(port.SyncOwner(), IsOkAndHolds(""));
  ASSERT_THAT(port.ClaimSyncOwner("acct"), IsOk());
  EXPECT_THAT(port.SyncOwner(), IsOkAndHolds("acct"));
  // Only the local Subscribe at the top was queued; the writes made through the port left no call
  // behind.
  EXPECT_THAT(ledger_->take(), ElementsAre(::testing::StartsWith("follow ")));
}

// Only the first call counts: the second changes nothing, and closing the gate is a change that is
// not announced.
TEST_F(PodSyncTest, OpeningTheGateTellsAccountSyncOnce) {
  port_->setGate(true);
  port_->setGate(true);
  port_->setGate(false);
  EXPECT_EQ(notified_, 1);
  EXPECT_FALSE(ledger_->gate);
  // TearDown closes the port again, so close() has to bear a second call.
  port_->close();
  EXPECT_EQ(ledger_->port, nullptr);
}

// ---- two devices of one account ----

// Wakes waiters on every change notice of a host.
using notices = sonavel::testing::Notices;

// Both devices run against one fake service and one fake clock, but each has its own library
// store, podcast database and podcast service. A change can pass between them only through the
// account.
class TwoDevicesTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, which matters here: svc goes before db, to which it
  // holds a raw pointer. Keep that order when adding members.
  struct device {
    std::filesystem::path root;
    std::shared_ptr<library::Store> lib;
    std::unique_ptr<stats::Collector> stats;
    std::unique_ptr<store::DB> db;
    std::unique_ptr<podcasts::Service> svc;
    std::unique_ptr<platform::secrets::Store> inner =
        std::make_unique<account::testutil::MemoryStore>();
    std::shared_ptr<accountsync::PartitionSecrets> secrets;
    std::shared_ptr<AccountSyncHost> host;
    std::shared_ptr<podSync> port;
    notices notes;
  };

  void SetUp() override {
    auto s = fake::FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    fake_ = std::move(*s);
    account_ = "";
    for (const char* name : {"a", "b"}) {
      auto d = std::make_unique<device>();
      d->root = dir_.Path() / name / "partitions";
      // Each device starts on a guest partition and gets its account only in signIn.
      auto g = library::OpenGuestPartition(d->root, lt::Options(clock_));
      ASSERT_THAT(g, IsOk());
      d->lib = std::shared_ptr<library::Store>(std::move(*g));
      auto c = stats::Collector::New(d->lib->StatsDB(), &clock_);
      ASSERT_THAT(c, IsOk());
      d->stats = std::move(*c);
      d->secrets = std::make_shared<accountsync::PartitionSecrets>(*d->inner);
      std::filesystem::create_directories(dir_.Path() / name / "podcasts");
      auto db = store::DB::Open((dir_.Path() / name / "podcasts" / "podcasts.db").string());
      ASSERT_THAT(db, IsOk());
      d->db = std::move(*db);
      podcasts::Config cfg;
      cfg.Store = d->db.get();
      cfg.Fetcher = podcasts::feed::Fetcher::New();
      cfg.Now = &clock_;
      d->svc = podcasts::Service::New(std::move(cfg));
      devices_.push_back(std::move(d));
    }
  }
  void TearDown() override {
    for (auto& d : devices_) {
      // The port goes first, since it listens to the service and notifies the host; then the host
      // and the service, and the fake service last. The null checks cover a test that stopped
      // before signIn had built them.
      if (d->port) d->port->close();
      if (d->host) d->host->Close();
      d->svc->Close();
    }
    fake_->Release();
  }

  // Signs the device in (the account is made by the first) and attaches
  // the port over the shell's store with the gate open.
  void signIn(device& d, std::string_view label) {
    // Both devices use the same address, so the second sign-in joins the account that the first
    // one made.
    auto t = fake_->Accounts().SignIn("listener@example.org", label);
    ASSERT_THAT(t, IsOk());
    account_ = t->accountID;
    SyncHostPorts p;
    p.Lib = d.lib;
    p.Root = d.root;
    p.PartitionLayout = true;
    p.Enabled = [] {
      return accountsync::Enabled([](std::string_view) { return std::nullopt; }, true, true);
    };
    // If the HTTP transport cannot be made, the host gets the unavailable one instead of a null
    // pointer.
    p.NewTransport = [this]() -> std::shared_ptr<accountsync::Transport> {
      auto h = accountsync::NewHTTP(fake_->Origin(), fake_->Transport(), "Sonavel/test");
      return h ? std::shared_ptr<accountsync::Transport>(*h) : accountsync::UnavailableTransport();
    };
    // Copied out because the credentials ask for it later, when the sign-in result is gone.
    std::string token = t->accessToken;
    p.NewCredentials = [token](const std::string& id) {
      return accountsync::NewCredentials(
          id, [] { return uint64_t{0}; },
          [token](const base::Context&) -> base::Result<base::Secret> {
            return base::Secret(token);
          });
    };
    p.NewOpID = lt::CountingOps();
    // Capturing the device by reference works because devices_ holds it by pointer: its address
    // stays the same, and TearDown closes the host before the device goes.
    p.Stats = [&d] { return d.stats.get(); };
    p.Secrets = d.secrets;
    // Reload and Changed both poke the notices, which lets the WaitFor at the end check the host's
    // status again.
    p.Reload = [&d] { d.notes.Poke(); };
    p.Changed = [&d] { d.notes.Poke(); };
    p.PartitionOptions = lt::Options(clock_);
    d.host = NewAccountSyncHost(std::move(p));
    auto shellStore = NewLibraryStore(d.lib);
    // Null if the shell's store does not offer the podcast operations; the port could not be built
    // then.
    auto* ops = dynamic_cast<podSyncStore*>(shellStore.get());
    ASSERT_NE(ops, nullptr);
    // Held weakly, so the port's callback does not keep the host alive; a notice after the host is
    // gone does nothing.
    std::weak_ptr<AccountSyncHost> host = d.host;
    // The store pointer aliases shellStore: it points at the podcast interface but shares
    // ownership of the whole store, which would otherwise end with this function.
    d.port = newPodSync({.Svc = d.svc.get(),
                         .Store = std::shared_ptr<podSyncStore>(shellStore, ops),
                         .Notify =
                             [host] {
                               if (auto h = host.lock()) h->NotifyLocalChange();
                             },
                         .Clock = &clock_});
    // Opened before the session starts, so that the initial sync already runs with podcast sync
    // on.
    d.port->setGate(true);
    d.host->OnSession(account::SessionSignedIn, account_, "", false);
    // The test body starts only when the initial sync is over, so its own changes travel in later
    // cycles.
    ASSERT_TRUE(d.notes.WaitFor([&] { return d.host->Status().InitialDone; }));
  }
  // Sync cycles of the device until `pred` holds (at most a few).
  static bool syncUntil(device& d, const std::function<bool()>& pred) {
    // The condition is checked before each cycle, so one that already holds costs no sync. After
    // six cycles the last answer is returned, and a change that never arrives fails the test
    // instead of hanging it.
    for (int i = 0; i < 6 && !pred(); ++i) d.host->FlushNow(60s);
    return pred();
  }
  // Keeps only intents whose kind starts with "pod."; a missing route or a failed read gives an
  // empty list too.
  std::vector<std::string> podcastIntents(device& d) {
    std::vector<std::string> out;
    auto route = d.lib->Route();
    if (!route) return out;
    for (const library::PendingSyncIntent& i :
         d.lib->PendingSyncIntents(*route).value_or(std::vector<library::PendingSyncIntent>{})) {
      if (i.Kind.starts_with("pod.")) out.push_back(i.RecordID + " " + i.Kind);
    }
    return out;
  }

  // Declared ahead of the fake service and the devices, which hold pointers to it, so it is
  // destroyed after them.
  base::FakeClock clock_{lt::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<fake::FakeService> fake_;
  std::vector<std::unique_ptr<device>> devices_;
  std::string account_;
};

TEST_F(TwoDevicesTest, AFollowAPlayedMarkAndASpeedReachTheOtherDevice) {
  device& a = *devices_[0];
  device& b = *devices_[1];
  // A failed ASSERT inside signIn only leaves signIn; this wrapper makes it end the test as well.
  ASSERT_NO_FATAL_FAILURE(signIn(a, "A"));
  ASSERT_NO_FATAL_FAILURE(signIn(b, "B"));

  const std::string show = fmt::format("{:064x}", 7);
  const std::string ep = fmt::format("{:064x}", 70);
  // Only A knows the show. B has to learn of it, its address included, from the follow record.
  ASSERT_THAT(
      a.db->PutShow(
          kCtx, {.ShowKey = show, .FeedURL = "https://feeds.example/seven.xml", .Title = "Seven"},
          1),
      IsOk());
  store::FeedUpdate up;
  up.Show.Title = "Seven";
  up.Episodes.push_back({.EpisodeKey = ep,
                         .ShowKey = show,
                         .GUID = "g70",
                         .Title = "Seventy",
                         .EnclosureURL = "https://media.example/70.mp3",
                         .EnclosureType = "audio/mpeg"});
  ASSERT_THAT(a.db->ApplyFeed(kCtx, show, up, 2), IsOk());
  ASSERT_THAT(a.svc->Subscribe(kCtx, show), IsOk());
  ASSERT_THAT(a.svc->MarkPlayed(kCtx, ep, show), IsOk());
  ASSERT_THAT(a.svc->SetShowSpeed(kCtx, show, 1.5), IsOk());

  EXPECT_TRUE(syncUntil(a, [&] {
    return fake_->Sync().Find(account_, "podcastSubscription", show) &&
           fake_->Sync().Find(account_, "podcastEpisodeState", ep) &&
           fake_->Sync().Find(account_, "podcastShowSpeed", show);
  }));
  // Taken once A's three records are at the service. If B sent anything back, the number would
  // move.
  const int64_t seq = fake_->Sync().Sequence(account_);

  // All three have to hold at once, so the order in which B applies the records does not matter.
  EXPECT_TRUE(syncUntil(b, [&] {
    auto sub = b.svc->IsSubscribed(kCtx, show);
    auto st = b.svc->LoadPosition(kCtx, ep);
    auto sp = b.svc->ShowSpeed(kCtx, show);
    return sub && *sub && st && st->has_value() && (*st)->Played && sp && *sp == 1.5;
  }));
  // What B took from the account goes nowhere: nothing queued, nothing new
  // at the service after another cycle.
  EXPECT_THAT(podcastIntents(b), IsEmpty());
  // An echo queued by B would be sent in this extra cycle and show up in the sequence.
  b.host->FlushNow(60s);
  EXPECT_EQ(fake_->Sync().Sequence(account_), seq);
}

}  // namespace
}  // namespace sonavel::shell
