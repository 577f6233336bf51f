// The LAN records the controller and the screens share: the command errors
// they compare by identity, and the settings and LAN model records, which
// are handed over as values and never change once published.

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/fakes_test.h"

namespace sonavel::app {
namespace {

using namespace testfakes;

TEST(LANRecords, CommandErrorsAreDistinctValuesWithTheirOwnTexts) {
  struct Case {
    const base::ErrorId* err;
    const char* text;
  } cases[] = {
      {&ErrLANValueNotValid, "app: LAN setting value not valid"},
      {&ErrLANSettingLocked, "app: LAN setting locked by policy"},
      {&ErrLANPolicyLocksServer, "app: the policy file locks the server"},
      {&ErrLANPolicyLocksToken, "app: the policy file locks the access token"},
      {&ErrLANServerUnavailable, "app: LAN server mode is not available"},
      {&ErrSecretStoreUnavailable, "app: secret store not available"},
      {&ErrFileNotWritten, "app: file not written"},
      {&ErrConnectionFileNotValid, "app: connection file not valid"},
      {&ErrNoAccessTokenToExport, "app: no access token to export"},
      {&ErrNoFingerprintForFile, "app: no certificate fingerprint for the connection file"},
      {&ErrNoFingerprintToAccept, "app: no fingerprint to accept"},
      {&ErrFingerprintChanged, "app: the fingerprint changed after the sheet showed it"},
  };
  for (const Case& c : cases) {
    base::Error err = *c.err;
    EXPECT_EQ(err.Text(), c.text);
    // A controller wraps them with detail; callers still find them.
    EXPECT_TRUE(base::Is(base::Errorf("{}: detail", err), *c.err)) << c.text;
    for (const Case& other : cases) {
      if (other.err != c.err) {
        EXPECT_FALSE(base::Is(err, *other.err)) << c.text;
      }
    }
  }
}

TEST(LANRecords, SettingsAreKeptAsACopyAndPublishNoLANModel) {
  auto app = App::New({}, std::make_shared<FullPlayer>());
  int notices = 0;
  app->SetLANChanged([&notices] { ++notices; });
  std::shared_ptr<const LANModel> lanBefore = app->Model().LAN;

  LANSettings s;
  s.Client.Server = "music.lan:8443";
  s.Client.Candidates = {{.Name = "Den", .Address = "10.0.0.7:8443"}};
  s.Client.Import = std::make_shared<const LANImportOffer>(LANImportOffer{.Seq = 4});
  s.Server.Config.Channels = {{.ID = "ch_1", .Mode = "icy"}};
  app->SetLANSettings(s);
  EXPECT_EQ(notices, 1);

  // The caller's record changes afterwards; what the App shows does not.
  s.Client.Server = "other.lan";
  s.Client.Candidates.clear();
  s.Server.Config.Channels[0].Mode = "schedule";
  Model m = app->Model();
  EXPECT_EQ(m.LANSettings->Client.Server, "music.lan:8443");
  ASSERT_EQ(m.LANSettings->Client.Candidates.size(), 1u);
  EXPECT_EQ(m.LANSettings->Client.Candidates[0].Address, "10.0.0.7:8443");
  ASSERT_TRUE(m.LANSettings->Client.Import);
  EXPECT_EQ(m.LANSettings->Client.Import->Seq, 4u);
  EXPECT_EQ(m.LANSettings->Server.Config.Channels[0].Mode, "icy");
  EXPECT_EQ(m.LAN, lanBefore);  // settings are not the LAN model

  // A newer record replaces it whole; the earlier Model keeps the old one.
  app->SetLANSettings({});
  EXPECT_EQ(app->Model().LANSettings->Client.Server, "");
  EXPECT_EQ(m.LANSettings->Client.Server, "music.lan:8443");
}

TEST(LANRecords, APublishedLANModelNeverChanges) {
  auto app = App::New({}, std::make_shared<FullPlayer>());
  Model before = app->Model();
  app->LANAddToQueue({.ID = "tr_1", .Title = "One"});
  app->SetLANServerState("updating");
  Model after = app->Model();
  EXPECT_TRUE(before.LAN->Queue.UpNext.empty());
  EXPECT_EQ(before.LAN->Server, "");
  ASSERT_EQ(after.LAN->Queue.UpNext.size(), 1u);
  EXPECT_EQ(after.LAN->Queue.UpNext[0].ID, "tr_1");
  EXPECT_EQ(after.LAN->Server, "updating");
}

}  // namespace
}  // namespace sonavel::app
