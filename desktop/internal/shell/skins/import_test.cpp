// Importing a UI package and resetting the skin, with the dialogs answered
// by a script and tasks run in place.
#include "shell/skins/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto/hash.h"
#include "base/files/files.h"
#include "desktop/resources/resources.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "shell/skins/storage.h"
#include "skin/testsupport/skintest.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace dialogs = framework::dialogs;
namespace skintest = skin::skintest;

// Records each box and file dialog and answers at once. An empty `picked` acts like a cancelled
// file dialog; `answer` is a button index, so the initial 1 means Install.
struct scriptedDialogs : dialogs::Dialogs {
  std::vector<std::string> picked;
  int answer = 1;
  std::vector<dialogs::MessageBox> shown;
  std::vector<dialogs::OpenOptions> opened;
  base::Result<int> Message(const dialogs::MessageBox& m) override {
    shown.push_back(m);
    // The script answers only the question. Warnings get 0, so changing `answer` cannot affect
    // them.
    return m.type == dialogs::MessageType::kQuestion ? answer : 0;
  }
  base::Result<std::vector<std::string>> OpenFiles(const dialogs::OpenOptions& o) override {
    opened.push_back(o);
    return picked;
  }
  base::Result<std::string> SaveFile(const dialogs::SaveOptions&) override { return ""; }
};

// Adds a licence and, if missing, English strings to the minimal package. Another `variant`
// changes the bytes and with them the content hash, while the package id stays the same.
std::string skinPackage(const std::string& variant = "") {
  skintest::Files f = skintest::MinimalPackage();
  f["LICENSE.txt"] = "MIT License\n" + variant;
  if (!f.contains("strings/en.json")) f["strings/en.json"] = R"({"hello":"Hello"})";
  return skintest::Zip(f);
}

// Derives from the plain storage interface, so `save` takes the branch that calls `Write`. The
// text "disk full" is what the warning must show as its detail.
struct failingStorage : PackageStorage {
  base::Result<std::string> Read(std::string_view) override { return base::Error::New("no"); }
  base::Result<void> Write(std::string_view, std::string_view) override {
    return base::Error::New("disk full");
  }
};

// Wires a real Activator and file storage to scripted dialogs. Member order matters: `packages` is
// built from `dir`, and `act` is declared after `store` and `core`, so it is destroyed before
// them.
struct Rig {
  Rig() : core(skintest::Core::New()), packages(dir / "packages") {
    defaultSkin = resources::SkinPackage("current").value();
    auto a = Activator::New(
        core->Registry(),
        [this](skin::PlanPtr p) -> base::Result<void> {
          shown = std::move(p);
          return {};
        },
        skintest::Options(core->Registry()).AppVersion, defaultSkin, &store);
    EXPECT_TRUE(a) << a.error().Text();
    act = std::move(*a);
  }
  // Tasks and posted functions run in place, so the whole import is over when `ImportPackage`
  // returns. That is why the tests may call it on the returned temporary although the lambdas hold
  // `this`. The task names are kept in order, and a null `storage` is allowed.
  SkinImport Import(PackageStorage* storage, std::string locale = "en") {
    return SkinImport({.Dialogs = &dlg,
                       .Activator = act.get(),
                       .Storage = storage,
                       .Locale = [locale] { return locale; },
                       .StartTask =
                           [this](std::string name, std::function<void()> fn) {
                             tasks.push_back(name);
                             fn();
                           },
                       .Post = [](std::function<void()> fn) { fn(); },
                       .Changed = [this] { ++changed; },
                       .DefaultSkin = defaultSkin,
                       .Refreshed = [this] { ++refreshed; }});
  }
  // Starts with no saved activation and appends each one that is saved, so the length of `saved`
  // tells how many activations were committed.
  struct memStore : ActivationStore {
    std::vector<ActivationState> saved;
    base::Result<ActivationState> LoadActivation() override { return ActivationState{}; }
    base::Result<void> SaveActivation(const ActivationState& s) override {
      saved.push_back(s);
      return {};
    }
  } store;
  std::unique_ptr<skintest::Core> core;
  testing::TempDir dir;
  FSPackageStorage packages;
  std::string defaultSkin;
  std::unique_ptr<Activator> act;
  skin::PlanPtr shown;
  scriptedDialogs dlg;
  std::vector<std::string> tasks;
  int changed = 0;
  int refreshed = 0;
};

// The full path through the import, run in Russian so that the translated message, buttons and
// detail are checked as well.
TEST(SkinImportTest, InstallStoresAndActivates) {
  Rig r;
  const std::string pkg = skinPackage();
  // Computed from the package bytes independently of the import. It must reappear shortened in the
  // question, in full in the stored file name, and in the saved activation.
  const std::string hash = base::crypto::Sha256Hex(pkg);
  r.dlg.picked = {r.dir.Write("in/my.sonavel-ui", pkg).string()};
  const skin::PlanPtr before = r.act->ActivePlan();
  r.Import(&r.packages, "ru").ImportPackage();

  ASSERT_EQ(r.dlg.opened.size(), 1u);
  ASSERT_EQ(r.dlg.opened[0].filters.size(), 1u);
  EXPECT_EQ(r.dlg.opened[0].filters[0].name, "Sonavel UI package");
  EXPECT_THAT(r.dlg.opened[0].filters[0].extensions, ElementsAre("sonavel-ui"));
  ASSERT_EQ(r.dlg.shown.size(), 1u);
  const dialogs::MessageBox& q = r.dlg.shown[0];
  EXPECT_EQ(q.type, dialogs::MessageType::kQuestion);
  EXPECT_EQ(q.message, "Установить UI-пакет?");
  EXPECT_THAT(q.buttons, ElementsAre("Отмена", "Установить"));
  EXPECT_EQ(q.defaultIndex, 1);
  EXPECT_EQ(q.cancelIndex, 0);
  EXPECT_THAT(q.detail, ::testing::StartsWith("example.skin\nВерсия "));
  EXPECT_THAT(q.detail, ::testing::HasSubstr("\nSHA-256: " + hash.substr(0, 16) + "\u2026"));

  // One task covers everything up to the question; the second starts only after the preview has
  // succeeded. A warning on the way would have added another task or box.
  EXPECT_THAT(r.tasks, ElementsAre("shell.importPackage", "shell.importPackage.save"));
  EXPECT_TRUE(r.dir.Exists("packages/example.skin-" + hash + ".sonavel-ui"));
  EXPECT_NE(r.act->ActivePlan(), before);
  // The plan last handed to the display callback must be the one the activator reports, so the
  // commit did not leave a different plan on screen.
  EXPECT_EQ(r.shown, r.act->ActivePlan());
  ASSERT_EQ(r.store.saved.size(), 1u);
  EXPECT_EQ(r.store.saved[0].ContentHash, hash);
  EXPECT_EQ(r.changed, 1);
}

// The question is answered with button 0. Neither the preview nor the store may have run, so the
// plan on display is still the first one.
TEST(SkinImportTest, CancelStoresNothing) {
  Rig r;
  r.dlg.picked = {r.dir.Write("in/my.sonavel-ui", skinPackage()).string()};
  r.dlg.answer = 0;
  const skin::PlanPtr before = r.act->ActivePlan();
  r.Import(&r.packages).ImportPackage();
  // Even the directory is missing: the storage does not create it until something is written.
  EXPECT_FALSE(r.dir.Exists("packages"));
  EXPECT_EQ(r.act->ActivePlan(), before);
  EXPECT_EQ(r.shown, before);
  EXPECT_THAT(r.store.saved, IsEmpty());
  EXPECT_EQ(r.changed, 0);

  // No file chosen: nothing at all.
  r.dlg.picked = {};
  // The dialogs keep their records across imports, so the question of the first import has to go
  // before the second is checked.
  r.dlg.shown.clear();
  r.Import(&r.packages).ImportPackage();
  EXPECT_THAT(r.dlg.shown, IsEmpty());
}

// The preview succeeds and replaces the plan on display, then the write fails. Checking `shown` as
// well as the active plan proves that the old plan was really handed back to the display.
TEST(SkinImportTest, AFailingStoreBringsTheOldSkinBack) {
  Rig r;
  failingStorage bad;
  r.dlg.picked = {r.dir.Write("in/my.sonavel-ui", skinPackage()).string()};
  const skin::PlanPtr before = r.act->ActivePlan();
  r.Import(&bad).ImportPackage();
  // The question comes first and the warning second, hence index 1 below.
  ASSERT_EQ(r.dlg.shown.size(), 2u);
  EXPECT_EQ(r.dlg.shown[1].type, dialogs::MessageType::kWarning);
  EXPECT_EQ(r.dlg.shown[1].message, "Could not save the package");
  EXPECT_EQ(r.dlg.shown[1].detail, "disk full");
  EXPECT_EQ(r.shown, before);
  EXPECT_EQ(r.act->ActivePlan(), before);
  EXPECT_THAT(r.store.saved, IsEmpty());
}

// Three imports that stop early: no storage, a file that is not a package, and a path that does
// not exist. Each shows exactly one box, so the question was never reached.
TEST(SkinImportTest, Warnings) {
  Rig r;
  r.Import(nullptr).ImportPackage();
  ASSERT_EQ(r.dlg.shown.size(), 1u);
  EXPECT_EQ(r.dlg.shown[0].message, "Package installation is unavailable");
  EXPECT_EQ(r.dlg.shown[0].detail, "");
  // With no storage the import ends before the file dialog, so the user is not made to pick a file
  // in vain.
  EXPECT_THAT(r.dlg.opened, IsEmpty());

  r.dlg.shown.clear();
  r.dlg.picked = {r.dir.Write("in/bad.sonavel-ui", "not a package").string()};
  r.Import(&r.packages).ImportPackage();
  ASSERT_EQ(r.dlg.shown.size(), 1u);
  EXPECT_EQ(r.dlg.shown[0].message, "The package could not be loaded");

  r.dlg.shown.clear();
  r.dlg.picked = {(r.dir / "in/missing.sonavel-ui").string()};
  r.Import(&r.packages).ImportPackage();
  ASSERT_EQ(r.dlg.shown.size(), 1u);
  EXPECT_EQ(r.dlg.shown[0].message, "Could not read the package");
}

// A pipe picked in the file chooser is refused at once with a warning: its
// open must not wait for a writer that never comes. Should it wait, the test
// plays that writer after a bounded wait, so it fails instead of hanging.
TEST(SkinImportTest, APipeIsRefusedWithoutWaitingForAWriter) {
  Rig r;
  const std::filesystem::path fifo = r.dir / "pipe.sonavel-ui";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  r.dlg.picked = {fifo.string()};
  // The import runs on its own thread so that this one can time it. Until `get` returns, the
  // dialogs' records belong to that thread.
  auto done = std::async(std::launch::async, [&] { r.Import(&r.packages).ImportPackage(); });
  const bool answered = done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // Opening the write end releases a reader blocked in its own open, and closing it at the end
    // of the block gives that reader the end of the file. With O_NONBLOCK this open fails instead
    // of waiting if no reader is there.
    base::files::Fd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  }
  done.get();
  EXPECT_TRUE(answered) << "the import waited on the pipe";
  ASSERT_EQ(r.dlg.shown.size(), 1u);
  EXPECT_EQ(r.dlg.shown[0].message, "Could not read the package");
  EXPECT_THAT(r.dlg.shown[0].detail, ::testing::HasSubstr("not a regular file"));
}

// Both sides of the limit: 33554432 bytes are read in full, 33554433 are refused with the limit in
// the message.
TEST(SkinImportTest, ReadLimit) {
  testing::TempDir dir;
  // Sparse files: the sizes matter, not the disk.
  const auto exact = dir.Write("exact", "");
  std::filesystem::resize_file(exact, 33554432);
  auto ok = readUIPackage(exact);
  ASSERT_THAT(ok, IsOk());
  EXPECT_EQ(ok->size(), 33554432u);
  const auto over = dir.Write("over", "");
  std::filesystem::resize_file(over, 33554433);
  EXPECT_THAT(readUIPackage(over), ErrorHasText("package exceeds 33554432 bytes"));
}

// The first state has no version, publisher or capabilities, and the second no hash, so each also
// shows that absent fields leave no line. Version has no colon, unlike the other labels.
TEST(SkinImportTest, DetailLines) {
  EXPECT_EQ(importDetail("en", {.PackageID = "a.b", .ContentHash = std::string(64, 'c')}),
            "a.b\nSHA-256: cccccccccccccccc\u2026");
  EXPECT_EQ(
      importDetail(
          "en",
          {.PackageID = "a.b", .Version = "1.2.3", .Publisher = "Pub", .Capabilities = {"x", "y"}}),
      "a.b\nVersion 1.2.3\nPublisher: Pub\nCapabilities: x, y");
}

// The question box as the user sees it, in English and Russian.
TEST(SkinImportTest, QuestionBoxGoldens) {
  Rig r;
  r.dlg.picked = {r.dir.Write("in/my.sonavel-ui", skinPackage()).string()};
  // Cancelling keeps the first round from installing the package, so both locales ask about it
  // from the same starting point.
  r.dlg.answer = 0;
  for (const std::string locale : {"en", "ru"}) {
    SCOPED_TRACE(locale);
    r.dlg.shown.clear();
    r.Import(&r.packages, locale).ImportPackage();
    ASSERT_EQ(r.dlg.shown.size(), 1u);
    const dialogs::MessageBox m = r.dlg.shown[0];
    // The window takes its size from the message itself, so a longer text in one language changes
    // the size of the picture too.
    framework::testkit::Harness h({.size = dialogs::MessageWindowSize(m)});
    ASSERT_TRUE(h.Ready()) << h.Error().Text();
    dialogs::MessageState st;
    h.Build([&](framework::ui::Ctx& c) { dialogs::MessageView(c, m, st); });
    EXPECT_TRUE(framework::testkit::MatchesGolden(h.Render(),
                                                  "testdata/install-question-" + locale + ".png"));
  }
}

// Going back to the default is saved like an import, but with an empty package id. It also adds an
// undo step, which the last check uses.
TEST(SkinImportTest, ResetSkin) {
  Rig r;
  r.Import(&r.packages).ResetSkin();
  ASSERT_EQ(r.store.saved.size(), 1u);
  EXPECT_EQ(r.store.saved[0].PackageID, "");
  EXPECT_EQ(r.refreshed, 1);
  EXPECT_THAT(r.act->Undo(), IsOk()) << "the previous default plan is the undo step";
}

}  // namespace
}  // namespace sonavel::shell
