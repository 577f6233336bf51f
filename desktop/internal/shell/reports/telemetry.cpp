/*
 * Turns playback snapshots and track titles into analytics events. Observe drives a small state
 * machine for each generation: it resolves the station, sends a start on the first playing
 * snapshot, adds up the time heard in segments, and sends one stop when playback ends. Track,
 * ArmSleep and Hint feed it titles and stop reasons under the same mutex, and methods ending in
 * Locked expect that mutex to be held.
 */
#include "shell/reports/telemetry.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "analytics/validate.h"
#include "contracts/flakeid/flakeid.h"
#include "metadata/text/text.h"

namespace sonavel::shell {
namespace {

namespace flakeid = contracts::flakeid;
using std::chrono::seconds;

constexpr int64_t kMaxStoppedSeconds = 86400;
constexpr seconds kSleepBefore{2};
constexpr seconds kSleepAfter{10};
constexpr seconds kHintAge{30};

// Forwards each call unchanged to the client, which it shares ownership of.
class ClientTelemetry final : public Telemetry {
 public:
  explicit ClientTelemetry(std::shared_ptr<analytics::Client> c) : c_(std::move(c)) {}
  void AccountSignedIn() override { c_->AccountSignedIn(); }
  void AccountSignedOut() override { c_->AccountSignedOut(); }
  void AppOpened() override { c_->AppOpened(); }
  void ClearAccount() override { c_->ClearAccount(); }
  void FavoriteChanged(bool added, const StationRef& s) override { c_->FavoriteChanged(added, s); }
  void FeatureUsed(std::string_view f) override { c_->FeatureUsed(f); }
  void PlaybackFailed(std::string_view code, const StationRef& s) override {
    c_->PlaybackFailed(code, s);
  }
  void PlaybackStarted(const StationRef& s, std::string_view genre) override {
    c_->PlaybackStarted(s, genre);
  }
  void PlaybackStopped(const StationRef& s, int64_t secs, std::string_view reason) override {
    c_->PlaybackStopped(s, secs, reason);
  }
  void SearchPerformed(std::string_view q, int64_t n) override { c_->SearchPerformed(q, n); }
  void SetAccount(std::string_view code) override { c_->SetAccount(code); }
  void SetConsent(bool on) override { c_->SetConsent(on); }
  void SettingChanged(std::string_view name) override { c_->SettingChanged(name); }
  void TrackChanged(const StationRef& s, std::string_view title, std::string_view artist) override {
    c_->TrackChanged(s, title, artist);
  }

 private:
  std::shared_ptr<analytics::Client> c_;
};

}  // namespace

std::shared_ptr<Telemetry> AnalyticsTelemetry(std::shared_ptr<analytics::Client> client) {
  return std::make_shared<ClientTelemetry>(std::move(client));
}

std::optional<StationInfo> stationInfoFor(const catalog::Station& station) {
  // Custom stations keep an empty reference; only the display name is filled in.
  if (flakeid::Valid("cs", station.ID)) return StationInfo{{}, "", station.Name};
  if (!station.ID.starts_with("st_") || !flakeid::Valid("st", station.ID)) return std::nullopt;
  StationInfo info{analytics::CatalogStation(station.ID, station.Name), "", station.Name};
  // The first accepted genre wins, and the genre stays empty if none is accepted.
  for (const std::string& g : station.GenreIDs) {
    if (analytics::ReportableGenre(g)) {
      info.genre = g;
      break;
    }
  }
  return info;
}

PlaybackTracker::PlaybackTracker(std::shared_ptr<Telemetry> t, StationResolver resolve,
                                 base::Clock& clock)
    : t_(std::move(t)), resolve_(std::move(resolve)), clock_(clock) {}

void PlaybackTracker::Observe(const playback::Snapshot& s) {
  if (!t_ || s.Gen == 0) return;
  std::scoped_lock lock(mu_);
  // Snapshots of an earlier generation can arrive late and must not disturb the current one.
  if (quit_ || s.Gen < gen_) return;
  const base::WallTime now = clock_.Now();
  if (s.Gen > gen_) {
    // Must come before info_ is reset, because the stop event still names the previous station.
    stopLocked(now, kStopSwitch);
    gen_ = s.Gen;
    station_ = s.StationID;
    info_ = {};
    resolved_ = false;
    skip_ = s.Local;
    lastKey_.clear();
    pending_.reset();
  }
  // Once a snapshot is marked local, the rest of its generation stays unreported.
  if (s.Local) skip_ = true;
  if (skip_) return;
  if (!resolved_) {
    std::optional<StationInfo> info = resolve_ ? resolve_(s.StationID) : std::nullopt;
    // Not yet known (the model may not hold the station yet): the next
    // snapshot tries again.
    if (!info) return;
    info_ = std::move(*info);
    resolved_ = true;
  }
  switch (s.State) {
    case playback::State::kIdle:
    case playback::State::kPaused:
      stopLocked(now, stopReasonLocked(now));
      break;
    case playback::State::kConnecting:
    case playback::State::kReconnecting:
      // Only the clock stops here; active_ stays set, so a reconnect goes on with the same
      // playback and sends no second start.
      closeSegmentLocked(now);
      break;
    case playback::State::kPlaying:
      if (!active_) {
        active_ = true;
        played_ = base::Duration{0};
        t_->PlaybackStarted(info_.ref, info_.genre);
        // A title that came before playback is sent after the start event, so the start comes
        // first.
        if (pending_) {
          metadata::Track held = std::move(*pending_);
          pending_.reset();
          sendTrackLocked(held);
        }
      }
      if (!segment_) {
        segment_ = true;
        since_ = now;
      }
      break;
    case playback::State::kFailed:
      // Cancelling and offline mode are not reported as failures, and failedGen_ limits the event
      // to one per generation even if the failed snapshot repeats.
      if (!s.Code.empty() && s.Code != "canceled" && s.Code != "offlineMode" &&
          s.Gen != failedGen_) {
        failedGen_ = s.Gen;
        t_->PlaybackFailed(s.Code, info_.ref);
      }
      // Offline mode sends no failure event, yet a running playback still stops with "failure".
      stopLocked(now, s.Code == "canceled" ? kStopUser : kStopFailure);
      break;
    // Leaves an open segment running, so buffering during playback counts as time heard.
    case playback::State::kBuffering:
      break;
  }
}

void PlaybackTracker::closeSegmentLocked(base::WallTime now) {
  if (!segment_) return;
  // A wall clock can be set back, which would make the difference negative; such a segment counts
  // as zero.
  played_ += std::max(base::Duration{0}, std::chrono::duration_cast<base::Duration>(now - since_));
  segment_ = false;
}

void PlaybackTracker::stopLocked(base::WallTime now, std::string_view reason) {
  if (!active_) return;
  closeSegmentLocked(now);
  active_ = false;
  // Playing 10 s, reconnecting for 5 s and playing 20.7 s adds up to 30.7 s and is sent as 30.
  // Longer playbacks are capped at 86400.
  const int64_t secs =
      std::min(kMaxStoppedSeconds, std::chrono::duration_cast<seconds>(played_).count());
  t_->PlaybackStopped(info_.ref, secs, reason);
}

std::string PlaybackTracker::stopReasonLocked(base::WallTime now) {
  // Both ends are excluded: with the mark at 100 s, a stop counts as the sleep timer's after 98 s
  // and before 110 s. A match uses up the mark, so it explains one stop only.
  if (sleepArmed_ && now > sleepAt_ - kSleepBefore && now < sleepAt_ + kSleepAfter) {
    sleepArmed_ = false;
    sleepAt_ = {};
    return std::string(kStopSleepTimer);
  }
  // A stale hint stays and keeps being ignored.
  if (hint_.empty() || now - hintAt_ > kHintAge) return std::string(kStopUser);
  // Taking the hint empties it, so the next stop does not inherit the reason. A hint exactly 30 s
  // old is still accepted.
  return std::exchange(hint_, std::string());
}

void PlaybackTracker::Track(const metadata::Track& t) {
  if (!t_) return;
  std::scoped_lock lock(mu_);
  // The title must belong to the generation and station last observed; one that arrives before its
  // first snapshot is dropped.
  if (quit_ || skip_ || t.Generation == 0 || t.Generation != gen_ || t.StationID != station_) {
    return;
  }
  if (t.Kind != metadata::text::Kind::kTrack || t.Artist.empty() || t.Title.empty()) return;
  if (active_) {
    sendTrackLocked(t);
  } else {
    // A later title replaces the held one, so at most one is sent when playback starts.
    pending_ = t;
  }
}

void PlaybackTracker::sendTrackLocked(const metadata::Track& t) {
  if (!resolved_ || info_.ref.Kind() != "catalog") return;
  // Drops repeats of the last title sent. Observe clears the key for a new generation, so the same
  // song can be reported again there.
  if (t.Key == lastKey_) return;
  lastKey_ = t.Key;
  t_->TrackChanged(info_.ref, t.Title, t.Artist);
}

void PlaybackTracker::ArmSleep(base::Duration d) {
  std::scoped_lock lock(mu_);
  if (d > base::Duration{0}) {
    // Replaces any earlier mark, measured on the same clock that Observe compares it with.
    sleepAt_ = clock_.Now() + std::chrono::duration_cast<base::WallTime::duration>(d);
    sleepArmed_ = true;
  } else {
    sleepAt_ = {};
    sleepArmed_ = false;
  }
}

void PlaybackTracker::Hint(std::string_view reason) {
  std::scoped_lock lock(mu_);
  hint_ = std::string(reason);
  hintAt_ = clock_.Now();
}

void PlaybackTracker::Quit() {
  if (!t_) return;
  std::scoped_lock lock(mu_);
  if (quit_) return;
  // The stop goes out before quit_ is set, and a second call returns above without sending
  // another.
  stopLocked(clock_.Now(), kStopQuit);
  quit_ = true;
}

}  // namespace sonavel::shell
