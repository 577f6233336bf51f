// Ed25519 signatures (RFC 8032, pure variant) on raw keys: 32-byte public
// keys, 32-byte private seeds, 64-byte signatures.
//
//   SONAVEL_RETURN_IF_ERROR(crypto::Ed25519Verify(publisherKey, listBytes, sigBytes));
//
//   // fixtures and tools:
//   auto kp = crypto::Ed25519Generate();
//   SONAVEL_ASSIGN_OR_RETURN(auto sig, crypto::Ed25519Sign(kp->seed.RevealBytes(), msg));
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/crypto/errors.h"
#include "base/error.h"
#include "base/secret.h"

namespace sonavel::base::crypto {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

using Ed25519PublicKey = std::array<uint8_t, kEd25519PublicKeySize>;
using Ed25519Signature = std::array<uint8_t, kEd25519SignatureSize>;

struct Ed25519KeyPair {
  Secret seed;  // the 32-byte private key of RFC 8032
  Ed25519PublicKey publicKey;
};

// Verifies `signature` over exactly `message`.
// Errors: ErrBadKey (not 32 bytes), ErrBadSignature (not 64 bytes, or does
// not verify; also when the key is not a valid curve point).
Result<void> Ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature);

// Signs `message` with the private seed. Errors: ErrBadKey (not 32 bytes).
Result<Ed25519Signature> Ed25519Sign(std::span<const uint8_t> seed,
                                     std::span<const uint8_t> message);

// The public key of a private seed. Errors: ErrBadKey (not 32 bytes).
Result<Ed25519PublicKey> Ed25519PublicKeyOf(std::span<const uint8_t> seed);

// A new key pair from the system's secure random source.
// Errors: ErrInternal (no random source).
Result<Ed25519KeyPair> Ed25519Generate();

}  // namespace sonavel::base::crypto
