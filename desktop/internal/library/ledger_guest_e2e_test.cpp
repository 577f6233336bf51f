// A guest library signs in to an account that already holds some of it,
// in the account-sync host's order (guest store, account store, session,
// switch, pull, import, completion, pushes), against the loopback fake
// service's account-sync model driven in process.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_device_testutil.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "stats/collector.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Optional;
using ::testing::SizeIs;
using ::testing::StartsWith;
using json = nlohmann::json;
namespace tu = testutil;
namespace fake = tools::fakeservice;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs one complete sign-in with two stores opened on the same guest partition: one plays the
// application and is switched to the account, the other claims and completes. Guest and account
// are seeded with overlapping data, so that new items, differing values and a removed favorite all
// meet in one import. The order carries meaning: the claim copies the guest data before the
// switch, the pull must finish before the import, and completion deletes the snapshot the import
// reads. The checks then cover the service's records, the local view, the recovery entries, the
// statistics and the guest partition.
constexpr int64_t kMinute = int64_t{60} * 1000 * 1000 * 1000;

TEST(GuestSignInTest, TheAccountGetsTheUnionWithItsOwnValuesWinning) {
  base::FakeClock clock{tu::StartTime()};
  sonavel::testing::TempDir dir;
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<fake::FakeService> svc,
                               fake::FakeService::Start({.clock = &clock}));
  const std::string st1 = tu::St(1), st2 = tu::St(2), st3 = tu::St(3), st4 = tu::St(4);
  const std::string trk = contracts::flakeid::Format("trk", (int64_t{1} << 40) + 1);

  // The guest library, as the application wrote it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Store> live,
                               OpenGuestPartition(dir.Path(), tu::Options(clock)));
  ASSERT_THAT(live->AddFavorite(st1, {.Name = "One"}), IsOk());
  // Differs from the name the account holds for the same station, to provoke a collision.
  ASSERT_THAT(live->RenameFavorite(st1, "Guest name"), IsOk());
  ASSERT_THAT(live->AddFavorite(st2, {.Name = "Two"}), IsOk());
  ASSERT_THAT(live->AddFavorite(st3, {}), IsOk());
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      CustomStation cs,
      live->SaveCustomStation({.Name = "Mine", .InputURL = "https://radio.example/live"}));
  ASSERT_THAT(live->AddFavorite(cs.ID, {}), IsOk());
  // Inserted by SQL so that the track has an ID known to the test, which is looked up again on the
  // service below.
  tu::StoreExec(*live,
                "INSERT INTO saved_track(id, artist, title, added_at, modified_at) VALUES "
                "('" +
                    trk +
                    "', 'Artist', 'Song', '2025-02-01T00:00:00Z', "
                    "'2025-02-01T00:00:00Z')");
  ASSERT_THAT(live->SetSetting("compactList", "true"), IsOk());
  ASSERT_THAT(live->SetSetting("panelView", "list"), IsOk());
  ASSERT_THAT(live->SetLastStation(st2), IsOk());
  {
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto collector, stats::Collector::New(live->StatsDB(), &clock));
    const base::WallTime start = clock.Now();
    clock.Advance(20min);
    // Twenty minutes of listening are split into 15 for the first station and 5 for the custom
    // one. The sums at the end rely on this split.
    collector->RecordPlayingInterval(st1, {"jazz"}, start, start + 15min);
    collector->RecordPlayingInterval(cs.ID, {}, start + 15min, clock.Now());
    ASSERT_THAT(collector->Flush(), IsOk());
  }

  // What the account holds already, written by another device.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto signin, svc->Accounts().SignIn("guest@example.org", "desktop"));
  const std::string acc = signin.accountID;
  fake::Sync& sync = svc->Sync();
  ASSERT_THAT(sync.PutFavorite(acc, st1, "Account name"), IsOk());
  ASSERT_THAT(sync.PutFavorite(acc, st3), IsOk());
  // Put and then deleted, so the account holds a tombstone for this station instead of no record
  // at all.
  ASSERT_THAT(sync.DeleteRecord(acc, "favorite", "fav:" + st3), IsOk());
  ASSERT_THAT(sync.PutRecord(acc, "preference", "compactList", R"({"value":false})"), IsOk());
  ASSERT_THAT(sync.PutRecord(acc, "lastStation", "current", R"({"stationID":")" + st4 + R"("})"),
              IsOk());

  // The host: the claim on a second guest store, the account partition and
  // its session, the switch of the application's store, the engine.
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Store> guest,
                               OpenGuestPartition(dir.Path(), tu::Options(clock)));
  // The claim is made while the guest library is complete, and before the application's store
  // leaves it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim claim, guest->ClaimGuest(acc));
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<Store> account,
                               OpenAccountPartition(dir.Path(), acc, tu::Options(clock)));
  SONAVEL_ASSERT_OK_AND_ASSIGN(SyncSession session, account->BeginAccountSession(acc));
  // From here on `live` works on the account partition. The returned function is called once the
  // session is attached.
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto closeGuest, live->SwitchPartition(*account));
  live->AttachSyncSession(session);
  ASSERT_THAT(closeGuest(), IsOk());

  tu::Device engine(*svc, *live, session, signin.accessToken, int64_t{1} << 40);
  engine.Pull();
  // The five are the custom station, the favorites of st2 and of the custom station, the saved
  // track and panelView. The name of st1 and compactList collide, st3 was removed by the account,
  // and the last station is already confirmed. Statistics are imported but not counted.
  EXPECT_THAT(live->InitializeFromGuest(session, claim), IsOkAndHolds(5));
  // Must follow the import, since it deletes the snapshot.
  ASSERT_THAT(guest->CompleteGuestClaim(acc), IsOk());
  engine.PushAll();
  engine.PushStats();

  // The service holds the union, the account's values winning.
  auto record = [&](std::string kind, std::string key) -> json {
    auto r = sync.Find(acc, kind, key);
    EXPECT_TRUE(r.has_value()) << kind << " " << key;
    if (!r || r->deleted) return nullptr;
    return json::parse(r->data);
  };
  EXPECT_EQ(record("favorite", "fav:" + st1).value("customName", ""), "Account name");
  EXPECT_FALSE(record("favorite", "fav:" + st2).is_null());
  EXPECT_TRUE(record("favorite", "fav:" + st3).is_null());  // stays removed
  EXPECT_FALSE(record("favorite", "fav:" + cs.ID).is_null());
  EXPECT_EQ(record("customStation", cs.ID).value("name", ""), "Mine");
  EXPECT_EQ(record("savedTrack", trk).value("title", ""), "Song");
  EXPECT_EQ(record("preference", "compactList").at("value"), false);
  EXPECT_EQ(record("preference", "panelView").at("value"), "list");
  // The guest's last station was st2; the confirmed st4 stays.
  EXPECT_EQ(record("lastStation", "current").value("stationID", ""), st4);

  // Here: the account's values are visible, the guest's differing ones wait
  // as recovery entries.
  EXPECT_EQ(live->FavoriteDisplay(st1, "One").Name, "Account name");
  EXPECT_EQ(live->Setting("compactList"), "false");
  EXPECT_THAT(live->LastStation(), Optional(st4));
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto entries, live->SyncRecoveries(session));
  std::vector<std::string> collisions;
  for (const RecoveryEntry& e : entries) collisions.push_back(e.RecordID + " " + e.Reason);
  // Two collisions only: the differing last station and the removed favorite leave no recovery
  // entry.
  EXPECT_THAT(collisions,
              ElementsAre("fav:" + st1 + " init_collision", "pref:compactList init_collision"));
  EXPECT_THAT(live->SyncStatus(session), IsOkAndHolds(library::SyncStatus{0, 0, 2, true}));

  // The guest listening arrived as one frozen source whose components add
  // up to it.
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::string origin, guest->GuestStatsOrigin());
  // Each row is printed with a bar after every column, so this reads as frozen 1, registered 1 and
  // the guest's origin.
  EXPECT_THAT(tu::Rows(*live, "SELECT frozen, registered, origin_id FROM sync_stats_source"),
              ElementsAre("1|1|" + origin + "|"));
  int64_t total = 0, st1Nanos = 0, csNanos = 0;
  int sources = 0;
  for (const fake::SyncRecord& r : sync.Records(acc)) {
    if (r.kind == "statsSource") {
      ++sources;
      EXPECT_EQ(json::parse(r.data).value("originID", ""), origin);
    }
    if (r.kind != "statsComponent") continue;
    const json d = json::parse(r.data);
    // Durations travel as decimal strings of nanoseconds. They are summed over all components,
    // because the listening may be spread over several, and a component need not mention every
    // station.
    total += std::stoll(d.at("totalNanos").get<std::string>());
    if (d.at("stations").contains(st1))
      st1Nanos += std::stoll(d["stations"][st1].get<std::string>());
    if (d.at("stations").contains(cs.ID)) {
      csNanos += std::stoll(d["stations"][cs.ID].get<std::string>());
    }
  }
  EXPECT_EQ(sources, 1);
  // Twenty minutes are 1,200,000,000,000 nanoseconds. An equal total shows that nothing was lost
  // or counted twice on the way.
  EXPECT_EQ(total, 20 * kMinute);
  EXPECT_EQ(st1Nanos, 15 * kMinute);
  EXPECT_EQ(csNanos, 5 * kMinute);
  SONAVEL_ASSERT_OK_AND_ASSIGN(StatsWork left, live->PendingStatsWork(session));
  // Nothing left to push, so the totals above are final.
  EXPECT_THAT(left.Sources, IsEmpty());
  EXPECT_THAT(left.Components, IsEmpty());

  // The guest partition keeps its library, its claim complete and the
  // snapshot gone.
  EXPECT_THAT(tu::Rows(*guest, "SELECT state FROM sync_guest_claim"), ElementsAre("complete|"));
  EXPECT_FALSE(fs::exists(claim.SnapshotPath));
  // The guest's own four favorites remain, including the one the account had removed: the import
  // reads a copy and does not empty the guest library.
  EXPECT_THAT(guest->Favorites(), SizeIs(4));
  // A second sign-in of the same account imports nothing again.
  SONAVEL_ASSERT_OK_AND_ASSIGN(GuestClaim again, guest->ClaimGuest(acc));
  // The empty path marks a completed claim, so the host has nothing to import.
  EXPECT_EQ(again.SnapshotPath, "");
  // The history went with the first claim, so a separate history claim comes back empty.
  EXPECT_THAT(guest->ClaimGuestHistory(acc), IsOkAndHolds(GuestClaim{}));
}

}  // namespace
}  // namespace sonavel::library
