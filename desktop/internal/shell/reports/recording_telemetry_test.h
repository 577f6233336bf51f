// A Telemetry that records every call as one line of text, for the tests
// of the tracker and the usage events.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/reports/telemetry.h"

namespace sonavel::shell::testutil {

inline std::string RefText(const StationRef& r) {
  return r.Kind() == "catalog" ? fmt::format("{}:{}", r.ID(), r.Name()) : "custom";
}

class RecordingTelemetry final : public Telemetry {
 public:
  std::vector<std::string> Calls() {
    std::scoped_lock l(mu_);
    return calls_;
  }
  void Clear() {
    std::scoped_lock l(mu_);
    calls_.clear();
  }
  void AccountSignedIn() override { add("signed_in"); }
  void AccountSignedOut() override { add("signed_out"); }
  void AppOpened() override { add("app_opened"); }
  void ClearAccount() override { add("clear_account"); }
  void FavoriteChanged(bool added, const StationRef& s) override {
    add(fmt::format("favorite {} {}", added, RefText(s)));
  }
  void FeatureUsed(std::string_view f) override { add(fmt::format("feature {}", f)); }
  void PlaybackFailed(std::string_view code, const StationRef& s) override {
    add(fmt::format("failed {} {}", code, RefText(s)));
  }
  void PlaybackStarted(const StationRef& s, std::string_view genre) override {
    add(fmt::format("started {} [{}]", RefText(s), genre));
  }
  void PlaybackStopped(const StationRef& s, int64_t secs, std::string_view reason) override {
    add(fmt::format("stopped {} {} {}", RefText(s), secs, reason));
  }
  void SearchPerformed(std::string_view q, int64_t n) override {
    add(fmt::format("search {} {}", q, n));
  }
  void SetAccount(std::string_view code) override { add(fmt::format("set_account {}", code)); }
  void SetConsent(bool on) override { add(fmt::format("consent {}", on)); }
  void SettingChanged(std::string_view name) override { add(fmt::format("setting {}", name)); }
  void TrackChanged(const StationRef& s, std::string_view title, std::string_view artist) override {
    add(fmt::format("track {} {} - {}", RefText(s), artist, title));
  }

 private:
  void add(std::string s) {
    std::scoped_lock l(mu_);
    calls_.push_back(std::move(s));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace sonavel::shell::testutil
