// Reading a large song database: a generated collection of 100,000 and
// 1,000,000 songs (about 213 bytes of text each), plain and gzip-compressed.
//
// Goals: the plain 1,000,000-song file in under 1.5 s; the gzip file in at
// most twice the time `gzip -dc` takes to decompress the same file, which
// runs in the same benchmark ("ratio_vs_gzip"); the heap's peak during a
// reading ("peak_heap_KiB") the same for both sizes and within 8 MiB.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <new>
#include <string>

#include <fmt/format.h>

#include "base/process/process.h"
#include "lanserver/mpddb/mpddb.h"

// ---- the heap, counted ----

namespace {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void Count(void* p) {
  if (!p) return;
  int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load();
  while (now > peak && !gPeak.compare_exchange_weak(peak, now)) {
  }
}
void Uncount(void* p) {
  if (p) gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
}  // namespace

// Replacing the global allocation functions is the point here; GCC takes
// free() inside operator delete for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  Count(p);
  return p;
}
void operator delete(void* p) noexcept {
  Uncount(p);
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  Uncount(p);
  std::free(p);
}
#pragma GCC diagnostic pop

namespace sonavel::lanserver::mpddb {
namespace {

namespace fs = std::filesystem;

// A collection of `songs` songs: 100 songs per artist folder, 10 per album.
void Generate(const fs::path& path, int songs) {
  std::ofstream out(path, std::ios::binary);
  out << "info_begin\nformat: 2\nmpd_version: 0.23.12\nfs_charset: UTF-8\n"
         "tag: Artist\ntag: Album\ntag: AlbumArtist\ntag: Title\ntag: Track\ntag: Genre\n"
         "tag: Date\ninfo_end\n";
  std::string buf;
  for (int a = 0; a * 100 < songs; ++a) {
    std::string artist = fmt::format("Artist {:05}", a);
    buf += fmt::format("directory: {0}\nmtime: 1700000000\nbegin: {0}\n", artist);
    for (int b = 0; b < 10 && a * 100 + b * 10 < songs; ++b) {
      std::string album = fmt::format("{}/Album {:02}", artist, b);
      buf += fmt::format("directory: Album {:02}\nmtime: 1700000000\nbegin: {}\n", b, album);
      for (int t = 0; t < 10 && a * 100 + b * 10 + t < songs; ++t) {
        buf += fmt::format(
            "song_begin: {0:02} Song number {0}.flac\nTime: 215.{1:03}\n"
            "Artist: The Band {2:05}\nAlbumArtist: The Band {2:05}\nAlbum: Record {3}\n"
            "Title: Song number {0} of {3}\nTrack: {0}\nDate: {4}\nGenre: Rock\n"
            "Format: 44100:16:2\nmtime: 1700000000\nsong_end\n",
            t + 1, (a * 7 + t) % 1000, a, b, 1970 + (a + b) % 50);
      }
      buf += fmt::format("end: {}\n", album);
    }
    buf += fmt::format("end: {}\n", artist);
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

// The generated files, made once per run and removed at exit.
struct Files {
  fs::path dir;
  std::map<int, fs::path> plain, gz;
  Files() {
    std::string tmpl = (fs::temp_directory_path() / "mpddb-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~Files() { fs::remove_all(dir); }
  const fs::path& Plain(int songs) {
    auto it = plain.find(songs);
    if (it != plain.end()) return it->second;
    fs::path p = dir / fmt::format("db-{}", songs);
    Generate(p, songs);
    return plain[songs] = p;
  }
  const fs::path& Gzip(int songs) {
    auto it = gz.find(songs);
    if (it != gz.end()) return it->second;
    const fs::path& p = Plain(songs);
    auto r = base::process::Run({.argv = {"gzip", "-k", "-f", "-6", p.string()}}, {});
    if (!r) std::fprintf(stderr, "gzip: %s\n", r.error().Text().c_str());
    return gz[songs] = p.string() + ".gz";
  }
};
Files& Data() {
  static Files f;
  return f;
}

void Report(benchmark::State& state, const fs::path& file, int64_t peak, int64_t songs) {
  state.counters["songs"] = static_cast<double>(songs);
  state.counters["file_MB"] = static_cast<double>(fs::file_size(file)) / 1e6;
  state.counters["peak_heap_KiB"] = static_cast<double>(peak) / 1024.0;
}

// One ReadFile; returns the heap's peak above where it stood before.
int64_t ReadOnce(benchmark::State& state, const fs::path& file, int songs) {
  int64_t base = gLive.load();
  gPeak.store(base);
  Outcome o = ReadFile(file, DefaultLimits, [](const Song& s) -> base::Error {
    benchmark::DoNotOptimize(s.Path.data());
    return {};
  });
  if (o.Err || o.Stats.Songs != songs) {
    state.SkipWithError(("read: " + o.Err.Text()).c_str());
    return 0;
  }
  return gPeak.load() - base;
}

void BM_ReadFilePlain(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  const fs::path& file = Data().Plain(songs);
  int64_t peak = 0;
  for (auto _ : state) peak = std::max(peak, ReadOnce(state, file, songs));
  Report(state, file, peak, songs);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_ReadFilePlain)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ReadFileGzip(benchmark::State& state) {
  const int songs = static_cast<int>(state.range(0));
  const fs::path& file = Data().Gzip(songs);
  int64_t peak = 0;
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    peak = std::max(peak, ReadOnce(state, file, songs));
    auto t1 = std::chrono::steady_clock::now();
    state.PauseTiming();
    auto r = base::process::Run(
        {.argv = {"gzip", "-dc", file.string()}, .out = base::process::Stdio::kNull}, {});
    auto t2 = std::chrono::steady_clock::now();
    if (!r) state.SkipWithError(("gzip -dc: " + r.error().Text()).c_str());
    state.ResumeTiming();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  Report(state, file, peak, songs);
  state.counters["gzip_dc_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio_vs_gzip"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_ReadFileGzip)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::lanserver::mpddb
