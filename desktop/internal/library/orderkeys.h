// Fractional order keys: short base-62 texts whose byte order is the order
// of a user-ordered list, so moving an item rewrites one row.
//
//   keyAfter("")          == "V"       // the first item of an empty list
//   keyAfter("V")         == "W"
//   keyBetween("A", "B")  == "AV"
//   spreadKeys(3)         == {"7kV", "FV1", "NFV"}
//
// Alphabet, in order: 0-9, A-Z, a-z; alphabet order equals byte order, so
// keys compare as plain bytes (a prefix sorts first). Keys made here never
// end with "0", so a key below any existing one can always be made.
//
// The list operations keep keys at most `kMaxPlacedKeyLength` characters
// long: `PlanAppend` and `PlanBetween` say when a new key would be longer
// (or when no key fits) and every key of the list must be rewritten evenly
// spaced with `spreadKeys` instead.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sonavel::library {

inline constexpr std::string_view kKeyAlphabet =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// The longest key a list operation gives an item; a longer one respreads.
inline constexpr size_t kMaxPlacedKeyLength = 24;
// The longest key the schema stores.
inline constexpr size_t kMaxStoredKeyLength = 64;

// A key between `lo` and `hi` (either may be empty: no neighbour on that
// side). When both are given and lo >= hi, the key after lo.
std::string keyBetween(std::string_view lo, std::string_view hi);
// A key after `k`; only the first character counts unless it is "z".
std::string keyAfter(std::string_view k);
// n evenly spaced, strictly increasing keys of equal width (3 characters
// for up to 59,581 items), all in the lower half of the key space.
std::vector<std::string> spreadKeys(size_t n);

// Whether `k` is a valid key: 1 to 64 alphabet characters.
bool ValidOrderKey(std::string_view k);

// How a list operation places one item.
struct Placement {
  bool respread = false;  // no short key fits: rewrite every key
  std::string key;        // the item's new key when !respread
};
// Appending after the list's last key (empty for an empty list).
Placement PlanAppend(std::string_view lastKey);
// Placing between two neighbours (empty: none on that side). Neighbours out
// of order or equal leave no room. Both planners also respread when the new
// key would not sort strictly between its neighbours, which only keys made
// elsewhere (one ending in "0") can cause.
Placement PlanBetween(std::string_view prev, std::string_view next);

}  // namespace sonavel::library
