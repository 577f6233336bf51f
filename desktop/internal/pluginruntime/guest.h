// The guest ABI "sonavel.actor/1": how the plugin host runs one turn of a
// WebAssembly guest. Used only by the plugin host program.
//
// The guest exports five functions (numbered by `Export`). `_initialize` sets
// it up once; `sonavel_abi_version` must answer 1; the two pointer exports
// name a 256 KiB inbox and a 256 KiB outbox in its memory (they may move
// between calls); `sonavel_step(n)` reads n input bytes from the inbox and
// returns the length of its answer in the outbox. `Instance` enforces the
// convention over any `Guest`, with time limits, bounds checks and one turn
// at a time:
//
//   SONAVEL_ASSIGN_OR_RETURN(auto inst, pluginruntime::Instance::Start(ctx, std::move(guest),
//                                                                       pluginruntime::kHostLimits));
//   SONAVEL_ASSIGN_OR_RETURN(std::string answer, inst->Turn(ctx, turnFrame));
//   ...
//   inst->Close(ctx);
//
// Errors are protocol refusals (error.h), turned into one wire code by CodeOf:
//   {"init-deadline"}            a start-up call ran past Init or was cancelled
//   {"turn-deadline"}            a turn's call ran past Turn or was cancelled
//   {"guest-trap"}               a call failed otherwise (trap, exit, fault)
//   {"abi", "abi-version"}       the version export did not answer 1
//   {"abi", "inbox-range"}       the inbox does not fit in memory, or the input could not be
//   written
//   {"abi", "outbox-range"}      the outbox does not fit in memory, or the answer could not be read
//   {"abi", "overlap"}           inbox and outbox overlap
//   {"abi", "step-result"}       the step answered a negative length
//   {"abi", "output-length"}     the step answered a length over 262144
//   {"too-large", "inbox"}       the input is longer than 262144 bytes
//   {"closed"}                   the instance was closed
// The deadline kinds wrap the context's error (base::ErrDeadlineExceeded or
// base::ErrCanceled), so callers can tell a deadline from a cancellation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace sonavel::pluginruntime {

// The five guest exports by ABI number.
enum class Export : int {
  kInitialize = 1,  // "_initialize"
  kABIVersion = 2,  // "sonavel_abi_version"
  kInboxPtr = 3,    // "sonavel_inbox_ptr"
  kOutboxPtr = 4,   // "sonavel_outbox_ptr"
  kStep = 5,        // "sonavel_step"
};

// Inbox and outbox size, and so the longest input and answer of a turn.
inline constexpr uint64_t kGuestBufferSize = 262144;

// A loaded guest as the ABI needs it. The plugin host implements it over its
// WebAssembly interpreter; tests over fakes. Owned by the Instance that
// Start makes; called from one task at a time.
class Guest {
 public:
  virtual ~Guest() = default;
  // Calls an export with its parameters (i32 parameters in the low bits);
  // returns the first result, or 0 when it has none. Errors: the context's
  // error (base::ErrDeadlineExceeded or base::ErrCanceled) when it ended
  // before the call came back; any other failure (trap, exit, fault) another
  // error.
  virtual base::Result<uint64_t> Call(const base::Context& ctx, Export e,
                                      std::span<const uint64_t> params) = 0;
  // Releases the guest; no call follows.
  virtual void Close(const base::Context& ctx) = 0;
  // The guest's memory size in bytes; 0 when it has none.
  virtual uint64_t MemorySize() const = 0;
  // A view of guest memory, valid until the next call into the guest;
  // nullopt when the range lies outside memory.
  virtual std::optional<std::span<const uint8_t>> Read(uint64_t offset, uint64_t count) const = 0;
  // Copies bytes into guest memory; false when the range lies outside memory.
  virtual bool Write(uint64_t offset, std::span<const uint8_t> data) = 0;
};

// Time allowed for starting a guest (initialisation, version and buffer
// checks together) and for one turn.
struct Limits {
  base::Duration Init{0};
  base::Duration Turn{0};
};
// The plugin host's limits.
inline constexpr Limits kHostLimits{std::chrono::seconds(2), std::chrono::milliseconds(250)};

// One running guest behind the ABI. Thread safety: Turn and Close may be
// called from any thread; the instance's lock serialises them (a Close waits
// for a running turn, which its deadline bounds).
class Instance {
 public:
  // Starts `guest`: calls `_initialize`, checks the version and the buffers,
  // all within `limits.Init` (on `clock`) and `ctx`. On failure the guest is
  // closed and no instance is returned. Errors: init-deadline, guest-trap,
  // abi-version, inbox-range, outbox-range, overlap (see above).
  static base::Result<std::unique_ptr<Instance>> Start(const base::Context& ctx,
                                                       std::unique_ptr<Guest> guest, Limits limits,
                                                       base::Clock& clock = base::SystemClock());

  // Closes the guest if Close has not.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Runs one turn within `limits.Turn` and `ctx`: writes `input` to the inbox,
  // calls the step, and returns a copy of the answer (possibly empty). Any
  // failure but "closed" and "too-large" closes the instance. Errors: every
  // kind above except init-deadline and abi-version.
  base::Result<std::string> Turn(const base::Context& ctx, std::string_view input);

  // Closes the instance and its guest; later calls do nothing.
  void Close(const base::Context& ctx);

 private:
  struct Buffers {
    uint64_t inbox = 0;
    uint64_t outbox = 0;
  };
  Instance(std::unique_ptr<Guest> guest, Limits limits, base::Clock& clock);

  base::Error Init(const base::Context& ctx);
  base::Result<Buffers> CheckBuffers(const base::Context& ctx, std::string_view deadlineKind);
  base::Result<std::string> TurnLocked(const base::Context& ctx, std::string_view input);
  void CloseLocked(const base::Context& ctx);

  std::mutex mu_;
  std::unique_ptr<Guest> guest_;  // guarded by mu_
  bool closed_ = false;           // guarded by mu_
  const Limits limits_;
  base::Clock& clock_;
};

// The wire error code for any error of the plugin host: from the protocol
// refusal in its chain, "quota_exceeded" for "too-large", "deadline_exceeded"
// for a deadline kind, "cancelled" for "closed", else (other kinds, or no
// refusal at all) "invalid_output".
std::string_view CodeOf(const base::Error& err);

}  // namespace sonavel::pluginruntime
