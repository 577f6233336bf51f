/*
 * Serves one plugin session, one frame at a time. Handle has the Session accept each incoming
 * frame before acting on it, then answers the greeting, collects and loads the module, or runs a
 * turn. Outgoing frames pass the same Session, except "fatal", which must still work after the
 * Session has refused something. Every failure ends the session with status 2.
 */
#include "helper.h"

#include <utility>

#include "pluginruntime/encode.h"
#include "pluginruntime/error.h"
#include "sandbox.h"

namespace sonavel::hostprogram {

using pluginruntime::Direction;
using pluginruntime::Frame;

namespace {

constexpr std::string_view kABI = "sonavel.actor/1";
constexpr std::string_view kWASIProfile = "sonavel.guest-wasip1/1";

}  // namespace

// opts_ is a copy, but its clock is a borrowed pointer that Load dereferences, so the clock must
// still be alive then.
Helper::Helper(base::Context ctx, SendFunc send, const Options& opts)
    : ctx_(std::move(ctx)), send_(std::move(send)), opts_(opts) {}

Helper::~Helper() { Close(); }

Helper::Outcome Helper::Handle(std::string_view body) {
  base::Result<Frame> accepted = session_.Accept(Direction::kMain, body);
  // Before "ready" has been sent, Fatal writes nothing, so a refused first frame ends the session
  // with the status alone.
  if (!accepted) return {true, Fatal(accepted.error())};
  Frame& f = *accepted;
  if (f.Kind == "hello") return Greet(f);
  if (f.Kind == "module.begin") {
    // The schema caps the size at 8 MiB: one allocation for the whole transfer.
    module_.reserve(static_cast<size_t>(f.Size));
    // Kept beyond this frame because "module.loaded" repeats it once the transfer ends.
    digest_ = f.SHA256;
    transferOpen_ = true;
  } else if (f.Kind == "module.chunk") {
    // The Session has checked the offset and the announced size.
    module_.insert(module_.end(), f.Data.begin(), f.Data.end());
  } else if (f.Kind == "module.end") {
    return EndTransfer();
  } else if (f.Kind == "turn") {
    if (base::Error err = Turn(body)) return {true, Fatal(err)};
    ReleaseAboveCeiling();
  } else if (f.Kind == "stop") {
    return {true, kExitOK};
  }
  // "prepare": the Session's own bookkeeping enables turns.
  return {};
}

Helper::Outcome Helper::Greet(const Frame& f) {
  // If the write fails there is no attempt at a "fatal" frame, and readySent_ stays false.
  if (Send(pluginruntime::EncodeReady(f.Nonce, kABI, kWASIProfile))) return {true, kExitFailure};
  readySent_ = true;
  return {};
}

Helper::Outcome Helper::EndTransfer() {
  // Cleared before loading, so the idle limit for open transfers no longer applies once loading
  // starts.
  transferOpen_ = false;
  base::Error err = Load();
  // Swapping with an empty vector gives the memory back, which clear() would not. It has to follow
  // Load, which reads the buffer.
  std::vector<uint8_t>().swap(module_);  // released whatever the outcome
  if (err) return {true, Fatal(err)};
  if (Send(pluginruntime::EncodeModuleLoaded(digest_))) return {true, kExitFailure};
  return {};
}

base::Error Helper::Load() {
  SONAVEL_ASSIGN_OR_RETURN(engine_, Engine::New(ctx_, opts_.limits, *opts_.clock));
  // If this fails, engine_ is set and instance_ is still null; Turn and Close both check for that.
  SONAVEL_ASSIGN_OR_RETURN(instance_, engine_->Load(ctx_, module_));
  return {};
}

base::Error Helper::Turn(std::string_view body) {
  if (!instance_) return pluginruntime::Refusal("closed", "");
  SONAVEL_ASSIGN_OR_RETURN(std::string out, instance_->Turn(ctx_, body));
  if (out.empty()) return pluginruntime::Refusal("abi", "empty-output");
  // The guest's output counts as a frame of the helper, so the Session may accept kinds that only
  // the host should send. The check below narrows it to the two turn answers before anything is
  // written.
  SONAVEL_ASSIGN_OR_RETURN(Frame answer, session_.Accept(Direction::kHelper, out));
  if (answer.Kind != "turn.result" && answer.Kind != "turn.failed") {
    return pluginruntime::Refusal("schema", "guest-kind");
  }
  // Already accepted: written as the guest made it, not re-encoded.
  auto sent = send_(out);
  return sent ? base::Error() : sent.error();
}

base::Error Helper::Send(std::string_view body) {
  SONAVEL_RETURN_IF_ERROR(session_.Accept(Direction::kHelper, body));
  auto sent = send_(body);
  return sent ? base::Error() : sent.error();
}

void Helper::WriteFatal(std::string_view code) {
  // Straight to the peer, past the Session: it may have broken already.
  if (readySent_) base::Ignore(send_(pluginruntime::EncodeFatal({std::string(code), ""})));
}

int Helper::Fatal(const base::Error& err) {
  WriteFatal(pluginruntime::CodeOf(err));
  return kExitFailure;
}

int Helper::Unexpected() {
  WriteFatal("dependency_unavailable");
  return kExitFailure;
}

void Helper::Close() {
  // The instance goes before the engine that loaded it. Both pointers end up null, so the
  // destructor may run after an explicit Close.
  if (instance_) instance_->Close(ctx_);
  instance_.reset();
  engine_.reset();
}

}  // namespace sonavel::hostprogram
