/*
 * Decodes the JSON body of one frame into a `Frame`. CheckFrame tests the length, DecodeFrame
 * parses the body, and DecodeKind fills the fields that belong to the frame's kind and direction.
 * The steps share one `Decoder`, which holds the failure and any counter overflow until
 * DecodeFrame collects them. A partly filled frame is dropped when a step has failed.
 */
#include <algorithm>

#include "base/encoding.h"
#include "pluginruntime/decoder.h"
#include "pluginruntime/error.h"
#include "pluginruntime/frame_io.h"

namespace sonavel::pluginruntime {

namespace {

bool IsService(std::string_view s) {
  return std::find(std::begin(kServices), std::end(kServices), s) != std::end(kServices);
}

bool IsWireCode(std::string_view s) {
  return std::find(std::begin(kWireErrorCodes), std::end(kWireErrorCodes), s) !=
         std::end(kWireErrorCodes);
}

// A kind added here or in HelperKind needs its own branch in DecodeKind; without one it would fall
// into the last branch and be decoded as "fatal".
bool MainKind(std::string_view k) {
  return k == "hello" || k == "module.begin" || k == "module.chunk" || k == "module.end" ||
         k == "stop" || k == "prepare" || k == "turn";
}

bool HelperKind(std::string_view k) {
  return k == "ready" || k == "module.loaded" || k == "turn.result" || k == "turn.failed" ||
         k == "fatal";
}

void ChunkData(Decoder& d, const Object& o, Frame& f) {
  std::string data = d.Str(o, "data", Pattern::kChunk);
  if (d.Failed()) return;
  // The text length is limited before decoding. 174764 characters can still hold 174764 / 4 * 3 =
  // 131073 bytes, so the decoded size is checked again below.
  if (data.size() < 4 || data.size() > 174764) {
    d.F4();
    return;
  }
  auto bytes = base::Base64Decode(data, base::kBase64Std.Strict());
  if (!bytes || bytes->empty() || bytes->size() > kMaxChunkBytes) {
    d.Fail("schema", "S2");
    return;
  }
  f.Data = std::move(*bytes);
}

// The member is optional: when absent, `f.Provider` stays unset and nothing fails. A value that is
// not an object gives a null `p`, which Closed refuses before it is dereferenced.
void ProviderMember(Decoder& d, const Object& o, Frame& f) {
  const Value* v = o.Get("provider");
  if (!v) return;
  const Object* p = v->Obj();
  if (!d.Closed(p, {"invocationID", "result"})) return;
  ProviderResult r;
  r.InvocationID = d.Counter(*p, "invocationID");
  r.Result = d.Payload(*p, "result");
  if (!d.Failed()) f.Provider = std::move(r);
}

void DecodeKind(Decoder& d, Direction dir, const Object& o, Frame& f) {
  f.Kind = d.Str(o, "kind");
  d.Protocol(o);
  if (d.Failed()) return;
  const std::string& k = f.Kind;
  // The direction decides which kinds are legal: "hello" from the helper side is F4, just like an
  // unknown kind.
  if (dir == Direction::kMain ? !MainKind(k) : !HelperKind(k)) {
    d.F4();
    return;
  }
  if (k == "hello") {
    if (d.Closed(&o, {"protocol", "kind", "nonce"})) f.Nonce = d.Str(o, "nonce", Pattern::kNonce);
  } else if (k == "module.begin") {
    if (!d.Closed(&o, {"protocol", "kind", "size", "sha256"})) return;
    f.Size = d.Integer(o, "size", 1, kMaxModuleBytes);
    f.SHA256 = d.Str(o, "sha256", Pattern::kDigest);
  } else if (k == "module.chunk") {
    if (!d.Closed(&o, {"protocol", "kind", "offset", "data"})) return;
    // A chunk holds at least one byte, so the last useful offset is one below the module limit.
    f.Offset = d.Integer(o, "offset", 0, kMaxModuleBytes - 1);
    ChunkData(d, o, f);
  } else if (k == "module.end" || k == "stop") {
    // The result can be ignored because a refusal is kept in the decoder and DecodeFrame tests it.
    d.Closed(&o, {"protocol", "kind"});
  } else if (k == "prepare") {
    if (!d.Closed(&o, {"protocol", "kind", "services"})) return;
    if (const Object* s = d.Obj(o, "services")) f.Services = d.Services(*s);
  } else if (k == "turn") {
    if (!d.Closed(&o, {"protocol", "kind", "turnID", "event"})) return;
    // An oversized turn ID is no failure at this point; it is noted in the decoder and reaches the
    // frame through CopyOverflow.
    f.TurnID = d.Counter(o, "turnID");
    if (const Object* e = d.Obj(o, "event")) {
      if (std::optional<Event> ev = d.DecodeEvent(*e))
        f.Event = std::make_shared<const Event>(std::move(*ev));
    }
  } else if (k == "ready") {
    if (!d.Closed(&o, {"protocol", "kind", "nonce", "abi", "wasiProfile"})) return;
    f.Nonce = d.Str(o, "nonce", Pattern::kNonce);
    f.ABI = d.Str(o, "abi", Pattern::kABI);
    f.WASIProfile = d.Str(o, "wasiProfile", Pattern::kWASIProfile);
  } else if (k == "module.loaded") {
    if (d.Closed(&o, {"protocol", "kind", "sha256"})) {
      f.SHA256 = d.Str(o, "sha256", Pattern::kDigest);
    }
  } else if (k == "turn.result") {
    if (!d.Closed(&o, {"protocol", "kind", "turnID", "effects"}, {"provider"})) return;
    f.TurnID = d.Counter(o, "turnID");
    f.Effects = d.Effects(o);
    ProviderMember(d, o, f);
  } else if (k == "turn.failed") {
    if (!d.Closed(&o, {"protocol", "kind", "turnID", "error"})) return;
    f.TurnID = d.Counter(o, "turnID");
    if (const Object* e = d.Obj(o, "error")) f.Error = d.WireErr(*e);
  } else {  // fatal
    if (!d.Closed(&o, {"protocol", "kind", "error"})) return;
    if (const Object* e = d.Obj(o, "error")) f.Error = d.WireErr(*e);
  }
}

}  // namespace

// Maps service names to major versions: null becomes 0, and a number must lie in 1..999, so 0 in
// the result can only mean null. A refusal inside the loop returns an empty map, not the entries
// gathered so far.
std::map<std::string, int> Decoder::Services(const Object& o) {
  std::map<std::string, int> out;
  if (Failed()) return out;
  if (o.Members.size() > 9) {
    F4();
    return out;
  }
  for (const Member& m : o.Members) {
    if (!IsService(m.Key)) {
      F4();
      return {};
    }
    int major = 0;
    if (!m.Val.IsNull()) {
      std::optional<int64_t> x = IsInteger(m.Val);
      if (!x || *x < 1 || *x > 999) {
        F4();
        return {};
      }
      major = static_cast<int>(*x);
    }
    out[m.Key] = major;
  }
  return out;
}

// Yields nothing once the decoder has failed, so a caller never stores a half-checked error.
// "path" may be missing and then stays empty.
std::optional<WireError> Decoder::WireErr(const Object& o) {
  if (!Closed(&o, {"code"}, {"path"})) return std::nullopt;
  WireError w;
  w.Code = Str(o, "code");
  if (!Failed() && !IsWireCode(w.Code)) F4();
  if (o.Get("path")) {
    w.Path = Str(o, "path", Pattern::kWireErrorPath);
    if (w.Path.size() > 128) F4();
  }
  if (Failed()) return std::nullopt;
  return w;
}

// Does not limit the body length and lets a counter overflow through as a flag on the frame.
// Callers that want both refused use CheckFrame.
base::Result<Frame> DecodeFrame(Direction dir, std::string_view body) {
  SONAVEL_ASSIGN_OR_RETURN(Value v, ParseBounded(body));
  const Object* o = v.Obj();
  if (!o) return Refusal("schema", "F4");
  Decoder d;
  Frame f;
  DecodeKind(d, dir, *o, f);
  if (d.Failed()) return d.Err();
  // The decoder ends with this call, so its overflow note must be moved to the frame first.
  d.CopyOverflow(f);
  return f;
}

base::Result<Frame> CheckFrame(Direction dir, std::string_view body) {
  // Length is tested before any parsing, and overflow last, so a frame that breaks the schema and
  // also overflows reports the schema refusal, not S8.
  if (body.empty()) return Refusal("frame", "F1");
  if (body.size() > kMaxFrameBody) return Refusal("too-large", "F1");
  SONAVEL_ASSIGN_OR_RETURN(Frame f, DecodeFrame(dir, body));
  if (f.Overflow()) return Refusal("sequence", "S8");
  return f;
}

}  // namespace sonavel::pluginruntime
