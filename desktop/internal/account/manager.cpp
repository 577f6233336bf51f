#include "account/manager.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "account/internal.h"
#include "base/json/write.h"
#include "base/task.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::account {

namespace json = base::json;
namespace secrets = platform::secrets;
using namespace std::chrono_literals;

namespace {

constexpr base::Duration kRefreshLimit = 35s;
constexpr base::Duration kSignOutTokenLimit = 5s;
constexpr base::Duration kRevokeLimit = 10s;
// A cached token stops counting this long before the service says it ends.
constexpr base::Duration kAccessMargin = 30s;

const base::ErrorId ErrBadRecord{"account: stored session is not valid"};

}  // namespace

// ---- The stored record ----

std::string encodeSession(const Session& s) {
  // Written into one buffer that is large enough from the start, so that the
  // caller's wipe reaches the only copy of the refresh token.
  std::string out;
  out.reserve(512 + s.DeviceID.size() + s.AccountID.size() + s.AccountCode.size());
  auto member = [&](std::string_view name, std::string_view value) {
    out += ',';
    json::AppendString(out, name, json::Escaping::kHtmlSafe);
    out += ':';
    json::AppendString(out, value, json::Escaping::kHtmlSafe);
  };
  out += R"({"v":1)";
  member("refresh", s.RefreshToken.Reveal());
  member("device", s.DeviceID);
  member("account", s.AccountID);
  if (!s.AccountCode.empty()) member("code", s.AccountCode);
  if (s.AuthTime != base::WallTime{}) {
    auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(s.AuthTime);
    member("auth", base::timeutil::FormatRFC3339(t));
  }
  out += '}';
  return out;
}

base::Result<Session> decodeSession(std::string_view record) {
  auto parsed = internal::ParseLenient(record);
  if (!parsed) return base::Error(ErrBadRecord);
  internal::WipedDocument doc(std::move(*parsed));
  if (!doc.Root().IsObject()) return base::Error(ErrBadRecord);
  json::ObjectReader r(doc.Root(), internal::LenientRead());
  int64_t v = 0;
  std::string refresh, auth;
  Session s;
  r.Optional("v", v)
      .Optional("refresh", refresh)
      .Optional("device", s.DeviceID)
      .Optional("account", s.AccountID)
      .Optional("code", s.AccountCode)
      .Optional("auth", auth);
  bool ok = r.Finish().has_value() && v == 1 && tokenPattern().FullMatch(refresh) &&
            devicePattern().FullMatch(s.DeviceID) && accountPattern().FullMatch(s.AccountID) &&
            (s.AccountCode.empty() || codePattern().FullMatch(s.AccountCode));
  s.RefreshToken = base::Secret::Take(std::move(refresh));
  if (!ok) return base::Error(ErrBadRecord);
  if (auto t = base::timeutil::ParseRFC3339(auth); t) {
    s.AuthTime = std::chrono::time_point_cast<base::WallTime::duration>(*t);
  }
  return s;
}

// ---- State ----

struct Manager::RefreshCall {
  std::mutex mu;
  base::CondVar cv;
  bool done = false;   // guarded by mu; raised once, after the callbacks
  base::Secret token;  // guarded by mu; read only after done
  base::Error err;     // guarded by mu; read only after done
};

struct Manager::State {
  State(API& a, secrets::Store& st, base::Clock& c) : api(a), store(st), clock(c) {
    std::tie(root, cancelRoot) = base::WithCancel(base::Context::Background());
  }

  API& api;               // immutable
  secrets::Store& store;  // immutable
  base::Clock& clock;     // immutable
  base::Context root;     // immutable; ends when the Manager goes away
  base::CancelFunc cancelRoot;

  std::mutex mu;
  uint64_t gen = 0;                   // guarded by mu
  bool loaded = false;                // guarded by mu
  std::optional<Session> sess;        // guarded by mu
  base::Secret access;                // guarded by mu; never stored
  base::MonoTime accessExp{};         // guarded by mu
  std::shared_ptr<RefreshCall> call;  // guarded by mu: the refresh in flight
  bool ephemeral = false;             // guarded by mu
  EndedFunc onEnded;                  // guarded by mu
  CodeFunc onCode;                    // guarded by mu
  int tasks = 0;                      // guarded by mu: refresh tasks running
  bool closing = false;               // guarded by mu
  std::condition_variable idle;       // tasks reached 0

  void loadLocked();
  bool persistLocked();
  base::Result<void> endLocked();
  void cacheLocked(const base::Secret& token, int64_t expiresIn);
  void rotate(const std::shared_ptr<RefreshCall>& call, Session copy, uint64_t startGen);
};

void Manager::State::loadLocked() {
  if (loaded) return;
  loaded = true;
  auto secret = store.Get(kSessionService, kSessionAccount);
  if (!secret) return;  // none, unavailable or locked: signed out for this run
  auto decoded = decodeSession(secret->Reveal());
  secret->Wipe();
  if (decoded) sess = std::move(*decoded);
}

bool Manager::State::persistLocked() {
  std::string record = encodeSession(*sess);
  base::Result<void> set = base::Error(ErrBadRecord);
  if (!record.empty()) set = store.Set(kSessionService, kSessionAccount, base::Secret(record));
  base::SecureWipe(record);
  if (set) return true;
  // No stale record may outlive a session that could not be written.
  base::Ignore(store.Delete(kSessionService, kSessionAccount));
  return false;
}

base::Result<void> Manager::State::endLocked() {
  ++gen;
  call.reset();
  loaded = true;
  sess.reset();
  access.Wipe();
  accessExp = {};
  ephemeral = false;
  auto del = store.Delete(kSessionService, kSessionAccount);
  if (!del && !base::Is(del.error(), secrets::ErrNotFound)) return del.error();
  return base::Ok();
}

void Manager::State::cacheLocked(const base::Secret& token, int64_t expiresIn) {
  access = token;
  auto life = std::chrono::seconds(std::clamp<int64_t>(expiresIn, 0, int64_t{1} << 40));
  accessExp = clock.Monotonic() + life - kAccessMargin;
}

void Manager::State::rotate(const std::shared_ptr<RefreshCall>& c, Session copy,
                            uint64_t startGen) {
  auto [ctx, cancel] = base::WithTimeout(root, clock, kRefreshLimit);
  auto fresh = api.Refresh(ctx, copy.RefreshToken.Reveal());

  std::function<void()> codeCall;
  bool ended = false;
  EndedFunc endedFn;
  base::Secret token;
  base::Error err;
  {
    std::scoped_lock l(mu);
    if (call == c) call.reset();
    if (!fresh && KindOf(fresh.error()) == KindUnauthorized && gen == startGen) {
      base::Ignore(endLocked());
      ended = true;
      endedFn = onEnded;
      err = NewError(KindSignedOut);
    } else if (gen != startGen || !sess) {
      err = NewError(KindSignedOut);
    } else if (!fresh) {
      err = fresh.error();
    } else {
      sess->RefreshToken = fresh->RefreshToken;
      if (fresh->AuthTime != base::WallTime{}) sess->AuthTime = fresh->AuthTime;
      const std::string& code = fresh->AccountCode;
      if (!code.empty() && code != sess->AccountCode && codePattern().FullMatch(code)) {
        sess->AccountCode = code;
        if (onCode) codeCall = [fn = onCode, id = sess->AccountID, code] { fn(id, code); };
      }
      cacheLocked(fresh->AccessToken, fresh->AccessExpiresIn);
      ephemeral = !persistLocked();
      token = fresh->AccessToken;
    }
  }
  if (codeCall) codeCall();
  if (ended && endedFn) endedFn(copy.AccountID);
  {
    std::scoped_lock l(c->mu);
    c->token = std::move(token);
    c->err = err;
    c->done = true;
    c->cv.NotifyAll();
  }
  cancel();
}

// ---- Manager ----

Manager::Manager(API& api, secrets::Store& store, base::Clock& clock)
    : s_(std::make_shared<State>(api, store, clock)) {}

Manager::~Manager() {
  {
    std::scoped_lock l(s_->mu);
    s_->closing = true;
  }
  // The refreshes in flight end with the cancellation; wait for their tasks.
  s_->cancelRoot();
  std::unique_lock l(s_->mu);
  s_->idle.wait(l, [&] { return s_->tasks == 0; });
}

void Manager::SetOnEnded(EndedFunc fn) {
  std::scoped_lock l(s_->mu);
  s_->onEnded = std::move(fn);
}

void Manager::SetOnCode(CodeFunc fn) {
  std::scoped_lock l(s_->mu);
  s_->onCode = std::move(fn);
}

bool Manager::Begin(const Tokens& tokens) {
  std::scoped_lock l(s_->mu);
  ++s_->gen;
  s_->call.reset();
  s_->loaded = true;
  s_->sess = Session{.RefreshToken = tokens.RefreshToken,
                     .DeviceID = tokens.DeviceID,
                     .AccountID = tokens.AccountID,
                     .AccountCode = tokens.AccountCode,
                     .AuthTime = tokens.AuthTime};
  s_->cacheLocked(tokens.AccessToken, tokens.AccessExpiresIn);
  bool stored = s_->persistLocked();
  s_->ephemeral = !stored;
  return stored;
}

bool Manager::Persisted() {
  std::scoped_lock l(s_->mu);
  return !s_->ephemeral;
}

std::optional<Session> Manager::Current() {
  std::scoped_lock l(s_->mu);
  s_->loadLocked();
  return s_->sess;
}

base::Result<base::Secret> Manager::AccessToken(const base::Context& ctx) {
  std::shared_ptr<RefreshCall> call;
  bool start = false;
  Session copy;
  uint64_t gen = 0;
  {
    std::scoped_lock l(s_->mu);
    s_->loadLocked();
    if (!s_->access.Empty() && s_->clock.Monotonic() < s_->accessExp) return s_->access;
    if (!s_->call) {
      if (!s_->sess || s_->closing) return NewError(KindSignedOut);
      s_->call = std::make_shared<RefreshCall>();
      copy = *s_->sess;
      gen = s_->gen;
      ++s_->tasks;
      start = true;
    }
    call = s_->call;
  }
  if (start) {
    base::StartTask("account", [s = s_, call, copy = std::move(copy), gen]() mutable {
      s->rotate(call, std::move(copy), gen);
      std::scoped_lock l(s->mu);
      if (--s->tasks == 0) s->idle.notify_all();
    });
  }
  std::unique_lock l(call->mu);
  auto waited = call->cv.Wait(ctx, l, [&] { return call->done; });
  if (!waited) {
    if (base::Is(waited.error(), base::ErrDeadlineExceeded)) return NewError(KindNoAnswer);
    return waited.error();
  }
  if (call->err) return call->err;
  return call->token;
}

base::Error Manager::WithAccess(const base::Context& ctx, const AccessFunc& fn) {
  auto token = AccessToken(ctx);
  if (!token) return token.error();
  base::Error err = fn(token->Reveal());
  if (KindOf(err) != KindUnauthorized) return err;
  RejectAccess(token->Reveal());
  auto again = AccessToken(ctx);
  if (!again) return again.error();
  return fn(again->Reveal());
}

void Manager::RejectAccess(std::string_view token) {
  std::scoped_lock l(s_->mu);
  if (!s_->access.Empty() && s_->access.Matches(token)) {
    s_->access.Wipe();
    s_->accessExp = {};
  }
}

uint64_t Manager::Epoch() {
  std::scoped_lock l(s_->mu);
  return s_->gen;
}

bool Manager::SetAuthTime(uint64_t generation, base::WallTime authTime, std::string_view deviceID,
                          std::string_view accountID) {
  std::scoped_lock l(s_->mu);
  if (generation != s_->gen || !s_->sess || s_->sess->DeviceID != deviceID ||
      s_->sess->AccountID != accountID) {
    return false;
  }
  s_->sess->AuthTime = authTime;
  s_->ephemeral = !s_->persistLocked();
  return true;
}

base::Result<void> Manager::EndLocally() {
  std::scoped_lock l(s_->mu);
  return s_->endLocked();
}

base::Result<void> Manager::SignOut(const base::Context& ctx) {
  std::string deviceID;
  {
    std::scoped_lock l(s_->mu);
    s_->loadLocked();
    if (s_->sess) deviceID = s_->sess->DeviceID;
  }
  base::Secret token;
  if (!deviceID.empty()) {
    auto [c, cancel] = base::WithTimeout(ctx, s_->clock, kSignOutTokenLimit);
    auto t = AccessToken(c);
    cancel();
    if (t) token = std::move(*t);
  }
  auto ended = EndLocally();
  if (!token.Empty()) {
    auto [c, cancel] = base::WithTimeout(ctx, s_->clock, kRevokeLimit);
    base::Ignore(s_->api.RevokeDevice(c, deviceID, token.Reveal()));
    cancel();
  }
  return ended;
}

}  // namespace sonavel::account
