/*
 * Opens the GStreamer core, app and GLib libraries at run time, fills a table of function pointers
 * from them and starts GStreamer. Callers go through Gst(), which does this work once and hands
 * the same outcome, success or failure, to each later caller. Library names set after that first
 * call therefore have no effect. Failures on the way come back as a missing-codec error that
 * carries the cause and an install hint.
 */
#include "platform/gstaac/gst_lib.h"

#include <dlfcn.h>

#include <mutex>

#include "platform/gstaac/aac_decoder.h"

namespace sonavel::platform::linux {

namespace {

struct Names {
  std::string core = "libgstreamer-1.0.so.0";
  std::string app = "libgstapp-1.0.so.0";
  std::string glib = "libglib-2.0.so.0";
};

Names& LibraryNames() {
  static Names names;
  return names;
}

std::string DlError() {
  const char* e = dlerror();
  return e ? e : "unknown loader error";
}

template <class F>
bool Bind(void* lib, const char* name, F& slot, base::Error& err) {
  // Clears any older loader error, so that the text read after a failed lookup belongs to this
  // symbol.
  dlerror();
  void* sym = dlsym(lib, name);
  if (!sym) {
    err = base::Error::New(fmt::format("linux: GStreamer symbol {}: {}", name, DlError()));
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

base::Result<const GstLib*> Load() {
  const Names& n = LibraryNames();
  // RTLD_GLOBAL makes these symbols visible to libraries loaded later, such as plugins.
  void* core = dlopen(n.core.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!core) return CodecMissing(true, true, true, base::Error::New("linux: " + DlError()));
  void* app = dlopen(n.app.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!app) return CodecMissing(true, false, false, base::Error::New("linux: " + DlError()));
  void* glib = dlopen(n.glib.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!glib) return CodecMissing(true, false, false, base::Error::New("linux: " + DlError()));
  // Never freed: the libraries stay loaded for the life of the process.
  static GstLib lib;
  base::Error err;
  bool ok = true;
// The function's name serves both as the symbol to look up and as the field to fill. After the
// first failure && skips the remaining lookups, so err keeps the first cause.
#define SONAVEL_GST_BIND(f, handle) ok = ok && Bind(handle, #f, lib.f, err);
#define SONAVEL_BIND_CORE(f) SONAVEL_GST_BIND(f, core)
#define SONAVEL_BIND_APP(f) SONAVEL_GST_BIND(f, app)
#define SONAVEL_BIND_GLIB(f) SONAVEL_GST_BIND(f, glib)
  SONAVEL_GST_CORE_FUNCS(SONAVEL_BIND_CORE)
  SONAVEL_GST_APP_FUNCS(SONAVEL_BIND_APP)
  SONAVEL_GLIB_FUNCS(SONAVEL_BIND_GLIB)
#undef SONAVEL_BIND_CORE
#undef SONAVEL_BIND_APP
#undef SONAVEL_BIND_GLIB
#undef SONAVEL_GST_BIND
  if (!ok) return CodecMissing(true, false, false, err);
  GError* gerr = nullptr;
  // Runs after binding, because both this call and TakeError go through the table.
  if (!lib.gst_init_check(nullptr, nullptr, &gerr)) {
    return CodecMissing(true, false, false, lib.TakeError(gerr));
  }
  return &lib;
}

}  // namespace

// Takes ownership of e: the message is copied before the error is freed. A null e gives a general
// text.
base::Error GstLib::TakeError(GError* e) const {
  if (!e) return base::Error::New("linux: GStreamer failed");
  std::string msg = e->message ? e->message : "";
  this->g_error_free(e);
  return base::Error::New("linux: GStreamer: " + msg);
}

base::Result<const GstLib*> Gst() {
  static std::once_flag once;
  static base::Result<const GstLib*> outcome;
  // Concurrent first callers wait here until the load is done.
  std::call_once(once, [] { outcome = Load(); });
  return outcome;
}

base::Error CodecMissing(bool base, bool good, bool libav, base::Error cause) {
  return MissingComponent(
      {.Component = "AAC decoder", .Hint = AACInstallHint(base, good, libav), .Cause = cause});
}

void SetGstLibraryNames(std::string core, std::string app, std::string glib) {
  LibraryNames() = {std::move(core), std::move(app), std::move(glib)};
}

}  // namespace sonavel::platform::linux
