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
// The program's hook (SetMissingSharedObjectHook) runs first, so that an
// end in the middle of a run is recorded as the missing library it is
// rather than judged a crash.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/loaded_objects.h"

namespace sonavel::base {

// Told the library and what of it is missing, once, right before the
// process ends with status 127. It must not open a library itself.
using MissingSharedObjectHook = void (*)(const char* soname, const char* what);

inline std::atomic<MissingSharedObjectHook>& MissingSharedObjectHookSlot() {
  static std::atomic<MissingSharedObjectHook> hook{nullptr};
  return hook;
}

// Any thread; the last one set counts. nullptr: none.
inline void SetMissingSharedObjectHook(MissingSharedObjectHook hook) {
  MissingSharedObjectHookSlot().store(hook);
}

// Told that a library was opened, right after the open and before any
// function of it (or of what it brought along) can have been called: a
// library that must be set up ahead of every use is set up there when the
// program loads it only at first use. It may run on several threads at once.
using OpenedSharedObjectHook = void (*)();

inline std::atomic<OpenedSharedObjectHook>& OpenedSharedObjectHookSlot() {
  static std::atomic<OpenedSharedObjectHook> hook{nullptr};
  return hook;
}

// Any thread; the last one set counts. nullptr: none.
inline void SetOpenedSharedObjectHook(OpenedSharedObjectHook hook) {
  OpenedSharedObjectHookSlot().store(hook);
}

[[noreturn]] inline void MissingSharedObject(const char* soname, const char* what) {
  std::fprintf(stderr, "%s: %s\n", soname, what);
  if (MissingSharedObjectHook hook = MissingSharedObjectHookSlot().exchange(nullptr)) {
    hook(soname, what);
  }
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
  if (OpenedSharedObjectHook hook = OpenedSharedObjectHookSlot().load()) hook();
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
