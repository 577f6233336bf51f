// The requests of a signed-in account and of device linking, on the same
// machinery as the sign-in requests (client.cpp).
#include "account/client.h"
#include "account/internal.h"

namespace sonavel::account {

namespace json = base::json;

namespace {

bool Token(std::string_view t) { return tokenPattern().FullMatch(t); }
bool LinkID(std::string_view id) { return linkPattern().FullMatch(id); }

// The answer as an object, or KindBadResponse.
base::Result<json::Document> Object(std::string_view body) {
  auto doc = internal::ParseLenient(body);
  if (!doc || !doc->Root().IsObject()) return NewError(KindBadResponse);
  return std::move(*doc);
}

// One array member of objects, each read by `read`; a missing member is an
// empty list, an element that is not an object fails the answer (null
// elements read as empty objects, as Go's decoder fills a zero record).
template <class T, class F>
base::Result<std::vector<T>> ReadList(json::Value root, std::string_view name, F read) {
  json::ObjectReader r(root, internal::LenientRead());
  std::optional<json::Value> list = r.Find(name);
  std::vector<T> out;
  if (!r.Ok()) return NewError(KindBadResponse);
  if (!list) return out;
  if (!list->IsArray()) return NewError(KindBadResponse);
  for (json::Value e : list->Elements()) {
    if (e.IsNull()) continue;
    if (!e.IsObject()) return NewError(KindBadResponse);
    json::ObjectReader er(e, internal::LenientRead());
    std::optional<T> item = read(er);
    if (!er.Finish()) return NewError(KindBadResponse);
    if (item) out.push_back(std::move(*item));
  }
  return out;
}

base::Result<std::vector<Device>> parseDevices(std::string_view body) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, Object(body));
  return ReadList<Device>(
      doc.Root(), "devices", [](json::ObjectReader& r) -> std::optional<Device> {
        Device d;
        r.Optional("id", d.ID).Optional("label", d.Label).Optional("method", d.Method);
        internal::ReadTime(r, "createdAt", d.CreatedAt);
        internal::ReadTime(r, "lastSeenAt", d.LastSeenAt);
        r.Optional("current", d.Current);
        if (!devicePattern().FullMatch(d.ID)) return std::nullopt;
        d.Label = CleanLabel(d.Label);
        return d;
      });
}

base::Result<std::vector<LinkPending>> parsePending(std::string_view body) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, Object(body));
  return ReadList<LinkPending>(
      doc.Root(), "links", [](json::ObjectReader& r) -> std::optional<LinkPending> {
        LinkPending p;
        r.Optional("id", p.ID)
            .Optional("comparisonCode", p.ComparisonCode)
            .Optional("deviceLabel", p.DeviceLabel);
        internal::ReadTime(r, "expiresAt", p.ExpiresAt);
        if (!LinkID(p.ID) || !comparisonPattern().FullMatch(p.ComparisonCode)) {
          return std::nullopt;
        }
        p.DeviceLabel = CleanLabel(p.DeviceLabel);
        return p;
      });
}

base::Result<LinkCreated> parseCreated(std::string_view body) {
  auto parsed = Object(body);
  if (!parsed) return parsed.error();
  internal::WipedDocument doc(std::move(*parsed));
  json::ObjectReader r(doc.Root(), internal::LenientRead());
  std::string token, url;
  LinkCreated l;
  r.Optional("id", l.ID).Optional("token", token).Optional("url", url);
  internal::ReadTime(r, "expiresAt", l.ExpiresAt);
  bool ok = r.Finish().has_value() && LinkID(l.ID) && linkTokenPattern().FullMatch(token) &&
            linkURLMatches(url, token) && l.ExpiresAt != base::WallTime{};
  l.Token = base::Secret::Take(std::move(token));
  l.URL = LinkText(url);
  base::SecureWipe(url);
  if (!ok) return NewError(KindBadResponse);
  return l;
}

base::Result<LinkClaim> parseClaim(std::string_view body) {
  auto parsed = Object(body);
  if (!parsed) return parsed.error();
  internal::WipedDocument doc(std::move(*parsed));
  json::ObjectReader r(doc.Root(), internal::LenientRead());
  std::string secret;
  LinkClaim c;
  r.Optional("id", c.ID)
      .Optional("pollSecret", secret)
      .Optional("comparisonCode", c.ComparisonCode);
  internal::ReadTime(r, "expiresAt", c.ExpiresAt);
  bool ok = r.Finish().has_value() && LinkID(c.ID) && Token(secret) &&
            comparisonPattern().FullMatch(c.ComparisonCode) && c.ExpiresAt != base::WallTime{};
  c.PollSecret = base::Secret::Take(std::move(secret));
  if (!ok) return NewError(KindBadResponse);
  return c;
}

base::Result<LinkState> parseState(std::string_view body) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, Object(body));
  json::ObjectReader r(doc.Root(), internal::LenientRead());
  LinkState s;
  r.Optional("status", s.Status);
  internal::ReadTime(r, "expiresAt", s.ExpiresAt);
  if (!r.Finish()) return NewError(KindBadResponse);
  static constexpr std::string_view kStatuses[] = {"pending",  "claimed",  "approved",
                                                   "rejected", "consumed", "expired"};
  for (std::string_view known : kStatuses) {
    if (s.Status == known) return s;
  }
  return NewError(KindBadResponse);
}

base::Result<Reauth> parseReauth(std::string_view body) {
  auto parsed = Object(body);
  if (!parsed) return parsed.error();
  internal::WipedDocument doc(std::move(*parsed));
  // A re-authentication must not hand out tokens; an answer that does is
  // not the one asked for.
  for (json::Member m : doc.Root().Members()) {
    if (m.Name() == "accessToken") return NewError(KindBadResponse);
  }
  json::ObjectReader r(doc.Root(), internal::LenientRead());
  Reauth a;
  internal::ReadTime(r, "authTime", a.AuthTime);
  r.Optional("deviceID", a.DeviceID).Optional("accountID", a.AccountID);
  if (!r.Finish() || a.AuthTime == base::WallTime{} || !devicePattern().FullMatch(a.DeviceID) ||
      !accountPattern().FullMatch(a.AccountID)) {
    return NewError(KindBadResponse);
  }
  return a;
}

}  // namespace

base::Result<std::vector<Device>> Client::Devices(const base::Context& ctx,
                                                  std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(
      std::string body,
      Call(ctx, {.method = "GET", .path = "/v1/account/devices", .bearer = accessToken}));
  return parseDevices(body);
}

base::Result<LinkCreated> Client::CreateLink(const base::Context& ctx,
                                             std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(std::string body, Call(ctx, {.method = "POST",
                                                        .path = "/v1/account/device-links",
                                                        .bearer = accessToken,
                                                        .expect = 201}));
  return internal::Decoded(std::move(body), parseCreated);
}

base::Result<std::vector<LinkPending>> Client::PendingLinks(const base::Context& ctx,
                                                            std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(std::string body, Call(ctx, {.method = "GET",
                                                        .path = "/v1/account/device-links/pending",
                                                        .bearer = accessToken}));
  return parsePending(body);
}

base::Result<void> Client::DecideLink(const base::Context& ctx, std::string_view linkID, bool allow,
                                      std::string_view accessToken) {
  if (!LinkID(linkID) || !Token(accessToken)) return NewError(KindBadRequest);
  std::string body = internal::JSONObject({{"decision", allow ? "allow" : "reject"}});
  SONAVEL_ASSIGN_OR_RETURN(std::string answer, Call(ctx, {.method = "POST",
                                                          .path = "/v1/account/device-links/" +
                                                                  std::string(linkID) + "/approve",
                                                          .body = body,
                                                          .bearer = accessToken,
                                                          .expect = 204}));
  return base::Ok();
}

base::Result<LinkClaim> Client::RedeemLink(const base::Context& ctx, std::string_view linkToken,
                                           std::string_view deviceLabel,
                                           std::string_view attributes) {
  if (!linkTokenPattern().FullMatch(linkToken)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(
      std::string body,
      internal::BodyWithDevice({{"token", std::string(linkToken)}}, deviceLabel, attributes));
  auto answer =
      Call(ctx, {.method = "POST", .path = "/v1/account/device-links/redeem", .body = body});
  base::SecureWipe(body);
  if (!answer) return answer.error();
  return internal::Decoded(std::move(*answer), parseClaim);
}

base::Result<LinkState> Client::LinkState(const base::Context& ctx, std::string_view linkID,
                                          std::string_view pollSecret) {
  if (!LinkID(linkID) || !Token(pollSecret)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(std::string body,
                           Call(ctx, {.method = "GET",
                                      .path = "/v1/account/device-links/" + std::string(linkID),
                                      .bearer = pollSecret}));
  return parseState(body);
}

base::Result<Tokens> Client::CompleteLink(const base::Context& ctx, std::string_view linkID,
                                          std::string_view pollSecret) {
  if (!LinkID(linkID) || !Token(pollSecret)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(std::string body, Call(ctx, {.method = "POST",
                                                        .path = "/v1/account/device-links/" +
                                                                std::string(linkID) + "/complete",
                                                        .bearer = pollSecret}));
  return internal::Decoded(std::move(body),
                           [](std::string_view b) { return internal::parseTokens(b, false); });
}

base::Result<Reauth> Client::Reauthenticate(const base::Context& ctx, std::string_view email,
                                            std::string_view pin, std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  std::string body = internal::JSONObject(
      {{"email", std::string(email)}, {"pin", std::string(pin)}, {"purpose", "signin"}});
  auto answer = Call(
      ctx,
      {.method = "POST", .path = "/v1/account/auth/verify", .body = body, .bearer = accessToken});
  base::SecureWipe(body);
  if (!answer) return answer.error();
  return internal::Decoded(std::move(*answer), parseReauth);
}

base::Result<PinAccepted> Client::RequestEmailChange(const base::Context& ctx,
                                                     std::string_view newEmail,
                                                     std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  std::string body = internal::JSONObject({{"email", std::string(newEmail)}});
  SONAVEL_ASSIGN_OR_RETURN(std::string answer, Call(ctx, {.method = "POST",
                                                          .path = "/v1/account/email/request",
                                                          .body = body,
                                                          .bearer = accessToken,
                                                          .expect = 202}));
  return internal::parsePin(answer);
}

base::Result<void> Client::ConfirmEmailChange(const base::Context& ctx, std::string_view newEmail,
                                              std::string_view pin, std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  std::string body =
      internal::JSONObject({{"email", std::string(newEmail)}, {"pin", std::string(pin)}});
  auto answer = Call(ctx, {.method = "POST",
                           .path = "/v1/account/email/confirm",
                           .body = body,
                           .bearer = accessToken,
                           .expect = 204});
  base::SecureWipe(body);
  if (!answer) return answer.error();
  return base::Ok();
}

base::Result<void> Client::DeleteAccount(const base::Context& ctx, std::string_view accessToken) {
  if (!Token(accessToken)) return NewError(KindBadRequest);
  SONAVEL_ASSIGN_OR_RETURN(
      std::string answer,
      Call(ctx, {.method = "DELETE", .path = "/v1/account", .bearer = accessToken, .expect = 204}));
  return base::Ok();
}

}  // namespace sonavel::account
