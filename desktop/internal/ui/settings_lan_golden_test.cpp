// Golden images of the LAN settings pages: the client page with its result
// card, pin, locks and policy banner, its three dialogs, each server tab,
// the status states, the token confirmation and the channel editor, in a
// light English and a dark Russian look.
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "ui/palette.h"
#include "ui/settings_lan.h"
#include "ui/settings_lan_fakes.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;

struct look {
  const char* name;
  const char* lang;
  bool dark;
};
constexpr look kLooks[] = {{"light_en", "en", false}, {"dark_ru", "ru", true}};

const std::string kFP = "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b";

app::LANSettings clientModel() {
  app::LANSettings m;
  app::LANClientSettings& c = m.Client;
  c.Policy = "invalid";
  c.Server = "nas.local:8443";
  c.Pin = kFP;
  c.TokenSet = true;
  c.Locked.Token = true;
  c.Source = "settings";
  c.Test = {.Reachable = true,
            .Encrypted = true,
            .Fingerprint = kFP,
            .AuthRequired = true,
            .ServerName = "Living room",
            .TrackCount = 1234,
            .IndexState = "ready"};
  return m;
}

app::LANSettings serverModel() {
  app::LANSettings m;
  app::LANServerSettings& s = m.Server;
  s.Available = s.Enabled = s.TokenOn = s.SelfSigned = true;
  s.Fingerprint = kFP;
  s.HomeDir = "/home/anna";
  s.Status = {.State = "running",
              .ListenAddr = "127.0.0.1:8443",
              .IndexState = "ready",
              .TrackCount = 321,
              .Clients = 1,
              .Streams = 0,
              .RebuildSeq = 2,
              .LastRebuildOK = true};
  s.Config.ServerName = "Den";
  s.Config.Listen = "0.0.0.0:8443";
  s.Config.MusicRoots = {"/srv/music", "/home/anna"};
  s.Config.MPDDatabase = "/var/lib/mpd/database";
  s.Config.AllowedHosts = {"nas.lan"};
  s.Config.Limits = std::make_shared<const app::LANServerLimits>(app::LANServerLimits{20, 4});
  s.Config.Channels = {
      {.ID = "ch_jazz-blues", .Name = "Jazz & Blues!", .Mode = "schedule", .Folder = "jazz"},
      {.ID = "ch_relay", .Name = "Relay", .Mode = "icy", .Playlist = "relay.m3u"}};
  return m;
}

class LANSettingsGolden : public ::testing::TestWithParam<look> {
 protected:
  lantest::recCmds cmds;
  lanSettingsView v{[this] { return cmds.Model(); }, &cmds};
  testkit::Harness h{{.size = {560, 900},
                      .language = GetParam().lang,
                      .theme = GetParam().dark ? tk::Theme::Dark() : tk::Theme::Light()}};
  void SetUp() override {
    ASSERT_TRUE(h.Ready()) << h.Error().Text();
    tk::Preferences p;
    p.reduceMotion = true;
    p.dark = GetParam().dark;
    h.SetPrefs(p);
  }
  void TearDown() override { v.waitIdle(); }
  void page(bool server) {
    h.Build([this, server](tk::Ctx& c) {
      const strs& s = stringsFor(c.Language());
      const Palette pal = BasePalette(GetParam().dark);
      const lanPage f{c, s, pal, 1};
      c.Root().Background(pal.PanelSolid).TextColor(pal.Text).FontSize(13);
      c.Column("page").Padding(20, 24).Gap(10).Children([&] {
        if (server)
          v.serverBody(f);
        else
          v.client(f);
      });
    });
    h.Frame();
  }
  void check(const std::string& scene) {
    const std::string path =
        "testdata/lan_settings_" + scene + "_" + std::string(GetParam().name) + ".png";
    EXPECT_TRUE(testkit::MatchesGolden(h.Render(), path)) << path;
  }
};

TEST_P(LANSettingsGolden, ClientPage) {
  cmds.SetModel(clientModel());
  page(false);
  check("client");
}

TEST_P(LANSettingsGolden, ClientDialogs) {
  app::LANSettings m = clientModel();
  m.Client.Policy = "valid";
  m.Client.Test = {.Error = "certificate"};
  m.Client.PendingFingerprint = kFP;
  cmds.SetModel(m);
  page(false);
  check("trust");
  m.Client.PendingFingerprint.clear();
  m.Client.Import =
      std::make_shared<app::LANImportOffer>(app::LANImportOffer{.Seq = 1,
                                                                .ServerName = "Den",
                                                                .Server = "https://den.local:8443",
                                                                .Fingerprint = kFP,
                                                                .HasToken = true,
                                                                .DropsToken = true,
                                                                .PinDiffers = true});
  cmds.SetModel(m);
  h.Frame();
  check("import");
  m.Client.Import = nullptr;
  m.Client.Locked.Token = false;
  cmds.SetModel(m);
  v.conn.cancelled = 1;
  v.openExport(false);
  v.run("connexport", [this] {
    std::lock_guard lk(v.mu);
    v.conn.qrData = cmds.qr;
    return base::Error{};
  });
  v.waitIdle();
  h.Frame();
  h.Frame();
  check("export");
}

TEST_P(LANSettingsGolden, ServerTabs) {
  cmds.SetModel(serverModel());
  v.server.adv = {true, true, true, false, false};
  for (int tab = 0; tab < 5; ++tab) {
    v.server.tab = tab;
    if (tab == 2) v.server.confirmReset = true;
    if (tab == 3) v.openChannel(0, cmds.Model().Server.Config);
    page(true);
    check("server_tab" + std::to_string(tab));
  }
}

TEST_P(LANSettingsGolden, StatusStates) {
  app::LANSettings m = serverModel();
  m.Server.TokenOn = false;
  m.Server.SaveError = "config";
  m.Server.Status = {.State = "error", .Error = "wide-folder"};
  cmds.SetModel(m);
  page(true);
  check("status_error");
  m.Server.SaveError.clear();
  m.Server.Status = {
      .State = "starting", .ListenAddr = "127.0.0.1:8443", .IndexState = "rebuilding"};
  cmds.SetModel(m);
  h.Frame();
  check("status_starting");
}

INSTANTIATE_TEST_SUITE_P(Looks, LANSettingsGolden, ::testing::ValuesIn(kLooks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sonavel::ui
