// The system-check card, its issues and the text button.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "framework/testkit/golden.h"
#include "ui/syscard.h"
#include "ui/test_support.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
using ::testing::ElementsAre;
using testsupport::CheckingCommands;
using testsupport::MakeFrame;

// The flags come in the order important, missing, unknown, and the braces fill the finding in that
// same order. Three false flags, or important alone, therefore stand for an installed component.
app::SystemFinding Finding(std::string component, bool important, bool missing, bool unknown,
                           std::string hint = "") {
  return {std::move(component), important, missing, unknown, std::move(hint)};
}

TEST(SysIssuesTest, OrderAndPicks) {
  // Neither a model source nor a command object is needed: the model is passed to sysIssues
  // directly, and the test only sets the panel's SystemHints and sysPick.
  Panel panel(nullptr, nullptr);
  app::Model m;
  // The input order differs from the expected one on purpose: an optional finding comes first and
  // an installed one sits between the two important ones. The result must put both important
  // findings ahead and keep their relative order.
  m.System = app::SharedList<app::SystemFinding>({
      Finding("AppIndicator", false, true, false),
      Finding("AAC decoder", true, true, false, "sudo apt install gstreamer1.0-libav"),
      Finding("Secret Service", false, false, false),  // installed
      Finding("Global shortcuts portal", true, false, true),
  });
  // The unchecked portal has a hint here, so an empty hint list in its issue proves that the hint
  // was left out and not merely absent.
  std::map<std::string, std::vector<SystemHint>> hints = {
      {"AAC decoder",
       {{"Debian", "sudo apt install ffmpeg", "", false},
        {"Ubuntu", "sudo apt install gstreamer1.0-libav", "", true},
        {"Fedora", "sudo dnf install gstreamer1-libav", "", false}}},
      {"AppIndicator",
       {{"Debian", "sudo apt install gnome-shell-extension-appindicator", "", true}}},
      {"Global shortcuts portal", {{"Debian", "x", "", false}}}};
  panel.SystemHints = [&](const std::string& c) { return hints[c]; };
  auto issues = panel.sysIssues(m);
  // ASSERT stops the test on a wrong size, since the lines below index up to issues[2].
  ASSERT_EQ(issues.size(), 3u) << "installed findings make no issue";
  EXPECT_EQ(issues[0].finding.Component, "AAC decoder") << "important first";
  EXPECT_EQ(issues[1].finding.Component, "Global shortcuts portal");
  EXPECT_EQ(issues[2].finding.Component, "AppIndicator");
  // The pick is an index into the hints: the finding's command is that of the second entry,
  // Ubuntu, hence 1.
  EXPECT_EQ(issues[0].pick, 1) << "the hint whose command equals the finding's hint";
  EXPECT_TRUE(issues[1].hints.empty()) << "unknown findings get no hints";
  EXPECT_EQ(issues[1].pick, -1);
  // With three hints the valid choices are 0 to 2. A stored 2 therefore overrides the matching
  // index 1, while the 5 stored below falls back to it.
  panel.sysPick["AAC decoder"] = 2;
  EXPECT_EQ(panel.sysIssues(m)[0].pick, 2) << "a stored choice wins";
  panel.sysPick["AAC decoder"] = 5;
  EXPECT_EQ(panel.sysIssues(m)[0].pick, 1) << "an out-of-range choice is ignored";
  EXPECT_TRUE(isCommand("apt install x"));
  EXPECT_TRUE(isCommand("flatpak install y"));
  // "aptitude" begins with the letters of "apt", so a bare prefix test on the tool's name would
  // fail here.
  EXPECT_FALSE(isCommand("aptitude install"));
  EXPECT_FALSE(isCommand("Install it from the store"));
}

// Holds what the view reads, so a test can change `model` or `inSheet` between frames. The panel
// starts with a null command object: a test that expects recorded calls must point `panel.cmd` at
// `cmd` itself.
struct CardRig {
  Panel panel{nullptr, nullptr};
  CheckingCommands cmd;
  app::Model model;
  bool inSheet = false;
  Palette pal = BasePalette(false);
  void View(tk::Ctx& c) {
    frame f = MakeFrame(c, model, pal);
    c.Root().Background(pal.PanelSolid).Children([&] { panel.sysCard(f, inSheet); });
  }
};

TEST(SysCardTest, EntriesCommandsAndFooter) {
  testkit::Harness h({.size = {360, 520}});
  ASSERT_TRUE(h.Ready());
  CardRig rig;
  rig.panel.cmd = &rig.cmd;
  // One finding for each form of entry: a command to copy, a sentence to read, a missing component
  // with no hint, and one that could not be checked.
  rig.model.System = app::SharedList<app::SystemFinding>({
      Finding("AAC decoder", true, true, false, "sudo apt install gstreamer1.0-libav"),
      Finding("Secret Service", false, true, false, "Install a keyring from your software store."),
      Finding("AppIndicator", false, true, false, ""),
      Finding("Global shortcuts portal", true, false, true),
  });
  auto view = [&](tk::Ctx& c) { rig.View(c); };
  h.Build(view);
  h.Frame();
  ASSERT_TRUE(h.Find("syscard").Exists());
  EXPECT_EQ(h.Find("syscard").Label(), "For everything to work, install:");
  EXPECT_TRUE(h.Find("syscopy:AAC decoder").Exists()) << "an apt hint is a command";
  EXPECT_FALSE(h.Find("syscopy:Secret Service").Exists()) << "a sentence is an instruction";
  EXPECT_EQ(h.ByText("Install a keyring from your software store.").size(), 1u);
  EXPECT_EQ(h.ByText("Install the GStreamer libav plugin or FFmpeg from your distribution "
                     "repository.")
                .size(),
            1u)
      << "no hints and an empty hint: the distribution fallback";
  // The key with a component name is the button of that entry; the plain "sysagain" clicked
  // further down is a separate one.
  EXPECT_TRUE(h.Find("sysagain:Global shortcuts portal").Exists());
  EXPECT_EQ(h.Find("sysagain:Global shortcuts portal").Label(),
            "Check again, Global shortcuts portal");
  EXPECT_EQ(h.ByLabel("NOT CHECKED").size(), 1u);
  EXPECT_TRUE(h.Find("syslater").Exists());
  h.Click("syscopy:AAC decoder");
  EXPECT_EQ(h.Clipboard(), "sudo apt install gstreamer1.0-libav");
  // The click only changes state; another frame has to be built before the confirmation can be
  // found. It may appear as a keyed element or as text.
  h.Frame();
  EXPECT_TRUE(h.Find("syscopied").Exists() || !h.ByText("Copied").empty());
  h.Click("sysagain");
  // ElementsAre wants exactly one call, so this also shows that copying the command sent nothing
  // to the shell.
  EXPECT_THAT(rig.cmd.calls, ElementsAre("CheckSystem"));
  h.Click("syslater");
  EXPECT_TRUE(rig.panel.sysLater);
  // The picture is taken after the clicks and so includes the state they left; moving this line or
  // a click can change the golden image.
  EXPECT_TRUE(testkit::MatchesGolden(h.Render(), "testdata/syscard.png"));
}

TEST(SysCardTest, SheetFormAndNothingToShow) {
  testkit::Harness h({.size = {360, 400}});
  ASSERT_TRUE(h.Ready());
  CardRig rig;
  rig.inSheet = true;
  rig.model.System =
      app::SharedList<app::SystemFinding>({Finding("AAC decoder", true, true, false)});
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  EXPECT_FALSE(h.Find("syslater").Exists()) << "no Later in a sheet";
  EXPECT_FALSE(h.Find("sysitems").Exists()) << "no height-limited list in a sheet";
  EXPECT_TRUE(h.Find("sysagain").Exists());
  // The view captured the rig by reference, so assigning a new model and asking for a frame is
  // enough, with no second Build.
  rig.model.System =
      app::SharedList<app::SystemFinding>({Finding("AAC decoder", true, false, false)});
  h.Frame();
  EXPECT_FALSE(h.Find("syscard").Exists()) << "all installed: no card";
}

TEST(SysCardTest, SystemChooserStoresThePick) {
  testkit::Harness h({.size = {360, 500}});
  ASSERT_TRUE(h.Ready());
  CardRig rig;
  rig.model.System =
      app::SharedList<app::SystemFinding>({Finding("AAC decoder", true, true, false)});
  // Only the second hint has a note and a true flag, so the note and the restart button checked at
  // the end show that its row is in use.
  rig.panel.SystemHints = [](const std::string&) {
    return std::vector<SystemHint>{{"Debian", "sudo apt install a", "", false},
                                   {"Fedora", "sudo dnf install b", "Then log out.", true},
                                   {"Arch", "sudo pacman -S c", "", false}};
  };
  h.Build([&](tk::Ctx& c) { rig.View(c); });
  // The finding has no command to match and nothing is stored yet, so the chooser starts at the
  // first hint, index 0.
  EXPECT_EQ(h.Find("sysdist:AAC decoder").Label(), "System: Debian");
  h.Click("sysdist:AAC decoder");
  // The menu items exist only once a frame has been built after the click that opens the menu.
  h.Frame();
  auto radios = h.ByRole(tk::Role::RadioMenuItem);
  ASSERT_EQ(radios.size(), 3u);
  h.Click(radios[1].Key());
  h.Frame();
  EXPECT_EQ(rig.panel.sysPick.at("AAC decoder"), 1);
  EXPECT_EQ(h.Find("sysdist:AAC decoder").Label(), "System: Fedora");
  EXPECT_EQ(h.ByText("Then log out.").size(), 1u);
  EXPECT_EQ(h.ByLabel("Restart Sonavel").size(), 1u);
}

TEST(TextButtonTest, PrimaryHoverIsTheAccentAt88) {
  testkit::Harness h({.size = {300, 80}});
  ASSERT_TRUE(h.Ready());
  Palette p = BasePalette(false);
  h.Build([&](tk::Ctx& c) {
    c.Root().AsRow().Padding(10).Gap(10).Children([&] {
      textButton(c, "Save", true, p, "save");
      textButton(c, "Later", false, p, "later");
    });
  });
  EXPECT_EQ(h.Find("save").Bounds().h, 26);
  EXPECT_EQ(h.Find("save").Background(), p.Accent);
  EXPECT_EQ(h.Find("later").Background(), p.Field);
  EXPECT_EQ(h.Find("save").Description(), "Save");
  h.Hover("save");
  // The primary button hovers with a fainter accent, the secondary one goes from Field to Press.
  // The check against Hover keeps the primary from taking a neutral hover colour.
  EXPECT_EQ(h.Find("save").Background(), withAlpha(p.Accent, 0.88f));
  EXPECT_NE(h.Find("save").Background(), p.Hover);
  h.Hover("later");
  EXPECT_EQ(h.Find("later").Background(), p.Press);
}

// A text button its caller disables after building it ("Export connection…"
// without an address, "Send a new PIN" while waiting) looks disabled.
TEST(TextButtonTest, DisabledOnesAreDimmed) {
  testkit::Harness h({.size = {300, 80}});
  ASSERT_TRUE(h.Ready());
  Palette p = BasePalette(false);
  h.Build([&](tk::Ctx& c) {
    c.Root().AsRow().Padding(10).Gap(10).Children([&] {
      // The control: it has the same label and style as "off", so a difference in opacity can come
      // only from Disabled.
      textButton(c, "Export", true, p, "on");
      textButton(c, "Export", true, p, "off").Disabled(true);
      textButton(c, "Send", false, p, "offsecondary").Disabled(true);
    });
  });
  EXPECT_FLOAT_EQ(h.Find("on").Opacity(), 1.0f);
  // Only an upper bound is checked, which leaves the exact dimming free to change.
  EXPECT_LT(h.Find("off").Opacity(), 0.5f);
  EXPECT_LT(h.Find("offsecondary").Opacity(), 0.5f);
  EXPECT_TRUE(h.Find("off").Disabled());
}

}  // namespace
}  // namespace sonavel::ui
