// The checks every usage-analytics event and request body passes before it
// is queued, reloaded from the queue file or sent: strict JSON within a size
// cap, a closed schema with fixed lists of values, and privacy rules that
// keep member names and values which could carry personal data (addresses,
// e-mail addresses, file paths, device and location fields) out of what
// leaves the program.
//
//   if (base::Result<void> r = analytics::ValidateEvent(text); !r) {
//     const analytics::CheckError* e = base::As<analytics::CheckError>(r.error());
//     report(e->Rule.empty() ? e->Kind : e->Rule);          // "AN14", "schema"…
//   }
//
// Each check returns the first failure in its fixed order as a `CheckError`
// inside the error; a member of the wrong JSON type is a failure, never a
// crash. The rule codes AN5, AN6, AN7, AN9, AN11 to AN16 are a closed set;
// every other failure carries none.
//
// Thread safety: pure functions over tables built once; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::analytics {

// The size caps of one event and of one request body.
inline constexpr size_t kMaxEventBytes = 2048;
inline constexpr size_t kMaxRequestBytes = 32768;

// One failed check. Kind: "too-large", "parse", "schema" or "semantic".
// Text: "analytics: <kind> (<rule>): <msg>", or "analytics: <kind>: <msg>"
// without a rule.
struct CheckError {
  std::string Kind;
  std::string Rule;
  std::string Msg;
  std::string Text() const;
};

// One event object as it is queued and sent.
base::Result<void> ValidateEvent(std::string_view event);
// A whole request body: {"api_key": …, "events": [1 to 10 events]}, all
// events of one install ID and one user ID, no insert ID twice.
base::Result<void> ValidateRequest(std::string_view body);

// Whether `code` is an account public code without its hyphen: 8 characters
// of the Crockford base-32 alphabet "0123456789ABCDEFGHJKMNPQRSTVWXYZ", the
// last the Luhn mod 32 check character of the first seven.
bool PublicCodeValid(std::string_view code);

// Whether `genre` is one of the genre identifiers events may carry.
bool ReportableGenre(std::string_view genre);

}  // namespace sonavel::analytics
