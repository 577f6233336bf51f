#include "testing/tone.h"

#include <fmt/format.h>

#include <algorithm>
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
  // Rising zero crossings, placed between samples by linear interpolation,
  // and the median of the periods between them: a dropout (silence that an
  // output pads in on a loaded machine) or a click spoils only the few
  // periods it touches, where a count over the whole span would read low.
  std::vector<double> at;
  for (size_t i = from + 1; i < to && 2 * i < s.size(); ++i) {
    const double a = s[2 * (i - 1)], b = s[2 * i];
    if (a < 0 && b >= 0) at.push_back(static_cast<double>(i - 1) + a / (a - b));
  }
  if (at.size() < 3) return 0;
  std::vector<double> periods;
  for (size_t k = 1; k < at.size(); ++k) periods.push_back(at[k] - at[k - 1]);
  auto mid = periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2);
  std::nth_element(periods.begin(), mid, periods.end());
  return static_cast<double>(rate) / *mid;
}

std::vector<std::string> SineMP3Args(int hz, double seconds) {
  return {"-f",   "lavfi",
          "-i",   fmt::format("sine=frequency={}:sample_rate=44100:duration={}", hz, seconds),
          "-ac",  "2",
          "-c:a", "libmp3lame",
          "-b:a", "128k"};
}

bool ToneAtEnd(std::span<const float> stereo, int rate, double hz) {
  const size_t second = 2 * static_cast<size_t>(rate);
  if (stereo.size() < second) return false;
  std::span<const float> tail = stereo.last(second);
  ToneSpan t = FindTone(tail, rate, 0.001);
  if (!t.found || t.first > 0 || t.last < static_cast<size_t>(rate) / 2) return false;
  double f = Frequency(tail, rate, t.first + 480, t.last - 480);
  return f > hz - 10 && f < hz + 10;
}

}  // namespace sonavel::testing
