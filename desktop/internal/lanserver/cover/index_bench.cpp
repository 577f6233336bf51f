// What the indexer asks of each new file: Detect, then Has with the codec
// found, over the files of the test library (made once by ffmpeg, mutagen
// and metaflac) read from the page cache.
//
// Goal: a median under 200 µs a file ("median_us_per_file"); the bytes
// read per file are reported ("bytes_per_file", "max_bytes_per_file").
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "base/files/files.h"
#include "lanserver/codec/codec.h"
#include "lanserver/cover/cover.h"
#include "lanserver/testmusic/testmusic.h"

namespace sonavel::lanserver {
namespace {

namespace fs = std::filesystem;

// pread through a file handle, counting the bytes handed out.
class Counting final : public base::io::ReaderAt {
 public:
  explicit Counting(int fd) : inner_(fd) {}
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override {
    base::io::ReadResult r = inner_.ReadAt(buf, off);
    bytes += static_cast<int64_t>(r.n);
    return r;
  }
  mutable int64_t bytes = 0;

 private:
  base::io::FileReaderAt inner_;
};

struct Library {
  fs::path dir;
  std::vector<fs::path> files;
  std::string error;
  Library() {
    std::string tmpl = (fs::temp_directory_path() / "lanserver-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    auto lib = testmusic::MakeLibrary(dir / "music", dir / "outside");
    if (!lib) {
      error = lib.error().Text();
      return;
    }
    for (const testmusic::Track& t : *lib) files.push_back(dir / "music" / t.rel);
  }
  ~Library() { fs::remove_all(dir); }
};

void BM_DetectAndHas(benchmark::State& state) {
  static Library lib;
  if (!lib.error.empty()) {
    state.SkipWithError(("the library could not be made: " + lib.error).c_str());
    return;
  }
  std::vector<base::files::Fd> fds;
  std::vector<int64_t> sizes;
  for (const fs::path& p : lib.files) {
    fds.emplace_back(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    sizes.push_back(static_cast<int64_t>(fs::file_size(p)));
  }
  std::vector<double> perFile;
  int64_t bytes = 0, maxBytes = 0, scans = 0;
  for (auto _ : state) {
    for (size_t i = 0; i < fds.size(); ++i) {
      Counting r(fds[i].Get());
      auto t0 = std::chrono::steady_clock::now();
      codec::FormatInfo f = codec::Detect(r, sizes[i]);
      bool has = cover::Has(r, sizes[i], f.Codec);
      auto t1 = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(has);
      perFile.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      bytes += r.bytes;
      maxBytes = std::max(maxBytes, r.bytes);
      ++scans;
    }
  }
  std::nth_element(perFile.begin(), perFile.begin() + static_cast<long>(perFile.size() / 2),
                   perFile.end());
  state.counters["files"] = static_cast<double>(fds.size());
  state.counters["median_us_per_file"] = perFile[perFile.size() / 2];
  state.counters["bytes_per_file"] = static_cast<double>(bytes) / static_cast<double>(scans);
  state.counters["max_bytes_per_file"] = static_cast<double>(maxBytes);
}
BENCHMARK(BM_DetectAndHas)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace sonavel::lanserver
