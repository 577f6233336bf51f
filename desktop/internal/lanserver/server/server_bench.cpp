// The index and the API at size: a library of 50,000 songs, hard links to a
// few files made by ffmpeg, in 500 folders of 10 folders of 10 songs.
//
// BM_FullBuild: the music daemon's own `update` of the folder and a full
// index build from the database it wrote, in the same run ("ratio_vs_mpd",
// goal at most 1); then an unchanged rebuild ("unchanged_s", goal at most 5 s)
// that must open no audio file ("audio_opened", goal 0).
//
// BM_Api: the API over TLS on loopback, on an index of the same files with
// tags that vary (500 artists, 5,000 albums): p50 and p99 in ms of info,
// the first and the last page of 200 albums, an album, a search of a few
// words, a search of a word in every title (the worst case: every track is
// ranked) and a 64 KiB range of audio; then the same while a rebuild runs.
// Goals: pages and details p99 at most 10 ms, search at most 50 ms, the last
// page within 1.2 times the first. The two searches' full-text queries alone
// on the same file ("*_fts_only_*") are their floor.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http/transport.h"
#include "lanserver/index/index.h"
#include "lanserver/index/sortkey.h"
#include "lanserver/server/server.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/temp_dir.h"
#include "testing/tls.h"

namespace sonavel::lanserver {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kArtists = 500, kAlbums = 10, kSongs = 10;  // 50,000 songs

const char* kExts[] = {"mp3", "flac", "ogg", "m4a"};

std::string Rel(int a, int b, int t) {
  return fmt::format("A{:03}/B{}/{:02} Song.{}", a, b, t, kExts[(a + b + t) % 4]);
}

struct Library {
  fs::path dir;
  std::string error;
  std::optional<testmusic::Mpd> mpd;
  double mpdUpdateSeconds = 0;

  Library() {
    std::string tmpl = (fs::temp_directory_path() / "lanserver-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    fs::create_directories(dir / "music");
    fs::create_directories(dir / "src");
    const std::vector<std::vector<std::string>> codecs = {{"-c:a", "libmp3lame", "-b:a", "128k"},
                                                          {"-c:a", "flac"},
                                                          {"-c:a", "libvorbis"},
                                                          {"-c:a", "aac"}};
    for (int i = 0; i < 4; ++i) {
      std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel",
                                       "error",  "-y",       "-f",
                                       "lavfi",  "-i",       "sine=f=440:d=8:r=44100",
                                       "-ac",    "2"};
      argv.insert(argv.end(), codecs[i].begin(), codecs[i].end());
      argv.push_back("-metadata");
      argv.push_back("artist=Bench");
      argv.push_back((dir / "src" / fmt::format("s.{}", kExts[i])).string());
      if (auto r = testmusic::Run(argv); !r) {
        error = r.error().Text();
        return;
      }
    }
    // The daemon starts on the empty folder; its update of the full one is timed.
    auto m = testmusic::Mpd::Start(dir / "music", dir / "mpd", {});
    if (!m) {
      error = m.error().Text();
      return;
    }
    mpd.emplace(std::move(*m));
    for (int a = 0; a < kArtists; ++a) {
      for (int b = 0; b < kAlbums; ++b) {
        fs::create_directories(dir / "music" / fmt::format("A{:03}/B{}", a, b));
        for (int t = 0; t < kSongs; ++t) {
          fs::create_hard_link(dir / "src" / fmt::format("s.{}", kExts[(a + b + t) % 4]),
                               dir / "music" / Rel(a, b, t));
        }
      }
    }
    auto start = Clock::now();
    if (auto r = mpd->Update(); !r) {
      error = r.error().Text();
      return;
    }
    mpdUpdateSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  ~Library() {
    mpd.reset();
    fs::remove_all(dir);
  }

  // A song database of the same files with tags that vary.
  fs::path VariedDatabase() {
    fs::path p = dir / "varied.db";
    std::ofstream out(p, std::ios::binary);
    out << "info_begin\nformat: 2\nmpd_version: 0.23.12\nfs_charset: UTF-8\n"
           "tag: Artist\ntag: Album\ntag: AlbumArtist\ntag: Title\ntag: Track\ntag: Genre\n"
           "tag: Date\ninfo_end\n";
    for (int a = 0; a < kArtists; ++a) {
      out << fmt::format("directory: A{0:03}\nmtime: 1700000000\nbegin: A{0:03}\n", a);
      for (int b = 0; b < kAlbums; ++b) {
        out << fmt::format("directory: B{0}\nmtime: 1700000000\nbegin: A{1:03}/B{0}\n", b, a);
        for (int t = 0; t < kSongs; ++t) {
          std::string rel = Rel(a, b, t);
          out << fmt::format(
              "song_begin: {}\nTime: 8.000\nArtist: Artist {:03}\nAlbumArtist: Artist {:03}\n"
              "Album: Album {} of {}\nTitle: Song {} of {}-{}\nTrack: {}\nGenre: Genre {}\n"
              "Date: {}\nFormat: 44100:16:2\nmtime: 1700000000\nsong_end\n",
              rel.substr(rel.rfind('/') + 1), a, a, b, a, t, a, b, t + 1, (a + b) % 20,
              1970 + a % 50);
        }
        out << fmt::format("end: A{:03}/B{}\n", a, b);
      }
      out << fmt::format("end: A{:03}\n", a);
    }
    return p;
  }
};

// Made once for both benchmarks; destroyed at exit, which stops the
// daemon and removes the library's folder.
Library& Lib() {
  static Library lib;
  return lib;
}

class CountingFiles final : public index::Files {
 public:
  explicit CountingFiles(const paths::Guard& g) : g_(g) {}
  base::Result<paths::File> Resolve(std::string_view rel) const override { return g_.Resolve(rel); }
  base::Result<paths::Opened> Open(std::string_view rel) const override {
    std::string_view name = rel.substr(rel.rfind('/') + 1);
    if (name.find("Song") != std::string_view::npos) ++audio;
    return g_.Open(rel);
  }
  mutable std::atomic<int64_t> audio{0};

 private:
  const paths::Guard& g_;
};

void BM_FullBuild(benchmark::State& state) {
  Library& lib = Lib();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  for (auto _ : state) {
    testing::TempDir idx;
    auto store = index::Store::Open(idx / "index", base::SystemClock());
    auto guard = paths::New({(lib.dir / "music").string()}, {});
    CountingFiles files(*guard);
    const std::string db = lib.mpd->DatabaseFile().string();
    index::Source src = [db](const mpddb::Callback& cb) {
      return mpddb::ReadFile(db, mpddb::DefaultLimits, cb);
    };
    auto start = Clock::now();
    index::BuildOutcome full = (*store)->Rebuild(base::Context::Background(), src, files);
    const double buildSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (full.Err) {
      state.SkipWithError(full.Err.Text().c_str());
      return;
    }
    files.audio = 0;
    start = Clock::now();
    index::BuildOutcome again = (*store)->Rebuild(base::Context::Background(), src, files);
    const double unchanged = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(buildSeconds);
    state.counters["tracks"] = static_cast<double>(full.Stats.Tracks);
    state.counters["build_s"] = buildSeconds;
    state.counters["mpd_update_s"] = lib.mpdUpdateSeconds;
    state.counters["ratio_vs_mpd"] = buildSeconds / lib.mpdUpdateSeconds;
    state.counters["unchanged_s"] = unchanged;
    state.counters["audio_opened"] = static_cast<double>(files.audio.load());
    state.counters["reused"] = static_cast<double>(again.Stats.Reused);
  }
}
BENCHMARK(BM_FullBuild)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

struct Percentiles {
  double p50 = 0, p99 = 0;
};
Percentiles Of(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return {};
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void BM_Api(benchmark::State& state) {
  Library& lib = Lib();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  auto ca = testing::TestCa::Create();
  auto leaf = (*ca)->Issue({"127.0.0.1"});
  testing::TempDir dir;
  config::Config cfg;
  cfg.ServerName = "Bench";
  cfg.MusicRoot = {(lib.dir / "music").string()};
  cfg.MPDDatabase = lib.VariedDatabase().string();
  cfg.Listen = "127.0.0.1:0";
  cfg.LegacyTagCharset = "off";
  base::Queue<base::WallTime> ticks(2);
  base::Queue<int> built(4);
  server::ServerOptions o;
  o.Config = cfg;
  o.IndexDir = (dir / "index").string();
  o.CertPEM = leaf->certPem;
  o.KeyPEM = base::Secret(leaf->keyPem);
  o.Indexer.Ticks = &ticks;
  o.Indexer.OnBuilt = [&](const base::Context&) { base::Ignore(built.TryPush(1)); };
  o.Log = base::log::Logger(std::make_shared<base::log::Memory>());
  auto srv = server::Server::New(std::move(o));
  if (!srv) {
    state.SkipWithError(srv.error().Text().c_str());
    return;
  }
  (*srv)->Start(base::Context::Background());
  base::Ignore(built.Pop(base::Context::Background()));
  auto l = base::httpserver::Listener::Listen("127.0.0.1:0");
  const uint16_t port = l->Addr()->port;
  auto serving = std::async(std::launch::async,
                            [&, l = std::make_shared<base::httpserver::Listener>(std::move(*l))] {
                              return (*srv)->ServeTLS(std::move(*l));
                            });

  base::http::TransportOptions to;
  to.tls.caPem = (*ca)->CertPem();
  to.http2 = false;
  to.proxy = nullptr;
  auto client = base::http::Transport::New(std::move(to));
  auto get = [&](const std::string& path,
                 std::string range = "") -> std::pair<double, std::string> {
    base::http::Request req;
    req.url = fmt::format("https://127.0.0.1:{}{}", port, path);
    if (!range.empty()) req.headers.Set("Range", range);
    auto start = Clock::now();
    auto r = client->RoundTrip(base::Context::Background(), std::move(req));
    std::string body = r ? r->body.ReadAll(16 << 20).value_or("") : "";
    return {std::chrono::duration<double, std::milli>(Clock::now() - start).count(), body};
  };
  // The longest list, walked once for the cursor of its last page.
  std::string cursor, lastCursor;
  int pages = 0;
  for (;;) {
    auto [ms, body] = get("/lan/v1/albums?limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor));
    auto j = nlohmann::json::parse(body, nullptr, false);
    ++pages;
    if (j.is_discarded() || !j.contains("nextCursor")) break;
    lastCursor = cursor = j["nextCursor"];
  }
  auto album = nlohmann::json::parse(get("/lan/v1/albums?limit=1").second);
  const std::string albumID = album["items"][0]["id"];
  auto track = nlohmann::json::parse(get("/lan/v1/albums/" + albumID).second)["tracks"][0];
  std::string mp3ID;
  for (int t = 0; t < 10 && mp3ID.empty(); ++t) {
    auto tr = nlohmann::json::parse(get("/lan/v1/albums/" + albumID).second)["tracks"][t];
    if (tr["codec"] == "mp3") mp3ID = tr["id"];
  }
  struct Probe {
    std::string name, path, range;
  };
  const std::vector<Probe> probes = {
      {"info", "/lan/v1/info", ""},
      {"first_page", "/lan/v1/albums?limit=200", ""},
      {"last_page", "/lan/v1/albums?limit=200&cursor=" + lastCursor, ""},
      {"album", "/lan/v1/albums/" + albumID, ""},
      // Words of one album's titles: about a hundred tracks match.
      {"search", "/lan/v1/search?q=song%20of%20123", ""},
      // A word of every title: all 50,000 tracks are ranked for the first 20.
      {"search_every_track", "/lan/v1/search?q=song", ""},
      {"range_64k", "/lan/v1/tracks/" + mp3ID + "/audio", "bytes=0-65535"},
  };
  auto measure = [&](const std::string& suffix, int rounds, const std::function<bool()>& go_on) {
    std::map<std::string, std::vector<double>> times;
    for (int i = 0; i < rounds && go_on(); ++i) {
      for (const Probe& p : probes) times[p.name].push_back(get(p.path, p.range).first);
    }
    for (const Probe& p : probes) {
      Percentiles pc = Of(times[p.name]);
      state.counters[p.name + suffix + "_p50_ms"] = pc.p50;
      state.counters[p.name + suffix + "_p99_ms"] = pc.p99;
    }
    return times;
  };
  for (auto _ : state) {
    auto start = Clock::now();
    auto times = measure("", 300, [] { return true; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    state.counters["pages"] = pages;
    state.counters["last_vs_first_p50"] =
        Of(times["last_page"]).p50 / std::max(1e-9, Of(times["first_page"]).p50);
    // The floor of the two searches: their full-text queries alone on the
    // same index file, every matching row read, nothing ranked or joined.
    for (const auto& e : fs::directory_iterator(dir / "index")) {
      const std::string name = e.path().filename().string();
      if (!name.starts_with("index-") || !name.ends_with(".db")) continue;
      auto db = base::sqlite::Database::OpenImmutable(e.path().string());
      if (!db) break;
      for (const auto& [probe, q] : {std::pair<std::string, std::string>{"search", "song of 123"},
                                     {"search_every_track", "song"}}) {
        auto st = db->Prepare("SELECT rowid FROM track_fts WHERE track_fts MATCH ?");
        if (!st || !st->BindText(1, index::MatchQuery(q, false))) break;
        std::vector<double> ms;
        for (int i = 0; i < 300; ++i) {
          auto start = Clock::now();
          while (st->Step().value_or(false)) {
          }
          ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          base::Ignore(st->Reset());
        }
        state.counters[probe + "_fts_only_p50_ms"] = Of(ms).p50;
        state.counters[probe + "_fts_only_p99_ms"] = Of(ms).p99;
      }
      break;
    }
    // The same while a rebuild runs: the database file changes.
    ::utimensat(AT_FDCWD, cfg.MPDDatabase.c_str(), nullptr, 0);
    base::Ignore(ticks.TryPush(base::WallTime{}));
    std::atomic<bool> done{false};
    std::thread waiter([&] {
      base::Ignore(built.Pop(base::Context::Background()));
      done = true;
    });
    auto during = measure("_rebuilding", 1000, [&] { return !done.load(); });
    waiter.join();
    state.counters["rebuild_rounds"] = static_cast<double>(during["info"].size());
  }
  base::Ignore((*srv)->Shutdown(base::Context::Background()));
  base::Ignore(serving.get());
}
BENCHMARK(BM_Api)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::lanserver
