/*
 * Checks the frames of one plugin conversation in order and refuses the first that breaks the
 * protocol. Next cuts a frame out of raw bytes and hands its body to Accept, which decodes it and
 * passes it to Main or Helper by its sender. The two halves meet in shared members: the helper's
 * ready lets module frames through, its module.loaded lets prepare through, and a turn opened in
 * Main stays open until Answer closes it. Effects listed in an answer become pending requests,
 * which later request.completed events use up.
 */
#include "pluginruntime/session.h"

#include "base/encoding.h"
#include "pluginruntime/decoder.h"
#include "pluginruntime/error.h"
#include "pluginruntime/frame_io.h"

namespace sonavel::pluginruntime {

namespace {

base::Error Seq(std::string_view rule) { return Refusal("sequence", rule); }

}  // namespace

base::Result<Frame> Session::Accept(Direction d, std::string_view body) {
  if (broken_) return Refusal("closed", "");
  base::Error err;
  // Starts out as the refusal for an empty body; DecodeFrame's outcome replaces it otherwise.
  base::Result<Frame> f = Refusal("frame", "F1");
  if (body.empty()) {
    err = f.error();
  } else if (body.size() > kMaxFrameBody) {
    err = Refusal("too-large", "F1");
  } else {
    f = DecodeFrame(d, body);
    if (!f) {
      err = f.error();
    } else {
      err = d == Direction::kHelper ? Helper(*f) : Main(*f);
    }
  }
  // Main and Helper only return their errors; this is where any of them breaks the session.
  if (err) {
    broken_ = true;
    return err;
  }
  return f;
}

base::Result<Frame> Session::Next(Direction d, std::string_view bytes) {
  if (broken_) return Refusal("closed", "");
  MemoryReader r(bytes);
  base::Result<std::string> body = ReadFrame(r);
  if (!body) {
    broken_ = true;
    return body.error();
  }
  return Accept(d, *body);
}

base::Error Session::Main(Frame& f) {
  const std::string& k = f.Kind;
  // Tested before the kind, so even a second stop or a hello gets S1 here.
  if (stopped_) return Seq("S1");
  if (k == "hello") {
    if (helloSeen_) return Seq("S1");
    nonce_ = f.Nonce;
    helloSeen_ = true;
    return {};
  }
  if (!helloSeen_) return Seq("S1");
  if (k == "stop") {
    stopped_ = true;
    return {};
  }
  if (k == "module.begin" || k == "module.chunk" || k == "module.end") return ModuleFrame(f);
  if (k == "prepare") {
    if (!moduleLoaded_ || prepared_) return Seq("S3");
    prepared_ = true;
    return {};
  }
  // turn
  if (!prepared_) return Seq("S3");
  if (f.Overflow()) return Seq("S8");
  // With lastTurn_ at 4 and no turn open, only turn 5 passes.
  if (outstanding_ != 0 || f.TurnID != lastTurn_ + 1) return Seq("S4");
  if (base::Error e = TurnEvent(*f.Event)) return e;
  lastTurn_ = outstanding_ = f.TurnID;
  return {};
}

base::Error Session::ModuleFrame(const Frame& f) {
  if (f.Kind == "module.begin") {
    if (!readySeen_ || moduleBegun_) return Seq("S2");
    moduleBegun_ = true;
    moduleSize_ = f.Size;
    moduleSHA_ = f.SHA256;
    moduleHash_ = base::crypto::Sha256Hasher();
    return {};
  }
  if (!moduleBegun_ || moduleEnded_) return Seq("S2");
  if (f.Kind == "module.chunk") {
    auto len = static_cast<int64_t>(f.Data.size());
    // Chunks must join without gap or overlap: after 4 bytes of a 10-byte module, the next must
    // start at 4 and bring at most 6.
    if (f.Offset != moduleReceived_ || moduleReceived_ + len > moduleSize_) return Seq("S2");
    moduleHash_.Update(f.Data);
    moduleReceived_ += len;
    return {};
  }
  // module.end
  if (moduleReceived_ != moduleSize_) return Seq("S2");
  if (base::HexEncode(moduleHash_.Finish()) != moduleSHA_) return Refusal("hash-mismatch", "S2");
  moduleEnded_ = true;
  return {};
}

base::Error Session::TurnEvent(const Event& e) {
  const std::string& k = e.Kind;
  if (k == "stop") {
    instance_ = false;
    provider_.clear();
  } else if (k == "started") {
    if (e.ConfigRevision < configRevision_) return Seq("D13");
    // Refused only when both names are present. A restart without a name passes and clears
    // provider_, after which any name is accepted.
    if (!e.ProviderID.empty() && instance_ && !provider_.empty() && e.ProviderID != provider_) {
      return Seq("V13");
    }
    provider_ = e.ProviderID;  // the last start's provider, or none
    configRevision_ = e.ConfigRevision;
    instance_ = true;
  } else if (k == "panel.opened" || k == "locale.changed" || k == "settings.changed") {
    if (!instance_) return Seq("D12");
    if (e.ConfigRevision < configRevision_) return Seq("D13");
    configRevision_ = e.ConfigRevision;
  } else if (k == "window") {
    if (!instance_) return Seq("H4");
  } else if (k == "ui.action") {
    if (!instance_) return Seq("E12");
  } else if (k == "provider.invoke") {
    // Kept for the answer to this turn, which must name the same invocation and draw for the same
    // Seq.
    if (e.Visual) visual_ = VisualCall{e.InvocationID, e.Visual->Seq};
  } else if (k == "request.completed") {
    auto it = pending_.find(e.RequestID);
    if (it == pending_.end()) return Seq("S7");
    // Moved out first because the erase destroys the map's entry. Erasing it means a request can
    // be completed only once.
    PendingRequest p = std::move(it->second);
    pending_.erase(it);
    return CheckCompletion(p, e);
  }
  return {};
}

base::Error Session::CheckCompletion(const PendingRequest& p, const Event& e) const {
  if (!e.Result) return {};  // an error instead of a result
  const Value* kind = e.Result->Get("kind");
  if (!kind || !kind->String() || *kind->String() != p.op) return Seq("D6");
  if (p.op != "catalog.popular") return {};
  // The schema has already checked rows and tiers; here they meet the request.
  const Array& rows = *e.Result->Get("rows")->List();
  if (rows.size() > static_cast<size_t>(p.limit)) return Refusal("schema", "D5");
  if (const Value* tv = e.Result->Get("tiers")) {
    const Array& tiers = *tv->List();
    if (tiers.size() != rows.size()) return Refusal("schema", "D5");
    int64_t prev = 0;
    for (const Value& t : tiers) {
      int64_t x = *IsInteger(t);
      // Equal neighbours pass: 1, 1, 3 is fine, while 2, 1 is refused. Starting prev at 0 also
      // refuses a negative first tier.
      if (x < prev) return Refusal("schema", "D5");
      prev = x;
    }
  }
  return {};
}

base::Error Session::Helper(Frame& f) {
  const std::string& k = f.Kind;
  if (fatal_) return Seq("S1");
  if (k == "ready") {
    if (!helloSeen_ || readySeen_ || f.Nonce != nonce_) return Seq("S1");
    readySeen_ = true;
    return {};
  }
  if (!readySeen_) return Seq("S1");
  if (k == "fatal") {
    fatal_ = true;
    return {};
  }
  if (k == "module.loaded") {
    if (!moduleEnded_ || moduleLoaded_ || f.SHA256 != moduleSHA_) return Seq("S2");
    moduleLoaded_ = true;
    return {};
  }
  // turn.result, turn.failed
  if (f.Overflow()) return Seq("S8");
  // Zero means no open turn; without the first test, an answer with TurnID 0 would match it.
  if (outstanding_ == 0 || f.TurnID != outstanding_) return Seq("S5");
  return Answer(f);
}

base::Error Session::Answer(Frame& f) {
  uint64_t next = lastRequest_;
  for (const Effect& e : f.Effects) {
    // With lastRequest_ at 2, effects 3 and 4 pass, while 3 and 5 are refused at the second.
    if (e.RequestID != next + 1) return Seq("S6");
    if (e.Size > kMaxEffectBytes) return Refusal("too-large", "effect-bytes");
    next = e.RequestID;
  }
  // Emptied whatever the answer holds, so a failed turn leaves no call behind for a later answer
  // to be matched with.
  std::optional<VisualCall> call = std::exchange(visual_, std::nullopt);
  if (call && f.Provider) {
    if (f.Provider->InvocationID != call->invocation) return Seq("V5");
    auto draw = DrawListFromTree(Value(f.Provider->Result), call->seq);
    if (!draw) return draw.error();
    f.Draw = std::make_shared<const DrawList>(std::move(*draw));
  }
  // Requests are entered only after every check above has passed.
  for (const Effect& e : f.Effects) pending_[e.RequestID] = PendingRequest{e.Op, e.Limit};
  lastRequest_ = next;
  outstanding_ = 0;
  return {};
}

}  // namespace sonavel::pluginruntime
