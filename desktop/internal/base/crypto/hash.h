// SHA-1, SHA-256, HMAC-SHA256 and HKDF-SHA256 (RFC 5869) on OpenSSL.
//
//   crypto::Sha256Hex(body)                      // 64 lower-case hex digits
//   crypto::Sha256Hasher h; h.Update(a); h.Update(b); auto d = h.Finish();
//   auto tag = crypto::HmacSha256(key, message);
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret k,
//                            crypto::HkdfSha256(shared.RevealBytes(), {}, {}, 16));
//
// Hashes and MACs cannot fail on valid input; should OpenSSL run out of
// memory they throw std::bad_alloc like any other allocation. Derived key
// material comes back as a base::Secret.
//
// Thread safety: the free functions may be called from any thread; a
// Sha256Hasher is used by one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/crypto/errors.h"
#include "base/error.h"
#include "base/secret.h"

struct evp_md_ctx_st;

namespace sonavel::base::crypto {

using Sha1Digest = std::array<uint8_t, 20>;
using Sha256Digest = std::array<uint8_t, 32>;

Sha1Digest Sha1(std::span<const uint8_t> data);
Sha1Digest Sha1(std::string_view data);
Sha256Digest Sha256(std::span<const uint8_t> data);
Sha256Digest Sha256(std::string_view data);
// Lower-case hex of the SHA-256 digest (64 characters).
std::string Sha256Hex(std::span<const uint8_t> data);
std::string Sha256Hex(std::string_view data);

// SHA-256 over data that arrives in pieces; equal to Sha256 of the
// concatenation. Move-only.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;
  ~Sha256Hasher();

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data);
  // The digest of everything given since construction or the last Finish;
  // the hasher starts over afterwards.
  Sha256Digest Finish();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* p) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// HMAC with SHA-256 (RFC 2104); any key length, including empty.
Sha256Digest HmacSha256(std::span<const uint8_t> key, std::span<const uint8_t> data);

// HKDF-Extract: the pseudorandom key from input keying material. An empty
// salt is the RFC's "not provided" (a string of zeros).
Secret HkdfExtractSha256(std::span<const uint8_t> salt, std::span<const uint8_t> ikm);

// HKDF-Expand of a pseudorandom key (at least 32 bytes) to `length` bytes.
// Errors: ErrInvalidArgument when `length` is 0 or above 255 * 32, or the
// key is shorter than 32 bytes.
Result<Secret> HkdfExpandSha256(std::span<const uint8_t> prk, std::span<const uint8_t> info,
                                size_t length);

// Extract then expand. Empty salt and info are allowed (the Secret Service
// session key uses both empty). Errors: as HkdfExpandSha256.
Result<Secret> HkdfSha256(std::span<const uint8_t> ikm, std::span<const uint8_t> salt,
                          std::span<const uint8_t> info, size_t length);

}  // namespace sonavel::base::crypto
