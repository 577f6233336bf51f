// The video element: the picture letterboxed into its box, and frames asked
// for at the video's rate while it plays, none while it does not.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "framework/testkit/harness.h"
#include "framework/ui/ctx.h"
#include "framework/ui/video.h"

namespace sonavel::framework::ui {
namespace {

using testkit::Harness;
using namespace std::chrono_literals;

// A source the test drives by hand: `frame` and `fps` are plain fields, to be changed only between
// frames, while no paint reads them.
struct FakeVideo : VideoSurface {
  image::Bitmap frame;
  double fps = 25;
  std::atomic<bool> playing{false};
  image::Bitmap CurrentFrame() const override { return frame; }
  double FrameRate() const override { return fps; }
  bool Playing() const override { return playing; }
};

image::Bitmap Solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px;
  // Four bytes a pixel with alpha 255, so the picture is opaque and the pixel checks compare exact
  // colours.
  for (int i = 0; i < w * h; ++i) px.insert(px.end(), {r, g, b, 255});
  return image::Bitmap::FromRgba(w, h, px);
}

TEST(VideoTest, ThePictureIsLetterboxedAndFramesFollowTheVideosRate) {
  Harness h({.size = {200, 200}});
  auto v = std::make_shared<FakeVideo>();
  // Scaled by 2.5 to fit the 100 by 100 box, the picture becomes 100 by 50 and covers rows 25 to
  // 75; rows 10 and 90 therefore fall in the bars.
  v->frame = Solid(40, 20, 255, 0, 0);  // 2:1 in a square box: bars above and below
  h.Build([&](Ctx& c) { c.Root().Children([&] { c.Video(v).Key("video").Size(100, 100); }); });
  image::Bitmap px = h.Render();
  EXPECT_EQ(px.Pixel(50, 50), Color::Rgb(255, 0, 0)) << "the middle shows the picture";
  EXPECT_EQ(px.Pixel(50, 10), Color::Rgb(0, 0, 0)) << "a bar above";
  EXPECT_EQ(px.Pixel(50, 90), Color::Rgb(0, 0, 0)) << "a bar below";
  EXPECT_EQ(px.Pixel(2, 50), Color::Rgb(255, 0, 0)) << "the picture spans the width";
  EXPECT_FALSE(h.NextFrameAt().has_value()) << "a still video asks for no frames";

  // Set before the frame is run, since the element asks `Playing()` only while painting.
  v->playing = true;
  v->frame = Solid(40, 20, 0, 0, 255);
  h.Frame();
  px = h.Render();
  EXPECT_EQ(px.Pixel(50, 50), Color::Rgb(0, 0, 255)) << "each paint shows the newest picture";
  // Stops the test here when no frame was asked for, as the next line dereferences the optional.
  ASSERT_TRUE(h.NextFrameAt().has_value());
  EXPECT_EQ(*h.NextFrameAt() - h.Now(), std::chrono::duration_cast<Duration>(40ms)) << "25 fps";
}

}  // namespace
}  // namespace sonavel::framework::ui
