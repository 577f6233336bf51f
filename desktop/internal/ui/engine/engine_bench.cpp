// One frame of a skin surface: the adapter's snapshot, the filtered
// snapshot, the page selection and ViewSurface of a 512-node page with four
// audio meters, built and laid out by the toolkit's headless harness. The
// data change on every frame, so nothing is served from the filter's cache.
//
// Goal: median under 2 ms and 99th percentile under 4 ms (a frame has 16 ms).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "audioanalysis/analyzer.h"
#include "ui/builtin/builtin.h"
#include "ui/engine/enginetest.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;

std::string Page512() {
  std::string kids =
      R"({"type":"row","id":"meters","height":{"kind":"fixed","value":80},"children":[
      {"type":"widget","id":"vu","widget":"sonavel.audioAnalysis.vu","width":{"kind":"fill","weight":1}},
      {"type":"widget","id":"peak","widget":"sonavel.audioAnalysis.peak","width":{"kind":"fill","weight":1}},
      {"type":"widget","id":"spectrum","widget":"sonavel.audioAnalysis.spectrum","width":{"kind":"fill","weight":2}},
      {"type":"widget","id":"wave","widget":"sonavel.audioAnalysis.waveform","width":{"kind":"fill","weight":2}}]})";
  for (int i = 0; i < 101; ++i) {
    kids +=
        fmt::format(R"(,{{"type":"row","id":"r{0}","gap":4,"when":"surface.width > 100","children":[
        {{"type":"text","id":"t{0}","text":"Row {0}","textStyle":{{"size":12,"color":"token:panel.text"}}}},
        {{"type":"button","id":"b{0}","label":"Go","enabledWhen":"volume.value < 2",
          "onPress":[{{"action":"command","id":"playback.toggle"}}],
          "states":{{"hover":{{"fill":{{"color":"token:control.hover"}}}}}}}},
        {{"type":"slider","id":"s{0}","label":"Level","value":{{"bind":"volume.value"}}}},
        {{"type":"box","id":"x{0}","fill":{{"color":"#20202080"}},"radius":4}}]}})",
                    i);
  }
  return R"({"type":"scroll","id":"scroll","children":[{"type":"column","id":"root","gap":2,"children":[)" +
         kids + "]}]}";
}

void BM_SkinFrame(benchmark::State& state) {
  enginetest::Rig rig;
  builtin::Register(*rig.eng, nullptr, nullptr);
  auto pool = audioanalysis::SnapshotPool::New(8);
  audioanalysis::Measurements m;
  {
    std::vector<float> tone(4096);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(float(i) * 0.13f);
    audioanalysis::Analyzer an(48000);
    an.Measure(tone, m);
  }
  rig.eng->SetAnalysisProvider([&](std::string_view, uint64_t) {
    audioanalysis::Snapshot* s = pool->Acquire();
    if (s) s->ApplyMeasurements(m);
    return audioanalysis::SnapshotPtr(s);
  });
  auto plan = rig.Install(enginetest::Package(
      Page512(), R"(["ui.compose","playback.read","playback.control","analysis.read"])",
      R"({"data":["volume.value","surface.width"],"commands":["playback.toggle"],
          "widgets":["sonavel.audioAnalysis.vu","sonavel.audioAnalysis.peak",
                     "sonavel.audioAnalysis.spectrum","sonavel.audioAnalysis.waveform"]})"));
  if (!plan) {
    state.SkipWithError(plan.error().Text().c_str());
    return;
  }
  testkit::Harness h({.size = {640, 480}});
  std::vector<double> ms;
  int frame = 0;
  for (auto _ : state) {
    rig.SetSurface(640 + (frame++ % 2), 480);  // new data every frame
    const auto start = std::chrono::steady_clock::now();
    h.Build(rig.View());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count());
    h.Advance(std::chrono::milliseconds(16));
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}
BENCHMARK(BM_SkinFrame)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace
}  // namespace sonavel::ui
