// Private to this library: owning handles for OpenSSL objects and the
// conversion of OpenSSL's error queue into a base::Error. Not for other
// components, which use the byte-level API of the public headers.
#pragma once

#include <memory>
#include <string_view>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "base/crypto/errors.h"

namespace sonavel::base::crypto::ossl {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const noexcept { Free(p); }
};
template <class T, void (*Free)(T*)>
using Handle = std::unique_ptr<T, Deleter<T, Free>>;

using PKey = Handle<EVP_PKEY, EVP_PKEY_free>;
using PKeyCtx = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtx = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using CipherCtx = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Bignum = Handle<BIGNUM, BN_clear_free>;
using BnCtx = Handle<BN_CTX, BN_CTX_free>;
using X509Ptr = Handle<X509, X509_free>;
using ParamBld = Handle<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Handle<OSSL_PARAM, OSSL_PARAM_free>;
using GeneralNames = Handle<GENERAL_NAMES, GENERAL_NAMES_free>;

// `sentinel` wrapping "what" and the text of OpenSSL's oldest queued error;
// empties the calling thread's error queue.
Error Fail(const ErrorId& sentinel, std::string_view what);

// Empties the calling thread's error queue (after an expected failure).
void ClearErrors() noexcept;

// Digests fetched once per process (thread-safe; never null).
const EVP_MD* Sha256Md();
const EVP_MD* Sha1Md();

}  // namespace sonavel::base::crypto::ossl
