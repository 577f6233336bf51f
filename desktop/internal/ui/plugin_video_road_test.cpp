// The video controller over the real native player (GStreamer, fed by the
// program's HTTP client) on an ffmpeg-made clip served by the loopback
// test server: phases, the forced progress of a pause, the end report,
// rates, and exactly one "failed" for a missing file, a corrupt file,
// offline mode and the loopback address the destination filter refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/test_server.h"
#include "ui/plugin_video.h"

namespace sonavel::ui {
namespace {

using ::sonavel::testing::TempDir;
using ::sonavel::testing::TestServer;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// 10 s, 640 × 360, one plain colour per second, a 440 Hz AAC tone.
struct Clip {
  // Holds both files that the server hands out, the playable clip and the corrupt one.
  TempDir dir;
  // Empty when ffmpeg succeeded; otherwise its error output or the reason it could not be run.
  // SetUp skips the tests when it is set.
  std::string error;
};

// Encodes the clip on the first call and gives the same object to later ones, so ffmpeg runs once
// per process. The object is never deleted, which keeps its directory there for as long as tests
// run.
Clip& TheClip() {
  static Clip* c = [] {
    auto* clip = new Clip;
    std::string colours;
    const char* names[] = {"red",     "green", "blue",   "yellow", "cyan",
                           "magenta", "white", "orange", "purple", "gray"};
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error"};
    // Each colour becomes an input of its own, numbered 0 to 9 in this order. The sine tone added
    // next is therefore input 10, which is why the audio is mapped as "10:a".
    for (const char* n : names) {
      argv.insert(argv.end(), {"-f", "lavfi", "-i",
                               std::string("color=c=") + n + ":size=640x360:rate=25:duration=1"});
    }
    // concat joins the ten one-second pictures into one 10 s track. At 25 frames a second, "-g 25"
    // gives a key frame at least once a second, so a seek to 9 s has one close by. "+faststart"
    // puts the index at the front of the file, so a player reading over HTTP finds it without
    // fetching the end.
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
                             "-c:a",
                             "aac",
                             "-b:a",
                             "64k",
                             "-movflags",
                             "+faststart",
                             (clip->dir / "clip.mp4").string()});
    auto made = sonavel::testing::RunProgram({.argv = argv}, 180s);
    if (!made || made->exitCode != 0) clip->error = made ? made->err : made.error().Text();
    // One byte repeated 200000 times: the server delivers it like any other file, but there is no
    // media in it. The failure then comes from the player and not from HTTP.
    clip->dir.Write("corrupt.mp4", std::string(200000, '\x5a'));
    return clip;
  }();
  return *c;
}

// The plugin's side: what the controller reported, and a wake-up per
// change of the player.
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

// until() sleeps on this. Because `n` only grows, a waiter that remembers an old value can tell
// that something happened even if the notification came before it began to wait.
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

// Package, view, revision and epoch are constant, so the address is the one thing that differs
// between two models.
PluginWindowModel modelOf(const std::string& url) {
  PluginView v{
      .Package = "tv", .ID = "player", .Type = "video.player/1", .Revision = 1, .Epoch = 1};
  v.Video = std::make_shared<PluginVideoView>(PluginVideoView{.URL = url, .Title = "Clip"});
  return PluginWindowModel{.Package = "tv", .Views = {v}};
}

class VideoRoad : public ::testing::Test {
 protected:
  // The clip is made before the server is set up, and both of its files appear under "/media/".
  // "missing.mp4" is never written there, which gives the case of an unknown file.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    if (!TheClip().error.empty()) GTEST_SKIP() << "cannot make the clip: " << TheClip().error;
    server_.ServeDir("/media/", TheClip().dir.Path());
  }
  // Loopback is allowed for these players; the default opener refuses it.
  std::unique_ptr<PluginVideoController> controller() {
    framework::video::PlayerOptions o;
    o.blocked = [](const base::netaddr::Addr&) { return false; };
    o.audio = false;
    // Runs on each change of the player and just wakes the test. The controller itself is driven
    // from until(), on the test's own thread.
    o.onChange = [this] { wake_(); };
    auto c = std::make_unique<PluginVideoController>(VideoOpenerWith(o), &ev_);
    return c;
  }
  // Polls on every change of the player until `cond` holds.
  bool until(PluginVideoController& c, const std::function<bool()>& cond,
             std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      uint64_t seen;
      {
        std::scoped_lock lock(wake_.mu);
        // Taken before Poll() so that no change falls between polling and waiting. If `n` goes
        // from 7 to 8 during Poll(), the predicate 8 != 7 holds already and the loop polls again
        // at once.
        seen = wake_.n;
      }
      c.Poll();
      if (cond()) return true;
      std::unique_lock lock(wake_.mu);
      // Returns false once the limit has passed with no new change; `cond` is not tried again
      // after that.
      if (!wake_.cv.wait_until(lock, end, [&] { return wake_.n != seen; })) return false;
    }
  }
  size_t count(const std::string& what) {
    return size_t(std::count(ev_.got.begin(), ev_.got.end(), what));
  }

  TestServer server_;
  events ev_;
  wake wake_;
};

TEST_F(VideoRoad, PlaysPausesAndEnds) {
  auto c = controller();
  c->Apply(modelOf(server_.Url("/media/clip.mp4")));
  if (c->State().Unavailable) GTEST_SKIP() << "the video player is not available here";
  // Only "playing" is awaited here, because the list may begin with a "paused" from before the
  // start.
  ASSERT_TRUE(until(*c, [&] { return count("playing") == 1; }))
      << ::testing::PrintToString(ev_.got);
  ASSERT_TRUE(until(*c, [&] { return c->State().Position >= 1s; }))
      << "at " << c->State().Position.count() << " ns, playing " << c->State().Playing << ", ready "
      << c->State().Ready << ", " << ::testing::PrintToString(ev_.got);
  // Until it plays, the player counts as paused: the first phase may be
  // "paused". A pause while playing sends the progress first.
  const size_t before = ev_.got.size();
  c->Pause();
  // Two entries are needed, the progress and the phase. This must be an ASSERT, since got[before]
  // and got[before + 1] are read right after it.
  ASSERT_TRUE(until(*c, [&] { return ev_.got.size() >= before + 2; }));
  EXPECT_TRUE(ev_.got[before].starts_with("progress ")) << ::testing::PrintToString(ev_.got);
  EXPECT_EQ(ev_.got[before + 1], "paused");
  // 5 is outside the accepted range and is dropped without a report, while 1.5 is taken.
  // std::to_string writes six decimals, hence "rate 1.500000".
  c->SetRate(5);
  c->SetRate(1.5);
  EXPECT_EQ(count("rate 1.500000"), 1u);
  EXPECT_EQ(count("rate 5.000000"), 0u);
  // The seek is made while paused, and Play() then has one second left to run.
  c->Seek(9s);
  c->Play();
  ASSERT_TRUE(until(*c, [&] { return count("ended") == 1; })) << ::testing::PrintToString(ev_.got);
  auto ended = std::find(ev_.got.begin(), ev_.got.end(), "ended");
  // "playing" stands earlier in the list, so there is an entry before "ended".
  EXPECT_EQ(*std::prev(ended), "progress 10/10");
  c->Close();
  EXPECT_FALSE(c->State().Open);
}

// The two files fail at different stages: the missing one when it is requested, the corrupt one
// after its bytes have arrived. Each case has a new controller, so neither inherits the other's
// failed address.
TEST_F(VideoRoad, EachFailureIsReportedOnce) {
  struct tc {
    std::string name, path;
  } cases[] = {{"missing", "/media/missing.mp4"}, {"corrupt", "/media/corrupt.mp4"}};
  for (const tc& x : cases) {
    ev_.got.clear();
    auto c = controller();
    c->Apply(modelOf(server_.Url(x.path)));
    ASSERT_TRUE(until(*c, [&] { return count("failed") == 1; })) << x.name;
    // Applying the failed address again and polling must add nothing to the list.
    c->Apply(modelOf(server_.Url(x.path)));
    c->Poll();
    EXPECT_EQ(count("failed"), 1u) << x.name;
  }
}

TEST_F(VideoRoad, OfflineModeAndLoopbackFailWithoutAConnection) {
  server_.ClearRequests();
  // Connections are counted as well as requests, because a connection that is opened and dropped
  // without a request would leave the request count at 0.
  size_t before = server_.ConnectionCount();
  {
    netgate::ProcessGate().SetOffline(true);
    auto c = controller();
    c->Apply(modelOf(server_.Url("/media/clip.mp4")));
    // Offline mode covers Apply() alone, so "failed" has to be reported from within that call.
    // Switching back at once also keeps the process-wide gate from affecting later tests.
    netgate::ProcessGate().SetOffline(false);
    c->Poll();
    EXPECT_THAT(ev_.got, ElementsAre("failed"));
    EXPECT_TRUE(c->State().Unavailable);
  }
  EXPECT_EQ(server_.ConnectionCount(), before);
  // Cleared after the block above, when the first controller is gone, so the count of "failed"
  // below belongs to the second one.
  ev_.got.clear();
  // Default options keep the destination filter: loopback is refused.
  framework::video::PlayerOptions o;
  o.onChange = [this] { wake_(); };
  PluginVideoController c(VideoOpenerWith(o), &ev_);
  c.Apply(modelOf(server_.Url("/media/clip.mp4")));
  EXPECT_TRUE(until(c, [&] { return count("failed") == 1; })) << ::testing::PrintToString(ev_.got);
  c.Poll();
  EXPECT_EQ(count("failed"), 1u);
  // Counted since ClearRequests() at the top, so it covers both the offline attempt and the
  // refused loopback address.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

}  // namespace
}  // namespace sonavel::ui
