// The account-sync component's errors.
//
// `Error` is the service's refusal, carried inside a base::Error as its
// structured value: callers find it anywhere in a chain with `AsService`
// and then look at its `Code`.
//
//   if (const accountsync::Error* e = accountsync::AsService(err); e && e->Code == "rate_limited")
//     wait(e->RetryAfter);
//
// The fixed errors below are compared by identity (base::Is).
//
// Thread safety: plain values.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace sonavel::accountsync {

// The service refused a request. Text: "accountsync: service error " + Code.
struct Error {
  // "unauthorized", "unavailable", "rate_limited", "quota_exceeded",
  // "resync_required", "snapshot_expired", "upgrade_required",
  // "operation_id_reused", "invalid_operation", "kind_disabled",
  // "payload_too_large", "bad_request".
  std::string Code;
  base::Duration RetryAfter{0};  // 0: no wait given
  // Set only for an "invalid_operation" refusal naming a valid "sop" ID, and
  // for rejections the engine turns into errors.
  std::string OperationID;
  std::string Text() const { return "accountsync: service error " + Code; }
  bool operator==(const Error&) const = default;
};

// A base::Error holding `e`.
base::Error ServiceError(std::string code, base::Duration retryAfter = base::Duration{0},
                         std::string operationID = {});
// The first service refusal in `err`'s chain, or null.
const Error* AsService(const base::Error& err) noexcept;
// Whether `err`'s chain holds a service refusal with this code.
bool HasCode(const base::Error& err, std::string_view code) noexcept;

// A panic inside a cycle or a statistics reset.
inline const base::ErrorId ErrInternalFailure{"accountsync: internal failure"};
// The outcome of a request cannot be known (no answer, an unreadable one, a
// push answer that does not decode, a 5xx other than 503 to a push).
inline const base::ErrorId ErrUnknownResult{"accountsync: unknown result"};
// Inside the transport only: every operation turns it into ErrUnknownResult.
inline const base::ErrorId ErrTransportFailure{"accountsync: transport failure"};
// Bearer of a TokenSource whose session is over.
inline const base::ErrorId ErrSessionChanged{"accountsync: session changed"};
// The token function's temporary failure (wrapped around its cause).
inline const base::ErrorId ErrCredentialsUnavailable{
    "accountsync: credentials unavailable for now"};
// Document refusals of the wire decoders.
inline const base::ErrorId ErrInvalidPull{"accountsync: invalid pull response"};
inline const base::ErrorId ErrInvalidPush{"accountsync: invalid push response"};
inline const base::ErrorId ErrInvalidSnapshot{"accountsync: invalid snapshot"};
// A record kind the ledger does not know (decodeItem); the pull and snapshot
// decoders skip such items.
inline const base::ErrorId ErrUnknownKind{"accountsync: unknown kind"};
// A statistics push body that the contract refuses.
inline const base::ErrorId ErrInvalidStatsEnvelope{"accountsync: invalid statistics envelope"};
// DeleteIn with an empty partition or key.
inline const base::ErrorId ErrInvalidSecretBinding{"accountsync: invalid secret binding"};

}  // namespace sonavel::accountsync
