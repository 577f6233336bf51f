// Real-time audio counters: what the audio thread reports (underruns,
// inserted silence, the duration of each pull, notable events) without
// locking or allocating.
//
//   rtstats::Counters counters;                   // one per process (diagnostic session)
//   rtstats::Shard* shard = counters.NewShard();  // one per real-time reader
//   ... audio thread:  shard->Underrun(); shard->Record(1, frame, silent);
//   shard->Release();                             // the reader is done; folded in at Drain
//
//   // the once-a-second sampler:
//   rtstats::Totals t = counters.Load();          // only ever grows
//   int64_t longest = counters.TakeMaxReadNs();
//   counters.Drain([](const rtstats::Record& r) { ... });
//
// Each shard has one writer (its reader's audio thread): atomic counters
// and a 256-record single-producer ring whose head and tail sit on separate
// cache lines. Released shards are folded into retired totals by the next
// Drain, so totals never go backwards.
//
// Thread safety: the writing operations (`Underrun`, `SilentFrames`,
// `ReadDone`, `Record`) come from the one writer of a shard, or of the
// collector's own counts; they are wait-free (an own-count write that wakes a
// resting sampler excepted). `NewShard`, `Release`,
// `Load`, `TakeMaxReadNs`, `Drain` and `Pop` take the collector's mutex and
// may be called from any thread except the audio thread. The collector must
// outlive every shard's user; a shard must not be used after its Release.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace sonavel::diag::rtstats {

// Chosen by the writer: the real-time reader writes 1 for an underrun
// (frame position, silent frames) and 2 for a skipped stale block (frame
// position, its frames).
using Kind = uint8_t;

struct Record {
  rtstats::Kind Kind = 0;
  uint64_t Gen = 0;    // the collector's generation when written
  uint64_t Frame = 0;  // the writer's frame position
  int64_t Value = 0;   // meaning set by the kind
  friend bool operator==(const Record&, const Record&) = default;
};

struct Totals {
  uint64_t Underruns = 0;
  uint64_t SilentFrames = 0;
  uint64_t Reads = 0;
  uint64_t Dropped = 0;  // records that found their ring full
  friend bool operator==(const Totals&, const Totals&) = default;
};

// What a real-time reader reports through.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void ReadDone(int64_t ns) noexcept = 0;
  virtual void Record(Kind kind, uint64_t frame, int64_t value) noexcept = 0;
  virtual void SilentFrames(uint64_t n) noexcept = 0;
  virtual void Underrun() noexcept = 0;
};

// The absent collector: discards everything. The default writer of a reader.
Writer& Discard() noexcept;

// A single-producer single-consumer ring of 256 records.
class Ring {
 public:
  static constexpr uint64_t kSize = 256;
  // False when the ring already holds 256 records.
  bool Push(const rtstats::Record& r) noexcept;
  std::optional<rtstats::Record> Pop() noexcept;

 private:
  alignas(64) std::atomic<uint64_t> head_{0};  // records ever pushed
  alignas(64) std::atomic<uint64_t> tail_{0};  // records ever popped
  alignas(64) std::array<rtstats::Record, kSize> buf_{};
};

class Counters;

namespace internal {
struct Counts {
  std::atomic<uint64_t> underruns{0}, silentFrames{0}, reads{0}, dropped{0};
  std::atomic<int64_t> maxReadNs{0};
  Ring ring;
  void Write(const std::atomic<uint64_t>& gen, Kind kind, uint64_t frame, int64_t value) noexcept;
  void ReadDone(int64_t ns) noexcept;
};
}  // namespace internal

class Shard final : public Writer {
 public:
  void ReadDone(int64_t ns) noexcept override;
  void Record(Kind kind, uint64_t frame, int64_t value) noexcept override;
  void SilentFrames(uint64_t n) noexcept override;
  void Underrun() noexcept override;

  // The writer is done: the shard stays counted and is folded into the
  // retired totals by the next Drain. Not on the audio thread.
  void Release();

 private:
  friend class Counters;
  explicit Shard(Counters& c) : c_(c) {}
  Counters& c_;
  internal::Counts counts_;
  bool released_ = false;  // guarded by c_.mu_
};

class Counters final : public Writer {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  // Writes made on the collector itself go to its own counts.
  void ReadDone(int64_t ns) noexcept override;
  void Record(Kind kind, uint64_t frame, int64_t value) noexcept override;
  void SilentFrames(uint64_t n) noexcept override;
  void Underrun() noexcept override;

  // A new shard for one writer, owned by the collector.
  Shard* NewShard();

  // The current playback generation, stamped on every record written.
  void SetGen(uint64_t gen) {
    gen_.store(gen, std::memory_order_relaxed);
    Woken();
  }
  uint64_t Gen() const noexcept { return gen_.load(std::memory_order_relaxed); }

  // Retired + own + every live shard (released ones not yet drained too).
  Totals Load() const;
  // The longest pull since the last call (own, retired and every live shard),
  // resetting each.
  int64_t TakeMaxReadNs();
  // Passes every queued record to `fn` (own ring first, then the shards in
  // order), then folds released shards into the retired totals. `fn` runs
  // under the collector's mutex and must not call back into it. Returns the
  // number of records passed.
  size_t Drain(const std::function<void(const rtstats::Record&)>& fn);
  // The oldest record of the own ring, else of the first shard with one.
  std::optional<rtstats::Record> Pop();

  // Lets the sampler stop ticking while nothing can change what it reads:
  // true when no shard exists and the generation and totals are still
  // `gen` and `seen`. From then on the next NewShard, SetGen or write to
  // the collector's own counts calls `wake` once, on that caller's thread
  // and outside the mutex (so the first own write after a rest is not
  // wait-free: audio threads write through shards).
  bool Rest(uint64_t gen, const Totals& seen, std::function<void()> wake);
  // Drops a rest's pending `wake` (its owner is closing).
  void EndRest();

 private:
  friend class Shard;
  void Woken();
  std::atomic<uint64_t> gen_{0};
  internal::Counts own_;
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Shard>> shards_;  // guarded by mu_
  Totals retired_;                            // guarded by mu_
  int64_t maxNs_ = 0;                         // guarded by mu_
  std::atomic<bool> resting_{false};          // set and cleared under mu_
  std::function<void()> wake_;                // guarded by mu_
};

}  // namespace sonavel::diag::rtstats
