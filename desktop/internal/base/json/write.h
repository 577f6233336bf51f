// JSON writing: byte-exact and deterministic; members come out in the order
// they are written.
//
//   json::Writer w(json::Escaping::kHtmlSafe);
//   w.BeginObject().Member("name", name).Member("size", int64_t{42});
//   w.Key("tags").BeginArray().Value("a").Value("b").EndArray();
//   w.Key("payload").Raw(doc.Root().Raw());      // a JSON text passed through
//   w.EndObject();
//   SONAVEL_ASSIGN_OR_RETURN(std::string text, w.Finish());
//
// The escaping of strings is always the caller's choice (`Escaping`, no
// default), because every format that signs, compares or sizes JSON bytes
// fixes it:
//
//   kMinimal    `"` and `\` get a backslash; 08 09 0A 0C 0D become \b \t \n \f
//               \r; other bytes below 0x20 become \u00XX (lower-case hex);
//               everything else is copied, DEL, "<", ">", "&", U+2028 and
//               U+2029 included. Each run of invalid UTF-8 bytes becomes one
//               U+FFFD (bytes EF BF BD).
//   kCanonical  the canonical-JSON string form: the same bytes as kMinimal.
//               A separate name so canonical writers say what they mean.
//   kStandard   Go's encoding/json with HTML escaping off: `"` and `\`
//               escaped; \n \r \t short; every other byte below 0x20 as
//               \u00XX (\b and \f too: \u0008, \u000c, as Go wrote them up
//               to Go 1.21; Go 1.22 writes \b and \f); U+2028 and U+2029 as
//               \u2028 and \u2029; "<", ">", "&" and all other characters
//               copied; each invalid UTF-8 byte becomes the escape \ufffd.
//   kHtmlSafe   kStandard plus "<", ">", "&" as \u003c, \u003e, \u0026: Go's
//               default encoder.
//
// Numbers: Int/Uint in decimal; Double in the shortest form that reads back
// exactly, as Go writes float64 (see number.h `FormatDouble`); DoubleFixed
// never uses an exponent. NaN and infinities fail the writer with
// ErrNotFinite (number.h).
//
// Layout: kCompact (no white space at all), kSpaced (", " between items and
// ": " after names, on one line), kIndented (Go's MarshalIndent with two
// spaces: a line break and the indent before every item and before the
// closing bracket of a non-empty container; no final line break).
//
// Misuse (a value where a member name is due, a name outside an object, an
// unbalanced End, a second top-level value, Finish on an open container or
// nothing) fails the writer with ErrWriterState. The first failure sticks:
// later calls do nothing and Finish returns it.
//
// A Writer is a plain value owned by one thread at a time.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::base::json {

inline const ErrorId ErrWriterState{"json: writer misuse"};

enum class Escaping { kMinimal, kCanonical, kStandard, kHtmlSafe };
enum class Layout { kCompact, kSpaced, kIndented };

// Appends `s` as a JSON string literal, quotes included.
void AppendString(std::string& out, std::string_view s, Escaping escaping);
// `s` as a JSON string literal.
std::string Quote(std::string_view s, Escaping escaping);
// `s` as a JSON string literal with only '"', '\\' and control bytes escaped
// ("\n", "\r", "\t", else "\u00xx"); every other byte is copied as it is,
// invalid UTF-8 included, for peers that want the bytes back unchanged.
std::string QuoteBytes(std::string_view s);

class Writer {
 public:
  explicit Writer(Escaping escaping, Layout layout = Layout::kCompact);

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  // The next member's name; only inside an object, before each value.
  Writer& Key(std::string_view name);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& DoubleFixed(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A complete JSON value written as given (not checked): pass texts that
  // came from the strict reader or from another Writer.
  Writer& Raw(std::string_view json);

  // Typed shorthands: strings, booleans, integers of any width, doubles.
  Writer& Value(std::string_view s) { return String(s); }
  Writer& Value(const char* s) { return String(s); }
  Writer& Value(const std::string& s) { return String(s); }
  Writer& Value(bool v) { return Bool(v); }
  template <std::integral T>
  requires(!std::same_as<T, bool>) Writer& Value(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Int(v);
    } else {
      return Uint(v);
    }
  }
  Writer& Value(double v) { return Double(v); }
  template <class T>
  Writer& Member(std::string_view name, const T& v) {
    Key(name);
    return Value(v);
  }

  // The text written so far, whatever the state (for appending a partial
  // line to a buffer, or a test).
  const std::string& Text() const noexcept { return out_; }
  // The finished text of exactly one top-level value; ErrWriterState or
  // ErrNotFinite when something went wrong.
  Result<std::string> Finish();

 private:
  struct Level {
    bool object;
    size_t items = 0;
    bool keyed = false;  // a name was written and waits for its value
  };
  bool BeforeValue();
  void Separator(bool closing);
  Writer& Fail(Error e);
  Writer& Open(bool object);
  Writer& CloseLevel(bool object);

  Escaping escaping_;
  Layout layout_;
  std::string out_;
  std::vector<Level> stack_;
  bool done_ = false;  // the top-level value is complete
  Error err_;
};

}  // namespace sonavel::base::json
