// Frame bodies of the plugin protocol, decoded into typed frames.
//
// Every frame body is one JSON object naming its "kind" and "protocol": 1.
// Direction kMain carries what the desktop program sends to the plugin host
// (hello, module.begin, module.chunk, module.end, stop, prepare, turn);
// direction kHelper what the host sends back (ready, module.loaded,
// turn.result, turn.failed, fatal). Decoding is strict: unknown members,
// missing members, wrong types, patterns and bounds are refused.
//
//   SONAVEL_ASSIGN_OR_RETURN(pluginruntime::Frame f,
//                            pluginruntime::CheckFrame(Direction::kMain, body));
//
// Refusals (protocol Error, error.h): {"schema", "F4"} for any member, type,
// pattern, bound or kind fault; {"schema", "S2"} for chunk data that does not
// decode to 1..131072 bytes; the parser's {"parse"|"duplicate-key"|
// "invalid-string", "J1"}; the event, effect, view and visual rules ("D11",
// "F5", "E10", "H8", "H10", "H14", "V3", "V9", ...).
//
// Thread safety: decoding is pure; frames are values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginruntime/json.h"
#include "pluginruntime/visual.h"

namespace sonavel::pluginruntime {

// Who sent a frame: the main side (the desktop program) or the helper side
// (the plugin host). The values are those of the protocol's description.
enum class Direction { kMain = 1, kHelper = 2 };

inline constexpr int64_t kMaxModuleBytes = 8388608;  // 8 MiB
inline constexpr size_t kMaxChunkBytes = 131072;     // decoded bytes of one module.chunk
inline constexpr uint64_t kMaxCounter = 9223372036854775807ull;  // 2^63 - 1

// The ten service names, in table order.
inline constexpr std::string_view kServices[] = {
    "sonavel.ui",      "sonavel.geo",     "sonavel.timer", "sonavel.state",    "sonavel.locale",
    "sonavel.catalog", "sonavel.network", "sonavel.track", "sonavel.playback", "sonavel.analysis"};

// The closed set of wire error codes.
inline constexpr std::string_view kWireErrorCodes[] = {
    "permission_denied", "unsupported_service",   "busy",           "deadline_exceeded",
    "cancelled",         "stale_context",         "state_conflict", "quota_exceeded",
    "invalid_output",    "dependency_unavailable"};

// The four roles a provider invocation may name, in table order.
inline constexpr std::string_view kRoles[] = {"discovery", "artwork", "title-normalizer",
                                              "visualizer"};

struct WireError {
  std::string Code;  // one of kWireErrorCodes
  std::string Path;  // dotted path, or empty
  bool operator==(const WireError&) const = default;
};

struct ProviderResult {
  uint64_t InvocationID = 0;
  std::shared_ptr<const Object> Result;  // at most 32 members
};

// The event of a turn frame. Only the fields of its kind are set.
struct Event {
  std::string Kind;
  uint64_t RequestID = 0;                 // request.completed
  std::shared_ptr<const Object> Result;   // request.completed with a result
  std::optional<WireError> Error;         // request.completed with an error
  std::string TimerID;                    // timer.fired
  uint64_t InvocationID = 0;              // provider.invoke
  uint64_t ConfigRevision = 0;            // started, panel.opened, locale.changed,
                                          // settings.changed, provider.invoke
  bool HasConfigRevision = false;         // a configRevision member was present
                                          // (not set by provider.invoke)
  std::string ProviderID;                 // started
  std::string Country;                    // locale.changed: "auto" or "^[A-Z]{2}$"
  std::string Language;                   // locale.changed: "auto" or "^[a-z]{2,3}$"
  std::string Role;                       // provider.invoke
  std::shared_ptr<const Object> Request;  // provider.invoke
  std::optional<VisualFrame> Visual;      // provider.invoke for the visualizer
  int64_t Page = 0;                       // state.page
  uint64_t Revision = 0;                  // state.page, ui.action
  std::vector<Member> Entries;            // state.page, in order
  bool Last = false;                      // state.page
  std::string ActionID, Target, Action;   // ui.action
  bool ActionBool = false;                // ui.action "toggle"
  std::string ActionText;                 // ui.action "text", "choose"
  int64_t ProgressPosition = 0;           // ui.action "progress", seconds
  int64_t ProgressDuration = 0;
  double ActionRate = 0;    // ui.action "rate"
  bool WindowOpen = false;  // window
};

// One request of a turn result, its arguments already checked.
struct Effect {
  uint64_t RequestID = 0;
  std::string Service;  // e.g. "sonavel.state"
  int Major = 1;
  std::string Op;  // e.g. "state.cas"
  std::shared_ptr<const Object> Args;
  std::string Type;  // ui.publish: the declared view type, or empty
  int Limit = 0;     // catalog.popular: the row limit, or 0
  int64_t Size = 0;  // bytes of the effect object's JSON text
};

struct Frame {
  std::string Kind;
  std::string Nonce, ABI, WASIProfile;                // hello, ready
  int64_t Size = 0;                                   // module.begin
  std::string SHA256;                                 // module.begin, module.loaded
  int64_t Offset = 0;                                 // module.chunk
  std::vector<uint8_t> Data;                          // module.chunk, decoded
  std::map<std::string, int> Services;                // prepare: name -> major (0 for null)
  uint64_t TurnID = 0;                                // turn, turn.result, turn.failed
  std::shared_ptr<const pluginruntime::Event> Event;  // turn
  std::vector<Effect> Effects;                        // turn.result
  std::optional<ProviderResult> Provider;             // turn.result answering an invocation
  std::shared_ptr<const DrawList> Draw;               // set by the session for a visualizer answer
  std::optional<WireError> Error;                     // turn.failed, fatal

  // True when a counter of the frame was above 2^63 - 1. The frame decoded,
  // but CheckFrame and the session refuse it with {"sequence", "S8"}.
  bool Overflow() const noexcept { return overflow_; }

 private:
  friend class Decoder;
  bool overflow_ = false;
};

// Decodes one frame body for a direction: schema only, no session and no
// length check. Exposed for callers that run their own length checks.
// Errors: the schema refusals listed in the header comment.
base::Result<Frame> DecodeFrame(Direction d, std::string_view body);

// The stateless check of one frame: the length limits, the schema, and the
// counter bound.
// Errors: {"frame", "F1"} empty body; {"too-large", "F1"} over 262144 bytes;
// the schema refusals; {"sequence", "S8"} for a frame whose counters overflow.
base::Result<Frame> CheckFrame(Direction d, std::string_view body);

}  // namespace sonavel::pluginruntime
