#include "framework/video/gst.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "framework/video/player.h"

namespace sonavel::framework::video {

namespace {

std::string DlError() {
  const char* e = dlerror();
  return e ? e : "unknown loader error";
}

template <class F>
bool Bind(void* lib, const char* name, F& slot, std::string& why) {
  dlerror();
  void* sym = dlsym(lib, name);
  if (!sym) {
    why = fmt::format("symbol {}: {}", name, DlError());
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

// Every element that would open an address itself (souphttpsrc, giosrc,
// filesrc, rtspsrc …) leaves the registry: media may name other addresses
// (playlists, adaptive streams, references), and GStreamer would then
// fetch them past the network gate and the destination filter. Only the
// application source stays, which the player feeds through the program's
// own HTTP client.
//
// The adaptive demultiplexers (HLS, DASH, Smooth Streaming) go too: they
// download playlists and segments over their own HTTP stack, past any
// element. The player follows HLS itself (hls_feed.h).
//
// A plugin registers all its features again when it is loaded (the
// registry lists them from its cache until then): the plugins of the
// features that go are loaded first, so that no later load brings one back.
void RemoveUriSources(const Gst& g) {
  GstRegistry* reg = g.gst_registry_get();
  for (bool load : {true, false}) {
    GList* features = g.gst_registry_get_feature_list(reg, g.gst_element_factory_get_type());
    for (GList* it = features; it; it = it->next) {
      auto* f = static_cast<GstElementFactory*>(it->data);
      if (g.gst_element_factory_get_uri_type(f) != GST_URI_SRC && !g.IsAdaptive(f)) continue;
      const char* name = GST_OBJECT_NAME(f);
      if (name && std::strcmp(name, "appsrc") == 0) continue;
      auto* feature = reinterpret_cast<GstPluginFeature*>(f);
      if (!load) {
        g.gst_registry_remove_feature(reg, feature);
      } else if (GstPluginFeature* loaded = g.gst_plugin_feature_load(feature)) {
        g.gst_object_unref(loaded);
      }
    }
    g.gst_plugin_feature_list_free(features);
  }
}

base::Result<const Gst*> Load() {
  auto fail = [](std::string why) { return base::Errorf("{}: {}", ErrUnavailable, why); };
  void* core = dlopen("libgstreamer-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!core) return fail(DlError());
  void* app = dlopen("libgstapp-1.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!app) return fail(DlError());
  void* gobject = dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!gobject) return fail(DlError());
  void* glib = dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_GLOBAL);
  if (!glib) return fail(DlError());
  // Never freed: the libraries stay loaded for the life of the process.
  static Gst g;
  std::string why;
  bool ok = true;
#define SONAVEL_BIND(f, handle) ok = ok && Bind(handle, #f, g.f, why);
#define SONAVEL_BIND_CORE(f) SONAVEL_BIND(f, core)
#define SONAVEL_BIND_APP(f) SONAVEL_BIND(f, app)
#define SONAVEL_BIND_GOBJECT(f) SONAVEL_BIND(f, gobject)
#define SONAVEL_BIND_GLIB(f) SONAVEL_BIND(f, glib)
  SONAVEL_VIDEO_GST_FUNCS(SONAVEL_BIND_CORE)
  SONAVEL_VIDEO_APP_FUNCS(SONAVEL_BIND_APP)
  SONAVEL_VIDEO_GOBJECT_FUNCS(SONAVEL_BIND_GOBJECT)
  SONAVEL_VIDEO_GLIB_FUNCS(SONAVEL_BIND_GLIB)
#undef SONAVEL_BIND_CORE
#undef SONAVEL_BIND_APP
#undef SONAVEL_BIND_GOBJECT
#undef SONAVEL_BIND_GLIB
#undef SONAVEL_BIND
  if (!ok) return fail(why);
  GError* err = nullptr;
  if (!g.gst_init_check(nullptr, nullptr, &err)) return fail(g.Take(err));
  RemoveUriSources(g);
  return &g;
}

}  // namespace

std::string Gst::Take(GError* e) const {
  if (!e) return "GStreamer failed";
  std::string msg = e->message ? e->message : "GStreamer failed";
  g_error_free(e);
  return msg;
}

bool Gst::IsAdaptive(GstElementFactory* f) const {
  const gchar* klass = gst_element_factory_get_metadata(f, GST_ELEMENT_METADATA_KLASS);
  return klass && std::strstr(klass, "Adaptive") != nullptr;
}

bool Gst::IsUriSource(GstElement* e) const {
  if (!g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(e), gst_uri_handler_get_type()))
    return false;
  return gst_uri_handler_get_uri_type(reinterpret_cast<GstURIHandler*>(e)) == GST_URI_SRC;
}

base::Result<const Gst*> LoadGst() {
  static std::once_flag once;
  static base::Result<const Gst*> outcome = ErrUnavailable;
  std::call_once(once, [] { outcome = Load(); });
  return outcome;
}

}  // namespace sonavel::framework::video
