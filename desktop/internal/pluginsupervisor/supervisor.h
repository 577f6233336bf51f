// The host-process supervisor: keeps exactly one incarnation of one sandboxed
// actor alive in the plugin host program, in a dedicated host process or in
// a channel of the shared pool (pool.h), and carries its turns one at a time.
//
//   auto sup = pluginsupervisor::Supervisor::New({
//       .HelperPath = helper, .Module = bytes, .Services = {{"sonavel.ui", 1}},
//       .OnState = [](pluginsupervisor::State s) { ... }});
//   if (!sup) ...                                  // Error {"invalid_output", "config-module"} ...
//   (*sup)->Start();
//   auto frame = (*sup)->TurnIn(ctx, inc, R"({"kind":"started"})");
//   if (!frame) code = pluginsupervisor::AsError(frame.error())->Code;
//   (*sup)->Close();
//
// An incarnation: "hello" with a fresh nonce (2 s to "ready"), the module in
// chunks of 131072 bytes with its SHA-256 (12 s to "module.loaded"), the
// "prepare" frame with the services, then turns, each with a deadline of
// Turn + KillGrace (350 ms dedicated; at least 1 s on a pool channel). A
// failure answers the waiting turn, restarts after 1 s, then 5 s, and the
// third failure within 10 minutes quarantines the actor; "protocol",
// "invalid_output", "quota_exceeded", "permission_denied" and
// "helper-changed" quarantine at once. An idle actor's process is released
// after IdleRelease and started again by the next Start.
//
// On a full pool the actor is not failed: it stays "starting", waits for a
// free channel without counting a failure, and its turns get
// "dependency_unavailable" meanwhile; Close ends the wait.
//
// Threads: all decisions run on the supervisor's loop task; public
// operations post to it or read atomics, from any thread. OnState, Busy and
// Emit run on the loop task and must not call back into the supervisor.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "diag/event.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginsupervisor {

class Pool;
class loop;

// Time limits. When every field is zero the defaults apply; a partly filled
// value is used as given, zeros included.
struct Limits {
  base::Duration Start{0};      // start of the process until "ready" (2 s)
  base::Duration Compile{0};    // with Init: "ready" until "module.loaded" (10 s)
  base::Duration Init{0};       // (2 s)
  base::Duration Turn{0};       // with KillGrace: a turn's deadline (250 ms)
  base::Duration KillGrace{0};  // (100 ms; counts as 750 ms at least on a pool channel)
  base::Duration StopGrace{0};  // a stopped dedicated host's time to exit (500 ms)
  bool operator==(const Limits&) const = default;
};
Limits DefaultLimits();

enum class State : int {
  kIdle = 0,
  kStarting = 1,
  kReady = 2,
  kRestartWait = 3,
  kQuarantined = 4,
  kStopped = 5,
  kReleased = 6,
};
// "idle", "starting", "ready", "restart-wait", "quarantined", "stopped",
// "released"; "unknown" for any other value.
std::string_view String(State s);

// A refusal of the supervisor: the wire code the turn answers with and a
// short reason. Text: "pluginsupervisor: <code> (<reason>)".
struct Error {
  std::string Code;
  std::string Reason;
  std::string Text() const;
};
base::Error Refusal(std::string_view code, std::string_view reason);
inline const Error* AsError(const base::Error& err) noexcept { return base::As<Error>(err); }

// What a turn router needs of an actor's supervisor.
class Turner {
 public:
  virtual ~Turner() = default;
  // The current incarnation (1, 2, ...), 0 when there is none.
  virtual uint64_t Incarnation() const = 0;
  // Runs one turn with `event` (the JSON text of a host event) in
  // `incarnation` (0: whichever is current) and returns the accepted
  // "turn.result" or "turn.failed" frame. Errors: an Error as Supervisor says.
  virtual base::Result<pluginruntime::Frame> TurnIn(const base::Context& ctx, uint64_t incarnation,
                                                    std::string_view event) = 0;
};

struct Config {
  std::string HelperPath;               // the plugin host program
  std::vector<std::string> Args;        // for a dedicated host process
  std::vector<uint8_t> Module;          // 1 byte to 8 MiB
  std::map<std::string, int> Services;  // name -> major version (>= 0; 0 asks for none)
  std::string Role;                     // of a built-in role module, else empty
  pluginsupervisor::Limits Limits;      // all zero: the defaults
  base::Clock* Clock = nullptr;         // null: the system clock
  // Diagnostic events; empty: diag::Emit.
  std::function<void(diag::Event)> Emit;
  // Every state change, on the loop task.
  std::function<void(State)> OnState;
  // When set, incarnations are channels of this pool.
  std::shared_ptr<pluginsupervisor::Pool> Pool;
  // Zero or less: never released; else the idle time after which the host is let go.
  base::Duration IdleRelease{0};
  // Asked before an idle release; yes postpones it.
  std::function<bool()> Busy;
};

class Supervisor final : public Turner {
 public:
  // Validates the configuration and starts the loop task; nothing runs yet
  // ("idle"). Errors: {"invalid_output", "config-module"} a module of 0 or
  // over 8388608 bytes; {"invalid_output", "config-services"} a negative
  // version or a prepare frame the protocol refuses; {"permission_denied",
  // "config-role"} services beyond the role's profile.
  static base::Result<std::unique_ptr<Supervisor>> New(Config cfg);
  // Close().
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Starts an incarnation when "idle" or "released"; otherwise nothing.
  // Returns once the loop has handled it, or at once after Close.
  void Start();
  // When "quarantined": forgets the failures and starts an incarnation.
  void Retry();
  // The current state (never blocks).
  State GetState() const;

  uint64_t Incarnation() const override;
  // Errors (Error): {"dependency_unavailable", <state name>} unless "ready"
  // (also while waiting for a pool channel: "starting"); {"cancelled",
  // "closed"} once stopped or when closing; {"cancelled", "context"} when
  // the caller's context ends (the turn, once sent, still runs to its end);
  // {"stale_context", "incarnation"}; {"busy", "turn-outstanding"};
  // {"invalid_output", "host-frame"}; the failure of the incarnation while
  // the turn waits: {"deadline_exceeded", "turn-deadline" |
  // "deadline_exceeded"} or {"dependency_unavailable", <reason>}.
  base::Result<pluginruntime::Frame> TurnIn(const base::Context& ctx, uint64_t incarnation,
                                            std::string_view event) override;
  base::Result<pluginruntime::Frame> Turn(const base::Context& ctx, std::string_view event) {
    return TurnIn(ctx, 0, event);
  }

  // Signals closing (first call), then waits until the loop and every task
  // the supervisor started have ended. The current host is stopped.
  void Close();

 private:
  explicit Supervisor(std::shared_ptr<loop> l);
  std::shared_ptr<loop> loop_;  // immutable
};

}  // namespace sonavel::pluginsupervisor
