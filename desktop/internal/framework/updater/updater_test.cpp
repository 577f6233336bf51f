#include "framework/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace sonavel::framework::updater {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

TEST(SystemInstalledUpdater, ReportsNoSelfUpdateAndRefusesToInstall) {
  auto up = NewSystemInstalledUpdater();
  up->SetSource(std::make_shared<UpdateSource>());
  ASSERT_THAT(up->Register({.automaticChecks = false}), IsOk());
  EXPECT_FALSE(up->Available());
  up->Check();
  EXPECT_EQ(up->AvailableVersion(), "");
  EXPECT_THAT(up->Install("/tmp/sonavel-update.tar.zst"), ErrorIs(ErrNotAvailable));
}

TEST(SystemInstalledUpdater, SettingsChangesAreAnnouncedUntilUnsubscribed) {
  auto up = NewSystemInstalledUpdater();
  int changes = 0;
  auto stop = up->OnChange([&] { ++changes; });
  up->SetAutomaticChecks(true);
  up->SetAutomaticChecks(true);  // no change
  up->SetAutomaticDownloads(true);
  EXPECT_TRUE(up->AutomaticChecks());
  EXPECT_TRUE(up->AutomaticDownloads());
  EXPECT_EQ(changes, 2);
  stop();
  stop();
  up->SetAutomaticDownloads(false);
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace sonavel::framework::updater
