// How the sync engine reaches the account-sync service: the `Transport`
// (production: `HTTP`), the bearer tokens (`Credentials`, production:
// `TokenSource`) and the wrapper that refreshes a refused token once.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto http, accountsync::NewHTTP(origin, gated, userAgent));
//   auto creds = accountsync::ManagerCredentials(manager, accountID);   // one per session
//   SONAVEL_ASSIGN_OR_RETURN(accountsync::Page p, http->Pull(ctx, token, cursor));
//
// Every outcome is one of: a decoded answer (records.h), a service refusal
// (`Error` of errors.h with its code), ErrUnknownResult when the outcome
// cannot be known (the service may have applied a push), a decoding error
// (ErrInvalidPull, ErrInvalidSnapshot), or the caller's own context error.
// Nothing here retries except the single token refresh; back-off is the
// engine's.
//
// Tokens travel as base::Secret and appear only in the Authorization header.
//
// Thread safety: every type here may be used from several threads at once
// and takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "accountsync/errors.h"
#include "accountsync/records.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/secret.h"
#include "base/url/url.h"

namespace sonavel::account {
class Manager;
}

namespace sonavel::accountsync {

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Manifest> CreateSnapshot(const base::Context& ctx,
                                                const base::Secret& token) = 0;
  virtual base::Result<Page> Pull(const base::Context& ctx, const base::Secret& token,
                                  std::string_view cursor) = 0;
  virtual base::Result<PushResponse> Push(const base::Context& ctx, const base::Secret& token,
                                          std::string_view body) = 0;
  virtual base::Result<std::string> SnapshotPage(const base::Context& ctx,
                                                 const base::Secret& token,
                                                 std::string_view snapshotID, int64_t page) = 0;
};

// A token and the account it was issued for.
struct Bearer {
  std::string AccountID;
  base::Secret Token;
};

class Credentials {
 public:
  virtual ~Credentials() = default;
  virtual base::Result<accountsync::Bearer> Bearer(const base::Context& ctx) = 0;
};

// Credentials that also take back a token the service refused.
class TokenRejecter {
 public:
  virtual ~TokenRejecter() = default;
  virtual void RejectBearer(const base::Secret& token) = 0;
};

// ---- HTTP ----

// The production transport over one HTTPS origin. Each exchange is limited
// to 60 s (connection, request and the whole body); redirects are never
// followed (a 3xx is the refusal "unavailable").
class HTTP final : public Transport {
 public:
  HTTP(base::url::URL base, std::shared_ptr<base::http::RoundTripper> client, std::string userAgent,
       base::Clock& clock);

  base::Result<Manifest> CreateSnapshot(const base::Context& ctx,
                                        const base::Secret& token) override;
  base::Result<Page> Pull(const base::Context& ctx, const base::Secret& token,
                          std::string_view cursor) override;
  base::Result<PushResponse> Push(const base::Context& ctx, const base::Secret& token,
                                  std::string_view body) override;
  // ErrInvalidSnapshot without a request for an ID that is not 22 of
  // [A-Za-z0-9_-] or a page outside 0..4095.
  base::Result<std::string> SnapshotPage(const base::Context& ctx, const base::Secret& token,
                                         std::string_view snapshotID, int64_t page) override;

  struct Answer {
    int status = 0;
    base::Duration wait{0};  // from Retry-After; 0: none
    std::string body;
    bool tooLarge = false;
  };

 private:
  base::Result<Answer> exchange(const base::Context& ctx, std::string_view method,
                                std::string_view path, std::string_view query, size_t cap,
                                const base::Secret& token, const std::string* body) const;

  const base::url::URL base_;                               // immutable
  const std::shared_ptr<base::http::RoundTripper> client_;  // immutable
  const std::string userAgent_;                             // immutable
  base::Clock& clock_;
};

// Errors: "accountsync: the API base must be an https origin" (a new error
// each time) unless `origin` parses with scheme https, a host and no user
// information. `clock` times the 60 s limit and must outlive the transport.
base::Result<std::shared_ptr<HTTP>> NewHTTP(std::string_view origin,
                                            std::shared_ptr<base::http::RoundTripper> client,
                                            std::string userAgent,
                                            base::Clock& clock = base::SystemClock());

// What start-up uses when NewHTTP fails: every operation fails with the
// refusal "unavailable".
std::shared_ptr<Transport> UnavailableTransport();

// The refusal a non-200 answer means (status, Retry-After wait, body).
base::Error refusal(int status, base::Duration headerWait, std::string_view body);

// ---- token refresh ----

// Wraps `inner`: an "unauthorized" answer rejects the token, asks `creds`
// once for a new one (which must be for `accountID`) and repeats the call
// with it. The engine wraps its transport this way itself.
std::shared_ptr<Transport> NewRefreshingTransport(std::shared_ptr<Transport> inner,
                                                  std::shared_ptr<Credentials> creds,
                                                  std::shared_ptr<TokenRejecter> rej,
                                                  std::string accountID);

// ---- TokenSource ----

// Bearer tokens of one signed-in session: once the session epoch moves on
// every Bearer fails with ErrSessionChanged.
class TokenSource final : public Credentials, public TokenRejecter {
 public:
  using EpochFunc = std::function<uint64_t()>;
  using TokenFunc = std::function<base::Result<base::Secret>(const base::Context&)>;
  using RejectFunc = std::function<void(const base::Secret&)>;

  TokenSource(std::string accountID, EpochFunc epoch, TokenFunc token);
  // Sets the reject function; returns this source.
  TokenSource& WithReject(RejectFunc reject);

  base::Result<accountsync::Bearer> Bearer(const base::Context& ctx) override;
  void RejectBearer(const base::Secret& token) override;

 private:
  const std::string account_;
  uint64_t epoch0_;
  EpochFunc epoch_;
  TokenFunc token_;
  RejectFunc reject_;  // set before use, then immutable
};

std::shared_ptr<TokenSource> NewCredentials(std::string accountID, TokenSource::EpochFunc epoch,
                                            TokenSource::TokenFunc token);

// Start-up's binding to the session manager: epoch = Epoch, token =
// AccessToken with a deadline, a cancellation or an account error of kind
// rate limited, unavailable or no answer wrapped into
// ErrCredentialsUnavailable, reject = RejectAccess. `m` must outlive it.
std::shared_ptr<TokenSource> ManagerCredentials(account::Manager& m, std::string accountID);

}  // namespace sonavel::accountsync
