// The program's own definitions of the functions of the libraries it opens
// at their first call (lazy_libraries.S and lazy_libraries.cpp), linked
// here without the libraries themselves, as in the program.
#include <cairo.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

bool Loaded(const char* soname) {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_NOLOAD);
  if (h) ::dlclose(h);
  return h != nullptr;
}

// The colour a 1x1 surface is painted with by `set`, the first call of a
// function that takes its arguments in vector registers.
uint32_t Painted(void (*set)(cairo_t*)) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(s);
  set(cr);
  cairo_paint(cr);
  cairo_surface_flush(s);
  uint32_t px = *reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s));
  cairo_destroy(cr);
  cairo_surface_destroy(s);
  return px;
}

// One process: the library is not loaded until the first of its functions
// is called, and that call's arguments, in general and vector registers,
// reach the library as given; so do those of every later call.
TEST(LazyLibraries, TheFirstCallOpensTheLibraryAndKeepsItsArguments) {
  ASSERT_FALSE(Loaded("libcairo.so.2")) << "cairo was loaded with the test";
  uint32_t first = Painted([](cairo_t* cr) { cairo_set_source_rgba(cr, 0.2, 0.4, 0.6, 1.0); });
  EXPECT_TRUE(Loaded("libcairo.so.2"));
  EXPECT_EQ(first, 0xff336699u);
  uint32_t later = Painted([](cairo_t* cr) { cairo_set_source_rgba(cr, 0.6, 0.4, 0.2, 1.0); });
  EXPECT_EQ(later, 0xff996633u);
  // Threads that call a function first at the same time all reach it.
  std::vector<uint32_t> got(8);
  {
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        got[i] = Painted([](cairo_t* cr) {
          cairo_pattern_t* p = cairo_pattern_create_linear(0.0, 0.0, 1.0, 0.0);
          cairo_pattern_add_color_stop_rgba(p, 0.0, 0.0, 1.0, 0.0, 1.0);
          cairo_set_source(cr, p);
          cairo_pattern_destroy(p);
        });
      });
    }
  }
  for (uint32_t px : got) EXPECT_EQ(px, 0xff00ff00u);
}

// OpenSSL brought along by the first call of a library that needs it (here
// libssl's, as the HTTP client's open brings both) is set up before that
// call runs, without the exit handler that frees every thread's state while
// other threads may still use it (base/crypto/ossl.cpp).
TEST(LazyLibraries, OpenSSLOpenedAtFirstUseHasNoExitHandler) {
  ASSERT_FALSE(Loaded("libcrypto.so.3")) << "OpenSSL was loaded with the test";
  EXPECT_EXIT(
      {
        // Runs after every exit handler registered later: had OpenSSL
        // registered its clean-up, that has run by then, and OpenSSL refuses
        // to be set up again.
        std::atexit([] { std::_Exit(OPENSSL_init_crypto(0, nullptr) == 1 ? 0 : 3); });
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) std::_Exit(4);
        SSL_CTX_free(ctx);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
