/*
 * Turns enum values into fixed words, errors into failures, and failure codes into what the user
 * is told and offered. An error goes through classify to get its code, and KindOf and ActionOf
 * look that code up in one table, with a fallback for codes that have no row. The rate functions
 * bound and round the playback speed. The clock functions at the end adapt a clock to the plain
 * functions that timers such as the throttle take.
 */
#include "playback/types.h"

#include <array>
#include <cmath>
#include <random>

#include "decode/decoder.h"
#include "playback/session.h"
#include "streamio/classify.h"
#include "streamio/media/errors.h"

namespace sonavel::playback {

namespace {
// The enum value is the index, so each table must list its words in the order of the enum's
// numbers. A negative value becomes a huge size_t and, like one past the end, gives an empty view.
template <size_t N, class E>
std::string_view Lookup(const std::array<std::string_view, N>& t, E v) {
  auto i = static_cast<size_t>(v);
  return i < N ? t[i] : std::string_view();
}
}  // namespace

std::string_view String(Stage s) {
  static constexpr std::array<std::string_view, 8> t = {
      "idle",         "connecting", "buffering", "playing", "pausedConnected", "pausedDisconnected",
      "reconnecting", "failed"};
  return Lookup(t, s);
}
// Buffering is last here but third among the stages, so the two tables cannot be shared.
std::string_view String(State s) {
  static constexpr std::array<std::string_view, 7> t = {
      "idle", "connecting", "playing", "paused", "reconnecting", "failed", "buffering"};
  return Lookup(t, s);
}
std::string_view String(ErrorKind k) {
  static constexpr std::array<std::string_view, 7> t = {
      "none", "timeout", "network", "forbidden", "notFound", "server", "format"};
  return Lookup(t, k);
}
std::string_view String(Action a) {
  static constexpr std::array<std::string_view, 8> t = {
      "none",        "retry",         "reportProblem", "findSimilar",
      "otherStream", "changeAddress", "checkSystem",   "goLive"};
  return Lookup(t, a);
}
std::string_view String(ContentKind k) {
  static constexpr std::array<std::string_view, 5> t = {"station", "episode", "localTrack",
                                                        "lanTrack", "lanChannel"};
  return Lookup(t, k);
}
std::string_view String(SaveReason r) {
  static constexpr std::array<std::string_view, 9> t = {"",    "tick", "pause", "seek", "switch",
                                                        "end", "stop", "error", "sleep"};
  return Lookup(t, r);
}

const base::Error& UnsupportedEpisodeMedia() {
  // Never destroyed: tasks may still return it while the process exits.
  static const base::Error* const e =
      new base::Error(base::Errorf("{}: {}", ErrUnsupportedEpisodeMedia, decode::ErrCodecMissing));
  return *e;
}

std::string SourceError::Text() const {
  std::string s = "playback: source failed: " + Code;
  // Code "serverError" with Status 503 ends in "serverError (503)"; without a status the text
  // stops after the code.
  if (Status != 0) s += " (" + std::to_string(Status) + ")";
  return s;
}

base::Error MakeSourceError(SourceError e) { return base::Error::Of(std::move(e)); }

failure classify(const base::Error& err) {
  // Tested first and returned whole, so a code chosen at the source wins over anything its cause
  // would be classified as.
  if (const SourceError* s = base::As<SourceError>(err)) {
    return {s->Code, s->Retry, s->Status, s->RetryAfter};
  }
  failure f;
  if (base::Is(err, decode::ErrCodecMissing)) {
    f = {"codecMissing", false};
  } else if (base::Is(err, decode::ErrCorrupt)) {
    f = {"internalDecoderFailure", true};
  } else {
    auto [code, retry] = streamio::Classify(err);
    f = {std::string(code), retry};
  }
  // Adds the status whichever branch chose the code, so a decoder failure that wraps an HTTP error
  // also carries it.
  if (const streamio::media::HTTPError* h = base::As<streamio::media::HTTPError>(err)) {
    f.Status = h->Status;
  }
  return f;
}

namespace {
struct CodeRow {
  std::string_view code;
  ErrorKind kind;
  Action action;
};
// One row feeds both lookups, so a code's kind and action stay together. offlineMode needs its row
// although its kind equals the fallback: without it the action would be a retry.
constexpr CodeRow kCodes[] = {
    {"offlineMode", ErrorKind::kNetwork, Action::kNone},
    {"serverError", ErrorKind::kServer, Action::kRetry},
    {"accessDenied", ErrorKind::kForbidden, Action::kRetry},
    {"codecMissing", ErrorKind::kFormat, Action::kCheckSystem},
    {"invalidInput", ErrorKind::kNotFound, Action::kChangeAddress},
    {"stationRemoved", ErrorKind::kNotFound, Action::kReportProblem},
    {"playlistInvalid", ErrorKind::kFormat, Action::kChangeAddress},
    {"regionUnavailable", ErrorKind::kForbidden, Action::kFindSimilar},
    {"unsupportedFormat", ErrorKind::kFormat, Action::kOtherStream},
    {"connectionTimeout", ErrorKind::kTimeout, Action::kRetry},
    {"outputUnavailable", ErrorKind::kServer, Action::kRetry},
    {"authenticationRequired", ErrorKind::kForbidden, Action::kReportProblem},
    {"internalDecoderFailure", ErrorKind::kFormat, Action::kRetry},
    {"bufferStorageUnavailable", ErrorKind::kFormat, Action::kGoLive},
};
}  // namespace

ErrorKind KindOf(std::string_view code) {
  if (code.empty()) return ErrorKind::kNone;
  for (const CodeRow& r : kCodes) {
    if (r.code == code) return r.kind;
  }
  // A code without a row still counts as a failure: it is shown as a network error, and ActionOf
  // offers a retry.
  return ErrorKind::kNetwork;
}

Action ActionOf(std::string_view code) {
  if (code.empty()) return Action::kNone;
  for (const CodeRow& r : kCodes) {
    if (r.code == code) return r.action;
  }
  return Action::kRetry;
}

double ClampRate(double x) {
  // NaN compares false with both bounds, so std::clamp would pass it through.
  if (std::isnan(x)) return 1.0;
  return std::clamp(x, 0.5, 3.0);
}

double SnapRate(double x) {
  x = ClampRate(x);
  // Presets lie at least 0.5 apart, so at most one can match. 1.07 is 0.07 away from 1.0 and snaps
  // to it; 1.26 matches none and is rounded to 1.3; 4.0 has already been clamped to 3.0.
  for (double p : kSpeedPresets) {
    if (std::abs(x - p) < 0.075) return p;
  }
  return std::round(x * 10) / 10;  // std::round: halves away from zero
}

// ---- clocks ----

AfterFuncType ClockAfterFunc(base::Clock& clock) {
  // The clock is captured by reference here and in ClockNow, so it must outlive the returned
  // functions.
  return [&clock](Duration d, std::function<void()> fn) -> StopFunc {
    base::Timer t = clock.AfterFunc(d, std::move(fn));
    return [t]() mutable { return t.Stop(); };
  };
}

std::function<Instant()> ClockNow(base::Clock& clock) {
  return [&clock] { return Instant{clock.Now(), clock.Monotonic()}; };
}

}  // namespace sonavel::playback
