/*
 * Issues increasing 64-bit numbers built from the clock, a node and a counter, and turns them into
 * prefixed text. The factories construct a Generator with the real clock and sleep, then run the
 * options on it before handing it out. Next works under the mutex and loops until the clock shows
 * a millisecond it can use, with last_ and seq_ carrying the position from call to call.
 */
#include "contracts/flakeid/generator.h"

#include <array>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/crypto/random.h"
#include "base/format.h"

namespace sonavel::contracts::flakeid {

namespace {

using std::chrono::milliseconds;

constexpr Time kEpoch{milliseconds(kEpochUnixMillis)};
constexpr int64_t kMaxStepBack = 5;  // ms waited out rather than refused

}  // namespace

Option WithNow(NowFunc now) {
  return [now = std::move(now)](Generator& g) { g.now_ = now; };
}

Option WithSleep(SleepFunc sleep) {
  return [sleep = std::move(sleep)](Generator& g) { g.sleep_ = sleep; };
}

Generator::Generator(int64_t node)
    : node_(node),
      now_([] {
        return std::chrono::time_point_cast<Time::duration>(std::chrono::system_clock::now());
      }),
      sleep_([](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }) {}

base::Result<std::unique_ptr<Generator>> NewGenerator(uint16_t node,
                                                      std::span<const Option> options) {
  if (node > kMaxNode) return ErrNodeRange;
  std::unique_ptr<Generator> g(new Generator(node));
  // When two options set the same function, the later one wins.
  for (const Option& o : options) o(*g);
  return g;
}

base::Result<std::unique_ptr<Generator>> NewClientGenerator(std::span<const Option> options) {
  std::array<uint8_t, 2> b{};
  SONAVEL_RETURN_IF_ERROR(base::crypto::RandomFill(b));
  // kMaxNode is ten one bits, so the mask keeps the node within NewGenerator's range: bytes 0x07
  // and 0xff give 0x7ff, masked to 1023.
  auto node = static_cast<uint16_t>(((b[0] << 8) | b[1]) & kMaxNode);
  return NewGenerator(node, options);
}

base::Result<int64_t> Generator::Next() {
  std::scoped_lock lock(mu_);
  for (;;) {
    // Whole milliseconds, the fraction dropped towards zero.
    int64_t ms = std::chrono::duration_cast<milliseconds>(now_() - kEpoch).count();
    if (ms < 0) return base::Errorf("{}: the clock is before the epoch", ErrClockBack);
    if (ms > kMaxMillis) return base::Errorf("{}: {} ms from the epoch", ErrTimeRange, ms);
    // last_ starts at -1 and ms is at least 0 here, so the first call goes straight to the branch
    // that opens a new millisecond.
    if (ms < last_) {
      int64_t step = last_ - ms;
      if (step > kMaxStepBack) return base::Errorf("{} by {}", ErrClockBack, DurationText(step));
      // The clock is read again after the sleep, not assumed to have caught up.
      sleep_(milliseconds(step));
      continue;
    }
    if (ms == last_) {
      // Every sequence of this millisecond is used: wait, and keep waiting
      // while the clock still shows it, since any number issued now would
      // repeat one already given out.
      if (seq_ == kMaxSequence) {
        sleep_(milliseconds(1));
        continue;
      }
      ++seq_;
    } else {
      last_ = ms;
      seq_ = 0;
    }
    // The fields cannot overlap, since node_ fits 10 bits and seq_ 12. Millisecond 1, node 7,
    // sequence 2 give 4194304 + 28672 + 2 = 4222978.
    return (last_ << 22) | (node_ << 12) | seq_;
  }
}

base::Result<std::string> Generator::NewID(std::string_view prefix) {
  if (!Registered(prefix)) return base::Errorf("{}: {}", ErrUnregisteredPrefix, base::Q(prefix));
  SONAVEL_ASSIGN_OR_RETURN(int64_t n, Next());
  return Format(prefix, n);
}

std::string DurationText(int64_t millis) {
  if (millis == 0) return "0s";
  std::string sign = millis < 0 ? "-" : "";
  uint64_t u = millis < 0 ? 0 - static_cast<uint64_t>(millis) : static_cast<uint64_t>(millis);
  if (u < 1000) return fmt::format("{}{}ms", sign, u);
  uint64_t secs = u / 1000, frac = u % 1000;
  std::string s = fmt::format("{}", secs % 60);
  if (frac != 0) {
    // Padding to three digits keeps the place value: 1 ms stays "001", while 500 is trimmed to
    // "5", as in "1.5s". A nonzero fraction has a nonzero digit, so the trimming stops.
    std::string f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    s += "." + f;
  }
  s += "s";
  uint64_t mins = secs / 60;
  if (mins == 0) return sign + s;
  s = fmt::format("{}m{}", mins % 60, s);
  uint64_t hours = mins / 60;
  if (hours == 0) return sign + s;
  // Hours are the largest unit and are not reduced: 90000000 ms gives "25h0m0s".
  return fmt::format("{}{}h{}", sign, hours, s);
}

}  // namespace sonavel::contracts::flakeid
