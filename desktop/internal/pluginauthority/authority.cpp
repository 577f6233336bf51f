/*
 * Decides whether a plugin's effects may run and checks again when they take hold. Bind ties a
 * session to a grant, AdmitTurn turns effects into tickets that record the grant revision,
 * configuration and generation of that moment, and Commit compares these before calling apply.
 * Sessions, counts, configuration and tokens share mu_; commits hold fence_ shared, while Bind,
 * Revoke and Close take it exclusively to retire a session. Ticket::Fetch puts its ticket into the
 * request's context, where the Endpoint callback looks for it.
 */
#include "pluginauthority/authority.h"

#include <fmt/format.h>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/regex/regex.h"
#include "diag/builders.h"
#include "diag/log.h"

namespace sonavel::pluginauthority {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxInFlight = 8;
// Counted per session, so a rebind starts again from zero; the in-flight limit above counts per
// principal and carries over.
constexpr int kMaxTokens = 16;
constexpr base::Duration kTokenLife = 10s;
constexpr base::Duration kLogWindow = 60s;
constexpr int kLogBudget = 16;

// The key under which a fetch's context carries its ticket. Private: only
// this authority can put a ticket there or read it back.
const base::ContextKey<std::shared_ptr<Ticket>> ticketKey;

std::string RandomText(size_t n, base::Base64Format f) {
  std::vector<uint8_t> b(n);
  base::Ignore(base::crypto::RandomFill(b));
  // f.url picks the encoding: 16 bytes become 22 unpadded base64 characters, or 32 hex digits for
  // a session id.
  return f.url ? base::Base64Encode(b, f) : base::HexEncode(b);
}

// Checks the form of an id, not whether it is granted. AdmitTurn uses it to decide whether a
// refused id, which comes from the plugin, may appear in the error's path.
bool ValidEndpointID(std::string_view id) {
  // Allocated once and never destroyed, so no destructor runs at exit while another thread may
  // still be matching.
  static const base::regex::Regex& kID = *new base::regex::Regex("^[A-Za-z][A-Za-z0-9-]*$");
  return !id.empty() && id.size() <= 128 && kID.FullMatch(id);
}

// A member that is an object of strings, copied; nullopt when it is not.
std::optional<std::map<std::string, std::string>> Strings(const pluginruntime::Value& v) {
  const pluginruntime::Object* o = v.Obj();
  if (!o) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const pluginruntime::Member& m : o->Members) {
    const std::string* s = m.Val.String();
    // One member of another type rejects the whole object: {"a": "1", "b": 2} gives nullopt, not a
    // map holding only a.
    if (!s) return std::nullopt;
    out.emplace(m.Key, *s);  // the first member with a key counts
  }
  return out;
}

// Maps refusal codes to the codes used in log events. kBusy and kDependencyUnavailable both become
// "internal"; the rule, logged as the event's kind, still tells them apart.
std::string_view LogCode(std::string_view code) {
  if (code == kCancelled || code == kStaleContext) return "canceled";
  if (code == kPermissionDenied) return "accessDenied";
  return "internal";
}

}  // namespace

// ---- Session and Ticket ----

void Session::Close() {
  // Goes through the authority because retiring also drops the session's tokens and needs the
  // fence, so Close waits for running commits.
  if (a_) a_->closeSession(*this);
}

void Ticket::Release() {
  std::scoped_lock lock(a_->mu_);
  // Commit sets the same flag under the same mutex, so whichever comes first frees the slot and it
  // is never counted down twice.
  if (done_) return;
  done_ = true;
  a_->freeLocked(*this);
}

base::Result<pluginbroker::Response> Ticket::Fetch(const base::Context& ctx, Doer& doer) {
  if (req_.Op != "network.request") return a_->refuse(kPermissionDenied, "op");
  if (ctx_.Done()) return a_->refuse(kCancelled, "ticket");
  auto [child, cancel] = base::WithCancel(ctx);
  // The child already ends with the caller's ctx; this links it to the ticket's context as well,
  // so retiring the session also cancels the request.
  base::DoneRegistration reg = ctx_.OnDone(cancel);
  // The context holds a shared reference, so the ticket outlives the caller's own pointer while
  // the request runs.
  base::Context carrying = base::WithValue(child, ticketKey, shared_from_this());
  pluginbroker::Request r{.EndpointID = req_.Endpoint,
                          .Query = req_.Query.value_or(std::map<std::string, std::string>{}),
                          .Path = req_.Path.value_or(std::map<std::string, std::string>{})};
  // The ticket stays in flight after the response; the caller still has to Commit or Release it.
  base::Result<pluginbroker::Response> out = doer.Do(carrying, s_->Principal().Broker(), r);
  cancel();
  reg.Stop();
  return out;
}

// ---- Authority ----

Authority::Authority(GrantStore& store, Emit emit, Forget forget, base::Clock& clock)
    : store_(store), emit_(std::move(emit)), forget_(std::move(forget)), clock_(clock) {}

std::unique_ptr<Authority> Authority::New(GrantStore& store, Emit emit, Forget forget,
                                          base::Clock* clock) {
  return std::unique_ptr<Authority>(new Authority(store, std::move(emit), std::move(forget),
                                                  clock ? *clock : base::SystemClock()));
}

Authority::~Authority() = default;

// Builds the caller's error and logs it while the budget lasts. Callers may hold mu_, so this must
// never lock mu_ itself.
base::Error Authority::refuse(std::string_view code, std::string_view rule, std::string_view path) {
  bool log = false;
  {
    std::scoped_lock lock(logMu_);
    base::MonoTime now = clock_.Monotonic();
    // A window opens with the first refusal after the last one ran out: refusals at 0 s and 59 s
    // share a budget, one at 60 s starts a new one. Refusals past the 16th are still returned,
    // just not logged.
    if (!logOpen_ || now - logStart_ >= kLogWindow) {
      logOpen_ = true;
      logStart_ = now;
      logCount_ = 0;
    }
    if (logCount_ < kLogBudget) {
      ++logCount_;
      log = true;
    }
  }
  if (log) {
    // The path is left out of the event and reaches only the caller.
    diag::Event e = diag::Fault({.Code = std::string(LogCode(code)),
                                 .Kind = std::string(rule),
                                 .Retryable = false,
                                 .Attempt = 0,
                                 .Component = "plugin.authority"});
    if (emit_) {
      emit_(std::move(e));
    } else {
      diag::Emit(std::move(e));
    }
  }
  return Refusal(code, rule, path);
}

// Asks the store again, since a grant can change while a session lives; an empty Error means it
// still holds. It reads p_ and grants_ without mu_, which works because they do not change after
// Bind.
base::Error Authority::current(const Session& s, uint64_t grantRev) {
  base::Result<std::optional<Record>> rec = store_.ApprovedGrant(s.p_);
  if (!rec) return refuse(kDependencyUnavailable, "store");
  if (!rec->has_value()) return refuse(kStaleContext, "grant");
  const Record& r = **rec;
  // A changed digest refuses even at the same revision. Commit passes the revision stored in the
  // ticket, the other callers that of the session.
  if (r.GrantRevision != grantRev || r.ContentDigest != s.grants_.ContentDigest ||
      r.Principal != s.p_) {
    return refuse(kStaleContext, "grant-revision");
  }
  return {};
}

// Needs fence_ held exclusively and mu_ held. In-flight counts are left alone: each ticket still
// gives back its own slot.
void Authority::retireLocked(Session& s) {
  if (s.retired_) return;
  s.retired_ = true;
  // Ticket contexts derive from this one, so they end here too.
  s.cancel_();
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    it = it->second.s == &s ? tokens_.erase(it) : std::next(it);
  }
  s.tokens_ = 0;
  // Comes last because erasing the entry may drop the final reference to s, which must not be
  // touched afterwards.
  if (auto it = sessions_.find(s.p_); it != sessions_.end() && it->second.get() == &s) {
    sessions_.erase(it);
  }
}

// Must run once per ticket, after done_ is set; a second call would take away the slot of another
// ticket of the same principal. The entry goes when its count reaches zero.
void Authority::freeLocked(Ticket& t) {
  auto it = inflight_.find(t.s_->p_);
  if (it != inflight_.end() && --it->second <= 0) inflight_.erase(it);
  t.cancel_();
}

void Authority::closeSession(Session& s) {
  std::unique_lock fence(fence_);
  std::scoped_lock lock(mu_);
  retireLocked(s);
}

base::Result<std::shared_ptr<Session>> Authority::Bind(const Principal& p,
                                                       std::string_view contentDigest) {
  // The store is consulted before any lock is taken, so a slow answer does not hold up other
  // sessions.
  base::Result<std::optional<Record>> rec = store_.ApprovedGrant(p);
  if (!rec) return refuse(kDependencyUnavailable, "store");
  if (!rec->has_value()) return refuse(kPermissionDenied, "grant");
  const Record& r = **rec;
  if (r.Principal != p) return refuse(kPermissionDenied, "principal");
  if (r.ContentDigest != contentDigest) return refuse(kPermissionDenied, "content-digest");
  base::Result<pluginauthority::Manifest> m = store_.Manifest(p, contentDigest);
  if (!m) return refuse(kDependencyUnavailable, "store");
  base::Result<pluginauthority::Grants> g = GrantsFrom(r, *m);
  if (!g) {
    // An error of another type gives null here and is reported as a permission refusal under the
    // rule "grant".
    const Error* e = AsError(g.error());
    return refuse(e ? e->Code : kPermissionDenied, e ? e->Rule : "grant");
  }
  std::shared_ptr<Session> s(new Session());
  s->a_ = this;
  s->id_ = RandomText(16, {});
  s->p_ = p;
  s->grants_ = std::move(*g);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  s->ctx_ = ctx;
  s->cancel_ = cancel;
  // The old session is retired and the new one stored under one hold of both locks, so no commit
  // can run in between. config_ is not touched, so the principal's revision carries over.
  std::unique_lock fence(fence_);
  std::scoped_lock lock(mu_);
  if (auto it = sessions_.find(p); it != sessions_.end()) retireLocked(*it->second);
  sessions_[p] = s;
  return s;
}

void Authority::Revoke(const Principal& p) {
  {
    std::unique_lock fence(fence_);
    std::scoped_lock lock(mu_);
    if (auto it = sessions_.find(p); it != sessions_.end()) retireLocked(*it->second);
  }
  // Called after both locks are released, so the callback may use the authority without deadlock.
  // It runs even when no session was bound.
  if (forget_) forget_(p.Broker());
}

void Authority::SetConfigRevision(const Principal& p, uint64_t revision) {
  std::scoped_lock lock(mu_);
  // A new principal starts at 0. After 5, a late 3 is ignored.
  uint64_t& v = config_[p];
  if (revision > v) v = revision;
}

uint64_t Authority::ConfigRevision(const Principal& p) const {
  std::scoped_lock lock(mu_);
  auto it = config_.find(p);
  return it == config_.end() ? 0 : it->second;
}

namespace {
// A failed exchange reloads cur, so the loop ends once v is stored or another thread has stored at
// least as much. Raising 5 to 7 while another thread writes 9 leaves 9.
void Raise(std::atomic<uint64_t>& a, uint64_t v) {
  uint64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}
}  // namespace

void Authority::SetGeneration(uint64_t value) { Raise(generation_, value); }
void Authority::SetRegistryEpoch(uint64_t value) { Raise(epoch_, value); }

int Authority::InFlight(const Principal& p) const {
  std::scoped_lock lock(mu_);
  auto it = inflight_.find(p);
  return it == inflight_.end() ? 0 : it->second;
}

base::Result<std::vector<Admission>> Authority::AdmitTurn(
    const std::shared_ptr<Session>& s, const std::vector<pluginruntime::Effect>& effects,
    bool bindGeneration) {
  if (!s) return refuse(kStaleContext, "session");
  {
    std::scoped_lock lock(mu_);
    // An early exit only. mu_ is released for the store call in between, so the flag is checked
    // again before tickets are made.
    if (s->retired_) return refuse(kStaleContext, "session");
  }
  if (base::Error e = current(*s, s->grants_.Revision)) return e;
  // A session granted analysis.read may send no effects, but an empty turn passes.
  if (!effects.empty() && s->grants_.Has("analysis.read")) return refuse(kPermissionDenied, "V1");
  // Every effect is checked before the first slot is taken, so refusing the whole turn leaves no
  // ticket behind.
  std::vector<Request> reqs;
  for (const pluginruntime::Effect& e : effects) {
    ServiceNeed need = ServicePermission(e.Service);
    if (!need.Known || e.Major != 1) return refuse(kPermissionDenied, "service");
    // An empty permission means that the service is known and needs none.
    if (!need.Permission.empty() && !s->grants_.Has(need.Permission)) {
      return refuse(kPermissionDenied, "permission");
    }
    Request r{.Service = e.Service, .Op = e.Op};
    if (e.Op == "network.request") {
      if (e.Service != "sonavel.network") return refuse(kPermissionDenied, "service");
      static const pluginruntime::Object kEmpty;
      const pluginruntime::Object& args = e.Args ? *e.Args : kEmpty;
      const pluginruntime::Value* ep = args.Get("endpoint");
      // A missing or non-string endpoint becomes an empty id and must still pass the grant lookup.
      std::string id = ep && ep->String() ? *ep->String() : "";
      if (!s->grants_.Endpoint(id)) {
        return refuse(kPermissionDenied, "endpoint",
                      ValidEndpointID(id) ? "endpoints." + id : std::string());
      }
      r.Endpoint = id;
      // Set to an empty map even when the effect gave no query, unlike Path, which then stays
      // unset.
      r.Query.emplace();
      if (const pluginruntime::Value* q = args.Get("query")) {
        auto m = Strings(*q);
        if (!m) return refuse(kPermissionDenied, "query");
        r.Query = std::move(*m);
      }
      if (const pluginruntime::Value* p = args.Get("path")) {
        auto m = Strings(*p);
        if (!m) return refuse(kPermissionDenied, "path");
        r.Path = std::move(*m);
      }
    }
    reqs.push_back(std::move(r));
  }
  // Read once, so all tickets of a turn carry the same generation.
  uint64_t gen = generation_.load();
  std::scoped_lock lock(mu_);
  if (s->retired_) return refuse(kStaleContext, "session");
  std::vector<Admission> out;
  uint64_t cfg = 0;
  if (auto it = config_.find(s->p_); it != config_.end()) cfg = it->second;
  for (Request& r : reqs) {
    int& n = inflight_[s->p_];
    // With 6 in flight and 4 effects, the first two get tickets and the last two are refused as
    // busy; the turn itself still succeeds.
    if (n >= kMaxInFlight) {
      out.push_back({nullptr, refuse(kBusy, "in-flight")});
      continue;
    }
    ++n;
    std::shared_ptr<Ticket> t(new Ticket());
    t->a_ = this;
    t->s_ = s;
    t->req_ = std::move(r);
    t->grantRev_ = s->grants_.Revision;
    t->config_ = cfg;
    t->gen_ = gen;
    t->bound_ = bindGeneration;
    // Derived from the session's context, so it ends with the session, while ending one ticket
    // leaves the others running.
    auto [ctx, cancel] = base::WithCancel(s->ctx_);
    t->ctx_ = ctx;
    t->cancel_ = cancel;
    out.push_back({std::move(t), {}});
  }
  if (auto it = inflight_.find(s->p_); it != inflight_.end() && it->second == 0) {
    inflight_.erase(it);
  }
  return out;
}

base::Result<void> Authority::Commit(const std::shared_ptr<Ticket>& t,
                                     const std::function<base::Result<void>()>& apply) {
  if (!t) return refuse(kStaleContext, "ticket");
  // Shared, so commits can run side by side, but no session can be retired until they finish.
  std::shared_lock fence(fence_);
  bool retired;
  uint64_t cfg = 0;
  {
    std::scoped_lock lock(mu_);
    // A released ticket also ends here. Nothing is freed on this path, because whoever set done_
    // first does that.
    if (t->done_) return refuse(kStaleContext, "committed");
    // Set before the checks below, so a refused commit uses up the ticket as well.
    t->done_ = true;
    retired = t->s_->retired_;
    if (auto it = config_.find(t->s_->p_); it != config_.end()) cfg = it->second;
  }
  // Freed on every way out, before the fence is released.
  struct Free {
    Authority* a;
    Ticket* t;
    ~Free() {
      // Takes mu_ again, so the object must be created after the block above has let go of it.
      std::scoped_lock lock(a->mu_);
      a->freeLocked(*t);
    }
  } free{this, t.get()};
  if (retired) return refuse(kStaleContext, "session");
  if (cfg != t->config_) return refuse(kStaleContext, "config");
  // Tickets admitted without bindGeneration ignore changes of generation.
  if (t->bound_ && generation_.load() != t->gen_) return refuse(kStaleContext, "generation");
  if (base::Error e = current(*t->s_, t->grantRev_)) return e;
  // Runs under the shared fence but without mu_, so apply may call methods that need only mu_,
  // such as ConfigRevision.
  return apply();
}

// Works without a ticket: nothing is used up and no slot is freed. A result for revision 4 is
// refused once SetConfigRevision has stored 5.
base::Result<void> Authority::CommitResult(const std::shared_ptr<Session>& s, uint64_t revision,
                                           const std::function<base::Result<void>()>& apply) {
  if (!s) return refuse(kStaleContext, "session");
  std::shared_lock fence(fence_);
  bool retired;
  uint64_t cfg = 0;
  {
    std::scoped_lock lock(mu_);
    retired = s->retired_;
    if (auto it = config_.find(s->p_); it != config_.end()) cfg = it->second;
  }
  if (retired) return refuse(kStaleContext, "session");
  if (revision != cfg) return refuse(kStaleContext, "config");
  if (base::Error e = current(*s, s->grants_.Revision)) return e;
  return apply();
}

std::optional<pluginbroker::Endpoint> Authority::Endpoint(const base::Context& ctx,
                                                          const pluginbroker::Principal& p,
                                                          std::string_view id) {
  const std::shared_ptr<Ticket>* slot = ctx.Value(ticketKey);
  // A context without a ticket and one carrying another authority's ticket are refused alike.
  if (!slot || !*slot || (*slot)->a_ != this) {
    base::Ignore(refuse(kPermissionDenied, "ticket"));
    return std::nullopt;
  }
  const Ticket& t = **slot;
  if (t.s_->p_.Broker() != p || t.req_.Op != "network.request" || t.req_.Endpoint != id) {
    base::Ignore(refuse(kPermissionDenied, "endpoint"));
    return std::nullopt;
  }
  {
    std::scoped_lock lock(mu_);
    if (t.done_ || t.s_->retired_) {
      base::Ignore(refuse(kStaleContext, "session"));
      return std::nullopt;
    }
  }
  // The refusal was already logged inside current, so only the empty answer remains.
  if (current(*t.s_, t.grantRev_)) return std::nullopt;
  std::optional<pluginbroker::Endpoint> e = t.s_->grants_.Endpoint(id);
  if (!e || !t.s_->grants_.Has("network.request")) {
    base::Ignore(refuse(kPermissionDenied, "endpoint"));
    return std::nullopt;
  }
  return e;
}

base::Result<Token> Authority::MintToken(const std::shared_ptr<Session>& s, std::string_view action,
                                         std::string_view resource) {
  if (!s) return refuse(kStaleContext, "session");
  if (action.empty() || action.size() > 256 || resource.empty() || resource.size() > 256) {
    return refuse(kPermissionDenied, "token-input");
  }
  base::MonoTime now = clock_.Monotonic();
  std::scoped_lock lock(mu_);
  if (s->retired_) return refuse(kStaleContext, "session");
  // Clears expired tokens of every session before counting, so tokens that were never redeemed do
  // not fill the limit for good.
  for (auto it = tokens_.begin(); it != tokens_.end();) {
    if (now - it->second.minted >= kTokenLife) {
      // Must precede the erase, which may drop the last reference to the session.
      --it->second.s->tokens_;
      it = tokens_.erase(it);
    } else {
      ++it;
    }
  }
  if (s->tokens_ >= kMaxTokens) return refuse(kBusy, "tokens");
  Token tok = RandomText(16, base::kBase64RawUrl);
  // s identifies the owner and keep holds it alive, so its address cannot pass to a new session
  // while the token exists.
  tokens_[tok] = tokenRecord{.s = s.get(),
                             .keep = s,
                             .action = std::string(action),
                             .resource = std::string(resource),
                             .epoch = epoch_.load(),
                             .minted = now};
  ++s->tokens_;
  return tok;
}

base::Result<void> Authority::RedeemToken(const std::shared_ptr<Session>& s, std::string_view token,
                                          std::string_view action, std::string_view resource) {
  base::MonoTime now = clock_.Monotonic();
  std::scoped_lock lock(mu_);
  auto it = tokens_.find(std::string(token));
  if (it == tokens_.end() || !s) return refuse(kPermissionDenied, "token");
  // Moved out with its keep reference, so the session's count can still be lowered after the
  // erase.
  tokenRecord rec = std::move(it->second);
  // Removed before the checks, so a try with the wrong action or resource spends the token.
  tokens_.erase(it);
  --rec.s->tokens_;
  if (rec.s != s.get()) return refuse(kPermissionDenied, "token-session");
  if (s->retired_) return refuse(kPermissionDenied, "token");
  // A token aged exactly 10 s has expired, matching the sweep in MintToken.
  if (now - rec.minted >= kTokenLife) return refuse(kPermissionDenied, "token-expired");
  if (rec.action != action) return refuse(kPermissionDenied, "token-action");
  if (rec.resource != resource) return refuse(kPermissionDenied, "token-resource");
  // Raising the registry epoch thus voids all tokens minted before it.
  if (rec.epoch != epoch_.load()) return refuse(kPermissionDenied, "token-epoch");
  return base::Ok();
}

// Takes no slot and makes no ticket; the returned revision is what the caller later hands to
// CommitVisual.
base::Result<uint64_t> Authority::AdmitVisual(const std::shared_ptr<Session>& s) {
  if (!s) return refuse(kStaleContext, "session");
  bool retired;
  uint64_t cfg = 0;
  {
    std::scoped_lock lock(mu_);
    retired = s->retired_;
    if (auto it = config_.find(s->p_); it != config_.end()) cfg = it->second;
  }
  if (retired) return refuse(kStaleContext, "session");
  if (!s->grants_.Has("analysis.read")) return refuse(kPermissionDenied, "analysis.read");
  if (base::Error e = current(*s, s->grants_.Revision)) return e;
  return cfg;
}

base::Result<void> Authority::CommitVisual(const std::shared_ptr<Session>& s, uint64_t revision,
                                           const std::function<base::Result<void>()>& apply) {
  // A null session passes this line and is refused by CommitResult.
  if (s && !s->grants_.Has("analysis.read")) return refuse(kPermissionDenied, "analysis.read");
  return CommitResult(s, revision, apply);
}

}  // namespace sonavel::pluginauthority
