// Leak-checker suppressions for the tests that load GStreamer: GStreamer and
// GLib keep their registry, type system and thread-pool allocations for the
// life of the process, and the sanitizer build's leak checker reports them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libgstreamer-1.0.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n";
}
