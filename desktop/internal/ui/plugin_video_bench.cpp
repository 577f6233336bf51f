// The plugin window playing a 10-second clip (640 × 360, 25 pictures a
// second) in a real window under Xvfb, against mpv --vo=x11 --ao=null on
// the same file in the same run. Reported: the CPU time of each, their
// ratio (goal: at most 2.5), and the window frames drawn while the clip
// played as a share of its 250 pictures (goal: at least 0.95).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "framework/app/application.h"
#include "framework/testkit/xvfb.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "ui/plugin_window.h"

namespace sonavel::ui {
namespace {

using namespace std::chrono_literals;

// User plus system time. For RUSAGE_CHILDREN the system counts only children that have ended and
// been waited for, so a program's time shows up after its run.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Events arrive on the thread that polls the controller while the driver thread waits for a phase,
// hence the mutex and the condition variable.
struct sink : PluginWindowCommands {
  std::mutex mu;
  std::condition_variable cv;
  std::string phase;
  void PluginVideoEvent(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string& ev) override {
    std::scoped_lock lock(mu);
    phase = ev;
    cv.notify_all();
  }
  void PluginViewAction(const std::string&, const std::string&, uint64_t, uint64_t,
                        const std::string&, const std::string&, const PluginViewValue&) override {}
};

void BM_ClipAgainstMpv(benchmark::State& state) {
  auto x = framework::testkit::SharedXvfb();
  if (!x) return state.SkipWithError("no Xvfb");
  sonavel::testing::TempDir dir;
  const std::string clip = (dir / "clip.mp4").string();
  // Ten seconds at 25 pictures a second give the 250 pictures used below, with a key picture at
  // least once a second. The faststart flag puts the index at the front of the file, so playback
  // over HTTP need not fetch the end first.
  auto made = sonavel::testing::RunProgram(
      {.argv =
           {"ffmpeg",    "-hide_banner", "-loglevel", "error",
            "-f",        "lavfi",        "-i",        "testsrc2=size=640x360:rate=25:duration=10",
            "-f",        "lavfi",        "-i",        "sine=frequency=440:duration=10",
            "-c:v",      "libx264",      "-pix_fmt",  "yuv420p",
            "-g",        "25",           "-c:a",      "aac",
            "-movflags", "+faststart",   clip}},
      180s);
  if (!made || made->exitCode != 0) return state.SkipWithError("no ffmpeg");
  sonavel::testing::TestServer server;
  server.ServeDir("/media/", dir.Path());
  setenv("NO_AT_BRIDGE", "1", 1);
  auto created = framework::app::Application::Create({.scale = 1, .persistPlacements = false});
  if (!created) return state.SkipWithError("no application");
  framework::app::Application& a = **created;
  double ours = 0, theirs = 0, shownShare = 0;
  for (auto _ : state) {
    auto w = a.CreateWindow({.title = "TV", .size = {560, 640}});
    if (!w) return state.SkipWithError("no window");
    sink out;
    framework::video::PlayerOptions po;
    // No destination is refused, so the player can reach the clip on the test server.
    po.blocked = [](const base::netaddr::Addr&) { return false; };
    po.audio = false;
    // A change in the player asks for new window frames, and the poll after a frame is what brings
    // the phase to `out`.
    po.onChange = [&a] { a.InvalidateAll(); };
    PluginVideoController video(VideoOpenerWith(po), &out);
    PluginWindowModel m{.Package = "tv"};
    PluginView v{.Package = "tv", .ID = "player", .Type = "video.player/1"};
    v.Video = std::make_shared<PluginVideoView>(
        PluginVideoView{.URL = server.Url("/media/clip.mp4"), .Title = "Clip"});
    m.Views = {v};
    PluginWindow pw([&] { return m; }, &out, &video);
    std::atomic<int> frames = 0;
    std::atomic<bool> counting = false;
    (*w)->SetView([&](tk::Ctx& c) {
      pw.View(c);
      if (counting) ++frames;
    });
    video.Apply(m);
    (*w)->Show();
    double start = 0;
    // Run occupies this thread until Quit, so the waiting and measuring happen on a second one.
    // wait_for releases the mutex while it sleeps, which lets the sink store a phase, and each
    // wait ends after 60 s at the latest.
    std::thread driver([&] {
      std::unique_lock lock(out.mu);
      out.cv.wait_for(lock, 60s, [&] { return out.phase == "playing"; });
      // Taken once "playing" is reported, so creating the window and opening the clip are not part
      // of `ours`.
      start = cpuSeconds(RUSAGE_SELF);
      counting = true;
      out.cv.wait_for(lock, 60s, [&] { return out.phase == "ended"; });
      counting = false;
      ours = cpuSeconds(RUSAGE_SELF) - start;
      // Quit is posted to the application's loop instead of being called from this thread.
      a.Post([&] { a.Quit(0); });
    });
    a.Run();
    // The join makes the driver's write to `ours` visible here and ends its use of `out` and
    // `video` before they go out of scope.
    driver.join();
    video.Close();
    (*w)->Close();
    // For example, 240 frames drawn between "playing" and "ended" give 0.96.
    shownShare = double(frames) / 250;

    // The children's total already contains the ffmpeg run, so only the difference belongs to mpv.
    // It covers mpv's whole process, start-up included.
    double before = cpuSeconds(RUSAGE_CHILDREN);
    auto mpv = sonavel::testing::RunProgram(
        {.argv = {"mpv", "--no-config", "--really-quiet", "--vo=x11", "--ao=null", clip},
         .env = {{"DISPLAY", (*x)->Display()}}},
        120s);
    if (!mpv || mpv->exitCode != 0) return state.SkipWithError("mpv did not play the clip");
    theirs = cpuSeconds(RUSAGE_CHILDREN) - before;
  }
  state.counters["cpu_s"] = ours;
  state.counters["mpv_cpu_s"] = theirs;
  // A time of 0 for mpv gives a ratio of 0 instead of a division by zero; 5 s against 2 s gives
  // 2.5.
  state.counters["cpu_ratio"] = theirs > 0 ? ours / theirs : 0;
  state.counters["frames_shown"] = shownShare;
}
// One iteration already plays the clip twice in real time, once in each player. The counters are
// set after the loop from its last pass, so more iterations would not average them.
BENCHMARK(BM_ClipAgainstMpv)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::ui
