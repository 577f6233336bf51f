// The guest claim and the import of the guest library into an account
// partition, on real partition files in a temporary partitions folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;
namespace tu = testutil;
namespace fs = std::filesystem;

// Exercises the claim and the import separately, on real files: the states a claim passes through,
// claims whose snapshot is gone or misnamed, waiting for a foreign write lock, and the merge rules
// one by one. Most tests follow the same path: fill the guest store, claim it, import into an
// account store and compare the queued intents and recovery entries as short strings. The import
// needs an account whose first pull is marked complete, so the helpers set that up, while one test
// leaves it out on purpose.
std::string Trk(int64_t n) { return contracts::flakeid::Format("trk", (int64_t{1} << 40) + n); }

// Files of the folder whose names begin with `prefix`.
std::vector<std::string> Files(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> out;
  // Directory iteration has no defined order, so callers compare the number of files and not their
  // sequence.
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  }
  return out;
}

// Opens the guest partition in the folder. A failure is recorded as a test failure and gives a
// null store.
std::unique_ptr<Store> MustGuest(const fs::path& dir, base::Clock& clock) {
  auto g = OpenGuestPartition(dir, tu::Options(clock));
  EXPECT_THAT(g, IsOk());
  return g ? std::move(*g) : nullptr;
}

// The account side after its first complete pull.
tu::Account MustPulledAccount(const fs::path& dir, int64_t n, base::Clock& clock) {
  // No page is applied here; the pull is just marked complete. The account therefore starts empty,
  // and a test that needs confirmed records applies its own page.
  tu::Account a = tu::MustBeginAccount(dir, tu::AccountID(n), clock);
  EXPECT_THAT(a.store->MarkInitialPullComplete(a.session), IsOk());
  return a;
}

// The queue in its own order, one "record kind" string per intent. A failed query reads as an
// empty list.
std::vector<std::string> Intents(Store& s, const SyncSession& session) {
  std::vector<std::string> out;
  for (const auto& i : s.PendingSyncIntents(session).value_or(std::vector<PendingSyncIntent>{})) {
    out.push_back(i.RecordID + " " + i.Kind);
  }
  return out;
}

// Recovery entries as "record kind reason payload", so that a test pins the exact JSON kept for
// the user.
std::vector<std::string> Recoveries(Store& s, const SyncSession& session) {
  std::vector<std::string> out;
  for (const auto& e : s.SyncRecoveries(session).value_or(std::vector<RecoveryEntry>{})) {
    out.push_back(e.RecordID + " " + e.Kind + " " + e.Reason + " " + e.Payload);
  }
  return out;
}

// Gives each test a fresh folder with an open guest store.
class GuestClaimTest : public ::testing::Test {
 protected:
  void SetUp() override { guest_ = MustGuest(dir_.Path(), clock_); }

  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  // Declared last, so it is destroyed first: the store closes while its clock and folder still
  // exist.
  std::unique_ptr<Store> guest_;
};

// Takes one guest library through unclaimed, pending and complete, and checks in each state what
// the owning account and another account get.
TEST_F(GuestClaimTest, ClaimStates) {
  const std::string acc1 = tu::AccountID(1), acc2 = tu::AccountID(2);
  // Not an account, not the guest partition, no file: nothing is written.
  EXPECT_THAT(guest_->ClaimGuest("st_1"), ErrorIs(ErrPartitionMismatch));
  // This partition belongs to an account, so its stored owner is not "guest".
  tu::Account other = tu::MustBeginAccount(dir_.Path(), acc2, clock_);
  EXPECT_THAT(other.store->ClaimGuest(acc1), ErrorIs(ErrPartitionMismatch));
  // An empty path opens a store without a file, which has no folder for a snapshot.
  Opened memory = Open("", tu::Options(clock_));
  ASSERT_FALSE(memory.err);
  EXPECT_THAT(memory.store->ClaimGuest(acc1), ErrorIs(ErrPartitionMismatch));
  EXPECT_THAT(Files(dir_.Path(), "init-"), IsEmpty());

  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim first, guest_->ClaimGuest(acc1));
  EXPECT_EQ(first.AccountID, acc1);
  EXPECT_FALSE(first.HistoryOnly);
  EXPECT_EQ(first.Origin, "");
  // Sixteen random bytes make 32 hex digits.
  EXPECT_THAT(fs::path(first.SnapshotPath).filename().string(),
              MatchesRegex("init-[0-9a-f]{32}\\.db"));
  EXPECT_EQ(fs::path(first.SnapshotPath).parent_path(), dir_.Path());
  struct stat st;
  ASSERT_EQ(::stat(first.SnapshotPath.c_str(), &st), 0);
  // The copy holds a whole library, so it must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The snapshot carries the guest statistics origin made for it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string origin, guest_->GuestStatsOrigin());
  EXPECT_EQ(snapshotOrigin(first.SnapshotPath), origin);

  // Asking again returns an equal claim and makes no second copy, so a sign-in that was
  // interrupted can go on.
  EXPECT_THAT(guest_->ClaimGuest(acc1), IsOkAndHolds(first));
  EXPECT_THAT(Files(dir_.Path(), "init-"), SizeIs(1));
  EXPECT_THAT(guest_->ClaimGuest(acc2), ErrorIs(ErrGuestClaimed));
  // A pending claim holds the history: no history claim meanwhile.
  EXPECT_THAT(guest_->ClaimGuestHistory(acc2), IsOkAndHolds(GuestClaim{}));

  ASSERT_THAT(guest_->CompleteGuestClaim(acc1), IsOk());
  EXPECT_THAT(Files(dir_.Path(), "init-"), IsEmpty());
  // Completion records the snapshot's origin in the guest library before the file goes.
  EXPECT_THAT(tu::Rows(*guest_, "SELECT value FROM library_meta WHERE key = 'stats.claimed'"),
              ElementsAre(origin + "|"));
  // The account is still named after completion, but without a path. The other account stays
  // locked out.
  EXPECT_THAT(guest_->ClaimGuest(acc1), IsOkAndHolds(GuestClaim{acc1, "", false, ""}));
  EXPECT_THAT(guest_->ClaimGuest(acc2), ErrorIs(ErrGuestClaimed));
  // The completion looks for a claim of this very account, so for any other it finds no row.
  EXPECT_THAT(guest_->CompleteGuestClaim(acc2), ErrorIs(ErrNoRows));
  // Completing again finds nothing left to delete.
  EXPECT_THAT(guest_->CompleteGuestClaim(acc1), IsOk());
}

TEST_F(GuestClaimTest, APendingClaimWhoseSnapshotIsGoneFails) {
  const std::string acc = tu::AccountID(1);
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim claim, guest_->ClaimGuest(acc));
  fs::remove(claim.SnapshotPath);
  // The claim is pending, so a missing snapshot is an error and not a reason to copy the library
  // again.
  EXPECT_THAT(guest_->ClaimGuest(acc), ErrorIs(ErrNotHealthy));
  // A stored name that leaves the folder is refused before any file is read.
  tu::StoreExec(*guest_, "UPDATE sync_guest_claim SET snapshot_name = '../guest.db'");
  EXPECT_THAT(guest_->ClaimGuest(acc), ErrorIs(ErrPartitionMismatch));
  tu::StoreExec(*guest_, "UPDATE sync_guest_claim SET snapshot_name = '..'");
  EXPECT_THAT(guest_->ClaimGuest(acc), ErrorIs(ErrPartitionMismatch));
  // Completion deletes the named path, so it must refuse such a name too.
  EXPECT_THAT(guest_->CompleteGuestClaim(acc), ErrorIs(ErrPartitionMismatch));
}

// Another connection holding the guest file's write lock (a second
// program, a sqlite3 shell): a claim step waiting for it holds up no read
// of another thread (start-up's plugin records, a setting), and it lands
// once the lock goes.
TEST_F(GuestClaimTest, AClaimStepWaitingForAnotherConnectionsLockHoldsUpNoRead) {
  const std::string acc = tu::AccountID(1);
  // One step run against a held lock: `before` prepares the claim without the lock, `step` is what
  // has to wait, and `snapshotsAfter` is the number of snapshot files left in the folder.
  struct Case {
    std::string name;
    std::function<void()> before;
    std::function<base::Result<void>()> step;
    size_t snapshotsAfter;
  };
  const std::vector<Case> cases = {
      {"claim", [] {},
       [&]() -> base::Result<void> {
         SONAVEL_RETURN_IF_ERROR(guest_->ClaimGuest(acc));
         return base::Ok();
       },
       1},
      {"complete", [&] { ASSERT_THAT(guest_->ClaimGuest(acc), IsOk()); },
       [&] { return guest_->CompleteGuestClaim(acc); }, 0},
  };
  // The cases share one guest library and depend on their order. The first leaves a pending claim
  // with one snapshot; the second gets that same claim back in `before` and completes it, which
  // leaves none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.before());
    auto other = base::sqlite::Database::Open(guest_->Path());
    ASSERT_TRUE(other.has_value());
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything.
    ASSERT_THAT(other->Exec("BEGIN IMMEDIATE"), IsOk());

    // The flag is atomic because this thread reads it while the step runs. The plain result is
    // read after the join.
    std::atomic<bool> done{false};
    base::Result<void> result = base::Ok();
    std::thread stepper([&] {
      result = c.step();
      done = true;
    });
    // Long enough for the step to be waiting for the lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // These reads use the same store as the waiting step, so they would hang here if the step held
    // the store while waiting.
    EXPECT_THAT(guest_->PluginActivations(), IsOk());
    EXPECT_EQ(guest_->Setting("playbackVolume"), std::nullopt);
    // Still waiting after the reads returned: they did not get through merely because the step had
    // ended.
    EXPECT_FALSE(done.load()) << "the reads waited until the step gave up";
    // Releases the lock, after which the step must succeed.
    ASSERT_THAT(other->Exec("COMMIT"), IsOk());
    stepper.join();
    EXPECT_THAT(result, IsOk());
    EXPECT_THAT(Files(dir_.Path(), "init-"), SizeIs(c.snapshotsAfter));
  }
}

// Covers the conditions under which the import refuses or does nothing, then the import itself and
// its repetition.
TEST_F(GuestClaimTest, TheImportWaitsForTheFirstPullAndRunsOnce) {
  ASSERT_THAT(guest_->AddFavorite(tu::St(1), {.Name = "One"}), IsOk());
  tu::Account a = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_);
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim claim, guest_->ClaimGuest(a.session.AccountID));

  // Comparing dumps of the whole database shows that the refused import wrote nothing at all.
  const std::string before = tu::LogicalDump(a.store->Path());
  EXPECT_THAT(a.store->InitializeFromGuest(a.session, claim), ErrorIs(ErrInitialPullIncomplete));
  EXPECT_EQ(tu::LogicalDump(a.store->Path()), before);
  GuestClaim foreign = claim;
  // A claim made for one account must not be imported under the session of another.
  foreign.AccountID = tu::AccountID(2);
  EXPECT_THAT(a.store->InitializeFromGuest(a.session, foreign), ErrorIs(ErrPartitionMismatch));
  // The shape of a completed claim: no snapshot path, so nothing to import and no error.
  EXPECT_THAT(a.store->InitializeFromGuest(a.session, {a.session.AccountID, "", false, ""}),
              IsOkAndHolds(0));

  ASSERT_THAT(a.store->MarkInitialPullComplete(a.session), IsOk());
  EXPECT_THAT(a.store->InitializeFromGuest(a.session, claim), IsOkAndHolds(1));
  // The second run finds the snapshot's name stored by the first and queues nothing.
  EXPECT_THAT(a.store->InitializeFromGuest(a.session, claim), IsOkAndHolds(0));
  // Still a single intent after two runs.
  EXPECT_THAT(Intents(*a.store, a.session), ElementsAre("fav:" + tu::St(1) + " favorite.add"));
  EXPECT_THAT(a.store->Favorites(), ElementsAre(tu::St(1)));
}

// One import rule per case: what the guest library holds, what the account
// already has, what is queued and what becomes a collision entry.
TEST_F(GuestClaimTest, ImportRules) {
  const std::string st1 = tu::St(1), st2 = tu::St(2), cs = tu::Cs(1), trk = Trk(1);
  // What a case's setup works on: the guest store, the account store and the account's session.
  struct Ctx {
    Store& guest;
    Store& account;
    const SyncSession& s;
  };
  // Puts confirmed records into the account, as a pull from the service would.
  auto pull = [](Ctx& c, PageData page) {
    page.Cursor = "c";
    ASSERT_THAT(c.account.ApplyPage(c.s, page), IsOk());
  };
  // Adds a custom station to the guest library and makes it a favorite. It is written by SQL to
  // fix its ID and to keep the spaces around " Mine ", which the import is expected to trim.
  auto guestStation = [&](Ctx& c, std::string_view url) {
    tu::StoreExec(c.guest,
                  "INSERT INTO custom_station(id, name, input_url, description, created_at, "
                  "modified_at) VALUES ('" +
                      cs + "', ' Mine ', '" + std::string(url) +
                      "', 'Mine\nall', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
    ASSERT_THAT(c.guest.AddFavorite(cs, {}), IsOk());
  };
  // The same station as the account stores it. In this raw string \n is the JSON escape, while the
  // SQL above inserts a real line break. The collision case drops the opening brace with substr(1)
  // to put the ID in front.
  const std::string stationData =
      R"({"name":"Mine","inputURL":"https://radio.example/live","description":"Mine\nall"})";
  // One rule: the setup, the expected return value, and the expected queue and recovery entries
  // after the import.
  struct Case {
    std::string name;
    std::function<void(Ctx&)> setUp;
    int64_t want;
    std::vector<std::string> intents;     // "record kind"
    std::vector<std::string> recoveries;  // "record kind reason payload"
  };
  const std::vector<Case> cases = {
      {"a new favorite with its name",
       [&](Ctx& c) {
         ASSERT_THAT(c.guest.AddFavorite(st1, {.Name = "Radio"}), IsOk());
         // A renamed favorite makes two intents but counts as one item.
         ASSERT_THAT(c.guest.RenameFavorite(st1, "Mine"), IsOk());
       },
       1,
       {"fav:" + st1 + " favorite.add", "fav:" + st1 + " favorite.rename"},
       {}},
      {"a favorite the account holds under another name",
       [&](Ctx& c) {
         pull(c, {.Favorites = {{st1, 1, "V", "Theirs", false}}});
         ASSERT_THAT(c.guest.AddFavorite(st1, {}), IsOk());
         // The account's "Theirs" stays, and the guest's "Mine" survives only as a favorite.rename
         // in the recovery entry.
         ASSERT_THAT(c.guest.RenameFavorite(st1, "Mine"), IsOk());
       },
       0,
       {},
       {"fav:" + st1 + " favorite.rename init_collision " + R"({"stationID":")" + st1 +
        R"(","recordID":"fav:)" + st1 +
        R"(","intents":[{"kind":"favorite.rename","payload":{"customName":"Mine"}}]})"}},
      {"a favorite the account holds, no guest name",
       [&](Ctx& c) {
         pull(c, {.Favorites = {{st1, 1, "V", "Theirs", false}}});
         // Without a guest name there is nothing to disagree about, so the account's name causes
         // no entry.
         ASSERT_THAT(c.guest.AddFavorite(st1, {}), IsOk());
       },
       0,
       {},
       {}},
      {"a favorite the account removed",
       [&](Ctx& c) {
         // The last field marks the favorite as deleted. The import must not bring it back.
         pull(c, {.Favorites = {{st1, 2, "", "", true}}});
         ASSERT_THAT(c.guest.AddFavorite(st1, {}), IsOk());
       },
       0,
       {},
       {}},
      {"a favorite already queued",
       [&](Ctx& c) {
         // Queued by the account itself before the import. It appears in the list of intents but
         // not in the count, which covers st2 alone.
         ASSERT_THAT(c.account.AddFavorite(st1, {}), IsOk());
         ASSERT_THAT(c.guest.AddFavorite(st1, {}), IsOk());
         ASSERT_THAT(c.guest.AddFavorite(st2, {}), IsOk());
       },
       1,
       {"fav:" + st1 + " favorite.add", "fav:" + st2 + " favorite.add"},
       {}},
      {"a new custom station and its favorite",
       [&](Ctx& c) { guestStation(c, "https://radio.example/live"); },
       2,
       {"cs:" + cs + " station.save", "fav:" + cs + " favorite.add"},
       {}},
      {"a custom station with a credential",
       [&](Ctx& c) { guestStation(c, "https://radio.example/live?token=abc"); },
       0,
       {},
       {}},
      {"a custom station the account holds otherwise",
       [&](Ctx& c) {
         // Name and description differ here. The station goes to recovery, but its favorite is
         // still queued because the account has a live station with that ID.
         pull(c, {.Records = {{"shared", "customStation", cs, 3, false,
                               R"({"name":"Theirs","inputURL":"https://radio.example/live"})"}}});
         guestStation(c, "https://radio.example/live");
       },
       1,
       {"fav:" + cs + " favorite.add"},
       {"cs:" + cs + " station.save init_collision " + R"({"recordID":"cs:)" + cs +
        R"(","intents":[{"kind":"station.save","payload":{"id":")" + cs + R"(",)" +
        stationData.substr(1) + "}]}"}},
      {"a custom station the account holds alike",
       [&](Ctx& c) {
         // Equal once the guest's name is trimmed, so there is no recovery entry and the favorite
         // alone is queued.
         pull(c, {.Records = {{"shared", "customStation", cs, 3, false, stationData}}});
         guestStation(c, "https://radio.example/live");
       },
       1,
       {"fav:" + cs + " favorite.add"},
       {}},
      {"a custom station the account removed",
       [&](Ctx& c) {
         // A station deleted by the account holds back both the guest's copy and its favorite.
         pull(c, {.Records = {{"shared", "customStation", cs, 3, true, ""}}});
         guestStation(c, "https://radio.example/live");
       },
       0,
       {},
       {}},
      {"a new saved track",
       [&](Ctx& c) {
         tu::StoreExec(c.guest,
                       "INSERT INTO saved_track(id, artist, title, added_at, modified_at) VALUES "
                       "('" +
                           trk +
                           "', 'Artist', 'Song', '2025-01-01T00:00:00Z', "
                           "'2025-01-01T00:00:00Z')");
       },
       1,
       {"trk:" + trk + " track.add"},
       {}},
      {"a saved track the account holds",
       [&](Ctx& c) {
         // The titles differ, yet no entry is expected: for tracks the account's record stands
         // without a collision.
         pull(c, {.Records = {{"shared", "savedTrack", trk, 2, false,
                               R"({"title":"Other","addedAt":"2025-01-01T00:00:00.000Z"})"}}});
         tu::StoreExec(c.guest,
                       "INSERT INTO saved_track(id, title, added_at, modified_at) VALUES ('" + trk +
                           "', 'Song', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
       },
       0,
       {},
       {}},
      {"settings: synced, device-only and refused",
       [&](Ctx& c) {
         // Of the three settings, compactList is synced, notifyTrack is not, and panelView has a
         // value that validation refuses. The refused value is inserted by SQL.
         ASSERT_THAT(c.guest.SetSetting("compactList", "true"), IsOk());
         ASSERT_THAT(c.guest.SetSetting("notifyTrack", "true"), IsOk());
         tu::StoreExec(c.guest,
                       "INSERT INTO settings(key, value, modified_at) VALUES ('panelView', "
                       "'bogus', '2025-01-01T00:00:00Z')");
       },
       1,
       {"pref:compactList pref.set"},
       {}},
      {"a setting the account holds otherwise",
       [&](Ctx& c) {
         // The account's false against the guest's true: the true goes to recovery, while
         // showLogos, unknown to the account, is queued.
         pull(c, {.Records = {{"platform/desktop", "preference", "compactList", 2, false,
                               R"({"value":false})"}}});
         ASSERT_THAT(c.guest.SetSetting("compactList", "true"), IsOk());
         ASSERT_THAT(c.guest.SetSetting("showLogos", "false"), IsOk());
       },
       1,
       {"pref:showLogos pref.set"},
       {R"(pref:compactList pref.set init_collision {"recordID":"pref:compactList",)"
        R"("intents":[{"kind":"pref.set","payload":{"value":true}}]})"}},
      {"the last station",
       [&](Ctx& c) { ASSERT_THAT(c.guest.SetLastStation(st1), IsOk()); },
       1,
       {"last:current last.set"},
       {}},
      {"a local last station",
       [&](Ctx& c) { ASSERT_THAT(c.guest.SetLastStation("local:abc"), IsOk()); },
       0,
       {},
       {}},
      {"the account's confirmed last station",
       [&](Ctx& c) {
         pull(c, {.Records = {{"shared", "lastStation", "current", 2, false,
                               R"({"stationID":")" + st2 + R"("})"}}});
         // The confirmed st2 stays and the guest's st1 is dropped without a recovery entry.
         ASSERT_THAT(c.guest.SetLastStation(st1), IsOk());
       },
       0,
       {},
       {}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own folder, so claims and accounts do not carry over from one to the
    // next.
    const fs::path dir = dir_.Path() / ("case" + std::to_string(++n));
    std::unique_ptr<Store> guest = MustGuest(dir, clock_);
    tu::Account a = MustPulledAccount(dir, 1, clock_);
    Ctx ctx{*guest, *a.store, a.session};
    c.setUp(ctx);
    // A fatal assertion inside a setup function leaves just that function, so the test has to stop
    // here by itself.
    if (::testing::Test::HasFatalFailure()) return;
    // Claimed after the setup, because the snapshot holds what the guest library contained at that
    // moment.
    SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim claim, guest->ClaimGuest(a.session.AccountID));
    EXPECT_THAT(a.store->InitializeFromGuest(a.session, claim), IsOkAndHolds(c.want));
    EXPECT_EQ(Intents(*a.store, a.session), c.intents);
    EXPECT_EQ(Recoveries(*a.store, a.session), c.recoveries);
  }
}

// What the import writes into the account's visible tables.
TEST_F(GuestClaimTest, ImportedItemsAreVisible) {
  const std::string st1 = tu::St(1), cs = tu::Cs(1);
  ASSERT_THAT(guest_->AddFavorite(st1, {.Name = "Radio", .Country = "DE"}), IsOk());
  ASSERT_THAT(guest_->RenameFavorite(st1, "Mine"), IsOk());
  ASSERT_THAT(guest_->SetSetting("panelView", "list"), IsOk());
  ASSERT_THAT(guest_->SetLastStation(st1), IsOk());
  tu::Account a = MustPulledAccount(dir_.Path(), 1, clock_);
  // A device-only last station in the account. Nothing is confirmed or pending for it, so the
  // guest's station replaces it below.
  ASSERT_THAT(a.store->SetLastStation("lan:x"), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim claim, guest_->ClaimGuest(a.session.AccountID));
  // The favorite, panelView and the last station; the rename belongs to the favorite.
  EXPECT_THAT(a.store->InitializeFromGuest(a.session, claim), IsOkAndHolds(3));
  ASSERT_THAT(a.store->FavoriteRecords(), SizeIs(1));
  EXPECT_EQ(a.store->FavoriteRecords()[0].CustomName, "Mine");
  EXPECT_EQ(a.store->FavoriteRecords()[0].Snapshot,
            (FavoriteSnapshot{.Name = "Radio", .Country = "DE"}));
  EXPECT_EQ(a.store->Setting("panelView"), "list");
  EXPECT_THAT(a.store->LastStation(), Optional(st1));
  // The guest partition is untouched but for its claim.
  EXPECT_THAT(guest_->Favorites(), ElementsAre(st1));
  // Importing does not complete the claim. It stays pending until the guest store is told.
  EXPECT_THAT(tu::Rows(*guest_, "SELECT account_id, state FROM sync_guest_claim"),
              ElementsAre(a.session.AccountID + "|pending|"));
}

// A snapshot of a library made before the last station existed (schema 25).
TEST_F(GuestClaimTest, AnOldSnapshotImportsWhatItHas) {
  std::vector<MigrationStep> upTo25;
  // Building the library with the steps up to version 25 gives a file that has no last_station
  // table.
  for (const MigrationStep& s : Steps()) {
    if (s.version <= 25) upTo25.push_back(s);
  }
  const fs::path old = dir_.Path() / "init-0123456789abcdef0123456789abcdef.db";
  {
    Opened o = OpenWith(old, upTo25, tu::Options(clock_));
    ASSERT_FALSE(o.err);
    ASSERT_THAT(o.store->AddFavorite(tu::St(1), {.Name = "One"}), IsOk());
    ASSERT_THAT(o.store->SetSetting("compactList", "true"), IsOk());
    // Closed before the import, which opens the file by its path.
    ASSERT_THAT(o.store->Close(), IsOk());
  }
  // Confirms that the file really is at the old version, as the case would otherwise prove
  // nothing.
  ASSERT_EQ(tu::RawUserVersion(old), 25);
  tu::Account a = MustPulledAccount(dir_.Path(), 1, clock_);
  // The claim is written by hand, since the old file stands in for a snapshot and no guest store
  // made it.
  EXPECT_THAT(
      a.store->InitializeFromGuest(a.session, {a.session.AccountID, old.string(), false, ""}),
      IsOkAndHolds(2));
  EXPECT_THAT(
      Intents(*a.store, a.session),
      UnorderedElementsAre("fav:" + tu::St(1) + " favorite.add", "pref:compactList pref.set"));
  // The missing table reads as "no last station" and does not stop the favorite and the setting
  // from being imported.
  EXPECT_EQ(a.store->LastStation(), std::nullopt);
}

}  // namespace
}  // namespace sonavel::library
