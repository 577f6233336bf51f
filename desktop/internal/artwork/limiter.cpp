/*
 * A token bucket under one mutex: it starts full, gains one token per interval up to capacity, and
 * keeps fractions, so 0.5 token refuses a call but still counts towards the next.
 */
#include <algorithm>

#include "artwork/ttl_cache.h"

namespace sonavel::artwork {

limiter::limiter(double capacity, base::Duration interval, base::Clock& clock)
    : clock_(clock),
      capacity_(capacity),
      interval_(interval),
      tokens_(capacity),
      last_(clock.Monotonic()) {}

bool limiter::Allow() {
  std::scoped_lock lock(mu_);
  base::MonoTime now = clock_.Monotonic();
  tokens_ =
      std::min(capacity_, tokens_ + double((now - last_).count()) / double(interval_.count()));
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

}  // namespace sonavel::artwork
