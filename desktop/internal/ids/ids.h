// Identifiers made on this device: one process-wide Flake generator, made
// on first use with a random node, and the custom-station test.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string id, ids::New("cs"));   // "cs_…"
//   if (ids::IsCustom(stationID)) ...
//
// A `Maker` is what callers hold when they want a replaceable source of new
// identifiers (tests give it a fake clock); `New` is the process-wide one.
//
// Thread safety: any thread may call New, on the process-wide maker or on
// one Maker shared between threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "contracts/flakeid/generator.h"

namespace sonavel::ids {

namespace flakeid = contracts::flakeid;

class Maker {
 public:
  // `options` go to the generator made on first use; `sleep` waits before
  // the one retry after a clock error (the real sleep when empty).
  explicit Maker(std::vector<flakeid::Option> options = {}, flakeid::SleepFunc sleep = {});
  Maker(const Maker&) = delete;
  Maker& operator=(const Maker&) = delete;

  // A new identifier with `prefix`. Makes the generator first if needed
  // (NewClientGenerator; its failure is returned and the next call tries
  // again). Errors: flakeid::ErrUnregisteredPrefix for a prefix outside the
  // registry; after a clock error (flakeid::ErrClockBack, ErrTimeRange) it
  // waits 10 ms and tries once more, returning that second result.
  base::Result<std::string> New(std::string_view prefix);

 private:
  base::Result<flakeid::Generator*> Get();

  const std::vector<flakeid::Option> options_;
  const flakeid::SleepFunc sleep_;
  std::mutex mu_;                            // guards only the lazy creation of gen_
  std::unique_ptr<flakeid::Generator> gen_;  // guarded by mu_; never replaced once set
};

// New of the process-wide maker (no options).
base::Result<std::string> New(std::string_view prefix);

// Whether a station identifier belongs to a custom station: a valid "cs"
// Flake identifier.
bool IsCustom(std::string_view stationID);

}  // namespace sonavel::ids
