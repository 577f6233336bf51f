#include "diag/log.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "diag/builders.h"
#include "diag/crash_internal.h"
#include "diag/fatal.h"
#include "diag/task.h"

namespace sonavel::diag {
namespace internal {

// The ticker's link to its log, cut when the log closes so that a timer
// that fires late touches nothing.
//
// The ticker runs only while it has something to do: a held-back event to
// write once it is a second old, or lines in the buffer to hand to the
// system. A tick that leaves neither rests it; the next event the writer
// takes arms it again, a second ahead, so a line still reaches the system
// within a second and a quiet program is not woken every second for nothing.
struct TickState {
  std::mutex mu;
  Log* log = nullptr;  // guarded by mu
  base::Timer timer;   // guarded by mu
  bool armed = false;  // guarded by mu: the timer is pending or running
};

}  // namespace internal

namespace {

namespace files = base::files;
namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kTick = seconds(1);
constexpr auto kCollapse = 1000;  // ms
constexpr auto kDiskRetry = seconds(30);
constexpr auto kSyncWait = seconds(2);
constexpr auto kSyncPoll = milliseconds(5);

int64_t ClampCount(uint64_t n) {
  return n > static_cast<uint64_t>(9007199254740991) ? 9007199254740991 : static_cast<int64_t>(n);
}

// Equal for collapsing: everything but the stamps, the sequence and the
// repeat count.
bool sameEvent(const Event& a, const Event& b) {
  return a.Ev == b.Ev && a.Lvl == b.Lvl && a.Code == b.Code && a.hasGen == b.hasGen &&
         a.gen == b.gen && a.attrs == b.attrs;
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string NewSID() {
  std::vector<uint8_t> b(16);
  if (!base::crypto::RandomFill(b).has_value()) {
    // The system's random source failed; a session ID need not be secret,
    // only unlikely to repeat.
    std::random_device rd;
    for (auto& x : b) x = static_cast<uint8_t>(rd());
  }
  return base::HexEncode(b);
}

base::Result<fs::path> DefaultDir() {
  auto home = files::HomeDir();
  return logDir(Getenv, home.has_value() ? home->string() : std::string());
}

Log::Log(fs::path dir, std::string sid, base::Clock& clock, Hook hook)
    : dir_(std::move(dir)),
      sid_(std::move(sid)),
      clock_(clock),
      startWall_(clock.Now()),
      startMono_(clock.Monotonic()),
      hook_(std::move(hook)),
      q_(std::make_unique<base::Ring<Event>>(kQueue)),
      tick_(std::make_shared<internal::TickState>()) {
  files_ = fileRing(dir_, sid_.substr(0, 8), [&clock] { return clock.Now(); });
}

std::shared_ptr<Log> Log::Open(fs::path dir, std::string sid, base::Clock* clock, Hook hook) {
  base::Clock& c = clock != nullptr ? *clock : base::SystemClock();
  // A session ID that is not 32 lower-case hex digits would name files that
  // are never listed, read back or pruned: the folder would only grow.
  if (!ValidSID(sid)) sid = NewSID();
  if (dir.empty()) {
    if (auto d = DefaultDir(); d.has_value()) dir = *d;
  }
  std::shared_ptr<Log> log(new Log(std::move(dir), std::move(sid), c, std::move(hook)));
  if (log->dir_.empty()) {
    std::scoped_lock lock(log->mu_);
    log->diskFail();
  }
  {
    std::scoped_lock lock(log->tick_->mu);
    log->tick_->log = log.get();
    log->tick_->armed = true;
    log->tick_->timer = c.AfterFunc(kTick, [t = log->tick_] {
      std::scoped_lock l(t->mu);
      if (t->log == nullptr) return;
      if (t->log->OnTick()) {
        t->timer.Reset(kTick);
      } else {
        t->armed = false;
      }
    });
  }
  Log* raw = log.get();
  StartTask("diag.logWriter", [raw] { raw->Run(); });
  return log;
}

Log::~Log() { base::Ignore(Close()); }

std::string Log::CurrentFile() const {
  std::scoped_lock lock(mu_);
  return files_.name();
}

int64_t Log::MonoMillis() const {
  return std::chrono::duration_cast<milliseconds>(clock_.Monotonic() - startMono_).count();
}

void Log::Stamp(Event& e) const {
  e.T = clock_.Now();
  e.Mono = MonoMillis();
  e.SID = sid_;
}

void Log::Wake() {
  wake_.fetch_add(1, std::memory_order_release);
  wake_.notify_one();
}

void Log::Emit(Event e) {
  if (closed_.load(std::memory_order_acquire) || e.Lvl == Level::kDebug) return;
  Stamp(e);
  if (!q_->TryPush(e)) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Only a sleeping writer needs the wake-up (and its system call); the
  // fence pairs with the writer's before it goes to sleep.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (sleeping_.load(std::memory_order_relaxed)) Wake();
}

void Log::Drain() {
  Event e;
  while (q_->TryPop(e)) {
    handle(std::move(e));
    // Before the event counts as handled: who waited for that may move the
    // clock and expect the tick.
    armTick();
    handled_.fetch_add(1, std::memory_order_release);
  }
}

void Log::armTick() {
  std::scoped_lock l(tick_->mu);
  if (tick_->armed || tick_->log == nullptr) return;
  tick_->armed = true;
  tick_->timer.Reset(kTick);
}

bool Log::ServeFlush() {
  uint64_t asked;
  {
    std::scoped_lock l(flushMu_);
    asked = flushAsked_;
    if (asked == flushServed_) return false;
  }
  Drain();
  {
    std::scoped_lock lock(mu_);
    writePending();
    writeDropped();
    flushFiles();
  }
  std::scoped_lock l(flushMu_);
  flushServed_ = asked;
  flushCv_.notify_all();
  return true;
}

void Log::Run() {
  for (;;) {
    uint32_t seen = wake_.load(std::memory_order_acquire);
    Drain();
    ServeFlush();
    if (stop_.load(std::memory_order_acquire)) break;
    sleeping_.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!q_->Ready()) wake_.wait(seen, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
  }
  Drain();
  {
    std::scoped_lock lock(mu_);
    writePending();
    writeDropped();
    flushFiles();
  }
  std::scoped_lock l(flushMu_);
  done_ = true;
  flushCv_.notify_all();
}

bool Log::OnTick() {
  std::scoped_lock lock(mu_);
  if (pending_ && MonoMillis() - pending_->Mono >= kCollapse) {
    Event e = std::move(*pending_);
    pending_.reset();
    writeLine(std::move(e));
  }
  flushFiles();
  // The buffer is empty now; a held-back event still needs the next tick.
  return pending_.has_value();
}

void Log::Flush() {
  if (closed_.load(std::memory_order_acquire)) return;
  std::unique_lock l(flushMu_);
  if (done_) return;
  uint64_t mine = ++flushAsked_;
  l.unlock();
  Wake();
  l.lock();
  flushCv_.wait(l, [&] { return flushServed_ >= mine || done_; });
}

base::Result<void> Log::Close() {
  {
    std::unique_lock l(flushMu_);
    bool first = !stopCalled_;
    stopCalled_ = true;
    if (first) {
      closed_.store(true, std::memory_order_release);
      stop_.store(true, std::memory_order_release);
      l.unlock();
      Wake();
      l.lock();
    }
    flushCv_.wait(l, [&] { return done_; });
    if (!first) return base::Ok();
  }
  {
    std::scoped_lock t(tick_->mu);
    tick_->log = nullptr;
    tick_->timer.Stop();
    tick_->timer = base::Timer();  // the callback holds the state; let both go
  }
  std::scoped_lock lock(mu_);
  return files_.close();
}

std::vector<Event> Log::Snapshot() const {
  std::scoped_lock lock(mu_);
  std::vector<Event> out;
  out.reserve(ringLen_);
  for (size_t i = 0; i < ringLen_; ++i) out.push_back(ring_[(ringHead_ + i) % kRing]);
  return out;
}

diag::Crashes Log::Crashes() const { return diag::Crashes(dir_, &clock_); }

// ---- under mu_ ----

void Log::handle(Event e) {
  if (hook_) hook_(e);
  std::scoped_lock lock(mu_);
  if (pending_ && sameEvent(*pending_, e) && e.Mono - pending_->Mono < kCollapse) {
    ++pending_->Repeat;
    return;
  }
  writePending();
  int64_t bucket = e.Mono / 1000;
  if (bucket != bucket_) {
    bucket_ = bucket;
    bucketN_ = 0;
  }
  if (bucketN_ == kPerSecond) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  ++bucketN_;
  e.Repeat = 1;
  pending_ = std::move(e);
}

void Log::writePending() {
  if (!pending_) return;
  Event e = std::move(*pending_);
  pending_.reset();
  writeLine(std::move(e));
}

void Log::writeLine(Event e) {
  writeDropped();
  put(std::move(e), true);
}

void Log::writeDropped() {
  uint64_t n = dropped_.exchange(0, std::memory_order_relaxed);
  if (n == 0) return;
  Event e = LogDropped(static_cast<uint64_t>(ClampCount(n)));
  Stamp(e);
  put(std::move(e), true);
}

void Log::put(Event e, bool disk) {
  e.Seq = seq_;
  std::string line;
  if (!e.appendJSON(line).has_value()) return;
  ++seq_;
  // The ring grows as events come: a quiet session keeps a few, not room
  // for all of them.
  size_t at = (ringHead_ + ringLen_) % kRing;
  if (at == ring_.size()) {
    if (ring_.size() == ring_.capacity()) {
      ring_.reserve(std::min(kRing, std::max<size_t>(64, 2 * ring_.capacity())));
    }
    ring_.push_back(std::move(e));
  } else {
    ring_[at] = std::move(e);
  }
  if (ringLen_ == kRing) {
    ringHead_ = (ringHead_ + 1) % kRing;
  } else {
    ++ringLen_;
  }
  if (!disk) return;
  if (diskFailed_ && clock_.Monotonic() - diskAt_ >= kDiskRetry) diskFailed_ = false;
  if (!diskFailed_ && !files_.write(line).has_value()) diskFail();
}

void Log::flushFiles() {
  if (diskFailed_ || !files_.isOpen()) return;
  if (!files_.flush().has_value()) diskFail();
}

void Log::diskFail() {
  base::Ignore(files_.close());
  diskFailed_ = true;
  diskAt_ = clock_.Monotonic();
  ++diskErrors_;
  Event e = LogDiskError(static_cast<uint64_t>(ClampCount(diskErrors_)));
  Stamp(e);
  put(std::move(e), false);
}

void Log::emitSync(Event e) {
  if (mu_.HeldByMe()) return;  // a failure inside the log's own locked code
  auto deadline = std::chrono::steady_clock::now() + kSyncWait;
  while (!mu_.try_lock()) {
    if (std::chrono::steady_clock::now() >= deadline) return;
    std::this_thread::sleep_for(kSyncPoll);
  }
  std::scoped_lock lock(std::adopt_lock, mu_);
  Stamp(e);
  writePending();
  writeLine(std::move(e));
  if (!diskFailed_) base::Ignore(files_.sync());
}

base::Result<void> Log::Delete() {
  std::scoped_lock lock(mu_);
  pending_.reset();
  std::vector<Event>().swap(ring_);
  ringHead_ = ringLen_ = 0;
  std::vector<base::Error> errs;
  if (auto r = files_.close(); !r.has_value()) errs.push_back(r.error());
  files_.clearName();

  if (auto listed = listLogFiles(dir_); listed.has_value()) {
    for (const logFile& f : *listed) {
      if (unlink(f.path.c_str()) != 0 && errno != ENOENT) {
        errs.push_back(files::SysError("remove", f.path, errno));
      }
    }
  } else if (!base::Is(listed.error(), files::ErrNotExist)) {
    errs.push_back(listed.error());
  }

  diag::Crashes crashes = Crashes();
  fs::path cdir = crashes.Dir();
  std::string ownFatal = crashes.FatalPath(sid_).filename();
  if (DIR* d = opendir(cdir.c_str())) {
    while (dirent* ent = readdir(d)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == ".." || name == "running.json" || name == ownFatal) continue;
      fs::path p = cdir / name;
      struct stat st {};
      if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (unlink(p.c_str()) != 0 && errno != ENOENT)
        errs.push_back(files::SysError("remove", p, errno));
    }
    closedir(d);
  } else if (errno != ENOENT && !cdir.empty()) {
    errs.push_back(files::SysError("open", cdir, errno));
  }
  if (base::Error e = base::JoinLines(std::move(errs))) return e;
  return base::Ok();
}

LoggedEvents Log::ReportEvents(std::string_view sid) {
  if (!closed_.load(std::memory_order_acquire)) Flush();
  bool failed;
  {
    std::scoped_lock lock(mu_);
    failed = diskFailed_;
  }
  if (!failed) {
    auto got = LogEvents(dir_, sid);
    if (got.has_value() && !got->events.empty()) return std::move(*got);
  }
  return LoggedEvents{Snapshot(), 0};
}

// ---- the process-wide default ----

namespace {

// Emit reads the default without a lock: a reader counts itself in the
// current epoch, and SetDefault lets go of a log only after every reader
// of the epoch that could still see it has left.
struct DefaultSlot {
  std::mutex mu;
  std::shared_ptr<Log> owner;  // guarded by mu
  std::atomic<Log*> current{nullptr};
  std::atomic<uint32_t> epoch{0};
  // Reader counts per epoch, spread over cache lines by thread so that
  // producers do not all bump one counter.
  struct alignas(64) Shard {
    std::atomic<int64_t> n[2] = {0, 0};
  };
  static constexpr size_t kShards = 16;
  Shard readers[kShards];

  std::atomic<int64_t>& Readers(uint32_t epoch) {
    static std::atomic<size_t> next{0};
    thread_local size_t shard = next.fetch_add(1) % kShards;
    return readers[shard].n[epoch];
  }
  int64_t Total(uint32_t epoch) {
    int64_t sum = 0;
    for (Shard& sh : readers) sum += sh.n[epoch].load();
    return sum;
  }

  // Counts the calling thread as a reader and returns its counter. The
  // epoch is read again once counted: a SetDefault that moved the epoch on
  // in between may have stopped waiting for the old one's readers already,
  // and a later SetDefault waits only for the new one's, so a reader
  // counted under a stale epoch could hold a log that is being released.
  std::atomic<int64_t>& Enter() {
    for (;;) {
      uint32_t e = epoch.load();
      Step(internal::DefaultStep::kReaderBeforeEnter);
      std::atomic<int64_t>& r = Readers(e & 1);
      r.fetch_add(1);
      if (epoch.load() == e) return r;
      r.fetch_sub(1);
    }
  }

  std::atomic<void (*)(internal::DefaultStep)> stepHook{nullptr};
  void Step(internal::DefaultStep s) {
    if (auto hook = stepHook.load(std::memory_order_relaxed)) hook(s);
  }
};

DefaultSlot& Slot() {
  static auto* slot = new DefaultSlot;  // never destroyed: tasks may emit during exit
  return *slot;
}

}  // namespace

void SetDefault(std::shared_ptr<Log> log) {
  InstallCrashHandlers();
  DefaultSlot& s = Slot();
  std::shared_ptr<Log> old;
  {
    std::scoped_lock lock(s.mu);
    s.current.store(log.get());
    uint32_t oldEpoch = s.epoch.fetch_add(1) & 1;
    while (s.Total(oldEpoch) != 0) {
      s.Step(internal::DefaultStep::kSetterWaiting);
      std::this_thread::yield();
    }
    old = std::exchange(s.owner, std::move(log));
  }
}

std::shared_ptr<Log> Default() {
  DefaultSlot& s = Slot();
  std::scoped_lock lock(s.mu);
  return s.owner;
}

namespace internal {

void WithDefaultLog(const std::function<void(Log&)>& fn) {
  DefaultSlot& s = Slot();
  std::atomic<int64_t>& readers = s.Enter();
  if (Log* log = s.current.load()) fn(*log);
  readers.fetch_sub(1);
}

void SetDefaultStepHook(void (*hook)(DefaultStep)) { Slot().stepHook.store(hook); }

}  // namespace internal

void Emit(Event e) {
  DefaultSlot& s = Slot();
  std::atomic<int64_t>& readers = s.Enter();
  if (Log* log = s.current.load()) log->Emit(std::move(e));
  readers.fetch_sub(1);
}

}  // namespace sonavel::diag
