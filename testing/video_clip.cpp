#include "testing/video_clip.h"

#include <string>
#include <vector>

#include "testing/peers.h"

namespace sonavel::testing {

namespace {

struct Named {
  const char* name;
  uint32_t rgb;
};
// ffmpeg's colour names and their values.
constexpr Named kColours[] = {{"red", 0xFF0000},    {"green", 0x008000},  {"blue", 0x0000FF},
                              {"yellow", 0xFFFF00}, {"cyan", 0x00FFFF},   {"magenta", 0xFF00FF},
                              {"white", 0xFFFFFF},  {"orange", 0xFFA500}, {"purple", 0x800080},
                              {"gray", 0x808080}};

std::string Make(const TempDir& dir) {
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
  for (const Named& c : kColours) {
    argv.insert(argv.end(),
                {"-f", "lavfi", "-i",
                 std::string("color=c=") + c.name + ":size=640x360:rate=25:duration=1"});
  }
  argv.insert(argv.end(), {"-f",
                           "lavfi",
                           "-i",
                           "sine=frequency=440:duration=10",
                           "-filter_complex",
                           "concat=n=10:v=1:a=0[v]",
                           "-map",
                           "[v]",
                           "-map",
                           "10:a",
                           "-c:v",
                           "libx264",
                           "-pix_fmt",
                           "yuv420p",
                           "-g",
                           "25",
                           "-keyint_min",
                           "25",
                           "-sc_threshold",
                           "0",
                           "-c:a",
                           "aac",
                           "-b:a",
                           "64k"});
  std::vector<std::string> mp4 = argv;
  mp4.insert(mp4.end(), {"-movflags", "+faststart", (dir / "clip.mp4").string()});
  auto made = RunProgram({.argv = mp4}, std::chrono::seconds(180));
  if (!made || made->exitCode != 0) return made ? made->err : made.error().Text();
  std::filesystem::create_directories(dir / "hls");
  std::vector<std::string> hls = argv;
  hls.insert(hls.end(),
             {"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
              (dir / "hls" / "seg%d.ts").string(), (dir / "hls" / "index.m3u8").string()});
  made = RunProgram({.argv = hls}, std::chrono::seconds(180));
  if (!made || made->exitCode != 0) return made ? made->err : made.error().Text();
  return "";
}

}  // namespace

uint32_t VideoClip::Colour(int s) { return kColours[s < 0 ? 0 : s > 9 ? 9 : s].rgb; }

const VideoClip& TheVideoClip() {
  static const VideoClip* clip = [] {
    auto* c = new VideoClip;
    c->error = Make(c->dir);
    return c;
  }();
  return *clip;
}

}  // namespace sonavel::testing
