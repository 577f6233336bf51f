// Flake identifiers: a registered prefix, "_", and a 64-bit time-ordered
// number in lower-case base 36 ("cs_2j4k9x0a1b"). The product's services
// apply the same rules, so identifiers made on either side parse on both.
//
//   SONAVEL_ASSIGN_OR_RETURN(int64_t v, flakeid::ParseFor("cs", text));
//   if (!flakeid::Valid("st", id)) ...            // any error means "not an st ID"
//   flakeid::Format("eq", v)                       // "eq_" + base 36, checks nothing
//
// Grammar: 1 to 4 lower-case ASCII letters, "_", then 1 to 13 characters of
// 0-9 and a-z without a leading "0", whose base-36 value fits a signed 64-bit
// integer (the largest is "1y2p0ij32e8e7"). Upper case, a leading zero and
// anything else are refused alike everywhere.
//
// Number layout: bit 63 is 0; bits 62-22 hold whole milliseconds since
// 2025-01-01T00:00:00Z (at most 2199023255551), bits 21-12 the node
// (0..1023), bits 11-0 the sequence within the millisecond (0..4095). See
// generator.h for making numbers.
//
// The prefix registry is the embedded document "prefixes.json", decoded on
// first use; should it not decode, the program stops with
// "flakeid: prefixes.json: " and the decoder's message.
//
// All functions are pure (the registry is read-only once decoded) and may be
// called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::contracts::flakeid {

// Malformed text; always returned bare.
inline const base::ErrorId ErrInvalidID{"flakeid: invalid ID"};
// A wanted prefix that is not registered, or a parsed prefix other than the
// wanted one; wrapped with the prefixes.
inline const base::ErrorId ErrUnregisteredPrefix{"flakeid: unexpected or unregistered prefix"};
// A generator node above 1023.
inline const base::ErrorId ErrNodeRange{"flakeid: node out of range"};
// The clock is before the epoch, or stepped back by more than 5 ms.
inline const base::ErrorId ErrClockBack{"flakeid: clock moved back"};
// The clock is past the 41-bit millisecond range (September 2094).
inline const base::ErrorId ErrTimeRange{"flakeid: time out of range"};

// 2025-01-01T00:00:00Z in Unix milliseconds.
inline constexpr int64_t kEpochUnixMillis = 1735689600000;
// The largest millisecond count a number can hold (41 bits).
inline constexpr int64_t kMaxMillis = (int64_t{1} << 41) - 1;
inline constexpr int64_t kMaxNode = 1023;
inline constexpr int64_t kMaxSequence = 4095;

// One registry entry.
struct Entry {
  std::string Prefix;
  std::string Entity;
  std::string Owner;  // "services" or "apps": which side creates them
  std::string Note;
  bool operator==(const Entry&) const = default;
};

using RegistryMap = std::map<std::string, Entry, std::less<>>;

// The embedded registry, keyed by prefix.
const RegistryMap& Registry();
// Whether `prefix` is in the registry.
bool Registered(std::string_view prefix);

// Decodes a registry document ({"version": 1, "prefixes": [Entry...]}; only
// "prefixes" is read, unknown members are ignored). Error text:
// "flakeid: prefixes.json: " + the JSON decoder's message.
base::Result<RegistryMap> DecodeRegistry(std::string_view document);

// A parsed identifier.
struct ID {
  std::string Prefix;
  int64_t Value = 0;
  bool operator==(const ID&) const = default;
};

// Splits and reads `text` by the grammar above. The prefix need not be
// registered. Errors: ErrInvalidID, bare, for every fault.
base::Result<ID> Parse(std::string_view text);

// The value of `text` when it is an identifier with exactly `prefix`.
// Errors: ErrUnregisteredPrefix wrapped as `…: "xx"` when `prefix` is not
// registered (checked before the text is looked at); ErrInvalidID from
// Parse; ErrUnregisteredPrefix wrapped as `…: got "st", want "cs"` for
// another prefix.
base::Result<int64_t> ParseFor(std::string_view prefix, std::string_view text);

// True exactly when ParseFor(prefix, text) succeeds.
bool Valid(std::string_view prefix, std::string_view text);

// prefix + "_" + value in lower-case base 36 (a negative value gets a "-").
// Checks nothing.
std::string Format(std::string_view prefix, int64_t value);

}  // namespace sonavel::contracts::flakeid
