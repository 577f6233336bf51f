#include "diag/log.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "diag/builders.h"
#include "diag/crash_internal.h"
#include "diag/test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::diag {

// Reaches into the log for what tests must see or hold.
struct LogTestPeer {
  static void HoldLock(Log& log) { log.mu_.lock(); }
  static void ReleaseLock(Log& log) { log.mu_.unlock(); }
  static uint64_t Handled(const Log& log) { return log.handled_.load(); }
};

namespace {

namespace fs = std::filesystem;
using sonavel::testing::IsOk;
using sonavel::testing::TempDir;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::SizeIs;

const std::string kSID = "0123456789abcdef0123456789abcdef";

// A distinct event per number.
Event Nth(int64_t n) { return Metadata(0, n, {}, "", ""); }

// Waits (30 s at most, a safety net) until the writer has handled `n`
// events, so a test can move the clock knowing where the writer stands.
void WaitHandled(const Log& log, uint64_t n) {
  auto deadline = std::chrono::steady_clock::now() + seconds(30);
  while (LogTestPeer::Handled(log) < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_GE(LogTestPeer::Handled(log), n);
}

std::vector<Event> FileEvents(const fs::path& dir) {
  auto got = LogEvents(dir, "");
  if (!got.has_value() && base::Is(got.error(), base::files::ErrNotExist)) return {};
  EXPECT_THAT(got, IsOk());
  if (!got.has_value()) return {};
  EXPECT_EQ(got->unreadable, 0);
  return got->events;
}

std::vector<std::string> Kinds(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.Ev);
  return out;
}

int64_t Count(const Event& e) { return std::get<int64_t>(*e.Attr("count")); }

class LogTest : public ::testing::Test {
 protected:
  std::shared_ptr<Log> Open(Log::Hook hook = {}) {
    return Log::Open(dir(), kSID, &clock_, std::move(hook));
  }
  fs::path dir() const { return tmp_ / "logs"; }
  // Emits and waits until the writer has handled it (a flush would write
  // the held-back event, which these tests must not do).
  static void EmitAndWait(Log& log, Event e) {
    uint64_t want = LogTestPeer::Handled(log) + 1;
    log.Emit(std::move(e));
    WaitHandled(log, want);
  }

  TempDir tmp_;
  base::FakeClock clock_;
};

TEST_F(LogTest, CollapsesEqualEventsWithinASecond) {
  struct Case {
    std::vector<int> at;               // ms of each equal event
    std::vector<int64_t> wantRepeats;  // Repeat of each line
  } cases[] = {
      {{0, 100, 200, 300, 400}, {5}},
      {{0, 1000}, {0, 0}},  // a single event writes no "repeat": reads back as 0
      {{0, 600, 1200}, {2, 0}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    base::FakeClock clock;
    auto log = Log::Open(tmp / "logs", kSID, &clock);
    int prev = 0;
    for (int at : c.at) {
      clock.Advance(milliseconds(at - prev));
      prev = at;
      EmitAndWait(*log, Power("suspend"));
    }
    ASSERT_THAT(log->Close(), IsOk());
    std::vector<int64_t> repeats;
    for (const Event& e : FileEvents(tmp / "logs")) repeats.push_back(e.Repeat);
    EXPECT_EQ(repeats, c.wantRepeats) << c.at.size() << " events";
  }
}

TEST_F(LogTest, TickerWritesAnIsolatedEvent) {
  auto log = Open();
  EmitAndWait(*log, Power("resume"));
  EXPECT_THAT(FileEvents(dir()), SizeIs(0));
  clock_.Advance(seconds(1));  // the ticker runs here, on this thread
  EXPECT_THAT(Kinds(FileEvents(dir())), ElementsAre("power"));
}

// With nothing held back and nothing buffered the ticker rests; the next
// event arms it, and its line reaches the file a second later as before.
TEST_F(LogTest, AQuietLogRestsItsTickerUntilTheNextEvent) {
  auto log = Open();
  clock_.Advance(seconds(1));  // the first tick finds nothing to do
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(seconds(30));
  EmitAndWait(*log, Power("resume"));
  ASSERT_EQ(clock_.PendingTimers(), 1u);
  EXPECT_EQ(clock_.NextTimer(), clock_.Monotonic() + seconds(1));
  EXPECT_THAT(FileEvents(dir()), SizeIs(0));
  clock_.Advance(seconds(1));
  EXPECT_THAT(Kinds(FileEvents(dir())), ElementsAre("power"));
  EXPECT_EQ(clock_.PendingTimers(), 0u);
}

TEST_F(LogTest, RateLimitCountsLossesBeforeTheNextLine) {
  auto log = Open();
  for (int i = 0; i < 60; ++i) log->Emit(Nth(i));
  WaitHandled(*log, 60);
  clock_.Advance(seconds(1));  // writes the 50th, held back
  EXPECT_THAT(FileEvents(dir()), SizeIs(50));
  EmitAndWait(*log, Power("resume"));
  log->Flush();
  std::vector<Event> got = FileEvents(dir());
  ASSERT_THAT(got, SizeIs(52));
  EXPECT_EQ(got[50].Ev, "log_dropped");
  EXPECT_EQ(Count(got[50]), 10);
  EXPECT_EQ(got[51].Ev, "power");
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Seq, i);
}

TEST_F(LogTest, DebugAndInvalidEventsLeaveNoTrace) {
  auto log = Open();
  Event debug = Power("resume");
  debug.Lvl = Level::kDebug;
  log->Emit(debug);
  log->Emit(Event{.Ev = "nope"});
  log->Emit(Power("suspend"));
  log->Flush();
  std::vector<Event> got = FileEvents(dir());
  ASSERT_THAT(Kinds(got), ElementsAre("power"));
  EXPECT_EQ(got[0].Seq, 0u);
}

TEST_F(LogTest, RingKeepsTheNewest2000OldestFirst) {
  auto log = Open();
  for (int s = 0; s < 50; ++s) {
    for (int i = 0; i < 50; ++i) log->Emit(Nth(s * 50 + i));
    WaitHandled(*log, static_cast<uint64_t>(s + 1) * 50);
    clock_.Advance(seconds(1));
  }
  log->Flush();
  std::vector<Event> ring = log->Snapshot();
  ASSERT_THAT(ring, SizeIs(2000));
  for (size_t i = 0; i < ring.size(); ++i) EXPECT_EQ(ring[i].Seq, 500 + i);
}

TEST_F(LogTest, FlushWritesTheHeldBackEvent) {
  auto log = Open();
  log->Emit(Power("resume"));
  log->Flush();
  log->Emit(Power("resume"));
  log->Flush();
  std::vector<Event> got = FileEvents(dir());
  ASSERT_THAT(got, SizeIs(2));
  EXPECT_EQ(got[0].Repeat, 0);
  EXPECT_EQ(got[1].Seq, 1u);
}

TEST_F(LogTest, AfterClose) {
  auto log = Open();
  log->Emit(Power("resume"));
  ASSERT_THAT(log->Close(), IsOk());
  log->Emit(Power("suspend"));
  log->Flush();
  EXPECT_THAT(log->Close(), IsOk());
  EXPECT_THAT(Kinds(FileEvents(dir())), ElementsAre("power"));
  EXPECT_THAT(log->Snapshot(), SizeIs(1));
}

TEST_F(LogTest, WithoutAFolderTheLogLivesInMemory) {
  const char* home = std::getenv("HOME");
  std::string saved = home ? home : "";
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string savedState = state ? state : "";
  setenv("HOME", "", 1);
  unsetenv("XDG_STATE_HOME");
  auto log = Log::Open("", kSID, &clock_);
  setenv("HOME", saved.c_str(), 1);
  if (state) setenv("XDG_STATE_HOME", savedState.c_str(), 1);

  log->Emit(Power("resume"));
  log->Flush();
  std::vector<Event> ring = log->Snapshot();
  ASSERT_THAT(Kinds(ring), ElementsAre("log_disk_error", "power"));
  EXPECT_EQ(Count(ring[0]), 1);
  EXPECT_EQ(log->CurrentFile(), "");
  EXPECT_EQ(log->Dir(), fs::path());
}

TEST_F(LogTest, DiskFailureFallsBackToMemoryAndRetries) {
  tmp_.Write("logs", "a file where the folder should be");
  auto log = Open();
  log->Emit(Power("resume"));
  log->Flush();
  ASSERT_THAT(Kinds(log->Snapshot()), ElementsAre("power", "log_disk_error"));
  EXPECT_EQ(Count(log->Snapshot()[1]), 1);
  EXPECT_EQ(log->CurrentFile(), "");

  // Within 30 s nothing touches the disk, even once it is usable again.
  fs::remove(dir());
  clock_.Advance(seconds(29));
  log->Emit(Power("suspend"));
  log->Flush();
  EXPECT_FALSE(fs::exists(dir()));

  clock_.Advance(seconds(1));
  log->Emit(Power("resume"));
  log->Flush();
  std::vector<Event> got = FileEvents(dir());
  ASSERT_THAT(Kinds(got), ElementsAre("power"));
  EXPECT_EQ(got[0].Seq, 3u);  // 0 and 2 only in memory, 1 the disk error
  EXPECT_NE(log->CurrentFile(), "");
}

TEST_F(LogTest, RotatesAndPrunesUnderXdgStateHome) {
  const char* state = std::getenv("XDG_STATE_HOME");
  std::string saved = state ? state : "";
  setenv("XDG_STATE_HOME", (tmp_ / "state").c_str(), 1);
  auto log = Log::Open("", kSID, &clock_);
  if (state) {
    setenv("XDG_STATE_HOME", saved.c_str(), 1);
  } else {
    unsetenv("XDG_STATE_HOME");
  }
  fs::path logs = tmp_ / "state" / "sonavel" / "logs";
  ASSERT_EQ(log->Dir(), logs);
  // A small file from eight days ago goes at the first opening, whatever the count.
  auto old = base::timeutil::ToDateTime(clock_.Now() - seconds(8 * 86400));
  std::string oldName =
      fmt::format("sonavel-{:04}{:02}{:02}T{:02}{:02}{:02}Z-00000000.jsonl", old.date.year,
                  old.date.month, old.date.day, old.hour, old.minute, old.second);
  fs::create_directories(logs);
  std::ofstream(logs / oldName) << "{}\n";

  // About 12 MiB of lines, 20 a second.
  std::string stack(60000, 's');
  for (int s = 0; s < 10; ++s) {
    for (int i = 0; i < 20; ++i) {
      log->Emit(Event{.Ev = "panic",
                      .attrs = {attr::Text("taskName", "t" + std::to_string(s * 20 + i)),
                                attr::Text("stack", stack)}});
    }
    WaitHandled(*log, static_cast<uint64_t>(s + 1) * 20);
    clock_.Advance(seconds(1));
  }
  ASSERT_THAT(log->Close(), IsOk());

  auto files = listLogFiles(logs);
  ASSERT_THAT(files, IsOk());
  int64_t total = 0;
  for (const logFile& f : *files) {
    EXPECT_LE(f.size, 1 << 20);
    total += f.size;
    testutil::JqLines(f.path);
  }
  EXPECT_THAT(*files, SizeIs(8));
  EXPECT_FALSE(fs::exists(logs / oldName));
  EXPECT_LE(total, 8 << 20);
  struct stat st {};
  ASSERT_EQ(stat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The newest lines are all there, in order.
  std::vector<Event> got = FileEvents(logs);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Seq, 199u);
}

TEST_F(LogTest, EmitNeverWaitsForTheWriter) {
  std::latch release(1);
  std::atomic<bool> first{true};
  auto log = Open([&](const Event&) {
    if (first.exchange(false)) release.wait();
  });
  constexpr int kProducers = 8, kEach = 12500;
  auto producers = std::async(std::launch::async, [&] {
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kEach; ++i) log->Emit(Nth(p * kEach + i));
      });
    }
    for (auto& t : threads) t.join();
  });
  // The writer is stuck on its first event; the producers still finish.
  ASSERT_EQ(producers.wait_for(seconds(30)), std::future_status::ready);
  release.count_down();
  log->Flush();
  int64_t kept = 0, dropped = 0;
  for (const Event& e : FileEvents(dir())) {
    if (e.Ev == "log_dropped") {
      dropped += Count(e);
    } else {
      ++kept;
    }
  }
  EXPECT_EQ(kept, 50);  // one second of the fake clock
  EXPECT_EQ(kept + dropped, kProducers * kEach);
}

TEST_F(LogTest, UnderLoadTheRingHoldsTheNewestAndEveryLossIsCounted) {
  auto log = Open();
  constexpr int kProducers = 8, kRounds = 100, kPerRound = 125;
  // Between rounds the writer catches up (the pace of the test, not of
  // Emit) and the clock moves on a second.
  std::barrier sync(kProducers, [&]() noexcept {
    log->Flush();
    clock_.Advance(seconds(1));
  });
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kPerRound; ++i) log->Emit(Nth((r * kProducers + p) * kPerRound + i));
        sync.arrive_and_wait();
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_THAT(log->Close(), IsOk());

  std::vector<Event> ring = log->Snapshot();
  ASSERT_THAT(ring, SizeIs(2000));
  for (size_t i = 1; i < ring.size(); ++i) EXPECT_EQ(ring[i].Seq, ring[i - 1].Seq + 1);

  std::vector<Event> lines = FileEvents(dir());
  int64_t kept = 0, dropped = 0;
  std::map<int64_t, int> perSecond;
  for (const Event& e : lines) {
    if (e.Ev == "log_dropped") {
      dropped += Count(e);
    } else {
      ++kept;
      ++perSecond[e.Mono / 1000];
    }
  }
  EXPECT_EQ(kept, 50 * kRounds);
  EXPECT_EQ(kept + dropped, kProducers * kRounds * kPerRound);
  for (auto [second, n] : perSecond) EXPECT_LE(n, 50) << "second " << second;
  EXPECT_EQ(lines.back().Seq, ring.back().Seq);
  auto files = listLogFiles(dir());
  ASSERT_THAT(files, IsOk());
  for (const logFile& f : *files) testutil::JqLines(f.path);
}

TEST_F(LogTest, DeleteKeepsTheMarkerAndThisSessionsFatalFile) {
  auto log = Open();
  log->Emit(Power("resume"));
  log->Flush();
  Crashes crashes = log->Crashes();
  ASSERT_THAT(crashes.WriteMarker(kSID, "1.0.0", 1, clock_.Now()), IsOk());
  auto fatal = crashes.OpenFatal(kSID);
  ASSERT_THAT(fatal, IsOk());
  ASSERT_THAT(
      crashes.Write(
          {.Type = "panic", .SID = std::string(32, 'b'), .At = clock_.Now(), .State = "new"}),
      IsOk());
  tmp_.Write("logs/crashes/fatal-" + std::string(32, 'c') + ".txt", "x");
  fs::create_directories(crashes.Dir() / ("panic-" + std::string(32, 'd') + ".json") / "x");
  std::string before = log->CurrentFile();

  ASSERT_THAT(log->Delete(), IsOk());
  EXPECT_THAT(log->Snapshot(), SizeIs(0));
  EXPECT_THAT(*listLogFiles(dir()), SizeIs(0));
  EXPECT_TRUE(fs::exists(crashes.Dir() / "running.json"));
  EXPECT_TRUE(fs::exists(crashes.FatalPath(kSID)));
  EXPECT_FALSE(fs::exists(crashes.FatalPath(std::string(32, 'c'))));
  EXPECT_TRUE(fs::is_directory(crashes.Dir() / ("panic-" + std::string(32, 'd') + ".json")));
  EXPECT_THAT(*crashes.Records(), SizeIs(0));

  clock_.Advance(seconds(5));
  log->Emit(Power("suspend"));
  log->Flush();
  EXPECT_NE(log->CurrentFile(), before);
  EXPECT_THAT(FileEvents(dir()), SizeIs(1));
}

TEST_F(LogTest, ReportEventsFallBackToMemory) {
  auto log = Open();
  log->Emit(Power("resume"));
  LoggedEvents mine = log->ReportEvents(kSID);
  EXPECT_THAT(Kinds(mine.events), ElementsAre("power"));
  LoggedEvents other = log->ReportEvents(std::string(32, 'f'));
  EXPECT_THAT(Kinds(other.events), ElementsAre("power"));  // no file of that session
}

TEST_F(LogTest, SyncWriteGoesStraightToTheFile) {
  auto log = Open();
  EmitAndWait(*log, Power("resume"));
  log->emitSync(Panic("t", "boom", "", ""));
  // Without a flush: the held-back event first, then the panic, on disk.
  EXPECT_THAT(Kinds(FileEvents(dir())), ElementsAre("power", "panic"));
}

TEST_F(LogTest, SyncWriteNeverLocksTwiceAndGivesUpAfterTwoSeconds) {
  auto log = Open();
  LogTestPeer::HoldLock(*log);
  log->emitSync(Panic("t", "boom", "", ""));  // same thread: returns at once
  std::thread other([&] { log->emitSync(Panic("t", "late", "", "")); });
  other.join();  // about 2 s of real time
  LogTestPeer::ReleaseLock(*log);
  log->Flush();
  EXPECT_THAT(FileEvents(dir()), SizeIs(0));
}

TEST_F(LogTest, ABadSessionIDIsReplaced) {
  // Its files would never be listed, read back or pruned.
  auto log = Log::Open(dir(), "NOT-HEX", &clock_);
  EXPECT_TRUE(ValidSID(log->SID()));
  log->Emit(Power("resume"));
  log->Flush();
  EXPECT_THAT(FileEvents(dir()), SizeIs(1));
}

TEST_F(LogTest, ProcessWideDefault) {
  auto log = Open();
  Emit(Power("resume"));  // no default yet: lost
  SetDefault(log);
  EXPECT_EQ(Default(), log);
  Emit(Power("suspend"));
  SetDefault(nullptr);
  Emit(Power("resume"));
  EXPECT_EQ(Default(), nullptr);
  log->Flush();
  std::vector<Event> got = FileEvents(dir());
  ASSERT_THAT(got, SizeIs(1));
  EXPECT_EQ(std::get<std::string>(*got[0].Attr("state")), "suspend");
}

// The reader of the hand-over test below: it stops once, after reading the
// epoch and before counting itself; and it notes when SetDefault waits.
namespace handover {
std::latch* readerStopped;
std::latch* readerGo;
std::atomic<bool> stopped{false};
std::atomic<bool> setterWaits{false};
void Step(internal::DefaultStep s) {
  if (s == internal::DefaultStep::kSetterWaiting) {
    setterWaits = true;
  } else if (!stopped.exchange(true)) {
    readerStopped->count_down();
    readerGo->wait();
  }
}
}  // namespace handover

TEST_F(LogTest, HandingOverTheDefaultWaitsForAReaderThatCountedItselfLate) {
  // A reader reads the epoch, SetDefault(log) runs to its end, then the
  // reader counts itself and takes `log`: the next SetDefault, which lets
  // `log` go, must wait until that reader is done with it.
  auto log = Open();
  std::latch stopped(1), go(1), inside(1);
  handover::readerStopped = &stopped;
  handover::readerGo = &go;
  internal::SetDefaultStepHook(handover::Step);
  std::atomic<bool> setterDone{false};
  bool doneWhileInside = true;
  std::thread reader([&] {
    internal::WithDefaultLog([&](Log&) {
      inside.count_down();
      while (!setterDone && !handover::setterWaits) std::this_thread::yield();
      doneWhileInside = setterDone;
    });
  });
  stopped.wait();
  SetDefault(log);
  go.count_down();
  inside.wait();
  std::thread setter([&] {
    SetDefault(nullptr);
    setterDone = true;
  });
  reader.join();
  setter.join();
  internal::SetDefaultStepHook(nullptr);
  EXPECT_FALSE(doneWhileInside);
}

}  // namespace
}  // namespace sonavel::diag
