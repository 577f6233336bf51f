// Episode downloads into a cache file, with resumption, range restarts and
// covered spans.
#include "streamio/episode.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "base/files/files.h"
#include "base/task.h"
#include "streamio/classify.h"
#include "streamio/internal.h"

namespace sonavel::streamio {

namespace internal {

namespace {

// Stands in when the options give a budget of zero or less.
constexpr base::Duration kResumeBudget = std::chrono::seconds(120);
constexpr int64_t kMaxBytes = int64_t{2} << 30;
// Added to Download::at to decide whether a read waits or restarts. With 65536 bytes written, a
// read at up to 327680 waits for the running transfer.
constexpr int64_t kAhead = 256 << 10;
constexpr size_t kCopyBuffer = 32 << 10;

// A failed write of the cache file: local trouble (a full disk) that no
// retry of the download can mend.
const base::ErrorId errCacheWrite{"streamio: episode cache file write failed"};

// The clamp keeps the index inside the table: attempt 0 waits 1 s like attempt 1, and attempt 6 or
// later waits 15 s like attempt 5.
base::Duration DefaultDelay(int attempt) {
  static constexpr int kSeconds[] = {1, 2, 4, 8, 15};
  attempt = std::clamp(attempt, 1, 5);
  return std::chrono::seconds(kSeconds[attempt - 1]);
}

// Returns -1 for anything but plain digits, including an empty string, a sign or the "*" of an
// unknown total. Eighteen digits stay below 10^18, so v cannot overflow an int64_t.
int64_t Number(std::string_view s) {
  if (s.empty() || s.size() > 18) return -1;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

// In a 206 the content length counts just the part sent, so the total comes from the text after
// the slash: "bytes 80000-199999/300000" gives 300000. Unknown is -1, and callers test for it
// before comparing sizes.
int64_t TotalSize(const Hop& h) {
  if (h.status != 206) return h.contentLength;
  std::string cr = h.headers.Get("Content-Range");
  size_t slash = cr.rfind('/');
  return slash == std::string::npos ? -1 : Number(std::string_view(cr).substr(slash + 1));
}

// "bytes 5-199999/200000" gives 5. A missing or malformed header gives -1, which equals no write
// position, so Accept refuses the answer.
int64_t RangeStart(const Hop& h) {
  const std::string cr = h.headers.Get("Content-Range");
  std::string_view v = cr;
  if (v.starts_with("bytes ")) v.remove_prefix(6);
  size_t dash = v.find('-');
  if (dash == std::string_view::npos) return -1;
  return Number(v.substr(0, dash));
}

// The result is sent with a later range request, where HTTP wants a strong comparison, so a weak
// ETag is passed over for the modification date. Empty when the server gave neither.
std::string ValidatorOf(const Hop& h) {
  std::string etag = h.headers.Get("ETag");
  if (!etag.empty() && !etag.starts_with("W/")) return etag;
  return h.headers.Get("Last-Modified");
}

// The cache file; closed when the last task and the episode let go of it,
// so that no write ever lands on a reused descriptor.
struct CacheFile {
  base::files::Fd fd;
  std::string path;
  // Set for files made by mkstemps; Close unlinks the file when this is true and leaves a path
  // given by the caller in place.
  bool temp = false;
};

base::Result<std::shared_ptr<CacheFile>> OpenCacheFile(const EpisodeOptions& o) {
  auto f = std::make_shared<CacheFile>();
  if (!o.CachePath.empty()) {
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. The mode
    // argument counts just for a file created here.
    int fd = ::open(o.CachePath.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::files::SysError("open", o.CachePath, errno);
    f->fd.Reset(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::files::SysError("stat", o.CachePath, errno);
    // The cache depends on positioned reads and writes, which a pipe or a terminal does not
    // support.
    if (!S_ISREG(st.st_mode)) return base::files::SysError("open", o.CachePath, EINVAL);
    // An existing file keeps its old permissions through open, so they are narrowed separately.
    if (::fchmod(fd, 0600) != 0) return base::files::SysError("chmod", o.CachePath, errno);
    f->path = o.CachePath;
    return f;
  }
  std::filesystem::path dir = o.CacheDir;
  if (dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    dir = tmp && *tmp ? tmp : "/tmp";
  }
  // mkstemps replaces the six X characters in place, leaving the real name in tmpl; its argument 5
  // is the length of ".part".
  std::string tmpl = (dir / "sonavel-episode-XXXXXX.part").string();
  // mkstemps: a fresh name, created exclusively with mode 0600.
  int fd = ::mkstemps(tmpl.data(), 5);
  if (fd < 0) return base::files::SysError("create", tmpl, errno);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  f->fd.Reset(fd);
  f->path = tmpl;
  f->temp = true;
  return f;
}

// Half-open: start is the first byte held and end the first byte after it, so end - start is the
// length.
struct Span {
  int64_t start, end;
};

}  // namespace

struct Download {
  // First position of this transfer. Accept sets it back to 0 when a resume is answered with the
  // whole file.
  int64_t start = 0;
  // Next byte to write, and the offset a retry asks for. Atomic because Copy advances it without
  // mu while a reader may be looking at it in StartNearLocked.
  std::atomic<int64_t> at{0};
  // Derived from the episode's context: cancelling it stops this transfer alone, while ending the
  // episode's context stops every transfer.
  base::Context ctx;
  base::CancelFunc cancel;
};

// Everything an Episode and its tasks share. `mu` guards the fields marked
// so; the tasks write the file with positioned writes and the readers read it
// with positioned reads, so they share no file offset.
struct EpisodeState : std::enable_shared_from_this<EpisodeState> {
  EpisodeOptions o;
  std::shared_ptr<Walker> w;
  // Set before the first task starts and not replaced afterwards, so tasks and readers use it
  // without mu.
  std::shared_ptr<CacheFile> file;
  base::Context ctx;
  base::CancelFunc cancel;
  std::string ctype;  // immutable after open
  base::DoneRegistration onCallerDone;

  mutable std::mutex mu;
  base::CondVar changed;         // notified under mu when `version` grows
  uint64_t version = 0;          // guarded by mu
  int64_t size = -1;             // guarded by mu
  // The address the first answer came from, after redirects. Later range requests go straight to
  // it.
  url::URL final;                // guarded by mu
  std::string validator;         // guarded by mu
  bool rangeOK = false;          // guarded by mu
  // Sorted, with no two spans overlapping or touching; Cover keeps it so, and WaitFor and Complete
  // rely on it.
  std::vector<Span> spans;       // guarded by mu
  std::shared_ptr<Download> dl;  // guarded by mu
  // Once set it stays set, and WaitFor then starts no further download. Bytes already covered
  // remain readable.
  base::Error err;               // guarded by mu
  bool closed = false;           // guarded by mu
  int running = 0;               // guarded by mu: download tasks alive
  std::condition_variable idle;  // notified under mu when running drops

  // The version must grow before the notification, because a waiter goes back to sleep if it finds
  // the number it saw before.
  void FireLocked() {
    ++version;
    changed.NotifyAll();
  }
  void FailLocked(const std::shared_ptr<Download>& d, base::Error e) {
    // A download that was replaced or closed is no longer dl, so its late failure must not be
    // recorded against the current one. This also makes a second failure report from the same
    // download harmless.
    if (dl != d) return;
    err = std::move(e);
    dl = nullptr;
    FireLocked();
  }
  void Fail(const std::shared_ptr<Download>& d, base::Error e) {
    std::scoped_lock lock(mu);
    FailLocked(d, std::move(e));
  }

  // The address is copied under mu and the lock dropped before connecting; holding it over network
  // work would block every reader, even those whose bytes are on disk.
  base::Result<Hop> Request(const base::Context& c, int64_t offset, std::string validatorText) {
    url::URL u;
    {
      std::scoped_lock lock(mu);
      u = final;
    }
    return w->Connect(c, u, HopSpec{true, offset, std::move(validatorText)});
  }

  void StartLocked(int64_t p);
  void StartNearLocked(int64_t p);
  void Run(std::shared_ptr<Download> d, std::optional<Hop> first);
  bool Accept(const std::shared_ptr<Download>& d, Hop& h);
  base::Error Copy(const std::shared_ptr<Download>& d, Hop& h, bool& wrote);
  bool Finished(const std::shared_ptr<Download>& d);
  bool Retry(const std::shared_ptr<Download>& d, const base::Error& failure, int& attempt,
             std::optional<base::MonoTime>& firstFailure);
  void Cover(int64_t a, int64_t b);
  base::Result<int64_t> WaitFor(int64_t p);
  void Close();
};

// Call with mu held. The task is counted before it is launched, so the destructor cannot see
// running at 0 while a task is still about to begin. The task's own shared pointer keeps the state
// alive until Run returns.
void EpisodeState::StartLocked(int64_t p) {
  auto d = std::make_shared<Download>();
  d->start = p;
  d->at = p;
  std::tie(d->ctx, d->cancel) = base::WithCancel(ctx);
  dl = d;
  ++running;
  base::StartTask("streamio.episode",
                  [self = shared_from_this(), d] { self->Run(d, std::nullopt); });
}

// Call with mu held. Chooses between waiting for the running download, replacing it, and starting
// one when none runs, for instance after a transfer from 600000 reached the end and an earlier gap
// is read.
void EpisodeState::StartNearLocked(int64_t p) {
  if (dl) {
    // Without ranges a new request would begin at byte 0 again, so the reader waits whatever its
    // position. With them, a transfer begun at 0 that has written 65536 bytes is kept for a read
    // at 300000 and dropped for one at 600000.
    if (!rangeOK || (p >= dl->start && p <= dl->at.load() + kAhead)) return;
    // The old task may take a moment to notice. Whatever it still writes belongs at its own
    // offsets, and its failure is ignored because dl no longer points to it.
    dl->cancel();
    dl = nullptr;
    StartLocked(p);
    return;
  }
  if (!rangeOK && size >= 0 && !spans.empty()) return;
  StartLocked(p);
}

// Decides whether a response body may be written at the download's position, and must pass before
// Copy runs. On false the failure has been recorded, if the download is still current, and Run
// ends without a retry.
bool EpisodeState::Accept(const std::shared_ptr<Download>& d, Hop& h) {
  std::scoped_lock lock(mu);
  const int64_t at = d->at.load();
  auto refuse = [&](base::Error e) {
    FailLocked(d, std::move(e));
    return false;
  };
  if (h.status == 206) {
    int64_t start = RangeStart(h);
    // Copy writes at d->at without looking at the headers again, so a body starting elsewhere
    // would put bytes in the wrong place in the file.
    if (start != at) {
      return refuse(
          base::Errorf("{}: range starts at {}, want {}", media::ErrProtocolViolation, start, at));
    }
    int64_t total = TotalSize(h);
    if (total > o.MaxBytes) return refuse(media::ErrEpisodeTooLarge);
    // Two known totals that differ mean another file. If either is unknown there is nothing to
    // compare.
    if (total >= 0 && size >= 0 && total != size) return refuse(media::ErrEpisodeChanged);
    rangeOK = true;
    return true;
  }
  if (at > 0) {
    // A resume answered with the whole file: start again from the top,
    // keeping what is on disk only when it is still the same file.
    if (!validator.empty() && ValidatorOf(h) != validator) spans.clear();
    // The server has shown that it ignores ranges, so from here readers wait for this one transfer
    // instead of restarting it.
    rangeOK = false;
    d->at = 0;
    d->start = 0;
  }
  if (h.contentLength > o.MaxBytes) return refuse(media::ErrEpisodeTooLarge);
  // A response without a length leaves any size learned earlier in place.
  if (h.contentLength >= 0) size = h.contentLength;
  return true;
}

// Adds [a, b) and merges every span it overlaps or touches. With [0,100) and [200,300) held,
// Cover(100, 200) widens to [0,200) at the first, to [0,300) at the second, and replaces both with
// one span.
void EpisodeState::Cover(int64_t a, int64_t b) {
  std::scoped_lock lock(mu);
  // The comparison includes equality so that a span ending exactly at a is joined. Consecutive
  // chunks thus grow one span, which Complete needs.
  auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.end >= a; });
  auto last = it;
  while (last != spans.end() && last->start <= b) {
    a = std::min(a, last->start);
    b = std::max(b, last->end);
    ++last;
  }
  // erase returns the place where the removed spans stood, and inserting there keeps the list
  // sorted.
  it = spans.erase(it, last);
  spans.insert(it, Span{a, b});
  FireLocked();
}

// Moves the body into the file chunk by chunk. Each chunk is checked against the limit, written in
// full and then published through Cover, so a reader cannot be sent to bytes that are not yet in
// the file. An empty error means the body ended, not that the episode is whole; Finished decides
// that.
base::Error EpisodeState::Copy(const std::shared_ptr<Download>& d, Hop& h, bool& wrote) {
  Watchdog dog(std::move(h.body), w->Clock(), w->Opts().StallTimeout, h.cancel);
  std::vector<std::byte> buf(kCopyBuffer);
  for (;;) {
    io::ReadResult r = dog.Read(buf);
    // One read may bring both data and an error, so the data is stored before the error is looked
    // at.
    if (r.n > 0) {
      int64_t at = d->at.load();
      int64_t limit = o.MaxBytes;
      {
        std::scoped_lock lock(mu);
        // A known size lowers the limit, so a body running past its announced total is also
        // refused as too large.
        if (size >= 0) limit = std::min(limit, size);
      }
      if (at + int64_t(r.n) > limit) {
        Fail(d, media::ErrEpisodeTooLarge);
        return media::ErrEpisodeTooLarge;
      }
      size_t done = 0;
      while (done < r.n) {
        ssize_t n = ::pwrite(file->fd.Get(), buf.data() + done, r.n - done, at + int64_t(done));
        if (n < 0 && errno == EINTR) continue;
        // A short write just continues the loop. A return of 0 sets no errno, so it is reported as
        // a full disk.
        if (n <= 0) {
          base::Error e =
              base::Errorf("{}: {}", errCacheWrite,
                           base::files::SysError("write", file->path, n < 0 ? errno : ENOSPC));
          // Recorded here and also returned. When Retry later calls Fail for the same download, dl
          // is already cleared and the call does nothing.
          Fail(d, e);
          return e;
        }
        done += size_t(n);
      }
      d->at = at + int64_t(r.n);
      Cover(at, at + int64_t(r.n));
      wrote = true;
    }
    if (r.err) {
      dog.Stop();
      if (io::IsEOF(r.err)) return {};
      // After a cancellation the read error is a mere consequence, so the context's error is
      // reported in its place.
      return d->ctx.Done() ? d->ctx.Err() : r.err;
    }
  }
}

// Called after a body ended without an error. With an unknown length that end defines the size;
// with a known one, an end at 80000 of 200000 returns false and Run resumes from there.
bool EpisodeState::Finished(const std::shared_ptr<Download>& d) {
  std::scoped_lock lock(mu);
  const int64_t at = d->at.load();
  if (size < 0) size = at;
  if (at < size) return false;
  if (dl == d) dl = nullptr;
  FireLocked();
  return true;
}

// Returns true once the wait is over and another request may be made. The attempt count and first
// failure time belong to Run, which clears both as soon as bytes are written.
bool EpisodeState::Retry(const std::shared_ptr<Download>& d, const base::Error& failure,
                         int& attempt, std::optional<base::MonoTime>& firstFailure) {
  base::Clock& clock = w->PollClock();
  if (!firstFailure) firstFailure = clock.Monotonic();
  bool retryable = Classify(failure).second;
  // A too-large episode or a cache file that cannot be written (a full
  // disk) fails again however often it is tried.
  if (base::Is(failure, media::ErrEpisodeTooLarge) || base::Is(failure, errCacheWrite)) {
    retryable = false;
  }
  base::Duration delay = o.RetryDelay(++attempt);
  // The coming wait counts too. With the default delays and 120 s, the waits 1+2+4+8 and seven of
  // 15 s add up to 120 and are allowed; one more would make 135, so the failure is recorded
  // instead.
  if (!retryable || (clock.Monotonic() - *firstFailure) + delay > o.ResumeBudget) {
    Fail(d, failure);
    return false;
  }
  // False when the download is cancelled during the wait; Run then ends with no failure recorded.
  return base::Sleep(d->ctx, clock, delay).has_value();
}

// The task body: request, Accept, Copy, then either Finished or Retry, until one of them ends the
// loop. The download made at opening arrives with its response in hand and skips the first
// request.
void EpisodeState::Run(std::shared_ptr<Download> d, std::optional<Hop> resp) {
  int attempt = 0;
  std::optional<base::MonoTime> firstFailure;
  for (;;) {
    if (!resp) {
      std::string v;
      {
        std::scoped_lock lock(mu);
        v = validator;
      }
      // With the validator attached, a server whose file has changed can answer with the whole new
      // file instead of a part that would not fit the bytes on disk.
      auto r = Request(d->ctx, d->at.load(), v);
      if (!r) {
        if (d->ctx.Done() || !Retry(d, r.error(), attempt, firstFailure)) break;
        continue;
      }
      resp = *std::move(r);
    }
    if (!Accept(d, *resp)) break;
    bool wrote = false;
    base::Error copyErr = Copy(d, *resp, wrote);
    resp.reset();
    if (wrote) {
      attempt = 0;
      firstFailure.reset();
    }
    if (d->ctx.Done()) break;
    if (!copyErr && Finished(d)) break;
    // A body that ended early without an error still needs a cause for Retry to judge, so it is
    // treated as an unexpected end.
    base::Error failure = copyErr ? copyErr : base::Error(io::ErrUnexpectedEOF);
    if (!Retry(d, failure, attempt, firstFailure)) break;
  }
  // Every way out of the loop leads here. The destructor waits for this count, so an exit that
  // skipped it would block it forever.
  std::scoped_lock lock(mu);
  --running;
  idle.notify_all();
}

// Returns the end of the covered span holding p, so the caller may read from p up to that point.
// The order of checks matters: closing wins over everything, bytes on disk are served even after a
// failure, and the end of the file is reported before a recorded error.
base::Result<int64_t> EpisodeState::WaitFor(int64_t p) {
  std::unique_lock lock(mu);
  for (;;) {
    if (closed) return media::ErrEpisodeClosed;
    for (const Span& s : spans) {
      if (s.start <= p && p < s.end) return s.end;
    }
    if (size >= 0 && p >= size) return io::ErrEOF;
    if (err) return err;
    StartNearLocked(p);
    // Taken under the same lock as the checks above, so a change made after them cannot be missed.
    uint64_t seen = version;
    if (!changed.Wait(ctx, lock, [&] { return version != seen; })) return media::ErrEpisodeClosed;
  }
}

// Reached from Episode::Close, the destructor and the end of the caller's context; the closed flag
// lets the first one do the work.
void EpisodeState::Close() {
  {
    std::scoped_lock lock(mu);
    if (closed) return;
    closed = true;
    if (dl) dl->cancel();
    dl = nullptr;
    FireLocked();
  }
  // The descriptor stays valid after the name is gone, so a task in the middle of a write can
  // finish it.
  if (file->temp) ::unlink(file->path.c_str());
  cancel();
  // A transport supplied by the caller may serve other requests, so its idle connections are left
  // alone.
  if (!o.Client) w->CloseIdle();
}

}  // namespace internal

// The first request is made on the caller's task, so its errors are returned here and not by a
// later read. The cache file is created after the size check, and a refused episode leaves no file
// behind.
base::Result<std::unique_ptr<Episode>> OpenEpisodeTuned(const base::Context& ctx,
                                                        std::string_view address,
                                                        const EpisodeOptions& options,
                                                        internal::Tuning t) {
  using internal::EpisodeState;
  Options so;
  so.ConnectTimeout = options.ConnectTimeout;
  so.StallTimeout = options.StallTimeout;
  so.Client = options.Client;
  so.Generation = options.Generation;
  so.AllowPrivate = options.AllowPrivate;
  so.UntrustedOrigin = !options.AllowPrivate;
  so.OnEvent = [](diag::Event) {};
  t.allowDowngrade = true;
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<internal::Walker> w,
                           internal::Walker::New(address, so, std::move(t)));
  auto s = std::make_shared<EpisodeState>();
  s->o = options;
  if (!s->o.RetryDelay) s->o.RetryDelay = internal::DefaultDelay;
  if (s->o.ResumeBudget <= base::Duration::zero()) s->o.ResumeBudget = internal::kResumeBudget;
  if (s->o.MaxBytes <= 0) s->o.MaxBytes = internal::kMaxBytes;
  s->w = w;
  std::tie(s->ctx, s->cancel) = base::WithCancel(ctx);
  s->final = w->Origin();
  auto first = s->Request(s->ctx, 0, "");
  if (!first) {
    s->cancel();
    w->CloseIdle();
    return first.error();
  }
  // An unknown total is -1 and passes; Copy then enforces the limit as bytes arrive.
  if (internal::TotalSize(*first) > s->o.MaxBytes) {
    s->cancel();
    w->CloseIdle();
    return media::ErrEpisodeTooLarge;
  }
  auto file = internal::OpenCacheFile(s->o);
  if (!file) {
    s->cancel();
    w->CloseIdle();
    return file.error();
  }
  s->file = *std::move(file);
  s->final = first->finalURL;
  s->ctype = first->headers.Get("Content-Type");
  s->validator = internal::ValidatorOf(*first);
  // Either sign is enough. Without one, the episode is treated as a single transfer from the top.
  s->rangeOK = first->status == 206 || first->headers.Get("Accept-Ranges") == "bytes";
  s->size = internal::TotalSize(*first);
  auto d = std::make_shared<internal::Download>();
  std::tie(d->ctx, d->cancel) = base::WithCancel(s->ctx);
  {
    std::scoped_lock lock(s->mu);
    s->dl = d;
    ++s->running;
  }
  auto hop = std::make_shared<internal::Hop>(*std::move(first));
  base::StartTask("streamio.episode", [s, d, hop] { s->Run(d, std::move(*hop)); });
  // The state itself holds this callback's registration, so a shared pointer in the callback would
  // form a cycle and keep the state alive.
  std::weak_ptr<EpisodeState> weak = s;
  s->onCallerDone = ctx.OnDone([weak] {
    if (auto st = weak.lock()) st->Close();
  });
  return std::unique_ptr<Episode>(new Episode(s));
}

base::Result<std::unique_ptr<Episode>> OpenEpisode(const base::Context& ctx,
                                                   std::string_view address,
                                                   const EpisodeOptions& options) {
  return OpenEpisodeTuned(ctx, address, options, internal::Tuning{});
}

// Close cancels the transfers first, then the caller's callback is waited for, then the tasks.
// Without the cancellation, the last wait could last as long as a download.
Episode::~Episode() {
  base::Ignore(Close());
  s_->onCallerDone.StopAndWait();
  std::unique_lock lock(s_->mu);
  s_->idle.wait(lock, [&] { return s_->running == 0; });
}

base::Error Episode::Close() {
  s_->Close();
  return {};
}

base::io::ReadResult Episode::Read(std::span<std::byte> buf) {
  if (buf.empty()) return {};
  auto end = s_->WaitFor(pos_);
  if (!end) return {0, end.error()};
  // Stops at the end of the covered span, since the file may hold a gap beyond it. A read may
  // therefore return fewer bytes than asked for.
  size_t want = std::min<size_t>(buf.size(), size_t(*end - pos_));
  ssize_t n = ::pread(s_->file->fd.Get(), buf.data(), want, pos_);
  if (n < 0) return {0, base::files::SysError("read", s_->file->path, errno)};
  if (n == 0) return {0, base::io::EOFError()};
  pos_ += n;
  return {size_t(n), {}};
}

// Crosses from span to span until buf is full, waiting at each gap. On an error the count still
// tells how many leading bytes are valid. The sequential position is not touched.
base::io::ReadResult Episode::ReadAt(std::span<std::byte> buf, int64_t offset) {
  size_t got = 0;
  while (got < buf.size()) {
    auto end = s_->WaitFor(offset + int64_t(got));
    if (!end) return {got, end.error()};
    size_t want = std::min<size_t>(buf.size() - got, size_t(*end - offset - int64_t(got)));
    ssize_t n = ::pread(s_->file->fd.Get(), buf.data() + got, want, offset + int64_t(got));
    if (n < 0) return {got, base::files::SysError("read", s_->file->path, errno)};
    if (n == 0) return {got, base::io::EOFError()};
    got += size_t(n);
  }
  return {got, {}};
}

base::Result<int64_t> Episode::Seek(int64_t offset, base::io::Whence whence) {
  int64_t p = 0;
  switch (whence) {
    case base::io::Whence::kStart:
      p = offset;
      break;
    case base::io::Whence::kCurrent:
      p = pos_ + offset;
      break;
    case base::io::Whence::kEnd: {
      int64_t size = Size();
      if (size < 0) return media::ErrEpisodeSizeUnknown;
      p = size + offset;
      break;
    }
    default:
      return base::Error::New("streamio: invalid whence");
  }
  // A position past the end is accepted; when the size is known, the next read there reports the
  // end.
  if (p < 0) return base::Error::New("streamio: negative position");
  pos_ = p;
  return p;
}

int64_t Episode::Size() const {
  std::scoped_lock lock(s_->mu);
  return s_->size;
}

std::string Episode::ContentType() const { return s_->ctype; }

int64_t Episode::Covered() const {
  std::scoped_lock lock(s_->mu);
  int64_t n = 0;
  for (const auto& sp : s_->spans) n += sp.end - sp.start;
  return n;
}

bool Episode::Complete() const {
  std::scoped_lock lock(s_->mu);
  return s_->size >= 0 && s_->spans.size() == 1 && s_->spans[0].start == 0 &&
         s_->spans[0].end >= s_->size;
}

base::Error Episode::Err() const {
  std::scoped_lock lock(s_->mu);
  return s_->err;
}

std::string Episode::Path() const { return s_->file->path; }

}  // namespace sonavel::streamio
