// Every refusal of the update source becomes one short code, counted per
// code and reported once, without any address or error text, so that an
// update failure can be read out of a diagnostic report.
#include <algorithm>
#include <array>

#include "contracts/release/release.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "updatesource/internal.h"
#include "updatesource/source.h"

namespace sonavel::updatesource {
namespace {

namespace release = contracts::release;

constexpr std::array<std::string_view, 12> kRules = {"UL1", "UL2", "UL3", "UL4", "UL5", "UM1",
                                                     "UM2", "UM3", "UM4", "UM5", "UM6", "UM7"};

// The step of the first stepErr in the chain (depth first, wrapping order).
const stepErr* FirstStep(const base::Error& err) { return base::As<stepErr>(err); }

struct Row {
  const base::ErrorId* id;
  std::string_view word;  // a whole code when `whole`, else the word after the step
  bool whole;
  bool network;
};

}  // namespace

Classified classify(std::string_view step, const base::Error& err) {
  if (!err || base::Is(err, base::ErrCanceled)) return {};
  if (const stepErr* s = FirstStep(err)) step = s->step;
  if (const release::Error* r = base::As<release::Error>(err)) {
    if (std::find(kRules.begin(), kRules.end(), r->Rule) != kRules.end()) {
      return {r->Rule, false, true};
    }
  }
  static const Row rows[] = {
      {&ErrCheckTimeout, "x6.check-timeout", true, true},
      {&ErrBadConfig, "config", true, false},
      {&ErrAboveLatest, "x2.above-latest", true, false},
      {&ErrBelowLatest, "x2.below-latest", true, false},
      {&ErrLatestInvalid, "x2.invalid", true, false},
      {&ErrVersionInvalid, "x2.invalid", true, false},
      {&ErrAPIUnavailable, "x2.api", true, true},
      {&ErrNotVetted, "x5.url", true, false},
      {&ErrWrongSize, "x5.size", true, false},
      {&ErrNotHTTPS, "scheme", false, false},
      {&ErrWrongHost, "host", false, false},
      {&ErrURLParts, "url", false, false},
      {&ErrRedirect, "redirect", false, false},
      {&ErrTooLarge, "too-large", false, false},
      {&ErrHeaderTimeout, "header-timeout", false, true},
      {&ErrStalled, "stalled", false, true},
      {&ErrTooSlow, "too-slow", false, true},
  };
  const std::string s =
      step == "x1" || step == "x3" || step == "x5" ? std::string(step) : std::string("x6");
  for (const Row& row : rows) {
    if (!base::Is(err, *row.id)) continue;
    return {row.whole ? std::string(row.word) : s + "." + std::string(row.word), row.network, true};
  }
  if (base::As<statusError>(err)) return {s + ".status", true, true};
  return {s + ".network", true, true};
}

void Source::refused(std::string_view step, const base::Error& err) {
  Classified c = classify(step, err);
  if (!c.counted) return;
  {
    std::scoped_lock lock(cmu_);
    ++counts_[c.code];
  }
  diag::Event e = diag::Fault({.Code = c.network ? "networkUnavailable" : "invalidInput",
                               .Kind = c.code,
                               .Status = 0,
                               .Retryable = c.network,
                               .Attempt = 0,
                               .Component = "update.source"});
  if (cfg_.emit) {
    cfg_.emit(std::move(e));
  } else {
    diag::Emit(std::move(e));
  }
}

std::map<std::string, uint64_t> Source::Refusals() const {
  std::scoped_lock lock(cmu_);
  return counts_;
}

}  // namespace sonavel::updatesource
