// Measuring recorded sound in audio tests: where a tone is, whether it has
// gaps, and its frequency.
//
//   ToneSpan t = FindTone(heard, 48000);          // interleaved stereo
//   EXPECT_EQ(t.gaps, 0);
//   EXPECT_NEAR(Frequency(heard, 48000, t.first, t.last), 1000, 2);
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace sonavel::testing {

struct ToneSpan {
  size_t first = 0, last = 0;  // frames: the first and one past the last loud window
  int gaps = 0;                // quiet 10 ms windows between them
  bool found = false;
};

// Splits the left channel into 10 ms windows; a window is loud when its RMS is
// above `threshold`.
ToneSpan FindTone(std::span<const float> stereo, int rate, double threshold = 0.05);

// The frequency of the left channel between two frames, from the median
// period between rising zero crossings, so that dropouts and clicks do not
// pull it (keep away from the ends of the tone).
double Frequency(std::span<const float> stereo, int rate, size_t from, size_t to);

// Whether the last second of `stereo` is a tone at `hz` (within 10 Hz) that
// sounds from the second's start through at least its first half: what a
// sink recording ends with while a tone station plays.
bool ToneAtEnd(std::span<const float> stereo, int rate, double hz);

// ffmpeg's input and encoder arguments for `seconds` of a sine tone at `hz`,
// 44.1 kHz stereo, as 128 kbit/s MP3: the source every MP3 fixture starts from.
std::vector<std::string> SineMP3Args(int hz, double seconds);

}  // namespace sonavel::testing
