// The catalog's one failure record. Every check of the catalog (the
// manifest, the snapshot database, revision and version comparisons, the
// installer, popular-station queries) reports a failure as a `Failure`
// {Kind, Rule, Msg} inside a base::Error; callers decide by `KindOf`, never
// by the message.
//
//   return failRule("semantic", "V6", "{} stations without an endpoint", n);
//   if (KindOf(err) == "up-to-date") ...
//
// Text: Kind, a blank, Rule, ": " and Msg; without a rule, Kind, ": " and
// Msg ("semantic V6: 3 stations without an endpoint", "hash: sha256 …").
//
// Pure; any thread.
#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.h"

namespace sonavel::catalog {

struct Failure {
  std::string Kind;  // "parse", "schema", "semantic", "corrupt", "disk", …
  std::string Rule;  // "M1", "V1".."V7", "P1"; empty for most kinds
  std::string Msg;
  std::string Text() const;
};

// A Failure with that kind, no rule and the formatted message.
template <class... Args>
base::Error fail(std::string kind, fmt::format_string<Args...> f, Args&&... args) {
  return base::Error::Of(Failure{std::move(kind), "", fmt::format(f, std::forward<Args>(args)...)});
}

// A Failure with that kind and rule and the formatted message.
template <class... Args>
base::Error failRule(std::string kind, std::string rule, fmt::format_string<Args...> f,
                     Args&&... args) {
  return base::Error::Of(
      Failure{std::move(kind), std::move(rule), fmt::format(f, std::forward<Args>(args)...)});
}

// The Kind of the first Failure in the error's chain of wrapped causes, or
// the empty text.
std::string KindOf(const base::Error& err);

}  // namespace sonavel::catalog
