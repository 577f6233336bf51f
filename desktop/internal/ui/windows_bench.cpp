// Frames of the small windows on the headless harness, built and painted:
// the equalizer (goal: under 4 ms at 1×, 8 ms at 2×), and the report window
// holding a 2,000-event report (goal: under 8 ms a frame, 16 ms for the
// frame after a note keystroke changes the report's bytes).
#include <benchmark/benchmark.h>

#include "framework/testkit/harness.h"
#include "ui/equalizer.h"
#include "ui/report.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;

struct eqNone : EQCommands {
  void AssignStation(const std::string&, const std::string&) override {}
  void ClearStation(const std::string&) override {}
  void Delete(const std::string&) override {}
  void Rename(const std::string&, const std::string&) override {}
  void SaveAs(const std::string&) override {}
  void SelectPreset(const std::string&) override {}
  void SetAuto(bool) override {}
  void SetBand(int, float) override {}
  void SetEnabled(bool) override {}
};

void BM_EqualizerFrame(benchmark::State& state) {
  float scale = float(state.range(0));
  testkit::Harness h({.size = {540, 384}, .scale = scale});
  eqNone cmd;
  EQModel m;
  m.State = {"rock", true, false};
  m.Settings = {-2, 5, 4, 2, 0, -1, 1, 3, 4.5f};
  m.Presets = {{"flat", "Flat", false, {}}, {"rock", "Rock", false, {}}};
  m.Station = "Radio One";
  m.StationID = "s1";
  Equalizer eq([&] { return m; }, &cmd);
  int i = 0;
  for (auto _ : state) {
    m.Settings[1] = float(i++ % 48) / 2 - 12;  // a band moves every frame
    h.Build([&](framework::ui::Ctx& c) { eq.View(c); });
    benchmark::DoNotOptimize(h.Render());
  }
}
BENCHMARK(BM_EqualizerFrame)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

std::shared_ptr<const std::string> report(int events, const std::string& note) {
  std::string s = "{\"note\": \"" + note + "\", \"events\": [\n";
  for (int i = 0; i < events; ++i)
    s += "  {\"t\": \"2026-12-18T05:" + std::to_string(10 + i / 60 % 50) + ":" +
         std::to_string(10 + i % 50) +
         "Z\", \"kind\": \"error\", \"op\": \"playback.open\", \"code\": \"timeout\"},\n";
  s += "]}\n";
  return std::make_shared<const std::string>(std::move(s));
}

struct reportNone : ReportCommands {
  void Cancel() override {}
  void SaveToFile() override {}
  void Send() override {}
  void SetNote(const std::string&) override {}
  void SetStationAddresses(bool) override {}
};

// Argument 1: every frame follows a note keystroke (new bytes).
void BM_ReportFrame2000(benchmark::State& state) {
  const bool typing = state.range(0) != 0;
  testkit::Harness h({.size = {520, 560}});
  reportNone cmd;
  ReportModel m;
  m.Phase = kReportReady;
  m.Report = report(2000, "");
  m.Size = int64_t(m.Report->size());
  m.Events = 2000;
  m.UploadAvailable = m.CanSend = m.CanSave = true;
  Report view([&] { return m; }, &cmd);
  auto build = [&] { h.Build([&](framework::ui::Ctx& c) { view.View(c); }); };
  build();
  int i = 0;
  for (auto _ : state) {
    if (typing) {
      state.PauseTiming();
      m.Note += char('a' + i++ % 26);
      m.Report = report(2000, m.Note);
      state.ResumeTiming();
    }
    build();
    benchmark::DoNotOptimize(h.Render());
  }
  state.counters["conversions"] = double(view.conversions());
}
BENCHMARK(BM_ReportFrame2000)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace sonavel::ui
