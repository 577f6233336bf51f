// Leak-checker suppressions for the tests of the UI framework.
//
// Fontconfig, Pango, GLib, cairo, librsvg, SDL, Xlib and GStreamer (its
// registry, plugins and their codec libraries) keep caches for the
// life of the process (font sets, type registrations, glyph caches, X
// connections) and free them only at exit, if ever; the leak checker of the
// sanitizer build reports those. Tests list this file among their sources.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libcairo.so\n"
         "leak:librsvg-2.so\n"
         "leak:libSDL2-2.0.so\n"
         "leak:libX11.so\n"
         "leak:libdbus-1.so\n"
         "leak:libgstreamer-1.0.so\n"
         "leak:libgstbase-1.0.so\n"
         "leak:libgstapp-1.0.so\n"
         "leak:libgstvideo-1.0.so\n"
         "leak:libgstaudio-1.0.so\n"
         "leak:libgstpbutils-1.0.so\n"
         "leak:/gstreamer-1.0/\n"
         "leak:libavcodec.so\n";
}
