// What played last: the last-content marker's file (its records, its edge
// cases on disk, when it is written), the last-station glue over a real
// library store, and the restore at start.

#include "shell/content/lastcontent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "library/store.h"
#include "shell/fakes_test.h"
#include "shell/core/shell.h"
#include "shell/library_store.h"

namespace sonavel::shell {
namespace {

using namespace std::chrono_literals;
using playback::ContentKind;
using playback::State;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace fs = std::filesystem;

// Whole seconds, so the number shows up unchanged in the files: `kT0 + 70s` is written as
// "at":1700000070.
const auto kT0 = std::chrono::system_clock::time_point(1'700'000'000s);

// Builds the smallest snapshot that counts as playing. For an episode the tests pass an empty
// station and put the key in the third argument; a pause is made by changing State on the returned
// copy.
playback::Snapshot Playing(std::string station, ContentKind kind = ContentKind::kStation,
                           std::string episode = "") {
  playback::Snapshot s;
  s.State = State::kPlaying;
  s.StationID = std::move(station);
  s.Kind = kind;
  s.Episode.Key = std::move(episode);
  return s;
}

// Returns the bytes as they are on disk. A file that cannot be opened reads as empty text, so
// comparing with a non-empty expected text also proves that the file exists.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// Writes in place and truncates what was there, without the marker's own write path. That lets a
// test plant damaged or foreign content.
void Put(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}
// The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky bits,
// so a plain private file compares equal to 0600.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
// Sorted because a directory is listed in no fixed order. The tests use it to show that no
// temporary file stays beside the marker.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Gives each test a folder of its own, named after the running test. SetUp removes the folder
// before making it, so files left by a run that was cut short cannot change the result.
class LastContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("lastcontent-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(LastContentTest, RecordsReadBackAndRefuseWhatIsNotOne) {
  // A station is written without a "key" member, since its key is empty. The episode below carries
  // a quote in its key to show that the text is escaped and not pasted in.
  EXPECT_EQ(encodeLastContent({"station", "", 1700000000}),
            R"({"kind":"station","at":1700000000})");
  EXPECT_EQ(encodeLastContent({"episode", "ep\"1", 5}),
            R"({"kind":"episode","key":"ep\"1","at":5})");
  struct Case {
    std::string name, text;
    std::optional<lastContentRecord> want;
  };
  // The accepted cases pin the defaults: a missing "at" reads as 0 and an unknown member is
  // ignored. The refused ones must give no record at all, never a half-filled one.
  const std::vector<Case> cases = {
      {"a station", R"({"kind":"station","at":12})", lastContentRecord{"station", "", 12}},
      {"an episode", R"({"kind":"episode","key":"k1","at":3})",
       lastContentRecord{"episode", "k1", 3}},
      {"no time", R"({"kind":"station"})", lastContentRecord{"station", "", 0}},
      {"members of later versions", R"({"kind":"station","at":1,"more":[1]})",
       lastContentRecord{"station", "", 1}},
      {"another kind", R"({"kind":"lanTrack","at":1})", std::nullopt},
      {"no kind", R"({"at":1})", std::nullopt},
      {"a kind of the wrong type", R"({"kind":1})", std::nullopt},
      {"a time of the wrong type", R"({"kind":"station","at":"1"})", std::nullopt},
      {"a cut-off write", R"({"kind":"epis)", std::nullopt},
      {"empty", "", std::nullopt},
      {"not an object", R"(["station"])", std::nullopt},
      {"binary", std::string("\0\xff\x01", 3), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parseLastContent(c.text), c.want);
  }
}

TEST_F(LastContentTest, TheFileOnDiskGivesARecordOnlyWhenItIsOne) {
  const fs::path p = dir_ / kLastContentFile;
  // One marker serves all the cases. That works because load() reads the file anew on each call,
  // so it sees whatever the case has just put there.
  lastContent m(p);
  struct Case {
    std::string name;
    std::function<void()> make;
    bool record;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, false},
      {"damaged", [&] { Put(p, "{\"kind\":\"sta"); }, false},
      {"empty", [&] { Put(p, ""); }, false},
      {"oversized",
       [&] { Put(p, R"({"kind":"station","at":1,"pad":")" + std::string(5000, 'x') + "\"}"); },
       false},
      {"a folder", [&] { fs::create_directory(p); }, false},
      {"just under the limit",
       [&] {
         // The head is 32 bytes and the closing quote and brace take 2, so 4062 bytes of padding
         // make a file of exactly 4096 bytes, which still has to load. The oversized case above
         // comes to 5034 bytes.
         std::string head = R"({"kind":"station","at":1,"pad":")";
         Put(p, head + std::string(kLastContentMax - head.size() - 2, 'x') + "\"}");
       },
       true},
      {"good", [&] { Put(p, R"({"kind":"episode","key":"e","at":9})"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all and not remove: it takes away a file or a folder and does not mind when nothing
    // is there, so a case never sees what the one before it left.
    fs::remove_all(p);
    c.make();
    EXPECT_EQ(m.load().has_value(), c.record);
  }
  // An empty path must read as no record, not fail.
  EXPECT_EQ(lastContent("").load(), std::nullopt);
}

TEST_F(LastContentTest, WrittenOnlyWhenTheLeadingKindOrEpisodeChanges) {
  const fs::path p = dir_ / kLastContentFile;
  std::atomic<int> renames = 0;
  base::files::Ops ops;
  // Counts the renames and still performs them. Each successful write replaces the file by one
  // rename, so the counter tells how often the file was written, which its content alone could not
  // show.
  ops.renameat = [&](int fd, const char* from, int tofd, const char* to) {
    ++renames;
    return ::renameat(fd, from, tofd, to);
  };
  lastContent m(p, &ops);

  // Five snapshots that must leave no file: one paused, one local file, two LAN kinds and a
  // station without an identifier. They come first, while no record exists, so that a wrong write
  // would show up as a new file.
  playback::Snapshot paused = Playing("st_1");
  paused.State = State::kPaused;
  playback::Snapshot local = Playing("");
  local.Local = true;
  local.Kind = ContentKind::kLocalTrack;
  m.observe(kT0, paused);
  m.observe(kT0, local);
  m.observe(kT0, Playing("lan:srv/track/1", ContentKind::kLanTrack));
  m.observe(kT0, Playing("lan:srv/ch/1", ContentKind::kLanChannel));
  m.observe(kT0, Playing(""));  // a station without an identifier
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(renames, 0);

  m.observe(kT0, Playing("st_1"));
  EXPECT_EQ(m.load(), (lastContentRecord{"station", "", 1'700'000'000}));
  // Changing from st_1 to st_2 keeps the kind "station", and a station record holds no identifier.
  // Nothing in the record differs but the time, so the first time stays.
  m.observe(kT0 + 10s, Playing("st_2"));  // still a station: the file keeps its time
  EXPECT_EQ(renames, 1);
  EXPECT_EQ(m.load()->At, 1'700'000'000);

  // For episodes the key counts as well: station to E1 is the second write and E1 to E2 the third,
  // which leaves the time of E2, kT0 + 30 s.
  m.observe(kT0 + 20s, Playing("", ContentKind::kEpisode, "E1"));
  m.observe(kT0 + 30s, Playing("", ContentKind::kEpisode, "E2"));
  EXPECT_EQ(renames, 3);
  EXPECT_EQ(m.load(), (lastContentRecord{"episode", "E2", 1'700'000'030}));
  // Pausing is not recorded, and the resume finds the same kind and key as the last record.
  // Neither one writes, so the record still says when E2 began to lead.
  playback::Snapshot e2Paused = Playing("", ContentKind::kEpisode, "E2");
  e2Paused.State = State::kPaused;
  m.observe(kT0 + 40s, e2Paused);
  m.observe(kT0 + 50s, Playing("", ContentKind::kEpisode, "E2"));  // resumed
  EXPECT_EQ(renames, 3);
  // A local file between does not change the lead.
  m.observe(kT0 + 60s, local);
  // The last record is still E2, so this station is a change and makes the fourth write, with the
  // time of this call.
  m.observe(kT0 + 70s, Playing("st_1"));
  EXPECT_EQ(renames, 4);
  EXPECT_EQ(Slurp(p), R"({"kind":"station","at":1700000070})");
}

TEST_F(LastContentTest, MakesAPrivateFolderAndFile) {
  const fs::path sub = dir_ / "cfg" / "sonavel";
  ::umask(022);
  // Two folder levels are missing here, so the first write has to create them. The umask set above
  // would allow 0755 folders and 0644 files; the exact modes below show that the marker asks for
  // less.
  lastContent m(sub / kLastContentFile);
  m.observe(kT0, Playing("st_1"));
  ASSERT_TRUE(fs::exists(sub / kLastContentFile));
  EXPECT_EQ(Mode(sub), 0700u);
  EXPECT_EQ(Mode(sub / kLastContentFile), 0600u);

  // A file another program loosened is private again after the next write.
  fs::permissions(sub / kLastContentFile, fs::perms(0644));
  // An episode after a station, because only a changed record causes a write. The new file takes
  // the place of the loosened one, and its own mode comes with it.
  m.observe(kT0, Playing("", ContentKind::kEpisode, "E1"));
  EXPECT_EQ(Mode(sub / kLastContentFile), 0600u);
  EXPECT_THAT(Names(sub), ElementsAre(std::string(kLastContentFile)));
}

// Lets each step of the replacement fail in turn: writing, flushing and renaming. Each time the
// old file must stay byte for byte the same and the temporary file must be gone.
TEST_F(LastContentTest, AFailedWriteKeepsTheRecordBefore) {
  const fs::path p = dir_ / kLastContentFile;
  const std::string before = R"({"kind":"episode","key":"E0","at":1})";
  struct Case {
    std::string name;
    std::function<void(base::files::Ops&)> fail;
  };
  const std::vector<Case> cases = {
      {"the disk is full",
       [](base::files::Ops& o) {
         o.write = [](int, const void*, size_t) -> ssize_t {
           errno = ENOSPC;
           return -1;
         };
       }},
      {"the flush fails",
       [](base::files::Ops& o) {
         o.fsync = [](int) {
           errno = EIO;
           return -1;
         };
       }},
      {"the rename fails",
       [](base::files::Ops& o) {
         o.renameat = [](int, const char*, int, const char*) {
           errno = EIO;
           return -1;
         };
       }},
      {"a short write, then full",
       [](base::files::Ops& o) {
         // The first call really writes up to 5 bytes and the later ones fail, so the temporary
         // file holds a torn record when the error comes. The counter is shared because it must
         // outlive this setup function and be common to all copies of the callback.
         auto n = std::make_shared<int>(0);
         o.write = [n](int fd, const void* b, size_t len) -> ssize_t {
           if ((*n)++ == 0) return ::write(fd, b, std::min<size_t>(len, 5));
           errno = ENOSPC;
           return -1;
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Put(p, before);
    base::files::Ops ops;
    c.fail(ops);
    // A new marker for each case: it has written nothing yet, so it takes the station as a change
    // and does try to write, whatever the file says.
    lastContent m(p, &ops);
    m.observe(kT0, Playing("st_1"));
    EXPECT_EQ(Slurp(p), before);
    EXPECT_EQ(m.load(), (lastContentRecord{"episode", "E0", 1}));
    EXPECT_THAT(Names(dir_), ElementsAre(std::string(kLastContentFile)));  // no temporary left
  }
}

TEST_F(LastContentTest, AFolderThatCannotBeMadeWritesNothing) {
  // A plain file stands where the folder should be, so the folder cannot be created. The failure
  // must touch neither that file nor the caller.
  Put(dir_ / "notafolder", "x");
  lastContent m(dir_ / "notafolder" / kLastContentFile);
  m.observe(kT0, Playing("st_1"));  // ignored, no crash
  EXPECT_EQ(Slurp(dir_ / "notafolder"), "x");
  EXPECT_EQ(m.load(), std::nullopt);
}

// ---- the glue ----

// A store with only the settings: the last-station memory is off.
class SettingsOnly final : public Store {
 public:
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
  std::map<std::string, std::string> Settings() override { return {}; }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
};

// Stands in for the account-sync port and notes each call in order. Durations are noted in whole
// milliseconds, so 300ms reads "FlushNow 300".
class RecordingPort final : public lastStationSync {
 public:
  void FlushNow(base::Duration d) override {
    calls.push_back("FlushNow " + std::to_string(d / 1ms));
  }
  void NotifyLocalChange() override { calls.push_back("Notify"); }
  std::vector<std::string> calls;
};

// Runs the glue over a real library in the test's folder. Time moves only through clock_.Advance,
// and store work goes through q_, so a test calls q_.Flush() before it looks at the result.
class LastStationTest : public LastContentTest {
 protected:
  void SetUp() override {
    LastContentTest::SetUp();
    library::Opened opened = library::Open(dir_ / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    lib_ = std::shared_ptr<library::Store>(std::move(opened.store));
    store_ = NewLibraryStore(lib_);
  }
  // The port callback reads port_ on each call, so a test can swap or clear the port after the
  // glue was made. It captures the fixture, which therefore has to outlive the glue; the tests
  // keep the glue in a local variable.
  std::unique_ptr<lastStationGlue> Glue(std::shared_ptr<Store> s) {
    return newLastStationGlue(
        std::move(s), q_, [this] { return port_; }, accountsync::ClockAfter(clock_));
  }

  base::FakeClock clock_;
  writeQueue q_;
  std::shared_ptr<RecordingPort> port_ = std::make_shared<RecordingPort>();
  // Two views of the same library: the tests set and check the station through lib_, while the
  // code under test gets store_.
  std::shared_ptr<library::Store> lib_;
  std::shared_ptr<Store> store_;
};

TEST_F(LastStationTest, AStoreWithoutTheOperationsSwitchesTheFeatureOff) {
  // Both a store without the operations and no store at all give a null glue, so whoever makes one
  // has to check for null.
  EXPECT_EQ(Glue(std::make_shared<SettingsOnly>()), nullptr);
  EXPECT_EQ(Glue(nullptr), nullptr);
  SettingsOnly s;
  int calls = 0;
  EXPECT_FALSE(
      restoreLastStation(&s, {.restore = [&](const std::string&) { return ++calls, true; }}));
  EXPECT_EQ(calls, 0);
}

TEST_F(LastStationTest, ThePlayingStationBecomesTheDevicesLastStationAtOnce) {
  auto g = Glue(store_);
  ASSERT_NE(g, nullptr);
  g->Observe("st_1", true);
  q_.Flush();
  EXPECT_EQ(lib_->LastStation(), "st_1");
  clock_.Advance(10s);
  g->Observe("st_2", true);
  q_.Flush();
  EXPECT_EQ(lib_->LastStation(), "st_2");
  // Neither a pause nor an empty station may clear what is stored: st_2 has to survive both.
  g->Observe("st_2", false);  // paused
  g->Observe("", false);
  q_.Flush();
  EXPECT_EQ(lib_->LastStation(), "st_2");

  EXPECT_THAT(port_->calls, IsEmpty());  // nothing was listened to for 30 s

  // 30 s of st_3 queue it and wake the sync engine; the quit queues it again
  // (the account has not confirmed it) and wakes it once more.
  g->Observe("st_3", true);
  // One second more than the dwell of 30 s, so the timer has certainly run out for st_3.
  clock_.Advance(31s);
  q_.Flush();
  EXPECT_THAT(port_->calls, ElementsAre("Notify"));
  g->Quit();
  q_.Flush();
  EXPECT_EQ(lib_->LastStation(), "st_3");
  EXPECT_THAT(port_->calls, ElementsAre("Notify", "Notify"));

  // The flush at quit goes to the port of that moment.
  g->sync([](lastStationSync& p) { p.FlushNow(300ms); });
  EXPECT_THAT(port_->calls, ElementsAre("Notify", "Notify", "FlushNow 300"));
  // With no port the callback must not be called, as it would get a reference to nothing.
  port_ = nullptr;
  g->sync([](lastStationSync& p) { p.FlushNow(300ms); });
}

// The watcher's account side, over a store that accepts the queueing.
class AccountStore final : public Store, public accountsync::LastStationStore {
 public:
  base::Result<void> SetSetting(std::string_view, std::string_view) override { return {}; }
  std::map<std::string, std::string> Settings() override { return {}; }
  std::vector<library::EQPreset> EQPresets() override { return {}; }
  std::optional<std::string> ConfirmedLastStation() override { return confirmed; }
  // Queueing for the account and storing on the device are noted under different words in one
  // list, so a test can check their order too.
  base::Result<void> QueueLastStation(std::string_view s) override {
    calls.push_back("queue " + std::string(s));
    return {};
  }
  base::Result<void> SetLastStation(std::string_view s) override {
    calls.push_back("set " + std::string(s));
    return {};
  }
  // What the account is said to have confirmed. Empty means nothing yet, in which case a quit
  // queues the station last seen.
  std::optional<std::string> confirmed;
  std::vector<std::string> calls;
};

TEST_F(LastStationTest, OnlyAStationListenedToFor30sIsQueuedForTheAccount) {
  auto s = std::make_shared<AccountStore>();
  auto g = Glue(s);
  ASSERT_NE(g, nullptr);
  // A plays from 0 to 10 s and never reaches the dwell. B starts at 10 s, is due at 40 s, and the
  // clock stops at 50 s, so only B is queued, and only once.
  g->Observe("A", true);
  clock_.Advance(10s);
  g->Observe("B", true);
  clock_.Advance(40s);
  q_.Flush();
  EXPECT_THAT(s->calls, ElementsAre("set A", "set B", "queue B"));
  EXPECT_THAT(port_->calls, ElementsAre("Notify"));

  // Quitting 10 s into C queues C, unless the account already has it.
  g->Observe("C", true);
  clock_.Advance(10s);
  g->Quit();
  q_.Flush();
  EXPECT_THAT(s->calls, ElementsAre("set A", "set B", "queue B", "set C", "queue C"));
  EXPECT_THAT(port_->calls, ElementsAre("Notify", "Notify"));

  // The account already has D when the second glue starts. The device still stores D, but the quit
  // has nothing to queue.
  s->calls.clear();
  s->confirmed = "D";
  auto g2 = Glue(s);
  g2->Observe("D", true);
  g2->Quit();
  q_.Flush();
  EXPECT_THAT(s->calls, ElementsAre("set D"));
}

// ---- the restore at start ----

TEST_F(LastStationTest, RestoresTheStoredStationWithTheRecentOnes) {
  struct Case {
    std::string name;
    std::string stored;  // empty: none
    bool episodeLeads, restorable;
    std::vector<std::string> kept;
    bool restored;
  };
  // The order matters because the library is shared by the cases: the one without a last station
  // has to run before any station is stored. The stored station comes first in the kept rows,
  // ahead of the recent ones. The rows are kept even if preparing then fails, but not when an
  // episode leads.
  const std::vector<Case> cases = {
      {"no last station", "", false, true, {}, false},
      {"an episode leads", "st_1", true, true, {}, false},
      {"restored", "st_1", false, true, {"st_1", "st_9", "st_8"}, true},
      {"taken down or unknown", "st_gone", false, false, {"st_gone", "st_9", "st_8"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.stored.empty()) {
      ASSERT_TRUE(lib_->SetLastStation(c.stored));
    }
    std::vector<std::string> kept, prepared;
    int refreshes = 0;
    bool got = restoreLastStation(
        store_.get(), {.episodeLeads = [&] { return c.episodeLeads; },
                       .recentIDs =
                           [] {
                             return std::vector<std::string>{"st_9", "st_8"};
                           },
                       .keepRows = [&](const std::vector<std::string>& ids) { kept = ids; },
                       .restore =
                           [&](const std::string& id) {
                             prepared.push_back(id);
                             return c.restorable;
                           },
                       .restored = [&] { ++refreshes; }});
    EXPECT_EQ(got, c.restored);
    EXPECT_EQ(kept, c.kept);
    // The refresh belongs to a success only: one call when the station was prepared, none
    // otherwise.
    EXPECT_EQ(refreshes, c.restored ? 1 : 0);
  }
}

TEST_F(LastStationTest, AnAppThatCannotPrepareLeavesNothingAndNoRefresh) {
  ASSERT_TRUE(lib_->SetLastStation("st_1"));
  // The station is stored and in the catalog, so the player is the only reason for the restore to
  // fail.
  auto player = std::make_shared<testfakes::FakePlayer>();  // no paused preparation
  auto a = app::App::New({testfakes::St("st_1", "One")}, player);
  auto s = New(*a, {WithClock(clock_)});
  s->Store = store_;
  EXPECT_FALSE(RestoreLastStation(*s, *a));
  EXPECT_THAT(player->Calls(), IsEmpty());
  EXPECT_EQ(a->Model().Playback.StationID, "");
  EXPECT_FALSE(clock_.AdvanceToNextTimer());  // no refresh poked
  // The shell was built over the App, so it goes first, while the App is still there.
  s.reset();
  a->Quit();
}

}  // namespace
}  // namespace sonavel::shell
