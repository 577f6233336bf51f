// The two-way state machine of one plugin actor's conversation.
//
// Both programs run the same machine over the same frames: the desktop
// program's supervisor keeps one Session per actor incarnation, the plugin
// host one per channel. Each side passes every frame it is about to send and
// every frame it receives through `Accept`, with the sender's direction:
//
//   pluginruntime::Session s;
//   SONAVEL_RETURN_IF_ERROR(s.Accept(Direction::kMain, hello));   // before writing
//   SONAVEL_RETURN_IF_ERROR(WriteFrame(out, hello));
//   SONAVEL_ASSIGN_OR_RETURN(std::string body, reader.Next(0s));
//   SONAVEL_ASSIGN_OR_RETURN(Frame ready, s.Accept(Direction::kHelper, body));
//
// Order: hello; ready with the hello's nonce; module.begin; module.chunk
// frames at consecutive offsets within the announced size; module.end, whose
// SHA-256 of all chunk bytes must equal the announced digest; module.loaded
// with that digest; prepare; then turns numbered 1, 2, ... each answered by
// turn.result or turn.failed before the next. Effects of answers carry request
// IDs 1, 2, ... across the whole session; request.completed events must name a
// pending request. stop ends the main side's frames, fatal the helper's.
//
// Refusals (protocol Error) break the session for good; every later call
// answers {"closed", ""}. Kinds and rules:
//   "frame"/"too-large" F1      empty or oversize body
//   "sequence" S1               greeting out of order, frame after stop or fatal
//   "sequence" S2               module transfer out of order, bad offset or size,
//                               module.loaded without the announced digest
//   "hash-mismatch" S2          module digest differs from the announced one
//   "sequence" S3               prepare before module.loaded or twice; turn before prepare
//   "sequence" S4               turn while one is open, or not numbered last + 1
//   "sequence" S5               answer with no turn open or for another turn
//   "sequence" S6               effect request IDs not consecutive
//   "sequence" S7               completion of a request that is not pending
//   "sequence" S8               a counter above 2^63 - 1
//   "too-large" effect-bytes    an effect larger than 65536 bytes of JSON
//   "sequence" D6               result kind differs from the request's operation
//   "schema" D5                 popular rows beyond the limit, tiers mismatched
//   "sequence" D12, D13         event needs a started instance; revision went back
//   "sequence" V13              started names another provider while running
//   "sequence" H4, E12          window or ui.action before the instance started
//   "sequence" V5               visualizer answer for another invocation
// and every decoding refusal of CheckFrame, unchanged.
//
// Threads: a Session has no lock; its owner calls it from one task at a time.
// It never times out: deadlines belong to its owner.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/hash.h"
#include "base/error.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginruntime {

inline constexpr int64_t kMaxEffectBytes = 65536;

class Session {
 public:
  Session() = default;
  Session(Session&&) = default;
  Session& operator=(Session&&) = default;

  // Checks one frame body sent in direction `d` and advances the machine.
  // Returns the decoded frame; for a visualizer's answer, Frame::Draw holds
  // the draw list already read. Errors: see the header comment.
  base::Result<Frame> Accept(Direction d, std::string_view body);

  // As Accept, for bytes holding one whole single frame, length included;
  // bytes after the frame are ignored. A read failure breaks the session.
  base::Result<Frame> Next(Direction d, std::string_view bytes);

  // The open turn's ID, or 0.
  uint64_t Turn() const noexcept { return outstanding_; }
  // True after any refusal.
  bool Broken() const noexcept { return broken_; }

 private:
  struct PendingRequest {
    std::string op;
    int limit = 0;
  };
  struct VisualCall {
    uint64_t invocation;
    uint64_t seq;
  };

  base::Error Main(Frame& f);
  base::Error Helper(Frame& f);
  base::Error ModuleFrame(const Frame& f);
  base::Error TurnEvent(const Event& e);
  base::Error Answer(Frame& f);
  base::Error CheckCompletion(const PendingRequest& p, const Event& e) const;

  bool broken_ = false;
  std::string nonce_;
  bool helloSeen_ = false, readySeen_ = false;
  bool stopped_ = false;
  bool fatal_ = false;
  bool moduleBegun_ = false, moduleEnded_ = false, moduleLoaded_ = false;
  int64_t moduleSize_ = 0;
  std::string moduleSHA_;
  base::crypto::Sha256Hasher moduleHash_;
  int64_t moduleReceived_ = 0;
  bool prepared_ = false;
  uint64_t lastTurn_ = 0;
  uint64_t outstanding_ = 0;
  uint64_t lastRequest_ = 0;
  std::map<uint64_t, PendingRequest> pending_;
  bool instance_ = false;
  uint64_t configRevision_ = 0;
  std::string provider_;
  std::optional<VisualCall> visual_;
};

}  // namespace sonavel::pluginruntime
