// HLS playlists at the 1 MiB document cap: a media playlist far past the
// 10,000 segments kept, a master playlist far past the 100 variants kept,
// and attribute lists at their limits.
#include <benchmark/benchmark.h>

#include <string>

#include "base/url/url.h"
#include "streamio/hls/hls.h"
#include "streamio/playlist/playlist.h"

namespace sonavel::streamio::hls {
namespace {

constexpr size_t kCap = playlist::kMaxDocument;

void Run(benchmark::State& state, const std::string& doc) {
  static const base::url::URL kBase = *base::url::Parse("https://hls.example/live/index.m3u8");
  for (auto _ : state) benchmark::DoNotOptimize(ParseHLS(doc, &kBase));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_MediaManySegments(benchmark::State& state) {
  std::string doc = "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:1\n";
  for (int i = 0; doc.size() < kCap - 100; ++i) {
    doc +=
        "#EXTINF:6.0,Artist - Title " + std::to_string(i) + "\nseg" + std::to_string(i) + ".ts\n";
  }
  Run(state, doc);
}
BENCHMARK(BM_MediaManySegments)->Unit(benchmark::kMillisecond);

void BM_MasterManyVariants(benchmark::State& state) {
  std::string doc = "#EXTM3U\n";
  for (int i = 0; doc.size() < kCap - 200; ++i) {
    doc += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(64000 + i) +
           ",CODECS=\"mp4a.40.2,mp4a.40.5\",AUDIO=\"a\"\nv" + std::to_string(i) + ".m3u8\n";
  }
  Run(state, doc);
}
BENCHMARK(BM_MasterManyVariants)->Unit(benchmark::kMillisecond);

void BM_LongAttributeLists(benchmark::State& state) {
  std::string attrs;
  for (int i = 0; attrs.size() < 7000; ++i) attrs += "X-A" + std::to_string(i) + "=\"v,v\",";
  std::string doc = "#EXTM3U\n";
  while (doc.size() < kCap - 8000) doc += "#EXT-X-STREAM-INF:" + attrs + "BANDWIDTH=1\nv.m3u8\n";
  Run(state, doc);
}
BENCHMARK(BM_LongAttributeLists)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::streamio::hls
