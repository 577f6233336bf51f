// A private X server for tests that need a real display, and small helpers
// to run the X tools tests use (screenshots, synthetic input).
//
//   auto x = testkit::Xvfb::Start({.width = 800, .height = 600});
//   if (!x) GTEST_SKIP() << x.error().Text();     // no Xvfb on this machine
//   setenv("DISPLAY", x->Display().c_str(), 1);
//   ...
//   auto shot = testkit::Screenshot(x->Display(), windowId);   // ImageMagick import
//
// The server is started with -displayfd (it picks a free display number)
// and stopped by its process id when the object goes away.
//
// Thread safety: one test thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "framework/image/bitmap.h"

namespace sonavel::framework::testkit {

// Xvfb or a tool could not be started, or did not answer in time.
inline const base::ErrorId ErrNoPeer{"testkit: peer unavailable"};

class Xvfb {
 public:
  struct Options {
    int width = 1024, height = 768, depth = 24;
  };
  // Errors: ErrNoPeer (Xvfb missing, or no display number within 60 s).
  static base::Result<Xvfb> Start(Options o);
  static base::Result<Xvfb> Start() { return Start(Options{}); }
  Xvfb(Xvfb&& o) noexcept;
  Xvfb& operator=(Xvfb&&) = delete;
  ~Xvfb();

  // ":N"
  const std::string& Display() const { return display_; }
  // The server's process: a test may stop it to see what a program does
  // while its display does not answer (and must continue it).
  pid_t Pid() const { return pid_; }

 private:
  Xvfb() = default;
  pid_t pid_ = -1;
  std::string display_;
};

// The X server of a test process that opens SDL windows. SDL's video stays
// connected to the first server it met for the rest of the process (an
// Application never shuts it down), so all such tests of one process (a
// repeated test too) share one server: the first call starts it and sets
// DISPLAY, later calls return it; it stops when the process ends. Its screen
// (kSharedScreen) holds the largest window the program opens at scale 1 with
// a window manager's frame around it, so such a window opens at its own size
// rather than fitted into a smaller screen. A failed start is retried by the
// next call. Errors: as Xvfb::Start.
inline constexpr Xvfb::Options kSharedScreen{.width = 1024, .height = 768};
base::Result<const Xvfb*> SharedXvfb();

// A child process of a test, stopped (SIGTERM, then SIGKILL) when destroyed.
class Child {
 public:
  // Starts argv[0] (searched in PATH) with extra environment entries
  // ("NAME=value"). Errors: ErrNoPeer.
  static base::Result<Child> Spawn(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env = {});
  Child(Child&& o) noexcept;
  Child& operator=(Child&&) = delete;
  ~Child();
  pid_t Pid() const { return pid_; }
  // Waits for the exit status, at most `limit`; -1 when still running.
  int Wait(std::chrono::milliseconds limit);

 private:
  Child() = default;
  pid_t pid_ = -1;
};

// Runs a program to completion (at most `limit`) and returns its exit
// status. Errors: ErrNoPeer when it cannot start or does not finish.
base::Result<int> Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                      std::chrono::milliseconds limit);

// The pixels of an X window, through ImageMagick's `import`.
// Errors: ErrNoPeer (no import, or it failed), image errors for its output.
base::Result<image::Bitmap> Screenshot(const std::string& display, unsigned long window);

}  // namespace sonavel::framework::testkit
