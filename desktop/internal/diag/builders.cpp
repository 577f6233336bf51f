/*
 * Turns facts about the app into diagnostic Event records. A public function names the event,
 * picks its level and chains appenders on a builder, which vets values by pattern, word list or
 * range, scrubs free text and finally moves the Event out. A value that fails such a check is left
 * out while the event is still returned, so whoever reads the events must cope with absent keys.
 * Error, catalog and counter events go through shared helpers, which keep their levels and keys
 * alike.
 */
#include "diag/builders.h"

#include <algorithm>
#include <initializer_list>
#include <span>

#include <fmt/format.h>

#include "diag/patterns.h"
#include "diag/redact.h"

namespace sonavel::diag {
namespace {

using internal::kMaxJSONInt;
using internal::Matches;
using internal::Rule;

constexpr int kErrCap = 300;
constexpr int kMessageCap = 1024;
constexpr int kStackCap = 65536;
constexpr size_t kMaxFields = 16;

// A constructor's work record: appenders add attributes in call order and
// leave out what breaks its rule.
class builder {
 public:
  builder(std::string_view kind, Level level) {
    e_.Ev = std::string(kind);
    e_.Lvl = level;
  }

  // Keeps or drops the value whole; nothing is trimmed to fit, and the caller gets no sign that it
  // was dropped.
  builder& str(std::string_view key, std::string_view value, Rule rule) {
    if (!value.empty() && Matches(rule, value))
      add(attr::Text(std::string(key), std::string(value)));
    return *this;
  }
  // For free text, which no pattern can vet: what is stored is Scrub's result, not the raw value.
  builder& text(std::string_view key, std::string_view value, int limit) {
    if (!value.empty()) add(attr::Text(std::string(key), Scrub(value, limit)));
    return *this;
  }
  // An exact, case-sensitive match. A new word must be added to the list as well, or its key goes
  // missing without notice.
  builder& oneOf(std::string_view key, std::string_view value,
                 std::span<const std::string_view> words) {
    if (std::find(words.begin(), words.end(), value) != words.end()) {
      add(attr::Text(std::string(key), std::string(value)));
    }
    return *this;
  }
  // The span points into the list's backing array, which lives until the calling expression ends,
  // long enough for the search.
  builder& oneOf(std::string_view key, std::string_view value,
                 std::initializer_list<std::string_view> words) {
    return oneOf(key, value, std::span<const std::string_view>(words.begin(), words.size()));
  }
  builder& url(std::string_view key, const URL& u) {
    if (!u.IsZero()) add(attr::Text(std::string(key), u.Text()));
    return *this;
  }
  // Unlike numIn, this writes the key whatever the value: -5 becomes 0.
  builder& num(std::string_view key, int64_t v) {
    add(attr::Int(std::string(key), std::max<int64_t>(v, 0)));
    return *this;
  }
  // Both ends are included. A lower bound above zero hides an unset value: an HTTP status of 0
  // lies outside 100 to 599, so no key is written.
  builder& numIn(std::string_view key, int64_t v, int64_t lo, int64_t hi) {
    if (v >= lo && v <= hi) add(attr::Int(std::string(key), v));
    return *this;
  }
  builder& flag(std::string_view key, bool v) {
    add(attr::Bool(std::string(key), v));
    return *this;
  }
  // Stored beside the attributes rather than among them; hasGen tells a gen of 0 from an event
  // without one.
  builder& gen(uint64_t g) {
    e_.gen = g;
    e_.hasGen = true;
    return *this;
  }
  builder& list(std::string_view key, std::vector<std::string> v) {
    if (!v.empty()) add(attr::List(std::string(key), std::move(v)));
    return *this;
  }
  Event& event() { return e_; }
  // Moves the event out, so it must be the last call on a builder.
  Event done() { return std::move(e_); }

 private:
  void add(attr a) { e_.attrs.push_back(std::move(a)); }
  Event e_;
};

// Caps before the signed cast, which could turn a huge count negative and make num write it as 0.
int64_t clampInt(uint64_t v) {
  return v > static_cast<uint64_t>(kMaxJSONInt) ? kMaxJSONInt : static_cast<int64_t>(v);
}

constexpr std::string_view kStages[] = {"idle",         "connecting",      "buffering",
                                        "playing",      "pausedConnected", "pausedDisconnected",
                                        "reconnecting", "failed"};

constexpr std::string_view kInstallResults[] = {"ok",
                                                "parse",
                                                "duplicate-key",
                                                "non-integer",
                                                "integer-range",
                                                "invalid-string",
                                                "too-large",
                                                "schema",
                                                "unknown-key",
                                                "signature",
                                                "unsupported-schema",
                                                "client-too-old",
                                                "rollback",
                                                "up-to-date",
                                                "expired",
                                                "hash-mismatch",
                                                "manifest-mismatch",
                                                "constraint",
                                                "semantic",
                                                "network"};

// Blank input gives an empty view, which str then leaves out. Past that check the search for the
// last character cannot fail, since a non-space one was found.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The level comes from the raw result, before the word list is applied, so a word absent from
// kInstallResults still warns but carries no result key.
Event installEvent(std::string_view kind, std::string_view revision, std::string_view result) {
  Level level = (result == "ok" || result == "up-to-date") ? Level::kInfo : Level::kWarn;
  return builder(kind, level)
      .str("revision", revision, Rule::kRevision)
      .oneOf("result", result, kInstallResults)
      .done();
}

// Shared by Error, which adds a gen, and Fault, which does not. An unknown code is replaced by
// kInternal instead of being dropped, so Code is set either way.
Event errorEvent(const ErrorInfo& info) {
  builder b("error", Level::kError);
  b.event().Code = KnownCode(info.Code) ? info.Code : std::string(code::kInternal);
  b.str("kind", info.Kind, Rule::kToken)
      .numIn("httpStatus", info.Status, 100, 599)
      .flag("retryable", info.Retryable)
      .num("attempt", info.Attempt)
      .str("component", info.Component, Rule::kToken);
  // Error text from plugin components is held back altogether. The test looks at the raw
  // Component, so it works even when the token rule has dropped that attribute.
  if (info.Err && !std::string_view(info.Component).starts_with("plugin.")) {
    b.text("err", info.Err.Text(), kErrCap);
  }
  return b.done();
}

Event countEvent(std::string_view kind, uint64_t count) {
  return builder(kind, Level::kWarn).num("count", clampInt(count)).done();
}

}  // namespace

// Put together from the compiler's macros, so it is fixed at build time: 13, 2 and 0 give
// gc13.2.0.
std::string RuntimeVersion() {
  return fmt::format("gc{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
}

// Redaction happens here, on entry, because builder::url writes Text() without a further pass.
// Empty input skips RedactURL and leaves the text empty.
URL NewURL(std::string_view raw) {
  URL u;
  if (!raw.empty()) u.text_ = RedactURL(raw);
  return u;
}

Event SessionStart(const AppInfo& app, const SystemInfo& sys) {
  return builder("session_start", Level::kInfo)
      .str("appVersion", app.Version, Rule::kAppVersion)
      .str("channel", app.Channel, Rule::kChannel)
      .str("commit", app.Commit, Rule::kCommit)
      .oneOf("os", sys.OS, {"macos", "windows", "linux"})
      .str("osVersion", sys.OSVersion, Rule::kOSVersion)
      .oneOf("arch", sys.Arch, {"amd64", "arm64"})
      .str("locale", sys.Locale, Rule::kLocale)
      .str("runtimeVersion", sys.RuntimeVersion, Rule::kRuntimeVersion)
      .str("frameworkVersion", sys.FrameworkVersion, Rule::kFrameworkVersion)
      .numIn("cpuCount", sys.CPUCount, 1, 4096)
      .done();
}

Event SessionEnd(std::string_view reason) {
  return builder("session_end", Level::kInfo)
      .oneOf("reason", reason, {"quit", "logout", "update", "forced"})
      .done();
}

// The level is taken from kind as given, so an unknown one yields a warning with no kind key.
Event PreviousExit(std::string_view kind, std::string_view prevSID) {
  return builder("previous_exit", kind == kExitClean ? Level::kInfo : Level::kWarn)
      .oneOf("kind", kind, {kExitClean, kExitUnclean, kExitCrash})
      .str("prevSid", prevSID, Rule::kSID)
      .done();
}

Event PlayRequest(uint64_t gen, std::string_view stationID, const URL& url, int64_t candidate,
                  std::string_view source) {
  return builder("play_request", Level::kInfo)
      .gen(gen)
      .str("stationID", stationID, Rule::kStationID)
      .url("url", url)
      .numIn("candidate", candidate, 0, 63)
      .oneOf("source", source, {"panel", "tray", "shortcut", "deeplink", "cli", "media"})
      .done();
}

// Stage names must match kStages letter for letter. A negative ms is written as 0, not left out.
Event Transition(uint64_t gen, std::string_view from, std::string_view to, int64_t ms) {
  return builder("transition", Level::kInfo)
      .gen(gen)
      .oneOf("from", from, kStages)
      .oneOf("to", to, kStages)
      .num("ms", ms)
      .done();
}

Event StreamOpen(uint64_t gen, const StreamInfo& s) {
  std::string_view type = s.ContentType;
  // Cuts off parameters so that the bare type is matched: audio/mpeg; charset=utf-8 becomes
  // audio/mpeg. Without a semicolon find returns npos and substr keeps the whole string.
  type = TrimSpace(type.substr(0, type.find(';')));
  return builder("stream_open", Level::kInfo)
      .gen(gen)
      .url("url", s.Url)
      .numIn("httpStatus", s.HTTPStatus, 100, 599)
      .numIn("redirects", s.Redirects, 1, 20)
      .str("contentType", type, Rule::kContentType)
      .str("codec", s.Codec, Rule::kToken)
      .numIn("bitrate", s.Bitrate, 1, kMaxJSONInt)
      .numIn("sampleRate", s.SampleRate, 1, 768000)
      .numIn("channels", s.Channels, 1, 32)
      .flag("icy", s.ICY)
      .num("ms", s.Ms)
      .done();
}

Event Error(uint64_t gen, const ErrorInfo& info) {
  Event e = errorEvent(info);
  e.gen = gen;
  e.hasGen = true;
  return e;
}

Event Fault(const ErrorInfo& info) { return errorEvent(info); }

// The delay is written in whole milliseconds, rounded toward zero: 1,999,999 ns becomes 1.
Event Retry(uint64_t gen, int64_t attempt, std::chrono::nanoseconds delay,
            std::string_view reason) {
  return builder("retry", Level::kInfo)
      .gen(gen)
      .num("attempt", attempt)
      .num("delayMs", delay.count() / 1000000)
      .str("reason", reason, Rule::kToken)
      .done();
}

// Gathers field names in order of first appearance, up to 16. Malformed and repeated names are
// passed over before they take a place, so 20 valid names with 5 repeats yield 15.
Event Metadata(uint64_t gen, int64_t bytes, const std::vector<std::string>& fields,
               std::string_view charset, std::string_view result) {
  std::vector<std::string> taken;
  for (const std::string& f : fields) {
    if (taken.size() == kMaxFields) break;
    if (!Matches(Rule::kFieldName, f)) continue;
    if (std::find(taken.begin(), taken.end(), f) != taken.end()) continue;
    taken.push_back(f);
  }
  return builder("metadata", Level::kInfo)
      .gen(gen)
      .num("bytes", bytes)
      .list("fields", std::move(taken))
      .str("charset", charset, Rule::kCharset)
      .str("result", result, Rule::kToken)
      .done();
}

// The counts go through clampInt because num takes an int64_t. Zeros are written too, so a quiet
// period shows as such.
Event AudioStats(uint64_t gen, const AudioCounts& c) {
  return builder("audio_stats", Level::kInfo)
      .gen(gen)
      .num("underruns", clampInt(c.Underruns))
      .num("silentFrames", clampInt(c.SilentFrames))
      .num("reads", clampInt(c.Reads))
      .num("maxReadUs", clampInt(c.MaxReadUs))
      .num("rtDropped", clampInt(c.RTDropped))
      .done();
}

// Unlike in StreamOpen, 0 is in range here for the rate and the channels and is written; a
// negative value drops the key.
Event OutputChange(std::string_view routeHash, int64_t sampleRate, int64_t channels,
                   std::string_view reason) {
  return builder("output_change", Level::kInfo)
      .str("routeHash", routeHash, Rule::kHex16)
      .numIn("sampleRate", sampleRate, 0, 768000)
      .numIn("channels", channels, 0, 32)
      .str("reason", reason, Rule::kToken)
      .done();
}

Event Network(bool online, std::string_view source) {
  return builder("network", Level::kInfo)
      .flag("online", online)
      .str("source", source, Rule::kToken)
      .done();
}

// An unknown state still gives a power event, with no attributes.
Event Power(std::string_view state) {
  return builder("power", Level::kInfo).oneOf("state", state, {"suspend", "resume"}).done();
}

Event Catalog(std::string_view revision, std::string_view result) {
  return installEvent("catalog", revision, result);
}

// message and stack can hold arbitrary text, so they are scrubbed with limits of 1024 and 65536,
// while taskName and signature must match their rules whole or are left out.
Event Panic(std::string_view taskName, std::string_view message, std::string_view stack,
            std::string_view signature) {
  return builder("panic", Level::kError)
      .str("taskName", taskName, Rule::kToken)
      .text("message", message, kMessageCap)
      .text("stack", stack, kStackCap)
      .str("signature", signature, Rule::kHex16)
      .done();
}

Event Report(std::string_view action, std::string_view reportID) {
  return builder("report", Level::kInfo)
      .oneOf("action", action, {"shown", "sent", "saved", "declined", "failed"})
      .str("reportID", reportID, Rule::kReportID)
      .done();
}

Event LogDropped(uint64_t count) { return countEvent("log_dropped", count); }
Event LogDiskError(uint64_t count) { return countEvent("log_disk_error", count); }

}  // namespace sonavel::diag
