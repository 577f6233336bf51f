// The WebAssembly engine of the plugin host: the interpreter of
// pluginruntime/interp behind the guest ABI of pluginruntime/guest.h, with the
// context's deadline and cancellation reaching running guest code.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto engine, Engine::New(ctx, pluginruntime::kHostLimits));
//   SONAVEL_ASSIGN_OR_RETURN(auto instance, engine->Load(ctx, moduleBytes));
//   SONAVEL_ASSIGN_OR_RETURN(std::string answer, instance->Turn(ctx, turnFrame));
//   instance->Close(ctx);   // then the engine goes
//
// Every module passes pluginruntime::CheckModule before the interpreter sees
// it. Errors (protocol refusals of pluginruntime/error.h unless said):
//   the module check's refusals, unchanged ({"too-large", "K15"}, "W1".."W5")
//   {"module", "compile"}      the interpreter refused the module (its words are dropped)
//   {"module", "instantiate"}  the interpreter refused to instantiate it
//   {"module", "W5"}           an ABI export is missing
//   the refusals of Instance::Start (init-deadline, abi-version, ...)
// A guest call that fails without its context having ended is ErrGuestTrap.
//
// Threads: an engine, its modules and their instances belong to one session
// task; one engine serves one loaded module.
#pragma once

#include <memory>
#include <span>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "pluginruntime/guest.h"

namespace sonavel::pluginruntime::interp {
class CompiledModule;
class Runtime;
}  // namespace sonavel::pluginruntime::interp

namespace sonavel::hostprogram {

// A trap, a fault or the guest's own exit.
inline const base::ErrorId ErrGuestTrap{"interp: guest trap"};

// A module compiled by an Engine; keeps the engine's runtime alive.
class Module {
 public:
  Module(Module&&) noexcept;
  Module& operator=(Module&&) noexcept;
  ~Module();

 private:
  friend class Engine;
  explicit Module(std::unique_ptr<pluginruntime::interp::CompiledModule> m);
  std::unique_ptr<pluginruntime::interp::CompiledModule> compiled_;
};

class Engine {
 public:
  // One interpreter runtime with the WASI host functions made in it; the
  // limits and clock go to every Start. Errors: "interp: WASI host module: "
  // and the cause.
  static base::Result<std::unique_ptr<Engine>> New(const base::Context& ctx,
                                                   pluginruntime::Limits limits,
                                                   base::Clock& clock = base::SystemClock());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Checks and compiles module bytes. Errors: the module check's refusals;
  // {"module", "compile"}.
  base::Result<Module> Compile(const base::Context& ctx, std::span<const uint8_t> bytes);

  // Instantiates, binds the five exports and starts the guest
  // (Instance::Start). Errors: {"module", "instantiate"}, {"module", "W5"},
  // the refusals of Start.
  base::Result<std::unique_ptr<pluginruntime::Instance>> Instantiate(const base::Context& ctx,
                                                                     const Module& module);

  // Compile, then Instantiate.
  base::Result<std::unique_ptr<pluginruntime::Instance>> Load(const base::Context& ctx,
                                                              std::span<const uint8_t> bytes);

 private:
  Engine(std::shared_ptr<pluginruntime::interp::Runtime> rt, pluginruntime::Limits limits,
         base::Clock& clock);

  std::shared_ptr<pluginruntime::interp::Runtime> rt_;
  const pluginruntime::Limits limits_;
  base::Clock& clock_;
};

}  // namespace sonavel::hostprogram
