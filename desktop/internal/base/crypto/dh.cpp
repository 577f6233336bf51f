/*
 * Implements Diffie-Hellman over one fixed 1024-bit group with OpenSSL. A key is made from a
 * random or a supplied private exponent; both ways pass through the same range check and the same
 * computation of the public value. The shared secret is derived only after the peer's value passes
 * that range check too. Secrets come out at a fixed 128 bytes, left-padded with zeros, while the
 * public value is kept at its shortest length.
 */
#include "base/crypto/dh.h"

#include <openssl/core_names.h>
#include <openssl/dh.h>

#include <algorithm>
#include <array>

#include "base/crypto/ossl.h"

namespace sonavel::base::crypto {

namespace {

// RFC 2409 section 6.2: 2^1024 - 2^960 - 1 + 2^64 * { [2^894 pi] + 129093 }.
constexpr std::array<uint8_t, kDhGroup2Size> kPrime = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xC9, 0x0F, 0xDA, 0xA2, 0x21, 0x68, 0xC2, 0x34,
    0xC4, 0xC6, 0x62, 0x8B, 0x80, 0xDC, 0x1C, 0xD1, 0x29, 0x02, 0x4E, 0x08, 0x8A, 0x67, 0xCC, 0x74,
    0x02, 0x0B, 0xBE, 0xA6, 0x3B, 0x13, 0x9B, 0x22, 0x51, 0x4A, 0x08, 0x79, 0x8E, 0x34, 0x04, 0xDD,
    0xEF, 0x95, 0x19, 0xB3, 0xCD, 0x3A, 0x43, 0x1B, 0x30, 0x2B, 0x0A, 0x6D, 0xF2, 0x5F, 0x14, 0x37,
    0x4F, 0xE1, 0x35, 0x6D, 0x6D, 0x51, 0xC2, 0x45, 0xE4, 0x85, 0xB5, 0x76, 0x62, 0x5E, 0x7E, 0xC6,
    0xF4, 0x4C, 0x42, 0xE9, 0xA6, 0x37, 0xED, 0x6B, 0x0B, 0xFF, 0x5C, 0xB6, 0xF4, 0x06, 0xB7, 0xED,
    0xEE, 0x38, 0x6B, 0xFB, 0x5A, 0x89, 0x9F, 0xA5, 0xAE, 0x9F, 0x24, 0x11, 0x7C, 0x4B, 0x1F, 0xE6,
    0x49, 0x28, 0x66, 0x51, 0xEC, 0xE6, 0x53, 0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr unsigned kGenerator = 2;

// Reads big-endian bytes. Empty input gives zero, which the range check then refuses; a null
// result means the allocation failed.
ossl::Bignum FromBytes(std::span<const uint8_t> b) {
  return ossl::Bignum(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr));
}

// The group's prime, p - 2 and generator, parsed once (read-only afterwards).
struct Group {
  ossl::Bignum p = FromBytes(kPrime);
  // Computed from p, so it has to be declared after p: members are initialised in declaration
  // order.
  ossl::Bignum pMinus2 = [this] {
    ossl::Bignum m(BN_dup(p.get()));
    BN_sub_word(m.get(), 2);
    return m;
  }();
  ossl::Bignum g = [] {
    ossl::Bignum b(BN_new());
    BN_set_word(b.get(), kGenerator);
    return b;
  }();
};

// Built on first use; C++ lets one thread do it while others wait. After that it is only read, so
// it can be shared without a lock.
const Group& TheGroup() {
  static const Group g;
  return g;
}

// True when 2 <= v <= p - 2.
bool InRange(const BIGNUM* v) {
  return BN_cmp(v, BN_value_one()) > 0 && BN_cmp(v, TheGroup().pMinus2.get()) <= 0;
}

// A DH key object for OpenSSL's key exchange: the group plus the public
// value and, when given, the private exponent.
Result<ossl::PKey> MakePKey(const BIGNUM* pub, const BIGNUM* priv) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_P, TheGroup().p.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_FFC_G, TheGroup().g.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub) != 1 ||
      (priv != nullptr && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1)) {
    return ossl::Fail(ErrInternal, "DH parameters");
  }
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr));
  EVP_PKEY* raw = nullptr;
  // The selection has to match what was pushed: a key pair for our own key, the public part alone
  // for the peer, who passes a null priv.
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, priv != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY,
                        params.get()) != 1) {
    return ossl::Fail(ErrInternal, "DH key");
  }
  return ossl::PKey(raw);
}

}  // namespace

std::span<const uint8_t> DhGroup2Prime() noexcept { return kPrime; }

Result<DhGroup2Key> DhGroup2Key::Generate() {
  // Uniform in [0, p - 3), then shifted to [2, p - 2].
  ossl::Bignum range(BN_dup(TheGroup().pMinus2.get()));
  // Allocated from OpenSSL's secure heap when one is set up, because this number is the private
  // key.
  ossl::Bignum x(BN_secure_new());
  // range becomes p - 3, and the draw is below it, so the largest draw is p - 4. Adding 2 gives 2
  // as the smallest exponent and p - 2 as the largest, with no value favoured.
  if (!range || !x || BN_sub_word(range.get(), 1) != 1 ||
      BN_priv_rand_range_ex(x.get(), range.get(), 0, nullptr) != 1 ||
      BN_add_word(x.get(), 2) != 1) {
    return ossl::Fail(ErrInternal, "DH private exponent");
  }
  std::vector<uint8_t> bytes(kDhGroup2Size);
  if (BN_bn2binpad(x.get(), bytes.data(), kDhGroup2Size) < 0) {
    return ossl::Fail(ErrInternal, "DH private exponent");
  }
  Secret exponent(std::move(bytes));
  // Shares the path of supplied exponents, so the public value is computed in one place.
  return FromPrivateExponent(exponent.RevealBytes());
}

Result<DhGroup2Key> DhGroup2Key::FromPrivateExponent(std::span<const uint8_t> exponent) {
  // Bounds the length before parsing. Shorter input is accepted and padded to full size further
  // down.
  if (exponent.size() > kDhGroup2Size) {
    return Errorf("{}: DH exponent of {} bytes", ErrBadKey, exponent.size());
  }
  ossl::Bignum x = FromBytes(exponent);
  if (!x) return ossl::Fail(ErrInternal, "DH exponent");
  // Marks the number as secret, so that OpenSSL chooses constant-time routines where it has them.
  BN_set_flags(x.get(), BN_FLG_CONSTTIME);
  if (!InRange(x.get())) return Errorf("{}: DH exponent outside 2..p-2", ErrBadKey);

  ossl::BnCtx bnCtx(BN_CTX_secure_new());
  ossl::Bignum pub(BN_new());
  // Constant time in the exponent, which is the secret here.
  if (!bnCtx || !pub ||
      BN_mod_exp_mont_consttime(pub.get(), TheGroup().g.get(), x.get(), TheGroup().p.get(),
                                bnCtx.get(), nullptr) != 1) {
    return ossl::Fail(ErrInternal, "DH public value");
  }
  // The exponent is stored at the full 128 bytes, so its stored length does not reveal leading
  // zeros. The public value is stored without them and can be shorter than 128 bytes.
  std::vector<uint8_t> padded(kDhGroup2Size);
  std::vector<uint8_t> pubBytes(BN_num_bytes(pub.get()));
  if (BN_bn2binpad(x.get(), padded.data(), kDhGroup2Size) < 0 ||
      BN_bn2bin(pub.get(), pubBytes.data()) < 0) {
    return ossl::Fail(ErrInternal, "DH key");
  }
  return DhGroup2Key(Secret(std::move(padded)), std::move(pubBytes));
}

Result<Secret> DhGroup2Key::SharedSecret(std::span<const uint8_t> peerPublic) const {
  if (peerPublic.size() > kDhGroup2Size) {
    return Errorf("{}: {} bytes", ErrBadPublicValue, peerPublic.size());
  }
  ossl::Bignum peer = FromBytes(peerPublic);
  if (!peer) return ossl::Fail(ErrInternal, "DH peer value");
  // Checked here rather than left to OpenSSL so that the refusal is always
  // ErrBadPublicValue: 0, 1 and p - 1 would give a secret an eavesdropper
  // knows.
  if (!InRange(peer.get())) return Errorf("{}: outside 2..p-2", ErrBadPublicValue);

  // Rebuilt from the stored bytes on each call, so the method changes nothing in the key and can
  // be const.
  ossl::Bignum x = FromBytes(exponent_.RevealBytes());
  ossl::Bignum pub = FromBytes(public_);
  if (!x || !pub) return ossl::Fail(ErrInternal, "DH key");
  SONAVEL_ASSIGN_OR_RETURN(ossl::PKey own, MakePKey(pub.get(), x.get()));
  SONAVEL_ASSIGN_OR_RETURN(ossl::PKey other, MakePKey(peer.get(), nullptr));

  ossl::PKeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  std::vector<uint8_t> out(kDhGroup2Size);
  size_t len = out.size();
  // Without the pad setting OpenSSL drops leading zero bytes, and roughly one secret in 256 would
  // come out shorter than 128 bytes.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(ctx.get(), 1) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), other.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1) {
    // A failed derive may already have written part of the secret.
    SecureWipe(out);
    return ossl::Fail(ErrInternal, "DH derive");
  }
  if (len != kDhGroup2Size) {
    // Padding was asked for; should a provider ignore it, pad here.
    std::copy_backward(out.begin(), out.begin() + len, out.end());
    std::fill(out.begin(), out.end() - len, 0);
  }
  return Secret(std::move(out));
}

}  // namespace sonavel::base::crypto
