// The test video clip, made once per test program by ffmpeg: 10 s,
// 640 × 360 at 25 pictures a second, one plain colour per second (red,
// green, blue, yellow, cyan, magenta, white, orange, purple, gray), a
// 440 Hz AAC tone; as MP4 with its index first ("clip.mp4") and as HLS
// with 1-second MPEG-TS segments ("hls/index.m3u8", "hls/seg0.ts" …
// "hls/seg9.ts", a finished list).
//
//   const VideoClip& clip = TheVideoClip();
//   if (!clip.error.empty()) GTEST_SKIP() << "cannot make the clip: " << clip.error;
//   server.ServeDir("/media/", clip.dir.Path());
//
// Threads: the first call makes it; later calls from any thread share it.
#pragma once

#include <cstdint>
#include <string>

#include "testing/temp_dir.h"

namespace sonavel::testing {

struct VideoClip {
  TempDir dir;
  std::string error;  // why it could not be made; empty when it was
  // The colour of second `s` (0..9) as 0xRRGGBB.
  static uint32_t Colour(int s);
};

const VideoClip& TheVideoClip();

}  // namespace sonavel::testing
