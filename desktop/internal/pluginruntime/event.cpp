/*
 * Turns the JSON object of a turn's event into an `Event`. DecodeEvent reads "kind", picks the
 * branch for it and lets the helpers fill one shared `Event`. Helpers report trouble through the
 * decoder's failure state rather than a return value, so DecodeEvent tests that state at the end
 * and hands out nothing after a failure.
 */
#include <algorithm>

#include "pluginruntime/decoder.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

// The flag tells a missing revision from the revision "0": absent gives {0, false}, "0" gives {0,
// true}. "9223372036854775808" (2^63) overflows and is refused here as D11, not left for the later
// overflow check.
std::pair<uint64_t, bool> Decoder::ConfigRev0(const Object& o) {
  if (Failed() || !o.Get("configRevision")) return {0, false};
  std::string s = Str(o, "configRevision", Pattern::kRevision);
  if (Failed()) return {0, false};
  if (s == "0") return {0, true};
  std::optional<CounterValue> c = ParseCounter(s);
  if (!c || c->overflow) {
    Fail("schema", "D11");
    return {0, false};
  }
  return {c->value, true};
}

void Decoder::StatePage(const Object& o, Event& e) {
  // Closed must come before the reads: it also turns down a member that is missing.
  if (!Closed(&o, {"kind", "page", "revision", "entries", "last"})) return;
  e.Page = Integer(o, "page", 0, 1023);
  e.Revision = Counter(o, "revision");
  e.Last = Bool(o, "last");
  const Array* items = List(o, "entries");
  if (Failed()) return;
  if (items->size() > 128) {
    F4();
    return;
  }
  for (const Value& item : *items) {
    const Object* it = item.Obj();
    // An entry that is not an object arrives here as null and is refused, so the dereferences
    // below are reached with a real object holding both members.
    if (!Closed(it, {"key", "value"})) return;
    std::string key = Str(*it, "key", Pattern::kStateKey);
    const Value& val = *it->Get("value");
    if (!StateValue(val)) return;
    e.Entries.push_back(Member{std::move(key), val});
  }
}

void Decoder::RequestCompleted(const Object& o, Event& e) {
  // The presence of "result" selects the member list. With both members "error" is surplus, with
  // neither "error" is missing, so both cases end in F4.
  bool hasResult = o.Get("result") != nullptr;
  if (hasResult ? !Closed(&o, {"kind", "requestID", "result"})
                : !Closed(&o, {"kind", "requestID", "error"})) {
    return;
  }
  e.RequestID = Counter(o, "requestID");
  if (Failed()) return;
  if (!hasResult) {
    if (const Object* err = Obj(o, "error")) e.Error = WireErr(*err);
    return;
  }
  const Value* r = o.Get("result");
  // Null when "result" is some other JSON value, such as [].
  e.Result = r->ObjPtr();
  if (!e.Result) {
    F4();
    return;
  }
  Result(*e.Result);
}

void Decoder::ProviderInvoke(const Object& o, Event& e) {
  if (!Closed(&o, {"kind", "invocationID", "configRevision", "role", "request"})) return;
  e.InvocationID = Counter(o, "invocationID");
  e.ConfigRevision = Counter(o, "configRevision");
  e.Role = Str(o, "role");
  if (!Failed() && std::find(std::begin(kRoles), std::end(kRoles), e.Role) == std::end(kRoles)) {
    F4();
  }
  e.Request = Payload(o, "request");
  // The visualizer's request is decoded further into a frame, whose own refusal (V3, V9) is passed
  // on unchanged. Other roles keep just the payload.
  if (Failed() || e.Role != "visualizer") return;
  auto vf = visualFrameFromTree(Value(e.Request));
  if (!vf) {
    Fail(vf.error());
    return;
  }
  e.Visual = *vf;
}

std::optional<Event> Decoder::DecodeEvent(const Object& o) {
  if (Failed()) return std::nullopt;
  Event e;
  e.Kind = Str(o, "kind");
  if (Failed()) return std::nullopt;
  const std::string& k = e.Kind;
  if (k == "stop") {
    Closed(&o, {"kind"});
  } else if (k == "window") {
    if (Closed(&o, {"kind", "state"})) {
      std::string s = Str(o, "state");
      if (s == "open") {
        e.WindowOpen = true;
      } else if (s != "closed") {
        F4();
      }
    }
  } else if (k == "started") {
    if (Closed(&o, {"kind"}, {"configRevision", "provider"})) {
      std::tie(e.ConfigRevision, e.HasConfigRevision) = ConfigRev0(o);
      e.ProviderID = OptionalLocalID(o, "provider");
    }
  } else if (k == "ui.action") {
    UIAction(o, e);
  } else if (k == "state.page") {
    StatePage(o, e);
  } else if (k == "timer.fired") {
    if (Closed(&o, {"kind", "timerID"})) e.TimerID = LocalID(o, "timerID");
  } else if (k == "panel.opened" || k == "settings.changed") {
    if (Closed(&o, {"kind"}, {"configRevision"})) {
      std::tie(e.ConfigRevision, e.HasConfigRevision) = ConfigRev0(o);
    }
  } else if (k == "locale.changed") {
    if (Closed(&o, {"kind", "configRevision", "country", "language"})) {
      // The member is required here, yet "0" is still a valid value.
      std::tie(e.ConfigRevision, e.HasConfigRevision) = ConfigRev0(o);
      e.Country = Manual(o, "country", Pattern::kCountry);
      e.Language = Manual(o, "language", Pattern::kLanguage);
    }
  } else if (k == "provider.invoke") {
    ProviderInvoke(o, e);
  } else if (k == "request.completed") {
    RequestCompleted(o, e);
  } else {
    F4();
  }
  if (Failed()) return std::nullopt;
  return e;
}

}  // namespace sonavel::pluginruntime
