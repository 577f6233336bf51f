// A loopback fake of the product's web service for tests: every endpoint the
// program calls (account, account sync, podcast directory and feeds,
// Discover, guest statistics, analytics, versions and updates, catalog,
// country lookup) answered over HTTPS by models, not canned answers, on a
// free port of 127.0.0.1. Tests start one per test and script it here; the
// program `sonavel-fake-service` offers the same scripting on a control path
// (control.h) for peers that are not C++.
//
// Starting it and pointing a client at it:
//
//   base::FakeClock clock;                                   // every expiry reads it
//   SONAVEL_ASSERT_OK_AND_ASSIGN(auto svc, FakeService::Start({.clock = &clock}));
//   std::string origin = svc->Origin();                      // "https://127.0.0.1:41873"
//   auto transport = svc->Transport();                       // trusts svc->CaFile()
//   // or: base::http::TransportOptions o; o.tls.caFile = svc->CaFile().string();
//   // then build the client under test with `origin` as its service origin
//   // and that transport. Code that refuses loopback destinations by design
//   // (feed fetcher, episode downloads) uses its own allow-loopback test option.
//
// Signing in the way a user does (the PIN is read through the API):
//
//   post(origin + "/v1/account/auth/request", R"({"email":"a@b.example","purpose":"signin"})");
//   std::string pin = *svc->Accounts().Pin("a@b.example");
//   post(origin + "/v1/account/auth/verify", ...pin...);     // tokens
//   // or at once, without HTTP, for tests that only need a signed-in account:
//   Tokens t = svc->Accounts().SignIn("a@b.example").value();
//
// Acting as another device, and moving the stream on:
//
//   svc->Sync().PutFavorite(t.accountID, "st_1a");           // a favorite from a phone
//   svc->Sync().PutRecord(t.accountID, "customStation", "cs_1x",
//                         R"({"name":"Mine","inputURL":"https://s.example/a"})");
//   svc->Sync().Push(t.accountID, body);                     // any push body, as pushed
//   svc->Sync().BumpEpoch(t.accountID);                      // old cursors now get 409
//   for (const SyncRecord& r : svc->Sync().Records(t.accountID)) ...
//
// The other models, each documented in its header: podcasts.h (directory,
// feeds, episode files), discover.h (Discover feed, guest statistics),
// analytics.h, releases.h (version API, update feed, release files),
// catalog.h (signed catalog, its keyring), accounts.h and sync.h.
//
//   std::string feed = svc->Podcasts().FeedURL("guid");     // GUID-keyed show, every format
//   svc->Podcasts().AddEpisode("guid");                      // new validators and signal
//   catalog::Keyring ring = svc->Catalog().Keyring();        // trusts the "test-" key
//   std::vector<uint8_t> key = svc->Releases().ChecksumKey();
//   svc->Releases().SetVersions("linux", {.latest = "1.5.0", .minimum = "1.2.0"});
//
// Faults, for the next N requests of one endpoint (then the model answers
// again; every request is recorded either way):
//
//   ASSERT_THAT(svc->Fail("sync.push", Fault::Status(503).RetryAfter(7s), 2), IsOk());
//   ASSERT_THAT(svc->Fail("sync.push", Fault::LoseAnswer()), IsOk());   // applied, answer lost
//   ASSERT_THAT(svc->Fail("media", Fault::Stall(1000)), IsOk());        // 1000 bytes, then held
//   ...                                                      // the client waits
//   ASSERT_THAT(svc->WaitForStalls(1, 30s), IsOk());         // the body is held now
//   svc->Release();                                          // the held bodies go on
//   ASSERT_THAT(svc->Fail("catalog.manifest", Fault::WrongSignature()), IsOk());
//
// What arrived:
//
//   for (const Exchange& x : svc->Requests("sync.push"))
//     EXPECT_EQ(x.request.Get("Authorization"), "Bearer " + t.accessToken);
//
// Endpoints (the names Fail and Requests take):
//
//   "status"                  GET    /v1/status
//   "account.pin"             POST   /v1/account/auth/request
//   "account.verify"          POST   /v1/account/auth/verify      (also re-authentication)
//   "account.refresh"         POST   /v1/account/auth/refresh
//   "account.devices"         GET    /v1/account/devices
//   "account.revoke"          DELETE /v1/account/devices/{id}
//   "account.links.create"    POST   /v1/account/device-links
//   "account.links.pending"   GET    /v1/account/device-links/pending
//   "account.links.redeem"    POST   /v1/account/device-links/redeem
//   "account.links.state"     GET    /v1/account/device-links/{id}
//   "account.links.decide"    POST   /v1/account/device-links/{id}/approve
//   "account.links.complete"  POST   /v1/account/device-links/{id}/complete
//   "account.email.request"   POST   /v1/account/email/request
//   "account.email.confirm"   POST   /v1/account/email/confirm
//   "account.delete"          DELETE /v1/account
//   "sync.push"               POST   /v1/account/sync/push
//   "sync.pull"               GET    /v1/account/sync/pull
//   "sync.snapshot"           POST   /v1/account/sync/snapshots
//   "sync.snapshotPage"       GET    /v1/account/sync/snapshots/{id}/pages/{n}
//   "podcasts.search"         GET    /v1/podcasts/search
//   "podcasts.show"           GET    /v1/podcasts/shows/{showKey}
//   "podcasts.categories"     GET    /v1/podcasts/categories
//   "podcasts.trending"       GET    /v1/podcasts/trending
//   "podcasts.browse"         GET    /v1/sources/podcasts/browse
//   "podcasts.updates"        GET    /v1/podcasts/updates
//   "podcasts.artwork"        GET    /v1/artwork/podcast          (every show's cover)
//   "feeds"                   GET    /feeds/{id}                  (every served feed)
//   "media"                   GET    /media/{file}                (episode files, Range)
//   "discover.feed"           POST   /v1/discover/feed
//   "statistics.guest"        POST   /v1/statistics/guest
//   "analytics"               POST   /2/httpapi
//   "versions"                GET    /v1/apps/versions
//   "updates.manifest"        GET    /updates/update-{platform}.json
//   "updates.archive"         GET    /updates/sonavel-{version}-{platform}.tar.gz
//   "updates.list"            GET    /releases/{version}/UPDATE-SHA256SUMS
//   "updates.signature"       GET    /releases/{version}/UPDATE-SHA256SUMS.sig
//   "catalog.manifest"        GET    /v1/catalog/manifest
//   "catalog.snapshot"        GET    /v1/catalog/snapshots/{revision}.db.zst
//   "geo.country"             GET    /v1/geo/country
//
// A path no endpoint serves gets 404 {"code":"not_found"}; a known path with
// another method 405. Requests under "/_control/" are the control path.
//
// Threads: every method may be called from any thread while requests are
// served; the models keep their own locks (never two at once) and handlers
// never wait for a test. Handlers run on the server's one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "testing/http_script.h"
#include "testing/tls.h"

namespace sonavel::tools::fakeservice {

class Accounts;
class Sync;
class Podcasts;
class Discover;
class Analytics;
class Releases;
class Catalog;

// A misspelled endpoint name given to Fail.
inline const base::ErrorId ErrUnknownEndpoint{"fakeservice: unknown endpoint"};

// One scripted fault. Build one with a starting point and refine it:
//
//   Fault::Status(429).RetryAfter(30s)              // seconds in Retry-After
//   Fault::Status(503).RetryAfterDate(clock.Now() + 2min)   // an HTTP date
//   Fault::Status(409, "link_quota")                // the endpoint's error body with this code
//   Fault::Delay(1500ms)                            // the model's answer, late
//
// Whether the model runs (and so changes its state) is part of each kind:
// Status, Redirect and Malformed answer in its place and leave it alone;
// the others carry (or lose) the model's own answer.
struct Fault {
  enum class Kind {
    kStatus,          // the status with the endpoint's error body; the model does not run
    kDelay,           // the model's answer, head and all, after `delay` (real time)
    kStall,           // the model's head and `bytes` of its body, then nothing until Release
    kCut,             // the model's answer, the connection closed after `bytes` of its body
    kOversize,        // the model's answer padded to one byte past the endpoint's size cap
    kMalformed,       // 200 with a body that is not the endpoint's document; no model
    kRedirect,        // `status` (3xx) to `location`; the model does not run
    kWrongSignature,  // the model's document with a signature that does not verify
                      // (catalog.manifest, updates.list, updates.signature)
    kLoseAnswer,      // the model runs, then the connection closes after the status line
  };

  Kind kind = Kind::kStatus;
  int status = 503;  // kStatus, kRedirect
  std::string code;  // kStatus: the error body's code ("" = the usual one)
  std::optional<std::chrono::seconds> retryAfter;  // kStatus: "Retry-After: 7"
  std::optional<base::WallTime> retryAfterDate;    // kStatus: "Retry-After: <HTTP date>"
  std::chrono::milliseconds delay{0};              // kDelay
  size_t bytes = 0;                                // kStall, kCut
  std::string location;                            // kRedirect ("" = the same URL)

  static Fault Status(int status, std::string code = "");
  static Fault Delay(std::chrono::milliseconds d);
  static Fault Stall(size_t afterBytes = 0);
  static Fault Cut(size_t afterBytes);
  static Fault Oversize();
  static Fault Malformed();
  static Fault Redirect(int status = 302, std::string location = "");
  static Fault WrongSignature();
  static Fault LoseAnswer();

  Fault& RetryAfter(std::chrono::seconds s);
  Fault& RetryAfterDate(base::WallTime t);
};

// "status", "delay", "stall", "cut", "oversize", "malformed", "redirect",
// "wrongSignature", "loseAnswer"; the control path uses the same words.
std::string_view KindName(Fault::Kind k);
std::optional<Fault::Kind> KindFromName(std::string_view name);

// One request as it arrived, with what the fake did with it.
struct Exchange {
  std::string endpoint;              // "" for a path no endpoint serves
  testing::Request request;          // method, path, query, headers, body
  std::optional<Fault::Kind> fault;  // the fault that answered it, if any
  int status = 0;                    // the status sent (0: none, the answer was lost)
};

struct Options {
  // The clock of every expiry, hour and time stamp (PIN and token lifetimes,
  // links, snapshots, cursors, the update signal, catalog validity, HTTP
  // dates). Null: the system clock. It must outlive the service.
  base::Clock* clock = nullptr;
  // The CA of the server certificate; null: a fresh one.
  std::shared_ptr<const testing::TestCa> ca;
  // 0: a free port.
  uint16_t port = 0;
  // The address to listen on instead of 127.0.0.1 (a test host in a
  // network namespace: start the service on a thread inside it); it is
  // named in the certificate too.
  std::string host;
  // More names for the certificate (a host name the program resolves to
  // `host`).
  std::vector<std::string> names;
  // The origin the service names in its answers (feeds, episode and
  // release addresses) and Origin() gives: "https://api.example.test" for
  // a name the client resolves to `host`; empty: the listener's address.
  std::string origin;
};

class FakeService {
 public:
  // Starts listening on 127.0.0.1, builds the catalog release and the update
  // archive (with `tar`), and makes the signing keys. Errors: "fakeservice:
  // …" naming what could not be set up (the CA, the port, tar, the catalog).
  static base::Result<std::unique_ptr<FakeService>> Start(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // ---- addresses ----
  // "https://127.0.0.1:PORT" (or the origin of the options): the base of
  // every endpoint.
  std::string Origin() const;
  // Origin() + pathAndQuery.
  std::string Url(std::string_view pathAndQuery) const;
  // The CA certificate clients must trust (a PEM file, and its text).
  std::filesystem::path CaFile() const;
  std::string CaPem() const;
  // A transport trusting only the CA (HTTPS and HTTP, no proxy). Each call
  // makes a new one.
  std::shared_ptr<base::http::Transport> Transport() const;
  base::Clock& Clock() const { return clock_; }

  // ---- the models ----
  class Accounts& Accounts();
  class Sync& Sync();
  class Podcasts& Podcasts();
  class Discover& Discover();
  class Analytics& Analytics();
  class Releases& Releases();
  class Catalog& Catalog();
  // The country answered by "geo.country": an upper-case code, or "" for
  // null. Default "DE".
  void SetCountry(std::string code);

  // ---- faults ----
  // The next `times` requests of `endpoint` get `fault` (queued after any
  // fault already waiting there). Errors: ErrUnknownEndpoint.
  base::Result<void> Fail(std::string_view endpoint, Fault fault, int times = 1);
  // Faults still waiting for `endpoint` ("" = all endpoints).
  size_t PendingFaults(std::string_view endpoint = "") const;
  void ClearFaults();
  // Lets every body held by a Stall fault go on; later stalls hold again.
  // Returns how many were released (a stall counts once the head is out).
  size_t Release();
  // Waits (real time) until at least `n` bodies are held by Stall faults,
  // so that Release lets all of them go. Errors: "testing: …" naming how
  // many were held.
  base::Result<void> WaitForStalls(size_t n, std::chrono::milliseconds timeout) const;

  // ---- what arrived ----
  // Every exchange so far, in arrival order ("" = all endpoints).
  std::vector<Exchange> Requests(std::string_view endpoint = "") const;
  void ClearRequests();
  // Waits (real time) until `n` exchanges of `endpoint` are recorded.
  // Errors: "fakeservice: …" naming what arrived.
  base::Result<void> WaitForRequests(std::string_view endpoint, size_t n,
                                     std::chrono::milliseconds timeout) const;

  // Every endpoint name, in the order of the table above.
  static std::vector<std::string> Endpoints();

 private:
  class Impl;
  explicit FakeService(base::Clock& clock);
  base::Clock& clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sonavel::tools::fakeservice
