// The turn router of one sandboxed plugin actor: a bounded queue of host
// events run one at a time as turns through the actor's supervisor, each
// turn's effects admitted by the authority and executed inside its commits,
// every effect answered by one "request.completed" event in a later turn.
// It also carries provider invocations, enforces a CPU budget and invokes
// visualizer actors frame by frame.
//
//   auto r = pluginrouter::Router::New({.Turns = &supervisor, .Authority = authority.get(),
//                                       .State = &state, .UI = &ui});
//   r->Begin(session);                          // whenever the actor comes up
//   r->Post(R"({"kind":"started","configRevision":"1"})");
//   ...
//   r->Stop();
//
// Errors are pluginrouter::Error {Code, Rule}: Code one of the ten wire
// codes, which hosts test; Rule names the check ("queue", "D14", ...).
// Diagnostics: at most 16 "error" events per 60 s (component
// "plugin.router"); "overflow" and "cpu-budget" are always written.
//
// Limits: 64 events and 1 MiB of their bodies queued, effect outcomes
// included; 64 open provider invocations; 8 timers; one network task per
// admitted request. An admitted effect runs only while the queue has room
// for its outcome (counting the network requests still running); otherwise
// it is answered busy, and a busy answer that finds the queue full disables
// the actor. So the queue stays bounded whatever an actor asks for, with a
// CPU budget or without.
//
// Threads: every operation from any thread, but never Stop from the run
// task, a port or sink it calls, or a network task. Ports, sinks, OnDisable
// and the emitter are called without the router's lock, except the
// authority's ConfigRevision (in Post), the Locale port's Facts (in the
// locale.changed check) and the clock's timer operations.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "diag/event.h"
#include "pluginauthority/authority.h"
#include "pluginruntime/protocol.h"
#include "pluginruntime/visual.h"
#include "pluginsupervisor/supervisor.h"

namespace sonavel::pluginrouter {

using pluginauthority::Principal;
using Turner = pluginsupervisor::Turner;

struct Error {
  std::string Code;
  std::string Rule;
  std::string Text() const;
};
base::Error Refusal(std::string_view code, std::string_view rule);
inline const Error* AsError(const base::Error& err) noexcept { return base::As<Error>(err); }

// ---- ports ----

class StateStore {
 public:
  virtual ~StateStore() = default;
  virtual base::Result<uint64_t> CAS(const Principal& p, std::string_view key, uint64_t expected,
                                     std::string_view value, std::string_view idempotencyKey) = 0;
  virtual base::Result<uint64_t> Delete(const Principal& p, std::string_view key, uint64_t expected,
                                        std::string_view idempotencyKey) = 0;
  struct Value {
    std::optional<std::string> Bytes;  // none: no value stored
    uint64_t Revision = 0;
  };
  virtual base::Result<Value> Get(const Principal& p, std::string_view key) = 0;
};

class UIPublisher {
 public:
  virtual ~UIPublisher() = default;
  // The declared type of a data identifier; nullopt when not declared.
  virtual std::optional<std::string> DataType(const Principal& p, std::string_view id) = 0;
  virtual base::Result<void> Publish(const Principal& p, std::string_view id, uint64_t revision,
                                     std::string_view value) = 0;
};

struct LocaleFacts {
  std::string Country, CountrySource, Language, LanguageSource;
  std::vector<std::string> ZoneCountries;
  bool operator==(const LocaleFacts&) const = default;
};

class Locale {
 public:
  virtual ~Locale() = default;
  virtual LocaleFacts Facts(const Principal& p) = 0;
};

class Geo {
 public:
  virtual ~Geo() = default;
  virtual base::Result<std::string> Country(const Principal& p) = 0;
};

struct PopularRow {
  std::string ID;
  int Tier = 0;
};
struct Popular {
  std::string Revision;
  std::vector<PopularRow> Rows;
};

class Catalog {
 public:
  virtual ~Catalog() = default;
  virtual base::Result<pluginrouter::Popular> Popular(const Principal& p, std::string_view country,
                                                      std::string_view language, int limit) = 0;
};

class ProviderSink {
 public:
  virtual ~ProviderSink() = default;
  virtual void ProviderResult(const Principal& p, uint64_t invocation, uint64_t configRevision,
                              std::string_view result) = 0;
};
// Optional capability of a ProviderSink: told when an invocation's turn failed.
class ProviderFailer {
 public:
  virtual ~ProviderFailer() = default;
  virtual void ProviderFailed(const Principal& p, uint64_t invocation, std::string_view code) = 0;
};

struct VisualOutcome {
  uint64_t Seq = 0;
  std::string Code;  // empty on success
  std::shared_ptr<const pluginruntime::DrawList> Draw;
  int Rate = 0;
  bool Quarantined = false;
};
class VisualSink {
 public:
  virtual ~VisualSink() = default;
  virtual void Visual(const VisualOutcome& o) = 0;
};

struct Config {
  Turner* Turns = nullptr;
  pluginauthority::Authority* Authority = nullptr;
  pluginauthority::Doer* Broker = nullptr;  // absent: no network service
  StateStore* State = nullptr;
  UIPublisher* UI = nullptr;
  pluginrouter::Locale* Locale = nullptr;
  pluginrouter::Geo* Geo = nullptr;
  pluginrouter::Catalog* Catalog = nullptr;
  ProviderSink* Provider = nullptr;
  base::Clock* Clock = nullptr;  // null: the system clock
  bool BindGeneration = false;
  VisualSink* Visual = nullptr;
  int VisualStartRate = 0;
  std::function<void(diag::Event)> Emit;  // empty: diag::Emit
  std::function<void()> OnDisable;
  base::Duration CPUBudget{0};  // zero or less: none
  base::Duration CPUWindow{0};  // zero or less: 10 s
};

class Router {
 public:
  static std::unique_ptr<Router> New(Config cfg);
  // Stop().
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // A new instance of the actor with `session`: queued host and timer
  // events, timers, open invocations and the CPU meter are dropped.
  // Errors: {stale_context, session} without a session; {cancelled,
  // stopped} after Stop (the session is closed).
  base::Result<void> Begin(std::shared_ptr<pluginauthority::Session> session);
  // Queues one host event. Errors in the order checked: {invalid_output,
  // host-event}, {cancelled, stopped}, {dependency_unavailable,
  // no-instance}, {quota_exceeded, disabled}, {busy, queue}, {invalid_output,
  // H4 | E12 | V3}, {busy, invocations}, {permission_denied, D14},
  // {invalid_output, D12}, {stale_context, config | D13},
  // {dependency_unavailable, locale}, {invalid_output, host-event}.
  base::Result<void> Post(std::string_view body);
  // Ends the router: the session is closed, running network requests end,
  // and the call returns once the run task and network tasks have ended.
  void Stop();

  // The actor's timers now.
  int PendingTimers() const;
  base::Duration CPUBudget() const { return cfg_.CPUBudget; }

  // ---- visualizers ----
  base::Result<void> BeginVisual();
  base::Result<void> RetryVisual();
  void EndVisual();
  int VisualRate() const;
  // Queues one analysis frame; returns its sequence number.
  base::Result<uint64_t> InvokeVisual(pluginruntime::VisualFrame frame);

 private:
  struct visualCall;
  struct item {
    std::string body;
    uint64_t inc = 0;
    uint64_t inst = 0;
    bool completion = false;
    bool counted = false;
    uint64_t panelRev = 0;
    uint64_t invoke = 0;
    std::shared_ptr<visualCall> visual;
  };
  struct turn {
    std::shared_ptr<pluginauthority::Session> sess;
    uint64_t inc = 0;
    uint64_t inst = 0;
    base::Context ctx;
  };
  struct invocation {
    uint64_t cfgRev = 0;
    uint64_t authCfg = 0;
  };
  struct timerReg {
    uint64_t token = 0;
    base::Timer timer;
  };
  struct cpuMeter {
    base::Duration window{0};
    std::array<int64_t, 20> slot{};
    std::array<base::Duration, 20> used{};
    int strikes = 0;
    base::Duration last{0};
  };
  struct visualSample {
    base::Duration at{0};
    base::Duration rtt{0};
    bool late = false;
    bool invalid = false;
  };
  struct visualPacer {
    int start = 0;
    int level = 0;
    base::Duration since{0};
    std::vector<visualSample> samples;
    bool quarantined = false;
  };
  struct visualCall {
    uint64_t seq = 0;
    uint64_t invocation = 0;
    uint64_t epoch = 0;
    uint64_t inst = 0;
    uint64_t cfg = 0;
    std::shared_ptr<pluginauthority::Session> sess;
    base::Duration sentAt{0};
    base::Duration deadline{0};
  };
  struct visualState {
    visualPacer pacer;
    bool active = false;
    uint64_t epoch = 0;
    uint64_t seq = 0;
    base::Duration t0{0};
    uint64_t invocations = 0;
    std::shared_ptr<visualCall> call;
  };

  explicit Router(Config cfg);
  base::Duration now() const;
  const Principal& principal(const turn& t) const { return t.sess->Principal(); }

  // router.cpp
  base::Result<pluginruntime::Event> checkHostEvent(std::string_view body) const;
  base::Error checkConfigEventLocked(const pluginruntime::Event& e);
  bool liveLocked(const item& it) const;
  void filterLocked();
  void signal();
  bool take(item& out, turn& t);
  void run();
  void failInvocation(const turn& t, std::string_view code, const item& it);
  void route(const pluginruntime::Frame& f, const turn& t);
  void reject(const std::vector<pluginruntime::Effect>& effects, std::string_view code,
              std::string_view rule, std::string_view path, const turn& t);
  void deliver(const pluginruntime::ProviderResult& pr, const invocation& inv, const turn& t);
  void commit(const std::shared_ptr<pluginauthority::Ticket>& ticket, uint64_t requestID,
              const turn& t, const std::function<std::string()>& producer);
  void complete(uint64_t inc, std::string event);
  bool roomForOutcome(const pluginruntime::Effect& e);
  // Queues a refusal; false when it overflowed the queue and disabled the
  // actor (the `unused` tickets are released first).
  bool refuse(uint64_t inc, std::string event,
              std::span<const pluginauthority::Admission> unused = {});
  void disableLocked();
  void overflowed();
  void log(std::string_view code, std::string_view kind);
  void emit(std::string_view code, std::string_view kind);
  void stopTimersLocked();

  // effects.cpp
  void execute(const std::shared_ptr<pluginauthority::Ticket>& ticket, const turn& t,
               const pluginruntime::Effect& e);
  std::string local(const Principal& p, uint64_t rev, const pluginruntime::Effect& e,
                    const turn& t);
  bool setTimer(uint64_t inst, const std::string& id, base::Duration delay);
  void cancelTimer(uint64_t inst, const std::string& id);
  void fire(uint64_t inst, const std::string& id, uint64_t token);

  // answers.cpp
  std::string geoResult(const Principal& p, uint64_t requestID, uint64_t rev);
  std::string popularResult(const Principal& p, const pluginruntime::Effect& e);
  std::optional<std::string> publishCheck(const Principal& p, uint64_t rev,
                                          const pluginruntime::Effect& e);
  std::optional<std::string> blockCheck(const Principal& p, const pluginruntime::Value& value,
                                        uint64_t rev);
  bool geoAnswered(uint64_t rev, const std::string& country);

  // cpu.cpp
  void resetCPULocked();
  void charge(base::Duration start);
  bool throttle();

  // visual.cpp
  void beginVisualLocked();
  int startLevel() const;
  bool visualAdmitQueued(const std::shared_ptr<visualCall>& call);
  void visualDone(const std::shared_ptr<visualCall>& call, const turn& t,
                  const base::Result<pluginruntime::Frame>& frame);
  int record(const visualSample& s);
  void logPace(std::string_view code, int pace, int rate);

  const Config cfg_;
  base::Clock& clock_;
  const base::MonoTime created_;

  mutable std::mutex mu_;
  bool stopped_ = false;                            // guarded by mu_
  bool disabled_ = false;                           // guarded by mu_
  std::shared_ptr<pluginauthority::Session> sess_;  // guarded by mu_
  uint64_t inc_ = 0;                                // guarded by mu_
  uint64_t inst_ = 0;                               // guarded by mu_
  base::Context turnCtx_;                           // guarded by mu_
  base::CancelFunc turnCancel_;                     // guarded by mu_
  std::deque<item> queue_;                          // guarded by mu_
  size_t count_ = 0;                                // guarded by mu_
  size_t bytes_ = 0;                                // guarded by mu_
  size_t fetching_ = 0;  // network tasks whose outcome is not queued yet; guarded by mu_
  std::map<std::string, timerReg> timers_;        // guarded by mu_
  uint64_t timerSeq_ = 0;                         // guarded by mu_
  std::map<uint64_t, invocation> invokes_;        // guarded by mu_
  uint64_t geoRev_ = 0;                           // guarded by mu_
  std::optional<std::set<std::string>> geoSeen_;  // guarded by mu_
  bool running_ = false;                          // guarded by mu_
  uint64_t eventInc_ = 0;                         // guarded by mu_
  uint64_t eventRev_ = 0;                         // guarded by mu_
  cpuMeter cpu_;                                  // guarded by mu_
  visualState vis_;                               // guarded by mu_

  base::Context base_;  // immutable
  base::CancelFunc baseCancel_;
  base::Context quit_;  // ends at Stop
  base::CancelFunc quitCancel_;
  base::Signal wake_;
  base::Signal cpuWake_;
  base::TaskGroup tasks_;  // the run task and the network tasks

  std::mutex logMu_;
  bool logOpen_ = false;        // guarded by logMu_
  base::Duration logStart_{0};  // guarded by logMu_
  int logCount_ = 0;            // guarded by logMu_
};

}  // namespace sonavel::pluginrouter
