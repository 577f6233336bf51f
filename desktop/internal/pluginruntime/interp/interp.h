// The WebAssembly interpreter that runs plugin guests in the plugin host.
//
// A `Runtime` is one interpreter store with the sandbox's settings and the
// WASI preview 1 host functions a guest may import; it compiles one module and
// instantiates it into a `GuestModule`, whose five ABI exports are bound by
// name. Guest code is interpreted in slices of instructions, and between
// slices the caller's stop probe is asked whether to go on: that is how a
// deadline or a cancellation reaches a guest that never returns.
//
//   std::string why;
//   std::shared_ptr<interp::Runtime> rt = interp::Runtime::New(&why);
//   std::unique_ptr<interp::CompiledModule> m = rt->Compile(bytes.data(), bytes.size());
//   interp::InstantiateFailure f;
//   std::unique_ptr<interp::GuestModule> g = rt->Instantiate(*m, &f);
//   interp::CallResult r = g->Call(interp::kStep, &len, 1, [&] { return ctx.Done(); });
//
// The sandbox, fixed here and nowhere else:
//   - interpreted execution only; no machine code is made at run time;
//   - bulk memory, multi-value, mutable globals, non-trapping float-to-int,
//     sign extension and SIMD enabled; reference types and everything else off;
//   - every memory's maximum is clamped to 2048 pages (128 MiB) before the
//     module is instantiated;
//   - the guest sees no arguments, no environment, no files and an empty
//     standard input; its standard output and error go to a sink that keeps
//     the first 65536 bytes and never forwards them; its monotonic clock is
//     the host's, its wall clock a substitute that starts at
//     2022-01-01T00:00:00Z and moves 1 ms per read; random bytes come from the
//     system's secure source; sleeping returns at once; exiting traps.
//
// This header is plain C++17 and names nothing of the interpreter library, so
// it can be included from the C++23 parts of the program; the library itself
// is built as C++17 because the interpreter's headers need it.
//
// Ownership: a Runtime is shared by the modules made from it (each holds a
// reference), so it lives until the last of them is gone. Threads: a Runtime
// and its modules belong to one task at a time; only `SinkBytes` may be read
// from another thread. Nothing here throws on its own, but an allocation that
// fails inside the interpreter (a guest growing its memory when the system has
// none) escapes as std::bad_alloc, leaving that module unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace sonavel::pluginruntime::interp {

// The guest exports by their ABI numbers.
enum ExportNumber : int {
  kInitialize = 1,  // "_initialize": () -> ()
  kABIVersion = 2,  // "sonavel_abi_version": () -> i32
  kInboxPtr = 3,    // "sonavel_inbox_ptr": () -> i32
  kOutboxPtr = 4,   // "sonavel_outbox_ptr": () -> i32
  kStep = 5,        // "sonavel_step": (i32) -> i32
};
// The export name of an ABI number (1..5); empty for any other number.
const char* ExportName(int number);

inline constexpr uint64_t kMaxMemoryPages = 2048;
inline constexpr size_t kSinkLimit = 65536;
// Instructions run between two questions to the stop probe. Small because
// one instruction may cost a great deal (a memory.fill or memory.copy over
// the whole 128 MiB memory): with a few of them per slice a stop reaches the
// guest within about the time of those few. The probe is cheap next to the
// interpreter's own cost per instruction.
inline constexpr int kSliceInstructions = 8;
// 2022-01-01T00:00:00Z in nanoseconds since the Unix epoch: the guest's first
// reading of its wall clock.
inline constexpr uint64_t kSubstituteEpochNanos = 1640995200000000000ull;

// Asked before the first slice and between slices; true ends the call.
using StopProbe = std::function<bool()>;

enum class CallStatus {
  kOk,       // returned; `value` holds its first result
  kStopped,  // the probe said stop
  kTrap,     // trapped, exited, ran out of stack, or the export is missing
};

struct CallResult {
  CallStatus status = CallStatus::kOk;
  // The first result (an i32 zero-extended, an i64 as is), 0 when none.
  uint64_t value = 0;
  // The interpreter's words for a trap, for tests; never shown to a peer.
  std::string trap;
};

enum class InstantiateFailure {
  kNone,
  kInstantiate,    // the interpreter refused to instantiate the module
  kMissingExport,  // one of the five ABI exports is missing or not a function
};

class CompiledModule;
class GuestModule;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // A store with the settings above and the WASI host functions made in it.
  // Returns null and a reason in `why` when the host functions cannot be made.
  static std::shared_ptr<Runtime> New(std::string* why);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Decodes and validates a module under the settings above. Returns null
  // (and the interpreter's message in `why`, when given) when it refuses.
  // The bytes are not checked against the guest profile here: callers run
  // the module check first.
  std::unique_ptr<CompiledModule> Compile(const uint8_t* data, size_t size,
                                          std::string* why = nullptr);

  // Instantiates with the guest environment described above (no start
  // function runs; `_initialize` is the caller's to call) and binds the five
  // exports. Returns null and the reason in `failure` on failure.
  std::unique_ptr<GuestModule> Instantiate(const CompiledModule& module,
                                           InstantiateFailure* failure);

 private:
  struct State;
  Runtime();
  friend class CompiledModule;
  friend class GuestModule;
  std::unique_ptr<State> state_;
};

// A module the runtime has compiled; keeps its runtime alive.
class CompiledModule {
 public:
  ~CompiledModule();
  CompiledModule(const CompiledModule&) = delete;
  CompiledModule& operator=(const CompiledModule&) = delete;

  // The maximum pages of the module's memory after the clamp; 0 when the
  // module has no memory.
  uint64_t MemoryMaxPages() const;

 private:
  friend class Runtime;
  struct State;
  explicit CompiledModule(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// An instantiated guest with its bound exports, its memory and its sink.
class GuestModule {
 public:
  // Close().
  ~GuestModule();
  GuestModule(const GuestModule&) = delete;
  GuestModule& operator=(const GuestModule&) = delete;

  // Calls export `number` (1..5) with `count` parameters (each given as its
  // low bits: i32 parameters take the low 32). A closed module, a wrong
  // parameter count or an unknown number gives kTrap.
  CallResult Call(int number, const uint64_t* params, size_t count, const StopProbe& stop);

  // The size of the guest's memory in bytes; 0 when it has none or is closed.
  uint64_t MemorySize() const;
  // A view of [offset, offset + count) of guest memory, valid until the next
  // call into the guest; null when the range lies outside memory.
  const uint8_t* View(uint64_t offset, uint64_t count) const;
  // Copies `count` bytes into guest memory at `offset`; false when the range
  // lies outside memory.
  bool Write(uint64_t offset, const uint8_t* data, size_t count);

  // What the guest wrote to its standard output and error, at most the
  // first kSinkLimit bytes. Any thread.
  std::string SinkBytes() const;
  // Instructions run by calls so far, counted in whole slices plus the last
  // slice of each call in full: an upper bound good for rates, not exact.
  uint64_t InstructionsRun() const;

  // Releases the instance; later calls trap and the memory reads as empty.
  // Calling it again does nothing.
  void Close();

 private:
  friend class Runtime;
  struct State;
  explicit GuestModule(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

}  // namespace sonavel::pluginruntime::interp
