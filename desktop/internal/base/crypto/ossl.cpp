#include "base/crypto/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdlib>

// OpenSSL keeps state for each thread that used it and, unless told
// otherwise at its first initialisation, frees every thread's state again
// from an exit handler, which assumes that no other thread is still
// running. The program's tasks run on detached threads (base/task.h): a task
// that has just been counted finished can still be ending its thread while
// the process exits, and then the thread's own key destructor and the exit
// handler free the same blocks. OpenSSL is therefore initialised before
// main, ahead of any use, without that exit handler; what it holds goes with
// the process. CMakeLists.txt makes every program that links this library
// keep this function.
extern "C" [[gnu::constructor(101)]] void sonavel_crypto_keep_state_at_exit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

namespace sonavel::base::crypto::ossl {

Error Fail(const ErrorId& sentinel, std::string_view what) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return Errorf("{}: {}", sentinel, what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return Errorf("{}: {}: {}", sentinel, what, buf);
}

void ClearErrors() noexcept { ERR_clear_error(); }

namespace {
// Fetching once avoids the provider lookup that every EVP_sha256() use
// would repeat; the fetched method lives until the process ends.
const EVP_MD* FetchOrDie(const char* name) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  if (md == nullptr) std::abort();  // the default provider always has these
  return md;
}
}  // namespace

const EVP_MD* Sha256Md() {
  static const EVP_MD* md = FetchOrDie("SHA2-256");
  return md;
}

const EVP_MD* Sha1Md() {
  static const EVP_MD* md = FetchOrDie("SHA1");
  return md;
}

}  // namespace sonavel::base::crypto::ossl
