// Speed of the readers that run on every frame: the bounded parser on a full
// 256 KiB body of 20000 values, and the visualizer path (encode a frame, read
// a draw list), which runs 30 times a second per visualizer plugin.
#include <benchmark/benchmark.h>

#include <string>

#include "pluginruntime/json.h"
#include "pluginruntime/session.h"
#include "pluginruntime/visual.h"

namespace sonavel::pluginruntime {
namespace {

// About 256 KiB holding exactly 20000 values: an array of 4999 objects with
// three members each, plus the array itself.
std::string BigDocument() {
  std::string s = "[";
  for (int i = 0; i < 4999; ++i) {
    if (i) s += ",";
    s += R"({"name":"s)" + std::to_string(i) + R"( \u00e9","rank":)" + std::to_string(i * 7) +
         R"(,"tags":"rock"})";
  }
  s += "]";
  s.append(262144 - s.size(), ' ');
  return s;
}

void BM_ParseBounded256KiB(benchmark::State& state) {
  const std::string doc = BigDocument();
  for (auto _ : state) {
    auto v = ParseBounded(doc);
    if (!v) state.SkipWithError(v.error().Text().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ParseBounded256KiB);

VisualFrame Frame() {
  VisualFrame f;
  f.Seq = 123456789;
  f.T = 987654;
  f.Rate = 30;
  f.Aspect = 1778;
  f.Live = true;
  f.Loudness = 640;
  f.Peak = 990;
  f.Bass = 700;
  f.Mid = 400;
  f.Treble = 200;
  f.Centroid = 333;
  f.Onset = true;
  f.OnsetStrength = 512;
  for (int i = 0; i < 64; ++i) f.Spectrum[i] = (i * 97) % 1001;
  return f;
}

void BM_EncodeVisualFrame(benchmark::State& state) {
  const VisualFrame f = Frame();
  for (auto _ : state) {
    auto text = EncodeVisualFrame(f);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeVisualFrame);

std::string DrawText() {
  std::string s = R"({"seq":"123456789","background":{"hue":200,"sat":40,"light":10},"shapes":[)";
  for (int i = 0; i < 64; ++i) {
    if (i) s += ",";
    s += R"({"kind":")" + std::string(i % 2 ? "blob" : "circle") + R"(","x":)" +
         std::to_string(i * 150) + R"(,"y":)" + std::to_string(10000 - i * 150) + R"(,"r":)" +
         std::to_string(100 + i) + R"(,"hue":)" + std::to_string(i * 5) +
         R"(,"sat":80,"light":50,"alpha":90,"soft":)" + std::string(i % 2 ? "40" : "0") + "}";
  }
  return s + "]}";
}

// The draw list check alone, on the tree the frame parse already built.
void BM_DrawListFromTree(benchmark::State& state) {
  const Value tree = *ParseBounded(DrawText());
  for (auto _ : state) {
    auto d = DrawListFromTree(tree, 123456789);
    if (!d) state.SkipWithError(d.error().Text().c_str());
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_DrawListFromTree);

// Parsing and checking a draw list of 64 shapes from its text.
void BM_ParseAndCheckDrawList(benchmark::State& state) {
  const std::string text = DrawText();
  for (auto _ : state) {
    auto tree = ParseBounded(text);
    auto d = DrawListFromTree(*tree, 123456789);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_ParseAndCheckDrawList);

}  // namespace
}  // namespace sonavel::pluginruntime
