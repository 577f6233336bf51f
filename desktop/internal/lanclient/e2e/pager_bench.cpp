// A pager walk of one artist's 50,000 tracks (250 pages of 200) from the
// real LAN server over TLS, against curl fetching the same 250 pages over
// one connection in the same run. Goals: the walk within 1.5 times curl's
// time ("ratio_vs_curl"), and memory flat along the walk ("rss_growth_kib",
// resident memory after the last page less after the tenth).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/queue.h"
#include "lanclient/client.h"
#include "lanclient/pager.h"
#include "lanserver/server/server.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/peers.h"

namespace sonavel::lanclient {
namespace {

namespace fs = std::filesystem;
namespace hs = base::httpserver;
using SteadyClock = std::chrono::steady_clock;

constexpr int kFolders = 500, kPerFolder = 100;  // 50,000 tracks

// The second field of statm is the resident size in pages: 25,600 pages of 4,096 bytes give
// 102,400 KiB. If the file cannot be read the result is 0.
int64_t RssKiB() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, resident = 0;
  f >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE) / 1024;
}

// A music folder, an MPD and a running TLS server over it. The constructor stops at the first
// failure and leaves its text in error, so check that before using the other members; the
// destructor copes with a half-built object.
struct World {
  fs::path dir;
  std::string error;
  std::optional<lanserver::testmusic::Mpd> mpd;
  std::unique_ptr<lanserver::server::Server> srv;
  std::vector<std::future<base::Result<void>>> serving;
  uint16_t port = 0;
  base::Queue<int> built{4};

  World() {
    // mkdtemp writes the final name over the X characters, so it needs a buffer it may change.
    std::string tmpl = (fs::temp_directory_path() / "lanclient-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "music");
    auto made =
        lanserver::testmusic::Run({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi",
                                   "-i", "sine=f=440:d=1:r=44100", "-c:a", "libmp3lame", "-b:a",
                                   "64k", "-metadata", "artist=Bench", (dir / "s.mp3").string()});
    if (!made) {
      error = made.error().Text();
      return;
    }
    for (int f = 0; f < kFolders; ++f) {
      fs::create_directories(dir / "music" / fmt::format("F{:03}", f));
      for (int t = 0; t < kPerFolder; ++t) {
        // Hard links make 50,000 files from a single encoded one without copying data. They need
        // one filesystem, which holds as both ends lie under dir.
        fs::create_hard_link(dir / "s.mp3", dir / "music" / fmt::format("F{:03}/{:03}.mp3", f, t));
      }
    }
    auto m = lanserver::testmusic::Mpd::Start(dir / "music", dir / "mpd", {});
    if (!m) {
      error = m.error().Text();
      return;
    }
    mpd.emplace(std::move(*m));
    lanserver::config::Config c;
    c.MusicRoot = {(dir / "music").string()};
    c.MPDDatabase = mpd->DatabaseFile().string();
    c.MPDPlaylists = mpd->PlaylistDir().string();
    c.Listen = "127.0.0.1:8443";
    lanserver::server::ServerOptions o;
    o.Config = std::move(c);
    o.IndexDir = (dir / "state/index").string();
    o.CertDir = (dir / "state/tls").string();
    // The callback keeps a pointer to this object. The push result is ignored because only the
    // first signal is waited for.
    o.Indexer.OnBuilt = [this](const base::Context&) { base::Ignore(built.TryPush(1)); };
    auto s = lanserver::server::Server::New(std::move(o));
    if (!s) {
      error = s.error().Text();
      return;
    }
    srv = std::move(*s);
    srv->Start(base::Context::Background());
    // Blocks until the first index is built; a walk started sooner could find fewer tracks.
    base::Ignore(built.Pop(base::Context::Background()));
    // Port 0 lets the system choose, and the client uses the port read back below.
    auto l = hs::Listener::Listen("127.0.0.1:0");
    if (!l) {
      error = l.error().Text();
      return;
    }
    port = l->Addr()->port;
    serving.push_back(
        std::async(std::launch::async, [this, p = std::make_shared<hs::Listener>(std::move(*l))] {
          return srv->ServeTLS(std::move(*p));
        }));
  }
  // The order matters: Shutdown lets ServeTLS return, the futures wait for that, and only then do
  // MPD and the files under both go away.
  ~World() {
    if (srv) base::Ignore(srv->Shutdown(base::Context::Background()));
    for (auto& f : serving) base::Ignore(f.get());
    mpd.reset();
    std::error_code ec;
    // The overload with an error code does not throw, as a destructor must not.
    fs::remove_all(dir, ec);
  }
};

void BM_PagerWalk(benchmark::State& state) {
  // Run once (one iteration); the server stops and its folder goes as the
  // benchmark ends.
  auto world = std::make_unique<World>();
  if (!world->error.empty()) {
    state.SkipWithError(world->error.c_str());
    return;
  }
  auto c = Client::New({.Address = fmt::format("https://127.0.0.1:{}", world->port),
                        .TLSFingerprint = world->srv->Fingerprint()});
  if (!c) {
    state.SkipWithError(c.error().Text().c_str());
    return;
  }
  auto client = *c;
  auto artists = client->Artists(base::Context::Background(), {});
  if (!artists || artists->items.empty()) {
    state.SkipWithError("no artist");
    return;
  }
  // One file with one artist tag lies behind all the tracks, so the first artist owns the whole
  // set.
  const std::string artist = artists->items[0].id;
  std::vector<std::string> cursors;
  double ours = 0, curl = 0;
  int64_t growth = 0;
  size_t items = 0;
  for (auto _ : state) {
    auto p = NewPager<Track>(client, ArtistTrackPager(client, artist, {.Limit = 200}));
    cursors.assign(1, "");
    items = 0;
    int64_t rss10 = 0;
    // Setup and the artist lookup lie outside the measured time; only the page fetches count.
    auto t0 = SteadyClock::now();
    while (!p.Done()) {
      auto page = p.Next(base::Context::Background());
      if (page.err) {
        state.SkipWithError(page.err.Text().c_str());
        return;
      }
      items += page.items.size();
      // Taken after ten pages so that first-use costs, such as connection buffers, are not counted
      // as growth; the figure then covers the 240 pages that follow.
      if (p.Pages() == 10) rss10 = RssKiB();
      // Keeps the compiler from discarding page contents that nothing else reads.
      benchmark::DoNotOptimize(page.items);
    }
    ours = std::chrono::duration<double>(SteadyClock::now() - t0).count();
    growth = RssKiB() - rss10;
  }
  // The same pages by curl, one connection: walk the cursors once more to
  // learn them, then fetch them all in one curl run.
  std::string cfg;
  {
    std::string cursor;
    for (;;) {
      // Curl pairs each url with the output line after it, so every page needs its own. The first
      // URL has no cursor; each later one carries the cursor returned by the page before.
      cfg += fmt::format(
          "url = \"https://127.0.0.1:{}/lan/v1/artists/{}/tracks?limit=200{}\"\n"
          "output = \"/dev/null\"\n",
          world->port, artist, cursor.empty() ? "" : "&cursor=" + cursor);
      auto page = client->ArtistTracks(base::Context::Background(), artist,
                                       {.Limit = 200, .Cursor = cursor});
      if (!page || page->nextCursor.empty()) break;
      cursor = page->nextCursor;
    }
  }
  fs::path cfgFile = world->dir / "curl.cfg";
  // The temporary stream closes at the end of this statement, so the file is complete before curl
  // opens it.
  std::ofstream(cfgFile) << cfg;
  // The time includes starting the curl process, but not the walk that collected the cursors.
  auto t0 = SteadyClock::now();
  auto run = testing::RunProgram(
      {.argv = {"curl", "-s", "-k", "--http1.1", "-K", cfgFile.string()}}, std::chrono::minutes(5));
  curl = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  if (!run || run->exitCode != 0) {
    state.SkipWithError("curl failed");
    return;
  }
  state.counters["tracks"] = static_cast<double>(items);
  state.counters["walk_s"] = ours;
  state.counters["curl_s"] = curl;
  // A walk of 3 s against 2 s for curl gives 1.5, the upper end of the goal.
  state.counters["ratio_vs_curl"] = ours / curl;
  state.counters["rss_growth_kib"] = static_cast<double>(growth);
}
// Wall-clock time is used because much of the work happens in server threads and other processes,
// which this thread's CPU time would miss.
BENCHMARK(BM_PagerWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace sonavel::lanclient
