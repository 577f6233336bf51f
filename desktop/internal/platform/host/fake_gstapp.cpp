// For host_test.cpp: a stand-in for libgstapp-1.0 that offers the four
// appsrc and appsink calls the AAC decoder makes and passes them on to the
// real library. It records the time-out of every pull, split by whether the
// input had ended then, and on request plays a stuck pipeline: pulls give no
// sample and appsink never reaches the end of stream, until it is let go. The decoder loads it in
// place of the real library by name.
#include <dlfcn.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

namespace {

template <class F>
F Real(F, const char* name) {
  static void* lib = dlopen("libgstapp-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  void* sym = lib ? dlsym(lib, name) : nullptr;
  if (!sym) {
    std::fprintf(stderr, "fake gstapp: no real %s\n", name);
    std::abort();
  }
  return reinterpret_cast<F>(sym);
}

std::atomic<bool> ended{false};
std::atomic<bool> stuck{false};
std::mutex mu;
std::set<GstClockTime> before, after;  // guarded by mu: pull time-outs

void Print(const std::set<GstClockTime>& s, char* out, size_t size) {
  size_t n = 0;
  out[0] = '\0';
  for (GstClockTime t : s) {
    int w = std::snprintf(out + n, size - n, "%s%llu", n ? "," : "",
                          static_cast<unsigned long long>(t));
    if (w < 0 || static_cast<size_t>(w) >= size - n) break;
    n += static_cast<size_t>(w);
  }
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) GstFlowReturn gst_app_src_push_buffer(GstAppSrc* src,
                                                                             GstBuffer* buf) {
  static auto real = Real(&gst_app_src_push_buffer, "gst_app_src_push_buffer");
  return real(src, buf);
}

__attribute__((visibility("default"))) GstFlowReturn gst_app_src_end_of_stream(GstAppSrc* src) {
  static auto real = Real(&gst_app_src_end_of_stream, "gst_app_src_end_of_stream");
  ended = true;
  return real(src);
}

__attribute__((visibility("default"))) GstSample* gst_app_sink_try_pull_sample(
    GstAppSink* sink, GstClockTime timeout) {
  static auto real = Real(&gst_app_sink_try_pull_sample, "gst_app_sink_try_pull_sample");
  {
    std::scoped_lock lock(mu);
    (ended ? after : before).insert(timeout);
  }
  if (stuck) return nullptr;
  return real(sink, timeout);
}

__attribute__((visibility("default"))) gboolean gst_app_sink_is_eos(GstAppSink* sink) {
  static auto real = Real(&gst_app_sink_is_eos, "gst_app_sink_is_eos");
  if (stuck) return FALSE;
  return real(sink);
}

// From here on appsink seems stuck (see above), or no longer.
__attribute__((visibility("default"))) void sonavel_fake_gstapp_stick(bool on) { stuck = on; }

// The pull time-outs seen before and after the end of input, in ns, as
// comma-separated lists; both are then forgotten, as is the end of input.
__attribute__((visibility("default"))) void sonavel_fake_gstapp_timeouts(char* before_out,
                                                                         char* after_out,
                                                                         size_t size) {
  std::scoped_lock lock(mu);
  Print(before, before_out, size);
  Print(after, after_out, size);
  before.clear();
  after.clear();
  ended = false;
}

}  // extern "C"
