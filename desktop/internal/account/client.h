// The account service client: sign-in with an e-mail PIN, token refresh,
// devices, device links, re-authentication, e-mail change and deletion, each
// one HTTPS request to the account service under "/v1/account/" (and
// "/v1/status" for the service's feature switches).
//
//   SONAVEL_ASSIGN_OR_RETURN(auto client,
//       account::NewClient(std::string(buildinfo::kServiceOrigin), gatedTransport,
//                          "Sonavel/1 (+https://…)"));
//   SONAVEL_ASSIGN_OR_RETURN(std::string email, account::NormalizeEmail(typed));
//   auto pin = client->RequestPIN(ctx, email);
//   if (!pin && account::KindOf(pin.error()) == account::KindRateLimited) ...
//   auto tokens = client->Verify(ctx, email, "123456", "Sonavel on Linux", attributesJSON);
//
// Every request shares one machinery: "Accept: application/json", a JSON body
// with "Content-Type: application/json" when there is one, "Authorization:
// Bearer …" where a token is sent, the User-Agent; an overall limit of 30 s;
// no redirect followed (a 3xx answer is a refusal); answers read through a
// limit of 65537 bytes and refused past 65536; answers decoded leniently
// (unknown members ignored, member names matched regardless of letter case)
// and then checked field by field against the identifier forms below.
//
// Errors. Every request returns nothing, an account `Error` inside the
// base::Error (its kind through `KindOf`), or the caller's own cancellation
// error (base::ErrCanceled) when the caller cancelled. An argument that does
// not have its form fails with KindBadRequest before anything is sent.
// Callers tell errors apart by kind, never by text; the texts ("account: "
// and the kind's words) name no token, address or host.
//
// Secrets: tokens, link tokens, poll secrets and link addresses travel in
// `base::Secret` or `LinkText` fields. The records that hold them print fixed
// redacted texts through fmt and streams and cannot be turned into JSON (the
// nlohmann serializers are deleted: a compile error, not a leaked token).
//
// Threads: a Client holds no mutable state; any number of tasks may use one
// at once. Each request blocks the calling task until the answer, the
// caller's context or the 30 s limit ends it. The client never retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/regex/regex.h"
#include "base/secret.h"
#include "base/url/url.h"
#include "buildinfo/buildinfo.h"

namespace sonavel::account {

// ---- Errors ----

// The error kinds of every account request. The values are fixed.
enum Kind : int {
  KindUnauthorized = 0,  // "unauthorized": status 401
  KindForbidden = 1,     // "forbidden": 403 without the code "reauth_required"
  KindNotFound = 2,      // "not found": 404
  KindConflict = 3,      // "conflict": 409 without the code "link_quota"
  KindRateLimited = 4,   // "rate limited": 429 (carries a retry wait)
  KindUnavailable = 5,   // "unavailable": 503 (carries a retry wait)
  KindBadRequest = 6,    // "bad request": 400, 413, 415; a malformed argument (nothing sent)
  KindServerError = 7,   // "server error": any other unexpected status, redirects included
  KindNoAnswer = 8,      // "no answer": transport failure, passed deadline, unreadable body
  KindBadResponse = 9,   // "bad response": expected status, but too long, undecodable or unchecked
  KindSignedOut = 10,    // "signed out": no session, or it ended during a refresh (Manager)
  KindReauthRequired = 11,  // "reauthentication required": 403 with the code "reauth_required"
  KindLinkQuota = 12,       // "link quota": 409 with the code "link_quota"
};

// The kind's text: "unauthorized" … "link quota"; "unknown" for any other value.
std::string_view String(Kind k) noexcept;

// An account refusal or failure, carried inside a base::Error
// (`base::As<account::Error>`). Text: "account: " and the kind's text.
struct Error {
  account::Kind Kind = KindUnauthorized;
  // How long the service asked to wait; zero unless the kind is
  // KindRateLimited or KindUnavailable.
  base::Duration RetryAfter{0};
  // True only when the connection could not be set up or the host name could
  // not be resolved (also a refusal of the network gate): nothing was sent.
  bool NotSent = false;

  std::string Text() const;
};

// A base::Error holding an account Error of kind `k`.
base::Error NewError(Kind k, base::Duration retryAfter = base::Duration{0}, bool notSent = false);

// The kind of `err`: the first account Error in its chain; else KindNoAnswer
// when base::ErrDeadlineExceeded is in the chain; else nothing (also for the
// empty error and for the caller's cancellation).
std::optional<Kind> KindOf(const base::Error& err) noexcept;

// The account Error in `err`'s chain, or null.
const Error* AsError(const base::Error& err) noexcept;

// ---- Identifier forms ----
// Anchored RE2 patterns every argument and answer field is checked against.

// "^[A-Za-z0-9_-]{43}$": access and refresh tokens, link poll secrets.
const base::regex::Regex& tokenPattern();
// "^dev_[1-9a-z][0-9a-z]{0,12}$": device IDs.
const base::regex::Regex& devicePattern();
// "^acc_[1-9a-z][0-9a-z]{0,12}$": account IDs.
const base::regex::Regex& accountPattern();
// "^[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}$": account codes.
const base::regex::Regex& codePattern();
// "^lnk_[1-9a-z][0-9a-z]{0,12}$": device-link IDs.
const base::regex::Regex& linkPattern();
// "^[A-Za-z0-9_-]{22}$": device-link tokens.
const base::regex::Regex& linkTokenPattern();
// "^[0-9]{4}$": comparison codes of a device link.
const base::regex::Regex& comparisonPattern();

// ---- Records ----

// A mailed PIN: seconds it lives and seconds before another may be asked for.
struct PinAccepted {
  int64_t ExpiresIn = 0;
  int64_t ResendAfter = 0;
};

// The service's feature switches ("/v1/status").
struct Features {
  bool Account = false;
  bool AccountSync = false;
  bool Podcasts = false;
  bool PodcastSync = false;
  bool SourceCategories = false;
  bool operator==(const Features&) const = default;
};

// The result of a sign-in, a refresh or a completed device link.
// Prints as "account.Tokens(<device ID>, redacted)"; no JSON form.
struct Tokens {
  base::Secret AccessToken;
  int64_t AccessExpiresIn = 0;  // seconds
  base::Secret RefreshToken;
  std::string DeviceID;
  std::string AccountID;
  base::WallTime AuthTime{};  // the epoch when absent
  std::string AccountCode;    // possibly empty

  // The value in structured logs: "account.Tokens(redacted)".
  static std::string_view LogValue() noexcept { return "account.Tokens(redacted)"; }
};

// One device of the account, as the service lists it. Times are the epoch
// when absent.
struct Device {
  std::string ID;
  std::string Label;  // through CleanLabel
  std::string Method;
  base::WallTime CreatedAt{};
  base::WallTime LastSeenAt{};
  bool Current = false;  // this device
  bool operator==(const Device&) const = default;
};

// A text that holds a device-link address; shows it only through Reveal.
// Prints as "account.LinkText(redacted)"; no JSON form.
class LinkText {
 public:
  LinkText() = default;
  explicit LinkText(std::string_view text) : text_(text) {}
  std::string_view Reveal() const noexcept { return text_.Reveal(); }
  bool Empty() const noexcept { return text_.Empty(); }
  friend bool operator==(const LinkText&, const LinkText&) = default;
  static std::string_view LogValue() noexcept { return "account.LinkText(redacted)"; }

 private:
  base::Secret text_;
};

// A link this device created. Prints as "account.LinkCreated(<ID>,
// redacted)"; no JSON form.
struct LinkCreated {
  std::string ID;
  base::Secret Token;  // the link token
  LinkText URL;        // the link address, which carries the token
  base::WallTime ExpiresAt{};
  static std::string_view LogValue() noexcept { return "account.LinkCreated(redacted)"; }
};

// A claim waiting for this (signed-in) device's decision.
struct LinkPending {
  std::string ID;
  std::string ComparisonCode;
  std::string DeviceLabel;  // through CleanLabel
  base::WallTime ExpiresAt{};
};

// What a new device holds after redeeming a link. Prints as
// "account.LinkClaim(<ID>, redacted)"; no JSON form.
struct LinkClaim {
  std::string ID;
  base::Secret PollSecret;
  std::string ComparisonCode;
  base::WallTime ExpiresAt{};
  static std::string_view LogValue() noexcept { return "account.LinkClaim(redacted)"; }
};

// One of "pending", "claimed", "approved", "rejected", "consumed", "expired".
using LinkStatus = std::string;

struct LinkState {
  LinkStatus Status;
  base::WallTime ExpiresAt{};
};

// The result of a re-authentication.
struct Reauth {
  base::WallTime AuthTime{};
  std::string DeviceID;
  std::string AccountID;
};

// ---- Interfaces ----
// Every operation takes the caller's context first and fails as the file
// comment says.

// What the session Manager calls.
class API {
 public:
  virtual ~API() = default;
  // POST /v1/account/auth/refresh; the account code of the answer is optional.
  virtual base::Result<Tokens> Refresh(const base::Context& ctx, std::string_view refreshToken) = 0;
  // DELETE /v1/account/devices/{id} with the access token as bearer; 204.
  virtual base::Result<void> RevokeDevice(const base::Context& ctx, std::string_view deviceID,
                                          std::string_view accessToken) = 0;
};

// The sign-in calls of the account controller.
class Service {
 public:
  virtual ~Service() = default;
  // The `Account` switch of "/v1/status".
  virtual base::Result<bool> AccountOffered(const base::Context& ctx) = 0;
  // POST /v1/account/auth/request; 202 with both numbers above 0.
  virtual base::Result<PinAccepted> RequestPIN(const base::Context& ctx,
                                               std::string_view email) = 0;
  // POST /v1/account/auth/verify; the token answer with a required account code.
  // `attributes` is a raw JSON value (empty: none); the label is cut to 64 bytes.
  virtual base::Result<Tokens> Verify(const base::Context& ctx, std::string_view email,
                                      std::string_view pin, std::string_view deviceLabel,
                                      std::string_view attributes) = 0;
};

// The feature switches; the availability check prefers it when the Service
// implements it too.
class FeatureService {
 public:
  virtual ~FeatureService() = default;
  virtual base::Result<account::Features> Features(const base::Context& ctx) = 0;
};

// The signed-in and device-link calls of the account controller.
class ManageService {
 public:
  virtual ~ManageService() = default;
  // POST /v1/account/device-links/{id}/complete, bearer = the poll secret.
  virtual base::Result<Tokens> CompleteLink(const base::Context& ctx, std::string_view linkID,
                                            std::string_view pollSecret) = 0;
  // POST /v1/account/email/confirm {"email", "pin"}; 204.
  virtual base::Result<void> ConfirmEmailChange(const base::Context& ctx, std::string_view newEmail,
                                                std::string_view pin,
                                                std::string_view accessToken) = 0;
  // POST /v1/account/device-links; 201.
  virtual base::Result<LinkCreated> CreateLink(const base::Context& ctx,
                                               std::string_view accessToken) = 0;
  // POST /v1/account/device-links/{id}/approve {"decision": "allow"|"reject"}; 204.
  virtual base::Result<void> DecideLink(const base::Context& ctx, std::string_view linkID,
                                        bool allow, std::string_view accessToken) = 0;
  // DELETE /v1/account; 204.
  virtual base::Result<void> DeleteAccount(const base::Context& ctx,
                                           std::string_view accessToken) = 0;
  // GET /v1/account/devices; entries in the service's order, malformed IDs skipped.
  virtual base::Result<std::vector<Device>> Devices(const base::Context& ctx,
                                                    std::string_view accessToken) = 0;
  // GET /v1/account/device-links/{id}, bearer = the poll secret.
  virtual base::Result<account::LinkState> LinkState(const base::Context& ctx,
                                                     std::string_view linkID,
                                                     std::string_view pollSecret) = 0;
  // GET /v1/account/device-links/pending; malformed entries skipped.
  virtual base::Result<std::vector<LinkPending>> PendingLinks(const base::Context& ctx,
                                                              std::string_view accessToken) = 0;
  // POST /v1/account/auth/verify {"email", "pin", "purpose"} with the bearer.
  virtual base::Result<account::Reauth> Reauthenticate(const base::Context& ctx,
                                                       std::string_view email, std::string_view pin,
                                                       std::string_view accessToken) = 0;
  // POST /v1/account/device-links/redeem {"token", "deviceLabel", "attributes"}.
  virtual base::Result<LinkClaim> RedeemLink(const base::Context& ctx, std::string_view linkToken,
                                             std::string_view deviceLabel,
                                             std::string_view attributes) = 0;
  // POST /v1/account/email/request {"email"}; 202.
  virtual base::Result<PinAccepted> RequestEmailChange(const base::Context& ctx,
                                                       std::string_view newEmail,
                                                       std::string_view accessToken) = 0;
  // As API::RevokeDevice.
  virtual base::Result<void> RevokeDevice(const base::Context& ctx, std::string_view deviceID,
                                          std::string_view accessToken) = 0;
};

// ---- The client ----

class Client final : public API, public Service, public FeatureService, public ManageService {
 public:
  // Use NewClient.
  Client(base::url::URL base, std::shared_ptr<base::http::RoundTripper> transport,
         std::string userAgent, base::Clock& clock);

  base::Result<bool> AccountOffered(const base::Context& ctx) override;
  // An answer that does not decode gives every switch off and no error.
  base::Result<account::Features> Features(const base::Context& ctx) override;
  base::Result<PinAccepted> RequestPIN(const base::Context& ctx, std::string_view email) override;
  base::Result<Tokens> Verify(const base::Context& ctx, std::string_view email,
                              std::string_view pin, std::string_view deviceLabel,
                              std::string_view attributes) override;
  base::Result<Tokens> Refresh(const base::Context& ctx, std::string_view refreshToken) override;
  base::Result<void> RevokeDevice(const base::Context& ctx, std::string_view deviceID,
                                  std::string_view accessToken) override;

  base::Result<Tokens> CompleteLink(const base::Context& ctx, std::string_view linkID,
                                    std::string_view pollSecret) override;
  base::Result<void> ConfirmEmailChange(const base::Context& ctx, std::string_view newEmail,
                                        std::string_view pin,
                                        std::string_view accessToken) override;
  base::Result<LinkCreated> CreateLink(const base::Context& ctx,
                                       std::string_view accessToken) override;
  base::Result<void> DecideLink(const base::Context& ctx, std::string_view linkID, bool allow,
                                std::string_view accessToken) override;
  base::Result<void> DeleteAccount(const base::Context& ctx, std::string_view accessToken) override;
  base::Result<std::vector<Device>> Devices(const base::Context& ctx,
                                            std::string_view accessToken) override;
  base::Result<account::LinkState> LinkState(const base::Context& ctx, std::string_view linkID,
                                             std::string_view pollSecret) override;
  base::Result<std::vector<LinkPending>> PendingLinks(const base::Context& ctx,
                                                      std::string_view accessToken) override;
  base::Result<account::Reauth> Reauthenticate(const base::Context& ctx, std::string_view email,
                                               std::string_view pin,
                                               std::string_view accessToken) override;
  base::Result<LinkClaim> RedeemLink(const base::Context& ctx, std::string_view linkToken,
                                     std::string_view deviceLabel,
                                     std::string_view attributes) override;
  base::Result<PinAccepted> RequestEmailChange(const base::Context& ctx, std::string_view newEmail,
                                               std::string_view accessToken) override;

 private:
  struct Req;
  base::Result<std::string> Call(const base::Context& ctx, const Req& req) const;

  const base::url::URL base_;
  const std::shared_ptr<base::http::RoundTripper> transport_;
  const std::string userAgent_;
  base::Clock& clock_;
};

// The account service's origin: the build's service origin, which start-up
// passes to NewClient (tests pass the fake service's).
inline constexpr std::string_view kServiceAPI = buildinfo::kServiceOrigin;

// Errors: "account: the API base must be an https origin" when `baseURL`
// does not parse, is not "https", has no host or carries user information.
// Start-up passes the service origin, a copy of the process's gated HTTP
// transport (no redirects are followed by base/http) and "Sonavel/1" with a
// comment holding the product's web address. `clock` bounds each exchange
// to 30 s; it and the transport must outlive the client.
base::Result<std::unique_ptr<Client>> NewClient(std::string_view baseURL,
                                                std::shared_ptr<base::http::RoundTripper> transport,
                                                std::string userAgent,
                                                base::Clock& clock = base::SystemClock());

// ---- Plain functions ----

inline const base::ErrorId ErrNonASCIIEmail{"account: email address has a non-ASCII character"};
inline const base::ErrorId ErrInvalidEmail{"account: invalid email address"};

// The typed address trimmed of white space and lower-cased. Errors (by
// identity): ErrNonASCIIEmail for any byte of 0x80 or above (checked first),
// ErrInvalidEmail for anything that is not 3 to 254 printable ASCII bytes
// with exactly one "@", a local part of 1 to 64 bytes and a domain that is
// not empty and neither begins nor ends with ".".
base::Result<std::string> NormalizeEmail(std::string_view text);

// The six ASCII digits of a typed PIN, white space and "-" dropped; nothing
// for any other character or any other number of digits.
std::optional<std::string> NormalizePIN(std::string_view text);

// A label of at most 64 bytes cut at a character boundary: when byte 64
// falls inside a UTF-8 sequence the cut moves back to that character's first
// byte. Shorter labels come back as they are.
std::string_view CutLabel(std::string_view label) noexcept;

// A label from the service made safe to show: invalid UTF-8 bytes become
// U+FFFD; control characters (U+0000–U+001F, U+007F–U+009F), format
// characters (category Cf) and U+2028, U+2029 are dropped; white space is
// trimmed; the result is cut as CutLabel does.
std::string CleanLabel(std::string_view text);

// The product's web host, the only host a link address may name: the host
// of buildinfo::kProductURL.
std::string_view ProductWebHost();

// The check of the link address in a CreateLink answer: at most 300 bytes,
// an "https" URL whose host is exactly `webHost` (as written, no port, no
// user information), no query (not even a bare "?"), and a fragment written
// exactly as `token`. The path is not checked.
bool linkURLMatches(std::string_view address, std::string_view token,
                    std::string_view webHost = ProductWebHost());

// The link token in what the user pasted: the bare token (white space
// around it dropped), or an "https" link address of at most 300 bytes on
// the product's web host (any letter case), without user information, port
// or query, whose fragment is a link token. Nothing otherwise.
std::optional<std::string> ParseLinkInput(std::string_view text,
                                          std::string_view webHost = ProductWebHost());

}  // namespace sonavel::account

// ---- Redacted text forms ----

namespace sonavel::account::internal {
// A formatter that accepts any format (width, fill…) and prints a fixed text.
struct RedactedFormatter {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
};
std::string RedactedText(std::string_view type, std::string_view id);
}  // namespace sonavel::account::internal

template <>
struct fmt::formatter<sonavel::account::Tokens> : sonavel::account::internal::RedactedFormatter {
  auto format(const sonavel::account::Tokens& t, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          sonavel::account::internal::RedactedText("Tokens", t.DeviceID));
  }
};
template <>
struct fmt::formatter<sonavel::account::LinkCreated>
    : sonavel::account::internal::RedactedFormatter {
  auto format(const sonavel::account::LinkCreated& l, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          sonavel::account::internal::RedactedText("LinkCreated", l.ID));
  }
};
template <>
struct fmt::formatter<sonavel::account::LinkClaim> : sonavel::account::internal::RedactedFormatter {
  auto format(const sonavel::account::LinkClaim& l, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}",
                          sonavel::account::internal::RedactedText("LinkClaim", l.ID));
  }
};
template <>
struct fmt::formatter<sonavel::account::LinkText> : sonavel::account::internal::RedactedFormatter {
  auto format(const sonavel::account::LinkText&, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "account.LinkText(redacted)");
  }
};

namespace sonavel::account {
inline std::ostream& operator<<(std::ostream& os, const Tokens& t) {
  return os << fmt::format("{}", t);
}
inline std::ostream& operator<<(std::ostream& os, const LinkCreated& l) {
  return os << fmt::format("{}", l);
}
inline std::ostream& operator<<(std::ostream& os, const LinkClaim& l) {
  return os << fmt::format("{}", l);
}
inline std::ostream& operator<<(std::ostream& os, const LinkText& l) {
  return os << fmt::format("{}", l);
}
}  // namespace sonavel::account

// None of them has a JSON form: turning one into JSON does not compile.
template <>
struct nlohmann::adl_serializer<sonavel::account::Tokens> {
  template <class Json>
  static void to_json(Json&, const sonavel::account::Tokens&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::account::Tokens&) = delete;
};
template <>
struct nlohmann::adl_serializer<sonavel::account::LinkCreated> {
  template <class Json>
  static void to_json(Json&, const sonavel::account::LinkCreated&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::account::LinkCreated&) = delete;
};
template <>
struct nlohmann::adl_serializer<sonavel::account::LinkClaim> {
  template <class Json>
  static void to_json(Json&, const sonavel::account::LinkClaim&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::account::LinkClaim&) = delete;
};
template <>
struct nlohmann::adl_serializer<sonavel::account::LinkText> {
  template <class Json>
  static void to_json(Json&, const sonavel::account::LinkText&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::account::LinkText&) = delete;
};
