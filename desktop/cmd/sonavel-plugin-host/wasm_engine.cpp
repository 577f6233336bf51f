/*
 * Turns WebAssembly bytes into a started plugin instance. The bytes pass the module check, are
 * compiled and instantiated, and the result is wrapped in an adapter that the instance then owns
 * and calls through. The engine holds the runtime, limits and clock these steps share. The
 * interpreter is handed a callback on the caller's context, which is how a deadline or
 * cancellation reaches running guest code.
 */
#include "wasm_engine.h"

#include <string>
#include <utility>

#include "pluginruntime/error.h"
#include "pluginruntime/interp/interp.h"
#include "pluginruntime/module_check.h"

namespace sonavel::hostprogram {

namespace interp = pluginruntime::interp;
using pluginruntime::Export;

namespace {

// The interpreter's module as the guest ABI sees it.
class WasmGuest final : public pluginruntime::Guest {
 public:
  explicit WasmGuest(std::unique_ptr<interp::GuestModule> m) : m_(std::move(m)) {}

  base::Result<uint64_t> Call(const base::Context& ctx, Export e,
                              std::span<const uint64_t> params) override {
    // The enum's numeric value goes to the interpreter as the export's number, so the two
    // numberings must stay in step. The callback holds ctx by reference and is good only until
    // this Call returns.
    interp::CallResult r =
        m_->Call(static_cast<int>(e), params.data(), params.size(), [&ctx] { return ctx.Done(); });
    // Success is tested first, so a call that finished just as its context ended still gives its
    // value.
    if (r.status == interp::CallStatus::kOk) return r.value;
    // Stopped means the context ended; a trap while it was ending counts as
    // the ending, so a deadline is never reported as a trap.
    if (ctx.Done()) return ctx.Err();
    return ErrGuestTrap;
  }
  void Close(const base::Context&) override { m_->Close(); }
  uint64_t MemorySize() const override { return m_->MemorySize(); }
  std::optional<std::span<const uint8_t>> Read(uint64_t offset, uint64_t count) const override {
    const uint8_t* p = m_->View(offset, count);
    if (!p) return std::nullopt;
    // Nothing is copied: the span covers View's own pointer and is good only as long as that is.
    return std::span(p, count);
  }
  bool Write(uint64_t offset, std::span<const uint8_t> data) override {
    return m_->Write(offset, data.data(), data.size());
  }

 private:
  std::unique_ptr<interp::GuestModule> m_;
};

}  // namespace

// These members are defined here because the header only forward-declares CompiledModule, and
// unique_ptr needs the full type to destroy it.
Module::Module(std::unique_ptr<interp::CompiledModule> m) : compiled_(std::move(m)) {}
Module::Module(Module&&) noexcept = default;
Module& Module::operator=(Module&&) noexcept = default;
Module::~Module() = default;

Engine::Engine(std::shared_ptr<interp::Runtime> rt, pluginruntime::Limits limits,
               base::Clock& clock)
    : rt_(std::move(rt)), limits_(limits), clock_(clock) {}
Engine::~Engine() = default;

base::Result<std::unique_ptr<Engine>> Engine::New(const base::Context&,
                                                  pluginruntime::Limits limits,
                                                  base::Clock& clock) {
  std::string why;
  std::shared_ptr<interp::Runtime> rt = interp::Runtime::New(&why);
  if (!rt) return base::Errorf("interp: WASI host module: {}", base::Error::New(why));
  return std::unique_ptr<Engine>(new Engine(std::move(rt), limits, clock));
}

base::Result<Module> Engine::Compile(const base::Context&, std::span<const uint8_t> bytes) {
  SONAVEL_RETURN_IF_ERROR(pluginruntime::CheckModule(bytes));
  std::unique_ptr<interp::CompiledModule> m = rt_->Compile(bytes.data(), bytes.size());
  if (!m) return pluginruntime::Refusal("module", "compile");
  return Module(std::move(m));
}

base::Result<std::unique_ptr<pluginruntime::Instance>> Engine::Instantiate(const base::Context& ctx,
                                                                           const Module& module) {
  interp::InstantiateFailure failure;
  std::unique_ptr<interp::GuestModule> g = rt_->Instantiate(*module.compiled_, &failure);
  // Tested before g, or a missing export that leaves g null would be reported as "instantiate".
  if (failure == interp::InstantiateFailure::kMissingExport) {
    return pluginruntime::Refusal("module", "W5");
  }
  if (!g) return pluginruntime::Refusal("module", "instantiate");
  return pluginruntime::Instance::Start(ctx, std::make_unique<WasmGuest>(std::move(g)), limits_,
                                        clock_);
}

base::Result<std::unique_ptr<pluginruntime::Instance>> Engine::Load(
    const base::Context& ctx, std::span<const uint8_t> bytes) {
  SONAVEL_ASSIGN_OR_RETURN(Module m, Compile(ctx, bytes));
  // m is destroyed when Load returns, so the instance must be able to outlive its compiled module.
  return Instantiate(ctx, m);
}

}  // namespace sonavel::hostprogram
