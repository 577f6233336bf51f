// The update source: what the framework's self-updater is given instead of
// a plain update feed. Before the updater sees a manifest, the source
// proves it; when the updater asks for the archive, the source serves only
// the archive it has just vetted and verifies it while it streams.
//
//   auto src = updatesource::Production([] { return app::Version(); }, gatedTransport);
//   updater->SetSource(src);
//   // the updater, when it checks:
//   SONAVEL_ASSIGN_OR_RETURN(Stream m, src->Manifest(ctx, false));
//   // ... and when it installs, with the manifest's "url":
//   SONAVEL_ASSIGN_OR_RETURN(Stream a, src->Open(ctx, url));   // read to its end
//
// Manifest fetches "update-<target>.json" from the feed, the release's
// "UPDATE-SHA256SUMS" and its ".sig" from the release site, verifies the
// list's signature with the checksum key, checks that the manifest and its
// archive are listed (release contract, rules UL1–UL5 and UM1–UM7), and that
// the manifest's version is exactly the latest the version API publishes;
// all within 120 s. Only a release newer than the running version leaves a
// vetted archive behind: Open refuses every other address, and so every
// release that is not newer (a downgrade or a reinstall). The archive is
// checked against the manifest's size (its announced length, then every
// byte) and, at its end, against the listed SHA-256; a stream that fails
// keeps failing.
//
// Every refusal is counted per code (Refusals) and reported as one
// diagnostic "error" event of component "update.source" that carries the
// code and no address or error text: x1.* the manifest fetch, x2.* the
// version comparison, x3.* the checksum list fetch, x5.* the archive,
// x6.* anything else, "config" the settings, and the release rule itself
// (UL1…UM7) for a release-contract failure. A cancelled caller counts
// nothing.
//
// Threads: Manifest, Open and Refusals from any task. The vetted archive
// and the counts have a mutex each, never held together nor during
// traffic or an event. A stream belongs to one reader.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "diag/event.h"
#include "framework/updater/updater.h"
#include "updatesource/fetcher.h"
#include "versioncheck/versioncheck.h"

namespace sonavel::updatesource {

inline const base::ErrorId ErrBadConfig{"updatesource: bad configuration"};
inline const base::ErrorId ErrCheckTimeout{
    "updatesource: the check took longer than its total deadline"};
inline const base::ErrorId ErrAPIUnavailable{
    "updatesource: the version list of the API is not available"};
inline const base::ErrorId ErrLatestInvalid{
    "updatesource: the latest published version is not valid"};
inline const base::ErrorId ErrVersionInvalid{"updatesource: a version is not valid"};
inline const base::ErrorId ErrAboveLatest{
    "updatesource: the manifest version is above the latest published version"};
inline const base::ErrorId ErrBelowLatest{
    "updatesource: the manifest version is below the latest published version"};
inline const base::ErrorId ErrNotVetted{"updatesource: the URL is not the checked archive"};
inline const base::ErrorId ErrWrongSize{
    "updatesource: the archive size differs from the manifest size"};

// The latest published version, from the version API.
using LatestFunc = std::function<base::Result<std::string>(const base::Context&)>;

// The settings of a source; zero values take the defaults in brackets.
struct Config {
  std::string feedBase;  // HTTPS, ending in "/": manifests and archives
  std::string siteBase;  // HTTPS, ending in "/": checksum lists
  std::string target;    // an update target [goos "-" goarch]
  std::string goos;      // ["linux"] with goarch ["amd64"] when goos is empty
  std::string goarch;
  std::vector<uint8_t> key;              // the checksum key: Ed25519, 32 bytes
  std::function<std::string()> current;  // the running version
  LatestFunc latest;                     // the latest published version
  std::shared_ptr<base::http::RoundTripper> transport;
  base::Duration headerTimeout{0};         // [30 s]
  base::Duration stallTimeout{0};          // [60 s]
  std::vector<base::Duration> retryWaits;  // [1 s, 3 s]
  base::Duration checkTimeout{0};          // [120 s]
  int64_t minSpeed = 0;                    // [8192 bytes per second]
  base::Duration speedWindow{0};           // [120 s]
  std::function<void(diag::Event)> emit;   // [diag::Emit]

  // ---- test seams ----
  base::Clock* clock = nullptr;                     // [the system clock]
  std::function<void(base::Duration)> onRetryWait;  // told each fetch retry wait
};

// The release tooling's update targets.
base::Result<std::string> resolveTarget(std::string_view target, std::string_view goos,
                                        std::string_view goarch);

// A refusal's code, whether it is a matter of the network or the service
// (worth trying again later), and whether it is counted at all.
struct Classified {
  std::string code;
  bool network = false;
  bool counted = false;
};
// `step` is the caller's ("", "x5"); a step marked inside the error wins.
Classified classify(std::string_view step, const base::Error& err);

class Source final : public framework::updater::UpdateSource,
                     public std::enable_shared_from_this<Source> {
 public:
  // A source over `cfg`. Never fails: bad settings make every Manifest and
  // Open fail with ErrBadConfig (": " and the detail), counted as "config".
  static std::shared_ptr<Source> New(Config cfg);

  // The proven manifest, exactly as fetched. Forgets the previous vetting
  // first. Errors (each counted): release-contract errors as they are,
  // fetch errors (fetcher.h) as they are, ErrAPIUnavailable wrapping the
  // version API's error, ErrLatestInvalid, ErrVersionInvalid,
  // ErrAboveLatest, ErrBelowLatest, ErrCheckTimeout, ErrBadConfig.
  base::Result<Stream> Manifest(const base::Context& ctx, bool prerelease) override;

  // The vetted archive at exactly `url`, verified as it is read: its reads
  // fail with ErrWrongSize past or short of the manifest's size, with the
  // release contract's UM6 at its end when the digest differs, or with the
  // fetcher's watchdog errors. Errors of Open itself: ErrNotVetted (no
  // request is made), ErrWrongSize for an announced length other than the
  // size, the fetch errors, ErrBadConfig.
  base::Result<Stream> Open(const base::Context& ctx, std::string_view url) override;

  // A copy of the refusal counts by code; empty before the first.
  std::map<std::string, uint64_t> Refusals() const;

 private:
  struct pair {
    std::string url;
    std::string digest;
    int64_t size = 0;
  };

  friend std::shared_ptr<Source> Production(std::function<std::string()> current,
                                            std::shared_ptr<base::http::RoundTripper> transport);
  explicit Source(Config cfg);
  base::Result<std::string> check(const base::Context& ctx);
  base::Result<void> checkLatest(const base::Context& ctx, const std::string& version);
  base::Result<bool> newerThanRunning(const std::string& version);
  void setChecked(std::optional<pair> p);
  std::optional<pair> getChecked() const;
  void refused(std::string_view step, const base::Error& err);

  Config cfg_;       // immutable after construction, defaults filled
  base::Error err_;  // the configuration error; immutable
  base::Clock& clock_;
  std::string feedHost_;  // immutable
  std::string siteHost_;  // immutable
  std::unique_ptr<fetcher> fetch_;

  mutable std::mutex mu_;
  std::optional<pair> checked_;  // guarded by mu_
  mutable std::mutex cmu_;
  std::map<std::string, uint64_t> counts_;  // guarded by cmu_
};

// The production source for linux-amd64 over the build's feed, release
// site and checksum key, with `current` as the running version; with a
// transport, the latest version comes from the version API at the build's
// service origin through it. Never null.
std::shared_ptr<Source> Production(std::function<std::string()> current,
                                   std::shared_ptr<base::http::RoundTripper> transport);

// The latest published version from `client` (asked with the running
// version "0.0.0"), tried again after each of `waits` (on `clock`) while
// the failure is a network error or a 429 or 5xx answer.
LatestFunc latestFromClient(versioncheck::Client client, std::vector<base::Duration> waits,
                            base::Clock& clock = base::SystemClock());

}  // namespace sonavel::updatesource
