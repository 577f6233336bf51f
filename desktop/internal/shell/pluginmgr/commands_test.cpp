// The plugin windows' commands over a real plugin manager, with the file
// dialog answered by a script and tasks run in place.
#include "shell/pluginmgr/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/pluginmgr/plugin_manager_test_util.h"
#include "testing/matchers.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Env;
using testutil::MakeTestKey;
using testutil::PackageBuilder;
namespace dialogs = framework::dialogs;

// Answers the open-file dialog with `picked` and records the options of each call in `opened`. An
// empty `picked` plays the cancelled dialog.
struct scriptedDialogs : dialogs::Dialogs {
  std::vector<std::string> picked;
  std::vector<dialogs::OpenOptions> opened;
  base::Result<int> Message(const dialogs::MessageBox&) override { return 0; }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions& o) override {
    opened.push_back(o);
    return picked;
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions&) override { return ""; }
};

// Wires the commands to a real manager and to counters. Tasks and posts run at once on the calling
// thread, so a command has fully finished when it returns and a test can check the result on its
// next line. The ports capture `this`, so a Rig must stay where it was built.
struct Rig {
  explicit Rig(bool withManager = true) {
    cmds = std::make_unique<PluginCommands>(
        PluginCommandPorts{.Manager = withManager ? e.pm.get() : nullptr,
                           .Dialogs = &dlg,
                           .StartTask =
                               [this](std::string name, std::function<void()> fn) {
                                 // Recorded in start order; the tests compare the whole list, so
                                 // an extra or missing task fails them.
                                 tasks.push_back(name);
                                 fn();
                               },
                           .Post = [](std::function<void()> fn) { fn(); },
                           .OpenConsentWindow =
                               [this] {
                                 ++consentShown;
                                 // Copies the state at the moment of opening, which shows that the
                                 // review was set up before the window and not after it.
                                 shownState = e.pm->State();
                               },
                           .HideConsentWindow = [this] { ++consentHidden; },
                           .ShowDocs = [this](PluginDocsModel m) { docs.push_back(std::move(m)); },
                           .HideDocsWindow = [this] { ++docsHidden; },
                           .Invalidate = [this] { ++invalidated; },
                           .Locale = [] { return std::string("en"); }});
  }
  Env e;
  scriptedDialogs dlg;
  // Declared after `e` and `dlg`, so it is destroyed first, while the manager and dialogs it
  // points to still exist.
  std::unique_ptr<PluginCommands> cmds;
  std::vector<std::string> tasks;
  std::vector<PluginDocsModel> docs;
  ImportState shownState;
  int consentShown = 0, consentHidden = 0, docsHidden = 0, invalidated = 0;
};

// Follows one package from the file chooser through the review to an installed, enabled plugin
// with one publisher.
TEST(PluginCommandsTest, AddingAPlugin) {
  Rig r;
  r.dlg.picked = {r.e.dir.Write("in/hello.sonavel-plugin", PackageBuilder().Build().Archive)};
  r.cmds->ImportPlugin();
  ASSERT_EQ(r.dlg.opened.size(), 1u);
  ASSERT_EQ(r.dlg.opened[0].filters.size(), 1u);
  EXPECT_EQ(r.dlg.opened[0].filters[0].name, "Sonavel plugin");
  EXPECT_THAT(r.dlg.opened[0].filters[0].extensions, ElementsAre("sonavel-plugin"));
  EXPECT_EQ(r.consentShown, 1);
  EXPECT_EQ(r.shownState.Phase, kPhaseReview);
  EXPECT_EQ(r.shownState.Trust, kTrustUnverified);

  r.cmds->Allow();
  EXPECT_EQ(r.e.pm->State().Phase, kPhaseDone);
  // Only Allow redraws: the import opens the consent window and does not call Invalidate itself.
  EXPECT_EQ(r.invalidated, 1);
  EXPECT_THAT(r.tasks, ElementsAre("shell.pluginImport", "shell.pluginAllow"));
  PluginRows rows = r.e.pm->Rows();
  ASSERT_EQ(rows.Rows.size(), 1u);
  EXPECT_EQ(rows.Rows[0].State, kPluginOn);
  EXPECT_THAT(rows.Publishers, ElementsAre(PluginPublisher{MakeTestKey(1).ID, 1}));
}

// An oversized file still opens the consent window, where the failure is shown, rather than ending
// the import silently.
TEST(PluginCommandsTest, ATooLargeFileIsDamaged) {
  Rig r;
  const auto big = r.e.dir.Write("in/big.sonavel-plugin", "");
  // 33 << 20 is 34603008 bytes, one MiB above the import limit of 33554432. Resizing gives the
  // file that length without writing its content.
  std::filesystem::resize_file(big, 33 << 20);  // sparse
  r.dlg.picked = {big};
  r.cmds->ImportPlugin();
  EXPECT_EQ(r.consentShown, 1);
  EXPECT_EQ(r.shownState, (ImportState{.Phase = kPhaseFailed, .Failure = "damaged"}));
  // A cancelled dialog opens nothing.
  r.dlg.picked = {};
  // The command returns before Begin and before the post, so the count stays at 1 from the first
  // import.
  r.cmds->ImportPlugin();
  EXPECT_EQ(r.consentShown, 1);
}

// Covers both answers of the close listener: hide and keep the window while the program runs, let
// it go while quitting.
TEST(PluginCommandsTest, ClosingTheConsentWindowCancelsTheReview) {
  Rig r;
  r.dlg.picked = {r.e.dir.Write("in/hello.sonavel-plugin", PackageBuilder().Build().Archive)};
  r.cmds->ImportPlugin();
  EXPECT_TRUE(r.cmds->ConsentClosing(false));
  EXPECT_EQ(r.consentHidden, 1);
  // A default ImportState means that no review is left.
  EXPECT_EQ(r.e.pm->State(), ImportState{});
  EXPECT_FALSE(r.cmds->ConsentClosing(true)) << "quitting closes the window for good";
  // `picked` still names the same file, so this import starts a fresh review of the package that
  // was just cancelled.
  r.cmds->ImportPlugin();
  EXPECT_EQ(r.shownState.Phase, kPhaseReview) << "another import shows the new review";
}

// Takes one installed plugin through its states: on, off, on, needing access, on again, then
// without its publisher and finally removed.
TEST(PluginCommandsTest, PluginOperations) {
  Rig r;
  r.e.Install(PackageBuilder());
  const PluginRef ref{MakeTestKey(1).ID, "org.example.hello"};
  r.cmds->SetEnabled(ref, false);
  EXPECT_EQ(r.e.pm->Rows().Rows[0].State, kPluginOff);
  r.cmds->Retry(ref);
  EXPECT_EQ(r.e.pm->Rows().Rows[0].State, kPluginOn);
  r.cmds->Revoke(ref);
  EXPECT_EQ(r.e.pm->Rows().Rows[0].State, kPluginNeedsAccess);
  r.cmds->Revoke(ref);  // no grant: the error is dropped, the page refreshed
  // Grants the access again in two steps: ReviewAccess opens the review without a task, and Allow
  // completes it in one. That is why the task list below has no entry for ReviewAccess.
  r.cmds->ReviewAccess(ref);
  EXPECT_EQ(r.shownState.Phase, kPhaseReview);
  r.cmds->Allow();
  EXPECT_EQ(r.e.pm->Rows().Rows[0].State, kPluginOn);
  r.cmds->StopTrusting(ref.KeyID);
  EXPECT_THAT(r.e.pm->Rows().Publishers, IsEmpty());
  r.cmds->Remove(ref);
  EXPECT_THAT(r.e.pm->Rows().Rows, IsEmpty());
  EXPECT_THAT(r.tasks, ElementsAre("shell.pluginEnable", "shell.pluginRetry", "shell.pluginRevoke",
                                   "shell.pluginRevoke", "shell.pluginAllow",
                                   "shell.pluginStopTrust", "shell.pluginRemove"));
  // One redraw for each of the seven tasks above, including the second Revoke, whose operation
  // failed.
  EXPECT_EQ(r.invalidated, 7);
}

// The package embeds one English text and the rig's locale is "en", so the request is answered in
// that language.
TEST(PluginCommandsTest, Documentation) {
  Rig r;
  PackageBuilder b;
  b.Manifest["documentation"] = {{"embedded", {{"en", "docs/en.md"}}}};
  b.Extra["docs/en.md"] = "# Hello\n\n1. First\n  2. **Nested**\n";
  r.e.Install(b);
  r.cmds->OpenDocumentation({b.Key.ID, "org.example.hello"});
  ASSERT_EQ(r.docs.size(), 1u);
  EXPECT_FALSE(r.docs[0].Failed);
  EXPECT_EQ(r.docs[0].Locale, "en");
  // The heading and the two numbered items make three blocks, the indented item counting as its
  // own.
  EXPECT_EQ(r.docs[0].Blocks.size(), 3u);
  EXPECT_TRUE(r.cmds->DocsClosing(false));
  EXPECT_EQ(r.docsHidden, 1);
}

// The environment still has a manager; only the port is null. A valid file is picked, so the
// import can stop only at the manager check.
TEST(PluginCommandsTest, WithoutAPluginManagerNothingHappens) {
  Rig r(/*withManager=*/false);
  EXPECT_FALSE(r.cmds->PluginsAvailable());
  r.dlg.picked = {r.e.dir.Write("in/hello.sonavel-plugin", PackageBuilder().Build().Archive)};
  r.cmds->ImportPlugin();
  r.cmds->openConsent();
  r.cmds->OpenPluginDocs(MakeTestKey(1).ID, "org.example.hello");
  EXPECT_THAT(r.dlg.opened, IsEmpty());
  EXPECT_EQ(r.consentShown, 0);
  EXPECT_THAT(r.docs, IsEmpty());
  // The check comes before task(), so not even an empty task is started.
  EXPECT_THAT(r.tasks, IsEmpty());
}

}  // namespace
}  // namespace sonavel::shell
