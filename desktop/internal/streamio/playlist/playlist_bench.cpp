// The playlist readers at their cap: documents of 1 MiB (the most a station
// may answer with), in the shapes a hostile or broken server could send:
// many short lines, lines at the 8 KiB line cap, entries past the 100 kept,
// markup nested and repeated.
#include <benchmark/benchmark.h>

#include <string>

#include "base/url/url.h"
#include "streamio/playlist/playlist.h"

namespace sonavel::streamio::playlist {
namespace {

constexpr size_t kCap = kMaxDocument;

std::string Fill(std::string head, std::string_view piece) {
  while (head.size() + piece.size() <= kCap) head += piece;
  return head;
}

void Run(benchmark::State& state, media::ContentKind kind, const std::string& doc) {
  static const base::url::URL kBase = *base::url::Parse("http://radio.example/dir/list");
  for (auto _ : state) benchmark::DoNotOptimize(ParsePlaylist(kind, doc, &kBase));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_PLSManyEntries(benchmark::State& state) {
  std::string doc = "[playlist]\n";
  for (int i = 1; doc.size() < kCap - 64; ++i) {
    doc += "File" + std::to_string(i) + "=http://s.example/" + std::to_string(i) + "\n";
  }
  Run(state, media::ContentKind::kPLS, doc);
}
BENCHMARK(BM_PLSManyEntries)->Unit(benchmark::kMillisecond);

void BM_M3ULongLines(benchmark::State& state) {
  std::string line = "#EXTINF:-1," + std::string(kMaxLine - 20, 'x') + "\n";
  Run(state, media::ContentKind::kM3U, Fill("#EXTM3U\n", line));
}
BENCHMARK(BM_M3ULongLines)->Unit(benchmark::kMillisecond);

void BM_M3UBlankAndComments(benchmark::State& state) {
  Run(state, media::ContentKind::kM3U, Fill("#EXTM3U\n", "\n#\r\n \t\n"));
}
BENCHMARK(BM_M3UBlankAndComments)->Unit(benchmark::kMillisecond);

void BM_ASXNested(benchmark::State& state) {
  std::string doc = Fill("<asx version=\"3.0\">", "<entry><ref href=\"http://s.example/a\"/>");
  Run(state, media::ContentKind::kASX, doc);
}
BENCHMARK(BM_ASXNested)->Unit(benchmark::kMillisecond);

void BM_ASXUnclosedTags(benchmark::State& state) {
  Run(state, media::ContentKind::kASX, Fill("<asx>", "<a b='c' d=\"e\" "));
}
BENCHMARK(BM_ASXUnclosedTags)->Unit(benchmark::kMillisecond);

// Declarations repeated after the first, each followed by high bytes, and
// end tags that match nothing below a deep stack of open elements: the work
// grows with the document's length, not faster (the fitted complexity shows
// the line).
std::string Repeat(std::string head, std::string_view piece, int64_t size) {
  while (static_cast<int64_t>(head.size() + piece.size()) <= size) head += piece;
  return head;
}

void BM_ASXRepeatedDeclarations(benchmark::State& state) {
  Run(state, media::ContentKind::kASX,
      Repeat("", "<?xml encoding=\"cp1251\"?>\n\xC0", state.range(0)));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ASXRepeatedDeclarations)
    ->RangeMultiplier(4)
    ->Range(1 << 9, kCap)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

void BM_ASXStrayEndTags(benchmark::State& state) {
  std::string doc = Repeat("<asx>", "<a>", state.range(0) / 2);
  Run(state, media::ContentKind::kASX, Repeat(doc, "</b>", state.range(0)));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ASXStrayEndTags)
    ->RangeMultiplier(4)
    ->Range(1 << 9, kCap)
    ->Complexity()
    ->Unit(benchmark::kMicrosecond);

// Relative base elements, each resolved against the one before, then one
// reference: 16 KiB to 1,000 KiB (just under the cap). The base stops
// growing at the 8192 bytes of one address, and a step never rebuilds it,
// so the time grows with the document's length.
void BM_ASXRelativeBases(benchmark::State& state) {
  std::string doc = Repeat("<asx version=\"3\">", "<base href=\"aaaa/\"/>\n", state.range(0) - 32);
  Run(state, media::ContentKind::kASX, doc + "<ref href=\"x\"/></asx>");
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ASXRelativeBases)
    ->Arg(16 << 10)
    ->Arg(256 << 10)
    ->Arg(1000 << 10)
    ->Complexity()
    ->Unit(benchmark::kMillisecond);

void BM_WeblocManyKeys(benchmark::State& state) {
  std::string doc = Fill("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>",
                         "<key>x</key><string>y</string>");
  Run(state, media::ContentKind::kWebloc, doc);
}
BENCHMARK(BM_WeblocManyKeys)->Unit(benchmark::kMillisecond);

void BM_URLShortcutManySections(benchmark::State& state) {
  Run(state, media::ContentKind::kURL, Fill("", "[InternetShortcut]\nIconIndex=0\n"));
}
BENCHMARK(BM_URLShortcutManySections)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::streamio::playlist
