// The program with a long library (1,000, 10,000 and 100,000 favourites):
// start, the frames of the My list scrolled by the wheel and by a row held
// at its edge, the longest frame and UI-thread stall while the rest of the
// library joins after the first frame, the first minute's CPU, and the
// frames and X connections of a quiet stretch. Only in the build around the
// program.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sys/syscall.h>

#include "library/partition.h"
#include "shell/desktop_bench_rig.h"

namespace sonavel::shell::bench {
namespace {

// The program with 1,000, 10,000 and 100,000 favourites (custom stations on
// a closed loopback port), a tray host on the bus and its panel drawn on an
// audited X server: exec to the first painted frame, the frames of the My
// list scrolled by the wheel and by a row held at its bottom edge, at
// scale 1 and 2 (and how many frames a second the held row makes, at most
// a display's rate), the longest frame and the longest stall of the UI thread
// while the custom stations read after the first frame join the list (on
// the starts after the first), the CPU of the first minute after exec
// (the sizes up to 10,000 at once), and, over SONAVEL_BENCH_QUIET_SECONDS
// (180 when unset) with the panel shown and nothing moving, the frames put
// on the screen and the X connections the program opened. The scrolled
// frames are pooled over three runs of each size, the sizes taken in turn.
// Each figure of the longer libraries comes with its ratio to the 1,000
// run. With SONAVEL_BENCH_LIBRARY_STARTS set, only the starts are
// measured, to look at them under a profiler.

bool startsOnly() {
  const char* v = std::getenv("SONAVEL_BENCH_LIBRARY_STARTS");
  return v != nullptr && *v != 0;
}

int quietSeconds() {
  const char* v = std::getenv("SONAVEL_BENCH_QUIET_SECONDS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 180;
}

// The library sizes measured: 1,000, 10,000 and 100,000, or those of
// SONAVEL_BENCH_LIBRARY_SIZES (comma-separated; the ratios are to 1,000,
// which is always measured), to look at one size under a profiler.
std::vector<int> librarySizes() {
  const char* v = std::getenv("SONAVEL_BENCH_LIBRARY_SIZES");
  if (v == nullptr || *v == 0) return {1000, 10000, 100000};
  std::vector<int> out{1000};
  for (const char* at = v; *at != 0;) {
    char* end = nullptr;
    const long n = std::strtol(at, &end, 10);
    if (end == at) break;
    if (n > 0 && n != 1000) out.push_back(static_cast<int>(n));
    at = *end == ',' ? end + 1 : end;
  }
  return out;
}

// The system calls the UI thread waits for its next event in (SDL waits on
// the X connection with poll or select).
bool waitsForEvents(long nr) {
  return nr == SYS_poll || nr == SYS_ppoll || nr == SYS_select || nr == SYS_pselect6 ||
         nr == SYS_epoll_wait || nr == SYS_epoll_pwait;
}

// The system call the thread `tid` of `pid` is blocked in; -1 while it runs.
long blockedIn(pid_t pid, pid_t tid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  if (!(f >> nr)) return -1;  // "running"
  return nr;
}

// The first seconds after the first frame of a long library's start, while
// the rest of its custom stations is read and joins the list: the longest
// frame put on the screen after the first and the longest stall of
// the UI thread (the program's main thread), a stretch away from its wait
// for events, sampled each millisecond. The stretch lasts until the task
// that reads the rest has ended and 3 s more (the frames it brings).
struct joinFigures {
  double frame = 0, stall = 0;
};

std::optional<joinFigures> watchJoin(const ChildPeer& prog, std::string& err) {
  const pid_t pid = prog.Pid();
  const size_t painted = prog.Stdout().find("painted");
  const auto limit = Clock::now() + 120s;
  Clock::time_point settled = Clock::time_point::max();
  Clock::duration longest{};
  bool away = false;       // the UI thread has left its wait
  Clock::time_point left;  // when it did
  int polls = 0;
  Clock::time_point now = Clock::now();
  for (; now < settled; now = Clock::now()) {
    if (now > limit) {
      err = "the custom stations' task never ended";
      return std::nullopt;
    }
    if (settled == Clock::time_point::max() && (polls++ % 50) == 0 &&
        !hasThread(pid, "library.customStations")) {
      settled = now + 3s;
    }
    const bool waiting = waitsForEvents(blockedIn(pid, pid));
    if (!waiting && !away) {
      away = true;
      left = now;
    } else if (waiting && away) {
      away = false;
      longest = std::max(longest, now - left);
    }
    std::this_thread::sleep_for(1ms);
  }
  if (away) longest = std::max(longest, now - left);
  std::vector<double> frames =
      framesSaid(prog.Stdout(), painted == std::string::npos ? 0 : painted);
  joinFigures f;
  f.frame = frames.empty() ? 0 : *std::max_element(frames.begin(), frames.end());
  f.stall = ms(longest);
  return f;
}

struct libraryFigures {
  double startMs = 0;
  // While the rest joins: the median over the starts after the first (whose
  // frames are the scroll's) of each start's longest, and their largest.
  double joinFrame = 0, joinFrameMax = 0, joinStall = 0, joinStallMax = 0, joinLoad = 0;
  double frame1 = 0, frame1p90 = 0, frame2 = 0, frame2p90 = 0;
  double drag1 = 0, drag1p90 = 0, drag2 = 0, drag2p90 = 0;
  // Frames a second while the row is held at the edge (the median run's).
  double dragFps1 = 0, dragFps2 = 0;
  double frames1 = 0, connections1 = 0;
  double cpuMinuteMs = -1;
};

// The scrolled frames of every size, in rounds that take the sizes in
// turn: each run of the program lays out its heap and code afresh and the
// machine drifts while the sizes are measured, so a size scrolled in one
// run only can differ from the next by more than its favourites make. Each
// run scrolls once the rest of the library has joined the list (the join's
// own frames are measured apart).
constexpr int kScrollRounds = 3;

template <typename Fail>
bool scrollRounds(const peers& p, const std::vector<int>& sizes,
                  const std::map<int, std::filesystem::path>& seededAt,
                  std::map<int, libraryFigures>& got, Fail&& fail) {
  struct pooled {
    std::vector<double> frames1, frames2, drags1, drags2;
    std::vector<double> fps1, fps2;  // of each held drag
    int connections = 0;
  };
  std::map<int, pooled> all;
  for (int round = 0; round < kScrollRounds; ++round) {
    for (int n : sizes) {
      pooled& into = all[n];
      for (float scale : {1.0f, 2.0f}) {
        libraryRun run(p, seededAt.at(n), scale);
        std::vector<double> frames, drags;
        int conns = 0;
        if (!run.err.empty() || !run.joined() || !run.scroll(p, scale, frames, conns) ||
            !run.drag(p, scale, drags)) {
          fail(std::to_string(n) + (scale == 1 ? ": " : " at scale 2: ") + run.err);
          return false;
        }
        run.prog->Stop();
        auto& f = scale == 1 ? into.frames1 : into.frames2;
        auto& d = scale == 1 ? into.drags1 : into.drags2;
        f.insert(f.end(), frames.begin(), frames.end());
        d.insert(d.end(), drags.begin(), drags.end());
        (scale == 1 ? into.fps1 : into.fps2)
            .push_back(drags.size() / std::chrono::duration<double>(kDragHeld).count());
        if (scale == 1) into.connections = std::max(into.connections, conns);
      }
    }
  }
  for (auto& [n, a] : all) {
    libraryFigures& f = got[n];
    f.frame1 = median(a.frames1);
    f.frame1p90 = quantile(a.frames1, 0.9);
    f.frame2 = median(a.frames2);
    f.frame2p90 = quantile(a.frames2, 0.9);
    f.drag1 = median(a.drags1);
    f.drag1p90 = quantile(a.drags1, 0.9);
    f.drag2 = median(a.drags2);
    f.drag2p90 = quantile(a.drags2, 0.9);
    f.dragFps1 = median(a.fps1);
    f.dragFps2 = median(a.fps2);
    f.frames1 = static_cast<double>(a.frames1.size()) / kScrollRounds;
    f.connections1 = a.connections;
  }
  return true;
}

// The long-library rows' desktop: xdotool, an X server with room for the
// panel at scale 2, a session bus and a tray host; `ok` is false, with the
// row skipped for its reason, when one of them is missing.
struct libraryDesk {
  std::optional<peers> p;
  std::optional<trayHost> host;
  bool ok = false;

  explicit libraryDesk(benchmark::State& state) {
    for (const char* prog : {"xdotool", "Xvfb"}) {
      if (!::sonavel::testing::RequireProgram(prog)) {
        state.SkipWithError((std::string(prog) + " missing").c_str());
        return;
      }
    }
    p.emplace(true, 2560, 1600);
    if (!p->ok()) {
      state.SkipWithError(p->err.c_str());
      return;
    }
    host.emplace(p->bus->Address());
    if (!host->ok()) {
      state.SkipWithError("no tray host");
      return;
    }
    ok = true;
  }
};

void BM_LongLibrary(benchmark::State& state) {
  libraryDesk desk(state);
  if (!desk.ok) return;
  peers& p = *desk.p;
  const int quiet = quietSeconds();
  const std::vector<int> sizes = librarySizes();
  std::map<int, libraryFigures> got;
  double quietFrames = -1, quietConnections = -1;
  auto fail = [&state](const std::string& why) { state.SkipWithError(why.c_str()); };
  for (auto _ : state) {
    std::deque<TempDir> made;  // the seeded homes, kept for the scroll rounds
    std::map<int, std::filesystem::path> seededAt;
    for (int n : sizes) {
      std::filesystem::path seeded = made.emplace_back().Path();
      if (const char* keep = std::getenv("SONAVEL_BENCH_SEEDED_DIR"); keep && *keep) {
        // Seeded once and kept between runs (100,000 take a minute).
        seeded = std::filesystem::path(keep) / std::to_string(n);
      }
      if (!std::filesystem::exists(seeded / "seeded")) {
        const auto t0 = Clock::now();
        std::filesystem::create_directories(seeded / "config");
        if (!seedFavorites(seeded, n)) return fail("seeding " + std::to_string(n));
        std::ofstream(seeded / "seeded") << n << "\n";
        std::fprintf(stderr, "%d favourites seeded in %.0f ms\n", n, ms(Clock::now() - t0));
      }
      seededAt[n] = seeded;
      libraryFigures& f = got[n];
      std::vector<double> starts, joinFrames, joinStalls, loads;
      for (int i = 0; i < kRuns; ++i) {
        libraryRun run(p, seeded, 1);
        if (!run.err.empty()) return fail(std::to_string(n) + ": " + run.err);
        starts.push_back(run.startMs);
        if (!startsOnly()) {
          auto j = watchJoin(*run.prog, run.err);
          if (!j) return fail(std::to_string(n) + ": " + run.err);
          joinFrames.push_back(j->frame);
          joinStalls.push_back(j->stall);
          double load[1] = {0};
          (void)::getloadavg(load, 1);
          loads.push_back(load[0]);
        }
        run.prog->Stop();
      }
      f.startMs = median(starts);
      if (!joinFrames.empty()) {
        f.joinFrame = median(joinFrames);
        f.joinFrameMax = *std::max_element(joinFrames.begin(), joinFrames.end());
        f.joinStall = median(joinStalls);
        f.joinStallMax = *std::max_element(joinStalls.begin(), joinStalls.end());
        f.joinLoad = median(loads);
      }
      if (startsOnly()) {
        std::fprintf(stderr, "%d favourites: starts", n);
        for (double s : starts) std::fprintf(stderr, " %.0f", s);
        double load[1] = {0};
        (void)::getloadavg(load, 1);
        std::fprintf(stderr, " ms, median %.0f, load %.1f\n", f.startMs, load[0]);
        continue;
      }
    }
    if (!startsOnly()) {
      // The first minute after exec of every size up to 10,000, left alone
      // with the panel shown, all at once: most of a minute is the
      // once-a-second queries of the sound server, whose cost moves with
      // the machine's load, and the sizes measured one minute after the
      // other gave ratios from 0.83 to 1.27 from run to run. Each size
      // but 1,000 has an X server, bus and tray host of its own; the 1,000
      // run goes on alone as the quiet stretch, on the audited server.
      std::deque<peers> ownPeers;
      std::deque<trayHost> ownHosts;
      std::deque<libraryRun> minutes;
      std::vector<int> minuteSizes;
      for (int n : sizes) {
        if (n > 10000) continue;
        const peers* at = &p;
        if (n != 1000) {
          at = &ownPeers.emplace_back(false, 2560, 1600);
          if (!at->ok()) return fail(at->err);
          if (!ownHosts.emplace_back(at->bus->Address()).ok()) return fail("no tray host");
        }
        libraryRun& run = minutes.emplace_back(*at, seededAt[n], 1);
        if (!run.err.empty()) return fail(std::to_string(n) + " idle: " + run.err);
        minuteSizes.push_back(n);
      }
      for (size_t i = 0; i < minutes.size(); ++i) {
        std::this_thread::sleep_until(minutes[i].exec + 60s);
        auto u = readUsage(minutes[i].prog->Pid());
        if (!u) return fail("the CPU could not be read");
        got[minuteSizes[i]].cpuMinuteMs = u->cpuMs + u->childMs;
      }
      for (size_t i = 0; i < minutes.size(); ++i) {
        if (minuteSizes[i] != 1000) minutes[i].prog->Stop();
      }
      libraryRun& run = minutes.front();  // 1,000, the first size
      const size_t mark = run.prog->Stdout().size();
      const int before = p.connections(run.prog->Pid());
      std::this_thread::sleep_for(std::chrono::seconds(quiet));
      quietFrames = static_cast<double>(framesSaid(run.prog->Stdout(), mark).size());
      quietConnections = p.connections(run.prog->Pid()) - before;
      run.prog->Stop();
    }
    if (!startsOnly() && !scrollRounds(p, sizes, seededAt, got, fail)) return;
  }
  const libraryFigures& base = got[1000];
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::fprintf(stderr, "long library (medians; frames while the wheel turns over My):\n");
  for (int n : sizes) {
    const libraryFigures& f = got[n];
    std::fprintf(stderr,
                 "  %6d favourites: start %7.1f ms (x%.2f)  frame %.2f ms p90 %.2f (x%.2f) at "
                 "scale 1, %.2f ms p90 %.2f (x%.2f) at scale 2; %g frames a run, at most %g X "
                 "connections in one",
                 n, f.startMs, ratio(f.startMs, base.startMs), f.frame1, f.frame1p90,
                 ratio(f.frame1, base.frame1), f.frame2, f.frame2p90, ratio(f.frame2, base.frame2),
                 f.frames1, f.connections1);
    std::fprintf(stderr,
                 "; edge drag %.2f ms p90 %.2f (x%.2f) at scale 1, %.2f ms p90 %.2f (x%.2f) at "
                 "scale 2, %.0f and %.0f frames a second while held there",
                 f.drag1, f.drag1p90, ratio(f.drag1, base.drag1), f.drag2, f.drag2p90,
                 ratio(f.drag2, base.drag2), f.dragFps1, f.dragFps2);
    std::fprintf(stderr,
                 "; while the rest joins, longest frame %.2f ms (max %.2f, x%.2f), longest UI "
                 "stall %.2f ms (max %.2f, x%.2f), load %.1f",
                 f.joinFrame, f.joinFrameMax, ratio(f.joinFrame, base.joinFrame), f.joinStall,
                 f.joinStallMax, ratio(f.joinStall, base.joinStall), f.joinLoad);
    if (f.cpuMinuteMs >= 0) {
      std::fprintf(stderr, "; first minute %.0f ms CPU (x%.2f)", f.cpuMinuteMs,
                   ratio(f.cpuMinuteMs, base.cpuMinuteMs));
    }
    std::fprintf(stderr, "\n");
    const std::string k = std::to_string(n / 1000) + "k_";
    state.counters[k + "start_ms"] = f.startMs;
    state.counters[k + "frame_ms"] = f.frame1;
    state.counters[k + "frame_p90_ms"] = f.frame1p90;
    state.counters[k + "frame_scale2_ms"] = f.frame2;
    state.counters[k + "frame_scale2_p90_ms"] = f.frame2p90;
    state.counters[k + "drag_frame_ms"] = f.drag1;
    state.counters[k + "drag_frame_p90_ms"] = f.drag1p90;
    state.counters[k + "drag_frame_scale2_ms"] = f.drag2;
    state.counters[k + "drag_frame_scale2_p90_ms"] = f.drag2p90;
    state.counters[k + "drag_held_fps"] = f.dragFps1;
    state.counters[k + "drag_held_fps_scale2"] = f.dragFps2;
    state.counters[k + "scroll_frames"] = f.frames1;
    state.counters[k + "scroll_x_connections"] = f.connections1;
    state.counters[k + "join_frame_ms"] = f.joinFrame;
    state.counters[k + "join_frame_max_ms"] = f.joinFrameMax;
    state.counters[k + "join_ui_stall_ms"] = f.joinStall;
    state.counters[k + "join_ui_stall_max_ms"] = f.joinStallMax;
    if (n != 1000) {
      state.counters[k + "ratio_join_frame"] = ratio(f.joinFrame, base.joinFrame);
      state.counters[k + "ratio_join_ui_stall"] = ratio(f.joinStall, base.joinStall);
      state.counters[k + "ratio_start"] = ratio(f.startMs, base.startMs);
      state.counters[k + "ratio_frame"] = ratio(f.frame1, base.frame1);
      state.counters[k + "ratio_frame_scale2"] = ratio(f.frame2, base.frame2);
      state.counters[k + "ratio_drag_frame"] = ratio(f.drag1, base.drag1);
      state.counters[k + "ratio_drag_frame_scale2"] = ratio(f.drag2, base.drag2);
    }
    if (f.cpuMinuteMs >= 0) {
      state.counters[k + "first_minute_cpu_ms"] = f.cpuMinuteMs;
      if (n != 1000)
        state.counters[k + "ratio_first_minute_cpu"] = ratio(f.cpuMinuteMs, base.cpuMinuteMs);
    }
  }
  std::fprintf(stderr, "  quiet %d s with the panel shown: %g frames, %g X connections\n", quiet,
               quietFrames, quietConnections);
  state.counters["quiet_seconds"] = quiet;
  state.counters["quiet_frames"] = quietFrames;
  state.counters["quiet_x_connections"] = quietConnections;
  state.counters["goal_ratio_start_100k"] = 1.5;
  state.counters["goal_frame_ms"] = 4;
  state.counters["goal_frame_scale2_ms"] = 8;
  state.counters["goal_ratio_frame_100k"] = 1.2;
  state.counters["goal_ratio_first_minute_cpu_10k"] = 1.2;
}
BENCHMARK(BM_LongLibrary)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program with 100,000 favourites whose last station is the first of
// them, then the last (position 100,000, far past the first page read
// before the first frame): exec to the first painted frame, the median of
// five starts each, and their ratio. The last station is restored before
// that frame; it is read alone, so the far one comes as soon as the near.
void BM_LongLibraryLastStation(benchmark::State& state) {
  libraryDesk desk(state);
  if (!desk.ok) return;
  peers& p = *desk.p;
  constexpr int kN = 100000, kStarts = 5;
  auto fail = [&state](const std::string& why) { state.SkipWithError(why.c_str()); };
  for (auto _ : state) {
    TempDir made;
    std::filesystem::path seeded = made.Path() / "seeded";
    if (const char* keep = std::getenv("SONAVEL_BENCH_SEEDED_DIR"); keep && *keep) {
      seeded = std::filesystem::path(keep) / std::to_string(kN);
    }
    if (!std::filesystem::exists(seeded / "seeded")) {
      std::filesystem::create_directories(seeded / "config");
      if (!seedFavorites(seeded, kN)) return fail("seeding");
      std::ofstream(seeded / "seeded") << kN << "\n";
    }
    // Two copies of the library, one per last station.
    std::map<std::string, std::filesystem::path> at;
    for (const char* which : {"first", "last"}) {
      const std::filesystem::path home = made.Path() / which;
      std::error_code ec;
      std::filesystem::create_directories(home, ec);
      std::filesystem::copy(seeded / "config", home / "config",
                            std::filesystem::copy_options::recursive, ec);
      if (ec) return fail("copy: " + ec.message());
      auto store = library::OpenGuestPartition(home / "config" / "Sonavel" / "partitions");
      if (!store) return fail(store.error().Text());
      const std::vector<std::string> favs = (*store)->Favorites();
      if (favs.size() != static_cast<size_t>(kN)) return fail("the seeded library changed");
      const std::string& id = std::string(which) == "first" ? favs.front() : favs.back();
      if (!(*store)->SetLastStation(id) || !(*store)->Close()) return fail("last station");
      at[which] = home;
    }
    std::map<std::string, std::vector<double>> starts;
    for (int i = 0; i < kStarts; ++i) {
      for (const auto& [which, home] : at) {
        libraryRun run(p, home, 1);
        if (!run.err.empty()) return fail(which + ": " + run.err);
        starts[which].push_back(run.startMs);
        run.prog->Stop();
      }
    }
    const double first = median(starts["first"]), last = median(starts["last"]);
    auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::fprintf(stderr,
                 "long library, last station: first frame %.1f ms with it first, %.1f ms with "
                 "it at position %d (x%.2f)\n",
                 first, last, kN, ratio(last, first));
    state.counters["100k_start_last_first_ms"] = first;
    state.counters["100k_start_last_at_100k_ms"] = last;
    state.counters["ratio_last_at_100k"] = ratio(last, first);
  }
}
BENCHMARK(BM_LongLibraryLastStation)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::shell::bench
