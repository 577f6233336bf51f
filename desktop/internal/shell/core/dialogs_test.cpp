// The export and import flows with the framework's real message boxes on a
// private X server, answered by the keys of xdotool, and its file dialogs
// through a stand-in zenity that answers from a script.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/adapters.h"
#include "framework/app/application.h"
#include "framework/dialogs/dialogs.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "shell/answered_dialogs_test.h"
#include "shell/fakes_test.h"
#include "shell/core/transfer.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

namespace dialogs = framework::dialogs;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// A file that cannot be opened reads as an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The stream is a temporary, closed at the end of the statement, so the file is complete on disk
// before the next dialog names it.
void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(RealDialogsTest, ExportAndImportFlows) {
  SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
  auto xs = framework::testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << xs.error().Text();
  testing::TempDir dir;

  // The stand-in zenity answers each file dialog with the next line of its
  // script ("cancel": the user closed it).
  std::string written = (dir / "Sonavel Settings.json").string();
  std::string notJSON = dir.Write("notes.json", "this is not JSON").string();
  // Only the paths are fixed here. Both files are made from the first export, so they are written
  // later, on the flow thread.
  std::string newer = (dir / "newer.json").string();
  std::string good = (dir / "good.json").string();
  // One line for each file dialog, in the order the flows open them: two exports, then three
  // imports. Adding or moving a flow means changing this list too.
  dir.Write("answers", written + "\ncancel\n" + notJSON + "\n" + newer + "\n" + good + "\n");
  auto zenity =
      dir.Write("zenity", "#!/bin/sh\nd='" + dir.Path().string() +
                              "'\nn=$(cat \"$d/n\" 2>/dev/null || echo 0); n=$((n+1)); "
                              "echo $n > \"$d/n\"\nline=$(sed -n \"${n}p\" \"$d/answers\")\n"
                              "[ \"$line\" = cancel ] && exit 1\nprintf '%s\\n' \"$line\"\n");
  std::filesystem::permissions(zenity, std::filesystem::perms::owner_all);

  library::Opened opened = library::Open(dir / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  // These three give the counts expected in the messages below.
  for (const char* id : {"st_one", "st_two", "st_three"}) ASSERT_TRUE(store->AddFavorite(id, {}));

  auto a = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(a, IsOk());
  framework::app::Application& application = **a;
  auto answered = std::make_shared<AnsweredDialogs>(
      dialogs::NewDesktopDialogs({.app = &application, .zenity = zenity.string()}),
      (*xs)->Display());
  // The source returns the same wrapper each time, so file dialogs and message boxes share one
  // object and its `shown` list covers all flows.
  DialogsSource source = [answered] { return answered; };

  auto player = std::make_shared<testfakes::FakePlayer>();
  auto app = app::App::New({}, player);
  app->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  app->SetFileDialogs(std::make_shared<NativeDialogs>(source));
  nativePrompter prompter(source);
  appTransfer transfer(*app);

  // Each flag starts as the opposite of what is expected, so a flow that never ran fails its
  // check.
  bool exported = false, cancelled = true, notJSONFlow = true, newerFlow = true, declined = true;
  std::vector<std::string> afterDecline;
  // The flows block until their dialogs are answered, while the application's loop has to keep
  // running on the test's own thread; hence a second thread.
  std::thread flows([&] {
    exported = runExport(transfer, prompter, "en");
    cancelled = runExport(transfer, prompter, "en");
    // The newer file is the one just written, one schema version ahead.
    std::string doc = ReadAll(written);
    // The ordered type keeps the keys in the file's order, so only the version differs in content.
    nlohmann::ordered_json ahead = nlohmann::ordered_json::parse(doc);
    // Has to stay above the version that export writes; at the same version the flow would ask
    // whether to import instead of refusing the file.
    ahead["schemaVersion"] = 5;
    WriteAll(newer, ahead.dump(2));
    WriteAll(good, doc);
    // The argument is evaluated first: BeginImportFile takes the next scripted answer, then the
    // flow shows its message box.
    notJSONFlow = runImportFlow(transfer, prompter, "en", transfer.BeginImportFile());
    newerFlow = runImportFlow(transfer, prompter, "en", transfer.BeginImportFile());
    declined = runImportFlow(transfer, prompter, "en", transfer.BeginImportFile());
    afterDecline = store->Favorites().size() == 3 ? std::vector<std::string>{"unchanged"}
                                                  : std::vector<std::string>{"changed"};
    // Ends Run below, and so comes after the last flow; without it the test would not finish.
    application.Quit();
  });
  application.Run();
  // The flags are plain variables written by the thread, so they may be read only after the join.
  flows.join();

  EXPECT_TRUE(exported);
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(notJSONFlow);
  EXPECT_FALSE(newerFlow);
  EXPECT_FALSE(declined);
  EXPECT_THAT(afterDecline, ElementsAre("unchanged"));
  // Five flows but four boxes: the cancelled export shows none. Fatal, because the checks below
  // index up to 3.
  ASSERT_EQ(answered->shown.size(), 4u);
  auto text = [&](size_t i) {
    return answered->shown[i].message + "|" + answered->shown[i].detail;
  };
  EXPECT_EQ(text(0), "Settings exported|" + written + "\nFavorites: 3");
  EXPECT_EQ(text(1), "Import failed|The file is not a valid Sonavel settings file.");
  EXPECT_EQ(text(2), "Import failed|The file is from a newer version of Sonavel.");
  // The file holds the same three favourites as the library, so none are new or updated. Only the
  // start of the text is compared.
  EXPECT_THAT(text(3), ::testing::StartsWith("Import these settings?|" + good +
                                             "\n\nFavorites: 0 new, 0 updated, 3 kept"));
  // Declining has to leave no import pending.
  EXPECT_EQ(app->ImportState().Phase, app::ImportIdle);
  app->Quit();
}

}  // namespace
}  // namespace sonavel::shell
