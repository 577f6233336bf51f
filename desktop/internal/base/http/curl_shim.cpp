// The libcurl functions the client calls, defined here and bound to libcurl
// when the first of them is called. libcurl is opened then, not with the
// program: with the twenty-odd libraries Debian's build of it needs (GnuTLS,
// Kerberos, LDAP, SSH, RTMP) it costs every start of a process a quarter of
// its dynamic loading, and the start that only hands a link to the running
// program never makes a request.
// Once opened it stays for the life of the process.
//
// The rest of the client includes <curl/curl.h> and calls these names as
// usual (with curl's compile-time option checks). They are hidden, so that
// a program exporting its symbols never offers them to libcurl itself.
#include <cstdarg>

// What this file calls of the C library is declared before curl's headers
// are read, so that only curl's own declarations are hidden.
#include "base/shared_object.h"

#define CURL_DISABLE_TYPECHECK 1
#pragma GCC visibility push(hidden)
#include <curl/curl.h>
#pragma GCC visibility pop

namespace {

// The shared object of the ABI these headers describe (4 since libcurl 7.16).
constexpr const char* kLibcurl = "libcurl.so.4";

struct Curl {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_free) free = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_pause) easyPause = nullptr;
  decltype(&curl_easy_recv) easyRecv = nullptr;
  decltype(&curl_easy_send) easySend = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&curl_multi_setopt) multiSetopt = nullptr;
  decltype(&curl_multi_add_handle) multiAdd = nullptr;
  decltype(&curl_multi_remove_handle) multiRemove = nullptr;
  decltype(&curl_multi_perform) multiPerform = nullptr;
  decltype(&curl_multi_poll) multiPoll = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_multi_strerror) multiStrerror = nullptr;
  decltype(&curl_url) url = nullptr;
  decltype(&curl_url_cleanup) urlCleanup = nullptr;
  decltype(&curl_url_get) urlGet = nullptr;
  decltype(&curl_url_set) urlSet = nullptr;
};

template <typename F>
void Bind(void* lib, const char* name, F& fn) {
  fn = sonavel::base::SharedObjectSymbol<F>(lib, kLibcurl, name);
}

const Curl& Lib() {
  static const Curl c = [] {
    void* lib = sonavel::base::OpenSharedObject(kLibcurl);
    Curl l;
    Bind(lib, "curl_global_init", l.globalInit);
    Bind(lib, "curl_free", l.free);
    Bind(lib, "curl_slist_append", l.slistAppend);
    Bind(lib, "curl_slist_free_all", l.slistFreeAll);
    Bind(lib, "curl_easy_init", l.easyInit);
    Bind(lib, "curl_easy_cleanup", l.easyCleanup);
    Bind(lib, "curl_easy_reset", l.easyReset);
    Bind(lib, "curl_easy_setopt", l.easySetopt);
    Bind(lib, "curl_easy_getinfo", l.easyGetinfo);
    Bind(lib, "curl_easy_pause", l.easyPause);
    Bind(lib, "curl_easy_recv", l.easyRecv);
    Bind(lib, "curl_easy_send", l.easySend);
    Bind(lib, "curl_easy_strerror", l.easyStrerror);
    Bind(lib, "curl_multi_init", l.multiInit);
    Bind(lib, "curl_multi_cleanup", l.multiCleanup);
    Bind(lib, "curl_multi_setopt", l.multiSetopt);
    Bind(lib, "curl_multi_add_handle", l.multiAdd);
    Bind(lib, "curl_multi_remove_handle", l.multiRemove);
    Bind(lib, "curl_multi_perform", l.multiPerform);
    Bind(lib, "curl_multi_poll", l.multiPoll);
    Bind(lib, "curl_multi_info_read", l.multiInfoRead);
    Bind(lib, "curl_multi_strerror", l.multiStrerror);
    Bind(lib, "curl_url", l.url);
    Bind(lib, "curl_url_cleanup", l.urlCleanup);
    Bind(lib, "curl_url_get", l.urlGet);
    Bind(lib, "curl_url_set", l.urlSet);
    return l;
  }();
  return c;
}

// The one argument after an option, passed on as the type its option
// number's range gives it (how libcurl itself reads it back). The multi
// handle's ranges are the same (it has no blob options).
template <typename R, typename Handle, typename Option>
R ForwardOption(R (*fn)(Handle*, Option, ...), Handle* h, Option opt, va_list ap) {
  const long n = static_cast<long>(opt);
  if (n < CURLOPTTYPE_OBJECTPOINT) return fn(h, opt, va_arg(ap, long));
  if (n < CURLOPTTYPE_FUNCTIONPOINT) return fn(h, opt, va_arg(ap, void*));
  if (n < CURLOPTTYPE_OFF_T) return fn(h, opt, va_arg(ap, void (*)()));
  if (n < CURLOPTTYPE_BLOB) return fn(h, opt, va_arg(ap, curl_off_t));
  return fn(h, opt, va_arg(ap, void*));  // a struct curl_blob*
}

}  // namespace

extern "C" {

// GnuTLS comes along with libcurl (for RTMP and LDAP, protocols the client
// never allows; its TLS is OpenSSL's) and, unless told otherwise, sets
// itself up as it loads: reads the system's settings and starts its
// providers, about a megabyte of an idle program's memory for nothing. This
// is GnuTLS's own switch (GNUTLS_SKIP_GLOBAL_INIT in its header), exported
// from every program that links the client (CMakeLists.txt); a user of
// GnuTLS would still set it up explicitly (gnutls_global_init).
[[gnu::visibility("default"), gnu::used]] int _gnutls_global_init_skip(void) { return 1; }

CURLcode curl_global_init(long flags) { return Lib().globalInit(flags); }
void curl_free(void* p) { Lib().free(p); }
curl_slist* curl_slist_append(curl_slist* list, const char* s) {
  return Lib().slistAppend(list, s);
}
void curl_slist_free_all(curl_slist* list) { Lib().slistFreeAll(list); }

CURL* curl_easy_init(void) { return Lib().easyInit(); }
void curl_easy_cleanup(CURL* h) { Lib().easyCleanup(h); }
void curl_easy_reset(CURL* h) { Lib().easyReset(h); }
CURLcode curl_easy_setopt(CURL* h, CURLoption opt, ...) {
  va_list ap;
  va_start(ap, opt);
  CURLcode rc = ForwardOption(Lib().easySetopt, h, opt, ap);
  va_end(ap);
  return rc;
}
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);  // every item is read into the caller's variable
  va_end(ap);
  return Lib().easyGetinfo(h, info, out);
}
CURLcode curl_easy_pause(CURL* h, int bitmask) { return Lib().easyPause(h, bitmask); }
CURLcode curl_easy_recv(CURL* h, void* buf, size_t len, size_t* n) {
  return Lib().easyRecv(h, buf, len, n);
}
CURLcode curl_easy_send(CURL* h, const void* buf, size_t len, size_t* n) {
  return Lib().easySend(h, buf, len, n);
}
const char* curl_easy_strerror(CURLcode rc) { return Lib().easyStrerror(rc); }

CURLM* curl_multi_init(void) { return Lib().multiInit(); }
CURLMcode curl_multi_cleanup(CURLM* m) { return Lib().multiCleanup(m); }
CURLMcode curl_multi_setopt(CURLM* m, CURLMoption opt, ...) {
  va_list ap;
  va_start(ap, opt);
  CURLMcode rc = ForwardOption(Lib().multiSetopt, m, opt, ap);
  va_end(ap);
  return rc;
}
CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) { return Lib().multiAdd(m, h); }
CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) { return Lib().multiRemove(m, h); }
CURLMcode curl_multi_perform(CURLM* m, int* running) { return Lib().multiPerform(m, running); }
CURLMcode curl_multi_poll(CURLM* m, curl_waitfd extra[], unsigned int n, int timeoutMs,
                          int* numfds) {
  return Lib().multiPoll(m, extra, n, timeoutMs, numfds);
}
CURLMsg* curl_multi_info_read(CURLM* m, int* left) { return Lib().multiInfoRead(m, left); }
const char* curl_multi_strerror(CURLMcode rc) { return Lib().multiStrerror(rc); }

CURLU* curl_url(void) { return Lib().url(); }
void curl_url_cleanup(CURLU* u) { Lib().urlCleanup(u); }
CURLUcode curl_url_get(CURLU* u, CURLUPart what, char** part, unsigned int flags) {
  return Lib().urlGet(u, what, part, flags);
}
CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
  return Lib().urlSet(u, what, part, flags);
}

}  // extern "C"
