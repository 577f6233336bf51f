// The native video player against nginx on a test host outside loopback
// (a network namespace at 198.51.100.x), with the destination filter on as
// the program runs it: the colour clip as MP4 and as HLS plays, shows the
// colour of each second, seeks and ends; every request of an HLS stream
// reaches the server through the player's own client; offline mode stops
// the next request before it is sent; a live list starts near its end and
// is reloaded; the same files on 127.0.0.1 are refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "framework/video/gst.h"
#include "framework/video/player.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/nginx.h"
#include "testing/peers.h"
#include "testing/video_clip.h"

namespace sonavel::framework::video {
namespace {

using ::sonavel::testing::NetNamespace;
using ::sonavel::testing::Nginx;
using ::sonavel::testing::TheVideoClip;
using ::sonavel::testing::VideoClip;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Waits on the player's change notices for a condition.
struct Watch {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t changes = 0;
  std::function<void()> Notify() {
    return [this] {
      std::scoped_lock lock(mu);
      ++changes;
      cv.notify_all();
    };
  }
  bool Until(const std::function<bool()>& cond, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return cond(); });
  }
};

// The picture's centre is the colour of second `s` (H.264 keeps plain
// colours within a few steps).
bool ShowsSecond(const Player& p, int s) {
  image::Bitmap f = p.CurrentFrame();
  if (f.Width() == 0) return false;
  Color c = f.Pixel(f.Width() / 2, f.Height() / 2);
  uint32_t want = VideoClip::Colour(s);
  auto near = [](int a, int b) { return std::abs(a - b) <= 24; };
  return near(c.r, int(want >> 16 & 0xFF)) && near(c.g, int(want >> 8 & 0xFF)) &&
         near(c.b, int(want & 0xFF));
}

class PlayerNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("nginx");
    SONAVEL_SKIP_UNLESS_PROGRAM("ip");
    if (!TheVideoClip().error.empty()) {
      GTEST_SKIP() << "cannot make the clip: " << TheVideoClip().error;
    }
    auto ns = NetNamespace::Create();
    if (!ns) GTEST_SKIP() << "no network namespace here: " << ns.error().Text();
    ns_ = std::move(*ns);
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        Nginx web, Nginx::Start({.root = TheVideoClip().dir.Path(), .ns = ns_.get()}));
    web_.emplace(std::move(web));
  }

  // The program's own options: the destination filter stays on.
  std::shared_ptr<Player> Open(const std::string& url) {
    auto p = Player::Open(url, {.audio = false, .onChange = watch_.Notify()});
    if (!p && base::Is(p.error(), ErrUnavailable)) {
      skip_ = p.error().Text();
      return nullptr;
    }
    EXPECT_THAT(p, ::sonavel::testing::IsOk());
    return p ? *p : nullptr;
  }

  std::unique_ptr<NetNamespace> ns_;
  std::optional<Nginx> web_;
  Watch watch_;
  std::string skip_;
};

#define OPEN_OR_SKIP(var, url)                       \
  auto var = Open(url);                              \
  if (!var && !skip_.empty()) GTEST_SKIP() << skip_; \
  ASSERT_NE(var, nullptr)

TEST_F(PlayerNetnsTest, BothFormsPlayShowTheirSecondsSeekAndEnd) {
  for (const char* path : {"/clip.mp4", "/hls/index.m3u8"}) {
    SCOPED_TRACE(path);
    OPEN_OR_SKIP(p, web_->Url(path));
    p->Pause();
    ASSERT_TRUE(watch_.Until([&] { return p->Ready() || p->Failed(); }));
    ASSERT_FALSE(p->Failed()) << p->Error();
    ASSERT_TRUE(watch_.Until([&] { return p->Length() > 0s; })) << "the length never came";
    EXPECT_NEAR(std::chrono::duration<double>(p->Length()).count(), 10.0, 0.1);
    EXPECT_EQ(p->VideoSize(), (Size{640, 360}));
    EXPECT_TRUE(watch_.Until([&] { return ShowsSecond(*p, 0); })) << "red at the start";
    p->Seek(5s);
    EXPECT_TRUE(watch_.Until([&] { return ShowsSecond(*p, 5); })) << "magenta at 5 s";
    EXPECT_GE(p->Position(), 5s);
    p->Seek(8500ms);
    p->Play();
    ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); })) << "never ended";
    EXPECT_FALSE(p->Failed()) << p->Error();
    EXPECT_EQ(p->Position(), p->Length()) << "the end is at the length";
    EXPECT_TRUE(ShowsSecond(*p, 9)) << "gray at the end";
  }
  // Every byte of the HLS copy came from the server, through the player.
  EXPECT_EQ(web_->Count("/hls/index.m3u8"), 1u);
  EXPECT_GE(web_->Count("/hls/seg0.ts"), 1u);
  EXPECT_GE(web_->Count("/hls/seg9.ts"), 1u);
  for (const std::string& line : web_->Requests()) {
    EXPECT_THAT(line, ::testing::AnyOf(::testing::EndsWith(" 200"), ::testing::EndsWith(" 206")));
  }
}

TEST_F(PlayerNetnsTest, HlsPlaysAtItsOwnPaceThroughTheSegments) {
  OPEN_OR_SKIP(p, web_->Url("/hls/index.m3u8"));
  p->Play();
  ASSERT_TRUE(watch_.Until([&] { return p->Playing() || p->Failed(); }));
  ASSERT_FALSE(p->Failed()) << p->Error();
  ASSERT_TRUE(watch_.Until([&] { return p->Position() >= 2s || p->Failed(); }));
  EXPECT_FALSE(p->Failed()) << p->Error();
  EXPECT_LT(p->Position(), 10s);
  // A speed starts the run again at its segment, stamped with the speed.
  p->SetRate(1.5);
  EXPECT_TRUE(watch_.Until([&] { return p->PlayingRate() > 1.4 || p->Ended(); }))
      << "plays at " << p->PlayingRate();
  EXPECT_NEAR(p->PlayingRate(), 1.5, 0.1);
  EXPECT_TRUE(p->Playing());
  // The picture belongs to the second playing now (or the one just before).
  int at = int(std::chrono::duration_cast<std::chrono::seconds>(p->Position()).count());
  EXPECT_TRUE(ShowsSecond(*p, at) || ShowsSecond(*p, at - 1)) << at;
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); }));
  EXPECT_FALSE(p->Failed()) << p->Error();
  EXPECT_EQ(p->Position(), 10s);
}

TEST_F(PlayerNetnsTest, OfflineModeStopsTheNextRequestBeforeItIsSent) {
  OPEN_OR_SKIP(p, web_->Url("/hls/index.m3u8"));
  p->Pause();
  ASSERT_TRUE(watch_.Until([&] { return p->Ready() || p->Failed(); }));
  ASSERT_FALSE(p->Failed()) << p->Error();
  ASSERT_TRUE(web_->WaitFor([&](const auto&) { return web_->Count("/hls/seg0.ts") == 1; }));
  // A seek to the start needs the first segment again: in offline mode
  // that request never leaves.
  netgate::ProcessGate().SetOffline(true);
  p->Seek(0s);
  bool failed = watch_.Until([&] { return p->Failed(); });
  netgate::ProcessGate().SetOffline(false);
  ASSERT_TRUE(failed);
  EXPECT_THAT(p->Error(), HasSubstr("offline"));
  p->Close();
  EXPECT_EQ(web_->Count("/hls/seg0.ts"), 1u) << ::testing::PrintToString(web_->Requests());
  EXPECT_EQ(web_->Count("/hls/index.m3u8"), 1u);
}

TEST_F(PlayerNetnsTest, LiveListStartsNearItsEndAndIsReloaded) {
  // Six segments, no end yet: the player starts at the fourth.
  auto list = [](int from, int to, bool end) {
    std::string d =
        "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(from) + "\n";
    for (int s = from; s < to; ++s) d += "#EXTINF:1.0,\nseg" + std::to_string(s) + ".ts\n";
    return end ? d + "#EXT-X-ENDLIST\n" : d;
  };
  TheVideoClip().dir.Write("hls/live.m3u8", list(0, 6, false));
  OPEN_OR_SKIP(p, web_->Url("/hls/live.m3u8"));
  EXPECT_LE(p->Length(), 0s);
  p->Play();
  ASSERT_TRUE(web_->WaitFor([&](const auto&) { return web_->Count("/hls/live.m3u8") >= 2; }))
      << ::testing::PrintToString(web_->Requests());
  EXPECT_FALSE(p->Failed()) << p->Error();
  EXPECT_EQ(web_->Count("/hls/seg0.ts") + web_->Count("/hls/seg1.ts") + web_->Count("/hls/seg2.ts"),
            0u);
  EXPECT_EQ(web_->Count("/hls/seg3.ts"), 1u);
  EXPECT_EQ(web_->Count("/hls/seg5.ts"), 1u);
  EXPECT_TRUE(ShowsSecond(*p, 3) || ShowsSecond(*p, 4) || ShowsSecond(*p, 5));
  // The list grows and ends: the rest plays, and the stream ends.
  TheVideoClip().dir.Write("hls/live.m3u8", list(2, 10, true));
  ASSERT_TRUE(watch_.Until([&] { return p->Ended() || p->Failed(); }));
  EXPECT_FALSE(p->Failed()) << p->Error();
  EXPECT_EQ(web_->Count("/hls/seg9.ts"), 1u);
  EXPECT_TRUE(ShowsSecond(*p, 9));
}

// No demultiplexer that downloads on its own is left to GStreamer: an HLS,
// DASH or Smooth Streaming document can only reach the player's own feed.
TEST(PlayerGstTest, AdaptiveDemultiplexersAreGone) {
  base::Result<const Gst*> g = LoadGst();
  if (!g) GTEST_SKIP() << g.error().Text();
  for (const char* name : {"hlsdemux", "hlsdemux2", "dashdemux", "dashdemux2", "mssdemux",
                           "mssdemux2", "souphttpsrc", "filesrc"}) {
    GstElement* e = (*g)->gst_element_factory_make(name, nullptr);
    EXPECT_EQ(e, nullptr) << name;
    if (e) (*g)->gst_object_unref(e);
  }
  GstElement* ts = (*g)->gst_element_factory_make("tsdemux", nullptr);
  EXPECT_NE(ts, nullptr) << "the transport stream demultiplexer stays";
  if (ts) (*g)->gst_object_unref(ts);
}

TEST_F(PlayerNetnsTest, TheSameFilesOnLoopbackAreRefused) {
  SONAVEL_ASSERT_OK_AND_ASSIGN(Nginx local, Nginx::Start({.root = TheVideoClip().dir.Path()}));
  for (const char* path : {"/clip.mp4", "/hls/index.m3u8"}) {
    SCOPED_TRACE(path);
    OPEN_OR_SKIP(p, local.Url(path));
    ASSERT_TRUE(watch_.Until([&] { return p->Failed(); }));
    EXPECT_THAT(p->Error(), HasSubstr("not allowed"));
  }
  EXPECT_THAT(local.Requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace sonavel::framework::video
