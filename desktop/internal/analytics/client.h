// Usage analytics: the consent-gated `Client` that queues the program's usage
// events and sends them in small batches to the outside analytics service
// (its HTTP batch API, POST "/2/httpapi" on the build's analytics origin).
//
//   analytics::Config cfg{.APIKey = buildinfo::AnalyticsAPIKey(), .Enabled = true,
//                         .Dir = configHome / "Sonavel" / "analytics",
//                         .Version = "1.4.2", .HostOS = "linux", .OSVersion = "6.8.0",
//                         .Language = [] { return uiLocale(); }};
//   std::shared_ptr<analytics::Client> c = analytics::Client::New(std::move(cfg));
//   c->SetKillSwitch(storedSwitch);
//   c->Start();                                   // the send loop
//   c->SetConsent(true);                          // the user's analytics setting
//   c->PlaybackStarted(analytics::CatalogStation("st_1a", "Radio One"), "jazz");
//   ...
//   c->Close();                                   // after the event loop: saves the queue
//
// What it keeps. Nothing at all without consent. With consent, an install ID
// (a Flake identifier "ins_…", in "analytics.json" of `Dir`) and a queue of at
// most 1000 events, each one JSON object exactly as it will be sent; the
// queue is written to "analytics-queue.json" only by `Close` and reloaded at
// the next consent. Withdrawing consent erases both files, the queue, the
// install ID and the account. The install ID here is the analytics service's
// device ID and nothing else: it is not the Discover feed's seed nor the
// guest statistics' install ID, and is never shared with them.
//
// What it sends. Only a build-open client sends (the build switch is on and
// the build has a 32-hex-digit API key); one that is not keeps an install ID
// when consent is given and does nothing more. Each request carries the key
// as "api_key" and up to 10 events of one install ID and one user ID, all
// checked by ValidateRequest (validate.h) first. The key goes nowhere else:
// not into a file, a diagnostic event, an error text or a header.
//
// The send loop sends when 10 events are waiting, else once a minute; a
// transport error or a 5xx answer backs off 30 s doubling to 1 h, a 429
// waits 30 s, a 413 halves the batches, any other refusal drops the batch.
// Problems are reported as diagnostic "error" events (component
// "analytics"), never to the caller.
//
// Threads: every method from any thread. One mutex guards all state; the
// HTTP request runs without it, and `Language` of the configuration is
// called before it is taken. The send loop is the one task that sends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/http/transport.h"
#include "base/secret.h"
#include "diag/event.h"

namespace sonavel::analytics {

// The service's batch path below the analytics origin.
inline constexpr std::string_view kBatchPath = "/2/httpapi";
// Limits of the client.
inline constexpr size_t kMaxQueue = 1000;
inline constexpr size_t kWakeAt = 10;
inline constexpr size_t kMaxBatch = 10;
inline constexpr size_t kMaxResponseRead = 4096;

// An HTTP client to use instead of the default one.
struct HTTPClientConfig {
  // Null: the process's default (network-gated) transport.
  std::shared_ptr<base::http::RoundTripper> transport;
  // The overall limit of one exchange; zero or less: none.
  base::Duration timeout{0};
};

struct Config {
  // The service's API key: 32 lower-case hexadecimal digits, or empty.
  base::Secret APIKey;
  // The build's analytics switch.
  bool Enabled = false;
  // Folder of "analytics.json" and "analytics-queue.json"; empty: no file
  // is read or written.
  std::filesystem::path Dir;
  // The program's version ("v1.4.2+g1a2b" is sent as "1.4.2").
  std::string Version;
  // "linux" ("darwin" is reported as "macos"), and its version text, of
  // which the part before the first "." is sent.
  std::string HostOS;
  std::string OSVersion;
  // The current UI locale ("en_US.UTF-8"); called once per event, never
  // under the client's lock. Empty: "en".
  std::function<std::string()> Language;
  // Unset: the default transport with an overall timeout of 30 s.
  std::optional<HTTPClientConfig> HTTPClient;

  // ---- test seams; start-up leaves them unset ----
  // The batch URL; empty: the build's analytics origin + kBatchPath.
  std::string Endpoint;
  // The clock of event times, back-off and the send loop's timer; null:
  // the system clock. It must outlive the client.
  base::Clock* Clock = nullptr;
  // Where reports go; empty: diag::Emit.
  std::function<void(diag::Event)> Emit;
  // Told the send loop's wait each time it starts one (no lock held).
  std::function<void(base::Duration)> OnWait;
};

// The station an event is about. The default value stands for any custom
// station, whose identifier and name are never reported.
class StationRef {
 public:
  StationRef() = default;

  // "catalog" or "custom".
  std::string_view Kind() const { return catalog_ ? "catalog" : "custom"; }
  // The catalog station's identifier ("st_…") and name; empty for a custom one.
  std::string_view ID() const { return catalog_ ? std::string_view(id_) : ""; }
  std::string_view Name() const { return catalog_ ? std::string_view(name_) : ""; }

 private:
  friend StationRef CatalogStation(std::string id, std::string name);
  bool catalog_ = false;
  std::string id_;
  std::string name_;
};

// A station of the signed catalog.
StationRef CatalogStation(std::string id, std::string name);

// The text with every character below U+0020 and U+007F made a space and
// every invalid UTF-8 byte U+FFFD, trimmed of Unicode white space, and cut
// to at most `maxRunes` characters (then trimmed again).
std::string cleanText(std::string_view text, size_t maxRunes);
// A locale as the service wants it: "en_US.UTF-8" → "en-US", "pt_br" →
// "pt-BR", "zh-Hans" → "zh", "C" or "" → "en".
std::string normalizeLanguage(std::string_view locale);

class Client {
 public:
  // Builds the client: consent off, no install ID, empty queue, no loop.
  // Touches no file and starts nothing.
  static std::shared_ptr<Client> New(Config cfg);
  // Closes.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Starts the send loop (its own thread); only the first call counts, and
  // none after Close.
  void Start();
  // Cancels a request in flight (its batch stays queued), writes the queue
  // file and ends the send loop, waiting for it. Later calls do nothing.
  // Afterwards SetConsent, queueing and sending do nothing.
  void Close();

  // The user's consent. On (when off): loads or makes the install ID and
  // loads the queue file. Off (always): cancels a request in flight and
  // forgets the queue, the install ID, the account and the back-off, and
  // removes both files and any temporary ones.
  void SetConsent(bool on);
  // The remote kill switch: while on, nothing is queued or sent; the queue
  // and the files are kept.
  void SetKillSwitch(bool on);
  // The signed-in account's public code without its hyphen: events queued
  // from now on carry it as "user_id" when PublicCodeValid accepts it;
  // otherwise they carry none.
  void SetAccount(std::string_view code);
  // The account was signed out: with an account set and consent on, a new
  // install ID is made (and written); queued events that carry a user ID
  // are dropped when the client cannot send (not build-open, kill switch on).
  void ClearAccount();

  // The analytics install ID ("ins_…"); empty before consent.
  std::string InstallID() const;
  // Events waiting.
  size_t QueueLen() const;

  // ---- events: each builds one event, checks it and queues it ----
  void AppOpened();
  // `feature`: "search", "favorites", "eq", "export", "import", "sleep_timer".
  void FeatureUsed(std::string_view feature);
  // `setting`: one of the settings with an analytics name ("eq_enabled"…).
  void SettingChanged(std::string_view setting);
  // `genre`: one of the reported genre names; sent only for a catalog station.
  void PlaybackStarted(const StationRef& station, std::string_view genre);
  // `reason`: "user_stop", "station_switch", "sleep_timer", "failure",
  // "app_quit", "system".
  void PlaybackStopped(const StationRef& station, int64_t seconds, std::string_view reason);
  // `errorClass`: one of the shared error codes ("connectionFailed"…).
  void PlaybackFailed(std::string_view errorClass, const StationRef& station);
  // A new title on a catalog station (a custom station's event is refused).
  void TrackChanged(const StationRef& station, std::string_view title, std::string_view artist);
  // Nothing is queued for a text that is empty once cleaned.
  void SearchPerformed(std::string_view text, int64_t results);
  void FavoriteChanged(bool added, const StationRef& station);
  void AccountSignedIn();
  void AccountSignedOut();

 private:
  using PropValue = std::variant<std::string, int64_t>;
  using Props = std::map<std::string, PropValue>;  // ascending key order
  struct Queued {
    std::string text;    // the event object as it is sent
    std::string device;  // its "device_id"
    std::string user;    // its "user_id", empty when it has none
  };

  explicit Client(Config cfg);

  void add(std::string_view type, const Props* props);
  void loop();
  void flush();
  bool sendOne(const base::Context& ctx);
  size_t batchLen() const;
  base::Result<int> post(const base::Context& ctx, const std::string& body);
  std::string loadOrMakeID();
  std::string makeID();
  void loadQueue();
  void saveQueue();
  void removeFiles();
  void enqueue(Queued q);
  void drop(size_t n);
  void backOff();
  void fault(std::string_view kind);
  void logCheck(const base::Error& err);
  void report(std::string_view code, std::string_view kind, int status, bool retryable);
  void emitLater(diag::Event e);
  void emitPending(std::unique_lock<std::mutex>& lock);

  // Immutable after construction.
  const Config cfg_;
  const std::string version_;
  const std::string endpoint_;
  const bool buildOpen_;
  base::Clock& clock_;
  std::shared_ptr<base::http::RoundTripper> transport_;
  const base::Duration timeout_;
  const base::Duration interval_ = std::chrono::seconds(60);

  mutable std::mutex mu_;
  std::condition_variable cv_;        // the loop waits on it, under mu_
  std::string account_;               // guarded by mu_
  bool consent_ = false;              // guarded by mu_
  bool killed_ = false;               // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool started_ = false;              // guarded by mu_
  std::string id_;                    // guarded by mu_
  std::deque<Queued> queue_;          // guarded by mu_
  bool dirty_ = false;                // guarded by mu_
  base::WallTime retryAt_{};          // guarded by mu_; zero: none
  base::Duration backoff_{0};         // guarded by mu_
  size_t batchMax_ = 0;               // guarded by mu_
  uint64_t epoch_ = 0;                // guarded by mu_
  base::CancelFunc cancel_;           // guarded by mu_
  bool flushing_ = false;             // guarded by mu_
  bool wake_ = false;                 // guarded by mu_: the wake queue of capacity 1
  bool stop_ = false;                 // guarded by mu_: the stop signal
  bool timerFired_ = false;           // guarded by mu_
  uint64_t timerGen_ = 0;             // guarded by mu_: tells the current timer from stale ones
  std::vector<diag::Event> pending_;  // guarded by mu_: reports to emit once it is released
  std::thread thread_;                // the send loop; joined by Close
};

}  // namespace sonavel::analytics
