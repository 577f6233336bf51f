// Visualizer invocation and pacing: one analysis frame in flight, answers
// measured, the frame rate moved between 30, 20, 15 and 10 per second, and
// an actor that cannot keep up at 10 quarantined until RetryVisual.
#include <algorithm>

#include <fmt/format.h>

#include "pluginrouter/encode.h"
#include "pluginrouter/router.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginrouter {

namespace {

using namespace std::chrono_literals;

// Indexed by the pacer's level, fastest first. startLevel and record rely on the descending order
// and on 3 being the last level.
constexpr int kRates[] = {30, 20, 15, 10};
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxQueuedBytes = 1048576;

// The time one frame has at a level, in whole nanoseconds: level 0 gives 33,333,333.
base::Duration Interval(int level) { return base::Duration(1000000000 / kRates[level]); }

// Nearest-rank percentile, the rank being nine tenths of the size rounded up: of 5 values it is
// the largest, of 10 the ninth. `v` must not be empty, and record calls it with at least five
// values. Taken by value because it is sorted.
base::Duration P90(std::vector<base::Duration> v) {
  std::sort(v.begin(), v.end());
  size_t k = (9 * v.size() + 9) / 10;
  return v[std::min(k, v.size()) - 1];
}

// Maps a failed turn or a bad draw list to the code the sink sees. What has no code of its own
// here becomes invalid_output, which counts against the actor in record.
std::string visualCode(const base::Error& err) {
  if (const pluginruntime::Error* p = pluginruntime::AsError(err);
      p && p->Kind == "sequence" && p->Rule == "V5") {
    return "stale_context";
  }
  if (const pluginsupervisor::Error* s = pluginsupervisor::AsError(err);
      s && (s->Code == "deadline_exceeded" || s->Code == "dependency_unavailable")) {
    return s->Code;
  }
  std::string code;
  if (const pluginsupervisor::Error* s = pluginsupervisor::AsError(err); s && !s->Code.empty()) {
    code = s->Code;
  } else if (const Error* r = AsError(err); r && !r->Code.empty()) {
    code = r->Code;
  }
  // A cancelled turn says nothing about the actor, and visualDone takes no sample for it. If a
  // runtime error is found as well, it is invalid output after all.
  if (code == "cancelled" && !pluginruntime::AsError(err)) return "cancelled";
  return "invalid_output";
}

}  // namespace

// The first level whose rate is not above the configured one: 25 starts at 20, and a rate under 10
// starts at 10. Zero means the fastest.
int Router::startLevel() const {
  int rate = cfg_.VisualStartRate;
  if (rate == 0) return 0;
  for (int l = 0; l < 4; ++l) {
    if (kRates[l] <= rate) return l;
  }
  return 3;
}

// Needs mu_ held. The new epoch makes any earlier call stale, while the pacer's level is kept, so
// a restart does not win back a rate that was lowered.
void Router::beginVisualLocked() {
  ++vis_.epoch;
  vis_.active = true;
  vis_.seq = 0;
  vis_.t0 = now();
  vis_.call.reset();
  vis_.pacer.since = now();
  vis_.pacer.samples.clear();
}

base::Result<void> Router::BeginVisual() {
  std::scoped_lock lock(mu_);
  if (stopped_) return Refusal("cancelled", "stopped");
  if (vis_.pacer.quarantined) return Refusal("quota_exceeded", "quarantine");
  beginVisualLocked();
  return base::Ok();
}

// Unlike BeginVisual this replaces the whole pacer, which lifts the quarantine and returns to the
// start level.
base::Result<void> Router::RetryVisual() {
  std::scoped_lock lock(mu_);
  if (stopped_) return Refusal("cancelled", "stopped");
  vis_.pacer = visualPacer{};
  vis_.pacer.start = vis_.pacer.level = startLevel();
  beginVisualLocked();
  return base::Ok();
}

// A queued frame is not taken out of the queue. Clearing the call and moving the epoch is what
// makes visualAdmitQueued and visualDone treat it as stale.
void Router::EndVisual() {
  std::scoped_lock lock(mu_);
  ++vis_.epoch;
  vis_.active = false;
  vis_.call.reset();
}

int Router::VisualRate() const {
  std::scoped_lock lock(mu_);
  return kRates[vis_.pacer.level];
}

base::Result<uint64_t> Router::InvokeVisual(pluginruntime::VisualFrame frame) {
  uint64_t epoch, inst;
  std::shared_ptr<pluginauthority::Session> sess;
  // Needs mu_ held. It runs twice, before and after the authority is asked, and its order decides
  // which refusal is given when several apply.
  auto checks = [&]() -> base::Error {
    if (stopped_) return Refusal("cancelled", "stopped");
    if (!sess_) return Refusal("dependency_unavailable", "no-instance");
    if (disabled_) return Refusal("quota_exceeded", "disabled");
    if (vis_.pacer.quarantined) return Refusal("quota_exceeded", "quarantine");
    if (!vis_.active) return Refusal("stale_context", "V10");
    if (vis_.call) return Refusal("busy", "V6");
    return {};
  };
  {
    std::scoped_lock lock(mu_);
    if (base::Error e = checks()) return e;
    epoch = vis_.epoch;
    inst = inst_;
    sess = sess_;
  }
  // Asked without mu_ held, so the router may stop, rebind or restart the visualizer meanwhile.
  base::Result<uint64_t> cfg = cfg_.Authority->AdmitVisual(sess);
  if (!cfg) {
    const pluginauthority::Error* e = pluginauthority::AsError(cfg.error());
    return Refusal(e ? e->Code : "dependency_unavailable", "admit");
  }
  {
    std::scoped_lock lock(mu_);
    if (base::Error e = checks()) return e;
    // The checks alone would miss a new session or an EndVisual followed by a BeginVisual, since
    // the router looks ready again. The values noted before the call reveal it.
    if (sess_ != sess || vis_.epoch != epoch || inst_ != inst) {
      return Refusal("stale_context", "instance");
    }
    base::Duration sentAt = now();
    frame.Seq = vis_.seq + 1;
    frame.T = std::min<int64_t>((sentAt - vis_.t0) / 1ms, 2147483647);
    frame.Rate = kRates[vis_.pacer.level];
    base::Result<std::string> req = pluginruntime::EncodeVisualFrame(frame);
    if (!req) return Refusal("invalid_output", "V3");
    uint64_t n = vis_.invocations + 1;
    std::string ev = fmt::format(
        R"({{"kind":"provider.invoke","invocationID":"{}","configRevision":"{}","role":"visualizer","request":{}}})",
        n, *cfg == 0 ? 1 : *cfg, *req);
    if (count_ + 1 > kMaxQueued || bytes_ + ev.size() > kMaxQueuedBytes) {
      return Refusal("busy", "queue");
    }
    // Stored once nothing can refuse the frame any more, so a failed encode or a full queue leaves
    // no gap in either numbering.
    vis_.seq = frame.Seq;
    vis_.invocations = n;
    auto call = std::make_shared<visualCall>();
    call->seq = frame.Seq;
    call->invocation = n;
    call->epoch = epoch;
    call->inst = inst;
    // The authority's own value, even where the event says 1 in place of 0, because
    // visualAdmitQueued and CommitVisual are given this one to check against.
    call->cfg = *cfg;
    call->sess = sess;
    call->sentAt = sentAt;
    // One and a half intervals, at most 50 ms: just under 50 ms at 30 per second, and the cap
    // itself at the lower rates.
    call->deadline = std::min<base::Duration>(Interval(vis_.pacer.level) * 3 / 2, 50ms);
    vis_.call = call;
    bytes_ += ev.size();
    ++count_;
    queue_.push_back(item{.body = std::move(ev), .inst = inst, .counted = true, .visual = call});
  }
  signal();
  return frame.Seq;
}

// Admission may have changed while the frame waited, so it is asked for again. On false the frame
// must not run: its slot is already free, and the sink has been told if the call was still
// current.
bool Router::visualAdmitQueued(const std::shared_ptr<visualCall>& call) {
  base::Result<uint64_t> cfg = cfg_.Authority->AdmitVisual(call->sess);
  if (cfg && *cfg == call->cfg) return true;
  // Stands when admission succeeds but with another configuration revision.
  std::string code = "stale_context";
  if (!cfg) {
    const pluginauthority::Error* e = pluginauthority::AsError(cfg.error());
    code = e ? e->Code : "dependency_unavailable";
  }
  bool live;
  int rate;
  {
    std::scoped_lock lock(mu_);
    bool wasCall = vis_.call == call;
    if (wasCall) vis_.call.reset();
    live = wasCall && !stopped_ && !disabled_ && call->inst == inst_ && call->epoch == vis_.epoch &&
           vis_.active;
    rate = kRates[vis_.pacer.level];
  }
  if (live) {
    log(code, "visual-refused");
    if (cfg_.Visual) cfg_.Visual->Visual({.Seq = call->seq, .Code = code, .Rate = rate});
  }
  return false;
}

// Sorts the answer into a code or a draw list, then checks under the lock that the call is still
// current and feeds the pacer, and at last commits the draw list or reports the code.
void Router::visualDone(const std::shared_ptr<visualCall>& call, const turn& t,
                        const base::Result<pluginruntime::Frame>& f) {
  // Counted from the moment the frame was queued, so time spent behind other turns is included.
  base::Duration rtt = now() - call->sentAt;
  std::string code;
  std::shared_ptr<const pluginruntime::DrawList> draw;
  if (!f) {
    code = visualCode(f.error());
  } else if (f->Kind == "turn.failed") {
    code = "invalid_output";
  } else if (!f->Effects.empty()) {
    // A visualizer may not ask for effects. They are refused one and all, and a draw list in the
    // same answer is dropped with them.
    reject(f->Effects, "permission_denied", "V1", "", t);
    code = "invalid_output";
  } else if (f->Provider && f->Provider->InvocationID == call->invocation) {
    if (f->Draw) {
      draw = f->Draw;
    } else if (f->Provider->Result) {
      base::Result<pluginruntime::DrawList> d =
          pluginruntime::DrawListFromTree(pluginruntime::Value(f->Provider->Result), call->seq);
      if (d) {
        draw = std::make_shared<const pluginruntime::DrawList>(std::move(*d));
      } else {
        code = visualCode(d.error());
      }
    } else {
      code = "invalid_output";
    }
  } else if (f->Provider) {
    code = "stale_context";
  } else {
    code = "invalid_output";
  }

  VisualOutcome out{.Seq = call->seq};
  int pace = 0;
  {
    std::scoped_lock lock(mu_);
    bool wasCall = vis_.call == call;
    if (wasCall) vis_.call.reset();
    // A stale answer overrides whatever code was found and leaves no sample, so it cannot slow
    // down a newer run.
    if (!wasCall || stopped_ || disabled_ || call->inst != inst_ || call->epoch != vis_.epoch ||
        !vis_.active) {
      code = "stale_context";
      draw.reset();
    } else if (code != "cancelled") {
      pace = record({.at = now(),
                     .rtt = rtt,
                     .late = rtt > call->deadline,
                     .invalid = code == "invalid_output"});
    }
    // Read after record, so the frame that causes a change already reports the new rate.
    out.Rate = kRates[vis_.pacer.level];
    out.Quarantined = pace == 3;
  }
  // Lateness replaces success only; an answer that failed for another reason keeps its code.
  if (code.empty() && rtt > call->deadline) {
    code = "deadline_exceeded";
    draw.reset();
  }
  logPace(code, pace, out.Rate);
  if (code.empty()) {
    // The state is checked once more inside the commit, as it may have changed since the lock was
    // released. The callback takes mu_ itself, so it must not be held here, and it lets go of it
    // before calling the sink.
    base::Result<void> r =
        cfg_.Authority->CommitVisual(call->sess, call->cfg, [&]() -> base::Result<void> {
          {
            std::scoped_lock lock(mu_);
            if (stopped_ || disabled_ || call->inst != inst_ || call->epoch != vis_.epoch ||
                !vis_.active) {
              return pluginauthority::Refusal("stale_context", "instance");
            }
          }
          out.Draw = draw;
          if (cfg_.Visual) cfg_.Visual->Visual(out);
          return base::Ok();
        });
    // On success the callback has already told the sink; going on would report the frame twice.
    if (r) return;
    const pluginauthority::Error* e = pluginauthority::AsError(r.error());
    code = e ? e->Code : "dependency_unavailable";
    log(code, "visual-refused");
  }
  out.Code = code;
  out.Draw.reset();
  if (cfg_.Visual) cfg_.Visual->Visual(out);
}

// Needs mu_ held. Returns 0 for no change, 1 for a slower rate, 2 for a faster one and 3 for
// quarantine; visualDone and logPace depend on these numbers.
int Router::record(const visualSample& s) {
  visualPacer& p = vis_.pacer;
  if (p.quarantined) return 0;
  std::erase_if(p.samples, [&](const visualSample& x) { return s.at - x.at >= 10s; });
  p.samples.push_back(s);
  int late2 = 0, invalid10 = 0;
  base::Duration sum10{0};
  std::vector<base::Duration> recent, window;
  for (const visualSample& x : p.samples) {
    if (s.at - x.at < 2s) {
      late2 += x.late;
      recent.push_back(x.rtt);
    }
    invalid10 += x.invalid;
    sum10 += x.rtt;
    window.push_back(x.rtt);
  }
  // There is no slower level left, so trouble here means quarantine: five late answers within 2 s,
  // three invalid ones within 10 s, or more than 2.5 s of answering time in those 10 s.
  if (p.level == 3) {
    if (late2 >= 5 || sum10 * 100 > 250s || invalid10 >= 3) {
      p.quarantined = true;
      return 3;
    }
  } else if (late2 >= 3 || invalid10 >= 3 ||
             (recent.size() >= 5 && P90(recent) > Interval(p.level) / 2)) {
    // The samples are cleared so that the new rate is judged by its own frames and old late ones
    // do not cause a second drop.
    ++p.level;
    p.since = s.at;
    p.samples.clear();
    return 1;
  }
  // Climbs back no further than the start level, after 10 s at this one. The limits leave a gap
  // against flapping: 20 is left below 12.5 ms, while 30 is lost above about 16.7 ms.
  if (p.start < p.level && s.at - p.since >= 10s && window.size() >= 5 &&
      P90(window) < Interval(p.level) / 4) {
    --p.level;
    p.since = s.at;
    p.samples.clear();
    return 2;
  }
  return 0;
}

void Router::logPace(std::string_view code, int pace, int rate) {
  if (code == "deadline_exceeded") log(code, "visual-late");
  if (pace == 1 || pace == 2) log("", "visual-rate-" + std::to_string(rate));
  if (pace == 3) log("quota_exceeded", "visual-quarantine");
}

}  // namespace sonavel::pluginrouter
