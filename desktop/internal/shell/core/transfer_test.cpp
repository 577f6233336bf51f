// The export and import flows over the real App and library store, with a
// prompter that records what the user would be shown.

#include "shell/core/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/adapters.h"
#include "library/store.h"
#include "shell/fakes_test.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Answers questions as told and records every box as "kind|message|detail".
class RecordingPrompter final : public Prompter {
 public:
  // Records the question before answering, so a declined one is seen too. The labels are written
  // cancel first, in the button order of the native box.
  bool Confirm(const std::string& message, const std::string& detail,
               const std::string& confirmLabel, const std::string& cancelLabel) override {
    shown.push_back("confirm|" + message + "|" + detail + "|" + cancelLabel + "," + confirmLabel);
    return answer;
  }
  void Info(const std::string& message, const std::string& detail) override {
    shown.push_back("info|" + message + "|" + detail);
  }
  // Declines unless a test says otherwise.
  bool answer = false;
  std::vector<std::string> shown;
};

// Stands in for the file dialogs with preset results. Both start as a success without a path,
// which is a dialog the user closed, so a test that sets nothing exercises the cancelled case.
class ScriptedDialogs final : public app::FileDialogs {
 public:
  base::Result<std::optional<std::string>> OpenFile() override { return open; }
  base::Result<std::optional<std::string>> SaveFile(const std::string&) override { return save; }
  base::Result<std::optional<std::string>> open = std::optional<std::string>();
  base::Result<std::optional<std::string>> save = std::optional<std::string>();
};

// The App's transfer operations, counted.
class Counting final : public transferApp {
 public:
  // Forwards to a real appTransfer and counts just the two calls that end an import, so a test can
  // tell which one a flow used and how often.
  explicit Counting(app::App& a) : t_(a) {}
  app::ImportState BeginImportFile() override { return t_.BeginImportFile(); }
  void CancelImport() override {
    ++cancels;
    t_.CancelImport();
  }
  app::ImportState ConfirmImport() override { return t_.ConfirmImport(); }
  void DismissImport() override {
    ++dismissals;
    t_.DismissImport();
  }
  app::ExportResult ExportToFile() override { return t_.ExportToFile(); }
  int cancels = 0, dismissals = 0;

 private:
  appTransfer t_;
};

// Runs the flows against a real App and a store on disk in a temporary directory; the player, the
// dialogs and the prompter are the test's own. Members are destroyed in reverse order, so the
// declaration order matters: t_ refers to the App and must go before app_, and dir_ comes first so
// that the directory outlasts the store opened in it.
class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library::Opened opened = library::Open(dir_ / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    store_ = std::shared_ptr<library::Store>(std::move(opened.store));
    app_ = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
    app_->SetLibrary(std::make_shared<app::StoreLibrary>(store_));
    // The App shares this object with the fixture, so a test scripts the next dialog by assigning
    // to dialogs_->open or dialogs_->save.
    app_->SetFileDialogs(dialogs_);
    t_ = std::make_unique<Counting>(*app_);
  }
  void TearDown() override { app_->Quit(); }

  // An export file of `n` favourites, written by another library.
  std::string ExportOf(int n) {
    // The second library has its own directory, so the store under test stays untouched. The
    // directory belongs to this call, which is why the file's content is returned and not its
    // path.
    testing::TempDir other;
    library::Opened opened = library::Open(other / "other.db");
    std::shared_ptr<library::Store> s(std::move(opened.store));
    // Ids run from "st_a0", so ExportOf(3) holds st_a0, st_a1 and st_a2. None of them equals an id
    // the tests add themselves, and all count as new on import.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(s->AddFavorite("st_a" + std::to_string(i), {}));
    auto a = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
    a->SetLibrary(std::make_shared<app::StoreLibrary>(s));
    auto d = std::make_shared<ScriptedDialogs>();
    d->save = std::optional<std::string>((other / "x.json").string());
    a->SetFileDialogs(d);
    app::ExportResult r = a->ExportToFile();
    EXPECT_FALSE(r.Err) << r.Err.Text();
    a->Quit();
    return other.Read("x.json");
  }
  std::string File(const std::string& name, const std::string& content) {
    return dir_.Write(name, content).string();
  }

  testing::TempDir dir_;
  std::shared_ptr<library::Store> store_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Counting> t_;
  RecordingPrompter p_;
};

TEST_F(TransferTest, Export) {
  // Cancelled: nothing shown.
  EXPECT_FALSE(runExport(*t_, p_, "en"));
  EXPECT_THAT(p_.shown, IsEmpty());

  for (int i = 0; i < 12; ++i) ASSERT_TRUE(store_->AddFavorite("st_" + std::to_string(i), {}));
  // The favourites went straight into the store, past the App, so the App has to be told before it
  // exports.
  app_->LibraryChanged();
  std::string path = (dir_ / "Sonavel Settings.json").string();
  dialogs_->save = std::optional<std::string>(path);
  EXPECT_TRUE(runExport(*t_, p_, "en"));
  EXPECT_THAT(p_.shown, ElementsAre("info|Settings exported|" + path + "\nFavorites: 12"));

  p_.shown.clear();
  // A dialog that fails, unlike one that is closed, must be reported. The Russian heading is
  // checked together with a part of the error's own text, which is passed on untranslated.
  dialogs_->save = base::Error::New("dialogs: no file dialog on this desktop");
  EXPECT_FALSE(runExport(*t_, p_, "ru"));
  ASSERT_EQ(p_.shown.size(), 1u);
  EXPECT_THAT(p_.shown[0], ::testing::StartsWith("info|Не удалось экспортировать|"));
  EXPECT_THAT(p_.shown[0], ::testing::HasSubstr("no file dialog"));
}

TEST_F(TransferTest, ImportFailuresShowTheirTextAndNoQuestion) {
  struct Case {
    std::string content, text;
  };
  // Starts from a real export and changes just the schema version, so the version is what gets the
  // file refused. The ordered JSON type keeps the keys in the order they were read.
  nlohmann::ordered_json ahead = nlohmann::ordered_json::parse(ExportOf(1));
  ahead["schemaVersion"] = 5;
  std::string newer = ahead.dump(2);
  // The first is not JSON at all and the second is JSON with little but a format name; the user
  // reads the same sentence for both.
  const Case cases[] = {
      {"this is not JSON", "The file is not a valid Sonavel settings file."},
      {"{\"format\": \"sonavel.library-export\"}",
       "The file is not a valid Sonavel settings file."},
      {newer, "The file is from a newer version of Sonavel."},
  };
  for (const Case& c : cases) {
    // All cases share one fixture, so the recorded boxes and the count are reset for each.
    p_.shown.clear();
    t_->dismissals = 0;
    dialogs_->open = std::optional<std::string>(File("in.json", c.content));
    EXPECT_FALSE(runImportFlow(*t_, p_, "en", t_->BeginImportFile())) << c.text;
    // Matches the whole list, so a question shown before the notice would fail here as well.
    EXPECT_THAT(p_.shown, ElementsAre("info|Import failed|" + c.text));
    EXPECT_EQ(t_->dismissals, 1);
    // The dismissal must reach the App itself, leaving it idle for the next case.
    EXPECT_EQ(app_->ImportState().Phase, app::ImportIdle);
  }
}

TEST_F(TransferTest, DecliningCancelsOnceAndChangesNothing) {
  ASSERT_TRUE(store_->AddFavorite("st_mine", {}));
  // Kept whole and compared after the flow, so a changed entry is noticed as well as a changed
  // number.
  auto before = store_->Favorites();
  std::string path = File("lib.json", ExportOf(3));
  dialogs_->open = std::optional<std::string>(path);
  p_.answer = false;
  EXPECT_FALSE(runImportFlow(*t_, p_, "en", t_->BeginImportFile()));
  ASSERT_EQ(p_.shown.size(), 1u);
  // The full text pins the file's path, the blank line, all six kinds in order and the button
  // labels. The store holds st_mine, which is not in the file, so the three favourites are all
  // new.
  EXPECT_EQ(p_.shown[0],
            "confirm|Import these settings?|" + path +
                "\n\nFavorites: 3 new, 0 updated, 0 kept\nCustom stations: 0 new, 0 updated, 0 "
                "kept\nStation settings: 0 new, 0 updated, 0 kept\nEqualizer presets: 0 new, 0 "
                "updated, 0 kept\nSaved tracks: 0 new, 0 updated, 0 kept\nApp settings: 0 new, 0 "
                "updated, 0 kept|Cancel,Import");
  // Declining ends the import through CancelImport alone; a dismissal on top would be a second
  // ending.
  EXPECT_EQ(t_->cancels, 1);
  EXPECT_EQ(t_->dismissals, 0);
  EXPECT_EQ(store_->Favorites(), before);
  EXPECT_EQ(app_->ImportState().Phase, app::ImportIdle);
}

TEST_F(TransferTest, ConfirmingAppliesAndShowsTheResult) {
  dialogs_->open = std::optional<std::string>(File("lib.json", ExportOf(2)));
  p_.answer = true;
  EXPECT_TRUE(runImportFlow(*t_, p_, "en", t_->BeginImportFile()));
  ASSERT_EQ(p_.shown.size(), 2u);
  // Entry 0 is the question, entry 1 the outcome, whose counts come from the applied import.
  EXPECT_THAT(p_.shown[1],
              ::testing::StartsWith("info|Import finished|Favorites: 2 new, 0 updated, 0 kept\n"));
  EXPECT_EQ(t_->dismissals, 1);
  EXPECT_EQ(store_->Favorites().size(), 2u);
}

// The scripted open dialog is left closed, so the state is neither a preview nor a failure and the
// flow falls through to its last return.
TEST_F(TransferTest, NoFileChosenShowsNothing) {
  EXPECT_FALSE(runImportFlow(*t_, p_, "en", t_->BeginImportFile()));
  EXPECT_THAT(p_.shown, IsEmpty());
  EXPECT_EQ(t_->cancels + t_->dismissals, 0);
}

TEST(TransferTexts, RussianAndOtherKinds) {
  library::Preview p;
  // Three different numbers, so that counts filled in the wrong order would show.
  p.Favorites = {.Add = 1, .Update = 2, .Keep = 3};
  // The prefix reaches into the second line, which also checks the line break and that counts left
  // unset read as 0.
  EXPECT_THAT(countsText("ru", p),
              ::testing::StartsWith("Избранное: новых — 1, обновлено — 2, без изменений — 3\n"
                                    "Свои станции: новых — 0"));
  // One new favourite and 21 new stations read right: no count stands before a word whose
  // ending it would have to choose.
  p.Favorites = {.Add = 1};
  p.CustomStations = {.Add = 21};
  EXPECT_THAT(countsText("ru", p),
              ::testing::AllOf(::testing::HasSubstr("Избранное: новых — 1,"),
                               ::testing::HasSubstr("станции: новых — 21,"),
                               ::testing::Not(::testing::HasSubstr("1 новых"))));
  app::ImportState s;
  s.ErrKind = "too-large";
  EXPECT_EQ(importErrorText("en", s), "The file is too large.");
  EXPECT_EQ(importErrorText("ru", s), "Файл слишком большой.");
  // This kind has no text of its own, so the error's text must come through unchanged; with the
  // error cleared next, the result is empty.
  s.ErrKind = "hash";
  s.Err = base::Error::New("download: import: server answered 404");
  EXPECT_EQ(importErrorText("en", s), "download: import: server answered 404");
  s.Err = {};
  EXPECT_EQ(importErrorText("en", s), "");
}

}  // namespace
}  // namespace sonavel::shell
