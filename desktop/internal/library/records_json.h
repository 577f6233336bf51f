// Readers and writers of the JSON kept inside library rows (component
// internal). Writers produce compact JSON; readers are lenient and never
// fail: what cannot be decoded stays empty.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "library/records.h"

namespace sonavel::library {

// Stored JSON is read leniently: names in any case, unknown members and
// nulls ignored, a repeated member takes its last value.
inline constexpr base::json::ReadOptions kLenient{.unknown = base::json::Unknown::kIgnore,
                                                  .match = base::json::Match::kFold,
                                                  .repeated = base::json::Repeated::kLastWins,
                                                  .nulls = base::json::Nulls::kAsAbsent};
// Parses stored JSON as Go's decoder would: repeated members kept, invalid
// UTF-8 and lone surrogates read as U+FFFD; nullopt when it does not parse.
std::optional<base::json::Document> parseLenient(std::string_view text);

CustomEndpoint DecodeEndpoint(std::string_view json);
std::vector<StoreLink> DecodeLinks(std::string_view json);
// A compact JSON array of strings.
std::string StringListJSON(const std::vector<std::string>& items);
// A JSON array of strings (null reads as empty); nullopt when the text is
// anything else.
std::optional<std::vector<std::string>> DecodeStringList(std::string_view json);

// The eight band gains as a compact JSON array, and back (first eight
// numbers; missing bands stay 0).
std::string GainsJSON(const std::array<double, 8>& gains);
std::array<double, 8> DecodeGains(std::string_view json);

// Genre identifiers: "^[a-z0-9][a-z0-9-]{0,63}$".
bool validGenreID(std::string_view id);
// An "eq" Flake identifier or a built-in "eqf:" reference.
bool validEQRef(std::string_view ref);

}  // namespace sonavel::library
