// Library import and export through the App's ports, against real library
// stores, with files and with https links served by a loopback server.

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/adapters.h"
#include "app/app.h"
#include "app/fakes_test.h"
#include "app/fetcher.h"
#include "base/files/files.h"
#include "library/store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::app {
namespace {

using namespace testfakes;
using ::testing::HasSubstr;

// Dialogs that answer what the test set and record what they were asked.
class Dialogs final : public FileDialogs {
 public:
  // Both answers start as a success holding no path, which is what a dialog closed by the user
  // gives. A test swaps in a path or an error before the call it wants to steer, and the answer
  // stays until replaced.
  base::Result<std::optional<std::string>> open = std::optional<std::string>();
  base::Result<std::optional<std::string>> save = std::optional<std::string>();
  std::vector<std::string> suggested;
  // Counts open dialogs only. Save dialogs leave their trace in `suggested`, so a test that no
  // dialog appeared has to check both.
  int opened = 0;

  base::Result<std::optional<std::string>> OpenFile() override {
    ++opened;
    return open;
  }
  base::Result<std::optional<std::string>> SaveFile(const std::string& name) override {
    // Recorded before answering, so a cancelled or failing save dialog leaves its entry too.
    suggested.push_back(name);
    return save;
  }
};

// Downloads nothing: it notes the address and returns the prepared answer, so `asked` shows which
// links got as far as the fetcher.
class Links final : public Fetcher {
 public:
  std::vector<std::string> asked;
  base::Result<std::string> answer = std::string();
  base::Result<std::string> Fetch(const base::Context&, std::string_view a) override {
    // The address arrives as a view, so it is copied into a string that outlives the call.
    asked.emplace_back(a);
    return answer;
  }
};

// Each test gets one App over a real store in its own temporary folder, with a fake clock, a fake
// player and scripted dialogs. Tests that import call Fresh() after exporting, so the file meets a
// library that holds nothing yet.
class Transfer : public ::testing::Test {
 protected:
  void SetUp() override {
    stations_ = {St(kA, "Alpha"), St(kB, "Beta"), St(kC, "Gamma")};
    app_ = App::New(stations_, player_, &clock_);
    store_ = Open("a.db");
    app_->SetLibrary(std::make_shared<StoreLibrary>(store_));
    app_->SetFileDialogs(dialogs_);
    // Counts every import notice the App sends. The counter is never reset, not even by Fresh().
    app_->SetImportChanged([this] { ++changes_; });
  }

  std::shared_ptr<library::Store> Open(const std::string& name) {
    library::Opened o = library::Open(dir_ / name, {.clock = &clock_});
    EXPECT_FALSE(o.err) << o.err.Text();
    return std::shared_ptr<library::Store>(std::move(o.store));
  }

  // An export file of a library holding favorites kA and kC and a popular country.
  std::string ExportedFile() {
    // The library starts empty, so each toggle adds. The order kA, then kC is the one the import
    // tests expect back from Favorites().
    app_->ToggleFavorite(kA);
    app_->ToggleFavorite(kC);
    // Written straight into the store, so the exported file also carries a popular country. That
    // is what later makes a confirmed import report changed popular settings.
    EXPECT_THAT(store_->SetSetting("popular.country", "DE"), IsOk());
    dialogs_->save = std::optional<std::string>((dir_ / "out.json").string());
    ExportResult r = app_->ExportToFile();
    EXPECT_FALSE(r.Err) << r.Err.Text();
    return r.Path;
  }

  // A second App on an empty library, importing.
  void Fresh() {
    // Replaces the App but keeps the stations, player, clock and dialogs. Callbacks set on the old
    // App are gone with it, so a test has to register its own again after this call.
    app_ = App::New(stations_, player_, &clock_);
    // A different file name is what makes the library empty; a.db still holds the exported
    // favorites.
    store_ = Open("b.db");
    app_->SetLibrary(std::make_shared<StoreLibrary>(store_));
    app_->SetFileDialogs(dialogs_);
    app_->SetImportChanged([this] { ++changes_; });
  }

  const std::string kA = ID("st", 1), kB = ID("st", 2), kC = ID("st", 3);
  // 23:00 on 9 March 2025, one hour before the date changes. The suggested export name must carry
  // 2025-03-09; a date shifted forward by an hour or more would read 2025-03-10.
  base::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2025} / 3 / 9} +
                         std::chrono::hours(23)};
  testing::TempDir dir_;
  std::vector<catalog::Station> stations_;
  std::shared_ptr<FullPlayer> player_ = std::make_shared<FullPlayer>();
  std::shared_ptr<Dialogs> dialogs_ = std::make_shared<Dialogs>();
  // Declared after clock_, which the App holds by address: members are destroyed in reverse order,
  // so the App goes first.
  std::unique_ptr<App> app_;
  std::shared_ptr<library::Store> store_;
  int changes_ = 0;
};

TEST_F(Transfer, ExportThenImportAFileRoundTrip) {
  std::string path = ExportedFile();
  ASSERT_FALSE(path.empty());
  EXPECT_THAT(dialogs_->suggested, ElementsAre("Sonavel Settings 2025-03-09.sonavel.json"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. An export must be readable and
  // writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    // Exports are written under a temporary name with this prefix and then renamed, so after a
    // success none may be left beside the result.
    EXPECT_FALSE(e.path().filename().string().starts_with(".sonavel-export-")) << e.path();
  }
  std::string text = *base::files::ReadFile(path, 1 << 20);
  // No test step called SetAppInfo, so the export carries the default version.
  EXPECT_THAT(text, HasSubstr("\"version\": \"0.0.0\""));
  EXPECT_THAT(text, HasSubstr("\"name\": \"Alpha\""));

  Fresh();
  int popularChanged = 0;
  // Registered after Fresh(), because the callback belongs to the App that will do the import.
  app_->SetPopularSettingsChanged([&] { ++popularChanged; });
  dialogs_->open = std::optional<std::string>(path);
  ImportState st1 = app_->BeginImportFile();
  ASSERT_EQ(st1.Phase, ImportPreview) << st1.Err.Text();
  EXPECT_EQ(st1.Source, path);
  EXPECT_EQ(st1.Preview.Favorites.Add, 2);
  EXPECT_THAT(store_->Favorites(), IsEmpty());  // a preview changes nothing
  EXPECT_EQ(app_->ImportState().Phase, ImportPreview);

  ImportState done = app_->ConfirmImport();
  ASSERT_EQ(done.Phase, ImportDone) << done.Err.Text();
  EXPECT_EQ(done.Result.Favorites.Add, 2);
  EXPECT_THAT(store_->Favorites(), ElementsAre(kA, kC));
  EXPECT_THAT(app_->Model().Favorites.ToVector(), ElementsAre(kA, kC));
  // The file brings the country "DE" to a library that has none, so the confirmation reports one
  // change.
  EXPECT_EQ(popularChanged, 1);
  // The count runs from SetUp across both Apps, so two is the total for toggling, exporting,
  // previewing and confirming together.
  EXPECT_EQ(changes_, 2);

  app_->DismissImport();
  EXPECT_EQ(app_->ImportState().Phase, ImportIdle);
  EXPECT_EQ(app_->ConfirmImport().Phase, ImportIdle);  // nothing waits: nothing happens
}

TEST_F(Transfer, ExportWritesTheVersionAndFailsWithoutAFile) {
  app_->SetAppInfo("2.1.0", "linux");
  app_->ToggleFavorite(kB);
  dialogs_->save = std::optional<std::string>((dir_ / "x.json").string());
  ExportResult r = app_->ExportToFile();
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Favorites, 1);
  EXPECT_THAT(*base::files::ReadFile(r.Path, 1 << 20), HasSubstr("\"version\": \"2.1.0\""));

  // No path means the user closed the dialog. That is reported as Cancelled and not as an error,
  // so callers must check the two separately.
  dialogs_->save = std::optional<std::string>();
  r = app_->ExportToFile();
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.Err);

  // A missing parent folder makes the export fail; the folder is not created on the way.
  dialogs_->save = std::optional<std::string>((dir_ / "no-such-folder" / "x.json").string());
  r = app_->ExportToFile();
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "no-such-folder"));

  // The rename onto the destination fails (a folder is there): no temporary
  // file stays behind.
  std::filesystem::create_directory(dir_ / "taken");
  dialogs_->save = std::optional<std::string>((dir_ / "taken").string());
  r = app_->ExportToFile();
  EXPECT_TRUE(r.Err);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "taken"));
  for (const auto& e : std::filesystem::directory_iterator(dir_.Path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".sonavel-export-")) << e.path();
  }

  dialogs_->save = base::Error::New("dialog: portal gone");
  r = app_->ExportToFile();
  EXPECT_THAT(r.Err, testing::ErrorHasText("dialog: portal gone"));

  // Null takes the dialogs away, and both directions then answer with the same error.
  app_->SetFileDialogs(nullptr);
  EXPECT_THAT(app_->ExportToFile().Err, ErrorIs(ErrNoFileDialog));
  EXPECT_THAT(app_->BeginImportFile().Err, ErrorIs(ErrNoFileDialog));
}

TEST_F(Transfer, AClosedOpenDialogLeavesAWaitingPreview) {
  std::string path = ExportedFile();
  Fresh();
  dialogs_->open = std::optional<std::string>(path);
  ASSERT_EQ(app_->BeginImportFile().Phase, ImportPreview);
  // Closing the second dialog hands back the preview of the first file, which can still be
  // confirmed.
  dialogs_->open = std::optional<std::string>();
  EXPECT_EQ(app_->BeginImportFile().Phase, ImportPreview);
  EXPECT_EQ(app_->ConfirmImport().Phase, ImportDone);

  dialogs_->open = base::Error::New("dialog: portal gone");
  ImportState st = app_->BeginImportFile();
  EXPECT_EQ(st.Phase, ImportFailed);
  // The dialog failed before any file was chosen, so there is no source to name.
  EXPECT_EQ(st.Source, "");
}

TEST_F(Transfer, FileSizeAndCheckFailures) {
  // The limit is 16 MiB, 16 * 1024 * 1024 = 16777216 bytes. A file of exactly that many spaces
  // passes the size check and fails only as JSON; one byte more is refused for its size.
  struct Case {
    std::string content;
    std::string kind, rule;
  } cases[] = {
      {std::string(16777216, ' '), "parse", ""},
      {std::string(16777217, ' '), "too-large", ""},
      {"{\"format\":\"sonavel.library-export\",\"schemaVersion\":3}", "unsupported-schema", ""},
  };
  for (const Case& c : cases) {
    std::string path = (dir_ / "in.json").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the import reads the file. Binary mode keeps the byte count exact.
    std::ofstream(path, std::ios::binary) << c.content;
    dialogs_->open = std::optional<std::string>(path);
    ImportState st = app_->BeginImportFile();
    EXPECT_EQ(st.Phase, ImportFailed);
    EXPECT_EQ(st.ErrKind, c.kind) << st.Err.Text();
    EXPECT_EQ(st.ErrRule, c.rule);
    EXPECT_EQ(app_->ConfirmImport().Phase, ImportFailed);  // after a failure: unchanged
  }
  dialogs_->open = std::optional<std::string>((dir_ / "missing.json").string());
  ImportState st = app_->BeginImportFile();
  EXPECT_EQ(st.Phase, ImportFailed);
  // The file error stays recognizable through whatever the App wraps around it.
  EXPECT_THAT(st.Err, ErrorIs(base::files::ErrNotExist));
}

TEST_F(Transfer, LinksAreCheckedBeforeAnyDownload) {
  auto links = std::make_shared<Links>();
  for (std::string_view bad : {"http://example.org/lib.json", "https://me@example.org/lib.json",
                               "https:///lib.json", "::"}) {
    // No fetcher is attached yet, and still the error is about the address: the address check
    // comes before the question whether links are available at all.
    ImportState st = app_->BeginImportURL(std::string(bad));
    EXPECT_EQ(st.Phase, ImportFailed);
    EXPECT_THAT(st.Err, ErrorIs(ErrImportAddress)) << bad;
  }
  // A well-formed https link passes the address check, so now the absent fetcher is what stops it.
  ImportState off = app_->BeginImportURL("https://example.org/lib.json");
  EXPECT_THAT(off.Err, ErrorIs(ErrImportLinksOff));

  app_->SetFetcher(links);
  links->answer = base::Error::New("import: server answered 404");
  ImportState st = app_->BeginImportURL("https://example.org/lib.json");
  EXPECT_EQ(st.Phase, ImportFailed);
  // The App puts "download: " in front of the fetcher's own text.
  EXPECT_EQ(st.Err.Text(), "download: import: server answered 404");
  EXPECT_EQ(st.Source, "https://example.org/lib.json");
  // One entry: the refused links above were never passed on, and a failed download is not tried
  // again.
  EXPECT_THAT(links->asked, ElementsAre("https://example.org/lib.json"));
}

// Links end to end: the real fetcher against a loopback HTTPS server with a
// test CA; the fetcher's filter override lets loopback through.
TEST_F(Transfer, HttpsLinkPreviewThenConfirmAndRefusedLinksChangeNothing) {
  // The export has to come before Fresh(), which moves the App to the empty library.
  std::string path = ExportedFile();
  std::string doc = *base::files::ReadFile(path, 1 << 20);
  testing::TestServer srv({.tls = true});
  srv.Handle("GET", "/lib.json",
             [doc](const testing::Request&) { return testing::Response::Text(200, doc); });
  srv.Handle("GET", "/big.json", [](const testing::Request&) {
    return testing::Response::Text(200, std::string(16777217, ' '));
  });
  // /loop0 to /loop4 each point to the next, five redirects in a row. /loop5 has no handler, so
  // the expected error must come from the redirect limit and not from a final answer.
  for (int i = 0; i < 5; ++i) {
    srv.Handle("GET", "/loop" + std::to_string(i), [&srv, i](const testing::Request&) {
      return testing::Response::Redirect(302, srv.Url("/loop" + std::to_string(i + 1)));
    });
  }
  // The link itself is https and passes the App's address check. The plain http target appears
  // only during the download, so the fetcher has to refuse it, with ErrFetchAddress instead of
  // ErrImportAddress.
  srv.Handle("GET", "/to-http", [&srv](const testing::Request&) {
    return testing::Response::Redirect(
        302, "http://127.0.0.1:" + std::to_string(srv.Port()) + "/lib.json");
  });

  Fresh();
  auto fetcher = NewHTTPFetcher();
  fetcher->SetTLS({.caPem = srv.CaPem()});
  fetcher->SetBlocked(
      [](const base::netaddr::Addr& a) { return !a.Unmap().IsLoopback() && isBlockedAddr(a); });
  app_->SetFetcher(fetcher);

  struct Refused {
    std::string link;
    const base::ErrorId* err;
  } refused[] = {
      {"http://127.0.0.1:" + std::to_string(srv.Port()) + "/lib.json", &ErrImportAddress},
      {srv.Url("/big.json"), &ErrFileTooLarge},
      {srv.Url("/loop0"), &ErrTooManyRedirects},
      {srv.Url("/to-http"), &ErrFetchAddress},
  };
  for (const Refused& r : refused) {
    ImportState st = app_->BeginImportURL(r.link);
    EXPECT_EQ(st.Phase, ImportFailed) << r.link;
    EXPECT_THAT(st.Err, ErrorIs(*r.err)) << r.link << ": " << st.Err.Text();
    // Confirming after a refusal must not bring back or apply anything.
    EXPECT_EQ(app_->ConfirmImport().Phase, ImportFailed);
  }
  // The program's own filter refuses the loopback server.
  auto strict = NewHTTPFetcher();
  // Same CA as above, so the address filter is the only difference and must be the cause of the
  // refusal.
  strict->SetTLS({.caPem = srv.CaPem()});
  app_->SetFetcher(strict);
  ImportState st = app_->BeginImportURL(srv.Url("/lib.json"));
  EXPECT_THAT(st.Err, ErrorIs(ErrDestinationNotAllowed));
  EXPECT_THAT(st.Err.Text(), ::testing::StartsWith("download: "));
  EXPECT_THAT(store_->Favorites(), IsEmpty());

  app_->SetFetcher(fetcher);
  st = app_->BeginImportURL(srv.Url("/lib.json"));
  ASSERT_EQ(st.Phase, ImportPreview) << st.Err.Text();
  EXPECT_EQ(st.Preview.Favorites.Add, 2);
  EXPECT_THAT(store_->Favorites(), IsEmpty());
  EXPECT_EQ(app_->ConfirmImport().Phase, ImportDone);
  EXPECT_THAT(store_->Favorites(), ElementsAre(kA, kC));
}

// A library that, like the store, holds one lock through each call and calls
// the export's station lookup with it held; its reads say when they begin.
class LockingLibrary final : public Library {
 public:
  base::Result<void> AddSearch(std::string_view) override { return base::Ok(); }
  base::Result<library::Preview> ApplyImport(const library::ImportPlan&) override {
    return library::Preview{};
  }
  base::Result<void> DeleteSetting(std::string_view) override { return base::Ok(); }
  // Keeps mu_ from start to end, as the store does. It announces itself, waits until a reader has
  // arrived, and only then calls the station lookup, so the lookup runs while a reader wants the
  // same lock.
  base::Result<std::string> Export(const library::ExportOptions& o) override {
    std::scoped_lock lock(mu_);
    {
      // A separate mutex for the signalling: waiting on cv_ releases waitMu_ alone, so mu_ stays
      // held meanwhile.
      std::unique_lock w(waitMu_);
      exporting_ = true;
      cv_.notify_all();
      cv_.wait(w, [&] { return readers_ > 0; });  // a Model waits for this lock now
    }
    auto snap = o.Snapshot(favorite);
    return std::string(snap ? snap->Name : "none");
  }
  std::vector<std::string> Favorites() override { return Read({favorite}); }
  std::vector<std::string> History() override { return Read({}); }
  base::Result<void> MoveFavorite(std::string_view, int64_t) override { return base::Ok(); }
  library::Preview PreviewImport(const library::ImportPlan&) override { return {}; }
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return base::Ok(); }
  std::optional<std::string> Setting(std::string_view) override { return std::nullopt; }
  base::Result<bool> ToggleFavorite(std::string_view) override { return true; }

  // False after ten seconds without an export. The predicate also covers an export that began
  // before this call.
  bool WaitExporting() {
    std::unique_lock w(waitMu_);
    return cv_.wait_for(w, 10s, [&] { return exporting_; });
  }
  // No lock guards this; set it before the library is handed to other threads.
  std::string favorite;

 private:
  // The reader reports itself before it asks for mu_. The other way round it would block on the
  // lock Export holds while Export waits for its report, and neither could go on.
  std::vector<std::string> Read(std::vector<std::string> out) {
    {
      std::scoped_lock w(waitMu_);
      ++readers_;
      cv_.notify_all();
    }
    std::scoped_lock lock(mu_);
    return out;
  }
  std::mutex mu_;  // the store's lock
  std::mutex waitMu_;
  std::condition_variable cv_;
  // This flag and the reader count are guarded by waitMu_, not by mu_.
  bool exporting_ = false;
  int readers_ = 0;
};

// The export's station lookup runs under the store's lock while a Model,
// holding the App's mutex, waits for that lock: the lookup must not need
// the App's mutex.
TEST_F(Transfer, ExportLookupsNeverWaitForTheApp) {
  auto lib = std::make_shared<LockingLibrary>();
  lib->favorite = kB;
  app_->SetLibrary(lib);
  dialogs_->save = std::optional<std::string>((dir_ / "x.json").string());
  std::promise<ExportResult> exported;
  std::thread exporter([&] { exported.set_value(app_->ExportToFile()); });
  // The Model thread may start only once Export holds the library's lock; earlier it could finish
  // its reads without ever waiting.
  ASSERT_TRUE(lib->WaitExporting());
  std::thread frame([&] { (void)app_->Model(); });
  std::future<ExportResult> done = exported.get_future();
  // Threads stuck on each other can't be joined, and destroying a joinable std::thread terminates
  // the program. So the process ends here without running destructors; quick_exit does not flush
  // streams, hence the explicit flush.
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the export and the Model wait on each other";
    std::fflush(nullptr);
    std::quick_exit(1);
  }
  exporter.join();
  frame.join();
  ExportResult r = done.get();
  EXPECT_FALSE(r.Err) << r.Err.Text();
  // The fake library exports just the name the lookup returned, so "Beta" proves that kB was found
  // during the export.
  EXPECT_EQ(*base::files::ReadFile(r.Path, 100), "Beta");
}

// Stands in for the App's own import and export: it logs the calls in order and marks its answers
// with "port" so they can be told apart.
class Port final : public app::Transfer {
 public:
  std::vector<std::string> calls;
  std::function<void()> onChange;
  std::function<void()> onConfirm;
  ImportState BeginFile() override { return Call("BeginFile", ImportPreview); }
  ImportState BeginLink(const std::string& l) override {
    return Call("BeginLink " + l, ImportPreview);
  }
  void Cancel() override { calls.push_back("Cancel"); }
  ImportState Confirm() override {
    // Runs before Confirm returns, so a test can change the store in the middle of a confirmation.
    if (onConfirm) onConfirm();
    return Call("Confirm", ImportDone);
  }
  void Dismiss() override { calls.push_back("Dismiss"); }
  ExportResult ExportToFile() override {
    calls.push_back("ExportToFile");
    return {.Path = "/port"};
  }
  // Keeps the App's callback so that the test can send change notices itself.
  void OnChange(std::function<void()> fn) override { onChange = std::move(fn); }
  ImportState State() override { return Call("State", ImportDone); }

 private:
  ImportState Call(std::string name, ImportPhase p) {
    calls.push_back(std::move(name));
    return {.Phase = p, .Source = "port"};
  }
};

TEST_F(Transfer, AnAttachedTransferPortTakesOver) {
  auto port = std::make_shared<Port>();
  auto links = std::make_shared<Links>();
  app_->SetFetcher(links);
  app_->SetTransfer(port);
  int popularChanged = 0;
  app_->SetPopularSettingsChanged([&] { ++popularChanged; });

  EXPECT_EQ(app_->BeginImportFile().Source, "port");
  // The App would refuse this plain http link on its own; with a port attached it passes the text
  // on unchecked.
  EXPECT_EQ(app_->BeginImportURL("http://not-checked-here").Source, "port");
  EXPECT_EQ(app_->ExportToFile().Path, "/port");
  app_->CancelImport();
  app_->DismissImport();
  EXPECT_EQ(app_->ImportState().Phase, ImportDone);
  // The port's confirmation changes the popular country behind the App.
  port->onChange = nullptr;
  port->onConfirm = [this] { EXPECT_THAT(store_->SetSetting("popular.country", "FR"), IsOk()); };
  EXPECT_EQ(app_->ConfirmImport().Phase, ImportDone);
  // The port wrote the setting directly to the store, yet the App still reports the change, once.
  EXPECT_EQ(popularChanged, 1);
  EXPECT_THAT(port->calls, ElementsAre("BeginFile", "BeginLink http://not-checked-here",
                                       "ExportToFile", "Cancel", "Dismiss", "State", "Confirm"));
  // With a port attached, neither the App's dialogs nor its fetcher are touched.
  EXPECT_EQ(dialogs_->opened, 0);
  EXPECT_THAT(dialogs_->suggested, IsEmpty());
  EXPECT_THAT(links->asked, IsEmpty());

  // Its change notices reach the App's import callback.
  int before = changes_;
  app_->SetTransfer(port);
  // The callback was cleared above, so a set one shows that attaching the port registers it.
  ASSERT_TRUE(port->onChange);
  port->onChange();
  EXPECT_EQ(changes_, before + 1);

  // The port may outlive the App; a notice it sends afterwards reaches nothing.
  app_->Quit();
  app_.reset();
  // The port still holds the callback of a destroyed App, so the callback itself must notice that
  // its App is gone.
  port->onChange();
  EXPECT_EQ(changes_, before + 1);
}

}  // namespace
}  // namespace sonavel::app
