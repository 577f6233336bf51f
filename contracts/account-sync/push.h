// The gate for a push body: the JSON envelope in which a device sends its
// pending account-sync operations.
//
//   if (auto r = ValidatePush(body); !r) {
//     if (const OperationError* op = base::As<OperationError>(r.error())) {
//       setAside(op->OperationID);     // the first failing operation
//     }
//     // base::Is(r.error(), ErrInvalidPush) holds either way
//   }
//
// Two layers: a strict pass over the whole body (valid UTF-8, no lone
// surrogate escapes, no member name repeated in one object even after case
// folding, nesting at most 64 deep, nothing after the document), then the
// member rules, which read every value from its raw JSON text.
//
// Bounds: a body of 1 to 262,144 bytes, 1 to 100 operations of at most
// 65,536 bytes each, so the work per call is bounded.
//
// Thread safety: pure; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "contracts/account-sync/checks.h"

namespace sonavel::contracts::accountsync {

inline constexpr size_t kMaxPushBytes = 262144;
inline constexpr size_t kMaxOperationBytes = 65536;
inline constexpr size_t kMaxOperations = 100;

// A push that fails in one operation whose own `operationID` is a valid sop
// Flake ID. Its text is "account sync: invalid push" and it wraps
// ErrInvalidPush.
struct OperationError {
  std::string OperationID;
  std::string Text() const { return std::string(ErrInvalidPush.Text()); }
  base::Error Unwrap() const { return ErrInvalidPush; }
};

// Nothing when the envelope is valid; otherwise an OperationError or the
// bare ErrInvalidPush. The body is only read.
base::Result<void> ValidatePush(std::string_view body);

// The byte scan for escaped surrogates: every \u escape of a high surrogate
// is followed at once by one of a low surrogate, no low one stands alone,
// and no string is left open.
bool validSurrogates(std::string_view body);

}  // namespace sonavel::contracts::accountsync
