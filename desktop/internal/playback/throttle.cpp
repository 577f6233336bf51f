/*
 * Limits how often a callback runs and turns counter readings into events, both on one-shot
 * timers. A poke either calls now or arms the single timer that leads to trail, and both paths
 * record the call time in last_. A sampler tick adds the counter change to acc_, flushes it when a
 * report is due, then arms the next tick or rests until wake. Timer callbacks hold weak pointers,
 * so a timer that fires after the object is gone does nothing.
 */
#include "playback/throttle.h"

#include "diag/builders.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

void throttle::poke(bool force) {
  std::unique_lock lock(mu_);
  if (stopped_) return;
  Instant t = now_();
  if (force || interval_ <= Duration::zero() || !called_ || t - last_ >= interval_) {
    last_ = t;
    called_ = true;
    // fn_ runs unlocked so that it may poke again without deadlock; last_ is already set, so an
    // unforced poke from there is held to the interval.
    lock.unlock();
    fn_();
    return;
  }
  // With a 100 ms interval and the last call at 0, a poke at 30 ms arms a 70 ms timer; further
  // pokes find pending_ set and add nothing.
  if (!pending_) {
    std::weak_ptr<throttle> weak = weak_from_this();
    pending_ = after_(interval_ - (t - last_), [weak] {
      if (auto self = weak.lock()) self->trail();
    });
  }
}

void throttle::trail() {
  {
    std::scoped_lock lock(mu_);
    pending_ = nullptr;
    if (stopped_) return;
    last_ = now_();
  }
  fn_();
}

void throttle::stop() {
  std::scoped_lock lock(mu_);
  stopped_ = true;
  if (pending_) {
    pending_();
    pending_ = nullptr;
  }
}

std::shared_ptr<sampler> sampler::newSampler(diag::rtstats::Counters& stats,
                                             std::function<void(diag::Event)> emit,
                                             AfterFuncType after) {
  std::shared_ptr<sampler> s(new sampler(stats, std::move(emit), std::move(after)));
  s->prev_ = stats.Load();
  s->gen_ = stats.Gen();
  std::scoped_lock lock(s->mu_);
  s->schedule();
  return s;
}

void sampler::schedule() {
  std::weak_ptr<sampler> weak = weak_from_this();
  stop_ = after_(1s, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
}

void sampler::tick() {
  std::scoped_lock lock(mu_);
  if (closed_) return;
  sample();
  std::weak_ptr<sampler> weak = weak_from_this();
  if (acc_ == diag::rtstats::Totals{} &&
      stats_.Rest(gen_, prev_, [weak] {
        if (auto self = weak.lock()) self->wake();
      })) {
    // mu_ is still held here, so a wake from another task waits and then finds resting_ set.
    resting_ = true;
    stop_ = nullptr;
    return;
  }
  schedule();
}

void sampler::wake() {
  std::scoped_lock lock(mu_);
  if (closed_ || !resting_) return;
  resting_ = false;
  schedule();
}

void sampler::sample() {
  uint64_t g = stats_.Gen();
  diag::rtstats::Totals cur = stats_.Load();
  int64_t maxNs = stats_.TakeMaxReadNs();
  stats_.Drain([](const diag::rtstats::Record&) {});
  diag::rtstats::Totals d{cur.Underruns - prev_.Underruns, cur.SilentFrames - prev_.SilentFrames,
                          cur.Reads - prev_.Reads, cur.Dropped - prev_.Dropped};
  prev_ = cur;
  // This flush reports what earlier ticks gathered under the old generation; the change just read
  // is added afterwards and counts for the new one.
  if (g != gen_) {
    flush();
    gen_ = g;
  }
  acc_.Underruns += d.Underruns;
  acc_.SilentFrames += d.SilentFrames;
  acc_.Reads += d.Reads;
  acc_.Dropped += d.Dropped;
  maxNs_ = std::max(maxNs_, maxNs);
  // Counts ticks since the last flush. Ticks with nothing accumulated reset it, so the 60 start at
  // the first tick that sees a read.
  ++quiet_;
  if (d.Underruns || d.SilentFrames || d.Dropped) {
    flush();
  } else if (acc_.Reads > 0 && quiet_ >= 60) {
    flush();
  } else if (acc_ == diag::rtstats::Totals{}) {
    quiet_ = 0;
  }
}

void sampler::flush() {
  if (!(acc_ == diag::rtstats::Totals{})) {
    emit_(diag::AudioStats(gen_,
                           {.Underruns = acc_.Underruns,
                            .SilentFrames = acc_.SilentFrames,
                            .Reads = acc_.Reads,
                            .MaxReadUs = static_cast<uint64_t>(std::max<int64_t>(maxNs_, 0)) / 1000,
                            .RTDropped = acc_.Dropped}));
  }
  acc_ = {};
  maxNs_ = 0;
  quiet_ = 0;
}

void sampler::close() {
  stats_.EndRest();
  std::scoped_lock lock(mu_);
  closed_ = true;
  if (stop_) {
    stop_();
    stop_ = nullptr;
  }
}

}  // namespace sonavel::playback
