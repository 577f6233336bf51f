// The PulseAudio client functions the player calls, defined here and bound
// to libpulse the first time each is called. libpulse is opened by the
// first, not with the program: with the libraries it brings (libsndfile and
// its codecs, D-Bus) it is a share of the dynamic loading of every start,
// and the start that only hands its command line to the running program
// plays nothing. Once opened it stays for the life of the process.
//
// The player includes PulseAudio's headers and calls these names as usual.
// They are hidden, so that a program exporting its symbols never offers
// them to libpulse itself.

// What this file calls of the C library is declared before PulseAudio's
// headers are read, so that only their own declarations are hidden.
#include "base/shared_object.h"

#pragma GCC visibility push(hidden)
#include <pulse/pulseaudio.h>
#pragma GCC visibility pop

// clang-format off
#define SONAVEL_PULSE_FUNCTIONS(X) \
  X(int, pa_context_connect, (pa_context *c, const char *server, pa_context_flags_t flags, const pa_spawn_api *api), (c, server, flags, api)) \
  X(void, pa_context_disconnect, (pa_context *c), (c)) \
  X(int, pa_context_errno, (const pa_context *c), (c)) \
  X(pa_context_state_t, pa_context_get_state, (const pa_context *c), (c)) \
  X(pa_context *, pa_context_new, (pa_mainloop_api *mainloop, const char *name), (mainloop, name)) \
  X(void, pa_context_set_state_callback, (pa_context *c, pa_context_notify_cb_t cb, void *userdata), (c, cb, userdata)) \
  X(void, pa_context_unref, (pa_context *c), (c)) \
  X(void, pa_operation_cancel, (pa_operation *o), (o)) \
  X(void, pa_operation_unref, (pa_operation *o), (o)) \
  X(int, pa_stream_begin_write, (pa_stream *p, void **data, size_t *nbytes), (p, data, nbytes)) \
  X(int, pa_stream_cancel_write, (pa_stream *p), (p)) \
  X(int, pa_stream_connect_playback, (pa_stream *s , const char *dev , const pa_buffer_attr *attr , pa_stream_flags_t flags , const pa_cvolume *volume , pa_stream *sync_stream), (s, dev, attr, flags, volume, sync_stream)) \
  X(pa_operation*, pa_stream_cork, (pa_stream *s, int b, pa_stream_success_cb_t cb, void *userdata), (s, b, cb, userdata)) \
  X(int, pa_stream_disconnect, (pa_stream *s), (s)) \
  X(pa_operation*, pa_stream_drain, (pa_stream *s, pa_stream_success_cb_t cb, void *userdata), (s, cb, userdata)) \
  X(pa_operation*, pa_stream_flush, (pa_stream *s, pa_stream_success_cb_t cb, void *userdata), (s, cb, userdata)) \
  X(pa_context*, pa_stream_get_context, (const pa_stream *p), (p)) \
  X(int, pa_stream_get_latency, (pa_stream *s, pa_usec_t *r_usec, int *negative), (s, r_usec, negative)) \
  X(pa_stream_state_t, pa_stream_get_state, (const pa_stream *p), (p)) \
  X(const pa_timing_info*, pa_stream_get_timing_info, (pa_stream *s), (s)) \
  X(pa_stream*, pa_stream_new, (pa_context *c , const char *name , const pa_sample_spec *ss , const pa_channel_map *map), (c, name, ss, map)) \
  X(void, pa_stream_set_state_callback, (pa_stream *s, pa_stream_notify_cb_t cb, void *userdata), (s, cb, userdata)) \
  X(void, pa_stream_set_write_callback, (pa_stream *p, pa_stream_request_cb_t cb, void *userdata), (p, cb, userdata)) \
  X(void, pa_stream_unref, (pa_stream *s), (s)) \
  X(size_t, pa_stream_writable_size, (const pa_stream *p), (p)) \
  X(int, pa_stream_write, (pa_stream *p , const void *data , size_t nbytes , pa_free_cb_t free_cb , int64_t offset , pa_seek_mode_t seek), (p, data, nbytes, free_cb, offset, seek)) \
  X(const char*, pa_strerror, (int error), (error)) \
  X(void, pa_threaded_mainloop_free, (pa_threaded_mainloop* m), (m)) \
  X(pa_mainloop_api*, pa_threaded_mainloop_get_api, (pa_threaded_mainloop*m), (m)) \
  X(void, pa_threaded_mainloop_lock, (pa_threaded_mainloop *m), (m)) \
  X(pa_threaded_mainloop *, pa_threaded_mainloop_new, (void), ()) \
  X(int, pa_threaded_mainloop_start, (pa_threaded_mainloop *m), (m)) \
  X(void, pa_threaded_mainloop_stop, (pa_threaded_mainloop *m), (m)) \
  X(void, pa_threaded_mainloop_unlock, (pa_threaded_mainloop *m), (m))
// clang-format on

namespace {

constexpr const char* kPulse = "libpulse.so.0";

void* Lib() {
  static void* const lib = sonavel::base::OpenSharedObject(kPulse);
  return lib;
}

}  // namespace

extern "C" {

#define SONAVEL_PULSE_DEFINE(ret, name, params, args)                             \
  ret name params {                                                               \
    static const auto fn =                                                        \
        sonavel::base::SharedObjectSymbol<decltype(&name)>(Lib(), kPulse, #name); \
    return fn args;                                                               \
  }
SONAVEL_PULSE_FUNCTIONS(SONAVEL_PULSE_DEFINE)
#undef SONAVEL_PULSE_DEFINE

}  // extern "C"
