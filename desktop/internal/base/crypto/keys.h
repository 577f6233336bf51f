// Private keys for certificates and signatures: ECDSA P-256 keys made here,
// and any key OpenSSL reads (EC, Ed25519, RSA) loaded from PEM or DER.
//
//   SONAVEL_ASSIGN_OR_RETURN(crypto::PrivateKey key, crypto::PrivateKey::GenerateP256());
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret pem, key.ToPem());     // "PRIVATE KEY" (PKCS #8)
//   SONAVEL_ASSIGN_OR_RETURN(auto sig, key.Sign(message));
//   SONAVEL_RETURN_IF_ERROR(crypto::VerifySignature(key.PublicKeyDer(), message, sig));
//
// Public keys travel as DER SubjectPublicKeyInfo bytes (what a certificate
// holds, see ParseCertificate). Signatures use SHA-256: ECDSA signatures are
// DER-encoded (r, s), RSA ones PKCS #1 v1.5; Ed25519 keys sign the message
// itself.
//
// Thread safety: a const PrivateKey may be used from several threads at once
// (OpenSSL keys are safe for concurrent signing); moving or destroying one
// needs exclusive access.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/crypto/errors.h"
#include "base/error.h"
#include "base/secret.h"

struct evp_pkey_st;

namespace sonavel::base::crypto {

enum class KeyType { kEcdsaP256, kEcdsaOther, kEd25519, kRsa, kOther };

// "ECDSA P-256", "ECDSA", "Ed25519", "RSA" or "other".
std::string_view KeyTypeName(KeyType t) noexcept;

class PrivateKey {
 public:
  // A new ECDSA key on P-256 from the secure random source.
  // Errors: ErrInternal.
  static Result<PrivateKey> GenerateP256();
  // The first private-key block of the text ("PRIVATE KEY", "EC PRIVATE
  // KEY" or "RSA PRIVATE KEY"; other blocks are skipped).
  // Errors: ErrBadPem (no such block), ErrBadKey (the block does not hold a
  // key; encrypted keys are not read).
  static Result<PrivateKey> FromPem(std::string_view pem);
  // PKCS #8 or a type-specific DER encoding. Errors: ErrBadKey.
  static Result<PrivateKey> FromDer(std::span<const uint8_t> der);

  PrivateKey(PrivateKey&&) noexcept;
  PrivateKey& operator=(PrivateKey&&) noexcept;
  ~PrivateKey();

  KeyType Type() const noexcept;

  // Unencrypted PKCS #8 as one "PRIVATE KEY" PEM block, and as DER.
  // Errors: ErrInternal.
  Result<Secret> ToPem() const;
  Result<Secret> ToDer() const;

  // The public half as DER SubjectPublicKeyInfo.
  std::vector<uint8_t> PublicKeyDer() const;

  // Signs `message` (see the header comment for the forms).
  // Errors: ErrInternal.
  Result<std::vector<uint8_t>> Sign(std::span<const uint8_t> message) const;

  // True when this key is the private half of the certificate's public key.
  // Errors: ErrBadCertificate (the DER does not parse).
  Result<bool> MatchesCertificate(std::span<const uint8_t> certDer) const;

  // OpenSSL's key object, for TLS set-up (SSL_CTX_use_PrivateKey) and this
  // library. The key keeps ownership.
  evp_pkey_st* Native() const noexcept { return key_.get(); }

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* p) const noexcept;
  };
  explicit PrivateKey(evp_pkey_st* key) noexcept : key_(key) {}

  std::unique_ptr<evp_pkey_st, KeyFree> key_;  // never null
};

// The type of a DER SubjectPublicKeyInfo. Errors: ErrBadKey.
Result<KeyType> PublicKeyType(std::span<const uint8_t> publicKeyDer);

// Verifies a signature made by PrivateKey::Sign with the matching key.
// Errors: ErrBadKey (the DER does not hold a public key), ErrBadSignature.
Result<void> VerifySignature(std::span<const uint8_t> publicKeyDer,
                             std::span<const uint8_t> message, std::span<const uint8_t> signature);

}  // namespace sonavel::base::crypto
