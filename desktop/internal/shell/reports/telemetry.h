// Playback telemetry: the shell's one port to the usage analytics client
// (`Telemetry`) and the tracker that turns playback snapshots and
// recognised track titles into started, stopped, failed and track events.
//
//   PlaybackTracker tracker(telemetry, [&](std::string_view id) {
//     return currentStationInfo(id); }, clock);
//   tracker.Observe(snapshot);           // the shell's update pass
//   tracker.Track(track);                // the now-playing track callback
//   tracker.ArmSleep(30min);             // the sleep-timer command
//   tracker.Hint("system");              // the system monitor, on sleep
//   tracker.Quit();                      // the quit sequence
//
// Local content (local music, LAN items) is never reported; a custom
// station is reported with a custom reference and never with track titles.
//
// Threads: every operation of PlaybackTracker from any thread; one mutex
// guards the tracker, and events go out under it (the analytics client only
// queues them).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/client.h"
#include "base/clock.h"
#include "catalog/station.h"
#include "metadata/tracker.h"
#include "playback/types.h"

namespace sonavel::shell {

using analytics::StationRef;

// The usage events of the shell. The analytics client implements it
// (`AnalyticsTelemetry`); tests record the calls.
class Telemetry {
 public:
  virtual ~Telemetry() = default;
  virtual void AccountSignedIn() = 0;
  virtual void AccountSignedOut() = 0;
  virtual void AppOpened() = 0;
  virtual void ClearAccount() = 0;
  virtual void FavoriteChanged(bool added, const StationRef& station) = 0;
  virtual void FeatureUsed(std::string_view feature) = 0;
  virtual void PlaybackFailed(std::string_view code, const StationRef& station) = 0;
  virtual void PlaybackStarted(const StationRef& station, std::string_view genre) = 0;
  virtual void PlaybackStopped(const StationRef& station, int64_t seconds,
                               std::string_view reason) = 0;
  virtual void SearchPerformed(std::string_view query, int64_t count) = 0;
  virtual void SetAccount(std::string_view code) = 0;
  virtual void SetConsent(bool on) = 0;
  virtual void SettingChanged(std::string_view name) = 0;
  virtual void TrackChanged(const StationRef& station, std::string_view title,
                            std::string_view artist) = 0;
};

// The analytics client behind the port. `client` must not be null.
std::shared_ptr<Telemetry> AnalyticsTelemetry(std::shared_ptr<analytics::Client> client);

// What events say about a station.
struct StationInfo {
  StationRef ref;
  std::string genre;  // a reportable genre identifier, or empty
  std::string name;   // the display name
};

// A custom station ("cs" ID): found with an empty reference and genre. A
// catalog station ("st_…", an "st" ID): a catalog reference and the first of
// its genre identifiers the analytics service accepts. Anything else: none.
std::optional<StationInfo> stationInfoFor(const catalog::Station& station);

// Finds the station of a station ID for the tracker.
using StationResolver = std::function<std::optional<StationInfo>(std::string_view stationID)>;

// The stop reasons of "playback_stopped".
inline constexpr std::string_view kStopSwitch = "station_switch";
inline constexpr std::string_view kStopSleepTimer = "sleep_timer";
inline constexpr std::string_view kStopUser = "user_stop";
inline constexpr std::string_view kStopFailure = "failure";
inline constexpr std::string_view kStopQuit = "app_quit";

class PlaybackTracker {
 public:
  // `t` may be null (the tracker then does nothing); `clock` must outlive
  // the tracker.
  PlaybackTracker(std::shared_ptr<Telemetry> t, StationResolver resolve, base::Clock& clock);

  // One playback snapshot; may send started, stopped or failed events.
  void Observe(const playback::Snapshot& s);
  // A newly recognised track; sent at once while playing, else held until
  // playback starts.
  void Track(const metadata::Track& t);
  // A positive duration arms the sleep mark at now + d; otherwise clears it.
  void ArmSleep(base::Duration d);
  // A stop reason offered by the system ("system" on system sleep).
  void Hint(std::string_view reason);
  // Sends the running playback's stop with "app_quit"; nothing afterwards.
  void Quit();

 private:
  std::string stopReasonLocked(base::WallTime now);
  void stopLocked(base::WallTime now, std::string_view reason);
  void closeSegmentLocked(base::WallTime now);
  void sendTrackLocked(const metadata::Track& t);

  const std::shared_ptr<Telemetry> t_;  // immutable
  const StationResolver resolve_;       // immutable
  base::Clock& clock_;

  std::mutex mu_;  // guards every field below
  uint64_t gen_ = 0;
  std::string station_;
  std::optional<metadata::Track> pending_;
  StationInfo info_;
  bool resolved_ = false;
  bool skip_ = false;
  bool active_ = false;
  bool segment_ = false;
  base::WallTime since_{};
  base::Duration played_{0};
  uint64_t failedGen_ = 0;
  std::string lastKey_;
  bool quit_ = false;
  base::WallTime sleepAt_{};
  bool sleepArmed_ = false;
  std::string hint_;
  base::WallTime hintAt_{};
};

}  // namespace sonavel::shell
