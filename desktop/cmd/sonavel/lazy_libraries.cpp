// The binding half of lazy_libraries.S: the libraries of lazy-functions.inc
// are opened when the program first calls one of their functions, not with
// the program. Together they (and what they bring along: the text shaping
// and font stack, the X client libraries, the system bus client) were most
// of the dynamic loading every start paid, and the start that only hands
// its command line to the running program calls none of them.
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "base/shared_object.h"

namespace {

struct lazyFunction {
  const char* lib;
  const char* name;
};

constexpr lazyFunction kFunctions[] = {
#define SONAVEL_LAZY(lib, fn) {lib, #fn},
#include "lazy-functions.inc"
#undef SONAVEL_LAZY
};

// The libraries opened so far, by name. The loader's lock is never taken
// under gMu: a library's constructors may call into another library of the
// list on another thread.
struct openLibrary {
  const char* name;
  void* handle;
};
constexpr size_t kMaxLibraries = 64;
std::mutex gMu;
openLibrary gOpen[kMaxLibraries];  // guarded by gMu
size_t gOpened = 0;                // guarded by gMu

void* opened(const char* lib) {
  for (size_t i = 0; i < gOpened; ++i) {
    if (std::strcmp(gOpen[i].name, lib) == 0) return gOpen[i].handle;
  }
  return nullptr;
}

void* libraryOf(const char* lib) {
  {
    std::scoped_lock lock(gMu);
    if (void* h = opened(lib)) return h;
  }
  // Two first calls at once both open it: the loader hands both the one
  // library.
  void* h = sonavel::base::OpenSharedObject(lib);
  std::scoped_lock lock(gMu);
  if (!opened(lib) && gOpened < kMaxLibraries) gOpen[gOpened++] = {lib, h};
  return h;
}

}  // namespace

extern "C" {

// One slot per function, in the order of kFunctions (lazy_libraries.S).
extern std::atomic<void*> sonavel_lazy_slots[];

// The function numbered `n`, bound into its slot. Two threads that call it
// first at once both bind it, to the same address.
[[gnu::visibility("hidden")]] void* sonavel_lazy_bind(size_t n) {
  const lazyFunction& f = kFunctions[n];
  void* fn = sonavel::base::SharedObjectSymbol<void*>(libraryOf(f.lib), f.lib, f.name);
  sonavel_lazy_slots[n].store(fn, std::memory_order_release);
  return fn;
}

}  // extern "C"
