// The typed constructors of every diagnostic event. Each takes plain values
// and returns a finished Event for diag::Emit (log.h); a value that is
// empty, out of range or not one of the listed words is left out silently,
// so only well-formed, privacy-safe values reach the log. Constructors
// never fail, never block and may run on any thread.
//
//   diag::Emit(diag::PlayRequest(gen, station.id, diag::NewURL(stream), 0, "panel"));
//   diag::Emit(diag::Fault({.Code = "internal", .Kind = "io", .Component = "library",
//                           .Err = err}));
//   diag::Emit(diag::Retry(gen, attempt, delay, "stall"));
//
// Free texts (error messages, panic messages and stacks) are scrubbed
// (redact.h) to the attribute's cap; addresses enter only as a URL, which
// holds the redacted form. Name-like values must match
// "^[A-Za-z][A-Za-z0-9_.-]{0,63}$" (the token pattern).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "diag/event.h"

namespace sonavel::diag {

// The running build.
struct AppInfo {
  std::string Version;  // semantic version, e.g. "1.4.2-beta.1"
  std::string Channel;  // "stable", "beta"…
  std::string Commit;   // 7 to 40 lower-case hex digits
};

// One display, for the report.
struct DisplayInfo {
  int Width = 0;
  int Height = 0;
  double Scale = 1;
  bool Primary = false;
  bool Internal = false;
};

// The machine. The members after CPUCount are read by the report only.
struct SystemInfo {
  std::string OS;                // "linux"
  std::string OSVersion;         // "12 (bookworm)"
  std::string Arch;              // "amd64", "arm64"
  std::string Locale;            // "en-GB"
  std::string RuntimeVersion;    // RuntimeVersion()
  std::string FrameworkVersion;  // "v2.28.3"
  int64_t CPUCount = 0;
  std::string LinuxDesktop;
  std::vector<DisplayInfo> Displays;
  std::string Country;
  std::string CountrySource;
  std::string Language;
  std::string LanguageSource;
};

// The runtime of this build in the form the events carry: "gc" and the
// compiler's version ("gc12.2.0").
std::string RuntimeVersion();

// One survived failure, as callers everywhere describe it.
struct ErrorInfo {
  std::string Code;  // one of code::…; anything else becomes "internal"
  std::string Kind;  // a short word: "io", "timeout", "panic"…
  int Status = 0;    // HTTP status, 0 when none
  bool Retryable = false;
  int64_t Attempt = 0;
  std::string Component;  // "library", "plugin.shell"…
  base::Error Err;        // its message goes in scrubbed; never for "plugin." components
};

// An address prepared for the log: only its redacted form is kept.
class URL {
 public:
  URL() = default;
  const std::string& Text() const noexcept { return text_; }
  bool IsZero() const noexcept { return text_.empty(); }

 private:
  friend URL NewURL(std::string_view raw);
  std::string text_;
};
// RedactURL of the raw address (redact.h).
URL NewURL(std::string_view raw);

// How the previous run ended: "clean", "unclean" or "crash".
using ExitKind = std::string;
inline constexpr std::string_view kExitClean = "clean";
inline constexpr std::string_view kExitUnclean = "unclean";
inline constexpr std::string_view kExitCrash = "crash";

// "session_start".
Event SessionStart(const AppInfo& app, const SystemInfo& sys);
// "session_end"; reason one of "quit", "logout", "update", "forced".
Event SessionEnd(std::string_view reason);
// "previous_exit"; "info" for a clean exit, else "warn".
Event PreviousExit(std::string_view kind, std::string_view prevSID);
// "play_request"; source one of "panel", "tray", "shortcut", "deeplink", "cli", "media".
Event PlayRequest(uint64_t gen, std::string_view stationID, const URL& url, int64_t candidate,
                  std::string_view source);
// "transition" between player stages ("idle", "connecting", "buffering", "playing",
// "pausedConnected", "pausedDisconnected", "reconnecting", "failed").
Event Transition(uint64_t gen, std::string_view from, std::string_view to, int64_t ms);

struct StreamInfo {
  URL Url;
  int64_t HTTPStatus = 0;
  int64_t Redirects = 0;
  std::string ContentType;  // as received; parameters after ";" are dropped
  std::string Codec;
  int64_t Bitrate = 0;
  int64_t SampleRate = 0;
  int64_t Channels = 0;
  bool ICY = false;
  int64_t Ms = 0;
};
// "stream_open".
Event StreamOpen(uint64_t gen, const StreamInfo& s);

// "error" with a generation, and without (Fault).
Event Error(uint64_t gen, const ErrorInfo& info);
Event Fault(const ErrorInfo& info);
// "retry"; the delay in whole milliseconds.
Event Retry(uint64_t gen, int64_t attempt, std::chrono::nanoseconds delay, std::string_view reason);
// "metadata"; at most 16 distinct valid field names are kept.
Event Metadata(uint64_t gen, int64_t bytes, const std::vector<std::string>& fields,
               std::string_view charset, std::string_view result);

struct AudioCounts {
  uint64_t Underruns = 0;
  uint64_t SilentFrames = 0;
  uint64_t Reads = 0;
  uint64_t MaxReadUs = 0;
  uint64_t RTDropped = 0;
};
// "audio_stats".
Event AudioStats(uint64_t gen, const AudioCounts& c);
// "output_change".
Event OutputChange(std::string_view routeHash, int64_t sampleRate, int64_t channels,
                   std::string_view reason);
// "network".
Event Network(bool online, std::string_view source);
// "power"; state "suspend" or "resume".
Event Power(std::string_view state);
// "catalog"; "info" for "ok" and "up-to-date", else "warn".
Event Catalog(std::string_view revision, std::string_view result);
// "panic"; message and stack are scrubbed to 1024 and 65536 code points.
Event Panic(std::string_view taskName, std::string_view message, std::string_view stack,
            std::string_view signature);
// "report"; action one of "shown", "sent", "saved", "declined", "failed".
Event Report(std::string_view action, std::string_view reportID);
// The writer's own: "log_dropped" and "log_disk_error" with a count.
Event LogDropped(uint64_t count);
Event LogDiskError(uint64_t count);

}  // namespace sonavel::diag
