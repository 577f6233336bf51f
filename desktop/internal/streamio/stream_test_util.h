// Helpers of the stream input tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "diag/event.h"
#include "streamio/internal.h"
#include "streamio/stream.h"
#include "streamio/ts/ts_test_util.h"

namespace sonavel::streamio::testutil {

namespace io = base::io;

// An MPEG-1 Layer III frame, 128 kbit/s at 44100 Hz (417 bytes).
inline std::string Mp3Frame(char fill = 'm') {
  std::string f(417, fill);
  f[0] = '\xFF';
  f[1] = '\xFB';
  f[2] = '\x90';
  f[3] = '\x00';
  return f;
}

inline std::string Mp3(int frames) {
  std::string s;
  for (int i = 0; i < frames; ++i) s += Mp3Frame(static_cast<char>('a' + i % 26));
  return s;
}

using ts::testutil::Adts;

// Records the events an open emits.
struct Events {
  std::mutex mu;
  std::vector<diag::Event> list;
  std::function<void(diag::Event)> Hook() {
    return [this](diag::Event e) {
      std::scoped_lock lock(mu);
      list.push_back(std::move(e));
    };
  }
  std::vector<diag::Event> Of(std::string_view kind) {
    std::scoped_lock lock(mu);
    std::vector<diag::Event> out;
    for (const auto& e : list) {
      if (e.Ev == kind) out.push_back(e);
    }
    return out;
  }
};

// Settings for hermetic tests: no proxy from the environment.
inline internal::Tuning Direct() {
  internal::Tuning t;
  t.proxy = base::http::ProxyFunc();
  return t;
}

inline base::Result<std::unique_ptr<Stream>> OpenWith(std::string_view url, const Options& o,
                                                      internal::Tuning t = Direct()) {
  return internal::OpenTuned(base::Context::Background(), url, o, std::move(t));
}

// Reads until the end or an error; the bytes and the error.
inline std::pair<std::string, base::Error> Drain(io::Reader& r, size_t limit = 64 << 20) {
  std::string out;
  std::vector<std::byte> buf(16 << 10);
  while (out.size() < limit) {
    io::ReadResult res = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) return {out, res.err};
  }
  return {out, {}};
}

// Reads exactly n bytes (fewer at an error).
inline std::string ReadN(io::Reader& r, size_t n) {
  std::string out;
  std::vector<std::byte> buf(16 << 10);
  while (out.size() < n) {
    io::ReadResult res = r.Read(std::span(buf).first(std::min(buf.size(), n - out.size())));
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) break;
  }
  return out;
}

// Waits (polling real time, bounded) until the fake clock's earliest timer
// is due `d` after its start: the moment a given timer has been armed.
inline bool AwaitTimerAt(base::FakeClock& clock, base::MonoTime start, base::Duration d) {
  for (int i = 0; i < 20000; ++i) {
    auto next = clock.NextTimer();
    if (next && *next == start + d) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace sonavel::streamio::testutil
