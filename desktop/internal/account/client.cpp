/*
 * Turns calls to the account service into HTTPS exchanges, and the answers into checked values or
 * errors of one Kind. A request method builds its JSON body where it needs one and hands a Req to
 * Call, which adds the headers, sets a time limit, reads a bounded answer and compares the status
 * with the expected one. A wrong status goes through refusal() and a failed round trip through
 * transportError(). Accepted bodies go to lenient decoders, which ignore unknown members. Requests
 * share only the settings fixed at construction, and Call changes none of them.
 */
#include "account/client.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <span>

#include "account/internal.h"
#include "base/json/write.h"
#include "base/timeutil/timeutil.h"
#include "base/unicode/props.h"
#include "netgate/netgate.h"

namespace sonavel::account {

namespace json = base::json;
namespace http = base::http;
using namespace std::chrono_literals;

namespace {

// Covers the whole exchange, including reading the body, because Call keeps the limited context
// until the last byte is in.
constexpr base::Duration kExchangeLimit = 30s;

// The failure of an exchange that got no answer, in the order the callers
// rely on: a request that could not be built, their own cancellation, their
// deadline, then what never left the machine.
base::Error transportError(const base::Context& ctx, const base::Error& err) {
  // A request that could not be built never reached the network.
  if (base::Is(err, http::ErrBadURL) || base::Is(err, http::ErrBadRequest) ||
      base::Is(err, http::ErrSchemeNotAllowed)) {
    return NewError(KindBadRequest);
  }
  if (ctx.Done()) {
    base::Error own = ctx.Err();
    // The caller's own cancellation is returned unchanged, so it can be told from a failure;
    // KindOf gives no Kind for it. An expired deadline counts as no answer instead.
    if (base::Is(own, base::ErrCanceled)) return own;
    return NewError(KindNoAnswer);
  }
  if (base::Is(err, http::ErrLookup) || base::Is(err, http::ErrDial) ||
      base::Is(err, netgate::ErrOffline)) {
    // Lookup, dialling and the offline state all fail before the request is sent. NotSent records
    // this, so a caller can repeat even a request that must not take effect twice.
    return NewError(KindNoAnswer, base::Duration{0}, true);
  }
  // From here on the service may have received and carried out the request, so NotSent stays
  // false.
  return NewError(KindNoAnswer);
}

// "Retry-After" as a whole number of seconds above 0; 0 otherwise (an HTTP
// date included).
int64_t RetryAfterHeader(std::string_view v) {
  v = base::unicode::TrimWhiteSpace(v);
  // from_chars accepts a minus sign but no plus, so a leading plus is removed first.
  if (v.starts_with('+')) v.remove_prefix(1);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The number must fill the whole text and fit the type: "120" gives 120, while "12x", "1.5" and
  // a number too large for 64 bits give 0.
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return 0;
  return n > 0 ? n : 0;
}

base::Duration Seconds(int64_t s) {
  // Waits past a century are not waits anyone means; keep the product in range.
  constexpr int64_t kMax = int64_t{100} * 365 * 24 * 3600;
  // The limit is 3,153,600,000 seconds. Even counted in nanoseconds that is about 3.15e18 and
  // stays below the 64-bit maximum of about 9.22e18.
  return std::chrono::seconds(std::min(s, kMax));
}

}  // namespace

// ---- Errors ----

std::string_view String(Kind k) noexcept {
  switch (k) {
    case KindUnauthorized:
      return "unauthorized";
    case KindForbidden:
      return "forbidden";
    case KindNotFound:
      return "not found";
    case KindConflict:
      return "conflict";
    case KindRateLimited:
      return "rate limited";
    case KindUnavailable:
      return "unavailable";
    case KindBadRequest:
      return "bad request";
    case KindServerError:
      return "server error";
    case KindNoAnswer:
      return "no answer";
    case KindBadResponse:
      return "bad response";
    case KindSignedOut:
      return "signed out";
    case KindReauthRequired:
      return "reauthentication required";
    case KindLinkQuota:
      return "link quota";
  }
  // Reached only by a value outside the named kinds, for example one cast from a number.
  return "unknown";
}

// The text names the kind alone; the wait and NotSent have to be read from the fields.
std::string Error::Text() const { return "account: " + std::string(String(Kind)); }

base::Error NewError(Kind k, base::Duration retryAfter, bool notSent) {
  return base::Error::Of(Error{.Kind = k, .RetryAfter = retryAfter, .NotSent = notSent});
}

const Error* AsError(const base::Error& err) noexcept { return base::As<Error>(err); }

// An empty result has two meanings: there was no error, or the error is of another sort, such as a
// cancellation. Callers that care must test err first.
std::optional<Kind> KindOf(const base::Error& err) noexcept {
  if (!err) return std::nullopt;
  if (const Error* e = AsError(err)) return e->Kind;
  if (base::Is(err, base::ErrDeadlineExceeded)) return KindNoAnswer;
  return std::nullopt;
}

// ---- Identifier forms ----

const base::regex::Regex& tokenPattern() {
  // The expression is built once, on first use, and not freed, so it stays usable while other
  // static objects are destroyed. The patterns below do the same.
  static const base::regex::Regex& re = *new base::regex::Regex("^[A-Za-z0-9_-]{43}$");
  return re;
}
const base::regex::Regex& devicePattern() {
  // One to 13 characters follow the prefix and the first is not 0: dev_1z fits, dev_0z does not.
  // Account and link IDs follow the same rule with their own prefixes.
  static const base::regex::Regex& re = *new base::regex::Regex("^dev_[1-9a-z][0-9a-z]{0,12}$");
  return re;
}
const base::regex::Regex& accountPattern() {
  static const base::regex::Regex& re = *new base::regex::Regex("^acc_[1-9a-z][0-9a-z]{0,12}$");
  return re;
}
const base::regex::Regex& codePattern() {
  // The letters I, L, O and U are left out, and the hyphen is required: 7K3M-9QXZ fits, 7K3M9QXZ
  // does not.
  static const base::regex::Regex& re =
      *new base::regex::Regex("^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$");
  return re;
}
const base::regex::Regex& linkPattern() {
  static const base::regex::Regex& re = *new base::regex::Regex("^lnk_[1-9a-z][0-9a-z]{0,12}$");
  return re;
}
const base::regex::Regex& linkTokenPattern() {
  // The alphabet is that of tokenPattern, but the length differs, so a link token cannot pass as
  // an access or refresh token, nor the other way round.
  static const base::regex::Regex& re = *new base::regex::Regex("^[A-Za-z0-9_-]{22}$");
  return re;
}
const base::regex::Regex& comparisonPattern() {
  static const base::regex::Regex& re = *new base::regex::Regex("^[0-9]{4}$");
  return re;
}

// ---- Shared decoding ----

namespace internal {

base::Result<json::Document> ParseLenient(std::string_view body) {
  return json::Parse(body, {.maxBytes = kMaxAnswer,
                            .duplicates = json::Duplicates::kAllow,
                            .strings = json::StringMode::kReplace});
}

json::ReadOptions LenientRead() {
  // A null member is treated as a missing one and a repeated member takes its last value, so the
  // decoders below need no cases for either.
  return {.unknown = json::Unknown::kIgnore,
          .match = json::Match::kFold,
          .repeated = json::Repeated::kLastWins,
          .nulls = json::Nulls::kAsAbsent};
}

void ReadTime(json::ObjectReader& r, std::string_view name, base::WallTime& out) {
  std::optional<std::string> text;
  r.Optional(name, text);
  // A missing or null time leaves out as it was. Only text that is present but malformed makes the
  // reader fail.
  if (!r.Ok() || !text) return;
  auto t = base::timeutil::ParseRFC3339(*text);
  if (!t) {
    r.Fail(name, t.error());
    return;
  }
  out = std::chrono::time_point_cast<base::WallTime::duration>(*t);
}

base::Result<Tokens> parseTokens(std::string_view body, bool codeRequired) {
  auto parsed = ParseLenient(body);
  if (!parsed || !parsed->Root().IsObject()) {
    // An answer that parses but is no object may still contain tokens, so it is wiped before it is
    // dropped.
    if (parsed) parsed->Wipe();
    return NewError(KindBadResponse);
  }
  WipedDocument doc(std::move(*parsed));
  json::ObjectReader r(doc.Root(), LenientRead());
  std::string access, refresh, authTime;
  Tokens t;
  r.Optional("accessToken", access)
      .Optional("accessExpiresIn", t.AccessExpiresIn)
      .Optional("refreshToken", refresh)
      .Optional("deviceID", t.DeviceID)
      .Optional("accountID", t.AccountID)
      .Optional("authTime", authTime)
      .Optional("accountCode", t.AccountCode);
  // The members are read as optional, so a missing one stays empty and fails its pattern here.
  // This one test thus covers missing and malformed values alike.
  bool ok = r.Finish().has_value() && tokenPattern().FullMatch(access) && t.AccessExpiresIn > 0 &&
            tokenPattern().FullMatch(refresh) && devicePattern().FullMatch(t.DeviceID) &&
            accountPattern().FullMatch(t.AccountID);
  // The tokens move into Secrets before ok is tested, so a rejected answer does not leave them
  // behind in plain strings.
  t.AccessToken = base::Secret::Take(std::move(access));
  t.RefreshToken = base::Secret::Take(std::move(refresh));
  if (!ok) return NewError(KindBadResponse);
  // A missing authTime is accepted and leaves AuthTime at its default, but a malformed one spoils
  // the whole answer.
  if (!authTime.empty()) {
    auto at = base::timeutil::ParseRFC3339(authTime);
    if (!at) return NewError(KindBadResponse);
    t.AuthTime = std::chrono::time_point_cast<base::WallTime::duration>(*at);
  }
  // Verify requires the account code. Refresh does not: there a missing or malformed code is
  // cleared and the new tokens are kept, since losing them would cost the session.
  if (!codePattern().FullMatch(t.AccountCode)) {
    if (codeRequired) return NewError(KindBadResponse);
    t.AccountCode.clear();
  }
  return t;
}

RefusalBody ReadRefusalBody(std::string_view body) {
  RefusalBody out;
  auto doc = ParseLenient(body);
  // A body that is no JSON object gives the empty result, and the status alone then decides the
  // kind.
  if (!doc || !doc->Root().IsObject()) return out;
  // Each member on its own: a member of the wrong type leaves only itself unset.
  json::ObjectReader code(doc->Root(), LenientRead());
  code.Optional("code", out.code);
  if (!code.Ok()) out.code.clear();
  json::ObjectReader wait(doc->Root(), LenientRead());
  wait.Optional("retryAfterSeconds", out.retryAfterSeconds);
  if (!wait.Ok()) out.retryAfterSeconds = 0;
  return out;
}

base::Error refusal(int status, std::string_view retryAfterHeader,
                    std::optional<std::string_view> body) {
  RefusalBody rb;
  if (body) rb = ReadRefusalBody(*body);
  int64_t wait = RetryAfterHeader(retryAfterHeader);
  // The header takes precedence over the body: with 30 in the header and 60 in the body the wait
  // is 30, without a usable header it is 60. A negative value in the body counts as 0.
  if (wait <= 0) wait = rb.retryAfterSeconds > 0 ? rb.retryAfterSeconds : 0;
  switch (status) {
    case 400:
    case 413:
    case 415:
      return NewError(KindBadRequest);
    case 401:
      return NewError(KindUnauthorized);
    case 403:
      // Only this exact code in the body turns a 403 into a demand for a fresh PIN. If the body
      // could not be read, it remains a plain refusal.
      return NewError(rb.code == "reauth_required" ? KindReauthRequired : KindForbidden);
    case 404:
      return NewError(KindNotFound);
    case 409:
      return NewError(rb.code == "link_quota" ? KindLinkQuota : KindConflict);
    case 429:
      return NewError(KindRateLimited, Seconds(wait));
    case 503:
      return NewError(KindUnavailable, Seconds(wait));
    default:
      // Takes every other status, including a success status that was not the expected one, such
      // as 200 where Call wanted 204.
      return NewError(KindServerError);
  }
}

bool ValidJSON(std::string_view raw) {
  return json::Validate(raw, {.maxBytes = kMaxAnswer, .duplicates = json::Duplicates::kAllow})
      .has_value();
}

std::string JSONObject(const std::map<std::string, std::string>& members) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject();
  // The map is sorted, so the members come out in alphabetical order whatever order the caller
  // listed them in.
  for (const auto& [k, v] : members) w.Member(k, v);
  w.EndObject();
  auto out = w.Finish();
  return out ? std::move(*out) : std::string();
}

base::Result<PinAccepted> parsePin(std::string_view body) {
  auto doc = ParseLenient(body);
  if (!doc || !doc->Root().IsObject()) return NewError(KindBadResponse);
  PinAccepted p;
  json::ObjectReader r(doc->Root(), LenientRead());
  r.Optional("expiresIn", p.ExpiresIn).Optional("resendAfter", p.ResendAfter);
  // Times of zero or below are rejected, as a PIN that has already expired or a resend wait of
  // nothing would mislead the countdowns built on them.
  if (!r.Finish() || p.ExpiresIn <= 0 || p.ResendAfter <= 0) return NewError(KindBadResponse);
  return p;
}

// The request body of Verify and RedeemLink: string members, the label cut,
// the attributes embedded as the JSON value they are.
base::Result<std::string> BodyWithDevice(std::map<std::string, std::string> members,
                                         std::string_view label, std::string_view attributes) {
  // Raw() below inserts this text as it stands, so it must be a complete JSON value, or it could
  // break the object around it.
  if (!attributes.empty() && !ValidJSON(attributes)) return NewError(KindBadRequest);
  if (!label.empty()) members["deviceLabel"] = std::string(CutLabel(label));
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject();
  bool attrsDone = attributes.empty();
  for (const auto& [k, v] : members) {
    // Puts the attributes at their alphabetical place among the sorted members. With deviceLabel,
    // email, pin and purpose, the first key already sorts after "attributes", so they are written
    // first.
    if (!attrsDone && k > "attributes") {
      w.Key("attributes").Raw(attributes);
      attrsDone = true;
    }
    w.Member(k, v);
  }
  // Needed when no key sorts after "attributes", for example when there are no members at all.
  if (!attrsDone) w.Key("attributes").Raw(attributes);
  w.EndObject();
  auto out = w.Finish();
  if (!out) return NewError(KindBadRequest);
  return std::move(*out);
}

}  // namespace internal

// ---- The client ----

Client::Client(base::url::URL base, std::shared_ptr<http::RoundTripper> transport,
               std::string userAgent, base::Clock& clock)
    : base_(std::move(base)),
      transport_(std::move(transport)),
      userAgent_(std::move(userAgent)),
      clock_(clock) {}

base::Result<std::unique_ptr<Client>> NewClient(std::string_view baseURL,
                                                std::shared_ptr<http::RoundTripper> transport,
                                                std::string userAgent, base::Clock& clock) {
  static const base::ErrorId kNotOrigin{"account: the API base must be an https origin"};
  auto u = base::url::Parse(baseURL);
  // Plain http, a missing host and user information in the URL are all refused, since bearer
  // tokens and PINs go to this address.
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user)
    return base::Error(kNotOrigin);
  // Built anew from the accepted parts, which drops a query or fragment. A path is kept, and Call
  // joins each request path onto it.
  base::url::URL base;
  base.scheme = u->scheme;
  base.host = u->host;
  base.authority = true;
  base.path = u->path;
  return std::make_unique<Client>(std::move(base), std::move(transport), std::move(userAgent),
                                  clock);
}

base::Result<std::string> Client::Call(const base::Context& ctx, const Req& r) const {
  base::url::URL u = base_;
  u.path = base::url::JoinPath(base_.path, r.path);
  http::Request req{.method = std::string(r.method), .url = u.String()};
  req.headers.Set("Accept", "application/json");
  if (r.body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *r.body;
  }
  if (!r.bearer.empty()) req.headers.Set("Authorization", "Bearer " + std::string(r.bearer));
  if (!userAgent_.empty()) req.headers.Set("User-Agent", userAgent_);
  // Without a transport the call ends as an error here and does not reach the null pointer below.
  if (!transport_) return NewError(KindBadRequest);

  auto [c, cancel] = base::WithTimeout(ctx, clock_, kExchangeLimit);
  auto resp = transport_->RoundTrip(c, std::move(req));
  if (!resp) {
    cancel();
    // Passes the caller's ctx and not the limited c. When only the 30 seconds ran out, ctx is not
    // done, and the failure is judged by the transport's error.
    return transportError(ctx, resp.error());
  }
  std::string body;
  char buf[8192];
  while (body.size() <= internal::kMaxAnswer) {
    // Reads at most one byte past the limit. That byte is enough to tell an answer that is too
    // long from one that fills the limit exactly.
    size_t room = internal::kMaxAnswer + 1 - body.size();
    auto n = resp->body.Read(std::span(buf, std::min(sizeof buf, room)));
    if (!n) {
      resp->body.Close();
      cancel();
      // Part of an answer may already hold a token, so it is wiped when the reading breaks off.
      base::SecureWipe(body);
      return NewError(KindNoAnswer);
    }
    if (*n == 0) break;
    body.append(buf, *n);
  }
  // The buffer still holds the last pieces read, which may include tokens.
  base::SecureWipe(buf, sizeof buf);
  resp->body.Close();
  cancel();
  bool tooLong = body.size() > internal::kMaxAnswer;
  if (resp->status != r.expect) {
    std::optional<std::string_view> errBody;
    // A refusal with an overlong body is still classified by its status and Retry-After; only its
    // body is ignored.
    if (!tooLong) errBody = body;
    return internal::refusal(resp->status, resp->headers.Get("Retry-After"), errBody);
  }
  if (tooLong) {
    base::SecureWipe(body);
    return NewError(KindBadResponse);
  }
  return body;
}

base::Result<account::Features> Client::Features(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(std::string body, Call(ctx, {.method = "GET", .path = "/v1/status"}));
  account::Features f;
  auto doc = internal::ParseLenient(body);
  // An answer that came but cannot be used gives default Features and no error. Only a failed
  // exchange or an unexpected status is returned as an error.
  if (!doc || !doc->Root().IsObject()) return f;
  json::ObjectReader r(doc->Root(), internal::LenientRead());
  std::optional<json::Value> features = r.Find("features");
  if (!r.Ok() || !features) return f;
  if (!features->IsObject()) return f;
  json::ObjectReader fr(*features, internal::LenientRead());
  // A switch is on only for the literal true; a string "true" is not.
  auto on = [&](std::string_view name) {
    std::optional<json::Value> v = fr.Find(name);
    return v && base::unicode::TrimWhiteSpace(v->Raw()) == "true";
  };
  // Filled apart from f, so that a reading failure noticed after the last switch returns the
  // untouched defaults and not a mixture.
  account::Features out;
  out.Account = on("account");
  out.AccountSync = on("accountSync");
  out.Podcasts = on("podcasts");
  out.PodcastSync = on("podcastSync");
  out.SourceCategories = on("sourceCategories");
  if (!fr.Ok()) return f;
  return out;
}

base::Result<bool> Client::AccountOffered(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(account::Features f, Features(ctx));
  return f.Account;
}

base::Result<PinAccepted> Client::RequestPIN(const base::Context& ctx, std::string_view email) {
  std::string body = internal::JSONObject({{"email", std::string(email)}, {"purpose", "signin"}});
  SONAVEL_ASSIGN_OR_RETURN(
      std::string answer,
      Call(ctx,
           {.method = "POST", .path = "/v1/account/auth/request", .body = body, .expect = 202}));
  return internal::parsePin(answer);
}

base::Result<Tokens> Client::Verify(const base::Context& ctx, std::string_view email,
                                    std::string_view pin, std::string_view deviceLabel,
                                    std::string_view attributes) {
  // Invalid attributes end the call here, before the PIN is sent.
  SONAVEL_ASSIGN_OR_RETURN(
      std::string body,
      internal::BodyWithDevice(
          {{"email", std::string(email)}, {"purpose", "signin"}, {"pin", std::string(pin)}},
          deviceLabel, attributes));
  auto answer = Call(ctx, {.method = "POST", .path = "/v1/account/auth/verify", .body = body});
  // Wiped before the answer is examined, so the body with the PIN is cleared on success and on
  // failure. Refresh does the same with its token.
  base::SecureWipe(body);
  if (!answer) return answer.error();
  return internal::Decoded(std::move(*answer),
                           [](std::string_view b) { return internal::parseTokens(b, true); });
}

base::Result<Tokens> Client::Refresh(const base::Context& ctx, std::string_view refreshToken) {
  // A malformed token is refused without a request, so it yields KindBadRequest and cannot be
  // confused with the service's own KindUnauthorized.
  if (!tokenPattern().FullMatch(refreshToken)) return NewError(KindBadRequest);
  std::string body = internal::JSONObject({{"refreshToken", std::string(refreshToken)}});
  auto answer = Call(ctx, {.method = "POST", .path = "/v1/account/auth/refresh", .body = body});
  base::SecureWipe(body);
  if (!answer) return answer.error();
  return internal::Decoded(std::move(*answer),
                           [](std::string_view b) { return internal::parseTokens(b, false); });
}

base::Result<void> Client::RevokeDevice(const base::Context& ctx, std::string_view deviceID,
                                        std::string_view accessToken) {
  // The ID becomes part of the path, and its pattern admits no slash, dot or percent sign, so it
  // cannot lead to another endpoint.
  if (!devicePattern().FullMatch(deviceID) || !tokenPattern().FullMatch(accessToken)) {
    return NewError(KindBadRequest);
  }
  // Success is the 204 status alone; the body is read by Call but not used.
  SONAVEL_ASSIGN_OR_RETURN(std::string answer,
                           Call(ctx, {.method = "DELETE",
                                      .path = "/v1/account/devices/" + std::string(deviceID),
                                      .bearer = accessToken,
                                      .expect = 204}));
  return base::Ok();
}

// Defined in manage.cpp: the management requests share Call and the
// decoding helpers above.

}  // namespace sonavel::account
