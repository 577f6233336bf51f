// An icy channel at scale, side by side with Icecast: 100 and 1,000 loopback
// listeners (argument) on one 128 kbit/s channel for 60 s, then as many on
// an Icecast mount that ffmpeg feeds with the same MP3 file in a loop.
//
// The listeners live in one python3 process that asks for ICY metadata,
// strips the blocks and counts audio bytes; after 5 s of warm-up it counts
// for 60 s. Reported for each server, from its own process:
//   <who>_cpu_ms_per_listener_s  CPU per listener per second of streaming
//   <who>_rss_kib_per_listener   resident memory growth per listener
//   <who>_threads_idle / _busy   threads before the listeners and with them
//   <who>_rate_min / _max        audio bytes of the slowest and fastest
//                                listener over 16,000 bytes per second
//   <who>_failed                 listeners that did not get a stream
// and "cpu_ratio_vs_icecast". Goals: the ratio at most 2, at most 64 KiB per
// listener, threads that do not grow with the listeners, rates within 1%.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log/log.h"
#include "lanserver/server/server.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/icecast.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver {
namespace {

namespace fs = std::filesystem;

constexpr int kWarmSeconds = 5;
constexpr int kMeasureSeconds = 60;
constexpr double kBytesPerSecond = 128000 / 8;

// Connects N listeners, says "connected" when every one has its answer head,
// "start" after the warm-up and "end" after the measured time, then one line
// of JSON with the rates.
constexpr const char* kListeners = R"PY(
import asyncio, json, sys, time
host, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
warm, measure = float(sys.argv[5]), float(sys.argv[6])

class Listener(asyncio.Protocol):
    def __init__(self, ready):
        self.ready, self.head, self.audio, self.metaint = ready, b"", 0, 0
        self.left, self.skip, self.failed, self.inhead = 0, 0, False, True
    def connection_made(self, t):
        t.write(("GET %s HTTP/1.0\r\nHost: %s\r\nIcy-MetaData: 1\r\n"
                 "User-Agent: bench\r\n\r\n" % (path, host)).encode())
    def data_received(self, data):
        if self.inhead:
            self.head += data
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return
            lines = self.head[:end].decode("latin-1").split("\r\n")
            data, self.inhead = self.head[end + 4:], False
            ok = " 200 " in lines[0] + " "
            for l in lines[1:]:
                k, _, v = l.partition(":")
                if k.strip().lower() == "icy-metaint":
                    self.metaint = int(v)
            self.failed = not ok or self.metaint <= 0
            self.left = self.metaint
            if not self.ready.done():
                self.ready.set_result(not self.failed)
        i = 0
        while i < len(data) and not self.failed:
            if self.skip > 0:
                k = min(self.skip, len(data) - i); self.skip -= k; i += k
            elif self.left == 0:
                self.skip = data[i] * 16; self.left = self.metaint; i += 1
            else:
                k = min(self.left, len(data) - i); self.left -= k; self.audio += k; i += k
    def connection_lost(self, exc):
        if not self.ready.done():
            self.ready.set_result(False)
        self.failed = True

async def main():
    loop = asyncio.get_running_loop()
    ls = []
    for _ in range(n):
        ready = loop.create_future()
        l = Listener(ready)
        try:
            await loop.create_connection(lambda: l, host, port)
        except OSError:
            l.failed = True
            ready.set_result(False)
        ls.append(l)
    await asyncio.gather(*[l.ready for l in ls])
    print("connected", flush=True)
    await asyncio.sleep(warm)
    a, t0 = [l.audio for l in ls], time.monotonic()
    print("start", flush=True)
    await asyncio.sleep(measure)
    b, t1 = [l.audio for l in ls], time.monotonic()
    print("end", flush=True)
    rates = [(y - x) / (t1 - t0) / 16000.0 for x, y, l in zip(a, b, ls) if not l.failed]
    print(json.dumps({"failed": sum(1 for l in ls if l.failed),
                      "min": min(rates, default=0), "max": max(rates, default=0)}), flush=True)

asyncio.run(main())
)PY";

struct ProcStat {
  double cpuSeconds = 0;
  double rssKiB = 0;
  double threads = 0;
};

ProcStat Stat(pid_t pid) {
  ProcStat s;
  std::ifstream st(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
  // Fields after the command's closing parenthesis; utime and stime are the
  // 14th and 15th of the whole line.
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string f;
  double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14 || i == 15) s.cpuSeconds += std::stod(f) / ticks;
  }
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) s.rssKiB = std::stod(line.substr(6));
    if (line.starts_with("Threads:")) s.threads = std::stod(line.substr(8));
  }
  return s;
}

struct Outcome {
  std::string error;
  double cpuPerListener = 0, rssPerListener = 0, threadsIdle = 0, threadsBusy = 0;
  double rateMin = 0, rateMax = 0, failed = 0;
};

// Runs the listeners against one server process and reads it as they go.
Outcome Listen(pid_t pid, uint16_t port, const std::string& path, int n, const fs::path& script) {
  Outcome o;
  const ProcStat idle = Stat(pid);
  o.threadsIdle = idle.threads;
  const std::string cmd =
      fmt::format("{} {} 127.0.0.1 {} '{}' {} {} {}", testmusic::kPython, script.string(), port,
                  path, n, kWarmSeconds, kMeasureSeconds);
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
  if (!p) {
    o.error = "python3 did not start";
    return o;
  }
  ProcStat start, end;
  char buf[4096];
  std::string last;
  while (std::fgets(buf, sizeof buf, p.get())) {
    std::string line(buf);
    if (line == "start\n") start = Stat(pid);
    if (line == "end\n") end = Stat(pid);
    last = line;
  }
  auto j = nlohmann::json::parse(last, nullptr, false);
  if (j.is_discarded() || end.cpuSeconds == 0) {
    o.error = "the listeners did not finish: " + last;
    return o;
  }
  o.cpuPerListener = (end.cpuSeconds - start.cpuSeconds) * 1000 / kMeasureSeconds / n;
  o.rssPerListener = (end.rssKiB - idle.rssKiB) / n;
  o.threadsBusy = end.threads;
  o.rateMin = j["min"];
  o.rateMax = j["max"];
  o.failed = j["failed"];
  return o;
}

void Report(benchmark::State& state, const std::string& who, const Outcome& o) {
  state.counters[who + "_cpu_ms_per_listener_s"] = o.cpuPerListener;
  state.counters[who + "_rss_kib_per_listener"] = o.rssPerListener;
  state.counters[who + "_threads_idle"] = o.threadsIdle;
  state.counters[who + "_threads_busy"] = o.threadsBusy;
  state.counters[who + "_rate_min"] = o.rateMin;
  state.counters[who + "_rate_max"] = o.rateMax;
  state.counters[who + "_failed"] = o.failed;
}

void BM_IcyListeners(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // Children (Icecast, python) inherit the lifted limit.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);

  testing::TempDir dir;
  const fs::path music = dir.MakeDir("music");
  fs::create_directories(music / "Radio");
  // Three songs of 20 s: a track change every 20 s while the listeners count.
  for (int i = 0; i < 3; ++i) {
    auto r = testmusic::Run({"ffmpeg",
                             "-nostdin",
                             "-loglevel",
                             "error",
                             "-y",
                             "-f",
                             "lavfi",
                             "-i",
                             fmt::format("sine=f={}:d=20:r=44100", 330 + 110 * i),
                             "-ac",
                             "2",
                             "-c:a",
                             "libmp3lame",
                             "-b:a",
                             "128k",
                             "-metadata",
                             fmt::format("title=Song {}", i),
                             "-metadata",
                             "artist=Bench",
                             (music / "Radio" / fmt::format("{}.mp3", i)).string()});
    if (!r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
  }
  // The same stream for Icecast: the three songs one after another.
  const fs::path list = dir.Write("list.txt",
                                  "file 'music/Radio/0.mp3'\nfile 'music/Radio/1.mp3'\n"
                                  "file 'music/Radio/2.mp3'\n");
  const fs::path joined = dir / "joined.mp3";
  if (auto r = testmusic::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "concat",
                               "-safe", "0", "-i", list.string(), "-c", "copy", joined.string()});
      !r) {
    state.SkipWithError(r.error().Text().c_str());
    return;
  }
  std::ofstream db(dir / "mpd.db", std::ios::binary);
  db << "info_begin\nformat: 2\nmpd_version: 0.23.12\nfs_charset: UTF-8\n"
        "tag: Artist\ntag: Title\ninfo_end\n"
        "directory: Radio\nmtime: 1700000000\nbegin: Radio\n";
  for (int i = 0; i < 3; ++i) {
    db << fmt::format(
        "song_begin: {}.mp3\nTime: 20.000\nArtist: Bench\nTitle: Song {}\n"
        "Format: 44100:16:2\nmtime: 1700000000\nsong_end\n",
        i, i);
  }
  db << "end: Radio\n";
  db.close();
  const fs::path script = dir.Write("listeners.py", kListeners);

  config::Config cfg;
  cfg.ServerName = "Bench";
  cfg.MusicRoot = {music.string()};
  cfg.MPDDatabase = (dir / "mpd.db").string();
  cfg.Listen = "127.0.0.1:0";
  cfg.LegacyTagCharset = "off";
  cfg.Channels = {{.ID = "ch_bench", .Name = "Bench", .Mode = "icy", .Folder = "Radio"}};
  base::Queue<base::WallTime> ticks(2);
  base::Queue<int> built(4);
  server::ServerOptions so;
  so.Config = cfg;
  so.IndexDir = (dir / "index").string();
  so.Indexer.Ticks = &ticks;
  so.Indexer.OnBuilt = [&](const base::Context&) { base::Ignore(built.TryPush(1)); };
  so.Log = base::log::Logger(std::make_shared<base::log::Memory>());

  for (auto _ : state) {
    auto srv = server::Server::New(std::move(so));
    if (!srv) {
      state.SkipWithError(srv.error().Text().c_str());
      return;
    }
    (*srv)->Start(base::Context::Background());
    base::Ignore(built.Pop(base::Context::Background()));
    auto l = base::httpserver::Listener::Listen("127.0.0.1:0");
    if (!l) {
      state.SkipWithError(l.error().Text().c_str());
      return;
    }
    const uint16_t port = l->Addr()->port;
    auto serving = std::async(std::launch::async,
                              [&, l = std::make_shared<base::httpserver::Listener>(std::move(*l))] {
                                return (*srv)->Serve(std::move(*l));
                              });
    Outcome ours = Listen(::getpid(), port, "/lan/v1/channels/ch_bench/stream", n, script);
    base::Ignore((*srv)->Shutdown(base::Context::Background()));
    base::Ignore(serving.get());
    if (!ours.error.empty()) {
      state.SkipWithError(ours.error.c_str());
      return;
    }
    Report(state, "sonavel", ours);

    auto ice = testing::Icecast::Start({.source = joined.string(), .clients = n + 10});
    if (!ice) {
      state.SkipWithError(ice.error().Text().c_str());
      return;
    }
    if (auto r = (*ice)->Feed(); !r) {
      state.SkipWithError(r.error().Text().c_str());
      return;
    }
    Outcome theirs = Listen((*ice)->ServerPid(), (*ice)->Port(), "/tone.mp3", n, script);
    if (!theirs.error.empty()) {
      state.SkipWithError(theirs.error.c_str());
      return;
    }
    Report(state, "icecast", theirs);
    state.counters["cpu_ratio_vs_icecast"] =
        ours.cpuPerListener / std::max(1e-9, theirs.cpuPerListener);
  }
}
BENCHMARK(BM_IcyListeners)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace sonavel::lanserver
