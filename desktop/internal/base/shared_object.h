// A library the program opens when it first needs it instead of linking it,
// for the files that define a library's functions themselves and pass each
// call on (the shims of the HTTP client, the windows and the sound output):
// the program's later start, which only hands its command line to the
// running one, then never loads it.
//
//   void* lib = base::OpenSharedObject("libfoo.so.1");          // once
//   auto fn = base::SharedObjectSymbol<decltype(&foo)>(lib, "libfoo.so.1", "foo");
//
// A library or function that cannot be found ends the process with status
// 127 and the reason on stderr, as the dynamic loader ends a program whose
// linked library is missing: the installation lacks a package it needs.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/loaded_objects.h"

namespace sonavel::base {

[[noreturn]] inline void MissingSharedObject(const char* soname, const char* what) {
  std::fprintf(stderr, "%s: %s\n", soname, what);
  std::_Exit(127);
}

// `soname` opened with its own symbols kept to itself; it stays for the life
// of the process.
inline void* OpenSharedObject(const char* soname) {
  void* lib = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!lib) {
    const char* e = ::dlerror();
    MissingSharedObject(soname, e ? e : "cannot be loaded");
  }
  // What it brought along is relocated now: its tables are done with.
  ReleaseRelocationTables();
  return lib;
}

template <typename F>
F SharedObjectSymbol(void* lib, const char* soname, const char* name) {
  auto fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn) MissingSharedObject(soname, name);
  return fn;
}

// `name` of `lib` bound to `fn`, for a library whose absence its caller
// reports rather than ending the process (a codec, the SVG reader): false,
// with "`what` has no `name`" in `why`, when the library lacks it.
template <typename F>
bool BindSharedObjectSymbol(void* lib, const char* what, const char* name, F& fn,
                            std::string& why) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  if (!fn) why = std::string(what) + " has no " + name;
  return fn != nullptr;
}

}  // namespace sonavel::base
