// Test stand-ins of the plugin windows: a scripted video engine, with and
// without a rate.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ui/plugin_video.h"

namespace sonavel::ui {

// The test and the engine share this state through a shared_ptr, so a test can script the answers
// and still read `calls` after the controller has destroyed its engine.
struct scripted {
  bool failed = false, ended = false, playing = false, ready = true, closed = false;
  VideoDuration pos{}, dur{};
  double volume = 1, rate = 1;
  std::vector<std::string> calls;
};

class fakeEngine : public VideoEngine {
 public:
  explicit fakeEngine(std::shared_ptr<scripted> s) : s_(std::move(s)) {}
  void Close() override { s_->closed = true, s_->calls.push_back("close"); }
  VideoDuration Duration() override { return s_->dur; }
  bool Ended() override { return s_->ended; }
  bool Failed() override { return s_->failed; }
  void Pause() override { s_->playing = false, s_->calls.push_back("pause"); }
  void Play() override { s_->playing = true, s_->calls.push_back("play"); }
  bool Playing() override { return s_->playing; }
  VideoDuration Position() override { return s_->pos; }
  bool Ready() override { return s_->ready; }
  // The position jumps at once, without a delay as in a real player. The log holds whole seconds,
  // cut off: 1.5 s is written as "seek 1".
  void Seek(VideoDuration p) override {
    s_->pos = p;
    s_->calls.push_back(
        "seek " + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(p).count()));
  }
  void SetVolume(double v) override { s_->volume = v; }
  std::shared_ptr<const framework::ui::VideoSurface> Surface() override { return nullptr; }
  double Volume() override { return s_->volume; }

 protected:
  std::shared_ptr<scripted> s_;
};
// The controller finds a rate by dynamic_cast to VideoRateEngine, which succeeds here and fails on
// a plain fakeEngine.
class rateEngine : public fakeEngine, public VideoRateEngine {
 public:
  using fakeEngine::fakeEngine;
  double Rate() override { return s_->rate; }
  void SetRate(double r) override {
    s_->rate = r;
    // std::to_string writes six decimals, so a rate of 1.5 is logged as "rate 1.500000".
    s_->calls.push_back("rate " + std::to_string(r));
  }
};

}  // namespace sonavel::ui
