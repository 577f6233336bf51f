#include "base/crypto/ossl.h"

#include <dlfcn.h>
#include <link.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/shared_object.h"

// OpenSSL keeps state for each thread that used it and, unless told
// otherwise at its first initialisation, frees every thread's state again
// from an exit handler, which assumes that no other thread is still
// running. The program's tasks run on detached threads (base/task.h): a task
// that has just been counted finished can still be ending its thread while
// the process exits, and then the thread's own key destructor and the exit
// handler free the same blocks. OpenSSL is therefore initialised ahead of
// any use, without that exit handler; what it holds goes with the process.
// Where libcrypto is linked, that is before main. The desktop program opens
// it only at its first use instead (the start that hands its link to the
// running program never loads it), on its own or brought along by another
// library (libssl, libcurl): it is initialised right after that open, before
// anything can have called it. Only its loaded copy is called here, never a
// name the program binds itself, which would load it at the start.
// CMakeLists.txt makes every program that links this library keep this
// function.
namespace {

constexpr const char kInFolder[] = "/libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);
constexpr const char* kSoname = kInFolder + 1;

// Asks the loader's list, which opens nothing and leaves no error behind.
bool loaded() {
  return ::dl_iterate_phdr(
             [](dl_phdr_info* info, size_t, void*) {
               const std::string_view name = info->dlpi_name != nullptr ? info->dlpi_name : "";
               return name == kSoname || name.ends_with(kInFolder) ? 1 : 0;
             },
             nullptr) != 0;
}

void initWithoutExitHandler() {
  static std::atomic<bool> done{false};
  if (done.load(std::memory_order_acquire) || !loaded()) return;
  void* lib = ::dlopen(kSoname, RTLD_LAZY | RTLD_NOLOAD);
  if (lib == nullptr) return;
  using initFn = int (*)(uint64_t, const OPENSSL_INIT_SETTINGS*);
  if (auto init = reinterpret_cast<initFn>(::dlsym(lib, "OPENSSL_init_crypto"))) {
    init(OPENSSL_INIT_NO_ATEXIT, nullptr);
  }
  done.store(true, std::memory_order_release);
}

}  // namespace

extern "C" [[gnu::constructor(101)]] void sonavel_crypto_keep_state_at_exit() {
  sonavel::base::SetOpenedSharedObjectHook(initWithoutExitHandler);
  initWithoutExitHandler();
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
