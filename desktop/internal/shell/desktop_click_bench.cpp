// A click on the station (the tray menu's item, through dbusmenu) to the
// first non-silent block at the sound server's null sink, against
// goodvibes-client's play (goal 1x) and mpv's loadfile over its IPC socket
// (goal 1.5x), all playing one loopback Icecast mount.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "shell/desktop_bench_rig.h"

namespace sonavel::shell::bench {
namespace {

void BM_ClickToAudio(benchmark::State& state) {
  playRig r({"goodvibes", "mpv", "pulseaudio", "icecast2", "ffmpeg"}, true);
  if (!r.ready(state)) return;
  const peers& p = r.p;
  auto& pulse = r.pulse;
  const std::string& url = r.url;
  trayHost& host = *r.host;
  for (auto _ : state) {
    std::vector<double> shell, gv, mpv;
    std::string why;
    for (int i = 0; i < kRuns; ++i) {
      TempDir home;
      seedStation(home.Path(), url);
      Command c = shellCommand(p, home.Path(), false);
      c.env.emplace_back("SONAVEL_TEST_STREAM", url);
      auto child = ChildPeer::Start(std::move(c), {.output = "painted"});
      if (!child) {
        why = child.error().Text();
        break;
      }
      std::string name = host.waitItem(static_cast<size_t>(i) + 1);
      // A favourite when the library holds it as one, else a station; the
      // menu is read before the click, as a tray host reads it on opening.
      auto tone = host.itemIn(name, "Favorites", "Tone");
      if (!tone) tone = host.itemIn(name, "Stations", "Tone");
      bool clicked = false;
      if (auto t = toAudio(*pulse, [&] { return clicked = tone && host.click(name, *tone); })) {
        shell.push_back(*t);
      } else {
        why = "item " + name + (clicked ? " clicked" : " not clicked") + ": " + child->Stdout() +
              child->Stderr().substr(0, 2000);
      }
      child->Stop();
    }
    for (int i = 0; i < kRuns; ++i) {
      TempDir home;
      auto env = p.env(home.Path());
      auto g = ChildPeer::Start({.argv = {"goodvibes"}, .env = env});
      if (!g) break;
      auto client = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "goodvibes-client");
        auto r = ::sonavel::testing::RunProgram({.argv = std::move(args), .env = env});
        return r && r->exitCode == 0;
      };
      // Ready once its client answers; the mount is its one station.
      while (!client({"empty"})) {
        if (!g->Running()) break;
      }
      client({"add", url});
      if (auto t = toAudio(*pulse, [&] { return client({"play"}); })) gv.push_back(*t);
      goodvibesQuit(p, home.Path(), *g);
    }
    for (int i = 0; i < kRuns; ++i) {
      TempDir home;
      const std::string sock = (home.Path() / "mpv.sock").string();
      auto m = ChildPeer::Start({.argv = {"mpv", "--idle=yes", "--no-config", "--no-terminal",
                                          "--vo=null", "--ao=pulse", "--input-ipc-server=" + sock},
                                 .env = p.env(home.Path())},
                                {.unixSocket = sock});
      if (!m) break;
      if (auto t = toAudio(*pulse, [&] {
            return sendLine(sock, R"({"command":["loadfile",")" + url + "\"]}\n");
          })) {
        mpv.push_back(*t);
      }
      m->Stop();
    }
    if (shell.size() < kRuns || gv.size() < kRuns || mpv.size() < kRuns) {
      state.SkipWithError(("a run failed: shell " + std::to_string(shell.size()) + ", goodvibes " +
                           std::to_string(gv.size()) + ", mpv " + std::to_string(mpv.size()) +
                           "; " + why)
                              .c_str());
      return;
    }
    state.counters["shell_ms"] = median(shell);
    state.counters["goodvibes_ms"] = median(gv);
    state.counters["mpv_ms"] = median(mpv);
    state.counters["ratio_goodvibes"] = median(shell) / median(gv);
    state.counters["ratio_mpv"] = median(shell) / median(mpv);
  }
  state.counters["goal_ratio_goodvibes"] = 1.0;
  state.counters["goal_ratio_mpv"] = 1.5;
}
BENCHMARK(BM_ClickToAudio)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::bench
