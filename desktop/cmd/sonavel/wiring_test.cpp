// Start-up's wiring steps against real files, sockets and databases: the
// system probes, the analytics configuration, the control socket's path,
// the episode cache and the podcast service.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account_wiring.h"
#include "analytics_wiring.h"
#include "app/errors.h"
#include "base/clock.h"
#include "buildinfo/buildinfo.h"
#include "catalog/folder.h"
#include "catalog_updates.h"
#include "category_wiring.h"
#include "control_wiring.h"
#include "feature_latches.h"
#include "gate_window.h"
#include "netgate/netgate.h"
#include "platform/linux/osrelease.h"
#include "playback/pipeline.h"
#include "podcast_wiring.h"
#include "podcasts/store/store.h"
#include "shell/account/accountsync_host.h"
#include "shell/content/lastcontent.h"
#include "shell/fakes_test.h"
#include "shell/podcasts/podart.h"
#include "shell/core/shell.h"
#include "shell_hooks.h"
#include "sync_wiring.h"
#include "system_facts.h"
#include "testing/temp_dir.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The value is picked by its label, not by its position, and kB counts as 1024 bytes. A label
// without a number, a word in its place, a missing label and a missing file all give 0 rather than
// an error.
TEST(SystemFacts, MemTotalIsReadInKiB) {
  struct Case {
    std::string file;
    uint64_t want;
  };
  // The second row puts another line first: 2048 kB times 1024 gives 2097152 bytes, so the 1 kB of
  // MemFree is not taken by mistake.
  const Case cases[] = {
      {"MemTotal:          16 kB\nMemFree: 1 kB\n", 16384},
      {"MemFree: 1 kB\nMemTotal: 2048 kB\n", 2048u * 1024},
      {"MemTotal:\n", 0},
      {"MemTotal: lots kB\n", 0},
      {"MemFree: 1 kB\n", 0},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the probe reads it. Opening truncates, so no case sees the one before it.
    std::ofstream(dir.Path() / "meminfo") << c.file;
    EXPECT_EQ(totalMemory(dir.Path() / "meminfo"), c.want);
  }
  EXPECT_EQ(totalMemory(dir.Path() / "missing"), 0u);
  EXPECT_GT(totalMemory(), 0u);
}

// The failure travels in the result, so a caller can tell a path that cannot be read from a disk
// with 0 bytes free.
TEST(SystemFacts, FreeSpaceOfAMissingPathIsAnError) {
  testing::TempDir dir;
  auto missing = freeDiskSpace(dir.Path() / "not-here");
  EXPECT_FALSE(missing.has_value());
  auto here = freeDiskSpace(dir.Path());
  ASSERT_TRUE(here.has_value()) << here.error().Text();
  EXPECT_GT(*here, 0);
}

TEST(SystemFacts, TheRevisionCountsFromSevenCharactersInLowerCase) {
  EXPECT_EQ(appFacts("1.2.3", "ABCDEF1").Commit, "abcdef1");
  // Six characters are one short of the minimum, so the revision is dropped entirely instead of
  // being shown short.
  EXPECT_EQ(appFacts("1.2.3", "abcdef").Commit, "");
  EXPECT_EQ(appFacts("1.2.3").Channel, "stable");
  diag::SystemInfo s = systemFacts("de-DE");
  EXPECT_EQ(s.OS, "linux");
  EXPECT_EQ(s.Locale, "de-DE");
  EXPECT_EQ(s.OSVersion, osVersion());
  // The comparison above would also hold if both sides gave "0"; this rules that value out.
  EXPECT_NE(s.OSVersion, "0");
  EXPECT_GT(s.CPUCount, 0);
}

// The switch is compared letter for letter, so "On" counts as off, and "on" without a key is off
// too. The folder, version and host system are filled in whether or not the client is enabled.
TEST(AnalyticsConfig, OnlyTheExactSwitchWithAKeyEnables) {
  const base::Secret key("0123456789abcdef0123456789abcdef");
  struct Case {
    std::string name;
    base::Secret key;
    std::string sw;
    bool want;
  };
  const Case cases[] = {
      {"on with a key", key, "on", true}, {"on without a key", base::Secret(), "on", false},
      {"capital On", key, "On", false},   {"off", key, "off", false},
      {"empty switch", key, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    analytics::Config cfg = analyticsConfig(c.key, c.sw, "/home/u/.config", "1.4.2", "linux");
    EXPECT_EQ(cfg.Enabled, c.want);
    EXPECT_EQ(cfg.Dir, fs::path("/home/u/.config/Sonavel/analytics"));
    EXPECT_EQ(cfg.Version, "1.4.2");
    EXPECT_EQ(cfg.HostOS, "linux");
  }
  // An empty configuration folder must give an empty Dir. Joining the usual parts to it would give
  // the relative path Sonavel/analytics, which depends on the working directory.
  EXPECT_TRUE(analyticsConfig(key, "on", "", "1", "linux").Dir.empty());
}

// The switch the last signed catalog manifest stored in the catalog folder
// holds the client from its start: switched off (or a damaged record),
// nothing is queued even with the user's consent.
TEST(AnalyticsConfig, TheCatalogsStoredSwitchHoldsTheClientFromItsStart) {
  const base::Secret key("0123456789abcdef0123456789abcdef");
  struct Case {
    std::string name;
    std::optional<std::string> stored;  // none: no record
    size_t queued;
  };
  // A missing record and an unreadable one differ: without a record the client may queue, while a
  // record cut off in the middle counts as switched off.
  const Case cases[] = {
      {"no record", std::nullopt, 1},
      {"switched off", R"({"disabled":true,"createdAt":"2026-01-01T00:00:00Z"})", 0},
      {"switched on", R"({"disabled":false,"createdAt":"2026-01-01T00:00:00Z"})", 1},
      {"damaged", "{\"disabled\":", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path catalogDir = dir.Path() / "Sonavel" / "catalog";
    fs::create_directories(catalogDir);
    if (c.stored) std::ofstream(catalogDir / "analytics-switch.json") << *c.stored;
    auto client =
        newAnalyticsClient(catalogDir, analyticsConfig(key, "on", dir.Path(), "1.0.0", "linux"));
    // The configuration is enabled and consent is given, so the stored record is all that differs
    // between the cases. One AppOpened then leaves either 1 event in the queue or 0.
    client->SetConsent(true);
    client->AppOpened();
    EXPECT_EQ(client->QueueLen(), c.queued);
    client->Close();
  }
}

class ControlWiring : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The app is made with the player and
  // the shell with a reference to the app, so moving them would hand over something not yet built.
  std::shared_ptr<shell::testfakes::FakePlayer> player_ =
      std::make_shared<shell::testfakes::FakePlayer>();
  std::unique_ptr<app::App> app_ = app::App::New({shell::testfakes::St("st_1", "One")}, player_);
  std::unique_ptr<shell::Shell> shell_ = shell::New(*app_, {});
  testing::TempDir dir_;
};

// The bad path is reported once, while wiring. LocalControl is still set, so the settings switch
// can call it without a check of its own, and neither using it nor closing adds a second fault.
TEST_F(ControlWiring, ARelativeSocketPathIsOneFaultAndASwitchThatDoesNothing) {
  shell::testfakes::Faults faults;
  auto close = wireControl(
      *shell_, *app_,
      [](std::string_view k) { return k == "SONAVEL_CONTROL_SOCKET" ? "relative.sock" : ""; },
      [this]() -> base::Result<std::string> { return dir_.Path().string(); });
  EXPECT_THAT(faults.Take(), ElementsAre("control.path:internal"));
  ASSERT_TRUE(shell_->LocalControl);
  shell_->LocalControl(true);
  // The relative name is not resolved against the folder that the second callback returns.
  EXPECT_FALSE(fs::exists(dir_.Path() / "relative.sock"));
  close();
  EXPECT_THAT(faults.Take(), ElementsAre());
}

TEST_F(ControlWiring, TheSettingOpensAndClosesTheSocket) {
  shell::testfakes::Faults faults;
  const fs::path sock = dir_.Path() / "control.sock";
  auto close = wireControl(
      *shell_, *app_,
      [&](std::string_view k) { return k == "SONAVEL_CONTROL_SOCKET" ? sock.string() : ""; },
      [this]() -> base::Result<std::string> { return dir_.Path().string(); });
  EXPECT_FALSE(fs::exists(sock));  // not opened by the wiring itself
  shell_->LocalControl(true);
  EXPECT_TRUE(fs::is_socket(sock));
  shell_->LocalControl(false);
  EXPECT_FALSE(fs::exists(sock));
  // Opening once more shows that the path can be reused after a close. The socket is then left
  // open on purpose, so that close() itself has to remove it.
  shell_->LocalControl(true);
  close();
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_THAT(faults.Take(), ElementsAre());
}

// Only files ending in .part are leftovers to delete. A folder with that ending stays, as does a
// finished episode, and the returned string is the folder that was prepared.
TEST(EpisodeCache, PartialFilesGoAndTheRestStays) {
  testing::TempDir cache;
  const fs::path dir = cache.Path() / "Sonavel" / "episodes";
  fs::create_directories(dir / "sub.part");
  std::ofstream(dir / "a.mp3.part") << "half";
  std::ofstream(dir / "b.mp3") << "whole";
  EXPECT_EQ(prepareEpisodeCache(cache.Path()), dir.string());
  EXPECT_FALSE(fs::exists(dir / "a.mp3.part"));
  EXPECT_TRUE(fs::exists(dir / "b.mp3"));
  EXPECT_TRUE(fs::is_directory(dir / "sub.part"));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The test created this folder itself with the default mode, so 0700 has to come from the
  // preparation: an existing folder is narrowed to its owner, not only a new one.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An empty cache root gives an empty result, not a folder relative to the working directory.
  EXPECT_EQ(prepareEpisodeCache(""), "");
  std::ofstream(cache.Path() / "file") << "x";
  // A regular file cannot hold the Sonavel folder, so creating it fails. That failure also comes
  // back as an empty string.
  EXPECT_EQ(prepareEpisodeCache(cache.Path() / "file"), "");
}

// Either condition alone is enough to leave the service null. Close can still be called in that
// state, so start-up needs no separate path for shutting down.
TEST(PodcastWiring, WithoutTheFeatureOrAFolderNoDatabaseOpens) {
  testing::TempDir cfg;
  auto off = wirePodcasts({.ConfigDir = cfg.Path(), .Enabled = [] { return false; }});
  EXPECT_EQ(off.Service, nullptr);
  off.Close();
  EXPECT_FALSE(fs::exists(cfg.Path() / "Sonavel" / "podcasts.db"));
  // ConfigDir is left out here while the feature is on, so the missing folder is the only reason
  // for the null service.
  auto noFolder = wirePodcasts({.Enabled = [] { return true; }});
  EXPECT_EQ(noFolder.Service, nullptr);
  noFolder.Close();
}

TEST(PodcastWiring, AnUnopenableDatabaseLeavesNoService) {
  testing::TempDir cfg;
  fs::create_directories(cfg.Path() / "Sonavel" / "podcasts.db");  // a folder in its place
  auto w = wirePodcasts({.ConfigDir = cfg.Path(), .Enabled = [] { return true; }});
  EXPECT_EQ(w.Service, nullptr);
  w.Close();
}

// The first wiring creates the database, the test then stores a show and its subscription
// directly, and the second wiring has to find them. The origin refuses connections, so a refresh
// at start that gets no answer must not drop the subscription.
TEST(PodcastWiring, ASubscriptionSurvivesTheStartRefreshAndARestart) {
  // Show keys are 64 hexadecimal digits.
  const std::string kShow(64, 'a');
  testing::TempDir cfg;
  const fs::path dbPath = cfg.Path() / "Sonavel" / "podcasts.db";
  auto enabled = [] { return true; };
  // The directory is never reached: its origin refuses at once.
  const std::string origin = "https://127.0.0.1:1";
  {
    auto w = wirePodcasts(
        {.ConfigDir = cfg.Path(), .Version = "1.0.0", .APIOrigin = origin, .Enabled = enabled});
    ASSERT_NE(w.Service, nullptr);
    // The service lets go of the database before the test opens the same file through the store.
    w.Close();
  }
  ASSERT_TRUE(fs::exists(dbPath));
  {
    auto db = podcasts::store::DB::Open(dbPath.string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    auto ctx = base::Context::Background();
    ASSERT_TRUE(
        (*db)
            ->PutShow(
                ctx,
                {.ShowKey = kShow, .FeedURL = "https://feeds.invalid/show.xml", .Title = "A Show"},
                1700000000)
            .has_value());
    ASSERT_TRUE((*db)->Subscribe(ctx, kShow, 1700000000).has_value());
    // Closed explicitly rather than by its destructor, so that a failing close is noticed before
    // the service opens the file again.
    ASSERT_TRUE((*db)->Close().has_value());
  }
  auto w = wirePodcasts(
      {.ConfigDir = cfg.Path(), .Version = "1.0.0", .APIOrigin = origin, .Enabled = enabled});
  ASSERT_NE(w.Service, nullptr);
  // The question goes to the service and not to the database, so it also covers the way the
  // service reads its own store.
  auto subscribed = w.Service->IsSubscribed(base::Context::Background(), kShow);
  ASSERT_TRUE(subscribed.has_value()) << subscribed.error().Text();
  EXPECT_TRUE(*subscribed);
  w.Close();
}

// Unrecognised content and a missing file both come back as an error in the result, so the caller
// handles them in one place.
TEST(EpisodeProbe, AFileThatIsNotAudioFailsToOpen) {
  testing::TempDir dir;
  std::ofstream(dir.Path() / "notes.txt") << "this is not audio at all, only words";
  auto probe = episodeProbe(playback::DefaultPipeline());
  auto r = probe((dir.Path() / "notes.txt").string());
  EXPECT_FALSE(r.has_value());
  auto missing = probe((dir.Path() / "gone.mp3").string());
  EXPECT_FALSE(missing.has_value());
}

TEST(VersionGate, OnlyTheProductsSecureDownloadLinksOpen) {
  testing::TempDir dir;
  // An opener that writes the address it was given into a pipe the test
  // reads: a refused address that still ran would be read first.
  const fs::path opener = dir.Path() / "opener";
  const fs::path fifo = dir.Path() / "seen";
  // Opening a named pipe for writing waits until somebody opens it for reading. The script
  // therefore stays at its redirection until the test reads at the end.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The script writes its first argument unchanged and adds a line break, which is where getline
  // stops.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" > " << fifo.string() << "\n";
  ::chmod(opener.c_str(), 0755);
  const std::string host(buildinfo::kDownloadHost);
  const std::string good = "https://" + host + "/linux/sonavel.tar.gz";
  // Each row breaks one rule: a space, a tab, a leading dash that a command could take for an
  // option, an address of more than 2050 characters, plain http, a user name, an explicit port and
  // a foreign host. Apart from the last row, the host is the right one, so a check of the host
  // name alone would let them pass.
  const std::string refused[] = {
      "https://" + host + "/a b",    "https://" + host + "/a\tb",
      "-https://" + host + "/x",     "https://" + host + "/" + std::string(2050, 'a'),
      "http://" + host + "/x",       "https://user@" + host + "/x",
      "https://" + host + ":8443/x", "https://downloads.example.org/x",
  };
  for (const std::string& url : refused) {
    SCOPED_TRACE(url);
    auto r = OpenDownloadURL(url, opener.string());
    ASSERT_FALSE(r.has_value());
    // The error is matched by identity for callers that branch on it, and by text below. The text
    // does not repeat the refused address.
    EXPECT_TRUE(base::Is(r.error(), ErrRefusedDownloadURL));
    EXPECT_EQ(r.error().Text(), "versiongate: refused download URL");
  }
  // This call has to return while the opener is still running: the script cannot finish before the
  // pipe is opened for reading below, so waiting here for its exit would never end.
  auto ok = OpenDownloadURL(good, opener.string());
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  std::ifstream in(fifo);  // blocks until the opener writes
  std::string got;
  std::getline(in, got);
  // Equality shows two things: the address arrived whole as one argument, and no refused address
  // was written ahead of it.
  EXPECT_EQ(got, good);
}

// Only some gaps get a default: an empty current version becomes "unknown" and a missing link
// becomes the web download page, while unknown minimum and latest versions stay empty.
TEST(VersionGate, TheModelFillsGapsWithDefaults) {
  versioncheck::Result failed;  // a check that failed: no versions
  ui::VersionGateModel m = gateModel(failed, "", "ru-RU", false);
  EXPECT_EQ(m.CurrentVersion, "unknown");
  EXPECT_EQ(m.MinimumVersion, "");
  EXPECT_EQ(m.LatestVersion, "");
  // Only the language part of the locale goes into the path, so "ru-RU" gives /ru/download.
  EXPECT_EQ(m.DownloadURL, "https://" + std::string(buildinfo::kWebHost) + "/ru/download");
  EXPECT_FALSE(m.CanInstall);

  versioncheck::Result r{.Supported = false,
                         .LatestVersion = "2.0.0",
                         .MinimumVersion = "1.5.0",
                         .DownloadURL = "https://" + std::string(buildinfo::kDownloadHost) + "/x"};
  m = gateModel(r, "1.0.0", "en", true);
  EXPECT_EQ(m.CurrentVersion, "1.0.0");
  EXPECT_EQ(m.MinimumVersion, "1.5.0");
  EXPECT_EQ(m.LatestVersion, "2.0.0");
  // A link in the check's result takes precedence over the web page built from the language.
  EXPECT_EQ(m.DownloadURL, r.DownloadURL);
  EXPECT_TRUE(m.CanInstall);

  // Without an installer the pair still holds a callable function, so the caller need not test it
  // before use.
  auto [can, install] = gateInstaller(nullptr);
  EXPECT_FALSE(can);
  install();  // does nothing
}

TEST(AccountWiring, TheDeviceLabelNamesThePlatform) {
  // A system that is not in the list, like an empty name, gives the bare product name and not a
  // label with a gap in it.
  const std::pair<std::string, std::string> cases[] = {
      {"linux", "Sonavel on Linux"},
      {"darwin", "Sonavel on macOS"},
      {"windows", "Sonavel on Windows"},
      {"freebsd", "Sonavel"},
      {"", "Sonavel"},
  };
  for (const auto& [os, want] : cases) EXPECT_EQ(deviceLabel(os), want) << os;
}

// Has answers from the file system, so the flag survives a restart without any content to parse.
// The first Set(true) also creates the missing parent folder.
TEST(AccountWiring, TheSessionFlagIsTheFilesExistence) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "Sonavel" / "account-session";
  fileFlag flag(path);
  EXPECT_FALSE(flag.Has());
  flag.Set(false);  // a missing file: nothing to do
  EXPECT_FALSE(flag.Has());
  flag.Set(true);
  EXPECT_TRUE(flag.Has());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Both modes are checked because Set creates both: the file is 0600 and its folder 0700, so
  // other users can neither read the file nor list the folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Setting it again keeps what the file holds.
  std::ofstream(path) << "kept";
  // Setting a flag that is already set must not truncate the file, or the text written above would
  // be lost.
  flag.Set(true);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "kept");
  flag.Set(false);
  EXPECT_FALSE(fs::exists(path));
}

// Load gives nothing for a missing file and for any damaged record below, so a caller sees one "no
// step saved" state. An intact record comes back equal, down to the milliseconds.
TEST(AccountWiring, LinkStepsRoundTripAndAZeroSaveTimeIsNotFound) {
  testing::TempDir dir;
  const fs::path path = dir.Path() / "Sonavel" / "account-link-step";
  fileLinkSteps steps(path);
  EXPECT_FALSE(steps.Load().has_value());
  // These seconds are 2026-01-01T00:00:00Z. The extra 250 milliseconds appear in the file as .25,
  // without a trailing zero, and ten minutes more give 00:10:00.25.
  const base::WallTime saved =
      base::WallTime(std::chrono::seconds(1767225600) + std::chrono::milliseconds(250));
  const account::LinkStepRecord rec{.Stage = account::StageCopied,
                                    .SavedAt = saved,
                                    .ExpiresAt = saved + std::chrono::minutes(10)};
  steps.Save(rec);
  auto back = steps.Load();
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rec);
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  // The exact text fixes the member names, their order and the stage's stored number, 2 for
  // StageCopied. Changing any of them would make files that are already on disk read differently.
  EXPECT_EQ(
      text,
      R"({"stage":2,"savedAt":"2026-01-01T00:00:00.25Z","expiresAt":"2026-01-01T00:10:00.25Z"})");

  // The first two rows are valid dates that stand for no time at all: year 1, and the Unix epoch,
  // which is a WallTime of zero seconds. The others have a word for a date, lack both times, or
  // are not JSON.
  const std::string damaged[] = {
      R"({"stage":2,"savedAt":"0001-01-01T00:00:00Z","expiresAt":"2026-01-01T00:10:00Z"})",
      R"({"stage":2,"savedAt":"1970-01-01T00:00:00Z","expiresAt":"2026-01-01T00:10:00Z"})",
      R"({"stage":2,"savedAt":"yesterday","expiresAt":"2026-01-01T00:10:00Z"})",
      R"({"stage":2})",
      "not json",
  };
  for (const std::string& d : damaged) {
    SCOPED_TRACE(d);
    std::ofstream(path) << d;
    EXPECT_FALSE(steps.Load().has_value());
  }
  // The last damaged text is still in the file, so clearing does not depend on the record being
  // readable.
  steps.Clear();
  EXPECT_FALSE(fs::exists(path));
  steps.Clear();  // twice is fine
}

TEST(AccountWiring, AFailedRenameLeavesNeitherTheTemporaryFileNorAChangedTarget) {
  testing::TempDir dir;
  // A non-empty folder where the file would go: the rename fails.
  const fs::path path = dir.Path() / "Sonavel" / "account-link-step";
  fs::create_directories(path / "inside");
  // Save returns no result to check, so the test looks at the disk instead. A file cannot be
  // renamed over a folder that has something in it, so the write gets as far as the temporary file
  // and then has to clean it up.
  fileLinkSteps(path).Save({.Stage = account::StageCreated,
                            .SavedAt = base::WallTime(std::chrono::seconds(1767225600))});
  // The folder inside is still there, so the save did not clear the target to make room for
  // itself.
  EXPECT_TRUE(fs::is_directory(path / "inside"));
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

// An environment variable set (or unset, for none) until the end of the
// scope.
class envVar {
 public:
  // The name is kept as a pointer, so it must outlive the object; the string literals used here
  // do.
  envVar(const char* name, const char* value) : name_(name) {
    // The old value is copied before set runs, because changing the environment may invalidate the
    // pointer that getenv returned.
    if (const char* v = std::getenv(name)) old_ = v;
    set(value);
  }
  ~envVar() { set(old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, possibly after another scope has changed it.
  envVar(const envVar&) = delete;
  envVar& operator=(const envVar&) = delete;

 private:
  // Null removes the variable, while an empty string sets it to empty; the cases below need both.
  // The C library keeps its own reading of TZ, so tzset makes it read the variable again after
  // each change.
  void set(const char* v) {
    if (v) {
      ::setenv(name_, v, 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }
  const char* name_;
  // None means that the variable did not exist, so the destructor removes it instead of leaving it
  // empty.
  std::optional<std::string> old_;
};

// The device's facts as a sign-in sends them: every member in its order,
// the optional ones left out when empty, the time zone named as TZ names it
// and the language from LANG; offline, no local address is looked up.
TEST(AccountWiring, TheAttributesInTheirOrderFollowTheEnvironment) {
  struct Case {
    const char* tz;    // null: unset
    const char* lang;  // null: unset
    std::string zone;
  };
  // An unset TZ gives "Local", but an empty one gives "UTC". A leading colon is dropped, so
  // ":Asia/Tokyo" gives "Asia/Tokyo". An empty LANG is treated like an unset one, while "C" is
  // sent as it is.
  const Case cases[] = {
      {nullptr, "de_DE.UTF-8", "Local"},
      {"Europe/Berlin", nullptr, "Europe/Berlin"},
      {":Asia/Tokyo", "", "Asia/Tokyo"},
      {"", "C", "UTC"},
  };
  // The gate belongs to the whole process, so it is opened again after the loop; otherwise later
  // tests in the same program would run offline.
  netgate::ProcessGate().SetOffline(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("TZ=") + (c.tz ? c.tz : "(unset)"));
    envVar tz("TZ", c.tz);
    envVar lang("LANG", c.lang);
    auto attrs = collectDesktopAttrs("linux");
    ASSERT_TRUE(attrs.has_value());
    // The ordered variant keeps the members as they were written. The plain json type sorts them
    // by key, which would make the comparison of the order meaningless.
    auto doc = nlohmann::ordered_json::parse(*attrs);
    std::vector<std::string> keys;
    for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
    // The distribution, the host name and the user name depend on the machine, so the expected
    // list is put together at run time and not written out.
    const std::string distro = platform::linux::ReadOSRelease().ID;
    std::vector<std::string> want = {"os", "osVersion", "osBuild"};
    if (!distro.empty()) want.push_back("distro");
    for (const char* k : {"arch", "cpus", "totalMemory", "runtimeVersion", "timezone"}) {
      want.push_back(k);
    }
    if (c.lang && *c.lang) want.push_back("lang");
    if (!hostname().empty()) want.push_back("hostname");
    // Whether there is a user name is taken from the document itself, so only its place at the end
    // is checked.
    if (doc.contains("username")) want.push_back("username");
    EXPECT_EQ(keys, want) << *attrs;
    EXPECT_EQ(doc["os"], "linux");
    EXPECT_EQ(doc["osVersion"], osVersion());
    EXPECT_EQ(doc["osBuild"], osVersion());
    if (!distro.empty()) {
      EXPECT_EQ(doc["distro"], distro);
    }
    // The value is fixed, so this test expects to run as an x86-64 build.
    EXPECT_EQ(doc["arch"], "amd64");
    EXPECT_GE(doc["cpus"].get<int64_t>(), 1);
    EXPECT_EQ(doc["totalMemory"].get<uint64_t>(), totalMemory());
    EXPECT_FALSE(doc["runtimeVersion"].get<std::string>().empty());
    EXPECT_EQ(doc["timezone"], c.zone);
    if (c.lang && *c.lang) {
      EXPECT_EQ(doc["lang"], c.lang);
    }
    EXPECT_FALSE(doc.contains("ipAddress"));
  }
  netgate::ProcessGate().SetOffline(false);
  EXPECT_EQ(localIP(), localIP());  // stable while the routes are
}

// A secrets store with nothing in it that keeps nothing.
class emptySecrets final : public platform::secrets::Store {
 public:
  // The error converts into the result type, so deleting an entry that is not there reports the
  // same "not found" as reading it.
  base::Result<void> Delete(std::string_view, std::string_view) override {
    return platform::secrets::ErrNotFound;
  }
  base::Result<base::Secret> Get(std::string_view, std::string_view) override {
    return platform::secrets::ErrNotFound;
  }
  // Storing fails openly, so code under test cannot take a secret for saved.
  base::Result<void> Set(std::string_view, std::string_view, const base::Secret&) override {
    return base::Error::New("read-only");
  }
};

// An origin that is not http or https fails the construction itself. An empty configuration folder
// does not: the controller exists, but its view offers nothing as long as no feature report has
// come.
TEST(AccountWiring, ABadServiceOriginGivesNoController) {
  testing::TempDir dir;
  emptySecrets secrets;
  auto none = newAccountController(
      {.Secrets = &secrets, .ConfigDir = dir.Path(), .Origin = "ftp://nowhere"});
  EXPECT_FALSE(none.has_value());
  auto side =
      newAccountController({.Secrets = &secrets, .ConfigDir = "", .Origin = "https://127.0.0.1:1"});
  ASSERT_TRUE(side.has_value()) << side.error().Text();
  ASSERT_NE((*side)->Controller(), nullptr);
  EXPECT_FALSE((*side)->Controller()->View().Offered);
}

TEST(SyncWiring, TheOfferMarkerFollowsTheLastReport) {
  testing::TempDir dir;
  const fs::path marker = dir.Path() / "Sonavel" / "account-sync-offer";
  struct Step {
    account::Features f;
    bool want;
  };
  // The marker needs both features, so each one is switched off once while the other stays on. The
  // last step brings the marker back after it was removed.
  const Step steps[] = {
      {{.Account = true, .AccountSync = true}, true},
      {{.Account = true, .AccountSync = false}, false},
      {{.Account = false, .AccountSync = true}, false},
      {{.Account = true, .AccountSync = true}, true},
  };
  // Each entry is the state of the marker at the moment of the callback. If the listener called on
  // before updating the file, the first entry would be false, since there is no marker yet.
  std::vector<bool> told;
  auto listen = syncFeatureListener(dir.Path(), [&](const account::Features&) {
    told.push_back(fs::exists(marker));  // the marker is written first
  });
  for (const Step& s : steps) {
    listen(s.f);
    EXPECT_EQ(fs::exists(marker), s.want);
  }
  EXPECT_THAT(told, ElementsAre(true, false, false, true));
  writeSyncOffer("", {.Account = true, .AccountSync = true});  // no folder: nothing
}

// With only the shell and the app given, the shell's AccountSync stays null, and the returned stop
// can still be called.
TEST(SyncWiring, WithoutAControllerOrALibraryNothingIsWired) {
  auto player = std::make_shared<shell::testfakes::FakePlayer>();
  auto a = app::App::New({shell::testfakes::St("st_1", "One")}, player);
  auto sh = shell::New(*a, {});
  auto stop = wireAccountSync({.Shell = sh.get(), .App = a.get()});
  stop();
  EXPECT_EQ(sh->AccountSync, nullptr);
}

// Lists that merely fill a page come back empty and successful, whereas a search fails with
// ErrNoSearchIndex, so the caller can tell "cannot search yet" from "no match".
TEST(CatalogQuery, WithoutACatalogPopularAndDiscoverAreEmptyAndSearchFails) {
  catalogQuery q;
  auto pop = q.Popular("DE", "de", 10);
  ASSERT_TRUE(pop.has_value());
  EXPECT_TRUE(pop->empty());
  auto disc = q.discoverStations();
  ASSERT_TRUE(disc.has_value());
  EXPECT_TRUE(disc->empty());
  auto hits = q.Search(base::Context::Background(), {.Text = "jazz", .Limit = 5});
  ASSERT_FALSE(hits.has_value());
  EXPECT_TRUE(base::Is(hits.error(), app::ErrNoSearchIndex));
}

TEST(CatalogQuery, TheSeedIsSearchableAndASwapClosesTheOldCatalog) {
  testing::TempDir dir;
  catalog::Store store = catalog::NewStore(dir.Path());
  ASSERT_TRUE(store.EnsureSeed().has_value());
  auto first = store.OpenActive();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto stations = (*first)->Stations();
  ASSERT_TRUE(stations.has_value());
  ASSERT_FALSE(stations->empty());
  // The station is copied, so its name and ID stay usable after the catalog it came from has
  // closed.
  const catalog::Station probe = stations->front();

  catalogQuery q;
  q.set(*first);
  auto hits = q.Search(base::Context::Background(), {.Text = probe.Name, .Limit = 50});
  ASSERT_TRUE(hits.has_value()) << hits.error().Text();
  bool found = false;
  // The name may match several stations, so the test asks only that the right one is among the
  // hits, not that it comes first.
  for (const app::SearchHit& h : *hits) found = found || h.StationID == probe.ID;
  EXPECT_TRUE(found) << probe.Name;
  auto disc = q.discoverStations();
  ASSERT_TRUE(disc.has_value()) << disc.error().Text();

  // The same revision opened again replaces the first, which closes.
  auto second = store.OpenActive();
  ASSERT_TRUE(second.has_value());
  q.set(*second);
  // The test still holds a shared pointer to the first catalog, so this failure comes from an
  // explicit close during the swap and not from the last reference going away.
  EXPECT_FALSE((*first)->Stations().has_value());
  EXPECT_TRUE((*second)->Stations().has_value());
  q.close();
  EXPECT_FALSE((*second)->Stations().has_value());
}

// Readers search while the catalog is swapped under them, as the daily
// update does: every answer comes from an open catalog (a swap waits for
// the searches running, and no search meets the closed one). In each of
// 30 rounds the readers make a few queries while one swap happens.
TEST(CatalogQuery, ASwapDuringSearchesClosesNothingASearchStillReads) {
  testing::TempDir dir;
  catalog::Store store = catalog::NewStore(dir.Path());
  ASSERT_TRUE(store.EnsureSeed().has_value());
  auto first = store.OpenActive();
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  auto stations = (*first)->Stations();
  ASSERT_TRUE(stations.has_value() && !stations->empty());
  const catalog::Station probe = stations->front();
  catalogQuery q;
  q.set(*first);

  // Each reader makes five passes of three queries in a round, so 4 readers and 30 rounds give
  // 1800 queries in all.
  constexpr int kReaders = 4, kRounds = 30;
  std::mutex mu;
  std::condition_variable cv;
  int round = 0, finished = 0;  // guarded by mu
  bool stop = false;            // guarded by mu
  std::atomic<int> failures{0};
  std::string firstFailure;  // guarded by mu
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&] {
      for (int seen = 0;;) {
        {
          std::unique_lock lock(mu);
          // A reader waits for a round number higher than the last one it served, so it takes part
          // once in each round, and a wake-up without cause sends it back to waiting.
          cv.wait(lock, [&] { return stop || round > seen; });
          if (stop) return;
          seen = round;
        }
        // The queries run without mu. Holding it here would make the readers take turns, and far
        // fewer searches would overlap the swap.
        for (int k = 0; k < 5; ++k) {
          auto hits = q.Search(base::Context::Background(), {.Text = probe.Name, .Limit = 20});
          auto pop = q.Popular("DE", "de", 10);
          auto disc = q.discoverStations();
          bool found = false;
          if (hits) {
            for (const app::SearchHit& h : *hits) found = found || h.StationID == probe.ID;
          }
          if (!hits || !found || !pop || !disc) {
            std::scoped_lock lock(mu);
            // The count before the increment is compared, so only the first failure stores its
            // text; later ones are often just consequences of it.
            if (failures++ == 0) {
              firstFailure = !hits   ? hits.error().Text()
                             : !pop  ? pop.error().Text()
                             : !disc ? disc.error().Text()
                                     : "the station was not found";
            }
          }
        }
        std::scoped_lock lock(mu);
        ++finished;
        cv.notify_all();
      }
    });
  }
  // The list keeps every catalog alive until the end, so that the closed state of each can be
  // checked after the readers are gone.
  std::vector<std::shared_ptr<catalog::Catalog>> swapped = {*first};
  for (int r = 1; r <= kRounds; ++r) {
    auto next = store.OpenActive();
    // This leaves the loop and not the test: the readers still have to be stopped and joined
    // below, because destroying a running std::thread ends the program.
    if (!next) {
      ADD_FAILURE() << next.error().Text();
      break;
    }
    {
      std::scoped_lock lock(mu);
      // The round number and the cleared count change together under the lock, before the readers
      // wake. If the count were cleared later, a quick reader's entry could be lost and the wait
      // below would never end.
      round = r;
      finished = 0;
    }
    cv.notify_all();
    // The swap comes right after the wake-up and without mu held, so it can fall among the
    // searches of this round.
    q.set(*next);
    swapped.push_back(*next);
    std::unique_lock lock(mu);
    // Waiting for all four readers before the next round keeps any of them from skipping one.
    cv.wait(lock, [&] { return finished == kReaders; });
  }
  {
    std::scoped_lock lock(mu);
    stop = true;
  }
  cv.notify_all();
  // After the joins no thread writes any more, so firstFailure can be read below without the lock.
  for (auto& t : readers) t.join();
  EXPECT_EQ(failures.load(), 0) << firstFailure;
  // Every replaced catalog is closed; the current one is not.
  for (size_t i = 0; i + 1 < swapped.size(); ++i) {
    EXPECT_FALSE(swapped[i]->Stations().has_value()) << i;
  }
  EXPECT_TRUE(swapped.back()->Stations().has_value());
}

TEST(CatalogUpdates, OnlyANewRevisionThatReloadsBecomesTheOneInUse) {
  using Outcome = base::Result<catalog::InstallOutcome>;
  // Here reloaded lists the revisions passed to the reload callback, and inUse is the revision
  // expected afterwards. The last case needs both: the reload is tried with r2, fails, and leaves
  // r1 in use.
  struct Case {
    std::string name;
    Outcome update;
    bool reloadOK;
    std::vector<std::string> reloaded;
    std::string inUse;
  };
  const Case cases[] = {
      {"update failed", base::Error::New("offline"), true, {}, "r1"},
      {"same revision", catalog::InstallOutcome{.Revision = "r1"}, true, {}, "r1"},
      {"no revision", catalog::InstallOutcome{}, true, {}, "r1"},
      {"new revision",
       catalog::InstallOutcome{.Installed = true, .Revision = "r2"},
       true,
       {"r2"},
       "r2"},
      {"reload fails",
       catalog::InstallOutcome{.Installed = true, .Revision = "r2"},
       false,
       {"r2"},
       "r1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string inUse = "r1";
    std::vector<std::string> reloaded;
    // The revision is passed as a variable that the check updates itself, and only after the
    // reload has succeeded. A failed update, an unchanged revision and an empty one never get as
    // far as the reload.
    checkCatalogUpdate(
        base::Context::Background(), inUse, [&](const base::Context&) { return c.update; },
        [&](const std::string& r) -> base::Result<void> {
          reloaded.push_back(r);
          if (!c.reloadOK) return base::Error::New("revision changed");
          return {};
        });
    EXPECT_EQ(reloaded, c.reloaded);
    EXPECT_EQ(inUse, c.inUse);
  }
}

TEST(CatalogUpdates, ChecksRunAtOnceThenDailyAndStopWaitsForTheTask) {
  base::FakeClock clock;
  // The counter is atomic because the task's thread writes it while the test reads it without the
  // lock.
  std::atomic<int> checks{0};
  std::mutex mu;
  std::condition_variable cv;
  auto stop = startCatalogUpdates(
      {.Folder = "/nonexistent/catalog",
       .Revision = "r1",
       .Update = [&](const base::Context&) -> base::Result<catalog::InstallOutcome> {
         // The count changes under the lock that the waiting test uses, so the notification cannot
         // slip in between its check and its sleep.
         std::scoped_lock lock(mu);
         ++checks;
         cv.notify_all();
         return catalog::InstallOutcome{.Revision = "r1"};
       },
       .Clock = &clock});
  // The task sets its timer only after the first check, so once a timer exists the count can be
  // read without further waiting.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  EXPECT_EQ(checks.load(), 1);
  clock.Advance(std::chrono::hours(23));
  EXPECT_EQ(checks.load(), 1);
  // 23 hours and 1 hour make the full day. The check then runs on the task's own thread, hence the
  // wait below, whose 30 seconds are real time and only limit a hang.
  clock.Advance(std::chrono::hours(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return checks.load() == 2; }));
  }
  // The next timer must be set before stop is called, so that stop is tested on a task that is
  // waiting for its next day.
  ASSERT_TRUE(clock.BlockUntilTimers(1));
  stop();  // returns once the task ended
  // Two more days would bring further checks if the task were still alive, so the count staying at
  // 2 shows that it has ended.
  clock.Advance(std::chrono::hours(48));
  EXPECT_EQ(checks.load(), 2);

  // An empty folder name needs neither a clock nor an update function, and the returned stop can
  // still be called.
  auto none = startCatalogUpdates({.Folder = ""});
  none();
}

// The latch keeps the last report and hands it to a receiver as soon as one is set. With no report
// so far, setting a receiver calls nothing.
TEST(FeatureLatches, AReportBeforeTheReceiverReachesItWhenItIsSet) {
  featureLatch latch;
  std::vector<bool> got;
  latch.setSink([&](bool on) { got.push_back(on); });  // nothing known yet
  EXPECT_TRUE(got.empty());
  latch.setSink({});
  latch.notify(true);
  latch.notify(false);  // the last report wins
  latch.setSink([&](bool on) { got.push_back(on); });
  latch.notify(true);
  latch.setSink({});  // cleared: later reports go nowhere
  latch.notify(false);
  // Traced through: true is replaced by false while no receiver is set, false is replayed to the
  // new one, true arrives directly, and the final false finds no receiver.
  EXPECT_THAT(got, ElementsAre(false, true));
}

TEST(FeatureLatches, TheServiceGetsThePodcastFeatureUntilItCloses) {
  testing::TempDir cfg;
  // The latches are shared by the whole process, so a report made before the service exists is
  // kept for it, and it also carries over into later tests.
  notifyFeatures({.Podcasts = true, .SourceCategories = true});
  auto w =
      wirePodcasts({.ConfigDir = cfg.Path(), .APIOrigin = "https://127.0.0.1:1", .Enabled = [] {
                      return true;
                    }});
  ASSERT_NE(w.Service, nullptr);
  w.Close();
  // The closed service's sink is gone: a later report reaches nothing.
  notifyFeatures({.Podcasts = false});
  std::vector<bool> got;
  // A fresh receiver reads back what the latch holds: the false reported after the close was
  // stored even though nobody was listening.
  podcastLatch().setSink([&](bool on) { got.push_back(on); });
  // The latch outlives this test and the receiver refers to the local vector, so it has to be
  // taken away before the function returns.
  podcastLatch().setSink({});
  EXPECT_THAT(got, ElementsAre(false));
}

// The account service's source-categories report reaches the category
// bridge's view (a report that came first at once), until start-up's stop.
TEST(FeatureLatches, TheCategoryBridgeGetsTheSourceCategoriesUntilStopped) {
  notifyFeatures({.Podcasts = false, .SourceCategories = true});
  auto cats = std::make_shared<shell::categoryBridge>(shell::categoryEnv{});
  auto stop = wireSourceCategories(cats);
  // Podcasts is false in this report and SourceCategories true, so the view's PodcastsOffered
  // follows the source categories and not the podcast feature.
  EXPECT_TRUE(cats->categoryView().PodcastsOffered) << "the earlier report is replayed";
  notifyFeatures({.SourceCategories = false});
  EXPECT_FALSE(cats->categoryView().PodcastsOffered);
  stop();
  notifyFeatures({.SourceCategories = true});
  EXPECT_FALSE(cats->categoryView().PodcastsOffered) << "stopped: later reports go nowhere";
  // A null bridge still gives a stop function, which is called here at once.
  wireSourceCategories(nullptr)();  // nothing to wire
}

// The shell's podcast sync gate opens exactly when the account offers both
// account sync and podcast sync (a report that came first at once), until
// start-up takes the sink away; the discover feed reads the same gate.
TEST(FeatureLatches, TheShellsPodcastSyncGateNeedsBothOffers) {
  auto player = std::make_shared<shell::testfakes::FakePlayer>();
  auto a = app::App::New({shell::testfakes::St("st_1", "One")}, player);
  auto sh = shell::New(*a, {});
  notifyFeatures({.AccountSync = true, .PodcastSync = true});
  auto unset = wirePodcastSync(*sh);
  EXPECT_TRUE(sh->PodcastSyncOpen()) << "the earlier report is replayed";
  // The null argument leaves out the bridges: the gate and the usage hook are wired all the same,
  // but LastPlayed stays unset.
  wireDiscoverSignals(*sh, nullptr);
  ASSERT_TRUE(sh->PodcastSyncGate);
  EXPECT_TRUE(sh->PodcastSyncGate());
  EXPECT_FALSE(sh->LastPlayed) << "no last played list without the bridges";
  ASSERT_TRUE(sh->Usage.noteSignedIn);
  sh->Usage.noteSignedIn();  // no uploader yet: nothing to mark
  // Each offer is missing once while the other is present, then both are there, and an empty
  // report closes the gate again.
  struct {
    account::Features f;
    bool open;
  } cases[] = {
      {{.Account = true, .AccountSync = true, .PodcastSync = false}, false},
      {{.Account = true, .AccountSync = false, .PodcastSync = true}, false},
      {{.Account = true, .AccountSync = true, .PodcastSync = true}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    notifyFeatures(c.f);
    EXPECT_EQ(sh->PodcastSyncOpen(), c.open)
        << "account sync " << c.f.AccountSync << ", podcast sync " << c.f.PodcastSync;
    EXPECT_EQ(sh->PodcastSyncGate(), c.open);
  }
  unset();
  // The last case left the gate closed, so this report would open it if the sink were still in
  // place.
  notifyFeatures({.AccountSync = true, .PodcastSync = true});
  EXPECT_FALSE(sh->PodcastSyncOpen()) << "unset: later reports go nowhere";
}

// Start-up's podcast ports: the state folder and its downloads, and an art
// client over a transport of its own with the 20 s limit.
TEST(ShellHooks, ThePodcastPortsGiveTheFoldersAndTheArtClient) {
  testing::TempDir cfg;
  auto player = std::make_shared<shell::testfakes::FakePlayer>();
  auto a = app::App::New({shell::testfakes::St("st_1", "One")}, player);
  auto sh = shell::New(*a, {});
  EXPECT_EQ(sh->PodArtClient, nullptr);
  // The state folder is given complete, with the Sonavel part already in it, and only Downloads is
  // added. The Online callback is handed through as it is.
  wirePodcastShell(*sh, {.ProgCfg = cfg.Path() / "Sonavel", .Online = [] { return false; }});
  EXPECT_EQ(sh->PodStateDir, cfg.Path() / "Sonavel");
  EXPECT_EQ(sh->PodDownloadsDir, cfg.Path() / "Sonavel" / "Downloads");
  ASSERT_TRUE(sh->PodOnline);
  EXPECT_FALSE(sh->PodOnline());
  ASSERT_NE(sh->PodArtClient, nullptr);
  EXPECT_NE(sh->PodArtClient->transport, nullptr);
  EXPECT_EQ(sh->PodArtClient->timeout, 20s);
}

// An account-sync port that offers the engine's wake, counting its calls.
class wakeCountingPort final : public shell::AccountSyncPort, public shell::lastStationSync {
 public:
  bool Offered() override { return true; }
  accountsync::Status Status() override { return {}; }
  void FlushNow(base::Duration) override {}
  void NotifyLocalChange() override { ++wakes; }
  // A plain int is enough, as the hooks in this test are called on its own thread.
  int wakes = 0;
};

// The bridges' hooks wake account sync for a queued continue list, through
// the port the shell has when they run; without a port they do nothing. A
// favourite change is woken for by the library store, once, not again here.
TEST(ShellHooks, TheContinueListWakesAccountSync) {
  auto player = std::make_shared<shell::testfakes::FakePlayer>();
  auto a = app::App::New({shell::testfakes::St("st_1", "One")}, player);
  auto sh = shell::New(*a, {});
  shell::contentBridgesConfig c;
  // The hooks are filled while the shell has no port, so they must look it up on each call. A port
  // remembered here would stay null after the assignment below.
  fillBridgeHooks(c, *sh);
  ASSERT_TRUE(c.notifySync);
  ASSERT_TRUE(c.favoriteChanged);
  c.notifySync();
  c.favoriteChanged("st_1", false);  // no port yet
  auto port = std::make_shared<wakeCountingPort>();
  sh->AccountSync = port;
  c.notifySync();
  EXPECT_EQ(port->wakes, 1);
  c.favoriteChanged("st_1", false);
  c.favoriteChanged("st_1", true);
  // Both directions of a favourite change leave the count at 1, the wake from notifySync. A second
  // wake from here would repeat the library store's own.
  EXPECT_EQ(port->wakes, 1);
  sh->AccountSync.reset();
}

}  // namespace
}  // namespace sonavel::startup
