// A scripted decoder for the tests of this folder.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "decode/decoder.h"

namespace sonavel::audioout::testing {

// Hands out scripted reads in order; when the script is used up it waits
// until more is added or it is closed (as a network stream would).
class ScriptDecoder final : public decode::PCMDecoder {
 public:
  struct Step {
    std::vector<float> samples;
    base::Error err;
    decode::Format next{};  // the format from this step on, when set
  };
  explicit ScriptDecoder(decode::Format f) : f_(f) {}

  void Add(Step s) {
    std::scoped_lock lock(mu_);
    steps_.push_back(std::move(s));
    cv_.notify_all();
  }
  // Wakes a waiting Read with nothing (no samples, no error).
  void Nudge() {
    std::scoped_lock lock(mu_);
    nudged_ = true;
    cv_.notify_all();
  }
  // What closing the input under a decoder does: a waiting Read returns.
  void Hangup() {
    std::scoped_lock lock(mu_);
    hungUp_ = true;
    cv_.notify_all();
  }
  int Reads() const {
    std::scoped_lock lock(mu_);
    return reads_;
  }

  base::Error Close() override {
    std::scoped_lock lock(mu_);
    closed_ = true;
    ++closes;
    cv_.notify_all();
    return {};
  }
  decode::Format Format() const override {
    std::scoped_lock lock(mu_);
    return f_;
  }
  base::io::ReadResult Read(std::span<float> buf) override {
    std::unique_lock lock(mu_);
    ++reads_;
    cv_.wait(lock, [&] { return !steps_.empty() || closed_ || nudged_ || hungUp_; });
    nudged_ = false;
    if (closed_ || hungUp_) return {0, base::io::ErrClosedPipe};
    if (steps_.empty()) return {};
    Step& s = steps_.front();
    size_t n = std::min(buf.size(), s.samples.size());
    std::copy_n(s.samples.begin(), n, buf.begin());
    s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<long>(n));
    if (!s.samples.empty()) return {n, {}};
    base::Error err = s.err;
    if (s.next.SampleRate) f_ = s.next;
    steps_.pop_front();
    return {n, err};
  }
  int closes = 0;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Step> steps_;
  decode::Format f_;
  bool closed_ = false, nudged_ = false, hungUp_ = false;
  int reads_ = 0;
};

// An input whose Close hangs up a script decoder.
class HangupInput final : public base::io::Closer {
 public:
  explicit HangupInput(ScriptDecoder* d) : d_(d) {}
  base::Error Close() override {
    d_->Hangup();
    return {};
  }

 private:
  ScriptDecoder* d_;
};

// Interleaved stereo samples whose value tells their frame: frame i holds
// (i, -i) scaled into range.
inline std::vector<float> Ramp(size_t from, size_t frames, int channels = 2) {
  std::vector<float> v(frames * static_cast<size_t>(channels));
  for (size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      float x = static_cast<float>(from + i) * 1e-6f;
      v[i * static_cast<size_t>(channels) + static_cast<size_t>(c)] = c == 0 ? x : -x;
    }
  }
  return v;
}

}  // namespace sonavel::audioout::testing
