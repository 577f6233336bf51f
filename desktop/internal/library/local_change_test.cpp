// The local-change observer: every committed write that queues a pending
// intent for the attached account calls it once (the account-sync host
// wakes its engine with it); writes that queue nothing never do.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::IsOk;
namespace tu = testutil;

// One write of the table: what is there before (not counted) and the write.
struct writeCase {
  std::string name;
  std::function<void(Store&, std::vector<std::string>& ids)> before;
  std::function<base::Result<void>(Store&, const std::vector<std::string>& ids)> write;
  int wakes;  // observer calls the write makes
};

void PrintTo(const writeCase& c, std::ostream* os) { *os << c.name; }

base::Result<void> asVoid(const base::Result<CustomStation>& r) {
  if (!r) return r.error();
  return base::Ok();
}

// Two favourites, St(1) then St(2), and a custom station that is one too.
void twoFavoritesAndAStation(Store& s, std::vector<std::string>& ids) {
  ASSERT_THAT(s.AddFavorite(tu::St(1), {.Name = "One"}), IsOk());
  ASSERT_THAT(s.AddFavorite(tu::St(2), {.Name = "Two"}), IsOk());
  auto cs = s.SaveCustomStation({.Name = "Mine", .InputURL = "https://r.example/live"});
  ASSERT_THAT(cs, IsOk());
  ids.push_back(cs->ID);
}

std::vector<writeCase> cases() {
  return {
      {"a favourite added", nullptr,
       [](Store& s, auto&) { return s.AddFavorite(tu::St(1), {.Name = "One"}); }, 1},
      {"a favourite added by its star", nullptr,
       [](Store& s, auto&) -> base::Result<void> {
         auto on = s.ToggleFavorite(tu::St(3));
         if (!on) return on.error();
         return base::Ok();
       },
       1},
      {"a favourite renamed", twoFavoritesAndAStation,
       [](Store& s, auto&) { return s.RenameFavorite(tu::St(1), "Morning"); }, 1},
      {"a favourite moved to a place", twoFavoritesAndAStation,
       [](Store& s, auto&) { return s.MoveFavorite(tu::St(2), 0); }, 1},
      {"a favourite moved before another", twoFavoritesAndAStation,
       [](Store& s, auto&) { return s.MoveFavoriteBefore(tu::St(2), tu::St(1)); }, 1},
      {"a favourite removed", twoFavoritesAndAStation,
       [](Store& s, auto&) -> base::Result<void> {
         auto f = s.RemoveFavorite(tu::St(1));
         if (!f) return f.error();
         return base::Ok();
       },
       1},
      {"a synced setting changed", nullptr,
       [](Store& s, auto&) { return s.SetSetting("panelView", "list"); }, 1},
      {"a synced setting reset",
       [](Store& s, auto&) { ASSERT_THAT(s.SetSetting("panelView", "list"), IsOk()); },
       [](Store& s, auto&) { return s.DeleteSetting("panelView"); }, 1},
      {"a custom station added", nullptr,
       [](Store& s, auto&) {
         return asVoid(s.SaveCustomStation({.Name = "New", .InputURL = "https://n.example/s"}));
       },
       1},
      {"a custom station edited", twoFavoritesAndAStation,
       [](Store& s, const auto& ids) {
         CustomStation st = s.CustomStationsOf(ids).at(0);
         st.Name = "Renamed";
         return asVoid(s.SaveCustomStation(st));
       },
       1},
      // Writes that queue nothing wake nothing.
      {"a setting that stays on the device", nullptr,
       [](Store& s, auto&) { return s.SetSetting("panelX", "12"); }, 0},
      {"a favourite that was already there", twoFavoritesAndAStation,
       [](Store& s, auto&) { return s.AddFavorite(tu::St(1), {.Name = "One"}); }, 0},
      {"a rename the library refuses", twoFavoritesAndAStation,
       [](Store& s, auto&) -> base::Result<void> {
         if (s.RenameFavorite(tu::St(1), std::string(500, 'x'))) {
           return base::Errorf("the long name was taken");
         }
         return base::Ok();
       },
       0},
      {"a search remembered", nullptr, [](Store& s, auto&) { return s.AddSearch("jazz"); }, 0},
  };
}

class LocalChangeTest : public ::testing::TestWithParam<writeCase> {
 protected:
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
};

// Signed in: the write wakes the observer as often as the table says, the
// setup before it not counted.
TEST_P(LocalChangeTest, SignedInTheWriteWakesAccountSyncOnce) {
  const writeCase& c = GetParam();
  tu::Account a = tu::MustBeginAccount(dir_.Path(), tu::AccountID(1), clock_);
  ASSERT_NE(a.store, nullptr);
  std::vector<std::string> ids;
  if (c.before) {
    ASSERT_NO_FATAL_FAILURE(c.before(*a.store, ids));
  }
  std::atomic<int> wakes{0};
  a.store->OnLocalChange([&] { ++wakes; });
  ASSERT_THAT(c.write(*a.store, ids), IsOk());
  EXPECT_EQ(wakes.load(), c.wakes) << c.name;
  a.store->OnLocalChange({});
}

// Signed out (no session attached) the same write queues nothing and wakes
// nothing.
TEST_P(LocalChangeTest, SignedOutTheWriteWakesNothing) {
  const writeCase& c = GetParam();
  auto g = OpenGuestPartition(dir_.Path(), tu::Options(clock_));
  ASSERT_THAT(g, IsOk());
  Store& s = **g;
  std::vector<std::string> ids;
  if (c.before) {
    ASSERT_NO_FATAL_FAILURE(c.before(s, ids));
  }
  std::atomic<int> wakes{0};
  s.OnLocalChange([&] { ++wakes; });
  ASSERT_THAT(c.write(s, ids), IsOk());
  EXPECT_EQ(wakes.load(), 0) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Writes, LocalChangeTest, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<writeCase>& i) {
                           std::string n;
                           for (char ch : i.param.name) {
                             if (std::isalnum(static_cast<unsigned char>(ch))) n += ch;
                           }
                           return n;
                         });

// The engine's own writes are not local changes: a push prepared and
// answered, and a pulled page, wake nothing, so a cycle never wakes the
// engine for another one.
TEST(LocalChange, TheEnginesOwnWritesWakeNothing) {
  base::FakeClock clock{tu::StartTime()};
  sonavel::testing::TempDir dir;
  tu::Account a = tu::MustBeginAccount(dir.Path(), tu::AccountID(1), clock);
  ASSERT_NE(a.store, nullptr);
  ASSERT_THAT(a.store->AddFavorite(tu::St(1), {.Name = "One"}), IsOk());
  std::atomic<int> wakes{0};
  a.store->OnLocalChange([&] { ++wakes; });
  auto batch = a.store->PreparePush(a.session, tu::CountingOps(), 100);
  ASSERT_THAT(batch, IsOk());
  ASSERT_EQ(batch->OperationIDs.size(), 1u);
  SyncFavorite fav{.StationID = tu::St(1), .Version = 1, .PositionKey = "V"};
  ASSERT_THAT(a.store->ApplyPushResult(a.session,
                                       tu::FavoriteResult(batch->OperationIDs[0], "applied", fav)),
              IsOk());
  ASSERT_THAT(
      a.store->ApplyPage(a.session, {{SyncFavorite{tu::St(2), 1, "W", "", false}}, {}, "c1"}),
      IsOk());
  EXPECT_EQ(wakes.load(), 0);
  a.store->OnLocalChange({});
}

}  // namespace
}  // namespace sonavel::library
