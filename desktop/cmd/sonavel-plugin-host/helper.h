// One actor session of the plugin host: the greeting, the module transfer and
// load, and the turns, on one channel. The single-session mode runs one
// `Helper` for the whole process; the multiplexed mode one per channel.
//
//   Helper h(ctx, [&](std::string_view body) { return pluginruntime::WriteFrame(out, body); });
//   for (;;) {
//     ... read a frame body, waiting at most 5 s while h.TransferOpen() ...
//     Helper::Outcome o = h.Handle(body);
//     if (o.done) return o.status;
//   }
//
// Every frame passes the protocol Session in both directions: what arrives as
// a frame from the desktop program, what leaves as one from the host. A
// failure ends the session with a "fatal" frame carrying CodeOf's wire code,
// written only once "ready" has gone out. Exit statuses: 0 for an orderly
// end, 2 for every failure.
//
// Threads: a Helper belongs to the task that serves its session; the send
// function is called from that task only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pluginruntime/guest.h"
#include "pluginruntime/session.h"
#include "wasm_engine.h"

namespace sonavel::hostprogram {

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailure = 2;

// How long a session waits for the next frame while a module transfer is open.
inline constexpr std::chrono::seconds kTransferIdle{5};

// What every session of a process shares.
struct Options {
  // The clock of the guests' deadlines and of the frame waits.
  base::Clock* clock = &base::SystemClock();
  pluginruntime::Limits limits = pluginruntime::kHostLimits;
};

class Helper {
 public:
  // Writes one frame body to the desktop program; the caller frames it.
  using SendFunc = std::function<base::Result<void>(std::string_view body)>;

  // `ctx` is the session's context: every guest call runs under a child of it.
  Helper(base::Context ctx, SendFunc send, const Options& opts = {});
  // Close().
  ~Helper();
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  struct Outcome {
    bool done = false;
    int status = kExitOK;
  };
  // Processes one frame from the desktop program; `done` ends the session.
  Outcome Handle(std::string_view body);

  // Makes the engine and the instance from the received module. Errors: those
  // of Engine::New and Engine::Load, unchanged.
  base::Error Load();
  // Runs one turn with the frame as received and writes the guest's answer
  // unchanged. Errors: the instance's; {"abi", "empty-output"}; the Session's
  // refusal of the answer; {"schema", "guest-kind"} for an answer that is
  // neither "turn.result" nor "turn.failed"; the send function's error.
  base::Error Turn(std::string_view body);
  // Checks a frame of the host with the Session, then writes it. Errors: the
  // Session's refusal (nothing written); the send function's error.
  base::Error Send(std::string_view body);
  // Writes the "fatal" frame for `err` when "ready" has gone out (a write
  // failure is ignored); returns 2.
  int Fatal(const base::Error& err);
  // The same for a failure the session did not foresee (an exception):
  // "dependency_unavailable".
  int Unexpected();
  // Closes the instance, then the engine; safe when either is missing.
  void Close();

  bool TransferOpen() const { return transferOpen_; }
  bool ReadySent() const { return readySent_; }

 private:
  Outcome Greet(const pluginruntime::Frame& f);
  Outcome EndTransfer();
  void WriteFatal(std::string_view code);

  base::Context ctx_;
  SendFunc send_;
  Options opts_;
  pluginruntime::Session session_;
  std::vector<uint8_t> module_;  // the module being received
  std::string digest_;           // announced by module.begin
  std::unique_ptr<Engine> engine_;
  std::unique_ptr<pluginruntime::Instance> instance_;
  bool readySent_ = false;
  bool transferOpen_ = false;
};

}  // namespace sonavel::hostprogram
