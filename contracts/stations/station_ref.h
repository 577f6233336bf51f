// Station references: the one name of a station across the program, its
// plugins and the product's services, either a catalog station or a custom
// station the user added.
//
//   SONAVEL_ASSIGN_OR_RETURN(stations::StationRef ref, stations::Parse(argBytes));
//   if (auto v = ref.Validate(); !v) reason = stations::KindOf(v.error());
//   stations::MapStoredStationID("cs_1a2b").Origin == "sonavel.custom"
//
// JSON form: {"origin":"sonavel.catalog","id":"st_…"}, members in that
// order. `Parse` reads it strictly: valid UTF-8, no lone surrogate escape, no
// two members whose names are equal after lower-casing, exactly the string
// members "origin" and "id", nothing after the object.
//
// Failures are `Error` values ({Kind, Msg}, text "station ref: " + Kind +
// ": " + Msg) inside the returned base::Error; `KindOf` digs the kind out.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::contracts::stations {

inline constexpr std::string_view kOriginCatalog = "sonavel.catalog";  // "st" identifiers
inline constexpr std::string_view kOriginCustom = "sonavel.custom";    // "cs" identifiers

// Kinds of Error.
inline constexpr std::string_view kKindInvalidString = "invalid-string";
inline constexpr std::string_view kKindParse = "parse";
inline constexpr std::string_view kKindDuplicateKey = "duplicate-key";
inline constexpr std::string_view kKindSchema = "schema";

struct Error {
  std::string Kind;  // one of the kinds above
  std::string Msg;
  // "station ref: " + Kind + ": " + Msg.
  std::string Text() const;
};

struct StationRef {
  std::string Origin;
  std::string ID;

  // Errors: Error of kind "schema" — "id length 17 outside 4..16", then
  // `unknown origin "x"`, then `id "cs_1" is not a st Flake ID (SR4, SR5): …`
  // with the Flake error's text.
  base::Result<void> Validate() const;
  // The identifier the library stores; its prefix implies the origin.
  const std::string& StoredID() const noexcept { return ID; }
  // {"origin":…,"id":…}, compact.
  std::string JSON() const;

  bool operator==(const StationRef&) const = default;
};

// Reads a reference from JSON bytes and validates it. Errors (Error kinds):
// "invalid-string" ("invalid UTF-8", "lone surrogate escape"); "parse" (the
// JSON tokenizer's message, or "trailing data"); "duplicate-key"
// (`member "Origin"`, naming the later member as written); "schema" ("a
// reference is an object", "SR1: exactly string members origin and id", or
// Validate's messages).
base::Result<StationRef> Parse(std::string_view bytes);

// The reference of a stored identifier: origin "sonavel.custom" when it
// begins with "cs_", else "sonavel.catalog". Validates nothing.
StationRef MapStoredStationID(std::string_view id);

// The Kind of the station-reference Error inside `err` (also when wrapped),
// or "".
std::string KindOf(const base::Error& err);

}  // namespace sonavel::contracts::stations
