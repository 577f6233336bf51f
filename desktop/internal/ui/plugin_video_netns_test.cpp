// The video controller over the program's own player options (destination
// filter on, as OpenVideoURL opens) against nginx on a test host in a
// network namespace: the clip as MP4 and as HLS plays to its end report;
// offline mode switched on during the HLS copy stops the next request
// before nginx sees it and "failed" comes once; the same files on
// 127.0.0.1 fail once without a request.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/nginx.h"
#include "testing/peers.h"
#include "testing/video_clip.h"
#include "ui/plugin_video.h"

namespace sonavel::ui {
namespace {

using ::sonavel::testing::NetNamespace;
using ::sonavel::testing::Nginx;
using ::sonavel::testing::TheVideoClip;
using namespace std::chrono_literals;

// Flattens the reports into one ordered list of strings, so a test can check the order as well as
// the count. The package, view, epoch and revision are dropped, since modelOf uses the same ones
// throughout.
struct events : PluginVideoEvents, PluginVideoProgressEvents {
  std::vector<std::string> got;
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string& ev) override {
    got.push_back(ev);
  }
  void PluginVideoProgress(const std::string&, const std::string&, uint64_t, uint64_t, int64_t pos,
                           int64_t dur) override {
    got.push_back("progress " + std::to_string(pos) + "/" + std::to_string(dur));
  }
  void PluginVideoRate(const std::string&, const std::string&, uint64_t, uint64_t,
                       double r) override {
    got.push_back("rate " + std::to_string(r));
  }
};

// Counts changes of the player instead of keeping a flag. until() compares the count with one it
// read earlier, so a change that comes while nobody waits is still noticed. The mutex lets the
// player call this from a thread of its own.
struct wake {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t n = 0;
  void operator()() {
    std::scoped_lock lock(mu);
    ++n;
    cv.notify_all();
  }
};

// Epoch and revision stay at 1, so two calls with the same address give equal models. The tests
// use that to apply a failed address a second time.
PluginWindowModel modelOf(const std::string& url) {
  PluginView v{
      .Package = "tv", .ID = "player", .Type = "video.player/1", .Revision = 1, .Epoch = 1};
  v.Video = std::make_shared<PluginVideoView>(PluginVideoView{.URL = url, .Title = "Clip"});
  return PluginWindowModel{.Package = "tv", .Views = {v}};
}

class VideoNetns : public ::testing::Test {
 protected:
  // A missing tool, clip or namespace skips the test, but an nginx that does not start inside the
  // namespace fails it.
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
  // The program's opener, without sound (no sound server in tests).
  std::unique_ptr<PluginVideoController> controller() {
    framework::video::PlayerOptions o;
    o.audio = false;
    o.onChange = [this] { wake_(); };
    return std::make_unique<PluginVideoController>(VideoOpenerWith(o), &ev_);
  }
  bool until(PluginVideoController& c, const std::function<bool()>& cond,
             std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The count is read before Poll(). A change that lands during Poll() or `cond` then makes
      // `n` differ from `seen`, and the wait below returns at once. Reading it after Poll() could
      // lose that change and sleep until the limit.
      uint64_t seen;
      {
        std::scoped_lock lock(wake_.mu);
        seen = wake_.n;
      }
      c.Poll();
      if (cond()) return true;
      std::unique_lock lock(wake_.mu);
      // The deadline is fixed at entry, so many small changes do not extend it. The lock is
      // released at the end of each round, because Poll() and `cond` run without it.
      if (!wake_.cv.wait_until(lock, end, [&] { return wake_.n != seen; })) return false;
    }
  }
  size_t count(const std::string& what) {
    return size_t(std::count(ev_.got.begin(), ev_.got.end(), what));
  }

  // Declared before web_ and so destroyed after it: the server running in the namespace goes
  // first.
  std::unique_ptr<NetNamespace> ns_;
  std::optional<Nginx> web_;
  events ev_;
  wake wake_;
};

TEST_F(VideoNetns, TheTestHostsCopiesPlayToTheirEnd) {
  for (const char* path : {"/clip.mp4", "/hls/index.m3u8"}) {
    SCOPED_TRACE(path);
    ev_.got.clear();
    auto c = controller();
    c->Apply(modelOf(web_->Url(path)));
    if (c->State().Unavailable) GTEST_SKIP() << "the video player is not available here";
    // "failed" also ends the wait, so a broken playback shows up at once in the next assertion and
    // not after 60 s.
    ASSERT_TRUE(until(*c, [&] { return count("playing") == 1 || count("failed") > 0; }))
        << ::testing::PrintToString(ev_.got);
    ASSERT_EQ(count("failed"), 0u) << ::testing::PrintToString(ev_.got);
    EXPECT_EQ(c->State().Duration, 10s);
    // Leaves one second of the ten to play, enough to reach the end without sitting through the
    // clip.
    c->Seek(9s);
    ASSERT_TRUE(until(*c, [&] { return count("ended") == 1; }))
        << ::testing::PrintToString(ev_.got);
    auto ended = std::find(ev_.got.begin(), ev_.got.end(), "ended");
    // "playing" was recorded earlier, so "ended" is not the first entry and std::prev is valid.
    // The last progress must show the position equal to the duration.
    EXPECT_EQ(*std::prev(ended), "progress 10/10");
    c->Close();
  }
  // Checked after both rounds: playing to the end, with a seek on the way, fetched the playlist a
  // single time.
  EXPECT_EQ(web_->Count("/hls/index.m3u8"), 1u);
}

TEST_F(VideoNetns, OfflineModeDuringHlsStopsTheNextRequest) {
  auto c = controller();
  c->Apply(modelOf(web_->Url("/hls/index.m3u8")));
  if (c->State().Unavailable) GTEST_SKIP() << "the video player is not available here";
  ASSERT_TRUE(until(*c, [&] { return count("playing") == 1 || count("failed") > 0; }))
      << ::testing::PrintToString(ev_.got);
  // The first segment has to be in nginx's log before the gate closes. Otherwise the count of 1 at
  // the end could not tell the first fetch from one made after the seek.
  ASSERT_TRUE(web_->WaitFor([&](const auto&) { return web_->Count("/hls/seg0.ts") == 1; }));
  netgate::ProcessGate().SetOffline(true);
  c->Seek(0s);  // the first segment again: not while offline
  bool failed = until(*c, [&] { return count("failed") == 1; });
  // The gate is shared by the whole process, so it is opened again before the assertion. An ASSERT
  // that returned earlier would leave later tests offline.
  netgate::ProcessGate().SetOffline(false);
  ASSERT_TRUE(failed) << ::testing::PrintToString(ev_.got);
  c->Poll();
  EXPECT_EQ(count("failed"), 1u);
  c->Close();
  // Still the one request from before the switch: the seek back to 0 asked for the segment again,
  // but that did not reach nginx.
  EXPECT_EQ(web_->Count("/hls/seg0.ts"), 1u) << ::testing::PrintToString(web_->Requests());
  EXPECT_EQ(web_->Count("/hls/index.m3u8"), 1u);
}

TEST_F(VideoNetns, OfflineAndLoopbackFailOnceWithoutARequest) {
  // Started without a namespace, so it listens on this host's loopback, while web_ sits in the
  // namespace.
  SONAVEL_ASSERT_OK_AND_ASSIGN(Nginx local, Nginx::Start({.root = TheVideoClip().dir.Path()}));
  {
    netgate::ProcessGate().SetOffline(true);
    auto c = controller();
    c->Apply(modelOf(web_->Url("/hls/index.m3u8")));
    // The gate is open again before the first Poll(), so the failure has to come from Apply()
    // itself. Poll() then shows that being online again does not retry the address.
    netgate::ProcessGate().SetOffline(false);
    c->Poll();
    EXPECT_THAT(ev_.got, ::testing::ElementsAre("failed"));
    EXPECT_TRUE(c->State().Unavailable);
  }
  for (const char* path : {"/clip.mp4", "/hls/index.m3u8"}) {
    SCOPED_TRACE(path);
    ev_.got.clear();
    auto c = controller();
    c->Apply(modelOf(local.Url(path)));
    ASSERT_TRUE(until(*c, [&] { return count("failed") == 1; }))
        << ::testing::PrintToString(ev_.got);
    // The same address once more: the controller must remember that it failed and neither open it
    // nor report it again.
    c->Apply(modelOf(local.Url(path)));
    c->Poll();
    EXPECT_EQ(count("failed"), 1u);
  }
  EXPECT_THAT(local.Requests(), ::testing::IsEmpty());
  EXPECT_THAT(web_->Requests(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace sonavel::ui
