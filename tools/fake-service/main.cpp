// sonavel-fake-service: the fake web service as a program, for peers that
// are not C++. It prints where it listens and the CA file to trust, then
// serves until SIGINT or SIGTERM:
//
//   $ sonavel-fake-service [--port N] [--host ADDRESS] [--test-clock [RFC 3339 start]]
//   origin https://127.0.0.1:41873
//   ca /tmp/sonavel-Xy12Ab/ca.pem
//   control https://127.0.0.1:41873/_control/
//
// With --host it listens on that address instead of 127.0.0.1 (a test
// host, for what the program refuses on loopback: podcast feeds).
// With --test-clock, every expiry reads a clock that moves only through the
// control command "clock/advance" (it starts at the given time, else at
// 2024-01-01T00:00:00Z). See control.h for the commands.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/timeutil/timeutil.h"
#include "tools/fake-service/fake_service.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: sonavel-fake-service [--port N] [--host ADDRESS] [--test-clock [START]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sonavel;
  tools::fakeservice::Options o;
  std::unique_ptr<base::FakeClock> clock;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      o.port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else if (a == "--host" && i + 1 < argc) {
      o.host = argv[++i];
    } else if (a == "--test-clock") {
      if (i + 1 < argc && argv[i + 1][0] != '-') {
        auto t = base::timeutil::ParseRFC3339(argv[++i]);
        if (!t) {
          std::fprintf(stderr, "sonavel-fake-service: %s\n", t.error().Text().c_str());
          return 2;
        }
        clock = std::make_unique<base::FakeClock>(
            std::chrono::time_point_cast<base::WallTime::duration>(*t));
      } else {
        clock = std::make_unique<base::FakeClock>();
      }
      o.clock = clock.get();
    } else {
      return Usage();
    }
  }
  // The serving threads must not take the signals that end the program.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto svc = tools::fakeservice::FakeService::Start(o);
  if (!svc) {
    std::fprintf(stderr, "sonavel-fake-service: %s\n", svc.error().Text().c_str());
    return 1;
  }
  std::printf("origin %s\nca %s\ncontrol %s\n", (*svc)->Origin().c_str(), (*svc)->CaFile().c_str(),
              (*svc)->Url("/_control/").c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}
