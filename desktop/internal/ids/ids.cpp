/*
 * Hands out Flake identifiers from a generator made on first need, and retries once after a short
 * wait when a registered prefix fails.
 */
#include "ids/ids.h"

#include <chrono>
#include <thread>
#include <utility>

#include "contracts/flakeid/flakeid.h"

namespace sonavel::ids {

Maker::Maker(std::vector<flakeid::Option> options, flakeid::SleepFunc sleep)
    : options_(std::move(options)),
      sleep_(sleep ? std::move(sleep) : flakeid::SleepFunc([](std::chrono::nanoseconds d) {
        std::this_thread::sleep_for(d);
      })) {}

base::Result<flakeid::Generator*> Maker::Get() {
  std::scoped_lock lock(mu_);
  // A failed creation leaves gen_ empty, so the next call tries again.
  if (!gen_) {
    SONAVEL_ASSIGN_OR_RETURN(gen_, flakeid::NewClientGenerator(options_));
  }
  return gen_.get();
}

base::Result<std::string> Maker::New(std::string_view prefix) {
  SONAVEL_ASSIGN_OR_RETURN(flakeid::Generator * gen, Get());
  auto id = gen->NewID(prefix);
  // Waiting cannot help an unregistered prefix, so its error returns at once.
  if (id.has_value() || !flakeid::Registered(prefix)) return id;
  sleep_(std::chrono::milliseconds(10));
  return gen->NewID(prefix);
}

base::Result<std::string> New(std::string_view prefix) {
  // C++ makes this initialization thread-safe.
  static Maker maker;
  return maker.New(prefix);
}

bool IsCustom(std::string_view stationID) { return flakeid::Valid("cs", stationID); }

}  // namespace sonavel::ids
