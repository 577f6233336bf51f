// The lenient reading of plugin documents the shell does after a package
// passed verification: unknown members ignored, names matched ignoring case,
// the last of repeated members wins, null counts as absent.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/decode.h"
#include "base/json/scan.h"

namespace sonavel::shell {

inline constexpr base::json::ReadOptions kLenient{.unknown = base::json::Unknown::kIgnore,
                                                  .match = base::json::Match::kFold,
                                                  .repeated = base::json::Repeated::kLastWins,
                                                  .nulls = base::json::Nulls::kAsAbsent};

inline base::Result<base::json::Document> lenientParse(std::string_view bytes) {
  return base::json::Parse(bytes, {.duplicates = base::json::Duplicates::kAllow});
}

}  // namespace sonavel::shell
