/*
 * Checks the address rules, the import steps, overlapping confirmations and the export against a
 * real store in a temporary directory, with dialogs, files and fetcher replaced by in-memory fakes
 * whose answers a test sets beforehand. TransferTest builds its plugin through Make or Full, and
 * the change callback raises changes_, which tells a real transition from a call that left the
 * state alone. Document supplies a valid import by exporting a separate store. CountingLibrary can
 * hold an apply open so that two confirmations overlap on purpose.
 */
#include "plugins/librarytransfer/transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <thread>

#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::plugins::librarytransfer {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// IPv6 literals that embed a private IPv4 address must be refused like that address. In the NAT64
// row, a00:1 is the bytes 0a 00 00 01, which is 10.0.0.1. Form errors such as user information or
// a missing host give ErrNotHTTPS, because they are found before the host is judged.
TEST(CheckAddressTest, Table) {
  struct Case {
    std::string link;
    const base::ErrorId* want;  // null: passes
  } cases[] = {
      {"https://example.org/library.json", nullptr},
      {"HTTPS://Example.ORG:8443/x", nullptr},
      {"https://203.0.113.7/lib.json", nullptr},  // documentation ranges are not listed
      {"https://[2001:db8::1]/x", nullptr},
      {"https://library.test/x", nullptr},  // a name is left to the fetcher
      {"https://localhost/x", &ErrNotPublic},
      {"https://LOCALHOST./x", &ErrNotPublic},
      {"https://printer.local/x", &ErrNotPublic},
      {"https://db.corp.internal/x", &ErrNotPublic},
      {"https://a.localhost/x", &ErrNotPublic},
      {"https://10.1.2.3/x", &ErrNotPublic},
      {"https://127.0.0.1:8443/x", &ErrNotPublic},
      {"https://[::ffff:192.168.0.1]/x", &ErrNotPublic},
      {"https://[64:ff9b::a00:1]/x", &ErrNotPublic},                        // NAT64 of 10.0.0.1
      {"https://[2002:a00:1::]/x", &ErrNotPublic},                          // 6to4 of 10.0.0.1
      {"https://[2001:0:4136:e378:8000:63bf:3fff:fdd2]/x", &ErrNotPublic},  // Teredo
      {"https://[fe80::1%25eth0]/x", &ErrNotPublic},                        // with a zone
      {"https://[::1]/x", &ErrNotPublic},
      {"https://0.0.0.0/x", &ErrNotPublic},
      {"https://100.64.0.1/x", &ErrNotPublic},
      {"http://example.org/x", &ErrNotHTTPS},
      {"https://me@example.org/x", &ErrNotHTTPS},
      {"https:///x", &ErrNotHTTPS},
      {"https:example.org", &ErrNotHTTPS},
      {"example.org/x", &ErrNotHTTPS},
      {"", &ErrNotHTTPS},
  };
  for (const Case& c : cases) {
    if (c.want) {
      EXPECT_THAT(CheckAddress(c.link), ErrorIs(*c.want)) << c.link;
    } else {
      EXPECT_THAT(CheckAddress(c.link), IsOk()) << c.link;
    }
  }
}

// A valid export document of a library with two favourites.
std::string Document() {
  // This store has its own directory, apart from the fixture's target store, so importing its
  // document there counts both favourites as additions.
  testing::TempDir dir;
  store::Opened o = store::Open(dir / "lib.db");
  // The function returns a value, so it uses EXPECT: the fatal ASSERT macros can only be used in
  // functions returning void.
  EXPECT_FALSE(o.err) << o.err.Text();
  EXPECT_THAT(o.store->AddFavorite("st_1", {.Name = "One"}), IsOk());
  EXPECT_THAT(o.store->AddFavorite("st_2", {.Name = "Two"}), IsOk());
  base::Result<std::string> doc = o.store->Export({.AppVersion = "1.0.0"});
  EXPECT_THAT(doc, IsOk());
  // After a failed export the empty string avoids reading a value the Result does not hold; the
  // failure is already recorded above.
  return doc ? *doc : "";
}

// The library in front of a real store, counting applies; an apply may be
// held until released.
class CountingLibrary final : public Library {
 public:
  // Wrapping NewStoreLibrary's adapter rather than the store means the tests also run the
  // forwarding code that the plugin uses.
  explicit CountingLibrary(std::shared_ptr<store::Store> s) : inner_(NewStoreLibrary(s)) {}
  base::Result<store::Preview> ApplyImport(const store::ImportPlan& plan) override {
    {
      std::unique_lock lock(mu);
      // The count rises and waiters are woken before the wait on hold, so a test can see that an
      // apply has begun and is still unfinished. While waiting, the condition variable releases
      // mu, which lets the test clear hold.
      ++applies;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    }
    return inner_->ApplyImport(plan);
  }
  base::Result<std::string> Export(const store::ExportOptions& opts) override {
    base::Result<std::string> r = inner_->Export(opts);
    // Replaces the number the store reported, so a test can expect a chosen value without having
    // to build favourites that get left out.
    if (opts.Report) opts.Report->Skipped = skipped;
    return r;
  }
  std::vector<std::string> Favorites() override { return inner_->Favorites(); }
  store::Preview PreviewImport(const store::ImportPlan& plan) override {
    return inner_->PreviewImport(plan);
  }

  std::mutex mu;
  std::condition_variable cv;
  int applies = 0;    // guarded by mu
  bool hold = false;  // guarded by mu
  int64_t skipped = 0;

 private:
  std::shared_ptr<Library> inner_;
};

class ScriptedDialogs final : public Dialogs {
 public:
  base::Result<std::optional<std::string>> OpenFile() override { return open; }
  base::Result<std::optional<std::string>> SaveFile(const std::string& name) override {
    suggested = name;
    return save;
  }
  // A successful Result around an empty optional means the user cancelled, so both dialogs act as
  // cancelled until a test sets an answer.
  base::Result<std::optional<std::string>> open = std::optional<std::string>();
  base::Result<std::optional<std::string>> save = std::optional<std::string>();
  std::string suggested;
};

class MemoryFiles final : public Files {
 public:
  base::Result<std::string> ReadCapped(const std::string& path, size_t cap) override {
    // Recorded before the lookup, so the cap of a read that fails is kept as well.
    caps.push_back(cap);
    auto it = files.find(path);
    if (it == files.end()) return base::Error::New("open " + path + ": no such file");
    // substr stops at the end of the string, so a short file comes back whole and a longer one is
    // cut without error, as the interface demands.
    return it->second.substr(0, cap);
  }
  base::Result<void> WriteAtomic(const std::string& path, std::string_view bytes) override {
    files[path] = std::string(bytes);
    return base::Ok();
  }
  std::map<std::string, std::string> files;
  std::vector<size_t> caps;
};

class ScriptedFetcher final : public Fetcher {
 public:
  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view link) override {
    // Recorded before answering, so an empty list proves that no download was attempted, not
    // merely that none succeeded.
    links.emplace_back(link);
    // Shows whether the plugin's Timeout reached the context; the fake itself never waits for the
    // deadline.
    hadDeadline = ctx.Deadline().has_value();
    return answer;
  }
  base::Result<std::string> answer = std::string();
  std::vector<std::string> links;
  bool hadDeadline = false;
};

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store::Opened o = store::Open(dir_ / "target.db", {.clock = &clock_});
    // A fatal failure in SetUp keeps the test body from running, so no test works with a null
    // store_.
    ASSERT_FALSE(o.err) << o.err.Text();
    store_ = std::move(o.store);
    lib_ = std::make_shared<CountingLibrary>(store_);
  }
  Plugin& Make(Config cfg) {
    // Any Library or Clock in the given configuration is overwritten, so each plugin uses the
    // fixture's store and fake clock.
    cfg.Library = lib_;
    cfg.Clock = &clock_;
    // This destroys the plugin made before, so a reference returned by an earlier Make or Full
    // must not be used afterwards.
    plugin_ = std::make_unique<Plugin>(std::move(cfg));
    plugin_->OnChange([this] { ++changes_; });
    return *plugin_;
  }
  Plugin& Full() {
    return Make({.Fetcher = fetcher_,
                 .Dialogs = dialogs_,
                 .Files = files_,
                 .Version = "2.3.4",
                 .Timeout = std::chrono::seconds(60)});
  }

  // Members are destroyed in reverse order, so the directory and the clock outlive the store and
  // the plugin that use them. Keep both at the top.
  testing::TempDir dir_;
  base::FakeClock clock_;
  std::shared_ptr<store::Store> store_;
  std::shared_ptr<CountingLibrary> lib_;
  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  std::shared_ptr<MemoryFiles> files_ = std::make_shared<MemoryFiles>();
  std::shared_ptr<ScriptedFetcher> fetcher_ = std::make_shared<ScriptedFetcher>();
  std::unique_ptr<Plugin> plugin_;
  int changes_ = 0;
};

TEST_F(TransferTest, FileImportPreviewsThenApplies) {
  Plugin& t = Full();
  files_->files["/in/lib.json"] = Document();
  dialogs_->open = std::optional<std::string>("/in/lib.json");
  State s = t.BeginFile();
  ASSERT_EQ(s.Phase, PhasePreview) << s.Err.Text();
  EXPECT_EQ(s.Source, "/in/lib.json");
  // The target store is still empty, so both favourites of the document count as additions.
  EXPECT_EQ(s.Preview.Favorites, (store::Counts{.Add = 2}));
  // This is kReadCap written out: 16 * 1024 * 1024 = 16777216 bytes, plus one. The literal makes a
  // change of the limit show up here.
  EXPECT_THAT(files_->caps, ElementsAre(16777217u));
  EXPECT_TRUE(store_->Favorites().empty()) << "nothing is written before Confirm";
  EXPECT_EQ(changes_, 1);

  s = t.Confirm();
  ASSERT_EQ(s.Phase, PhaseDone) << s.Err.Text();
  EXPECT_EQ(s.Result.Favorites, (store::Counts{.Add = 2}));
  EXPECT_THAT(store_->Favorites(), ElementsAre("st_1", "st_2"));
  // One change for the preview and one for the apply.
  EXPECT_EQ(changes_, 2);
  // No plan any more: nothing changes, nobody is told.
  EXPECT_EQ(t.Confirm().Phase, PhaseDone);
  EXPECT_EQ(changes_, 2);
  t.Dismiss();
  EXPECT_EQ(t.State().Phase, PhaseIdle);
  EXPECT_EQ(changes_, 3);
}

TEST_F(TransferTest, CancelledOpenDialogChangesNothing) {
  Plugin& t = Full();
  files_->files["/in/lib.json"] = Document();
  dialogs_->open = std::optional<std::string>("/in/lib.json");
  ASSERT_EQ(t.BeginFile().Phase, PhasePreview);
  // Taken after the preview, so the comparison below measures the cancelled call alone.
  int before = changes_;
  dialogs_->open = std::optional<std::string>();
  State s = t.BeginFile();
  EXPECT_EQ(s.Phase, PhasePreview);
  EXPECT_EQ(s.Source, "/in/lib.json");
  EXPECT_EQ(changes_, before);
  // The preview's plan is still there.
  EXPECT_EQ(t.Confirm().Phase, PhaseDone);
}

TEST_F(TransferTest, Failures) {
  {
    // The block ends the use of this t before Full replaces the plugin it refers to.
    Plugin& t = Make({});
    State s = t.BeginFile();
    EXPECT_EQ(s.Phase, PhaseFailed);
    EXPECT_THAT(s.Err, ErrorIs(ErrNoFileDialog));
    EXPECT_EQ(s.Source, "");
    s = t.BeginLink("https://example.org/lib.json");
    EXPECT_THAT(s.Err, ErrorIs(ErrLinksOff));
    // The link passed the address check before the missing fetcher was noticed, so it is kept as
    // the source.
    EXPECT_EQ(s.Source, "https://example.org/lib.json");
    EXPECT_THAT(t.ExportToFile().Err, ErrorIs(ErrNoFileDialog));
  }
  Plugin& t = Full();
  dialogs_->open = base::Error::New("portal: no answer");
  State s = t.BeginFile();
  EXPECT_THAT(s.Err, ErrorHasText("portal: no answer"));
  EXPECT_EQ(s.Source, "");
  dialogs_->open = std::optional<std::string>("/in/missing.json");
  s = t.BeginFile();
  EXPECT_THAT(s.Err, ErrorHasText("open /in/missing.json: no such file"));
  // A path had been chosen by now, so the read error names it; the dialog error above had none to
  // name.
  EXPECT_EQ(s.Source, "/in/missing.json");
  // The parser's failure, with its kind and rule.
  files_->files["/in/bad.json"] = "{\"format\":";
  dialogs_->open = std::optional<std::string>("/in/bad.json");
  s = t.BeginFile();
  EXPECT_EQ(s.Phase, PhaseFailed);
  // The document breaks off in the middle of its JSON, so parsing fails with a kind but no
  // particular rule.
  EXPECT_EQ(s.ErrKind, "parse");
  EXPECT_EQ(s.ErrRule, "");
  ASSERT_TRUE(base::As<store::Failure>(s.Err));
  // A download error.
  fetcher_->answer = base::Error::New("import: server answered 404");
  ASSERT_EQ(t.BeginLink("https://example.org/lib.json").Phase, PhaseAwaitingAddress);
  s = t.ConfirmAddress();
  EXPECT_EQ(s.Phase, PhaseFailed);
  // ConfirmAddress adds the "download: " prefix; the rest is the fetcher's own text.
  EXPECT_THAT(s.Err, ErrorHasText("download: import: server answered 404"));
  EXPECT_EQ(s.Source, "https://example.org/lib.json");
}

TEST_F(TransferTest, LinkWaitsForTheAddressThenDownloads) {
  Plugin& t = Full();
  fetcher_->answer = Document();
  State s = t.BeginLink("https://example.org/lib.json");
  EXPECT_EQ(s.Phase, PhaseAwaitingAddress);
  EXPECT_TRUE(fetcher_->links.empty()) << "nothing is downloaded before the confirmation";
  // Confirm has no plan yet: the phase-1 state stays.
  EXPECT_EQ(t.Confirm().Phase, PhaseAwaitingAddress);
  s = t.ConfirmAddress();
  ASSERT_EQ(s.Phase, PhasePreview) << s.Err.Text();
  EXPECT_THAT(fetcher_->links, ElementsAre("https://example.org/lib.json"));
  // Full sets a Timeout of 60 seconds, which has to arrive as a deadline on the context.
  EXPECT_TRUE(fetcher_->hadDeadline);
  // A second ConfirmAddress finds no pending link.
  EXPECT_EQ(t.ConfirmAddress().Phase, PhasePreview);
  EXPECT_EQ(fetcher_->links.size(), 1u);

  // A refused link replaces the pending preview and forgets the link itself.
  s = t.BeginLink("https://user@example.org/lib.json");
  EXPECT_EQ(s.Phase, PhaseFailed);
  EXPECT_EQ(s.Source, "");
  EXPECT_THAT(s.Err, ErrorIs(ErrNotHTTPS));
  EXPECT_EQ(t.Confirm().Phase, PhaseFailed) << "the preview's plan is gone";
  // applies is guarded by mu. The lock comes after the last call to the plugin, because
  // ApplyImport would need the same mutex.
  std::scoped_lock lock(lib_->mu);
  EXPECT_EQ(lib_->applies, 0);
}

TEST_F(TransferTest, TwoConfirmationsApplyOnce) {
  Plugin& t = Full();
  files_->files["/in/lib.json"] = Document();
  dialogs_->open = std::optional<std::string>("/in/lib.json");
  ASSERT_EQ(t.BeginFile().Phase, PhasePreview);
  {
    std::scoped_lock lock(lib_->mu);
    // Set before the thread starts, so the first Confirm is certain to stop inside ApplyImport.
    lib_->hold = true;
  }
  State first;
  std::thread a([&] { first = t.Confirm(); });
  {
    std::unique_lock lock(lib_->mu);
    // Once an apply is counted, the plan is certainly gone from the plugin, because Confirm
    // empties plan_ before it calls the library. Without this wait the second Confirm could be the
    // one to take it.
    lib_->cv.wait(lock, [&] { return lib_->applies == 1; });
  }
  // The first took the plan: the second finds none while the first applies.
  State second = t.Confirm();
  // The first call has not stored its result yet, so the second returns the unchanged preview
  // state.
  EXPECT_EQ(second.Phase, PhasePreview);
  {
    std::scoped_lock lock(lib_->mu);
    lib_->hold = false;
    lib_->cv.notify_all();
  }
  // The thread writes first, so it may be read only after the join.
  a.join();
  EXPECT_EQ(first.Phase, PhaseDone);
  std::scoped_lock lock(lib_->mu);
  EXPECT_EQ(lib_->applies, 1);
}

TEST_F(TransferTest, ExportToFile) {
  Plugin& t = Full();
  ASSERT_THAT(store_->AddFavorite("st_7", {}), IsOk());
  // Independent of the one favourite added above, so mixing up Favorites and Skipped in the result
  // would be noticed.
  lib_->skipped = 3;
  // Cancelled: only the flag; the import state is untouched.
  ExportResult r = t.ExportToFile();
  EXPECT_TRUE(r.Cancelled);
  EXPECT_FALSE(r.Err);
  // The name was offered although the dialog was cancelled. Its date comes from the fake clock,
  // not from the day the test runs.
  EXPECT_EQ(dialogs_->suggested, "Sonavel Settings 2024-01-01.sonavel.json");

  dialogs_->save = std::optional<std::string>("/out/lib.json");
  r = t.ExportToFile();
  ASSERT_FALSE(r.Err) << r.Err.Text();
  EXPECT_EQ(r.Path, "/out/lib.json");
  EXPECT_EQ(r.Favorites, 1);
  EXPECT_EQ(r.Skipped, 3);
  // Reading the written bytes back through the import parser shows that an export is itself a
  // valid import.
  EXPECT_THAT(store::ParseImport(files_->files["/out/lib.json"]), IsOk());
  EXPECT_NE(files_->files["/out/lib.json"].find("\"2.3.4\""), std::string::npos);
  // Two exports have run by now and neither raised the change callback.
  EXPECT_EQ(changes_, 0);
  EXPECT_EQ(t.State().Phase, PhaseIdle);

  dialogs_->save = base::Error::New("portal: gone");
  r = t.ExportToFile();
  EXPECT_THAT(r.Err, ErrorHasText("portal: gone"));
  EXPECT_EQ(r.Path, "");

  // ExportBytes at a given time, or now.
  base::Result<std::string> bytes = t.ExportBytes({});
  ASSERT_THAT(bytes, IsOk());
  // The request carries no time, so the document is stamped with the plugin's clock, here the fake
  // one.
  EXPECT_NE(bytes->find("2024-01-01T00:00:00"), std::string::npos);
}

TEST(TransferDescriptorTest, Fixed) {
  pluginhost::Plugin d = Descriptor();
  EXPECT_EQ(d.ID, "sonavel.libraryTransfer");
  EXPECT_EQ(d.Version, "1.0.0");
  EXPECT_TRUE(d.Active);
  // The descriptor declares no commands, data or widgets.
  EXPECT_TRUE(d.Commands.empty() && d.Data.empty() && d.Widgets.empty());
}

}  // namespace
}  // namespace sonavel::plugins::librarytransfer
