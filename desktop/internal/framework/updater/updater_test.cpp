/*
 * Tests the updater made by NewSystemInstalledUpdater through the Updater interface alone: one
 * test counts calls into a stub source, the other counts change notifications.
 */
#include "framework/updater/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/matchers.h"

namespace sonavel::framework::updater {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// Counts the calls an updater makes; answers every one with an error.
class RecordingSource final : public UpdateSource {
 public:
  base::Result<Stream> Manifest(const base::Context&, bool) override {
    ++manifests;
    return base::Error::New("test: no manifest");
  }
  base::Result<Stream> Open(const base::Context&, std::string_view) override {
    ++opens;
    return base::Error::New("test: no archive");
  }
  // The test keeps its own shared pointer to the source, so both counters stay readable after
  // SetSource.
  std::atomic<int> manifests{0};
  std::atomic<int> opens{0};
};

TEST(SystemInstalledUpdater, ReportsNoSelfUpdateRefusesToInstallAndNeverAsksItsSource) {
  auto up = NewSystemInstalledUpdater();
  auto source = std::make_shared<RecordingSource>();
  up->SetSource(source);
  // Automatic checks at the shortest whole-second interval, then downloads and two explicit
  // checks, give the updater several occasions to ask its source; both counters must still be
  // zero.
  ASSERT_THAT(up->Register({.automaticChecks = true, .checkIntervalSeconds = 1}), IsOk());
  EXPECT_FALSE(up->Available());
  up->SetAutomaticDownloads(true);
  up->Check();
  up->Check();
  EXPECT_EQ(up->AvailableVersion(), "");
  EXPECT_THAT(up->Install("/tmp/sonavel-update.tar.zst"), ErrorIs(ErrNotAvailable));
  EXPECT_EQ(source->manifests, 0);
  EXPECT_EQ(source->opens, 0);
}

TEST(SystemInstalledUpdater, SettingsChangesAreAnnouncedUntilUnsubscribed) {
  auto up = NewSystemInstalledUpdater();
  int changes = 0;
  auto stop = up->OnChange([&] { ++changes; });
  up->SetAutomaticChecks(true);
  // The count of 2 below comes from the first call and the downloads setter; repeating a value
  // notifies nobody.
  up->SetAutomaticChecks(true);  // no change
  up->SetAutomaticDownloads(true);
  EXPECT_TRUE(up->AutomaticChecks());
  EXPECT_TRUE(up->AutomaticDownloads());
  EXPECT_EQ(changes, 2);
  stop();
  // Ending a subscription twice must be harmless.
  stop();
  up->SetAutomaticDownloads(false);
  EXPECT_EQ(changes, 2);
}

}  // namespace
}  // namespace sonavel::framework::updater
