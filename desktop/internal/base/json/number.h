// JSON numbers: raw number text to integers and doubles, and doubles to text.
//
//   json::ParseInt64("-0")                      -> 0
//   json::ParseInt64("1e3")                     -> ErrNotInteger
//   json::ParseInt64("1e3", IntForm::kIntegral) -> 1000
//   json::ParseUint64("18446744073709551616")  -> ErrNumberRange
//   json::FormatDouble(1e21)    -> "1e+21"     json::FormatDouble(1e-7) -> "1e-7"
//   json::FormatDouble(0.1)     -> "0.1"       json::FormatDoubleFixed(1e21) ->
//   "1000000000000000000000"
//
// Every parser first checks that the text is exactly one JSON number (no
// white space, no "+", no leading zeros, no "." without digits): anything
// else is ErrNumberSyntax. Texts of errors name the number: "json: number is
// not an integer: 1.5".
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::base::json {

inline const ErrorId ErrNumberSyntax{"json: invalid number"};
inline const ErrorId ErrNotInteger{"json: number is not an integer"};
inline const ErrorId ErrNumberRange{"json: number out of range"};
inline const ErrorId ErrNotFinite{"json: number is not finite"};

enum class IntForm {
  // Only "-?(0|[1-9][0-9]*)": a fraction or exponent is ErrNotInteger even
  // when the value is whole ("1.0", "1e2"), as Go's decoder reads integers.
  kPlain,
  // Any number whose value is a whole number: "1.0", "1e2", "1.5e1", "-0.0".
  kIntegral,
};

// True when `raw` is exactly one JSON number.
bool IsNumberText(std::string_view raw) noexcept;

// ErrNumberSyntax, ErrNotInteger, or ErrNumberRange past the type's range.
// For uint64 a minus sign is out of range, "-0" included in kPlain form (as
// Go's decoder does); in kIntegral form "-0" is 0.
Result<int64_t> ParseInt64(std::string_view raw, IntForm form = IntForm::kPlain);
Result<uint64_t> ParseUint64(std::string_view raw, IntForm form = IntForm::kPlain);

// The nearest double. ErrNumberSyntax; ErrNumberRange when the magnitude is
// past the largest double (1e309). A value too small for a double gives ±0.
Result<double> ParseDouble(std::string_view raw);

// The shortest text that reads back as exactly `v`, as Go's encoding/json
// writes float64: plain decimal for 1e-6 <= |v| < 1e21 (and 0, "-0" for
// negative zero), otherwise exponent form with at least two exponent digits
// after a sign except that a negative exponent loses its leading zero
// ("1e+21", "1e-7", "5e-324", "1.7976931348623157e+308"). ErrNotFinite for
// NaN and infinities.
Result<std::string> FormatDouble(double v);
// The shortest round-trip digits in plain decimal, never an exponent, padded
// with zeros as Go's 'f' format does (1e21 → "1000000000000000000000",
// 999999999999999900000 stays so rather than the exact binary value
// 999999999999999868928, 5e-324 → "0.000…005"). ErrNotFinite.
Result<std::string> FormatDoubleFixed(double v);

// Appending forms for writers; false (and nothing appended) for NaN and
// infinities.
bool AppendDouble(std::string& out, double v);
bool AppendDoubleFixed(std::string& out, double v);

}  // namespace sonavel::base::json
