// The words that the player and its callers share: the stage machine's
// stages and the states the UI shows, error kinds and the actions offered,
// the classification of any failure into a stream error code, the records of
// what plays, and the playback `Snapshot`.
//
//   playback::Snapshot s = coordinator.Snapshot();
//   ui.Show(String(s.State), s.Title, String(s.Err), String(s.Action));
//   if (s.State == playback::State::kFailed && s.Action == playback::Action::kRetry) ...
//
//   playback::failure f = playback::classify(err);       // {Code, Retry, Status, RetryAfter}
//   return base::Error::Of(playback::SourceError{.Code = "serverError", .Status = 503});
//
// Durations are signed 64-bit nanosecond counts (base::Duration); generations
// are unsigned 64-bit. Every type here is a plain value, copied freely; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "dsp/eq.h"

namespace sonavel::playback {

using base::Duration;

// ---- errors tested by identity ----

// A generation-checked command whose generation is not the current one.
inline const base::ErrorId ErrStaleGeneration{"playback: stale generation"};
// A seek of content that cannot seek now.
inline const base::ErrorId ErrNotSeekable{"playback: not seekable"};
// RestoreAt without a prepared station to replace.
inline const base::ErrorId ErrNoRestoredStation{"playback: no restored station"};
// The user refused a custom station on the local network (ends in idle).
inline const base::ErrorId ErrLocalNotConfirmed{"playback: local network station not confirmed"};
// The admission test refused the station.
inline const base::ErrorId ErrNotAvailable{"playback: the station is not available"};

// The content cannot be decoded here (no episode opener, no decoder for its
// codec). Met as UnsupportedEpisodeMedia().
inline const base::ErrorId ErrUnsupportedEpisodeMedia{"playback: unsupported episode media"};
// "playback: unsupported episode media: decode: codec_missing": both
// ErrUnsupportedEpisodeMedia and decode::ErrCodecMissing test true on it.
const base::Error& UnsupportedEpisodeMedia();

// ---- enumerations (text forms by value) ----

// The coordinator's internal stage.
enum class Stage : int {
  kIdle = 0,
  kConnecting = 1,
  kBuffering = 2,
  kPlaying = 3,
  kPausedConnected = 4,
  kPausedDisconnected = 5,
  kReconnecting = 6,
  kFailed = 7,
};
// What the UI shows. Note that kBuffering (6) comes after kFailed.
enum class State : int {
  kIdle = 0,
  kConnecting = 1,
  kPlaying = 2,
  kPaused = 3,
  kReconnecting = 4,
  kFailed = 5,
  kBuffering = 6,
};
enum class ErrorKind : int {
  kNone = 0,
  kTimeout = 1,
  kNetwork = 2,
  kForbidden = 3,
  kNotFound = 4,
  kServer = 5,
  kFormat = 6,
};
enum class Action : int {
  kNone = 0,
  kRetry = 1,
  kReportProblem = 2,
  kFindSimilar = 3,
  kOtherStream = 4,
  kChangeAddress = 5,
  kCheckSystem = 6,
  kGoLive = 7,
};
enum class ContentKind : int {
  kStation = 0,
  kEpisode = 1,
  kLocalTrack = 2,
  kLanTrack = 3,
  kLanChannel = 4,
};
// Why an episode position was saved.
enum class SaveReason : int {
  kNone = 0,
  kTick = 1,
  kPause = 2,
  kSeek = 3,
  kSwitch = 4,
  kEnd = 5,
  kStop = 6,
  kError = 7,
  kSleep = 8,
};
// What the system monitor reports.
enum class SystemEvent : int {
  kSystemSleep = 1,
  kSystemWake = 2,
  kNetworkUp = 3,
  kNetworkDown = 4,
  kNetworkChanged = 5,
};

// "idle", "connecting", "buffering", "playing", "pausedConnected",
// "pausedDisconnected", "reconnecting", "failed".
std::string_view String(Stage s);
// "idle", "connecting", "playing", "paused", "reconnecting", "failed", "buffering".
std::string_view String(State s);
// "none", "timeout", "network", "forbidden", "notFound", "server", "format".
std::string_view String(ErrorKind k);
// "none", "retry", "reportProblem", "findSimilar", "otherStream",
// "changeAddress", "checkSystem", "goLive".
std::string_view String(Action a);
// "station", "episode", "localTrack", "lanTrack", "lanChannel".
std::string_view String(ContentKind k);
// "", "tick", "pause", "seek", "switch", "end", "stop", "error", "sleep".
std::string_view String(SaveReason r);

// ---- failures ----

// The last failure of the coordinator, and what `classify` gives.
struct failure {
  std::string Code;  // a stream error code; empty means no failure
  bool Retry = false;
  int Status = 0;                // HTTP status, 0 when none
  base::Duration RetryAfter{0};  // the server's requested wait, 0 when none
  friend bool operator==(const failure&, const failure&) = default;
};

// An error that carries a stream error code through pipelines and callbacks.
// Text: "playback: source failed: <code>" and " (<status>)" when Status is
// not 0. Wrapped as a structured value: base::As<SourceError>(err).
struct SourceError {
  std::string Code;
  int Status = 0;
  bool Retry = false;
  base::Duration RetryAfter{0};
  base::Error Err;  // the cause, may be empty

  std::string Text() const;
  base::Error Unwrap() const { return Err; }
};
// The SourceError as an Error.
base::Error MakeSourceError(SourceError e);

// The one way an error becomes a failure: a wrapped SourceError gives its
// fields; decode's codec-missing error "codecMissing" (no retry); decode's
// corrupt-data error "internalDecoderFailure" (retry); otherwise stream
// input's classification. Except for a SourceError, Status comes from the
// stream layer's HTTP error when one is wrapped.
failure classify(const base::Error& err);

// The error kind and the action of a code (exact, case-sensitive).
ErrorKind KindOf(std::string_view code);
Action ActionOf(std::string_view code);

// ---- what plays ----

struct StreamFacts {
  std::string Codec;        // "mp3"
  std::string ContentType;  // "audio/mpeg"
  // kbit/s: what the server announced, else what the audio frames carry
  // (MP3); 0 when unknown. Stations only.
  int64_t Bitrate = 0;
  friend bool operator==(const StreamFacts&, const StreamFacts&) = default;
};

struct EpisodeInfo {
  std::string Key, Title, Show;
  friend bool operator==(const EpisodeInfo&, const EpisodeInfo&) = default;
};

// A track of a LAN music server.
struct TrackInfo {
  std::string ID;  // "tr_…"
  std::string Title, Artist, Album;
  std::string AlbumID;
  std::string Codec;
  base::Duration Duration{0};  // 0 when unknown
  std::optional<dsp::ReplayGain> Gain;
  std::string Unsupported;  // empty when playable, else a short reason
  friend bool operator==(const TrackInfo& a, const TrackInfo& b) {
    return a.ID == b.ID && a.Title == b.Title && a.Artist == b.Artist && a.Album == b.Album &&
           a.AlbumID == b.AlbumID && a.Codec == b.Codec && a.Duration == b.Duration &&
           a.Unsupported == b.Unsupported && a.Gain.has_value() == b.Gain.has_value();
  }
};

// A LAN channel as the snapshot shows it.
struct ChannelInfo {
  std::string ID;  // "ch_…"
  std::string Name;
  std::string Mode;
  std::vector<TrackInfo> Next;
  base::Duration ClockOffset{0};  // the server's clock minus the local clock
  friend bool operator==(const ChannelInfo&, const ChannelInfo&) = default;
};

// A podcast episode to play.
struct Episode {
  std::string Key;  // the stable key positions are saved under
  std::string Title, Show;
  std::string URL;             // the enclosure address
  std::string File;            // a downloaded file, played instead of URL when set
  base::Duration Duration{0};  // from the feed; 0 when unknown
};

// One saved episode position.
struct EpisodePosition {
  std::string Key;
  base::Duration Position{0};
  base::Duration Duration{0};
  bool Ended = false;
  bool SleepStop = false;
  SaveReason Reason = SaveReason::kNone;
  uint64_t Gen = 0;
  uint64_t Seq = 0;  // 1 for the first save of a coordinator, never reset
};

// The playback state as one value.
struct Snapshot {
  uint64_t Gen = 0;
  playback::State State = State::kIdle;
  playback::Stage Stage = Stage::kIdle;
  std::string StationID;
  bool Local = false;
  std::string Title;
  ContentKind Kind = ContentKind::kStation;
  EpisodeInfo Episode;
  ChannelInfo Channel;
  TrackInfo Track;
  double Rate = 1.0;
  bool Seekable = false;
  bool SleepAtEnd = false;
  ErrorKind Err = ErrorKind::kNone;
  std::string Code;
  int Status = 0;
  playback::Action Action = Action::kNone;
  int Attempt = 0;
  base::Duration RetryIn{0};
  bool WaitingForNetwork = false;
  double Volume = 1.0;
  base::Duration Delay{0};
  base::Duration SleepIn{0};
  base::Duration Position{0};
  base::Duration Duration{0};
  StreamFacts Stream;
};

// ---- speed ----

// The preset speeds the player views show, in order.
inline constexpr double kSpeedPresets[] = {0.5, 1.0, 1.5, 2.0, 3.0};
// The speed control's rounding: NaN → 1.0; clamped to 0.5 … 3.0; the first
// preset within 0.075; else rounded to one decimal, halves away from zero.
double SnapRate(double x);
// NaN → 1.0, clamped to 0.5 … 3.0 (no snapping).
double ClampRate(double x);

}  // namespace sonavel::playback
