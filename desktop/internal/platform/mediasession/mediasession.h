// The media session: what the desktop's media keys, sound menu and lock
// screen talk to. `Core` is its platform-neutral half: it keeps the last
// published state, refuses updates of an older generation, skips updates
// that change nothing a desktop can see, hands the rest to a platform
// `Backend`, and turns the backend's button presses into a bounded queue of
// `Command` values stamped with the generation they refer to.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto session, linux::OpenMediaSession({}));   // Core over MPRIS
//   session->SetNowPlaying(gen, {.Station = "Radio", .Title = "Song"});
//   session->SetPlaybackState(gen, State::kPlaying);
//   auto commands = session->Commands();
//   for (;;) {                                           // on a task of its own
//     base::Result<Command> c = commands->Pop(ctx);      // ErrQueueClosed once closed
//     if (!c) break;
//     if (c->Generation == currentGeneration) act(*c);
//   }
//
// Threads: the setters and Close serialise on the core's lock and call the
// backend with it held, so a backend never sees two calls at once. The
// backend's button presses (`Emit`, `EmitSeek`) come from its own thread and
// take only the queue's lock, never the core's: a press never waits for an
// update. One task reads the queue.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/queue.h"

namespace sonavel::platform::mediasession {

using Duration = base::Duration;

// An update older than the last accepted one.
inline const base::ErrorId ErrStaleGeneration{"mediasession: stale generation"};

enum class State : int { kStopped = 0, kPlaying = 1, kPaused = 2, kBuffering = 3 };
// "stopped", "playing", "paused", "buffering"; "unknown" otherwise.
std::string_view String(State s) noexcept;

enum class CommandKind : int {
  kPlay = 1,
  kPause = 2,
  kToggle = 3,
  kNext = 4,
  kPrevious = 5,
  kStop = 6,
  kSeek = 7,
  kSkipBack = 8,
  kSkipForward = 9,
};
// "play", "pause", "toggle", "next", "previous", "stop", "seek",
// "skipBack", "skipForward"; "unknown" otherwise (0 included).
std::string_view String(CommandKind k) noexcept;

// What plays.
struct NowPlaying {
  std::string Station;
  std::string Title;
  std::string Artist;
  std::string Artwork;  // bytes of an encoded image; may be empty
  bool operator==(const NowPlaying&) const = default;
};

// What a desktop shows.
struct Display {
  std::string Title;
  std::string Artist;
  std::string Album;
  bool operator==(const Display&) const = default;
};
// With a title: {Title, Artist, Album = Station}; else {Station, Artist, ""}.
Display DisplayOf(const NowPlaying& np);

struct Timeline {
  mediasession::Duration Duration{0};  // 0 or less: no length (a live stream)
  mediasession::Duration Position{0};
  double Rate = 1.0;
  bool Seekable = false;
  mediasession::Duration SkipBack{0};
  mediasession::Duration SkipForward{0};
  bool NoTrackSkip = false;  // next and previous are not offered
  // Duration above zero or Seekable; a timeline that is not finite is live.
  bool Finite() const noexcept { return Duration.count() > 0 || Seekable; }
};

// What a backend applies.
struct Snapshot {
  uint64_t Generation = 0;
  mediasession::NowPlaying NowPlaying;
  mediasession::State State = mediasession::State::kStopped;
  mediasession::Timeline Timeline;
};

struct Command {
  CommandKind Kind = CommandKind::kPlay;
  uint64_t Generation = 0;  // of the last accepted update when the command was made
  Duration Position{0};     // seek only
  bool operator==(const Command&) const = default;
};

using Emit = std::function<void(CommandKind)>;
using EmitSeek = std::function<void(Duration)>;

// A platform's half of the session. Apply and Close are called with the
// core's lock held, one at a time.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Result<void> Apply(const Snapshot& s) = 0;
  virtual base::Result<void> Close() = 0;
};

// An optional capability of a backend: it can ask for a seek.
class SeekBackend {
 public:
  virtual ~SeekBackend() = default;
  virtual void SetSeekEmitter(EmitSeek emit) = 0;
};

// The receiving end of the command queue: capacity 16; offers never wait
// (a full queue drops the new command); closed with the session, after
// which the commands still queued are handed out and then ErrQueueClosed.
using CommandQueue = base::Queue<Command>;
inline constexpr size_t kCommandCapacity = 16;

// What users hold.
class Session {
 public:
  virtual ~Session() = default;
  // Errors: the backend's close error.
  virtual base::Result<void> Close() = 0;
  virtual std::shared_ptr<CommandQueue> Commands() = 0;
  // Errors: ErrClosed (platform), ErrStaleGeneration, the backend's Apply error.
  virtual base::Result<void> SetNowPlaying(uint64_t generation, NowPlaying np) = 0;
  virtual base::Result<void> SetPlaybackState(uint64_t generation, State s) = 0;
};

// Given to OpenMediaSession; WithDefaults fills the empty fields.
struct Options {
  std::function<void(std::function<void()>)> Dispatch;  // runs a function on the UI thread
  uintptr_t Window = 0;                                 // unused on Linux
  std::string Identity;                                 // "Sonavel"
  std::string DesktopEntry;                             // "app.sonavel.Sonavel"
  std::string BusName;                                  // "sonavel"
  std::string ArtworkDir;                               // empty: the backend chooses
};
Options WithDefaults(Options o);

// Makes a backend that reports button presses through `emit`. A factory
// that returns no backend means the platform has none.
using BackendFactory = std::function<base::Result<std::unique_ptr<Backend>>(Emit emit)>;

class Core final : public Session {
 public:
  // `clock` (monotonic readings) must outlive the core. Errors:
  // platform::ErrUnsupported (no factory, or no backend), the factory's
  // error unchanged.
  static base::Result<std::unique_ptr<Core>> New(BackendFactory factory,
                                                 base::Clock& clock = base::SystemClock());
  // Closes.
  ~Core() override;

  base::Result<void> Close() override;
  std::shared_ptr<CommandQueue> Commands() override { return queue_; }
  // Station, title and artist are cleaned (CleanText); artwork of more than
  // 4 MiB is dropped, not refused.
  base::Result<void> SetNowPlaying(uint64_t generation, NowPlaying np) override;
  base::Result<void> SetPlaybackState(uint64_t generation, State s) override;
  base::Result<void> SetTimeline(uint64_t generation, Timeline t);

 private:
  explicit Core(base::Clock& clock);
  base::Result<void> Update(uint64_t generation, const std::function<void(Snapshot&)>& change);
  void OnEmit(CommandKind k);
  void OnEmitSeek(Duration position);

  base::Clock& clock_;
  std::mutex mu_;                     // over everything below but the queue side
  std::unique_ptr<Backend> backend_;  // guarded by mu_; owned, closed by Close
  Snapshot cur_;                      // guarded by mu_
  bool applied_ = false;              // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  base::MonoTime appliedAt_{};        // guarded by mu_
  std::atomic<uint64_t> gen_{0};      // stamped on commands; read by the backend's thread
  std::mutex emitMu_;                 // the queue side
  bool emitClosed_ = false;           // guarded by emitMu_
  std::shared_ptr<CommandQueue> queue_;
};

// The longest cleaned text, in characters.
inline constexpr size_t kMaxTextRunes = 256;
// The largest artwork kept, in bytes.
inline constexpr size_t kMaxArtworkBytes = 4 << 20;

// Drops control and format characters, folds white-space runs to one
// space, trims, and keeps at most 256 characters; invalid UTF-8 reads as
// U+FFFD.
std::string CleanText(std::string_view text);

// Whether `next` shows the same timeline as `cur` after `elapsed`.
bool SameTimeline(Duration elapsed, const Snapshot& cur, const Snapshot& next);

}  // namespace sonavel::platform::mediasession
