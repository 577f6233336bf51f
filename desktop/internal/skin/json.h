// The one strict reader of skin documents and stored layout overrides, and
// the classed error record every skin check returns.
//
//   skin::PageDocument page;
//   SONAVEL_RETURN_IF_ERROR(skin::DecodeJSONAt(bytes, page, "pages/home.json"));
//   ...
//   if (const skin::ValidationError* v = skin::AsValidationError(err)) ... v->Class ...
//
// `DecodeJSONAt` takes these steps and stops at the first failure, each a
// ValidationError at the given path:
//   1. more than 2,097,152 bytes: "resource-limit", "JSON document exceeds
//      2097152 bytes";
//   2. invalid UTF-8: "invalid UTF-8";
//   3. the escapes of string literals (ValidateJSONStringEscapes);
//   4. one walk over the value: depth above 32 ("JSON nesting exceeds 32"),
//      more than 250,000 values ("JSON value visit budget exhausted"),
//      numbers beyond the largest double ("non-finite JSON number"), a
//      repeated member name compared byte for byte ("duplicate object
//      member %q"), a key that is no string ("object key is not a string"),
//      a closing bracket where a value belongs ("unexpected JSON delimiter
//      %q"), and the reader's own syntax errors;
//   5. anything after the value but white space: "trailing JSON content";
//   6. decoding into the record: members the record lacks are refused;
//      names match a key exactly or else without regard to letter case, a
//      later member overwriting an earlier one for the same field; null
//      leaves a field at its zero value; a fraction or exponent where an
//      integer belongs, and a value of the wrong JSON type, fail with the
//      decoder's message; so do the readers of Value and Text (model.h).
// Every failure after step 1 is class "invalid-package".
//
// Threads: pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "skin/model.h"

namespace sonavel::skin {

struct Override;  // overrides.h

// The error record of the skin subsystem. Text: "class: path: message", or
// "class: message" with an empty path.
struct ValidationError {
  std::string Class;
  std::string Path;
  base::Error Err;

  std::string Text() const;
  base::Error Unwrap() const { return Err; }
};

// The fourteen classes.
inline constexpr std::string_view kInvalidPackage = "invalid-package";
inline constexpr std::string_view kResourceLimit = "resource-limit";
inline constexpr std::string_view kDuplicateID = "duplicate-id";
inline constexpr std::string_view kIncompatibleHost = "incompatible-host";
inline constexpr std::string_view kUnsupportedSchema = "unsupported-schema";
inline constexpr std::string_view kAssetInvalid = "asset-invalid";
inline constexpr std::string_view kFontInvalid = "font-invalid";
inline constexpr std::string_view kPermissionDenied = "permission-denied";
inline constexpr std::string_view kUnknownContribution = "unknown-contribution";
inline constexpr std::string_view kInvalidExpression = "invalid-expression";
inline constexpr std::string_view kInvalidLayout = "invalid-layout";
inline constexpr std::string_view kInvalidStyle = "invalid-style";
inline constexpr std::string_view kHostOwned = "host-owned";
inline constexpr std::string_view kOverrideQuarantined = "override-quarantined";

// A ValidationError wrapping `cause` (kept reachable for Is and As).
base::Error Invalid(std::string_view cls, std::string_view path, base::Error cause);
// A ValidationError whose cause is a plain error with this message.
base::Error Invalid(std::string_view cls, std::string_view path, std::string message);
// The first ValidationError in the chain, or null.
inline const ValidationError* AsValidationError(const base::Error& err) noexcept {
  return base::As<ValidationError>(err);
}

// Step 3 alone, on raw document bytes: "control character in JSON
// string", "unterminated JSON escape", "short Unicode escape", "invalid
// Unicode escape", "lone high surrogate", "invalid surrogate pair", "lone
// low surrogate", "unterminated JSON string". Errors are plain.
base::Result<void> ValidateJSONStringEscapes(std::string_view data);

// Steps 1 to 5 alone: whether the bytes are a document the decoder will read.
base::Result<void> CheckJSONDocument(std::string_view data, std::string_view path);

// The decoder, one overload per target.
base::Result<void> DecodeJSONAt(std::string_view data, Manifest& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, SkinDocument& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, PageDocument& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, WidgetDocument& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, Surface& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, AssetIndex& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, FontIndex& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, MenusDocument& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, StringTable& out, std::string_view path);
base::Result<void> DecodeJSONAt(std::string_view data, Override& out, std::string_view path);

}  // namespace sonavel::skin
