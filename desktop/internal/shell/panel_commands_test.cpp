// The panel's command object answers the welcome card: the analytics
// consent, the launch-at-login switch and the privacy link, through the
// shell's settings controller and its link opening.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/fakes_test.h"
#include "shell/panel_commands.h"

namespace sonavel::shell {
namespace {

TEST(PanelCommandsWelcomeTest, ConsentLoginItemAndPrivacyLink) {
  auto player = std::make_shared<testfakes::FakePlayer>();
  auto a = app::App::New({testfakes::St("a", "Alpha")}, player);
  auto sh = New(*a, {});
  std::vector<bool> login;
  bool refuse = false;
  SettingsHooks hooks;
  hooks.OpenAtLogin = [&](bool on) -> base::Result<void> {
    login.push_back(on);
    if (refuse) return base::Errorf("login item refused");
    return {};
  };
  sh->Settings = std::make_shared<SettingsController>(nullptr, nullptr, hooks);
  sh->Settings->Load();
  std::vector<std::string> opened;
  sh->openURL = [&](const std::string& u) { opened.push_back(u); };
  PanelCommands cmds(*sh);
  ui::Commands* panelSide = &cmds;

  auto* consent = dynamic_cast<ui::consenter*>(panelSide);
  ASSERT_NE(consent, nullptr);
  consent->SetAnalyticsConsent(true);
  EXPECT_TRUE(sh->Settings->Bool("analytics"));
  EXPECT_TRUE(sh->Settings->Bool("consentAsked"));
  consent->SetAnalyticsConsent(false);
  EXPECT_FALSE(sh->Settings->Bool("analytics"));

  auto* setter = dynamic_cast<ui::boolSetter*>(panelSide);
  ASSERT_NE(setter, nullptr);
  setter->SetBool("launchAtLogin", true);
  EXPECT_TRUE(sh->Settings->Bool("launchAtLogin"));
  refuse = true;
  setter->SetBool("launchAtLogin", false);
  EXPECT_TRUE(sh->Settings->Bool("launchAtLogin")) << "a refused login item keeps the old value";
  EXPECT_THAT(login, ::testing::ElementsAre(true, false));
  setter->SetBool("noSuchSwitch", true);
  EXPECT_FALSE(sh->Settings->Bool("noSuchSwitch"));

  // Without a podcast bridge the directory requests do nothing.
  auto* directory = dynamic_cast<ui::podDiscoverer*>(panelSide);
  ASSERT_NE(directory, nullptr);
  directory->LoadPodcastCategories();
  directory->LoadPodcastTrending("de", 0);

  auto* links = dynamic_cast<ui::linkOpener*>(panelSide);
  ASSERT_NE(links, nullptr);
  links->OpenAboutLink("privacy");
  links->OpenAboutLink("nonsense");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(opened[0].ends_with("/privacy/")) << opened[0];
}

}  // namespace
}  // namespace sonavel::shell
