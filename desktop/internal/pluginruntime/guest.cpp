#include "pluginruntime/guest.h"

#include <utility>

#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

namespace {

constexpr uint64_t kLow32 = 0xFFFFFFFFu;

base::Error Classify(const base::Error& err, std::string_view deadlineKind) {
  if (base::Is(err, base::ErrDeadlineExceeded) || base::Is(err, base::ErrCanceled)) {
    return Refusal(deadlineKind, "", err);
  }
  return Refusal("guest-trap", "", err);
}

base::Error ABI(std::string_view rule) { return Refusal("abi", rule); }

}  // namespace

Instance::Instance(std::unique_ptr<Guest> guest, Limits limits, base::Clock& clock)
    : guest_(std::move(guest)), limits_(limits), clock_(clock) {}

Instance::~Instance() { Close(base::Context::Background()); }

base::Result<std::unique_ptr<Instance>> Instance::Start(const base::Context& ctx,
                                                        std::unique_ptr<Guest> guest, Limits limits,
                                                        base::Clock& clock) {
  std::unique_ptr<Instance> inst(new Instance(std::move(guest), limits, clock));
  auto [initCtx, cancel] = base::WithTimeout(ctx, clock, limits.Init);
  base::Error err;
  {
    std::scoped_lock lock(inst->mu_);
    err = inst->Init(initCtx);
  }
  cancel();
  if (err) {
    inst->Close(ctx);
    return err;
  }
  return inst;
}

base::Error Instance::Init(const base::Context& ctx) {
  if (auto r = guest_->Call(ctx, Export::kInitialize, {}); !r) {
    return Classify(r.error(), "init-deadline");
  }
  auto version = guest_->Call(ctx, Export::kABIVersion, {});
  if (!version) return Classify(version.error(), "init-deadline");
  if ((*version & kLow32) != 1) return ABI("abi-version");
  auto buffers = CheckBuffers(ctx, "init-deadline");
  return buffers ? base::Error() : buffers.error();
}

// The addresses are 32-bit and the sums are taken in 64 bits, so an address
// near the top of the range cannot wrap into a small one.
base::Result<Instance::Buffers> Instance::CheckBuffers(const base::Context& ctx,
                                                       std::string_view deadlineKind) {
  auto in = guest_->Call(ctx, Export::kInboxPtr, {});
  if (!in) return Classify(in.error(), deadlineKind);
  auto out = guest_->Call(ctx, Export::kOutboxPtr, {});
  if (!out) return Classify(out.error(), deadlineKind);
  Buffers b{*in & kLow32, *out & kLow32};
  const uint64_t size = guest_->MemorySize();
  if (size < b.inbox + kGuestBufferSize) return ABI("inbox-range");
  if (size < b.outbox + kGuestBufferSize) return ABI("outbox-range");
  if (b.inbox < b.outbox + kGuestBufferSize && b.outbox < b.inbox + kGuestBufferSize) {
    return ABI("overlap");
  }
  return b;
}

base::Result<std::string> Instance::Turn(const base::Context& ctx, std::string_view input) {
  std::scoped_lock lock(mu_);
  if (closed_) return Refusal("closed", "");
  if (input.size() > kGuestBufferSize) return Refusal("too-large", "inbox");
  auto [turnCtx, cancel] = base::WithTimeout(ctx, clock_, limits_.Turn);
  base::Result<std::string> out = TurnLocked(turnCtx, input);
  cancel();
  // A guest that failed a turn may be in any state: no further turn runs.
  if (!out) CloseLocked(ctx);
  return out;
}

base::Result<std::string> Instance::TurnLocked(const base::Context& ctx, std::string_view input) {
  SONAVEL_ASSIGN_OR_RETURN(Buffers before, CheckBuffers(ctx, "turn-deadline"));
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  if (!guest_->Write(before.inbox, bytes)) return ABI("inbox-range");
  const uint64_t len = input.size();
  auto step = guest_->Call(ctx, Export::kStep, std::span(&len, 1));
  if (!step) return Classify(step.error(), "turn-deadline");
  const auto n = static_cast<int32_t>(static_cast<uint32_t>(*step & kLow32));
  if (n < 0) return ABI("step-result");
  if (static_cast<uint64_t>(n) > kGuestBufferSize) return ABI("output-length");
  // The step may have moved its buffers.
  SONAVEL_ASSIGN_OR_RETURN(Buffers after, CheckBuffers(ctx, "turn-deadline"));
  if (n == 0) return std::string();
  auto view = guest_->Read(after.outbox, static_cast<uint64_t>(n));
  if (!view) return ABI("outbox-range");
  return std::string(reinterpret_cast<const char*>(view->data()), view->size());
}

void Instance::Close(const base::Context& ctx) {
  std::scoped_lock lock(mu_);
  CloseLocked(ctx);
}

void Instance::CloseLocked(const base::Context& ctx) {
  if (closed_) return;
  closed_ = true;
  if (guest_) guest_->Close(ctx);
}

std::string_view CodeOf(const base::Error& err) {
  const Error* e = AsError(err);
  if (!e) return "invalid_output";
  if (e->Kind == "too-large") return "quota_exceeded";
  if (e->Kind == "init-deadline" || e->Kind == "turn-deadline") return "deadline_exceeded";
  if (e->Kind == "closed") return "cancelled";
  return "invalid_output";
}

}  // namespace sonavel::pluginruntime
