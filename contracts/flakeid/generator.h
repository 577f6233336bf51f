// Making Flake numbers: one Generator per node, numbers unique and
// increasing in time order for as long as the generator lives.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto gen, flakeid::NewClientGenerator());
//   SONAVEL_ASSIGN_OR_RETURN(std::string id, gen->NewID("cs"));
//
//   // Tests move time themselves:
//   auto gen = flakeid::NewGenerator(7, {flakeid::WithNow([&] { return now; }),
//                                        flakeid::WithSleep([&](auto d) { now += d; })});
//
// `Next` reads the clock and returns (ms << 22) | (node << 12) | sequence:
// the first number of a millisecond has sequence 0, the next ones 1, 2 and
// so on. When the 4096 sequences of a millisecond are used up it sleeps 1 ms
// and reads the clock again; it never issues another number in that
// millisecond, however often the clock still shows it. A clock that stepped
// back by at most 5 ms is waited out with the sleep function; a larger step,
// a clock before 2025-01-01 or past the 41-bit range fails, and a failing
// call issues nothing.
//
// Thread safety: any number of threads may share one Generator; `Next` holds
// its mutex for the whole call, sleeps included, so callers never hold a
// lock of their own across it if that lock is needed by the clock or sleep
// functions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::contracts::flakeid {

// The wall clock's time (the system clock's own type).
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using NowFunc = std::function<Time()>;
using SleepFunc = std::function<void(std::chrono::nanoseconds)>;

class Generator;
// Options are applied in order to a new generator.
using Option = std::function<void(Generator&)>;

// Replaces the wall clock (std::chrono::system_clock).
Option WithNow(NowFunc now);
// Replaces the real sleep (std::this_thread::sleep_for).
Option WithSleep(SleepFunc sleep);

class Generator {
 public:
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;

  // The next number. Errors: ErrClockBack wrapped as
  // "…: the clock is before the epoch" or "… by 6ms" (the step as a
  // duration); ErrTimeRange wrapped as "…: 2199023255552 ms from the epoch".
  base::Result<int64_t> Next();

  // Format(prefix, Next()). Errors: ErrUnregisteredPrefix wrapped as
  // `…: "xx"` for a prefix outside the registry (nothing issued); those of
  // Next, unchanged.
  base::Result<std::string> NewID(std::string_view prefix);

  int64_t Node() const noexcept { return node_; }

 private:
  friend base::Result<std::unique_ptr<Generator>> NewGenerator(uint16_t, std::span<const Option>);
  friend Option WithNow(NowFunc);
  friend Option WithSleep(SleepFunc);
  explicit Generator(int64_t node);

  const int64_t node_;
  NowFunc now_;      // set before first use, immutable afterwards
  SleepFunc sleep_;  // likewise
  std::mutex mu_;
  int64_t last_ = -1;  // guarded by mu_: millisecond of the last number issued
  int64_t seq_ = 0;    // guarded by mu_: sequence used last in that millisecond
};

// A generator for `node`. Errors: ErrNodeRange (bare) above 1023.
base::Result<std::unique_ptr<Generator>> NewGenerator(uint16_t node,
                                                      std::span<const Option> options = {});
inline base::Result<std::unique_ptr<Generator>> NewGenerator(
    uint16_t node, std::initializer_list<Option> options) {
  return NewGenerator(node, std::span<const Option>(options.begin(), options.size()));
}

// A generator whose node is the low 10 bits of two bytes from the system's
// secure random source (big-endian). Errors: the random source's failure.
base::Result<std::unique_ptr<Generator>> NewClientGenerator(std::span<const Option> options = {});

// A duration of whole milliseconds as the services write durations in
// messages: "6ms", "1.5s", "2m0.001s", "1h0m0s".
std::string DurationText(int64_t millis);

}  // namespace sonavel::contracts::flakeid
