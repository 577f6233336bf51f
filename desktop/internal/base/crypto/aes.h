// AES-128 in CBC mode, with PKCS#7 padding or without padding.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto iv, crypto::RandomBytes(16));
//   SONAVEL_ASSIGN_OR_RETURN(auto ct, crypto::Aes128CbcEncrypt(key, iv, secret.RevealBytes()));
//   SONAVEL_ASSIGN_OR_RETURN(base::Secret pt, crypto::Aes128CbcDecrypt(key, iv, ct));
//
// PKCS#7 adds 1 to 16 bytes, each holding the count, so a plaintext that is
// already a multiple of 16 bytes gains a whole block. Decryption checks every
// padding byte and refuses anything else; the refused plaintext is wiped and
// the error does not say which check failed. CBC has no integrity: callers
// that need it add a MAC or trust the channel.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/crypto/errors.h"
#include "base/error.h"
#include "base/secret.h"

namespace sonavel::base::crypto {

inline constexpr size_t kAesBlockSize = 16;
inline constexpr size_t kAes128KeySize = 16;

enum class CbcPadding {
  kPkcs7,  // the default: any plaintext length
  kNone,   // plaintext and ciphertext must be whole blocks
};

// Encrypts `plaintext` under a 16-byte key and a 16-byte IV.
// Errors: ErrInvalidArgument (key or IV of the wrong size; with kNone, a
// plaintext that is not whole blocks).
Result<std::vector<uint8_t>> Aes128CbcEncrypt(std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv,
                                              std::span<const uint8_t> plaintext,
                                              CbcPadding padding = CbcPadding::kPkcs7);

// Decrypts and, with kPkcs7, checks and removes the padding.
// Errors: ErrInvalidArgument (key or IV of the wrong size), ErrBadCiphertext
// (empty or not whole blocks, or bad padding).
Result<Secret> Aes128CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                std::span<const uint8_t> ciphertext,
                                CbcPadding padding = CbcPadding::kPkcs7);

}  // namespace sonavel::base::crypto
