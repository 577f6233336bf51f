// The time-shift ring of a live station stream: the feed thread writes the
// network bytes in, the station's decoder reads the same bytes back out.
//
//   auto ring = std::make_shared<decode::Retention>(decode::RetentionConfig{
//       .Deadline = 900s, .Clock = &clock, .OnDisconnect = [](DisconnectReason) { ... }});
//   // feed thread:    ring->Write(bytes);  ...  ring->CloseWrite(err);
//   // decoder:        reg.Open("mp3", ring);   (reads block until bytes arrive)
//   // titles:         ring->Mark(title);  ring->MarkersUpTo(heard, callback);
//   ring->Pause();   ...   decode::ResumeResult r = ring->Resume();
//
// While the listener pauses, the connection stays open and the ring keeps
// filling, so that a resume continues behind live. A pause that outlasts the
// deadline, or a ring that fills up while paused, disconnects: the storage is
// freed, both sides fail with ErrPausedTooLong and the owner is told, once.
// A full ring that is live blocks the writer instead (back-pressure on the
// connection): the reader never sees a gap.
//
// Titles are tied to byte offsets (markers, at most 64), so a title becomes
// current when the audio at its offset is heard. One write stamp per second
// tells how far the reader runs behind live (`Delay`).
//
// Memory grows in blocks of 64 KiB as data is buffered; consumed blocks are
// recycled through a spare list of two.
//
// Thread safety: every operation may be called from any thread; one mutex
// guards all state and one condition variable serves both waiting sides.
// OnDisconnect and the MarkersUpTo callback run after the mutex is released
// (on the thread that caused the disconnect: the writer, the caller of Pause,
// or a timer thread), so they may call back into the ring.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::decode {

// Reads and writes after Close.
inline const base::ErrorId ErrRetentionClosed{"decode: retention closed"};
// Reads and writes after the ring gave up a pause.
inline const base::ErrorId ErrPausedTooLong{"decode: paused too long; reconnect live"};

enum class DisconnectReason { kNone = 0, kDeadline = 1, kCap = 2 };
enum class RetentionState { kLive = 0, kPaused = 1, kDisconnected = 2 };
// "none", "deadline", "cap"; "live", "paused", "disconnected".
std::string_view String(DisconnectReason r);
std::string_view String(RetentionState s);

struct RetentionConfig {
  // The most that may be written and not yet read; zero or less gives 48 MiB.
  int64_t Cap = 0;
  // How long a pause may last; zero or less disconnects at once on Pause.
  base::Duration Deadline{0};
  // Times pauses, stamps and markers and runs the deadline timer; null gives
  // the system clock.
  base::Clock* Clock = nullptr;
  // Told when the ring disconnects; may be empty.
  std::function<void(DisconnectReason)> OnDisconnect;
};

struct Marker {
  uint64_t Offset = 0;  // absolute byte offset in the stream
  std::string Title;
  base::WallTime At;  // when it was recorded
};

struct ResumeResult {
  bool Retained = false;    // the connection survived the pause
  base::Duration Delay{0};  // how far the reader runs behind live now
  DisconnectReason Reason = DisconnectReason::kNone;
};

class Retention final : public base::io::Reader, public base::io::Writer, public base::io::Closer {
 public:
  static constexpr int64_t kDefaultCap = 48 << 20;  // 50,331,648 bytes
  static constexpr size_t kBlock = 65536;

  explicit Retention(RetentionConfig cfg);
  ~Retention() override;
  Retention(const Retention&) = delete;
  Retention& operator=(const Retention&) = delete;

  // The writing side. Blocks while the ring is full and live. Returns the
  // bytes stored before a stop. Errors: ErrRetentionClosed; ErrPausedTooLong
  // (disconnected, a pause that expired, or a full ring while paused: then
  // the bytes that fitted were stored).
  base::io::ReadResult Write(std::span<const std::byte> buf) override;
  // The reading side: at most what is buffered, across blocks. Blocks while
  // nothing is buffered and the writing side has not ended. Errors:
  // ErrRetentionClosed, ErrPausedTooLong, and once everything is read the
  // writing side's error (base::io::ErrEOF for a clean end).
  base::io::ReadResult Read(std::span<std::byte> buf) override;
  // Ends the writing side; none means the end of the stream. The first one
  // given stays.
  void CloseWrite(base::Error err);
  // Closes the ring (frees its storage, wakes both sides). Never fails.
  base::Error Close() override;

  // A title at the current write offset / at `offset`. Ignored once
  // disconnected or closed; the oldest is dropped past 64.
  void Mark(std::string title);
  void MarkAt(uint64_t offset, std::string title);
  // Takes every marker at or before `offset` out and calls `fn` with each, in
  // order, after the lock is released.
  void MarkersUpTo(uint64_t offset,
                   const std::function<void(uint64_t, const std::string&, base::WallTime)>& fn);

  uint64_t ReadOffset() const;
  int64_t Retained() const;  // bytes buffered
  void Pause();
  // After a pause, the delay is the time spent paused over all the pauses of
  // this connection (the reader falls behind by each of them); on a live ring,
  // the stamp-based lag behind live.
  ResumeResult Resume();
  base::Duration Delay() const;  // behind live; resolution about a second
  RetentionState State() const;
  int64_t ChunksHeld() const;

 private:
  struct Stamp {
    uint64_t off;
    base::MonoTime at;
  };
  DisconnectReason DisconnectLocked(DisconnectReason r);
  void ReleaseLocked();
  void StampLocked();
  void CopyInLocked(const std::byte* p, size_t n);
  size_t CopyOutLocked(std::byte* p, size_t n);
  base::Duration DelayLocked() const;
  void InsertMarkerLocked(Marker m);
  void Expire();

  const RetentionConfig cfg_;  // defaults filled in; immutable
  base::Clock& clock_;

  mutable std::mutex mu_;
  std::condition_variable cond_;
  std::deque<std::unique_ptr<std::byte[]>> chunks_;    // guarded by mu_
  uint64_t base_ = 0;                                  // guarded by mu_
  std::vector<std::unique_ptr<std::byte[]>> spare_;    // guarded by mu_; at most 2
  uint64_t r_ = 0, w_ = 0;                             // guarded by mu_
  RetentionState state_ = RetentionState::kLive;       // guarded by mu_
  DisconnectReason reason_ = DisconnectReason::kNone;  // guarded by mu_
  base::MonoTime pausedAt_{};                          // guarded by mu_
  base::Duration pausedTotal_{0};                      // guarded by mu_; every pause so far
  base::Timer stop_;                                   // guarded by mu_; the deadline timer
  bool writeEnded_ = false;                            // guarded by mu_
  base::Error writeErr_;                               // guarded by mu_
  bool closed_ = false;                                // guarded by mu_
  std::deque<Marker> markers_;                         // guarded by mu_; at most 64
  std::deque<Stamp> stamps_;                           // guarded by mu_; at most 4096
};

}  // namespace sonavel::decode
