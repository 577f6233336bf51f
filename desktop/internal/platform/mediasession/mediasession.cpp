/*
 * Each setter wraps its change in a function for Update, which weighs it against the last snapshot
 * under mu_ and calls the backend only if more differs than the passing of time explains. Button
 * presses go the other way through OnEmit and OnEmitSeek, which stamp them with gen_ and queue
 * them under emitMu_. Close takes mu_ first and emitMu_ inside it, so code holding emitMu_ must
 * not take mu_.
 */
#include "platform/mediasession/mediasession.h"

#include <cmath>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "platform/platform.h"

namespace sonavel::platform::mediasession {
namespace {

constexpr int64_t kOneSecond = 1'000'000'000;

bool IsControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

std::string_view String(State s) noexcept {
  switch (s) {
    case State::kStopped:
      return "stopped";
    case State::kPlaying:
      return "playing";
    case State::kPaused:
      return "paused";
    case State::kBuffering:
      return "buffering";
  }
  return "unknown";
}

std::string_view String(CommandKind k) noexcept {
  switch (k) {
    case CommandKind::kPlay:
      return "play";
    case CommandKind::kPause:
      return "pause";
    case CommandKind::kToggle:
      return "toggle";
    case CommandKind::kNext:
      return "next";
    case CommandKind::kPrevious:
      return "previous";
    case CommandKind::kStop:
      return "stop";
    case CommandKind::kSeek:
      return "seek";
    case CommandKind::kSkipBack:
      return "skipBack";
    case CommandKind::kSkipForward:
      return "skipForward";
  }
  return "unknown";
}

Display DisplayOf(const NowPlaying& np) {
  if (!np.Title.empty()) return {np.Title, np.Artist, np.Station};
  return {np.Station, np.Artist, ""};
}

Options WithDefaults(Options o) {
  if (!o.Dispatch) o.Dispatch = [](std::function<void()> fn) { fn(); };
  if (o.Identity.empty()) o.Identity = "Sonavel";
  if (o.DesktopEntry.empty()) o.DesktopEntry = "app.sonavel.Sonavel";
  if (o.BusName.empty()) o.BusName = "sonavel";
  return o;
}

std::string CleanText(std::string_view text) {
  std::string out;
  size_t runes = 0;
  bool pending = false;
  for (auto [r, width] : base::utf8::Runes(text)) {
    (void)width;
    if (runes >= kMaxTextRunes) break;
    // Tested before the control check, since tab and newline are both: the other way round, "a\tb"
    // would become "ab" instead of "a b".
    if (base::unicode::IsWhiteSpace(r)) {
      if (!out.empty()) pending = true;
      continue;
    }
    if (IsControl(r) || base::unicode::IsFormat(r)) continue;
    if (pending) {
      out += ' ';
      if (++runes >= kMaxTextRunes) break;
    }
    base::utf8::AppendRune(out, r);
    ++runes;
    pending = false;
  }
  return out;
}

bool SameTimeline(Duration elapsed, const Snapshot& cur, const Snapshot& next) {
  const Timeline& a = cur.Timeline;
  const Timeline& b = next.Timeline;
  // NaN rates compare unequal here, as they should.
  if (a.Duration != b.Duration || !(a.Rate == b.Rate) || a.Seekable != b.Seekable ||
      a.SkipBack != b.SkipBack || a.SkipForward != b.SkipForward ||
      a.NoTrackSkip != b.NoTrackSkip) {
    return false;
  }
  int64_t expected = a.Position.count();
  if (cur.State == State::kPlaying) {
    double advance = static_cast<double>(elapsed.count()) * a.Rate;
    // 9.2e18 lies just under the int64_t maximum of about 9.22e18; converting a larger or
    // non-finite double would be undefined behaviour.
    if (!std::isfinite(advance) || std::fabs(advance) > 9.2e18) return false;
    if (__builtin_add_overflow(expected, static_cast<int64_t>(advance), &expected)) return false;
  }
  int64_t diff = 0;
  if (__builtin_sub_overflow(b.Position.count(), expected, &diff)) return false;
  // From 10 s, after 5 s of playing at rate 1, 15 s is expected: 15.9 s is the same timeline, 16 s
  // is not.
  return diff > -kOneSecond && diff < kOneSecond;
}

// ---- Core ----

Core::Core(base::Clock& clock)
    : clock_(clock), queue_(std::make_shared<CommandQueue>(kCommandCapacity)) {}

base::Result<std::unique_ptr<Core>> Core::New(BackendFactory factory, base::Clock& clock) {
  if (!factory) return ErrUnsupported;
  std::unique_ptr<Core> core(new Core(clock));
  Core* raw = core.get();
  // The callbacks hold a bare pointer, so the backend must not call them once the core is gone.
  // The queue exists already, so a press inside the factory is queued.
  SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<Backend> backend,
                           factory([raw](CommandKind k) { raw->OnEmit(k); }));
  if (!backend) return ErrUnsupported;
  if (auto* seek = dynamic_cast<SeekBackend*>(backend.get())) {
    seek->SetSeekEmitter([raw](Duration p) { raw->OnEmitSeek(p); });
  }
  core->backend_ = std::move(backend);
  return core;
}

Core::~Core() { base::Ignore(Close()); }

base::Result<void> Core::Close() {
  std::scoped_lock lock(mu_);
  if (closed_) return base::Ok();
  closed_ = true;
  {
    // The queue closes before the backend, so presses made during the backend's shutdown are
    // dropped. emitMu_ is free again by then, so a backend thread caught in a press can finish.
    std::scoped_lock emitLock(emitMu_);
    emitClosed_ = true;
    queue_->Close();
  }
  // A core whose factory failed has no backend.
  return backend_ ? backend_->Close() : base::Ok();
}

base::Result<void> Core::SetNowPlaying(uint64_t generation, NowPlaying np) {
  // Cleaning comes before Update so that texts differing only in dropped characters compare as
  // equal there.
  np.Station = CleanText(np.Station);
  np.Title = CleanText(np.Title);
  np.Artist = CleanText(np.Artist);
  if (np.Artwork.size() > kMaxArtworkBytes) np.Artwork.clear();
  return Update(generation, [&](Snapshot& s) { s.NowPlaying = std::move(np); });
}

base::Result<void> Core::SetPlaybackState(uint64_t generation, State st) {
  return Update(generation, [&](Snapshot& s) { s.State = st; });
}

base::Result<void> Core::SetTimeline(uint64_t generation, Timeline t) {
  return Update(generation, [&](Snapshot& s) { s.Timeline = t; });
}

base::Result<void> Core::Update(uint64_t generation, const std::function<void(Snapshot&)>& change) {
  std::scoped_lock lock(mu_);
  if (closed_) return ErrClosed;
  if (generation < cur_.Generation) return ErrStaleGeneration;
  // Stored before the skip check and before Apply, so a press made meanwhile already carries the
  // new generation. A refused update leaves gen_ alone.
  gen_.store(generation);
  Snapshot next = cur_;
  next.Generation = generation;
  change(next);
  base::MonoTime t = clock_.Monotonic();
  if (applied_ && next.State == cur_.State && next.NowPlaying == cur_.NowPlaying &&
      SameTimeline(t - appliedAt_, cur_, next)) {
    // Only the generation moves. Keeping the old position and appliedAt_ measures drift from the
    // last applied snapshot, so steps under a second cannot add up unseen.
    cur_.Generation = generation;
    return base::Ok();
  }
  // Recorded before Apply, so even when the backend fails, an immediate identical call is skipped.
  cur_ = std::move(next);
  applied_ = true;
  appliedAt_ = t;
  return backend_->Apply(cur_);
}

void Core::OnEmit(CommandKind k) {
  std::scoped_lock lock(emitMu_);
  if (emitClosed_) return;
  base::Ignore(queue_->TryPush(Command{.Kind = k, .Generation = gen_.load()}));
}

void Core::OnEmitSeek(Duration position) {
  std::scoped_lock lock(emitMu_);
  if (emitClosed_) return;
  // A press can ask for a point before the start: -5 s is queued as 0.
  if (position.count() < 0) position = Duration(0);
  base::Ignore(queue_->TryPush(
      Command{.Kind = CommandKind::kSeek, .Generation = gen_.load(), .Position = position}));
}

}  // namespace sonavel::platform::mediasession
