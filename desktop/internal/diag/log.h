// The session's diagnostic log: every subsystem hands it events, and one
// writer task collapses repeats, limits the rate to 50 events a second,
// numbers the events, keeps the last 2000 in memory and appends them as
// JSON lines to rotating files (logfiles.h).
//
//   // The shell's diagnostic session, once per run:
//   std::shared_ptr<diag::Log> log = diag::Log::Open(dir, diag::NewSID());
//   diag::SetDefault(log);
//   ...
//   log->Emit(diag::SessionEnd("quit"));
//   log->Flush();
//   log->Close();
//   diag::SetDefault(nullptr);
//
//   // Everyone else:
//   diag::Emit(diag::Power("suspend"));
//
// Emit never blocks and never fails: it takes no lock, stamps the event
// (time, milliseconds since Open, session ID) and puts it into a lock-free
// queue of 4096 events. Events lost to a full queue or to the rate limit
// are counted and reported by one "log_dropped" event before the next line;
// disk failures make the log run in memory for at least 30 s and are
// counted by "log_disk_error" events kept in memory only. Debug events are
// neither written nor counted. Events that break the catalog are dropped
// without a trace.
//
// Once a second (a timer on the log's clock, run on the clock's thread; on
// a base::FakeClock inside Advance) an event held back for collapsing for a
// second or more is written and the file buffer handed to the system.
// Nothing forces lines to the disk except emitSync.
//
// Threads: Emit from any thread at any time. Flush, Close, Snapshot,
// CurrentFile, Delete and ReportEvents from any thread except the writer
// task (the hook) itself. The log's mutex is private; callbacks (the hook)
// run without it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/ring.h"
#include "diag/crashes.h"
#include "diag/event.h"
#include "diag/logfiles.h"
#include "diag/report.h"

namespace sonavel::diag {

namespace internal {
struct TickState;
}  // namespace internal

// A new session ID: 16 bytes from the system's cryptographic random source
// as 32 lower-case hex digits.
std::string NewSID();

// The log folder for this user (logfiles.h `logDir` with the process
// environment and home folder). Errors: ErrNoLogDir.
base::Result<std::filesystem::path> DefaultDir();

class Log {
 public:
  // Runs on the writer task before it handles each event (tests use it to
  // hold the writer).
  using Hook = std::function<void(const Event&)>;

  static constexpr size_t kQueue = 4096;
  static constexpr size_t kRing = 2000;
  static constexpr int kPerSecond = 50;

  // Opens a log and starts its writer task; never fails. An empty `dir`
  // means DefaultDir(); when that fails too the log runs in memory only,
  // beginning with a "log_disk_error" event. An empty `sid`, or one that is
  // not 32 lower-case hex digits, means NewSID(): read the one in use with
  // SID().
  // `clock` (the system clock when null) stamps events, names files and
  // drives the one-second ticker; it must outlive the log.
  static std::shared_ptr<Log> Open(std::filesystem::path dir, std::string sid,
                                   base::Clock* clock = nullptr, Hook hook = {});
  // Closes the log.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  const std::string& SID() const noexcept { return sid_; }
  // The clock the log stamps with.
  base::Clock& LogClock() const noexcept { return clock_; }
  const std::filesystem::path& Dir() const noexcept { return dir_; }
  // The newest log file this log has opened (kept after it is closed);
  // empty before the first.
  std::string CurrentFile() const;

  // Hands an event over and returns at once.
  void Emit(Event e);
  // Returns once every event queued before the call is handled, the held
  // back and "log_dropped" events written and the file buffer handed to
  // the system. Nothing to do after Close.
  void Flush();
  // Stops the writer after it has taken everything queued and closes the
  // file; the error of that last flush and close. A second call returns
  // no error.
  base::Result<void> Close();

  // The events in memory, oldest first.
  std::vector<Event> Snapshot() const;

  // The crash folder beside this log's files, on this log's clock.
  diag::Crashes Crashes() const;

  // Deletes the diagnostic data: the memory ring, every log file, and every
  // regular file of the crash folder except the run marker and this
  // session's fatal file. The next event opens a new file. All errors
  // (other than missing files or folders) joined.
  base::Result<void> Delete();

  // The events for a report of session `sid` (empty: every session): the
  // log files read back after a flush, or the memory ring when the disk has
  // failed or the files hold nothing. Never fails.
  LoggedEvents ReportEvents(std::string_view sid);

  // Writes one event to the file at once and forces it to disk, bypassing
  // the queue, the collapsing and the rate limit: the crash path. Waits at
  // most 2 s (real time) for the log's mutex, and gives up at once when the
  // calling thread holds it already.
  void emitSync(Event e);

 private:
  friend struct LogTestPeer;

  // A mutex that knows which thread holds it, so the crash path never
  // locks it twice from one thread.
  class OwnedMutex {
   public:
    void lock() {
      m_.lock();
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    bool try_lock() {
      if (!m_.try_lock()) return false;
      owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
      return true;
    }
    void unlock() {
      owner_.store(std::thread::id(), std::memory_order_relaxed);
      m_.unlock();
    }
    bool HeldByMe() const {
      return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
    }

   private:
    std::mutex m_;
    std::atomic<std::thread::id> owner_{};
  };

  Log(std::filesystem::path dir, std::string sid, base::Clock& clock, Hook hook);

  void Run();
  void Wake();
  void Drain();
  bool ServeFlush();
  // The ticker's work; true while it has more to do (see TickState).
  bool OnTick();
  // Arms the ticker when it rests (the writer, after each event).
  void armTick();
  void Stamp(Event& e) const;
  int64_t MonoMillis() const;

  // Under mu_.
  void handle(Event e);
  void writePending();
  void writeLine(Event e);
  void writeDropped();
  void put(Event e, bool disk);
  void flushFiles();
  void diskFail();

  const std::filesystem::path dir_;  // immutable
  const std::string sid_;            // immutable
  base::Clock& clock_;
  const base::WallTime startWall_;  // immutable
  const base::MonoTime startMono_;  // immutable
  const Hook hook_;                 // immutable; writer task only

  std::unique_ptr<base::Ring<Event>> q_;       // lock-free; producers and the writer
  std::atomic<uint32_t> wake_{0};              // bumped to wake the writer
  std::atomic<bool> sleeping_{false};          // the writer waits on wake_
  std::atomic<bool> stop_{false};              // set once by Close
  std::atomic<bool> closed_{false};            // set by Close; Emit and Flush test it
  std::atomic<uint64_t> dropped_{0};           // losses since the last "log_dropped"
  std::atomic<uint64_t> handled_{0};           // events the writer has taken (tests)
  std::shared_ptr<internal::TickState> tick_;  // the one-second ticker

  std::mutex flushMu_;  // guards the four below
  std::condition_variable flushCv_;
  uint64_t flushAsked_ = 0;
  uint64_t flushServed_ = 0;
  bool done_ = false;        // the writer task has ended
  bool stopCalled_ = false;  // Close ran its stop step

  mutable OwnedMutex mu_;  // guards every field below
  fileRing files_;
  std::optional<Event> pending_;
  uint64_t seq_ = 0;
  int64_t bucket_ = 0;
  int bucketN_ = 0;
  std::vector<Event> ring_;  // grows to kRing, then oldest overwritten
  size_t ringHead_ = 0;
  size_t ringLen_ = 0;
  bool diskFailed_ = false;
  uint64_t diskErrors_ = 0;
  base::MonoTime diskAt_{};
};

// Publishes `log` as the process-wide default (null clears it). The
// previous default is released once no Emit still uses it.
void SetDefault(std::shared_ptr<Log> log);
// The process-wide default log, or null.
std::shared_ptr<Log> Default();

// Emit of the default log; nothing when none is set. The event sink every
// component receives.
void Emit(Event e);

}  // namespace sonavel::diag
