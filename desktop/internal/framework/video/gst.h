// Private to the video player: GStreamer, GObject and GLib reached through
// the dynamic loader. Only the headers' types are used at build time; the
// program has no link-time dependency on GStreamer (as for the AAC decoder).
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include "base/error.h"

namespace sonavel::framework::video {

#define SONAVEL_VIDEO_GST_FUNCS(X)                                                                 \
  X(gst_init_check)                                                                                \
  X(gst_element_factory_make)                                                                      \
  X(gst_element_set_state)                                                                         \
  X(gst_object_unref)                                                                              \
  X(gst_object_ref)                                                                                \
  X(gst_element_get_bus)                                                                           \
  X(gst_bus_timed_pop)                                                                             \
  X(gst_bus_post) X(gst_message_new_application) X(gst_structure_new_empty)                        \
      X(gst_message_parse_error) X(gst_message_parse_state_changed) X(gst_mini_object_unref)       \
          X(gst_element_query_position) X(gst_element_query_duration) X(gst_element_seek)          \
              X(gst_buffer_new_allocate) X(gst_buffer_fill) X(gst_buffer_map) X(gst_buffer_unmap)  \
                  X(gst_sample_get_buffer) X(gst_sample_get_caps) X(gst_caps_get_structure) X(     \
                      gst_structure_get_int) X(gst_structure_get_fraction) X(gst_caps_from_string) \
                      X(gst_registry_get) X(gst_registry_get_feature_list)                         \
                          X(gst_registry_remove_feature) X(gst_plugin_feature_list_free)           \
                              X(gst_element_factory_get_uri_type) X(gst_element_factory_get_type)  \
                                  X(gst_element_get_factory) X(gst_uri_handler_get_type)           \
                                      X(gst_uri_handler_get_uri_type)                              \
                                          X(gst_element_get_current_running_time)  \
                                              X(gst_element_factory_get_metadata)     \
                                                  X(gst_element_get_static_pad)       \
                                                      X(gst_pad_add_probe)            \
                                                          X(gst_event_parse_segment)  \
                                                              X(gst_event_new_segment) \
                                                                  X(gst_event_get_seqnum) \
                                                                      X(gst_event_set_seqnum) \
                                                                          X(gst_plugin_feature_load)
#define SONAVEL_VIDEO_APP_FUNCS(X) \
  X(gst_app_src_push_buffer)       \
  X(gst_app_src_end_of_stream) X(gst_app_sink_pull_sample) X(gst_app_sink_pull_preroll)
#define SONAVEL_VIDEO_GOBJECT_FUNCS(X) \
  X(g_object_set)                      \
  X(g_signal_connect_data) X(g_type_check_instance_is_a) X(g_object_class_find_property)
#define SONAVEL_VIDEO_GLIB_FUNCS(X) X(g_error_free) X(g_free)

struct Gst {
#define SONAVEL_VIDEO_MEMBER(f) decltype(&::f) f = nullptr;
  SONAVEL_VIDEO_GST_FUNCS(SONAVEL_VIDEO_MEMBER)
  SONAVEL_VIDEO_APP_FUNCS(SONAVEL_VIDEO_MEMBER)
  SONAVEL_VIDEO_GOBJECT_FUNCS(SONAVEL_VIDEO_MEMBER)
  SONAVEL_VIDEO_GLIB_FUNCS(SONAVEL_VIDEO_MEMBER)
#undef SONAVEL_VIDEO_MEMBER

  // The message of a GError (which is freed).
  std::string Take(GError* e) const;
  // True for an element that reads a URI (a source that would open the
  // address itself: a network or file source).
  bool IsUriSource(GstElement* e) const;
  // True for a demultiplexer of adaptive streams (it downloads on its own).
  bool IsAdaptive(GstElementFactory* f) const;
};

// The process's GStreamer for video: loaded, initialised and made unable to
// fetch anything itself (every URI source but the application source is
// taken out of the registry) at the first call; the outcome kept.
// Errors: ErrUnavailable around the loader's or GStreamer's reason.
base::Result<const Gst*> LoadGst();

}  // namespace sonavel::framework::video
