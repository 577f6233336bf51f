/*
 * Carries the four sync calls to the service over HTTPS and turns every answer into a decoded
 * value or an error the engine can act on. HTTP::exchange sends one request and reads a capped
 * body; the public calls then pass a 200 to a decoder and other statuses to refusal, except that
 * Push keeps apart the answers that leave its outcome open. Refreshing wraps another transport and
 * repeats a call once with a new token when the first is refused as unauthorized. Those tokens
 * come from a TokenSource, which is tied to one account and to the epoch read when it was built.
 */
#include "accountsync/transport.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "account/client.h"
#include "account/manager.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/unicode/case.h"
#include "contracts/flakeid/flakeid.h"

namespace sonavel::accountsync {

namespace http = base::http;
namespace json = base::json;
using namespace std::chrono_literals;

namespace {

// Covers the whole exchange including the reading of the body, since the timeout is cancelled only
// after the last read.
constexpr base::Duration kExchangeLimit = 60s;
// Limit for the body of any answer other than 200, of which refusal needs just a few short
// members.
constexpr size_t kErrorCap = 65536;
// Used when decoding answers. The query strings and the snapshot request spell the name out
// themselves and have to change with it.
constexpr std::string_view kFamily = "desktop";

// "Retry-After" as whole seconds above 0; anything else (a date) is none.
base::Duration headerWait(std::string_view v) {
  size_t b = v.find_first_not_of(' ');
  size_t e = v.find_last_not_of(' ');
  // Has to come before substr, which throws when the start is past the end. An absent or blank
  // header ends here.
  if (b == std::string_view::npos) return base::Duration{0};
  v = v.substr(b, e - b + 1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole value: 30 passes, while 30s, a date, 0, a negative number and
  // one too large for 64 bits all give no wait.
  if (ec != std::errc() || p != v.data() + v.size() || n <= 0) return base::Duration{0};
  // Caps the wait at 3,153,600,000 s, a hundred years. Even counted in nanoseconds that is about
  // 3.15e18, which still fits a signed 64-bit integer.
  if (n > 100LL * 365 * 24 * 3600) n = 100LL * 365 * 24 * 3600;
  return std::chrono::seconds(n);
}

// The failure of an exchange without a usable answer.
base::Error failure(const base::Context& ctx) {
  // Asks the caller's context, not the one with the time limit. A caller who cancelled gets that
  // reason back, while a run into the 60 s limit counts as a transport failure.
  if (ctx.Done()) return ctx.Err();
  return ErrTransportFailure;
}

// Answers as a service that is down would, without touching the network, so the engine needs no
// special case for having no transport.
class Unavailable final : public Transport {
 public:
  base::Result<Manifest> CreateSnapshot(const base::Context&, const base::Secret&) override {
    return ServiceError("unavailable");
  }
  base::Result<Page> Pull(const base::Context&, const base::Secret&, std::string_view) override {
    return ServiceError("unavailable");
  }
  base::Result<PushResponse> Push(const base::Context&, const base::Secret&,
                                  std::string_view) override {
    return ServiceError("unavailable");
  }
  base::Result<std::string> SnapshotPage(const base::Context&, const base::Secret&,
                                         std::string_view, int64_t) override {
    return ServiceError("unavailable");
  }
};

bool isUnauthorized(const base::Error& e) { return HasCode(e, "unauthorized"); }

// Only an unauthorized answer leads to a second try; every other result, good or bad, is returned
// as it came.
class Refreshing final : public Transport {
 public:
  Refreshing(std::shared_ptr<Transport> inner, std::shared_ptr<Credentials> creds,
             std::shared_ptr<TokenRejecter> rej, std::string account)
      : inner_(std::move(inner)),
        creds_(std::move(creds)),
        rej_(std::move(rej)),
        account_(std::move(account)) {}

  base::Result<Manifest> CreateSnapshot(const base::Context& ctx,
                                        const base::Secret& token) override {
    // The lambda has to use its own parameter t. With the outer token the second try would send
    // the refused one again.
    return call(ctx, token, [&](const base::Secret& t) { return inner_->CreateSnapshot(ctx, t); });
  }
  base::Result<Page> Pull(const base::Context& ctx, const base::Secret& token,
                          std::string_view cursor) override {
    return call(ctx, token, [&](const base::Secret& t) { return inner_->Pull(ctx, t, cursor); });
  }
  base::Result<PushResponse> Push(const base::Context& ctx, const base::Secret& token,
                                  std::string_view body) override {
    // Both tries send the same bytes, so the operations keep their IDs. The view must stay valid
    // until the second try has ended.
    return call(ctx, token, [&](const base::Secret& t) { return inner_->Push(ctx, t, body); });
  }
  base::Result<std::string> SnapshotPage(const base::Context& ctx, const base::Secret& token,
                                         std::string_view id, int64_t page) override {
    return call(ctx, token,
                [&](const base::Secret& t) { return inner_->SnapshotPage(ctx, t, id, page); });
  }

 private:
  // Runs f at most twice. The second answer is final even when it is unauthorized again, so a
  // token the service keeps refusing cannot cause a loop.
  template <class F>
  auto call(const base::Context& ctx, const base::Secret& token, F f) -> decltype(f(token)) {
    auto first = f(token);
    if (first || !isUnauthorized(first.error())) return first;
    auto fresh = again(ctx, token);
    if (!fresh) return fresh.error();
    return f(*fresh);
  }

  base::Result<base::Secret> again(const base::Context& ctx, const base::Secret& refused) {
    // Comes before Bearer, so that the credentials know the token was refused and do not simply
    // hand it out again.
    if (rej_) rej_->RejectBearer(refused);
    auto b = creds_->Bearer(ctx);
    if (!b) {
      // Being unable to get a token just now is passed on as a passing outage. Every other
      // failure, a changed session included, becomes unauthorized.
      if (base::Is(b.error(), ErrCredentialsUnavailable)) return ServiceError("unavailable");
      return ServiceError("unauthorized");
    }
    // The user may have switched accounts since the first try. Sending this account's data with
    // another account's token has to be ruled out.
    if (b->AccountID != account_) return ServiceError("unauthorized");
    return std::move(b->Token);
  }

  const std::shared_ptr<Transport> inner_;
  const std::shared_ptr<Credentials> creds_;
  // May be null; the refused token is then not reported to anyone.
  const std::shared_ptr<TokenRejecter> rej_;
  const std::string account_;
};

}  // namespace

// ---- refusals ----

base::Error refusal(int status, base::Duration wait, std::string_view body) {
  // The status alone decides the code, except for 400, where the body is consulted. An empty,
  // oversized or malformed body therefore still gives a usable error.
  std::string code;
  int64_t retryAfter = 0;
  std::optional<std::string> opID;
  if (auto doc = json::Parse(body, {.maxBytes = kErrorCap + 1,
                                    .duplicates = json::Duplicates::kAllow,
                                    .strings = json::StringMode::kReplace});
      doc && doc->Root().IsObject()) {
    // Lenient: names folded, the last match wins, a member of the wrong type
    // stays empty.
    for (json::Member m : doc->Root().Members()) {
      if (base::unicode::EqualFold(m.Name(), "code")) {
        code = m.Val.IsString() ? std::string(m.Val.String()) : std::string();
      } else if (base::unicode::EqualFold(m.Name(), "retryAfterSeconds")) {
        // A value that is not a 64-bit integer counts as 0, meaning no wait.
        auto n = json::ReadInt64(m.Val);
        retryAfter = n ? *n : 0;
      } else if (base::unicode::EqualFold(m.Name(), "operationID")) {
        opID = m.Val.IsString() ? std::optional<std::string>(std::string(m.Val.String()))
                                : std::nullopt;
      }
    }
  }
  // The header wins. The body's figure is used only when the header gave none: no header and a
  // retryAfterSeconds of 30 give 30 s.
  if (wait <= base::Duration{0} && retryAfter > 0) {
    retryAfter = std::min<int64_t>(retryAfter, 100LL * 365 * 24 * 3600);
    wait = std::chrono::seconds(retryAfter);
  }
  std::string c;
  std::string op;
  switch (status) {
    case 400:
      // Any code other than invalid_operation becomes bad_request, so a code unknown to the engine
      // does not reach it.
      c = code == "invalid_operation" ? "invalid_operation" : "bad_request";
      // The ID is kept only when it is well formed. Without one the engine has to find the guilty
      // operation by sending the batch piece by piece.
      if (c == "invalid_operation" && opID && contracts::flakeid::Valid("sop", *opID)) op = *opID;
      break;
    case 401:
      c = "unauthorized";
      break;
    case 409:
      c = "resync_required";
      break;
    case 410:
      c = "snapshot_expired";
      break;
    case 413:
      c = "payload_too_large";
      break;
    case 426:
      c = "upgrade_required";
      break;
    case 429:
      c = "rate_limited";
      break;
    // Takes in 500 and 503 as well as statuses nobody expects here, such as 404 or a redirect.
    default:
      c = "unavailable";
      break;
  }
  return ServiceError(std::move(c), wait, std::move(op));
}

// ---- HTTP ----

HTTP::HTTP(base::url::URL base, std::shared_ptr<http::RoundTripper> client, std::string userAgent,
           base::Clock& clock)
    : base_(std::move(base)),
      client_(std::move(client)),
      userAgent_(std::move(userAgent)),
      clock_(clock) {}

base::Result<std::shared_ptr<HTTP>> NewHTTP(std::string_view origin,
                                            std::shared_ptr<http::RoundTripper> client,
                                            std::string userAgent, base::Clock& clock) {
  auto u = base::url::Parse(origin);
  // Refuses http, a URL without a host and one with user information, because the bearer token
  // goes to this address with each request.
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user)
    return base::Error::New("accountsync: the API base must be an https origin");
  // Copies just scheme, host and path, so a query or fragment in the configured origin does not
  // end up in the requests.
  base::url::URL b;
  b.scheme = u->scheme;
  b.host = u->host;
  b.authority = true;
  b.path = u->path;
  return std::make_shared<HTTP>(std::move(b), std::move(client), std::move(userAgent), clock);
}

// Returns an error only when there is no complete answer; a refusal by the service is a normal
// Answer with its status. The caller's body is copied into the request.
base::Result<HTTP::Answer> HTTP::exchange(const base::Context& ctx, std::string_view method,
                                          std::string_view path, std::string_view query, size_t cap,
                                          const base::Secret& token,
                                          const std::string* body) const {
  base::url::URL u = base_;
  u.path = base::url::JoinPath(base_.path, path);
  // Drops any escaped path kept from the base, which would no longer match the joined one.
  u.rawPath.clear();
  u.rawQuery = std::string(query);
  http::Request req{.method = std::string(method), .url = u.String()};
  req.headers.Set("Accept", "application/json");
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  req.headers.Set("Authorization", "Bearer " + std::string(token.Reveal()));
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  // A transport built without a client fails like a broken connection instead of dereferencing
  // null.
  if (!client_) return base::Error(ErrTransportFailure);

  auto [c, cancel] = base::WithTimeout(ctx, clock_, kExchangeLimit);
  auto resp = client_->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    return failure(ctx);
  }
  Answer a;
  a.status = resp->status;
  a.wait = headerWait(resp->headers.Get("Retry-After"));
  const size_t limit = a.status == 200 ? cap : kErrorCap;
  std::string got;
  char buf[16384];
  // Reads up to one byte beyond the limit to tell a full body from an oversized one. With a limit
  // of 65536, a body of 65536 bytes ends with a read of 0, while 65537 bytes end the loop and set
  // tooLarge. The room is at least 1, so a read of 0 can only mean the end.
  while (got.size() <= limit) {
    size_t room = limit + 1 - got.size();
    auto n = resp->body.Read(std::span(buf, std::min(sizeof buf, room)));
    if (!n) {
      resp->body.Close();
      cancel();
      return failure(ctx);
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  resp->body.Close();
  cancel();
  if (got.size() > limit) {
    // The body stays empty, so a cut-off document is not handed to a decoder.
    a.tooLarge = true;
  } else {
    a.body = std::move(got);
  }
  return a;
}

base::Result<PushResponse> HTTP::Push(const base::Context& ctx, const base::Secret& token,
                                      std::string_view body) {
  const std::string b(body);
  auto a = exchange(ctx, "POST", "/v1/account/sync/push", "", kMaxDocument, token, &b);
  if (!a) {
    // The request may have arrived before the connection broke, so the operations may or may not
    // be applied. A cancellation by the caller is passed on as it is.
    if (base::Is(a.error(), ErrTransportFailure)) return base::Error(ErrUnknownResult);
    return a.error();
  }
  if (a->status == 200) {
    // A 200 that is too large or cannot be decoded also leaves the outcome open: the service did
    // answer, but which operations it took is not known.
    if (a->tooLarge) return base::Error(ErrUnknownResult);
    auto r = DecodePush(a->body, kFamily);
    if (!r) return base::Error(ErrUnknownResult);
    // The longer of the two waits holds, so neither the header nor the body can shorten the other.
    if (r->Err && a->wait > r->Err->RetryAfter) r->Err->RetryAfter = a->wait;
    return r;
  }
  // Statuses below 500 and 503 are taken as a definite no. Others, such as 500, 502 and 504, may
  // follow work already done and are reported as unknown.
  if (a->status < 500 || a->status == 503) return refusal(a->status, a->wait, a->body);
  return base::Error(ErrUnknownResult);
}

base::Result<Page> HTTP::Pull(const base::Context& ctx, const base::Secret& token,
                              std::string_view cursor) {
  std::string q;
  // The cursor is escaped because it is the service's own text and may hold characters with a
  // meaning in a query. An empty one is left out.
  if (!cursor.empty()) q = "cursor=" + base::url::QueryEscape(cursor) + "&";
  q += "platformFamily=desktop&protocolVersion=1";
  auto a = exchange(ctx, "GET", "/v1/account/sync/pull", q, kMaxDocument, token, nullptr);
  if (!a) {
    if (base::Is(a.error(), ErrTransportFailure)) return base::Error(ErrUnknownResult);
    return a.error();
  }
  if (a->status == 200) {
    if (a->tooLarge) return base::Error(ErrInvalidPull);
    return DecodePull(a->body, kFamily);
  }
  // Unlike in Push, a 500 or 502 becomes unavailable here, since a read has no operations whose
  // fate would be in doubt.
  return refusal(a->status, a->wait, a->body);
}

base::Result<Manifest> HTTP::CreateSnapshot(const base::Context& ctx, const base::Secret& token) {
  static const std::string kBody = R"({"protocolVersion":1,"platformFamily":"desktop"})";
  auto a = exchange(ctx, "POST", "/v1/account/sync/snapshots", "", kMaxDocument, token, &kBody);
  if (!a) {
    if (base::Is(a.error(), ErrTransportFailure)) return base::Error(ErrUnknownResult);
    return a.error();
  }
  if (a->status == 200) {
    if (a->tooLarge) return base::Error(ErrInvalidSnapshot);
    return DecodeManifest(a->body, kFamily);
  }
  return refusal(a->status, a->wait, a->body);
}

base::Result<std::string> HTTP::SnapshotPage(const base::Context& ctx, const base::Secret& token,
                                             std::string_view snapshotID, int64_t page) {
  // Checked before anything is sent, as the ID becomes part of the path. Page numbers run from 0
  // to 4095.
  if (!validSnapshotID(snapshotID) || page < 0 || page > 4095)
    return base::Error(ErrInvalidSnapshot);
  const std::string path =
      "/v1/account/sync/snapshots/" + std::string(snapshotID) + "/pages/" + std::to_string(page);
  auto a = exchange(ctx, "GET", path, "platformFamily=desktop", kMaxPageBytes, token, nullptr);
  if (!a) {
    if (base::Is(a.error(), ErrTransportFailure)) return base::Error(ErrUnknownResult);
    return a.error();
  }
  if (a->status == 200) {
    if (a->tooLarge) return base::Error(ErrInvalidSnapshot);
    // Hands the page back as raw bytes, undecoded, unlike the other three calls.
    return std::move(a->body);
  }
  return refusal(a->status, a->wait, a->body);
}

std::shared_ptr<Transport> UnavailableTransport() { return std::make_shared<Unavailable>(); }

std::shared_ptr<Transport> NewRefreshingTransport(std::shared_ptr<Transport> inner,
                                                  std::shared_ptr<Credentials> creds,
                                                  std::shared_ptr<TokenRejecter> rej,
                                                  std::string accountID) {
  return std::make_shared<Refreshing>(std::move(inner), std::move(creds), std::move(rej),
                                      std::move(accountID));
}

// ---- TokenSource ----

TokenSource::TokenSource(std::string accountID, EpochFunc epoch, TokenFunc token)
    : account_(std::move(accountID)), epoch_(std::move(epoch)), token_(std::move(token)) {
  // Read once and never updated. After a sign-out or account switch moves the epoch, this source
  // keeps failing and a new one has to be built.
  epoch0_ = epoch_();
}

// Sets the callback without a lock, so call it before the source is shared between threads.
TokenSource& TokenSource::WithReject(RejectFunc reject) {
  reject_ = std::move(reject);
  return *this;
}

base::Result<Bearer> TokenSource::Bearer(const base::Context& ctx) {
  // Checked on both sides of the token call. The first check avoids asking on behalf of an ended
  // session; the second catches a switch during the call, which could otherwise pair the new
  // account's token with the old account's ID.
  if (epoch_() != epoch0_) return base::Error(ErrSessionChanged);
  SONAVEL_ASSIGN_OR_RETURN(base::Secret token, token_(ctx));
  if (epoch_() != epoch0_) return base::Error(ErrSessionChanged);
  return accountsync::Bearer{account_, std::move(token)};
}

void TokenSource::RejectBearer(const base::Secret& token) {
  if (reject_) reject_(token);
}

std::shared_ptr<TokenSource> NewCredentials(std::string accountID, TokenSource::EpochFunc epoch,
                                            TokenSource::TokenFunc token) {
  return std::make_shared<TokenSource>(std::move(accountID), std::move(epoch), std::move(token));
}

// The callbacks keep a reference to the manager, which therefore has to outlive the returned
// source.
std::shared_ptr<TokenSource> ManagerCredentials(account::Manager& m, std::string accountID) {
  auto src = NewCredentials(
      std::move(accountID), [&m] { return m.Epoch(); },
      [&m](const base::Context& ctx) -> base::Result<base::Secret> {
        auto t = m.AccessToken(ctx);
        if (t) return t;
        const base::Error& e = t.error();
        auto kind = account::KindOf(e);
        // These failures say nothing about the sign-in itself: the call was cancelled or timed
        // out, or the account service was busy or out of reach. Marked as
        // ErrCredentialsUnavailable, they become unavailable in Refreshing instead of
        // unauthorized.
        if (base::Is(e, base::ErrCanceled) || base::Is(e, base::ErrDeadlineExceeded) ||
            (kind && (*kind == account::KindRateLimited || *kind == account::KindUnavailable ||
                      *kind == account::KindNoAnswer))) {
          return base::Errorf("{}: {}", ErrCredentialsUnavailable, e);
        }
        return e;
      });
  src->WithReject([&m](const base::Secret& token) { m.RejectAccess(token.Reveal()); });
  return src;
}

}  // namespace sonavel::accountsync
