/*
 * Signs and verifies with Ed25519 through OpenSSL's EVP interface, working on raw key bytes.
 * Signing and deriving a public key both load the seed through PrivateKeyOf, which checks its
 * size; verifying loads the public key itself. Generation draws a random seed and derives its
 * public key the same way. Each call builds its own key and context, so the functions share no
 * state of their own.
 */
#include "base/crypto/ed25519.h"

#include "base/crypto/ossl.h"
#include "base/crypto/random.h"

namespace sonavel::base::crypto {

namespace {

Result<ossl::PKey> PrivateKeyOf(std::span<const uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) {
    return Errorf("{}: Ed25519 private key of {} bytes", ErrBadKey, seed.size());
  }
  ossl::PKey key(
      EVP_PKEY_new_raw_private_key_ex(nullptr, "ED25519", nullptr, seed.data(), seed.size()));
  if (!key) return ossl::Fail(ErrBadKey, "Ed25519 private key");
  return key;
}

}  // namespace

Result<void> Ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> message,
                           std::span<const uint8_t> signature) {
  if (publicKey.size() != kEd25519PublicKeySize) {
    return Errorf("{}: Ed25519 public key of {} bytes", ErrBadKey, publicKey.size());
  }
  if (signature.size() != kEd25519SignatureSize) {
    return Errorf("{}: Ed25519 signature of {} bytes", ErrBadSignature, signature.size());
  }
  ossl::PKey key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ED25519", nullptr, publicKey.data(),
                                                publicKey.size()));
  // Failure to load the key is ErrBadKey; a key that loads but is no valid curve point fails in
  // EVP_DigestVerify as ErrBadSignature.
  if (!key) return ossl::Fail(ErrBadKey, "Ed25519 public key");
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  // The digest stays null because Ed25519 does its own hashing; OpenSSL refuses one here.
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(),
                                      nullptr) != 1) {
    return ossl::Fail(ErrInternal, "Ed25519 verify");
  }
  // Zero means a mismatch and a negative result another error; both become ErrBadSignature.
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    ossl::ClearErrors();
    return ErrBadSignature;
  }
  return Ok();
}

Result<Ed25519Signature> Ed25519Sign(std::span<const uint8_t> seed,
                                     std::span<const uint8_t> message) {
  SONAVEL_ASSIGN_OR_RETURN(ossl::PKey key, PrivateKeyOf(seed));
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig;
  // On input len is the room in sig, on output the bytes written, hence the final comparison with
  // 64.
  size_t len = sig.size();
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    return ossl::Fail(ErrInternal, "Ed25519 sign");
  }
  return sig;
}

Result<Ed25519PublicKey> Ed25519PublicKeyOf(std::span<const uint8_t> seed) {
  SONAVEL_ASSIGN_OR_RETURN(ossl::PKey key, PrivateKeyOf(seed));
  Ed25519PublicKey pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return ossl::Fail(ErrInternal, "Ed25519 public key");
  }
  return pub;
}

Result<Ed25519KeyPair> Ed25519Generate() {
  SONAVEL_ASSIGN_OR_RETURN(Secret seed, RandomSecret(kEd25519SeedSize));
  SONAVEL_ASSIGN_OR_RETURN(Ed25519PublicKey pub, Ed25519PublicKeyOf(seed.RevealBytes()));
  // The seed is moved only after pub has been derived from it.
  return Ed25519KeyPair{std::move(seed), pub};
}

}  // namespace sonavel::base::crypto
