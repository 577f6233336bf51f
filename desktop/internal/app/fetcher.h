// `HTTPFetcher`: downloads an import link from a web server the user does
// not control, under tight rules: https only, no user information, only
// public destination addresses (each resolved address checked before it is
// connected, with the program's one destination filter), at most three
// redirects each checked again, direct connections through the network
// gate, one deadline for the whole download and caps on the response head
// and the body.
//
//   auto f = app::NewHTTPFetcher();
//   SONAVEL_ASSIGN_OR_RETURN(std::string doc, f->Fetch(ctx, "https://example.org/lib.json"));
//
// Errors (callers test by identity): ErrFetchAddress (also for a redirect
// target), ErrDestinationNotAllowed ("...: <address, at most 64 bytes>"),
// netgate::ErrOffline in offline mode, ErrTooManyRedirects, "import: server
// answered <status>" for any status but 200, ErrFileTooLarge (declared or
// read), and the HTTP client's connection, TLS, deadline and read errors
// without the request's address.
//
// Threads: a fetcher holds no mutable state once configured; any number of
// fetches may run at once, each with its own transport and connections.
// Configure it (the test seams included) before sharing it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ports.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/netaddr/netaddr.h"
#include "buildinfo/buildinfo.h"

namespace sonavel::app {

inline const base::ErrorId ErrFetchAddress{
    "import: address must be an https URL without user info"};
inline const base::ErrorId ErrDestinationNotAllowed{"import: destination address not allowed"};
inline const base::ErrorId ErrTooManyRedirects{"import: too many redirects"};
inline const base::ErrorId ErrFileTooLarge{"import: file too large"};

// The product's user agent for import downloads: the product token and the
// product's web address from the build settings.
inline constexpr std::string_view kFetchUserAgent = "Sonavel/1 (+" SONAVEL_PRODUCT_URL ")";

class HTTPFetcher final : public Fetcher {
 public:
  // Body cap in bytes; 0 or less means 16777216.
  int64_t MaxBytes = 16777216;
  // Deadline of one whole fetch; 0 or less means none of its own.
  base::Duration Timeout{0};

  base::Result<std::string> Fetch(const base::Context& ctx, std::string_view address) override;

  // ---- test seams ----
  // Trust these roots instead of the system's.
  void SetTLS(base::http::TlsConfig tls) { tls_ = std::move(tls); }
  // The destination filter; empty restores the program's filter.
  void SetBlocked(std::function<bool(const base::netaddr::Addr&)> blocked) {
    blocked_ = std::move(blocked);
  }
  // Name resolution instead of the system's (a name can then stand for any
  // address the filter is to judge, without a DNS server).
  void SetResolver(base::http::ResolveFunc resolve) { resolve_ = std::move(resolve); }
  // The clock of the deadline and the connect timeout; must outlive fetches.
  void SetClock(base::Clock& clock) { clock_ = &clock; }

 private:
  std::optional<base::http::TlsConfig> tls_;
  std::function<bool(const base::netaddr::Addr&)> blocked_;
  base::http::ResolveFunc resolve_;
  base::Clock* clock_ = nullptr;
};

// A fetcher with a 16 MiB cap and a 30 s deadline.
std::shared_ptr<HTTPFetcher> NewHTTPFetcher();

// No error when the address may be fetched: it parses, its scheme is
// "https", its host is not empty and it carries no user information.
// Else ErrFetchAddress.
base::Result<void> checkFetchURL(std::string_view address);

// The destination filter of import downloads: the program's one filter
// (stream input's IsBlockedAddr).
bool isBlockedAddr(const base::netaddr::Addr& a) noexcept;

}  // namespace sonavel::app
