// The native video player with real GStreamer on an ffmpeg-made clip (2 s,
// colour bars, a tone) served by the loopback test server: loading,
// playing, pausing before the load, seeking, speed, the end, failures, the
// network rules, and the picture the video element paints in a real window.
#include "framework/video/player.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/golden.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "netgate/netgate.h"
#include "streamio/destfilter/destfilter.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"

namespace sonavel::framework::video {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using ::sonavel::testing::TestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr int kW = 320, kH = 180;

// The clip, made once for the whole suite.
struct Clip {
  TempDir dir;
  std::string error;                // why it could not be made
  std::vector<uint8_t> firstFrame;  // RGBA, as ffmpeg decodes it
};

Clip& TheClip() {
  static Clip* c = [] {
    auto* clip = new Clip;
    auto made = sonavel::testing::RunProgram(
        {.argv = {"ffmpeg",    "-hide_banner",
                  "-loglevel", "error",
                  "-f",        "lavfi",
                  "-i",        "smptebars=size=320x180:rate=25:duration=2",
                  "-f",        "lavfi",
                  "-i",        "sine=frequency=440:duration=2",
                  "-c:v",      "libx264",
                  "-pix_fmt",  "yuv420p",
                  "-g",        "25",
                  "-c:a",      "aac",
                  "-b:a",      "64k",
                  "-movflags", "+faststart",
                  "-shortest", (clip->dir / "clip.mp4").string()}},
        120s);
    if (!made || made->exitCode != 0) {
      clip->error = made ? made->err : made.error().Text();
      return clip;
    }
    auto first = sonavel::testing::RunProgram(
        {.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                  (clip->dir / "clip.mp4").string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                  "rgba", (clip->dir / "first.rgba").string()}},
        60s);
    if (!first || first->exitCode != 0) {
      clip->error = first ? first->err : first.error().Text();
      return clip;
    }
    std::ifstream in(clip->dir / "first.rgba", std::ios::binary);
    clip->firstFrame.assign(std::istreambuf_iterator<char>(in), {});
    // Not media at all, under a name that says it is.
    clip->dir.Write("corrupt.mp4", std::string(200000, '\x5a'));
    return clip;
  }();
  return *c;
}

// Waits on the player's change notices for a condition.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  std::function<void()> Notify() {
    return [this] {
      std::scoped_lock lock(mu);
      ++changes;
      cv.notify_all();
    };
  }
  bool Until(const std::function<bool()>& cond, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return cond(); });
  }
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    if (!TheClip().error.empty()) GTEST_SKIP() << "cannot make the clip: " << TheClip().error;
    server_.ServeDir("/media/", TheClip().dir.Path());
  }

  // Loopback is where the test server is: allowed here, refused by default.
  std::shared_ptr<Player> Open(std::string path) {
    auto p = Player::Open(
        server_.Url(path),
        {.blocked = [](const base::netaddr::Addr&) { return false; }, .onChange = watch_.Notify()});
    if (!p && base::Is(p.error(), ErrUnavailable)) {
      skip_ = p.error().Text();
      return nullptr;
    }
    EXPECT_THAT(p, IsOk());
    return p ? *p : nullptr;
  }

  TestServer server_;
  Watch watch_;
  std::string skip_;
};

#define OPEN_OR_SKIP(var, path)                      \
  auto var = Open(path);                             \
  if (!var && !skip_.empty()) GTEST_SKIP() << skip_; \
  ASSERT_NE(var, nullptr)

TEST_F(PlayerTest, PlaysToTheEnd) {
  OPEN_OR_SKIP(p, "/media/clip.mp4");
  p->Play();
  ASSERT_TRUE(watch_.Until([&] { return p->Ready() || p->Failed(); })) << "never loaded";
  ASSERT_FALSE(p->Failed()) << p->Error();
  ASSERT_TRUE(watch_.Until([&] { return p->Playing() || p->Ended(); }));
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); })) << "never ended";
  EXPECT_FALSE(p->Failed()) << p->Error();
  EXPECT_FALSE(p->Playing()) << "an ended video does not play";
  EXPECT_NEAR(std::chrono::duration<double>(p->Length()).count(), 2.0, 0.1);
  EXPECT_EQ(p->Position(), p->Length()) << "the end is at the length";
  EXPECT_EQ(p->VideoSize(), (Size{kW, kH}));
  EXPECT_DOUBLE_EQ(p->FrameRate(), 25);
  EXPECT_NE(p->NativePlayer(), 0u);
  // Every byte came through the program's own client.
  for (const auto& r : server_.Requests()) EXPECT_EQ(r.Get("User-Agent"), "Sonavel/1") << r.path;

  // Play again: from the beginning.
  p->Play();
  ASSERT_TRUE(watch_.Until([&] { return !p->Ended(); }));
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); }));
  EXPECT_FALSE(p->Failed()) << p->Error();
  p->Close();
  EXPECT_EQ(p->NativePlayer(), 0u);
  EXPECT_FALSE(p->Ready());
}

TEST_F(PlayerTest, APauseBeforeTheLoadIsKeptAndShowsTheFirstPicture) {
  OPEN_OR_SKIP(p, "/media/clip.mp4");
  p->Play();
  p->Pause();  // before anything loaded
  ASSERT_TRUE(watch_.Until([&] { return p->Ready() || p->Failed(); }));
  ASSERT_FALSE(p->Failed()) << p->Error();
  ASSERT_TRUE(watch_.Until([&] { return !p->CurrentFrame().Empty(); }))
      << "no picture while paused";
  EXPECT_FALSE(p->Playing());
  EXPECT_EQ(p->Position(), Duration(0));
  image::Bitmap f = p->CurrentFrame();
  EXPECT_EQ(f.Width(), kW);
  EXPECT_EQ(f.Height(), kH);
  EXPECT_DOUBLE_EQ(p->Volume(), 1);
  p->SetVolume(2);
  EXPECT_DOUBLE_EQ(p->Volume(), 1) << "clamped";
  p->SetVolume(0.4);
  EXPECT_DOUBLE_EQ(p->Volume(), 0.4);
}

TEST_F(PlayerTest, SeeksBeforeAndAfterTheLoad) {
  OPEN_OR_SKIP(p, "/media/clip.mp4");
  p->Pause();
  p->Seek(1s);  // kept until the media loads
  ASSERT_TRUE(watch_.Until([&] { return p->Ready() || p->Failed(); }));
  ASSERT_FALSE(p->Failed()) << p->Error();
  ASSERT_TRUE(watch_.Until([&] { return p->Position() >= 960ms && p->Position() <= 1040ms; }))
      << std::chrono::duration<double>(p->Position()).count();
  p->Seek(500ms);
  ASSERT_TRUE(watch_.Until([&] { return p->Position() >= 460ms && p->Position() <= 540ms; }));
  p->Seek(10s);  // past the end: to the end
  ASSERT_TRUE(watch_.Until([&] { return p->Position() >= 1900ms; }));
  p->Play();
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); }));
  EXPECT_FALSE(p->Failed()) << p->Error();
  // A seek leaves the end.
  p->Seek(1500ms);
  EXPECT_FALSE(p->Ended());
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); }));
  // Seeking asked for ranges of the file.
  bool ranged = false;
  for (const auto& r : server_.Requests()) ranged = ranged || !r.Get("Range").empty();
  EXPECT_TRUE(ranged);
}

TEST_F(PlayerTest, PlaysFasterAtRateOneAndAHalf) {
  OPEN_OR_SKIP(p, "/media/clip.mp4");
  p->SetRate(1.5);  // before the load
  p->SetRate(7);    // out of range: ignored
  EXPECT_DOUBLE_EQ(p->Rate(), 1.5);
  p->Play();
  ASSERT_TRUE(watch_.Until([&] { return p->PlayingRate() > 0 || p->Failed(); }));
  EXPECT_NEAR(p->PlayingRate(), 1.5, 0.05) << "media time runs half as fast again";
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); }));
  EXPECT_FALSE(p->Failed()) << p->Error();
}

TEST_F(PlayerTest, ErrorStatusesAndBrokenMediaFail) {
  for (const char* path : {"/media/missing.mp4", "/media/corrupt.mp4"}) {
    OPEN_OR_SKIP(p, path);
    p->Play();
    ASSERT_TRUE(watch_.Until([&] { return p->Failed(); })) << path;
    EXPECT_FALSE(p->Playing());
    EXPECT_FALSE(p->Error().empty());
    if (std::string_view(path) == "/media/missing.mp4") {
      EXPECT_THAT(p->Error(), HasSubstr("404"));
    }
  }
}

TEST_F(PlayerTest, TheNetworkRulesHold) {
  // Not an http or https address: nothing is opened.
  EXPECT_THAT(Player::Open("file:///etc/passwd"), ErrorIs(ErrAddress));
  EXPECT_THAT(Player::Open("ftp://example.com/a.mp4"), ErrorIs(ErrAddress));
  // Offline mode refuses before any connection.
  netgate::ProcessGate().SetOffline(true);
  auto off = Player::Open(server_.Url("/media/clip.mp4"));
  netgate::ProcessGate().SetOffline(false);
  EXPECT_THAT(off, ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(server_.ConnectionCount(), 0u);
  // The destination filter: loopback is not a place media may come from.
  auto p = Player::Open(server_.Url("/media/clip.mp4"), {.onChange = watch_.Notify()});
  if (!p && base::Is(p.error(), ErrUnavailable)) GTEST_SKIP() << p.error().Text();
  ASSERT_THAT(p, IsOk());
  ASSERT_TRUE(watch_.Until([&] { return (*p)->Failed(); }));
  EXPECT_THAT((*p)->Error(), HasSubstr("destination address not allowed"));
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// The video element in a real window under Xvfb shows the clip's first
// picture (the colour bars), as ffmpeg decodes it.
TEST_F(PlayerTest, TheWindowShowsTheClipsColourBars) {
  auto xs = testkit::SharedXvfb();
  if (!xs) GTEST_SKIP() << "cannot start Xvfb: " << xs.error().Text();
  unsetenv("SONAVEL_SCALE");
  unsetenv("GDK_SCALE");
  auto created =
      app::Application::Create({.scale = 1, .persistPlacements = false, .accessibility = false});
  ASSERT_THAT(created, IsOk());
  app::Application& a = **created;
  auto p = Player::Open(server_.Url("/media/clip.mp4"),
                        {.blocked = [](const base::netaddr::Addr&) { return false; },
                         .onChange = [&a] { a.InvalidateAll(); }});
  if (!p && base::Is(p.error(), ErrUnavailable)) GTEST_SKIP() << p.error().Text();
  ASSERT_THAT(p, IsOk());
  std::shared_ptr<Player> player = *p;
  player->Pause();
  auto w = a.CreateWindow(
      {.title = "videoclip", .size = {kW, kH}, .position = Point{40, 40}, .frameless = true});
  ASSERT_THAT(w, IsOk());
  std::atomic<bool> shown = false;  // a frame was built with the picture there
  (*w)->SetView([&](ui::Ctx& c) {
    c.Root().Children([&] { c.Video(player).Size(kW, kH); });
    if (!player->CurrentFrame().Empty()) shown = true;
  });
  (*w)->Show();
  base::Result<image::Bitmap> shot = base::Error::New("not taken");
  std::string display = (*xs)->Display();
  unsigned long xid = 0;
  std::thread driver([&] {
    // Once a frame was built with the picture there: it was painted in the
    // same turn of the UI thread, before what is posted now runs.
    for (int i = 0; i < 3000 && !shown && !player->Failed(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    // The X window as it is now (SDL may replace it when it first draws).
    base::Ignore(a.PostAndWait([&] { xid = (*w)->NativeHandle(); }));
    shot = testkit::Screenshot(display, xid);
    a.Post([&] { a.Quit(0); });
  });
  a.Run();
  driver.join();
  ASSERT_FALSE(player->Failed()) << player->Error();
  if (!shot && base::Is(shot.error(), testkit::ErrNoPeer)) GTEST_SKIP() << shot.error().Text();
  ASSERT_THAT(shot, IsOk());
  image::Bitmap want = image::Bitmap::FromRgba(kW, kH, TheClip().firstFrame);
  ASSERT_EQ(shot->Width(), kW);
  ASSERT_EQ(shot->Height(), kH);
  // Two decoders' colour conversions round differently; the bars are flat.
  testkit::Difference d = testkit::Compare(*shot, want, 24);
  if (d.Fraction() > 0.02) {
    base::Ignore(paint::WritePng(*shot, (testkit::FailureDir() / "video-window.png").string()));
    base::Ignore(paint::WritePng(want, (testkit::FailureDir() / "video-first-frame.png").string()));
  }
  EXPECT_LE(d.Fraction(), 0.02) << d.differing << " pixels differ, largest " << d.maxDelta;
}

}  // namespace
}  // namespace sonavel::framework::video
