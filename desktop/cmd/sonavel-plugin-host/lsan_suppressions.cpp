// Leak-checker suppressions for the plugin host's tests (sanitizer build).
//
// OpenSSL keeps an error queue per thread and frees it when the thread ends.
// A channel task's thread can still be ending when the test process exits,
// and the leak checker then reports that queue.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }
