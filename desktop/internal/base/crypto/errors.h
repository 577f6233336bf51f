// Sentinel errors of the crypto library. Every error a crypto function
// returns is one of these or wraps one, so callers test with `base::Is`.
//
//   if (base::Is(err, crypto::ErrBadSignature)) ...
#pragma once

#include "base/error.h"

namespace sonavel::base::crypto {

// A signature that does not verify (Ed25519, ECDSA), or one of the wrong size.
inline const ErrorId ErrBadSignature{"crypto: signature does not verify"};
// A key of the wrong size, type or encoding.
inline const ErrorId ErrBadKey{"crypto: invalid key"};
// Ciphertext whose length or PKCS#7 padding is wrong.
inline const ErrorId ErrBadCiphertext{"crypto: bad ciphertext"};
// A Diffie-Hellman public value outside 2..p-2.
inline const ErrorId ErrBadPublicValue{"crypto: bad DH public value"};
// Text that is not PEM, or a PEM block of an unexpected type.
inline const ErrorId ErrBadPem{"crypto: bad PEM"};
// DER bytes that are not an X.509 certificate.
inline const ErrorId ErrBadCertificate{"crypto: bad certificate"};
// An argument outside what the operation accepts (a length, a name, a date).
inline const ErrorId ErrInvalidArgument{"crypto: invalid argument"};
// OpenSSL failed where it should not (out of memory, no random source).
inline const ErrorId ErrInternal{"crypto: internal failure"};

}  // namespace sonavel::base::crypto
