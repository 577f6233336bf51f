/*
 * Buffers a byte stream between a writer and a reader so that playback can pause while data keeps
 * arriving. Write appends at w_ and Read takes from r_; both are offsets from the start of the
 * stream, and the title markers and time stamps refer to the same offsets. A full buffer makes a
 * live writer wait, but a paused stream that fills up or outlasts its deadline is disconnected,
 * which discards the buffer and is not undone by Resume. mu_ guards the shared state and cond_
 * wakes blocked calls. Methods ending in Locked expect mu_ to be held, and user callbacks run
 * after it is released.
 */
#include "decode/retention.h"

#include <algorithm>
#include <cstring>

namespace sonavel::decode {

namespace {
constexpr size_t kMaxMarkers = 64;
// Stamps are at least a second apart, so a full list spans about 68 minutes of writing.
constexpr size_t kMaxStamps = 4096;
constexpr size_t kMaxSpare = 2;

// Deadline is left as given, because zero or less has a meaning of its own in Pause.
RetentionConfig WithDefaults(RetentionConfig c) {
  if (c.Cap <= 0) c.Cap = Retention::kDefaultCap;
  return c;
}
}  // namespace

std::string_view String(DisconnectReason r) {
  switch (r) {
    case DisconnectReason::kNone:
      return "none";
    case DisconnectReason::kDeadline:
      return "deadline";
    case DisconnectReason::kCap:
      return "cap";
  }
  return "";
}

std::string_view String(RetentionState s) {
  switch (s) {
    case RetentionState::kLive:
      return "live";
    case RetentionState::kPaused:
      return "paused";
    case RetentionState::kDisconnected:
      return "disconnected";
  }
  return "";
}

// clock_ is initialised from cfg_, so cfg_ has to be declared before it in the class.
Retention::Retention(RetentionConfig cfg)
    : cfg_(WithDefaults(std::move(cfg))), clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()) {}

// The timer's callback captures `this`, so an armed timer must not outlive the members. mu_ is not
// held here, as Expire takes it and waiting would deadlock.
Retention::~Retention() { stop_.StopAndWait(); }

// ---- storage ----

void Retention::CopyInLocked(const std::byte* p, size_t n) {
  while (n > 0) {
    // base_ is the block number of the front chunk. With base_ = 3 and w_ = 5 × kBlock + 10, the
    // byte goes to chunks_[2] at position 10.
    size_t idx = static_cast<size_t>(w_ / kBlock - base_);
    // The chunks are contiguous, so idx is at most one past the end; that happens when w_ enters a
    // block that has no memory yet.
    if (idx == chunks_.size()) {
      if (!spare_.empty()) {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        chunks_.push_back(std::make_unique<std::byte[]>(kBlock));
      }
    }
    size_t at = static_cast<size_t>(w_ % kBlock), k = std::min(n, kBlock - at);
    std::memcpy(chunks_[idx].get() + at, p, k);
    w_ += k;
    p += k;
    n -= k;
  }
}

// Copies up to n bytes, across block boundaries if needed, and returns fewer when the buffer runs
// dry. Moving r_ also retires what lies behind it: blocks and old stamps.
size_t Retention::CopyOutLocked(std::byte* p, size_t n) {
  size_t done = 0;
  while (done < n && r_ < w_) {
    size_t idx = static_cast<size_t>(r_ / kBlock - base_);
    size_t at = static_cast<size_t>(r_ % kBlock);
    size_t k = std::min({kBlock - at, static_cast<size_t>(w_ - r_), n - done});
    std::memcpy(p + done, chunks_[idx].get() + at, k);
    r_ += k;
    done += k;
  }
  // Blocks before the one holding r_ are fully read. A few are kept for CopyInLocked to reuse,
  // which spares an allocation per block in steady flow.
  while (base_ < r_ / kBlock) {
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
    ++base_;
  }
  // The first stamp is the newest one at or before the read offset.
  while (stamps_.size() >= 2 && stamps_[1].off <= r_) stamps_.pop_front();
  return done;
}

// Has to run before the bytes are copied in, so that w_ is still the offset of the first of them.
// Bytes written within a second of a stamp share it, which makes the measured delay coarse by
// about that much.
void Retention::StampLocked() {
  base::MonoTime t = clock_.Monotonic();
  if (stamps_.size() >= kMaxStamps) return;
  if (!stamps_.empty() && t - stamps_.back().at < std::chrono::seconds(1)) return;
  stamps_.push_back({w_, t});
}

// Expire can reach this from the timer's own callback with mu_ held, so the timer is stopped but
// not waited for.
void Retention::ReleaseLocked() {
  stop_.Stop();
  stop_ = base::Timer();
  chunks_.clear();
  spare_.clear();
  markers_.clear();
  stamps_.clear();
  // w_ stays, so offsets remain valid; moving r_ and base_ up to it makes the buffer consistently
  // empty.
  r_ = w_;
  base_ = w_ / kBlock;
}

// Returns the reason on the change of state and kNone if already disconnected. Callers invoke
// OnDisconnect for a reason other than kNone, so competing paths (timer, writer, Pause) report it
// once.
DisconnectReason Retention::DisconnectLocked(DisconnectReason r) {
  if (state_ == RetentionState::kDisconnected) return DisconnectReason::kNone;
  state_ = RetentionState::kDisconnected;
  reason_ = r;
  ReleaseLocked();
  cond_.notify_all();
  return r;
}

// ---- the two sides ----

base::io::ReadResult Retention::Write(std::span<const std::byte> buf) {
  // An empty write succeeds even after Close or a disconnect.
  if (buf.empty()) return {};
  size_t stored = 0;
  base::Error err;
  DisconnectReason told = DisconnectReason::kNone;
  {
    std::unique_lock lock(mu_);
    // The checks are repeated on each pass, because waiting releases mu_ and the state may have
    // changed by the time it returns.
    while (stored < buf.size()) {
      if (closed_) {
        err = ErrRetentionClosed;
        break;
      }
      if (state_ == RetentionState::kDisconnected) {
        err = ErrPausedTooLong;
        break;
      }
      // The writer checks the deadline itself too, so a timer that fires late does not extend the
      // pause.
      if (state_ == RetentionState::kPaused && cfg_.Deadline > base::Duration::zero() &&
          clock_.Monotonic() - pausedAt_ >= cfg_.Deadline) {
        told = DisconnectLocked(DisconnectReason::kDeadline);
        err = ErrPausedTooLong;
        break;
      }
      int64_t held = static_cast<int64_t>(w_ - r_);
      if (held >= cfg_.Cap) {
        if (state_ == RetentionState::kPaused) {
          told = DisconnectLocked(DisconnectReason::kCap);
          err = ErrPausedTooLong;
          break;
        }
        cond_.wait(lock);
        continue;
      }
      StampLocked();
      // A write may be stored in parts. With a Cap of 100, 90 bytes held and 25 to write, 10 are
      // stored; the next pass then waits if live, or returns 10 with ErrPausedTooLong if paused.
      size_t k = std::min(buf.size() - stored, static_cast<size_t>(cfg_.Cap - held));
      CopyInLocked(buf.data() + stored, k);
      stored += k;
      cond_.notify_all();
    }
  }
  // mu_ is free by now, so the callback may call methods of this object.
  if (told != DisconnectReason::kNone && cfg_.OnDisconnect) cfg_.OnDisconnect(told);
  return {stored, err};
}

base::io::ReadResult Retention::Read(std::span<std::byte> buf) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Close and disconnect come before the data, since both discard it. The writer's end comes
    // after, so buffered bytes are still delivered before its error or end of file.
    if (closed_) return {0, ErrRetentionClosed};
    if (state_ == RetentionState::kDisconnected) return {0, ErrPausedTooLong};
    if (r_ < w_) {
      size_t n = CopyOutLocked(buf.data(), buf.size());
      // Wakes a writer waiting for room.
      cond_.notify_all();
      return {n, {}};
    }
    if (writeEnded_) return {0, writeErr_};
    cond_.wait(lock);
  }
}

// The first call decides what the reader gets; an empty error stands for a normal end of file.
void Retention::CloseWrite(base::Error err) {
  std::scoped_lock lock(mu_);
  if (!writeEnded_) {
    writeEnded_ = true;
    writeErr_ = err ? std::move(err) : base::io::EOFError();
  }
  cond_.notify_all();
}

// Blocked Read and Write calls wake up and return ErrRetentionClosed. A repeated call finds
// nothing left to release.
base::Error Retention::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  ReleaseLocked();
  cond_.notify_all();
  return {};
}

// ---- titles ----

void Retention::InsertMarkerLocked(Marker m) {
  // When full, the marker with the lowest offset gives way, delivered or not.
  if (markers_.size() >= kMaxMarkers) markers_.pop_front();
  // Searching from the back places a marker after those with an equal offset: 15 goes between 10
  // and 20, and another 20 goes after the existing one.
  auto it = markers_.end();
  while (it != markers_.begin() && std::prev(it)->Offset > m.Offset) --it;
  markers_.insert(it, std::move(m));
}

// The title belongs to the next byte to be written.
void Retention::Mark(std::string title) {
  std::scoped_lock lock(mu_);
  if (closed_ || state_ == RetentionState::kDisconnected) return;
  if (markers_.size() >= kMaxMarkers) markers_.pop_front();
  markers_.push_back({w_, std::move(title), clock_.Now()});
}

void Retention::MarkAt(uint64_t offset, std::string title) {
  std::scoped_lock lock(mu_);
  if (closed_ || state_ == RetentionState::kDisconnected) return;
  InsertMarkerLocked({offset, std::move(title), clock_.Now()});
}

// Hands over markers at or before `offset` and removes them, so none is reported twice. They are
// collected first and passed to fn without the lock, so fn may call back into this object.
void Retention::MarkersUpTo(
    uint64_t offset, const std::function<void(uint64_t, const std::string&, base::WallTime)>& fn) {
  std::vector<Marker> due;
  {
    std::scoped_lock lock(mu_);
    while (!markers_.empty() && markers_.front().Offset <= offset) {
      due.push_back(std::move(markers_.front()));
      markers_.pop_front();
    }
  }
  for (const Marker& m : due) fn(m.Offset, m.Title, m.At);
}

// ---- pause and the lag behind live ----

base::Duration Retention::DelayLocked() const {
  // CopyOutLocked keeps the stamp that covers r_ at the front. With stamps at byte 0 (10 s) and
  // byte 4000 (12 s), a reader at 4500 has the second in front, and at 15 s the delay is 3 s.
  if (stamps_.empty() || r_ < stamps_.front().off) return base::Duration::zero();
  return clock_.Monotonic() - stamps_.front().at;
}

// Acts on a live stream, so a second call does not restart the deadline. Writing continues up to
// Cap. With a Deadline of zero or less, pausing disconnects at once.
void Retention::Pause() {
  DisconnectReason told = DisconnectReason::kNone;
  {
    std::scoped_lock lock(mu_);
    if (state_ != RetentionState::kLive || closed_) return;
    state_ = RetentionState::kPaused;
    pausedAt_ = clock_.Monotonic();
    if (cfg_.Deadline > base::Duration::zero()) {
      stop_ = clock_.AfterFunc(cfg_.Deadline, [this] { Expire(); });
    } else {
      told = DisconnectLocked(DisconnectReason::kDeadline);
    }
  }
  if (told != DisconnectReason::kNone && cfg_.OnDisconnect) cfg_.OnDisconnect(told);
}

void Retention::Expire() {
  DisconnectReason told = DisconnectReason::kNone;
  {
    std::scoped_lock lock(mu_);
    // A callback from an earlier pause may get the lock after a Resume and a new Pause; checking
    // the elapsed time again keeps it from ending the new pause early.
    if (state_ == RetentionState::kPaused && clock_.Monotonic() - pausedAt_ >= cfg_.Deadline) {
      told = DisconnectLocked(DisconnectReason::kDeadline);
    }
  }
  if (told != DisconnectReason::kNone && cfg_.OnDisconnect) cfg_.OnDisconnect(told);
}

ResumeResult Retention::Resume() {
  std::scoped_lock lock(mu_);
  switch (state_) {
    case RetentionState::kDisconnected:
      return {false, base::Duration::zero(), reason_};
    case RetentionState::kPaused: {
      // Pauses add up: one of 10 s and a later one of 5 s return 15 s from the second Resume.
      pausedTotal_ += clock_.Monotonic() - pausedAt_;
      state_ = RetentionState::kLive;
      stop_.Stop();
      stop_ = base::Timer();
      return {true, pausedTotal_, DisconnectReason::kNone};
    }
    // Nothing to resume: the result is the lag measured from the stamps.
    case RetentionState::kLive:
      break;
  }
  return {true, DelayLocked(), DisconnectReason::kNone};
}

base::Duration Retention::Delay() const {
  std::scoped_lock lock(mu_);
  return DelayLocked();
}

RetentionState Retention::State() const {
  std::scoped_lock lock(mu_);
  return state_;
}

// After a release this equals the write offset, including bytes that were dropped unread.
uint64_t Retention::ReadOffset() const {
  std::scoped_lock lock(mu_);
  return r_;
}

int64_t Retention::Retained() const {
  std::scoped_lock lock(mu_);
  return static_cast<int64_t>(w_ - r_);
}

// Counts spare blocks too, so it reflects memory held and not just unread data.
int64_t Retention::ChunksHeld() const {
  std::scoped_lock lock(mu_);
  return static_cast<int64_t>(chunks_.size() + spare_.size());
}

}  // namespace sonavel::decode
