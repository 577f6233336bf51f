/*
 * Runs an HTTPS server that sends each request through one route table to the model that answers
 * it. `Start` creates the server, sets the origin and calls `Init`, which builds the models that
 * need the origin and fills the table; after that the table stays fixed. A request outside the
 * control path is matched, may use up one queued fault that replaces or alters its answer, and is
 * then recorded as an exchange. Callers queue faults with `Fail` and look at the outcome with
 * `Requests` and `WaitForRequests`. One mutex guards faults, exchanges and country, and is not
 * held while a handler runs.
 */
#include "tools/fake-service/fake_service.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "base/timeutil/timeutil.h"
#include "testing/test_server.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/analytics.h"
#include "tools/fake-service/catalog.h"
#include "tools/fake-service/control.h"
#include "tools/fake-service/discover.h"
#include "tools/fake-service/internal.h"
#include "tools/fake-service/podcasts.h"
#include "tools/fake-service/releases.h"
#include "tools/fake-service/sync.h"

namespace sonavel::tools::fakeservice {

using testing::Request;
using testing::Response;

// ---- Fault ----

Fault Fault::Status(int status, std::string code) {
  // With an empty code, `ErrorAnswer` uses the default code of the status.
  Fault f;
  f.kind = Kind::kStatus;
  f.status = status;
  f.code = std::move(code);
  return f;
}
// The delay falls after the handler has run: the model has already done its work while the client
// waits.
Fault Fault::Delay(std::chrono::milliseconds d) {
  Fault f;
  f.kind = Kind::kDelay;
  f.delay = d;
  return f;
}
// Counts bytes of the body, not of the head; the rest is held until `Release`.
Fault Fault::Stall(size_t afterBytes) {
  Fault f;
  f.kind = Kind::kStall;
  f.bytes = afterBytes;
  return f;
}
Fault Fault::Cut(size_t afterBytes) {
  Fault f;
  f.kind = Kind::kCut;
  f.bytes = afterBytes;
  return f;
}
Fault Fault::Oversize() {
  Fault f;
  f.kind = Kind::kOversize;
  return f;
}
Fault Fault::Malformed() {
  Fault f;
  f.kind = Kind::kMalformed;
  return f;
}
// An empty location sends the client back to the target it asked for, on the service's own origin.
Fault Fault::Redirect(int status, std::string location) {
  Fault f;
  f.kind = Kind::kRedirect;
  f.status = status;
  f.location = std::move(location);
  return f;
}
// Changes the answer only on routes that have a `wrongSignature` handler; elsewhere the ordinary
// answer goes out, though the exchange still names the fault.
Fault Fault::WrongSignature() {
  Fault f;
  f.kind = Kind::kWrongSignature;
  return f;
}
// The request takes full effect in the model; only the answer is lost.
Fault Fault::LoseAnswer() {
  Fault f;
  f.kind = Kind::kLoseAnswer;
  return f;
}
// Returns the fault itself so that calls can be chained onto `Status`. Only `ErrorAnswer` reads
// the value, so it has no effect on the other kinds.
Fault& Fault::RetryAfter(std::chrono::seconds s) {
  retryAfter = s;
  return *this;
}
Fault& Fault::RetryAfterDate(base::WallTime t) {
  retryAfterDate = t;
  return *this;
}

namespace {

// Read in both directions by the two functions below, so a new kind needs one row here. Without
// it, `KindName` gives "" and `KindFromName` cannot find it.
constexpr std::pair<Fault::Kind, std::string_view> kKindNames[] = {
    {Fault::Kind::kStatus, "status"},         {Fault::Kind::kDelay, "delay"},
    {Fault::Kind::kStall, "stall"},           {Fault::Kind::kCut, "cut"},
    {Fault::Kind::kOversize, "oversize"},     {Fault::Kind::kMalformed, "malformed"},
    {Fault::Kind::kRedirect, "redirect"},     {Fault::Kind::kWrongSignature, "wrongSignature"},
    {Fault::Kind::kLoseAnswer, "loseAnswer"},
};

}  // namespace

std::string_view KindName(Fault::Kind k) {
  for (const auto& [kind, name] : kKindNames) {
    if (kind == k) return name;
  }
  return "";
}

// The comparison is exact, including case.
std::optional<Fault::Kind> KindFromName(std::string_view name) {
  for (const auto& [kind, n] : kKindNames) {
    if (n == name) return kind;
  }
  return std::nullopt;
}

// ---- routes ----

namespace {

// How an endpoint words its refusals.
enum class ErrorForm {
  kCode,       // {"code": …, "retryAfterSeconds": …}
  kGeo,        // {"code", "message", "retryable", "requestID"}
  kAmplitude,  // {"code": <status>, "error": …}
  kText,       // text/plain
};

// What a malformed answer of an endpoint looks like.
enum class Body { kJson, kXml, kBinary };

// One row of the table. Path and method are kept apart so that `Dispatch` can tell an unknown path
// (404) from a known path with the wrong method (405).
struct Route {
  std::string endpoint;
  std::string method;
  std::function<bool(std::string_view path)> match;
  ErrorForm errors;
  // Used only to shape faults, namely the malformed body and the padding of an oversized one; a
  // handler's own answer is not checked against it.
  Body body;
  size_t cap;  // the clients' size cap of an answer; 0: one byte past the answer itself
  std::function<Response(const Request&)> handle;
  // The document with a signature that does not verify (kWrongSignature).
  std::function<Response(const Request&)> wrongSignature;
};

std::function<bool(std::string_view)> Exact(std::string path) {
  return [path = std::move(path)](std::string_view p) { return p == path; };
}
// path = prefix + one or more segments, the last matching `suffix`.
std::function<bool(std::string_view)> Under(std::string prefix, std::string suffix = "",
                                            int segments = 1) {
  // With prefix "/v1/account/device-links/", suffix "/approve" and 2 segments,
  // ".../device-links/abc/approve" matches, while ".../device-links/abc" fails on the suffix and a
  // path with a further segment fails on the count.
  return [=](std::string_view p) {
    if (!p.starts_with(prefix) || !p.ends_with(suffix)) return false;
    auto seg = internal::Segments(p, prefix);
    if (static_cast<int>(seg.size()) != segments) return false;
    for (const auto& s : seg) {
      // Refuses an empty segment, such as a missing ID between two slashes.
      if (s.empty()) return false;
    }
    return true;
  };
}

// Joins the parts and ignores any timing between them.
std::string BodyOf(const Response& r) {
  std::string b;
  for (const auto& p : r.parts) b += p.data;
  return b;
}

// The whole answer as bytes on the wire, framed by Content-Length and
// closing the connection (for answers written raw after a delay).
std::string Serialize(const Response& r, bool head) {
  std::string body = BodyOf(r);
  std::string reason = r.reason.empty() ? std::string(testing::ReasonPhrase(r.status)) : r.reason;
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
  for (const auto& h : r.headers) out += fmt::format("{}: {}\r\n", h.name, h.value);
  // HTTP gives 1xx, 204 and 304 answers no body, so they get neither a length nor bytes here.
  const bool bodyAllowed = r.status >= 200 && r.status != 204 && r.status != 304;
  if (bodyAllowed && !r.Has("Content-Length"))
    out += fmt::format("Content-Length: {}\r\n", body.size());
  out += "Connection: close\r\n\r\n";
  // An answer to HEAD keeps the length of the body it leaves out.
  if (!head && bodyAllowed) out += body;
  return out;
}

Response ErrorAnswer(ErrorForm form, const Fault& f) {
  const std::string code = f.code.empty() ? std::string(internal::DefaultCode(f.status)) : f.code;
  // 0 stands for no wait in the body. `RetryAfter` with 0 seconds therefore still sends the header
  // below, but no "retryAfterSeconds" member.
  const int64_t wait = f.retryAfter ? f.retryAfter->count() : 0;
  Response r;
  switch (form) {
    case ErrorForm::kCode: {
      auto w = internal::NewWriter();
      w.BeginObject().Member("code", code);
      if (wait > 0) w.Member("retryAfterSeconds", wait);
      w.EndObject();
      r = internal::Json(f.status, internal::Done(w));
      break;
    }
    case ErrorForm::kGeo: {
      auto w = internal::NewWriter();
      w.BeginObject()
          .Member("code", code)
          .Member("message", fmt::format("scripted {}", f.status))
          .Member("retryable", f.status == 429 || f.status >= 500)
          .Member("requestID", internal::RandomToken(12));
      // The wait appears in the body only for statuses marked retryable. A 403 with `RetryAfter`
      // carries it in the header alone.
      if (wait > 0 && (f.status == 429 || f.status >= 500)) w.Member("retryAfterSeconds", wait);
      w.EndObject();
      r = internal::Json(f.status, internal::Done(w));
      break;
    }
    case ErrorForm::kAmplitude: {
      auto w = internal::NewWriter();
      w.BeginObject().Member("code", f.status).Member("error", code).EndObject();
      r = internal::Json(f.status, internal::Done(w));
      break;
    }
    case ErrorForm::kText:
      r = Response::Text(f.status, code + "\n");
      break;
  }
  if (f.retryAfter) r.Header("Retry-After", std::to_string(f.retryAfter->count()));
  // HTTP allows Retry-After as seconds or as a date; this is the date form, which has no
  // counterpart in the JSON body.
  if (f.retryAfterDate) {
    r.Header("Retry-After",
             base::timeutil::FormatHTTPDate(
                 std::chrono::time_point_cast<std::chrono::nanoseconds>(*f.retryAfterDate)));
  }
  return r;
}

}  // namespace

// ---- the service ----

class FakeService::Impl {
 public:
  // The origin the models write into their answers: the given name, else
  // the listener's address.
  std::string origin() const { return origin_.empty() ? server_.Origin() : origin_; }
  std::string origin_;  // set before Init, then immutable

  // `accounts_` is built on `ids_`, and `sync_` on `accounts_`, so the declaration order below has
  // to stay as it is.
  Impl(base::Clock& clock, testing::TestServer::Options so)
      : clock_(clock),
        server_(std::move(so)),
        ids_(clock),
        accounts_(clock, ids_),
        sync_(clock, accounts_),
        analytics_(clock) {}

  // The server's thread runs the handlers, which use everything below: it
  // ends first.
  ~Impl() { server_.Stop(); }

  base::Result<void> Init(FakeService& owner);
  Response Dispatch(const Request& req);

  base::Clock& clock_;
  // Declared before the models and therefore destroyed after them, which is why the destructor
  // stops it explicitly.
  testing::TestServer server_;
  internal::IdMaker ids_;
  // `class` is needed because `FakeService` has member functions with the same names as these
  // types, and inside its scope they hide the types.
  class Accounts accounts_;
  class Sync sync_;
  class Analytics analytics_;
  // Made once the origin is known:
  std::unique_ptr<class Podcasts> podcasts_;
  std::unique_ptr<class Releases> releases_;
  std::unique_ptr<class Catalog> catalog_;
  // Refers to `*catalog_` and `*podcasts_`, so it is declared after them and destroyed first.
  std::unique_ptr<class Discover> discover_;
  std::unique_ptr<Control> control_;

  // Not recursive: `Geo` locks it from within a handler, so `Dispatch` must not hold it when it
  // calls one.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;               // signalled on every exchange
  std::vector<Route> routes_;                        // immutable after Init
  // Endpoint to its waiting faults, taken from the front. A queue that has run empty stays in the
  // map.
  std::map<std::string, std::deque<Fault>> faults_;  // guarded by mu_
  // Grows with each recorded request until `ClearRequests`.
  std::vector<Exchange> exchanges_;                  // guarded by mu_
  std::string country_ = "DE";                       // guarded by mu_

 private:
  void Record(const std::string& endpoint, const Request& req, std::optional<Fault::Kind> f,
              int status);
  // The answer to a request that meets a fault; `status` gets the status of
  // an answer written raw (a delayed one), 0 when none goes out.
  Response Faulted(const Route& route, const Fault& f, const Request& req, int& status);
  Response Geo(const Request& req);
};

base::Result<void> FakeService::Impl::Init(FakeService& owner) {
  // The server was set up in the constructor, which cannot return an error; a missing port or CA
  // is how the failure shows here.
  if (server_.Port() == 0 || !server_.Ca()) {
    return base::Error::New("fakeservice: the HTTPS server could not start");
  }
  // Deleting an account drops its sync data too. The callback and the handlers below keep `this`,
  // which is sound because `Impl` stays in place behind a pointer.
  accounts_.SetOnDeleted([this](const std::string& id) { sync_.DropAccount(id); });
  control_ = std::make_unique<Control>(owner);
  podcasts_ = std::make_unique<class Podcasts>(clock_, origin());
  releases_ = std::make_unique<class Releases>(origin());
  SONAVEL_RETURN_IF_ERROR(releases_->Init());
  catalog_ = std::make_unique<class Catalog>(clock_, origin());
  // Published before the first request can arrive, so the catalog routes have something to serve
  // from the start.
  if (auto r = catalog_->Publish(); !r) return base::Errorf("fakeservice: catalog: {}", r.error());
  // Dereferences `catalog_` and `podcasts_`, so both must have been made by now.
  discover_ = std::make_unique<class Discover>(clock_, accounts_, *catalog_, *podcasts_);

  // Makes a handler for one endpoint. The name is captured by value because the model tells its
  // requests apart by it, long after `Init` has returned. The helpers below do the same for the
  // other models.
  auto acc = [this](std::string ep) {
    return [this, ep](const Request& r) { return accounts_.Handle(ep, r); };
  };
  auto sync = [this](std::string ep) {
    return [this, ep](const Request& r) { return sync_.Handle(ep, r); };
  };
  auto rel = [this](std::string ep) {
    return [this, ep](const Request& r) { return releases_->Handle(ep, r); };
  };
  auto relWrong = [this](std::string ep) {
    return [this, ep](const Request& r) { return releases_->WrongSignature(ep, r); };
  };
  auto cat = [this](std::string ep) {
    return [this, ep](const Request& r) { return catalog_->Handle(ep, r); };
  };
  auto pods = [this](std::string ep) {
    return [this, ep](const Request& r) { return podcasts_->Handle(ep, r); };
  };
  const size_t k64 = 65536, k1M = 1 << 20;
  auto add = [this](Route r) { routes_.push_back(std::move(r)); };
  using EF = ErrorForm;
  add({"status", "GET", Exact("/v1/status"), EF::kCode, Body::kJson, k64, acc("status"), {}});
  add({"account.pin",
       "POST",
       Exact("/v1/account/auth/request"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.pin"),
       {}});
  add({"account.verify",
       "POST",
       Exact("/v1/account/auth/verify"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.verify"),
       {}});
  add({"account.refresh",
       "POST",
       Exact("/v1/account/auth/refresh"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.refresh"),
       {}});
  add({"account.devices",
       "GET",
       Exact("/v1/account/devices"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.devices"),
       {}});
  add({"account.revoke",
       "DELETE",
       Under("/v1/account/devices/"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.revoke"),
       {}});
  add({"account.links.create",
       "POST",
       Exact("/v1/account/device-links"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.links.create"),
       {}});
  // Must stay ahead of "account.links.state", whose pattern also matches this path with GET.
  // `Dispatch` takes the first fit, so the other way round "pending" would be read as a link ID.
  add({"account.links.pending",
       "GET",
       Exact("/v1/account/device-links/pending"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.links.pending"),
       {}});
  add({"account.links.redeem",
       "POST",
       Exact("/v1/account/device-links/redeem"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.links.redeem"),
       {}});
  add({"account.links.state",
       "GET",
       Under("/v1/account/device-links/"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.links.state"),
       {}});
  add({"account.links.decide",
       "POST",
       Under("/v1/account/device-links/", "/approve", 2),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.links.decide"),
       {}});
  add({"account.links.complete",
       "POST",
       Under("/v1/account/device-links/", "/complete", 2),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.links.complete"),
       {}});
  add({"account.email.request",
       "POST",
       Exact("/v1/account/email/request"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.email.request"),
       {}});
  add({"account.email.confirm",
       "POST",
       Exact("/v1/account/email/confirm"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.email.confirm"),
       {}});
  add({"account.delete",
       "DELETE",
       Exact("/v1/account"),
       EF::kCode,
       Body::kJson,
       k64,
       acc("account.delete"),
       {}});
  add({"sync.push",
       "POST",
       Exact("/v1/account/sync/push"),
       EF::kCode,
       Body::kJson,
       k1M,
       sync("sync.push"),
       {}});
  add({"sync.pull",
       "GET",
       Exact("/v1/account/sync/pull"),
       EF::kCode,
       Body::kJson,
       k1M,
       sync("sync.pull"),
       {}});
  add({"sync.snapshot",
       "POST",
       Exact("/v1/account/sync/snapshots"),
       EF::kCode,
       Body::kJson,
       k1M,
       sync("sync.snapshot"),
       {}});
  // The fixed word stands between two variable segments, which `Under` cannot express:
  // "abc/pages/2" after the prefix matches, "abc/2" does not.
  add({"sync.snapshotPage",
       "GET",
       [](std::string_view p) {
         auto seg = internal::Segments(p, "/v1/account/sync/snapshots/");
         return seg.size() == 3 && !seg[0].empty() && seg[1] == "pages" && !seg[2].empty();
       },
       EF::kCode,
       Body::kJson,
       262144,
       sync("sync.snapshotPage"),
       {}});
  add({"podcasts.search",
       "GET",
       Exact("/v1/podcasts/search"),
       EF::kCode,
       Body::kJson,
       k1M,
       pods("podcasts.search"),
       {}});
  add({"podcasts.show",
       "GET",
       Under("/v1/podcasts/shows/"),
       EF::kCode,
       Body::kJson,
       k1M,
       pods("podcasts.show"),
       {}});
  add({"podcasts.categories",
       "GET",
       Exact("/v1/podcasts/categories"),
       EF::kCode,
       Body::kJson,
       k1M,
       pods("podcasts.categories"),
       {}});
  add({"podcasts.trending",
       "GET",
       Exact("/v1/podcasts/trending"),
       EF::kCode,
       Body::kJson,
       k1M,
       pods("podcasts.trending"),
       {}});
  add({"podcasts.browse",
       "GET",
       Exact("/v1/sources/podcasts/browse"),
       EF::kCode,
       Body::kJson,
       k1M,
       pods("podcasts.browse"),
       {}});
  add({"podcasts.updates",
       "GET",
       Exact("/v1/podcasts/updates"),
       EF::kCode,
       Body::kJson,
       64u << 20,
       pods("podcasts.updates"),
       {}});
  // Artwork has no fixed cap here: with 0, an oversized answer is one byte longer than the real
  // one.
  add({"podcasts.artwork",
       "GET",
       Exact("/v1/artwork/podcast"),
       EF::kText,
       Body::kBinary,
       0,
       pods("podcasts.artwork"),
       {}});
  add({"feeds", "GET", Under("/feeds/"), EF::kText, Body::kXml, 16u << 20, pods("feeds"), {}});
  add({"media", "GET", Under("/media/"), EF::kText, Body::kBinary, 0, pods("media"), {}});
  add({"discover.feed",
       "POST",
       Exact("/v1/discover/feed"),
       EF::kCode,
       Body::kJson,
       k1M,
       [this](const Request& r) { return discover_->Handle("discover.feed", r); },
       {}});
  add({"statistics.guest",
       "POST",
       Exact("/v1/statistics/guest"),
       EF::kCode,
       Body::kJson,
       4096,
       [this](const Request& r) { return discover_->Handle("statistics.guest", r); },
       {}});
  add({"analytics",
       "POST",
       Exact("/2/httpapi"),
       EF::kAmplitude,
       Body::kJson,
       4096,
       [this](const Request& r) { return analytics_.Handle(r); },
       {}});
  add({"versions",
       "GET",
       Exact("/v1/apps/versions"),
       EF::kCode,
       Body::kJson,
       8192,
       rel("versions"),
       {}});
  // Matches a single file directly under "/updates/" by how its name starts and ends, so the
  // manifest and the archive can share the directory.
  auto file = [](std::string prefix, std::string suffix) {
    return [=](std::string_view p) {
      return p.starts_with("/updates/" + prefix) && p.ends_with(suffix) &&
             internal::Segments(p, "/updates/").size() == 1;
    };
  };
  add({"updates.manifest",
       "GET",
       file("update-", ".json"),
       EF::kText,
       Body::kJson,
       k1M,
       rel("updates.manifest"),
       {}});
  add({"updates.archive",
       "GET",
       file("sonavel-", ".tar.gz"),
       EF::kText,
       Body::kBinary,
       0,
       rel("updates.archive"),
       {}});
  add({"updates.list", "GET", Under("/releases/", "/UPDATE-SHA256SUMS", 2), EF::kText, Body::kJson,
       k64, rel("updates.list"), relWrong("updates.list")});
  // Does not overlap with "updates.list": a path ending in ".sig" fails that route's suffix. The
  // cap of 64 makes an oversized signature at least 65 bytes.
  add({"updates.signature", "GET", Under("/releases/", "/UPDATE-SHA256SUMS.sig", 2), EF::kText,
       Body::kBinary, 64, rel("updates.signature"), relWrong("updates.signature")});
  // The wrong signature comes from the catalog itself, as only the model can build the document
  // and sign it differently.
  add({"catalog.manifest", "GET", Exact("/v1/catalog/manifest"), EF::kText, Body::kJson, k64,
       cat("catalog.manifest"), [this](const Request& r) { return catalog_->WrongSignature(r); }});
  add({"catalog.snapshot",
       "GET",
       Under("/v1/catalog/snapshots/"),
       EF::kText,
       Body::kBinary,
       0,
       cat("catalog.snapshot"),
       {}});
  add({"geo.country",
       "GET",
       Exact("/v1/geo/country"),
       EF::kGeo,
       Body::kJson,
       4096,
       [this](const Request& r) { return Geo(r); },
       {}});

  // Registered last, when the table and all models exist, so `Dispatch` can read `routes_` without
  // a lock. One handler for everything keeps the 404 and 405 answers and the recording in one
  // place.
  server_.HandlePrefix("*", "/", [this](const Request& r) { return Dispatch(r); });
  return base::Ok();
}

void FakeService::Impl::Record(const std::string& endpoint, const Request& req,
                               std::optional<Fault::Kind> f, int status) {
  std::scoped_lock l(mu_);
  // Stores a copy of the request, so it can be looked at after the connection is gone.
  exchanges_.push_back({endpoint, req, f, status});
  cv_.notify_all();
}

Response FakeService::Impl::Geo(const Request&) {
  std::string country;
  {
    // Copies the value and lets go of the lock before writing the answer.
    std::scoped_lock l(mu_);
    country = country_;
  }
  auto w = internal::NewWriter();
  w.BeginObject().Key("country");
  if (country.empty()) {
    w.Null();
  } else {
    w.String(country);
  }
  w.EndObject();
  return internal::Json(200, internal::Done(w));
}

// Status, redirect and malformed faults answer without calling the handler, so the model does not
// change. Lost, delayed, stalled, cut and oversized answers run it first, and its effects remain.
Response FakeService::Impl::Faulted(const Route& route, const Fault& f, const Request& req,
                                    int& status) {
  using K = Fault::Kind;
  switch (f.kind) {
    case K::kStatus:
      return ErrorAnswer(route.errors, f);
    case K::kRedirect:
      return Response::Redirect(f.status, f.location.empty() ? origin() + req.target : f.location);
    case K::kMalformed: {
      std::string_view ct = route.body == Body::kJson  ? "application/json"
                            : route.body == Body::kXml ? "application/rss+xml"
                                                       : "application/octet-stream";
      // The JSON stops before a value and the XML before its closing tags, so neither parses. The
      // binary text begins with a zero byte and needs its length of 19 spelled out; as a plain C
      // string it would be empty.
      std::string body = route.body == Body::kJson  ? R"({"schemaVersion":)"
                         : route.body == Body::kXml ? "<rss version=\"2.0\"><channel><title>"
                                                    : std::string("\x00\x01not this document", 19);
      return Response::Data(200, std::string(ct), std::move(body));
    }
    // `status` stays 0, which records that no complete answer went out.
    case K::kLoseAnswer:
      (void)route.handle(req);
      // The status line alone, then the end: with no complete line at all,
      // HTTP clients send the request again on a fresh connection when the
      // lost one was reused, and the answer would not be lost.
      return Response::Raw("HTTP/1.1 200 OK\r\n");
    case K::kWrongSignature:
      if (route.wrongSignature) return route.wrongSignature(req);
      return route.handle(req);
    // Delay, stall, cut and oversize go on below, where they share one call of the handler.
    default:
      break;
  }
  Response r = route.handle(req);
  if (f.kind == K::kDelay) {
    // A raw response carries its status only inside its bytes, so the value for the exchange has
    // to be handed back separately.
    status = r.status;
    return Response::Raw("").Then(f.delay, Serialize(r, req.method == "HEAD"));
  }
  std::string body = BodyOf(r);
  if (f.kind == K::kOversize) {
    // For a cap of 65536 and a body of 200 bytes, `want` is 65537 and 65337 bytes are added. With
    // cap 0 and 1000 bytes it is 1001. A body already past the cap still grows by one.
    const size_t want = std::max(route.cap + 1, body.size() + 1);
    // Trailing spaces are legal after a JSON or XML document, so such an answer still parses and
    // its size is the only thing wrong with it.
    body.append(want - body.size(), route.body == Body::kBinary ? '\0' : ' ');
    r.parts = {{std::chrono::milliseconds(0), false, std::move(body)}};
    return r;
  }
  if (f.kind == K::kCut) return r.DropAfter(f.bytes);
  // kStall: the head and the first bytes, then held.
  const size_t n = std::min(f.bytes, body.size());
  r.parts.clear();
  r.Then(std::chrono::milliseconds(0), body.substr(0, n))
      .Stall()
      .Then(std::chrono::milliseconds(0), body.substr(n));
  // Announces the whole body, not just the part sent, so the client knows more is due and keeps
  // waiting through the stall.
  if (!r.Has("Content-Length") && r.status >= 200 && r.status != 204 && r.status != 304) {
    r.Header("Content-Length", std::to_string(body.size()));
  }
  return r;
}

Response FakeService::Impl::Dispatch(const Request& req) {
  // Leaves before matching and recording, so control commands neither use up faults nor appear
  // among the exchanges.
  if (req.path.starts_with("/_control/")) return control_->Handle(req);
  const Route* route = nullptr;
  bool pathKnown = false;
  for (const Route& r : routes_) {
    // The search goes on after a path with the wrong method, because a later route may match the
    // same path with the right one.
    if (!r.match(req.path)) continue;
    pathKnown = true;
    // HEAD is served by the GET route of the same path and meets its faults.
    if (r.method == req.method || (req.method == "HEAD" && r.method == "GET")) {
      route = &r;
      break;
    }
  }
  if (!route) {
    Response r = pathKnown ? internal::CodeError(405, "method_not_allowed")
                           : internal::CodeError(404, "not_found");
    // Recorded under an empty endpoint name: listed when all requests are asked for, but not found
    // under any endpoint.
    Record("", req, std::nullopt, r.status);
    return r;
  }
  std::optional<Fault> fault;
  {
    std::scoped_lock l(mu_);
    auto it = faults_.find(route->endpoint);
    if (it != faults_.end() && !it->second.empty()) {
      // Copied and removed under one lock, so each queued fault goes to exactly one request even
      // when several arrive together. It is used up on the match, whatever the handler then
      // answers.
      fault = it->second.front();
      it->second.pop_front();
    }
  }
  int status = 0;
  Response r = fault ? Faulted(*route, *fault, req, status) : route->handle(req);
  // For a raw answer, the value set by `Faulted` stands: the real status of a delayed answer, 0
  // for a lost one.
  if (!r.raw) status = r.status;
  // Comes after the handler but before the answer is sent. Whoever waits for the exchange can rely
  // on the model's change, not on the client having its answer.
  Record(route->endpoint, req, fault ? std::optional(fault->kind) : std::nullopt, status);
  return r;
}

// ---- FakeService ----

FakeService::FakeService(base::Clock& clock) : clock_(clock) {}
// Defined here because destroying the `unique_ptr` needs the complete `Impl`.
FakeService::~FakeService() = default;

base::Result<std::unique_ptr<FakeService>> FakeService::Start(Options options) {
  // Only a reference is kept, so a clock passed in must outlive the service.
  base::Clock& clock = options.clock ? *options.clock : base::SystemClock();
  std::unique_ptr<FakeService> svc(new FakeService(clock));
  testing::TestServer::Options so;
  so.tls = true;
  so.ca = options.ca;
  so.port = options.port;
  so.host = options.host;
  // Clients check the host they connect to against the certificate, so each name they may use has
  // to be listed, including the host and the extra names from the options.
  so.certNames = {"127.0.0.1", "localhost"};
  if (!options.host.empty()) so.certNames.push_back(options.host);
  for (const std::string& n : options.names) so.certNames.push_back(n);
  svc->impl_ = std::make_unique<Impl>(clock, std::move(so));
  // Has to come before `Init`, which passes the origin to the podcast, release and catalog models
  // as it makes them.
  svc->impl_->origin_ = options.origin;
  // On an error `svc` goes out of scope, and the destructor of `Impl` stops the server.
  SONAVEL_RETURN_IF_ERROR(svc->impl_->Init(*svc));
  return svc;
}

std::string FakeService::Origin() const { return impl_->origin(); }
// Joins the two as they are, so the argument should begin with "/".
std::string FakeService::Url(std::string_view pathAndQuery) const {
  return impl_->origin() + std::string(pathAndQuery);
}
std::filesystem::path FakeService::CaFile() const { return impl_->server_.CaFile(); }
std::string FakeService::CaPem() const { return impl_->server_.CaPem(); }

// Makes a new transport on each call. It uses no proxy, takes the service's own CA file for its
// TLS checks and has HTTP/2 turned off.
std::shared_ptr<base::http::Transport> FakeService::Transport() const {
  base::http::TransportOptions o;
  o.proxy = nullptr;
  o.tls.caFile = CaFile().string();
  o.http2 = false;
  return base::http::Transport::New(std::move(o));
}

// This and the accessors below return references into the service; they are valid only as long as
// it lives.
Accounts& FakeService::Accounts() { return impl_->accounts_; }
Sync& FakeService::Sync() { return impl_->sync_; }
Podcasts& FakeService::Podcasts() { return *impl_->podcasts_; }
Releases& FakeService::Releases() { return *impl_->releases_; }
Catalog& FakeService::Catalog() { return *impl_->catalog_; }
Discover& FakeService::Discover() { return *impl_->discover_; }
Analytics& FakeService::Analytics() { return impl_->analytics_; }

// The code is not checked; it applies to "geo.country" answers from now on, and an empty one gives
// null.
void FakeService::SetCountry(std::string code) {
  std::scoped_lock l(impl_->mu_);
  impl_->country_ = std::move(code);
}

// Adds to the end of the endpoint's queue: fault A twice, then B once, gives A, A, B and after
// that ordinary answers. With `times` at 0 or below nothing is queued. A misspelt endpoint is an
// error, so that a fault cannot wait unnoticed for requests that never match.
base::Result<void> FakeService::Fail(std::string_view endpoint, Fault fault, int times) {
  bool known = false;
  for (const Route& r : impl_->routes_) known = known || r.endpoint == endpoint;
  if (!known) return base::Errorf("{}: {}", ErrUnknownEndpoint, base::Q(endpoint));
  std::scoped_lock l(impl_->mu_);
  auto& q = impl_->faults_[std::string(endpoint)];
  for (int i = 0; i < times; ++i) q.push_back(fault);
  return base::Ok();
}

// An empty endpoint counts the faults of all endpoints.
size_t FakeService::PendingFaults(std::string_view endpoint) const {
  std::scoped_lock l(impl_->mu_);
  size_t n = 0;
  for (const auto& [ep, q] : impl_->faults_) {
    if (endpoint.empty() || ep == endpoint) n += q.size();
  }
  return n;
}

// Drops only faults still waiting; an answer already stalled stays held until `Release`.
void FakeService::ClearFaults() {
  std::scoped_lock l(impl_->mu_);
  impl_->faults_.clear();
}

size_t FakeService::Release() { return impl_->server_.ReleaseStalled(); }
base::Result<void> FakeService::WaitForStalls(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->server_.WaitForStalled(n, timeout);
}

// Returns copies in the order recorded, which is the order in which handling finished, not that of
// arrival.
std::vector<Exchange> FakeService::Requests(std::string_view endpoint) const {
  std::scoped_lock l(impl_->mu_);
  std::vector<Exchange> out;
  for (const Exchange& x : impl_->exchanges_) {
    if (endpoint.empty() || x.endpoint == endpoint) out.push_back(x);
  }
  return out;
}

void FakeService::ClearRequests() {
  std::scoped_lock l(impl_->mu_);
  impl_->exchanges_.clear();
}

// Counts everything recorded since the last `ClearRequests`, not just what arrives during the
// call, so requests made before it are not missed. An `n` of 0 succeeds at once.
base::Result<void> FakeService::WaitForRequests(std::string_view endpoint, size_t n,
                                                std::chrono::milliseconds timeout) const {
  std::unique_lock l(impl_->mu_);
  // Reads `exchanges_` and so needs the lock. `wait_for` holds it while testing the condition and
  // gives it up while sleeping, which lets `Record` add entries; it is held again for the message
  // below.
  auto count = [&] {
    return static_cast<size_t>(std::count_if(
        impl_->exchanges_.begin(), impl_->exchanges_.end(),
        [&](const Exchange& x) { return endpoint.empty() || x.endpoint == endpoint; }));
  };
  if (impl_->cv_.wait_for(l, timeout, [&] { return count() >= n; })) return base::Ok();
  return base::Errorf("fakeservice: {} requests of {} arrived within {} ms, want {}", count(),
                      base::Q(endpoint), timeout.count(), n);
}

// Written out by hand so that it can be read without a running service. `Fail` checks names
// against the route table instead, so a route added in `Init` needs its name added here too.
std::vector<std::string> FakeService::Endpoints() {
  return {"status",
          "account.pin",
          "account.verify",
          "account.refresh",
          "account.devices",
          "account.revoke",
          "account.links.create",
          "account.links.pending",
          "account.links.redeem",
          "account.links.state",
          "account.links.decide",
          "account.links.complete",
          "account.email.request",
          "account.email.confirm",
          "account.delete",
          "sync.push",
          "sync.pull",
          "sync.snapshot",
          "sync.snapshotPage",
          "podcasts.search",
          "podcasts.show",
          "podcasts.categories",
          "podcasts.trending",
          "podcasts.browse",
          "podcasts.updates",
          "podcasts.artwork",
          "feeds",
          "media",
          "discover.feed",
          "statistics.guest",
          "analytics",
          "versions",
          "updates.manifest",
          "updates.archive",
          "updates.list",
          "updates.signature",
          "catalog.manifest",
          "catalog.snapshot",
          "geo.country"};
}

}  // namespace sonavel::tools::fakeservice
