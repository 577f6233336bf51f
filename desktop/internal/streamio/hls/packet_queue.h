// The small bounded queue between an HLS session task (the one producer)
// and the stream's reader (the one consumer).
//
//   hls::PacketQueue q(gen);                       // 64 packets, 2 MiB of data
//   // session task
//   SONAVEL_RETURN_IF_ERROR(q.Push(ctx, hls::Packet{.Gen = gen, .Data = bytes}));
//   q.Finish(base::io::ErrEOF);                    // or the error that ended it
//   // reader
//   SONAVEL_ASSIGN_OR_RETURN(hls::Packet p, q.Pop(base::Context::Background()));
//   // either side, to stop
//   q.Close();
//
// Push waits while the queue holds 64 packets or the packet would take the
// data past 2 MiB (one larger packet is taken when the queue is empty); that
// back-pressure keeps the session from fetching faster than the stream is
// read. After Finish, Pop drains the queue and then returns the recorded
// error on every call; after Close, both sides get ErrClosed.
//
// Thread safety: every method from any thread, with one producer (Push) and
// one consumer (Pop) at a time: each side's wake-up holds at most one
// pending wake-up, so a second waiter on the same side could miss Close. The
// queue's mutex is private and never held while waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "streamio/media/text.h"

namespace sonavel::streamio::hls {

struct Packet {
  uint64_t Gen = 0;
  std::string Data;            // audio bytes; may be empty when only Meta is carried
  bool Discontinuity = false;  // first packet after a marked or skipped segment
  std::shared_ptr<const media::Metadata> Meta;  // a new title, or null
};

class PacketQueue {
 public:
  static constexpr size_t kMaxPackets = 64;
  static constexpr size_t kMaxBytes = 2 << 20;

  explicit PacketQueue(uint64_t gen, size_t maxPackets = kMaxPackets, size_t maxBytes = kMaxBytes);
  PacketQueue(const PacketQueue&) = delete;
  PacketQueue& operator=(const PacketQueue&) = delete;

  uint64_t Generation() const noexcept { return gen_; }

  // Queues `p`, waiting for room. Errors: ErrStaleGeneration (another
  // generation; nothing waits), ErrClosed (closed or finished), the
  // context's error.
  base::Result<void> Push(const base::Context& ctx, Packet p);
  // The oldest packet, waiting for one. Errors: ErrClosed, the recorded
  // finishing error once drained, the context's error.
  base::Result<Packet> Pop(const base::Context& ctx);
  // Records how the producer ended (the first call wins) and wakes both sides.
  void Finish(base::Error err);
  // Shuts the queue for both sides, drops what it holds, wakes both sides.
  void Close();

  size_t Len() const;
  size_t Bytes() const;

 private:
  const uint64_t gen_;
  const size_t maxN_;
  const size_t maxBytes_;
  mutable std::mutex mu_;
  std::vector<Packet> items_;  // a ring of maxN_ slots; guarded by mu_
  size_t head_ = 0;            // guarded by mu_
  size_t n_ = 0;               // guarded by mu_
  size_t bytes_ = 0;           // guarded by mu_
  base::Error err_;            // guarded by mu_
  bool closed_ = false;        // guarded by mu_
  base::Signal space_;         // one pending wake-up at most
  base::Signal data_;
};

}  // namespace sonavel::streamio::hls
