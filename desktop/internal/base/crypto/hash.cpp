/*
 * Computes SHA-1, SHA-256, HMAC-SHA256 and HKDF-SHA256 with OpenSSL's EVP functions. One-shot
 * hashes go through Digest, while Sha256Hasher keeps a context between calls for data in pieces.
 * HKDF is split: extraction is a plain HmacSha256 call and expansion goes to OpenSSL's KDF, after
 * the public functions have checked the lengths. Hash and MAC failures throw through Check,
 * whereas a failed derivation comes back as a Result. The only state shared between calls is the
 * two fetched algorithm objects.
 */
#include "base/crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/kdf.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "base/crypto/ossl.h"
#include "base/encoding.h"

namespace sonavel::base::crypto {

namespace {

constexpr size_t kSha256Size = 32;

// A failure of a digest or MAC call on valid input can only be memory.
void Check(int ok) {
  if (ok != 1) {
    ossl::ClearErrors();
    throw std::bad_alloc();
  }
}

// N must equal the digest size of md, as EVP_Digest writes the whole digest into out: 20 bytes for
// SHA-1, 32 for SHA-256. A smaller N would be overrun.
template <size_t N>
std::array<uint8_t, N> Digest(const EVP_MD* md, std::span<const uint8_t> data) {
  std::array<uint8_t, N> out;
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr));
  return out;
}

EVP_MAC* HmacAlgorithm() {
  // Fetched once, on first use; C++ makes other threads wait while a function-local static is
  // initialized. The object is kept until the process ends, so callers must not free it.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (m == nullptr) std::abort();  // always in the default provider
    return m;
  }();
  return mac;
}

EVP_KDF* HkdfAlgorithm() {
  static EVP_KDF* kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) std::abort();
    return k;
  }();
  return kdf;
}

using MacCtx = ossl::Handle<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using KdfCtx = ossl::Handle<EVP_KDF_CTX, EVP_KDF_CTX_free>;

// HKDF-Expand through OpenSSL's KDF; the caller has checked the lengths.
Result<Secret> Expand(std::span<const uint8_t> prk, std::span<const uint8_t> info, size_t length) {
  KdfCtx ctx(EVP_KDF_CTX_new(HkdfAlgorithm()));
  if (!ctx) throw std::bad_alloc();
  // The parameters hold pointers to mode, digest, prk and info, not copies, so these must stay
  // alive until EVP_KDF_derive returns.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA2-256";
  // Room for mode, digest, key, info and the end marker.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  // The constructor takes a non-const pointer although the derivation only reads the key.
  params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                                  const_cast<uint8_t*>(prk.data()), prk.size());
  // Empty info is left out: OpenSSL treats it as the RFC's zero-length info.
  if (!info.empty()) {
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                                    const_cast<uint8_t*>(info.data()), info.size());
  }
  // The end marker goes at index 4 with info and 3 without; OpenSSL reads the array until it meets
  // it.
  params[n] = OSSL_PARAM_construct_end();
  std::vector<uint8_t> out(length);
  // HKDF has no fixed output size, so out.size() decides how many bytes are derived.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return ossl::Fail(ErrInternal, "HKDF");
  }
  return Secret(std::move(out));
}

Result<void> CheckLength(size_t length) {
  // HKDF numbers its 32-byte blocks with a single byte starting at 1, so 255 blocks, or 8160
  // bytes, is the most it can give.
  if (length == 0 || length > 255 * kSha256Size) {
    return Errorf("{}: HKDF output length {}", ErrInvalidArgument, length);
  }
  return Ok();
}

}  // namespace

Sha1Digest Sha1(std::span<const uint8_t> data) { return Digest<20>(ossl::Sha1Md(), data); }
Sha1Digest Sha1(std::string_view data) { return Sha1(AsBytes(data)); }
Sha256Digest Sha256(std::span<const uint8_t> data) { return Digest<32>(ossl::Sha256Md(), data); }
Sha256Digest Sha256(std::string_view data) { return Sha256(AsBytes(data)); }
std::string Sha256Hex(std::span<const uint8_t> data) { return HexEncode(Sha256(data)); }
std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

// The header only forward-declares the context type, so the code that needs OpenSSL's declarations
// stays here.
void Sha256Hasher::CtxFree::operator()(evp_md_ctx_st* p) const noexcept { EVP_MD_CTX_free(p); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  Check(EVP_DigestInit_ex2(ctx_.get(), ossl::Sha256Md(), nullptr));
}
// A moved-from hasher holds a null context and must be assigned a live one before Update or Finish
// is called on it.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  Check(EVP_DigestUpdate(ctx_.get(), data.data(), data.size()));
}
void Sha256Hasher::Update(std::string_view data) { Update(AsBytes(data)); }

Sha256Digest Sha256Hasher::Finish() {
  Sha256Digest out;
  unsigned int len = 0;
  Check(EVP_DigestFinal_ex(ctx_.get(), out.data(), &len));
  // A finished context takes no more data until it is initialized again; this makes the hasher
  // ready for the next message.
  Check(EVP_DigestInit_ex2(ctx_.get(), ossl::Sha256Md(), nullptr));
  return out;
}

Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  MacCtx ctx(EVP_MAC_CTX_new(HmacAlgorithm()));
  if (!ctx) throw std::bad_alloc();
  char digest[] = "SHA2-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  // A non-null pointer for the empty key: a null one means "keep the old key".
  static const uint8_t kNoKey = 0;
  // For an empty key the size passed is still 0, so kNoKey lends only its address.
  Check(EVP_MAC_init(ctx.get(), key.empty() ? &kNoKey : key.data(), key.size(), params));
  Check(EVP_MAC_update(ctx.get(), data.data(), data.size()));
  Sha256Digest out;
  size_t len = 0;
  Check(EVP_MAC_final(ctx.get(), out.data(), &len, out.size()));
  return out;
}

Secret HkdfExtractSha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  // Extract is one HMAC with the salt as key (RFC 5869 section 2.2); an
  // empty HMAC key is the same as the RFC's string of zero bytes.
  Sha256Digest prk = HmacSha256(salt, ikm);
  Secret s{std::span<const uint8_t>(prk)};
  // A std::array does not clear itself, so the local copy is wiped, but only after s has been
  // built from it.
  SecureWipe(prk);
  return s;
}

Result<Secret> HkdfExpandSha256(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                size_t length) {
  SONAVEL_RETURN_IF_ERROR(CheckLength(length));
  if (prk.size() < kSha256Size) {
    return Errorf("{}: HKDF key of {} bytes", ErrInvalidArgument, prk.size());
  }
  return Expand(prk, info, length);
}

Result<Secret> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                          std::span<const uint8_t> info, size_t length) {
  // Checked first so that a bad length is refused before any hashing. The extracted key is always
  // 32 bytes, so it needs no size check before Expand.
  SONAVEL_RETURN_IF_ERROR(CheckLength(length));
  // Extracting by hand keeps empty salt and empty input keying material
  // (both legal) away from OpenSSL's parameter handling.
  Secret prk = HkdfExtractSha256(salt, ikm);
  return Expand(prk.RevealBytes(), info, length);
}

}  // namespace sonavel::base::crypto
