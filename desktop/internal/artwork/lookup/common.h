// What the iTunes and MusicBrainz searches share: how many results they look
// at, the similarity a match needs, and the forgiving way they read the
// services' answers (unknown and repeated members, nulls, any case).
#pragma once

#include <cstddef>

#include "base/json/decode.h"

namespace sonavel::artwork::lookup {

inline constexpr size_t kLookAt = 25;
inline constexpr double kMinScore = 0.85;

inline const base::json::ReadOptions& Lenient() {
  static const base::json::ReadOptions k{.unknown = base::json::Unknown::kIgnore,
                                         .match = base::json::Match::kFold,
                                         .repeated = base::json::Repeated::kLastWins,
                                         .nulls = base::json::Nulls::kAsAbsent};
  return k;
}

}  // namespace sonavel::artwork::lookup
