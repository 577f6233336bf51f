// Diffie-Hellman in the 1024-bit MODP group of RFC 2409 (the Second Oakley
// Group, generator 2), as the freedesktop Secret Service session
// "dh-ietf1024-sha256-aes128-cbc-pkcs7" uses it.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto dh, crypto::DhGroup2Key::Generate());
//   send(dh.PublicValue());                               // to the service
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret shared, dh.SharedSecret(servicePublic));
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret key,
//                            crypto::HkdfSha256(shared.RevealBytes(), {}, {}, 16));
//
// OpenSSL has no named group for this prime, so the group is given by its
// constants. Public values travel as big-endian bytes without leading
// zeros; the shared secret is always exactly 128 bytes, left-padded with
// zeros, which is what the session's key derivation hashes.
//
// Thread safety: a DhGroup2Key is immutable after creation; any thread may
// use a const one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto/errors.h"
#include "base/error.h"
#include "base/secret.h"

namespace sonavel::base::crypto {

// Bytes of the prime, and so of every shared secret.
inline constexpr size_t kDhGroup2Size = 128;

// The group's prime p, big-endian (128 bytes).
std::span<const uint8_t> DhGroup2Prime() noexcept;

// One party's key. Move-only in effect (copies duplicate the private part,
// which is wiped by each copy on destruction).
class DhGroup2Key {
 public:
  // A private exponent drawn uniformly from 2 to p-2 with the secure source.
  // Errors: ErrInternal (no random source).
  static Result<DhGroup2Key> Generate();
  // A key with a given exponent, for fixtures and known answers.
  // Errors: ErrBadKey (outside 2..p-2).
  static Result<DhGroup2Key> FromPrivateExponent(std::span<const uint8_t> exponent);

  // g^x mod p, big-endian, without leading zero bytes.
  const std::vector<uint8_t>& PublicValue() const noexcept { return public_; }

  // peer^x mod p as exactly 128 big-endian bytes. `peerPublic` is big-endian
  // (leading zeros allowed, at most 128 bytes).
  // Errors: ErrBadPublicValue (longer than 128 bytes, or not within 2..p-2).
  Result<Secret> SharedSecret(std::span<const uint8_t> peerPublic) const;

 private:
  DhGroup2Key(Secret exponent, std::vector<uint8_t> pub)
      : exponent_(std::move(exponent)), public_(std::move(pub)) {}

  Secret exponent_;              // 128 bytes, big-endian
  std::vector<uint8_t> public_;  // minimal big-endian
};

}  // namespace sonavel::base::crypto
