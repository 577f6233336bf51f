/*
 * Produces audio files with external programs and measures how closely a decoder's samples match a
 * reference. A fixture's path goes to a decoder, directly or as a memory stream, and the decoded
 * samples are compared with ffmpeg's output or a computed sine. Failed runs and decode errors are
 * recorded as test failures without stopping the test, so callers still receive an empty or
 * partial result.
 */
#include "decode/test_fixtures.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/io/io.h"
#include "testing/peers.h"

namespace sonavel::decode::fixtures {

// One directory is created on first use and shared until the process ends, which lets tests reuse
// each other's fixtures.
const testing::TempDir& Dir() {
  static testing::TempDir dir;
  return dir;
}

// The name is the cache key: if the file exists, `argv` is not run, so different commands need
// different names. `skip` is set only when the program is unavailable; a failed run is a test
// failure instead.
std::filesystem::path Make(const std::string& name, std::vector<std::string> argv,
                           std::string* skip) {
  std::filesystem::path out = Dir() / name;
  if (std::filesystem::exists(out)) return out;
  if (auto prog = testing::RequireProgram(argv[0]); !prog) {
    *skip = prog.error().Text();
    return {};
  }
  for (std::string& a : argv) {
    // Only the first placeholder in each argument is replaced; 5 is its length.
    if (auto i = a.find("{out}"); i != std::string::npos) a.replace(i, 5, out.string());
  }
  auto r = testing::RunProgram({.argv = argv});
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "fixture " << name << ": " << (r ? r->err : r.error().Text());
    return {};
  }
  return out;
}

// A file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::shared_ptr<testdecoder::Memory> MemoryOf(const std::filesystem::path& p) {
  return std::make_shared<testdecoder::Memory>(ReadFile(p));
}

std::vector<float> FFmpegDecode(const std::filesystem::path& p,
                                std::vector<std::string> inputOptions) {
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-nostdin"};
  // ffmpeg applies options to the file that follows them, so these must stand before `-i`.
  argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
  argv.insert(argv.end(), {"-i", p.string(), "-f", "f32le", "-"});
  auto r = testing::RunProgram({.argv = argv});
  if (!r || r->exitCode != 0) {
    ADD_FAILURE() << "ffmpeg decode of " << p << ": " << (r ? r->err : r.error().Text());
    return {};
  }
  std::vector<float> out(r->out.size() / 4);
  std::memcpy(out.data(), r->out.data(), out.size() * 4);
  return out;
}

// A negative `frames` decodes to the end. `chunk` counts floats, not frames, so it should hold at
// least one sample per channel.
std::vector<float> DecodeFrames(PCMDecoder& d, int64_t frames, size_t chunk) {
  std::vector<float> out;
  std::vector<float> buf(chunk);
  // The bound ends the loop if a decoder keeps returning nothing without an error.
  for (int i = 0; i < 10'000'000; ++i) {
    // Asked anew each round, because the channel count may change after ErrFormatChanged.
    int ch = std::max(1, d.Format().Channels);
    size_t want = buf.size();
    if (frames >= 0) {
      int64_t left = frames * ch - static_cast<int64_t>(out.size());
      if (left <= 0) break;
      want = std::min<size_t>(want, static_cast<size_t>(left));
    }
    base::io::ReadResult r = d.Read(std::span(buf).first(want));
    // Samples are kept before the error is examined, since one read can return both.
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r.n));
    if (base::io::IsEOF(r.err)) break;
    if (r.err && base::Is(r.err, ErrFormatChanged)) continue;
    if (r.err) {
      ADD_FAILURE() << "decode: " << r.err.Text();
      break;
    }
  }
  return out;
}

std::vector<float> DecodeAll(PCMDecoder& d, size_t chunk) { return DecodeFrames(d, -1, chunk); }

// A positive lag means `got` runs late. With none overlapping enough, the default Match is
// returned.
Match Compare(std::span<const float> got, std::span<const float> want, int channels, int maxLag) {
  Match best;
  double bestErr = -1;
  size_t gf = got.size() / static_cast<size_t>(channels);
  size_t wf = want.size() / static_cast<size_t>(channels);
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    // got[i + lag] against want[i]
    double err = 0, power = 0, maxDiff = 0;
    size_t n = 0;
    // These limits keep both indices in range: with 100 frames each, lag 10 compares i from 0 to
    // 89, lag -10 from 10 to 99.
    int64_t lo = std::max<int64_t>(0, -lag);
    int64_t hi = std::min<int64_t>(static_cast<int64_t>(wf), static_cast<int64_t>(gf) - lag);
    for (int64_t ii = lo; ii < hi; ++ii) {
      size_t i = static_cast<size_t>(ii);
      int64_t j = ii + lag;
      for (int c = 0; c < channels; ++c) {
        double a =
            got[static_cast<size_t>(j) * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        double b = want[i * static_cast<size_t>(channels) + static_cast<size_t>(c)];
        err += (a - b) * (a - b);
        power += b * b;
        maxDiff = std::max(maxDiff, std::abs(a - b));
      }
      ++n;
    }
    if (n == 0 || n < std::min(gf, wf) / 2) continue;  // too little overlap to judge
    // Dividing by the overlap stops shorter overlaps from winning merely by summing fewer errors.
    // On a tie the lowest lag stays.
    if (bestErr < 0 || err / double(n) < bestErr) {
      bestErr = err / double(n);
      // The ratio is in decibels: power 1 against error 0.0001 gives 40. An exact match gets 999,
      // avoiding a division by zero.
      best = {lag, maxDiff, err > 0 ? 10 * std::log10(power / err) : 999.0, n};
    }
  }
  return best;
}

std::vector<float> Sine(int rate, int channels, int64_t frames, double freq, double amp) {
  std::vector<float> out(static_cast<size_t>(frames * channels));
  for (int64_t i = 0; i < frames; ++i) {
    // The phase comes from the frame index, so rounding does not accumulate. At 48000 Hz, a 1000
    // Hz tone peaks at frame 12.
    float v = static_cast<float>(amp * std::sin(2 * M_PI * freq * double(i) / rate));
    for (int c = 0; c < channels; ++c) out[static_cast<size_t>(i * channels + c)] = v;
  }
  return out;
}

}  // namespace sonavel::decode::fixtures
