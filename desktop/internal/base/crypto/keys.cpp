#include "base/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/x509.h>

#include <cstring>
#include <string>

#include "base/crypto/ossl.h"
#include "base/crypto/pem.h"

namespace sonavel::base::crypto {

namespace {

KeyType TypeOf(const EVP_PKEY* key) {
  if (EVP_PKEY_is_a(key, "ED25519")) return KeyType::kEd25519;
  if (EVP_PKEY_is_a(key, "RSA")) return KeyType::kRsa;
  if (EVP_PKEY_is_a(key, "EC")) {
    char group[64] = {};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                       &len) == 1 &&
        std::strcmp(group, "prime256v1") == 0) {
      return KeyType::kEcdsaP256;
    }
    return KeyType::kEcdsaOther;
  }
  return KeyType::kOther;
}

// Ed25519 signs the message itself; every other type signs its SHA-256.
const EVP_MD* DigestFor(const EVP_PKEY* key) {
  return TypeOf(key) == KeyType::kEd25519 ? nullptr : ossl::Sha256Md();
}

}  // namespace

std::string_view KeyTypeName(KeyType t) noexcept {
  switch (t) {
    case KeyType::kEcdsaP256:
      return "ECDSA P-256";
    case KeyType::kEcdsaOther:
      return "ECDSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kOther:
      break;
  }
  return "other";
}

void PrivateKey::KeyFree::operator()(evp_pkey_st* p) const noexcept { EVP_PKEY_free(p); }

PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

Result<PrivateKey> PrivateKey::GenerateP256() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return ossl::Fail(ErrInternal, "P-256 key generation");
  return PrivateKey(key);
}

Result<PrivateKey> PrivateKey::FromPem(std::string_view pem) {
  while (std::optional<PemBlock> block = PemDecodeNext(pem)) {
    const std::string& t = block->type;
    if (t == "PRIVATE KEY" || t == "EC PRIVATE KEY" || t == "RSA PRIVATE KEY") {
      Result<PrivateKey> key = FromDer(block->bytes);
      SecureWipe(block->bytes);
      return key;
    }
    SecureWipe(block->bytes);
    if (t == "ENCRYPTED PRIVATE KEY") return Errorf("{}: encrypted key", ErrBadKey);
  }
  return Errorf("{}: no private key block", ErrBadPem);
}

Result<PrivateKey> PrivateKey::FromDer(std::span<const uint8_t> der) {
  const unsigned char* p = der.data();
  EVP_PKEY* key =
      d2i_AutoPrivateKey_ex(nullptr, &p, static_cast<long>(der.size()), nullptr, nullptr);
  if (key == nullptr) return ossl::Fail(ErrBadKey, "private key");
  PrivateKey out(key);
  if (p != der.data() + der.size()) return Errorf("{}: bytes after the key", ErrBadKey);
  return out;
}

KeyType PrivateKey::Type() const noexcept { return TypeOf(key_.get()); }

Result<Secret> PrivateKey::ToDer() const {
  using EncoderCtx = ossl::Handle<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>;
  EncoderCtx ctx(OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER",
                                               "PrivateKeyInfo", nullptr));
  unsigned char* data = nullptr;
  size_t len = 0;
  if (!ctx || OSSL_ENCODER_to_data(ctx.get(), &data, &len) != 1) {
    return ossl::Fail(ErrInternal, "PKCS #8 encoding");
  }
  Secret der(std::span<const uint8_t>(data, len));
  OPENSSL_clear_free(data, len);
  return der;
}

Result<Secret> PrivateKey::ToPem() const {
  SONAVEL_ASSIGN_OR_RETURN(Secret der, ToDer());
  return Secret::Take(PemEncode("PRIVATE KEY", der.RevealBytes()));
}

std::vector<uint8_t> PrivateKey::PublicKeyDer() const {
  unsigned char* data = nullptr;
  int len = i2d_PUBKEY(key_.get(), &data);
  if (len <= 0) {
    ossl::ClearErrors();
    throw std::bad_alloc();  // a key that loaded always has a public half
  }
  std::vector<uint8_t> out(data, data + len);
  OPENSSL_free(data);
  return out;
}

Result<std::vector<uint8_t>> PrivateKey::Sign(std::span<const uint8_t> message) const {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, DigestFor(key_.get()) ? "SHA2-256" : nullptr,
                            nullptr, nullptr, key_.get(), nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return ossl::Fail(ErrInternal, "sign");
  }
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return ossl::Fail(ErrInternal, "sign");
  }
  sig.resize(len);
  return sig;
}

Result<bool> PrivateKey::MatchesCertificate(std::span<const uint8_t> certDer) const {
  const unsigned char* p = certDer.data();
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  if (!cert) return ossl::Fail(ErrBadCertificate, "certificate");
  bool match = X509_check_private_key(cert.get(), key_.get()) == 1;
  ossl::ClearErrors();
  return match;
}

Result<KeyType> PublicKeyType(std::span<const uint8_t> publicKeyDer) {
  const unsigned char* p = publicKeyDer.data();
  ossl::PKey key(
      d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(publicKeyDer.size()), nullptr, nullptr));
  if (!key) return ossl::Fail(ErrBadKey, "public key");
  return TypeOf(key.get());
}

Result<void> VerifySignature(std::span<const uint8_t> publicKeyDer,
                             std::span<const uint8_t> message, std::span<const uint8_t> signature) {
  const unsigned char* p = publicKeyDer.data();
  ossl::PKey key(
      d2i_PUBKEY_ex(nullptr, &p, static_cast<long>(publicKeyDer.size()), nullptr, nullptr));
  if (!key || p != publicKeyDer.data() + publicKeyDer.size()) {
    return ossl::Fail(ErrBadKey, "public key");
  }
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, DigestFor(key.get()) ? "SHA2-256" : nullptr,
                              nullptr, nullptr, key.get(), nullptr) != 1) {
    return ossl::Fail(ErrInternal, "verify");
  }
  if (EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    ossl::ClearErrors();
    return ErrBadSignature;
  }
  return Ok();
}

}  // namespace sonavel::base::crypto
