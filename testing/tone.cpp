#include "testing/tone.h"

#include <fmt/format.h>

#include <cmath>

namespace sonavel::testing {

ToneSpan FindTone(std::span<const float> s, int rate, double threshold) {
  const size_t win = static_cast<size_t>(rate) / 100, frames = s.size() / 2;
  ToneSpan t;
  size_t quietRun = 0;
  for (size_t w = 0; (w + 1) * win <= frames; ++w) {
    double sq = 0;
    for (size_t i = w * win; i < (w + 1) * win; ++i) sq += static_cast<double>(s[2 * i]) * s[2 * i];
    bool loud = std::sqrt(sq / static_cast<double>(win)) > threshold;
    if (loud) {
      if (!t.found) t.first = w * win;
      if (t.found) t.gaps += static_cast<int>(quietRun);
      t.found = true;
      t.last = (w + 1) * win;
      quietRun = 0;
    } else if (t.found) {
      ++quietRun;
    }
  }
  return t;
}

double Frequency(std::span<const float> s, int rate, size_t from, size_t to) {
  size_t first = 0, last = 0, count = 0;
  for (size_t i = from + 1; i < to && 2 * i < s.size(); ++i) {
    if (s[2 * (i - 1)] < 0 && s[2 * i] >= 0) {
      if (count == 0) first = i;
      last = i;
      ++count;
    }
  }
  if (count < 2) return 0;
  return static_cast<double>(count - 1) * rate / static_cast<double>(last - first);
}

std::vector<std::string> SineMP3Args(int hz, double seconds) {
  return {"-f",   "lavfi",
          "-i",   fmt::format("sine=frequency={}:sample_rate=44100:duration={}", hz, seconds),
          "-ac",  "2",
          "-c:a", "libmp3lame",
          "-b:a", "128k"};
}

}  // namespace sonavel::testing
