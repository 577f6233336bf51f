// A player that plays nothing, for benchmarks and tests where only the App
// around it matters: commands are dropped and Snapshot answers `snap`, which
// the owner sets before the App reads it.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"

namespace sonavel::app {

class IdlePlayer final : public Player {
 public:
  explicit IdlePlayer(playback::Snapshot s = {}) : snap(std::move(s)) {}
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return nullptr; }
  void Close() override {}
  void Pause() override {}
  void Play(const std::string&, const std::string&) override {}
  void Resume() override {}
  void SetVolume(double) override {}
  playback::Snapshot Snapshot() override { return snap; }
  void Stop() override {}

  playback::Snapshot snap;
};

}  // namespace sonavel::app
