// Internationalised domain names: UTS #46 processing with ICU, always
// nontransitional (ß, ς, ZWJ and ZWNJ are kept, not mapped away).
//
//   unicode::ToASCII("Bücher.example")   -> "xn--bcher-kva.example"
//   unicode::ToUnicode("xn--bcher-kva.example") -> "bücher.example"
//   unicode::ToASCII("a_b.example")      -> IDNAError (STD3 rules refuse "_")
//
// The default options are the lookup rules: STD3 ASCII rules, hyphen checks,
// the joiner (CONTEXTJ) and bidi checks, and no DNS length check (empty labels
// and long names pass; a final dot is kept). Input is mapped first (case
// folded, normalized), so the ASCII form is lower case.
//
// Errors: an `IDNAError` (use `base::As<IDNAError>`) that wraps `ErrIDNA`; its
// `Errors` lists every UTS #46 fault found, by name. All functions are safe
// from any thread (ICU's IDNA objects are shared read-only).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::base::unicode {

inline const ErrorId ErrIDNA{"unicode: invalid domain name"};

struct IDNAOptions {
  bool useSTD3Rules = true;      // only a-z, 0-9 and "-" in ASCII labels
  bool checkHyphens = true;      // no leading or trailing "-", no "--" at 3 and 4
  bool checkJoiners = true;      // CONTEXTJ rules for ZWJ and ZWNJ
  bool checkBidi = true;         // RFC 5893 rules for right-to-left labels
  bool verifyDNSLength = false;  // labels 1 to 63 bytes, name at most 253
};

struct IDNAError {
  std::string Input;                // the name as given
  std::string Output;               // ICU's best effort, with U+FFFD at faults
  std::vector<std::string> Errors;  // e.g. "disallowed", "bidi", "punycode"
  // "unicode: invalid domain name \"a_b\": disallowed"
  std::string Text() const;
  Error Unwrap() const { return ErrIDNA; }
};

// The ASCII (Punycode "xn--") form; ErrIDNA on any fault.
Result<std::string> ToASCII(std::string_view domain, const IDNAOptions& opts = {});
// The Unicode form, labels mapped and "xn--" labels decoded; ErrIDNA on any fault.
Result<std::string> ToUnicode(std::string_view domain, const IDNAOptions& opts = {});

}  // namespace sonavel::base::unicode
