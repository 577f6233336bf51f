/*
 * Checks the usage events against fake ports, a fake clock and a telemetry that records its calls
 * as text lines. The ports share counters and a favorites set with the fixture, so a test can
 * change what they answer and see whether they were asked. Expected lists are compared whole and
 * in order, which also proves that nothing extra was sent. Clearing the recorder between steps
 * limits each check to the latest step.
 */
#include "shell/reports/usage.h"

#include <chrono>
#include <memory>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/reports/recording_telemetry_test.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::RecordingTelemetry;

class UsageTest : public ::testing::Test {
 protected:
  // The count port answers with the length of the query, so "jazz" finds 4, while "nothing" finds
  // 0. The lambdas refer to the fixture, which outlives the objects built from these ports.
  UsagePorts Ports() {
    UsagePorts p;
    p.station = [](std::string_view id) -> std::optional<catalog::Station> {
      if (id != "st_1a") return std::nullopt;
      catalog::Station s;
      s.ID = "st_1a";
      s.Name = "Radio One";
      return s;
    };
    p.isFavorite = [this](std::string_view id) { return favorites_.contains(std::string(id)); };
    p.searchCount = [this](const base::Context&, std::string_view q) -> base::Result<int64_t> {
      ++counts_;
      return q == "nothing" ? 0 : static_cast<int64_t>(q.size());
    };
    p.noteSignedIn = [this] { ++guestNotes_; };
    return p;
  }

  base::FakeClock clock_;
  std::shared_ptr<RecordingTelemetry> t_ = std::make_shared<RecordingTelemetry>();
  std::set<std::string> favorites_;
  int counts_ = 0;
  int guestNotes_ = 0;
};

TEST_F(UsageTest, SettingNames) {
  EXPECT_EQ(settingEventFor("smoothFade"), "fade");
  EXPECT_EQ(settingEventFor("menuBarText"), "tray_title");
  EXPECT_EQ(settingEventFor("hideRegion"), "hide_unavailable_in_region");
  // Keys outside the table have no analytics name, so a change to them is not reported.
  EXPECT_EQ(settingEventFor("analytics"), std::nullopt);
  EXPECT_EQ(settingEventFor("lan.server"), std::nullopt);
  UsageEvents u(t_, Ports(), clock_);
  u.settingChanged(*settingEventFor("smoothFade"));
  EXPECT_THAT(t_->Calls(), ElementsAre("setting fade"));
}

TEST_F(UsageTest, AccountAndConsent) {
  UsageEvents u(t_, Ports(), clock_);
  // A session restored at start: the code without hyphens, no signed-in event.
  u.AccountEvent(kAccountSignedIn, "acc_1", "AB12-CD34", /*restored=*/true);
  EXPECT_THAT(t_->Calls(), ElementsAre("set_account AB12CD34"));
  EXPECT_EQ(guestNotes_, 1);
  t_->Clear();
  // Turning consent off sends no account call; turning it on sends the code kept from the restored
  // sign-in.
  u.applyConsent(false);
  u.applyConsent(true);
  EXPECT_THAT(t_->Calls(), ElementsAre("consent false", "consent true", "set_account AB12CD34"));
  t_->Clear();
  u.AccountEvent(kAccountSignedOut, "acc_1", "", false);
  // The sign-out must come before the clearing, or the event would go out without its account.
  EXPECT_THAT(t_->Calls(), ElementsAre("signed_out", "clear_account"));
  EXPECT_EQ(u.AccountCode(), "");
  t_->Clear();
  u.AccountEvent(kAccountSignedIn, "acc_2", "ZZ99-YY88", false);
  u.AccountEvent(kAccountCodeChanged, "acc_2", "QQ11-RR22", false);
  // "--" is empty once its hyphens are gone, and 5 is not a kind that is handled; neither may add
  // a call.
  u.AccountEvent(kAccountCodeChanged, "acc_2", "--", false);
  u.AccountEvent(5, "acc_2", "X", false);
  EXPECT_THAT(t_->Calls(),
              ElementsAre("set_account ZZ99YY88", "signed_in", "set_account QQ11RR22"));
  // Consent sends whatever code is stored, which shows that the "--" change did not replace the
  // last good one.
  u.applyConsent(true);
  EXPECT_EQ(t_->Calls().back(), "set_account QQ11RR22");
}

TEST_F(UsageTest, WithoutTelemetryOnlyTheGuestUploaderHears) {
  UsageEvents u(nullptr, Ports(), clock_);
  u.AccountEvent(kAccountSignedIn, "acc_1", "AB12-CD34", false);
  u.searchPerformed("jazz");
  u.applyConsent(true);
  EXPECT_EQ(guestNotes_, 1);
  // A count of zero shows that the search returned before asking its port, and the empty code
  // below that the sign-in stored nothing.
  EXPECT_EQ(counts_, 0);
  EXPECT_EQ(u.AccountCode(), "");
}

TEST_F(UsageTest, Favorites) {
  UsageEvents u(t_, Ports(), clock_);
  // The store refused the toggle: nothing.
  u.favoriteToggled("st_1a", false);
  EXPECT_THAT(t_->Calls(), IsEmpty());
  favorites_.insert("st_1a");
  // The set now says favorite while the state before was false, so the change is reported as an
  // addition.
  u.favoriteToggled("st_1a", false);
  // The station port does not know this ID, but its form alone marks a custom station.
  // "st_unknown" has no such fallback and is dropped.
  u.favoriteChanged("cs_1b", true);
  u.favoriteChanged("st_unknown", false);
  EXPECT_THAT(t_->Calls(), ElementsAre("favorite true st_1a:Radio One", "favorite true custom"));
}

TEST_F(UsageTest, FavoriteNowFallsBackThroughTheSources) {
  UsagePorts p;
  p.modelIsFavorite = [](std::string_view id) { return id == "st_9"; };
  UsageEvents modelOnly(t_, p, clock_);
  EXPECT_TRUE(modelOnly.favoriteNow("st_9"));
  // The ports were copied into the first object, so changing them here affects only the next one.
  // There the store's false stands, although the model would say true.
  p.storeIsFavorite = [](std::string_view) { return false; };
  UsageEvents store(t_, p, clock_);
  EXPECT_FALSE(store.favoriteNow("st_9"));
  UsageEvents none(t_, UsagePorts{}, clock_);
  EXPECT_FALSE(none.favoriteNow("st_9"));
}

// The trimmed "jazz" is reported and its repeat dropped; the blank text is never counted, and
// "nothing" finds 0. "rock" then replaces the remembered text, so the last "jazz" is reported
// again.
TEST_F(UsageTest, Searches) {
  UsageEvents u(t_, Ports(), clock_);
  u.searchPerformed("  jazz ");
  u.searchPerformed("jazz");
  u.searchPerformed("   ");
  u.searchPerformed("nothing");
  u.searchPerformed("rock");
  u.searchPerformed("jazz");
  EXPECT_THAT(t_->Calls(), ElementsAre("search jazz 4", "search rock 4", "search jazz 4"));
}

// A search without results must not be remembered, or the second "jazz" would be taken for a
// repeat and lost.
TEST_F(UsageTest, ANoResultSearchIsReportedOnceItFindsSomething) {
  bool found = false;
  UsagePorts p = Ports();
  p.searchCount = [&](const base::Context&, std::string_view) -> base::Result<int64_t> {
    return found ? 3 : 0;
  };
  UsageEvents u(t_, p, clock_);
  u.searchPerformed("jazz");
  found = true;
  u.searchPerformed("jazz");
  EXPECT_THAT(t_->Calls(), ElementsAre("search jazz 3"));
}

TEST_F(UsageTest, ACountOverThreeSecondsSendsNothing) {
  UsagePorts p = Ports();
  p.searchCount = [](const base::Context& ctx, std::string_view) -> base::Result<int64_t> {
    ctx.Wait();  // a count that only ends with its limit
    return 12;
  };
  UsageEvents u(t_, p, clock_);
  // The search blocks until its limit passes, so it needs a thread of its own while this one moves
  // the clock.
  std::jthread search([&] { u.searchPerformed("jazz"); });
  // The limit's timer has to exist before the clock moves; advancing earlier would leave the
  // search waiting for time that never comes. The 12 it then returns is dropped as late.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(std::chrono::seconds(3));
  search.join();
  EXPECT_THAT(t_->Calls(), IsEmpty());
}

}  // namespace
}  // namespace sonavel::shell
