// Stream address rules: no credential is ever stored in or exported with a
// custom station's address; logins belong in the system's secret store.
//
//   if (auto r = library::checkStreamURL(text); !r) {
//     if (base::Is(r.error(), library::ErrURLSecret)) showSecretHint();
//   }
//   auto s = library::scrubURL(address);   // {"https://host/live", found, usable}
//
// Credential-bearing parameter names (whole name, any ASCII case): token,
// access-token, auth, auth-token, sig, signature, expires, exp, password,
// passwd, pwd, api-key, key-pair-id, policy, hdnts, hdnea, jwt, secret,
// client-secret, refresh-token, id-token (the hyphen of the two-word names
// may be "_" or missing), and every name beginning "x-amz-" or "x-goog-".
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::library {

// Whether a parameter name (already unescaped) carries credentials.
bool credentialName(std::string_view name);

struct Scrubbed {
  std::string url;      // the address without user information and credential parameters
  bool found = false;   // something credential-bearing was removed
  bool usable = false;  // an http or https URL with a host; else url is empty, found false
};
// Removes user information, credential query and path parameters, and a
// fragment holding a credential field; escapes of unreserved characters
// are decoded in the result.
Scrubbed scrubURL(std::string_view address);

// The acceptance test of an address about to be stored (the caller stores
// the address as entered): ErrURLTooLong (over 2048 bytes), ErrURLInvalid,
// ErrURLWhiteSpace (blank, tab, CR or LF), ErrURLSecret.
base::Result<void> checkStreamURL(std::string_view address);

// Query-unescapes ("+" as a blank); the text unchanged when it does not decode.
std::string unescape(std::string_view s);
// Replaces every percent escape of an unreserved character (letters,
// digits, "-", ".", "_", "~") with the character.
std::string normalizeUnreserved(std::string_view s);

}  // namespace sonavel::library
