/*
 * Encrypts and decrypts AES-128-CBC through OpenSSL, adding and checking PKCS#7 padding itself.
 * Both public functions check the key and IV sizes first and then hand whole blocks to one shared
 * cipher routine, so that routine may assume correct sizes. Encryption pads before the cipher
 * runs; decryption checks and strips the padding afterwards and returns the plaintext as a Secret.
 */
#include "base/crypto/aes.h"

#include "base/crypto/ossl.h"

namespace sonavel::base::crypto {

namespace {

// Fetched once, on first use, and kept for the life of the process; initialising a function-local
// static is thread-safe in C++. A failed fetch leaves null, which RunBlocks checks for.
const EVP_CIPHER* Aes128Cbc() {
  static const EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
  return cipher;
}

Result<void> CheckKeyIv(std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  if (key.size() != kAes128KeySize) {
    return Errorf("{}: AES-128 key of {} bytes", ErrInvalidArgument, key.size());
  }
  if (iv.size() != kAesBlockSize) {
    return Errorf("{}: CBC IV of {} bytes", ErrInvalidArgument, iv.size());
  }
  return Ok();
}

// Runs the cipher over whole blocks with OpenSSL's own padding off: padding
// is added and checked here, so the check looks at every byte.
Result<void> RunBlocks(bool encrypt, std::span<const uint8_t> key, std::span<const uint8_t> iv,
                       std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Only an unpadded empty plaintext gets here with no input, since PKCS#7 adds at least one byte
  // and decryption handles empty input earlier.
  if (in.empty()) return Ok();
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  int n = 0, tail = 0;
  // The checks short-circuit, so each step runs only if the one before it succeeded. With padding
  // off, the output must be exactly as long as the input; the last comparison confirms that.
  if (!ctx || Aes128Cbc() == nullptr ||
      EVP_CipherInit_ex2(ctx.get(), Aes128Cbc(), key.data(), iv.data(), encrypt ? 1 : 0, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1 ||
      static_cast<size_t>(n + tail) != in.size()) {
    return ossl::Fail(ErrInternal, "AES-128-CBC");
  }
  return Ok();
}

// True when the last block ends in valid PKCS#7 padding, whose length goes
// to `padLen`. Looks at all 16 bytes whatever their values, so the time
// taken does not tell where the padding went wrong.
bool ValidPadding(std::span<const uint8_t> last, size_t& padLen) noexcept {
  // The last byte names the padding length, so n must be 1 to 16. For n = 3 the loop compares
  // positions 13, 14 and 15 with 3; a mismatch sets bad, but the loop carries on to the end.
  const uint8_t n = last[kAesBlockSize - 1];
  uint8_t bad = static_cast<uint8_t>((n == 0) | (n > kAesBlockSize));
  for (size_t i = 0; i < kAesBlockSize; ++i) {
    // Bytes within the last n must equal n.
    uint8_t inPad = static_cast<uint8_t>(kAesBlockSize - i <= n);
    bad |= static_cast<uint8_t>(inPad & (last[i] != n));
  }
  padLen = n;
  return bad == 0;
}

}  // namespace

Result<std::vector<uint8_t>> Aes128CbcEncrypt(std::span<const uint8_t> key,
                                              std::span<const uint8_t> iv,
                                              std::span<const uint8_t> plaintext,
                                              CbcPadding padding) {
  SONAVEL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  size_t pad = 0;
  if (padding == CbcPadding::kPkcs7) {
    // Gives 1 to 16, never 0: 5 bytes get 11 more, and 16 bytes get another 16. The decrypting
    // side therefore finds a count in the last byte whatever the length.
    pad = kAesBlockSize - plaintext.size() % kAesBlockSize;
  } else if (plaintext.size() % kAesBlockSize != 0) {
    return Errorf("{}: unpadded plaintext of {} bytes", ErrInvalidArgument, plaintext.size());
  }
  std::vector<uint8_t> in(plaintext.begin(), plaintext.end());
  in.insert(in.end(), pad, static_cast<uint8_t>(pad));
  std::vector<uint8_t> out(in.size());
  Result<void> r = RunBlocks(true, key, iv, in, out);
  // Comes before the result is checked, so the padded copy of the plaintext is cleared on failure
  // as well.
  SecureWipe(in);
  if (!r) return r.error();
  return out;
}

Result<Secret> Aes128CbcDecrypt(std::span<const uint8_t> key, std::span<const uint8_t> iv,
                                std::span<const uint8_t> ciphertext, CbcPadding padding) {
  SONAVEL_RETURN_IF_ERROR(CheckKeyIv(key, iv));
  // With kPkcs7 even an empty message encrypts to one block, so empty ciphertext is an error
  // there. With kNone it is the valid encryption of nothing.
  if (ciphertext.empty() || ciphertext.size() % kAesBlockSize != 0) {
    if (padding == CbcPadding::kNone && ciphertext.empty()) return Secret();
    return Errorf("{}: {} bytes are not whole blocks", ErrBadCiphertext, ciphertext.size());
  }
  std::vector<uint8_t> out(ciphertext.size());
  SONAVEL_RETURN_IF_ERROR(RunBlocks(false, key, iv, ciphertext, out));
  if (padding == CbcPadding::kPkcs7) {
    size_t padLen = 0;
    if (!ValidPadding(std::span(out).last(kAesBlockSize), padLen)) {
      SecureWipe(out);
      return Errorf("{}: bad padding", ErrBadCiphertext);
    }
    // Wiped before the resize, because shrinking a vector leaves the dropped bytes in its buffer.
    SecureWipe(std::span(out).last(padLen));
    out.resize(out.size() - padLen);
  }
  return Secret(std::move(out));
}

}  // namespace sonavel::base::crypto
