/*
 * Moves packets through a ring of slots guarded by one mutex. Push and Pop look at the state in a
 * locked scope, then wait on a signal outside it and look again from the start, so a wake-up is a
 * hint and not a promise. Finish and Close change the state under the lock before they notify, so
 * a woken side sees the change.
 */
#include "streamio/hls/packet_queue.h"

#include "streamio/media/errors.h"

namespace sonavel::streamio::hls {

PacketQueue::PacketQueue(uint64_t gen, size_t maxPackets, size_t maxBytes)
    : gen_(gen), maxN_(maxPackets), maxBytes_(maxBytes), items_(maxPackets) {}

base::Result<void> PacketQueue::Push(const base::Context& ctx, Packet p) {
  if (p.Gen != gen_) return media::ErrStaleGeneration;
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_ || err_) return media::ErrClosed;
      // A 3 MiB packet gets in at n_ == 0; without that case the default byte limit would hold it
      // for good.
      if (n_ == 0 || (n_ < maxN_ && bytes_ + p.Data.size() <= maxBytes_)) {
        bytes_ += p.Data.size();
        items_[(head_ + n_) % maxN_] = std::move(p);
        ++n_;
        break;
      }
    }
    SONAVEL_RETURN_IF_ERROR(space_.Wait(ctx));
  }
  data_.Notify();
  return base::Ok();
}

base::Result<Packet> PacketQueue::Pop(const base::Context& ctx) {
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (closed_) return media::ErrClosed;
      if (n_ > 0) {
        Packet p = std::move(items_[head_]);
        items_[head_] = Packet{};
        head_ = (head_ + 1) % maxN_;
        --n_;
        bytes_ -= p.Data.size();
        space_.Notify();
        return p;
      }
      if (err_) return err_;
    }
    SONAVEL_RETURN_IF_ERROR(data_.Wait(ctx));
  }
}

void PacketQueue::Finish(base::Error err) {
  {
    std::scoped_lock lock(mu_);
    if (!err_) err_ = err ? std::move(err) : base::Error(media::ErrClosed);
  }
  data_.Notify();
  space_.Notify();
}

void PacketQueue::Close() {
  {
    std::scoped_lock lock(mu_);
    if (!closed_) {
      closed_ = true;
      for (Packet& p : items_) p = Packet{};
      // head_ stays put: with n_ at 0 any slot can start the ring.
      n_ = bytes_ = 0;
    }
  }
  data_.Notify();
  space_.Notify();
}

size_t PacketQueue::Len() const {
  std::scoped_lock lock(mu_);
  return n_;
}

size_t PacketQueue::Bytes() const {
  std::scoped_lock lock(mu_);
  return bytes_;
}

}  // namespace sonavel::streamio::hls
