// Canonical JSON for signed and digested documents: a strict reader that
// refuses whatever two readers could understand differently, and the
// canonical writer over which signatures are computed (RFC 8785 member order
// and string escaping, integers only).
//
//   SONAVEL_ASSIGN_OR_RETURN(jcs::Doc doc, jcs::Parse(manifestBytes));
//   auto signedBytes = doc.CanonicalWithout("signature");
//   if (!signedBytes) failureKind = jcs::KindOf(signedBytes.error());
//   SONAVEL_RETURN_IF_ERROR(jcs::Validate(importFile));   // strictness only
//
// This is the catalog's canonical form: members sorted by UTF-16 code units.
// It is NOT the account-sync record writer (byte order, other escapes) nor the
// plugin-package writer; those live with their own contracts.
//
// Reader: only space, tab, LF and CR are white space; nesting at most 64
// levels below the root; strings valid UTF-8 with no lone surrogate escape;
// no member name repeated in one object, also not after simple case folding
// to the smallest code point of each character's orbit ("k", "K" and the
// Kelvin sign fold alike); nothing after the value. Numbers keep their exact
// source text.
//
// Writer: no white space; strings with \b \t \n \f \r, \" and \\, other
// control characters as \u00xx, everything else (also "/", DEL and all
// non-ASCII) as UTF-8; numbers must be plain integers (no ".", "e", "E", not
// "-0") within ±(2^53-1).
//
// Failures are `Error` values {Kind, Msg} (text Kind + ": " + Msg) inside the
// returned base::Error; `KindOf` digs the kind out.
//
// Thread safety: functions are pure; a Doc is immutable after Parse and may be
// read from any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::catalog::jcs {

// Kinds of Error: the reader's three, then the canonical writer's two.
inline constexpr std::string_view kKindParse = "parse";
inline constexpr std::string_view kKindDuplicateKey = "duplicate-key";
inline constexpr std::string_view kKindInvalidString = "invalid-string";
inline constexpr std::string_view kKindNonInteger = "non-integer";
inline constexpr std::string_view kKindIntegerRange = "integer-range";

// The reader's nesting cap: a value may lie at most this many levels below
// the root.
inline constexpr int kMaxDepth = 64;
// The canonical writer's integer bound, 2^53 - 1.
inline constexpr int64_t kMaxInteger = 9007199254740991;

struct Error {
  std::string Kind;
  std::string Msg;
  std::string Text() const { return Kind + ": " + Msg; }
};

enum class Kind { kNull, kBool, kString, kNumber, kArray, kObject };

struct Member;

// A parsed value.
struct Value {
  Kind kind = Kind::kNull;
  bool boolean = false;         // kBool
  std::string text;             // kString: the decoded text; kNumber: its source text
  std::vector<Value> items;     // kArray, in order
  std::vector<Member> members;  // kObject, in input order; names never repeat
};

struct Member {
  std::string Key;  // decoded
  Value Val;
};

class Doc {
 public:
  const Value& Root() const noexcept { return root_; }

  // The root's members, or null when the root is not an object.
  const std::vector<Member>* Object() const noexcept {
    return root_.kind == Kind::kObject ? &root_.members : nullptr;
  }

  // The document written compactly in input order, numbers as their source
  // text; never fails.
  std::string JSON() const;

  // The canonical bytes of the root object without the member called `name`
  // (exact comparison; a missing member is no error). Errors: kind "parse",
  // "top-level value is not an object"; the writer's "non-integer" and
  // "integer-range".
  base::Result<std::string> CanonicalWithout(std::string_view name) const;

  // The canonical bytes of the whole document, whatever its root. Errors: the
  // writer's "non-integer" and "integer-range".
  base::Result<std::string> Canonical() const;

 private:
  friend base::Result<Doc> Parse(std::string_view bytes);
  Value root_;
};

// Reads one document strictly. Errors: kinds "parse", "duplicate-key" and
// "invalid-string" for the first problem in reading order; messages name
// byte positions counted from 0 ("trailing data at byte 7").
base::Result<Doc> Parse(std::string_view bytes);

// Parse, keeping only its error.
base::Result<void> Validate(std::string_view bytes);

// The Kind of the jcs Error inside `err` (also when wrapped), or "".
std::string KindOf(const base::Error& err);

// ---- The writer's rules, for canonical forms that share them ----
// Other signed formats (the plugin package inventory) walk their own value
// trees but must come out byte for byte as this writer would write them.

// Appends `s` as a canonical string literal, quotes included.
void AppendCanonicalString(std::string& out, std::string_view s);
// The member order: member names compared as UTF-16 code units.
bool CanonicalKeyLess(std::string_view a, std::string_view b) noexcept;
// The integer rule for a number's source text. Errors: kinds "non-integer"
// (".", "e", "E" or "-0") and "integer-range" (not a 64-bit decimal
// integer within ±(2^53-1)).
base::Result<int64_t> CanonicalInteger(std::string_view text);

}  // namespace sonavel::catalog::jcs
