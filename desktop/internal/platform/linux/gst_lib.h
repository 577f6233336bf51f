// GStreamer and GLib, reached through the dynamic loader: the entry points
// the AAC decoder calls. Only the headers' types are used at build time; the
// program has no link-time dependency on GStreamer. For the AAC decoder's own files.
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <string>

#include "base/error.h"
#include "platform/platform.h"

namespace sonavel::platform::linux {

#define SONAVEL_GST_CORE_FUNCS(X)                                                             \
  X(gst_init_check)                                                                           \
  X(gst_parse_launch)                                                                         \
  X(gst_bin_get_by_name)                                                                      \
  X(gst_element_set_state) X(gst_object_unref) X(gst_element_get_bus) X(gst_bus_pop_filtered) \
      X(gst_message_parse_error) X(gst_mini_object_unref) X(gst_mini_object_ref)              \
          X(gst_buffer_new_allocate) X(gst_buffer_fill) X(gst_buffer_extract)                 \
              X(gst_buffer_get_size) X(gst_sample_get_buffer) X(gst_sample_get_caps)          \
                  X(gst_caps_get_structure) X(gst_structure_get_int) X(gst_element_factory_find)
#define SONAVEL_GST_APP_FUNCS(X) \
  X(gst_app_src_push_buffer)     \
  X(gst_app_src_end_of_stream) X(gst_app_sink_try_pull_sample) X(gst_app_sink_is_eos)
#define SONAVEL_GLIB_FUNCS(X) X(g_error_free) X(g_free)

// One callable entry per function, filled once and never changed.
struct GstLib {
#define SONAVEL_GST_MEMBER(f) decltype(&::f) f = nullptr;
  SONAVEL_GST_CORE_FUNCS(SONAVEL_GST_MEMBER)
  SONAVEL_GST_APP_FUNCS(SONAVEL_GST_MEMBER)
  SONAVEL_GLIB_FUNCS(SONAVEL_GST_MEMBER)
#undef SONAVEL_GST_MEMBER

  // "linux: GStreamer: <message>" (the GError freed), or "linux: GStreamer
  // failed" without one.
  base::Error TakeError(GError* e) const;
};

// The process's GStreamer: loaded and initialised at the first call, the
// outcome kept. Errors: the ComponentMissingError of the AAC decoder.
base::Result<const GstLib*> Gst();

// A ComponentMissingError "AAC decoder" for the flagged missing plugin sets.
base::Error CodecMissing(bool base, bool good, bool libav, base::Error cause);

// The install advice for the flagged missing plugin sets on this system:
// AACHint over the release read now (from the files SetAACReleaseFiles set).
InstallHint AACInstallHint(bool base, bool good, bool libav);

}  // namespace sonavel::platform::linux
