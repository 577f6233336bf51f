// Executing admitted effects: state, timers, UI, locale, geo, catalog and
// network requests, each answered by one completion event.
#include <charconv>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/utf8.h"
#include "pluginrouter/encode.h"
#include "pluginrouter/router.h"

namespace sonavel::pluginrouter {

LocaleFacts normalize(const LocaleFacts& f);
std::string localeResult(const LocaleFacts& f);

namespace {

// Counted per instance, since Begin empties timers_ through stopTimersLocked.
constexpr size_t kMaxTimers = 8;
// Measured on the raw body; Base64 adds a third, so a body at the limit becomes about 174,760
// characters in the event.
constexpr size_t kMaxBody = 131072;
// Both queue bounds are defined again in router.cpp for Post and refuse. Change them together, or
// fire will judge the shared queue by other limits.
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxQueuedBytes = 1048576;

const pluginruntime::Object kNoArgs;

std::string Text(const pluginruntime::Object& a, std::string_view key) {
  const pluginruntime::Value* v = a.Get(key);
  return v && v->String() ? *v->String() : std::string();
}

// A decimal text (its form checked by the frame schema) as a number.
uint64_t Decimal(const pluginruntime::Object& a, std::string_view key) {
  // The text form is tried first, then the token of a JSON number. A missing key, a text without
  // leading digits and a value above the 64-bit range all leave x at 0.
  std::string t = Text(a, key);
  if (t.empty()) {
    if (const pluginruntime::Value* v = a.Get(key); v && v->Num()) t = v->Num()->Text;
  }
  uint64_t x = 0;
  std::from_chars(t.data(), t.data() + t.size(), x);
  return x;
}

std::string Value(const pluginruntime::Object& a, std::string_view key) {
  std::string out;
  // Gives JSON text, so a string keeps its quotation marks. A missing key and an explicit null
  // both come out as null.
  if (const pluginruntime::Value* v = a.Get(key)) {
    appendValue(out, *v);
  } else {
    out = "null";
  }
  return out;
}

std::string Kind(std::string_view kind) { return R"({"kind":")" + std::string(kind) + "\"}"; }

std::string Revision(std::string_view kind, uint64_t rev) {
  return fmt::format(R"({{"kind":"{}","revision":"{}"}})", kind, rev);
}

// The first value of a header, looked up without regard to case.
const std::string* HeaderValue(const pluginbroker::Response& r, std::string_view name) {
  for (const auto& [k, values] : r.Header) {
    // Equal lengths make name[i] valid below, and skipping empty lists makes front() valid. The
    // returned pointer points into r and lives no longer than it.
    if (k.size() != name.size() || values.empty()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(k[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return &values.front();
  }
  return nullptr;
}

std::string networkEvent(uint64_t id, const pluginbroker::Response& r) {
  // A 404 or 503 is a result the actor gets to see; a 1xx or 3xx status, such as 304, becomes
  // invalid_output.
  if (!((r.Status >= 200 && r.Status <= 299) || (r.Status >= 400 && r.Status <= 599))) {
    return errorEvent(id, "invalid_output");
  }
  if (r.Body.size() > kMaxBody) return errorEvent(id, "quota_exceeded");
  static constexpr std::string_view kKept[] = {"Age",          "Cache-Control", "Content-Language",
                                               "Content-Type", "Date",          "ETag",
                                               "Expires",      "Last-Modified", "Retry-After"};
  std::string headers = "{";
  bool first = true;
  // Walking the fixed list gives a steady order and spelling: a response's content-type is written
  // as Content-Type. A value of more than 1024 code points is left out whole, not cut.
  for (std::string_view name : kKept) {
    const std::string* v = HeaderValue(r, name);
    if (!v || v->empty() || base::utf8::RuneCount(*v) > 1024) continue;
    if (!first) headers += ',';
    first = false;
    appendString(headers, name);
    headers += ':';
    appendString(headers, *v);
  }
  headers += '}';
  std::string result = fmt::format(R"({{"kind":"network.request","status":{},"headers":{},"body":)",
                                   r.Status, headers);
  // Base64 keeps binary bodies intact; appendString alone would replace bytes that are not valid
  // UTF-8.
  appendString(result, base::Base64Encode(r.Body));
  return resultEvent(id, result + "}");
}

}  // namespace

void Router::execute(const std::shared_ptr<pluginauthority::Ticket>& ticket, const turn& t,
                     const pluginruntime::Effect& e) {
  if (e.Op == "network.request") {
    uint64_t id = e.RequestID;
    // The fetch gets its own task so that the run task can go on with other turns. Ticket, turn
    // and id are captured by value because e belongs to the frame, which may be gone before the
    // answer comes.
    tasks_.Start("plugin.router.fetch", [this, ticket, t, id] {
      base::Result<pluginbroker::Response> r = ticket->Fetch(base_, *cfg_.Broker);
      std::string ev = r ? networkEvent(id, *r) : errorEvent(id, fetchCode(r.error()));
      commit(ticket, id, t, [&] { return ev; });
      std::scoped_lock lock(mu_);
      // Gives back the place roomForOutcome reserved. Done after commit, so for a moment the
      // outcome and its reservation both count: room may be understated but not overstated. It
      // also runs when the outcome was dropped, or the place would be lost.
      --fetching_;
    });
    return;
  }
  // The revision is read before commit, and publishCheck and geoResult inside local work with this
  // earlier value. The lambda captures by reference, so it must run before commit returns.
  uint64_t rev = cfg_.Authority->ConfigRevision(principal(t));
  commit(ticket, e.RequestID, t, [&] { return local(principal(t), rev, e, t); });
}

std::string Router::local(const Principal& p, uint64_t rev, const pluginruntime::Effect& e,
                          const turn& t) {
  const pluginruntime::Object& a = e.Args ? *e.Args : kNoArgs;
  const uint64_t id = e.RequestID;
  const std::string& op = e.Op;
  // The ports are used without a null check because route has already refused effects whose port
  // is missing. A new operation needs a branch here and an entry in Routable.
  if (op == "state.get") {
    base::Result<StateStore::Value> v = cfg_.State->Get(p, Text(a, "key"));
    if (!v) return errorEvent(id, portCode(v.error()));
    std::string result = fmt::format(R"({{"kind":"state.get","revision":"{}")", v->Revision);
    if (v->Bytes) {
      // The stored bytes are pasted into the event as they are, so anything that is not an
      // acceptable JSON value would break the event's syntax. Without bytes the answer has a
      // revision and no value.
      if (!stateValue(*v->Bytes)) return errorEvent(id, "dependency_unavailable");
      result += R"(,"value":)" + *v->Bytes;
    }
    return resultEvent(id, result + "}");
  }
  if (op == "state.cas") {
    base::Result<uint64_t> r = cfg_.State->CAS(p, Text(a, "key"), Decimal(a, "expectedRevision"),
                                               Value(a, "value"), Text(a, "idempotencyKey"));
    if (!r) return errorEvent(id, portCode(r.error()));
    // Revision 0 from the store does not count as a successful write.
    if (*r == 0) return errorEvent(id, "dependency_unavailable");
    return resultEvent(id, Revision("state.cas", *r));
  }
  if (op == "state.delete") {
    base::Result<uint64_t> r = cfg_.State->Delete(p, Text(a, "key"), Decimal(a, "expectedRevision"),
                                                  Text(a, "idempotencyKey"));
    if (!r) return errorEvent(id, portCode(r.error()));
    if (*r == 0) return errorEvent(id, "dependency_unavailable");
    return resultEvent(id, Revision("state.delete", *r));
  }
  if (op == "timer.set") {
    base::Duration delay = std::chrono::milliseconds(Decimal(a, "delayMs"));
    if (!setTimer(t.inst, Text(a, "timerID"), delay)) return errorEvent(id, "quota_exceeded");
    return resultEvent(id, Kind("timer.set"));
  }
  if (op == "timer.cancel") {
    cancelTimer(t.inst, Text(a, "timerID"));
    return resultEvent(id, Kind("timer.cancel"));
  }
  if (op == "ui.publish") {
    if (std::optional<std::string> code = publishCheck(p, rev, e)) return errorEvent(id, *code);
    if (base::Result<void> r =
            cfg_.UI->Publish(p, Text(a, "id"), Decimal(a, "revision"), Value(a, "value"));
        !r) {
      return errorEvent(id, portCode(r.error()));
    }
    return resultEvent(id, Kind("ui.publish"));
  }
  if (op == "locale.get") return resultEvent(id, localeResult(normalize(cfg_.Locale->Facts(p))));
  if (op == "geo.resolve") return geoResult(p, id, rev);
  if (op == "catalog.popular") return popularResult(p, e);
  return errorEvent(id, "unsupported_service");
}

bool Router::setTimer(uint64_t inst, const std::string& id, base::Duration delay) {
  std::scoped_lock lock(mu_);
  // An instance that is no longer current gets no timer, and true keeps this from being reported
  // as a quota error.
  if (inst != inst_ || stopped_ || disabled_) return true;
  // Setting an existing id again replaces its timer and needs no free place: with 8 pending, one
  // of those ids may be set again, while a ninth id is refused.
  if (auto it = timers_.find(id); it != timers_.end()) {
    it->second.timer.Stop();
  } else if (timers_.size() >= kMaxTimers) {
    return false;
  }
  // Stop may come too late for a callback already waiting for mu_. The fresh token lets fire tell
  // that old callback from the timer that replaced it under the same id.
  uint64_t token = ++timerSeq_;
  base::Timer timer = clock_.AfterFunc(delay, [this, inst, id, token] { fire(inst, id, token); });
  timers_[id] = timerReg{token, timer};
  return true;
}

void Router::cancelTimer(uint64_t inst, const std::string& id) {
  std::scoped_lock lock(mu_);
  auto it = timers_.find(id);
  // The instance check keeps a late cancel from removing a timer that a newer instance set under
  // the same id.
  if (it == timers_.end() || inst != inst_) return;
  it->second.timer.Stop();
  timers_.erase(it);
}

void Router::fire(uint64_t inst, const std::string& id, uint64_t token) {
  bool overflow = false;
  {
    std::scoped_lock lock(mu_);
    auto it = timers_.find(id);
    if (it == timers_.end() || it->second.token != token || inst != inst_ || stopped_ ||
        disabled_) {
      return;
    }
    // Erased before the event is queued, so the id and its place are free by the time the actor
    // hears of the firing.
    timers_.erase(it);
    std::string ev = R"({"kind":"timer.fired","timerID":)" + quoted(id) + "}";
    // A firing that finds no room disables the actor instead of being lost silently. Exactly 64
    // events or 1048576 bytes still fit.
    if (count_ + 1 > kMaxQueued || bytes_ + ev.size() > kMaxQueuedBytes) {
      disableLocked();
      overflow = true;
    } else {
      // The size is added before the move below, which leaves ev unspecified.
      bytes_ += ev.size();
      ++count_;
      queue_.push_back(item{.body = std::move(ev), .inst = inst, .counted = true});
    }
  }
  // mu_ is released by now, because overflowed runs the host's OnDisable callback.
  if (overflow) {
    overflowed();
    return;
  }
  signal();
}

int Router::PendingTimers() const {
  std::scoped_lock lock(mu_);
  return static_cast<int>(timers_.size());
}

}  // namespace sonavel::pluginrouter
