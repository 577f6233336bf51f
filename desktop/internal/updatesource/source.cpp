/*
 * Vets an update before the framework's updater sees it and streams the archive through a running
 * check. Manifest runs check under a deadline: it fetches the manifest and the signed checksum
 * list, compares versions, and keeps address, digest and size in checked_ if the release is newer
 * than the running one. Open serves only that address and wraps the response in verifyBody, which
 * counts and hashes the bytes as they pass. A successful Manifest therefore has to come before
 * Open. Failures go to refused, and bad settings are found once, by the constructor, and kept in
 * err_.
 */
#include "updatesource/source.h"

#include <algorithm>
#include <cstring>
#include <span>

#include <fmt/format.h>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/url/url.h"
#include "buildinfo/buildinfo.h"
#include "contracts/flakeid/generator.h"
#include "contracts/release/release.h"
#include "updatesource/internal.h"

namespace sonavel::updatesource {
namespace {

namespace release = contracts::release;
using namespace std::chrono_literals;

constexpr int64_t kMaxManifest = 1048576;
constexpr int64_t kMaxList = 65536;
constexpr int64_t kMaxSignature = 64;

std::vector<base::Duration> DefaultWaits() { return {1s, 3s}; }

// An HTTPS base address ending in "/".
base::Result<base::url::URL> httpsBase(std::string_view text) {
  auto u = base::url::Parse(text);
  if (!u) return u.error();
  if (u->scheme != "https") return ErrNotHTTPS;
  if (u->host.empty()) return base::Error::New("no host");
  if (u->user || !u->rawQuery.empty() || u->forceQuery || !u->fragment.empty() ||
      !u->rawFragment.empty()) {
    return ErrURLParts;
  }
  if (!u->path.ends_with('/')) return base::Error::New("the base does not end with a slash");
  return *u;
}

base::Error BadConfig(const std::string& detail) {
  return base::Errorf("{}: {}", ErrBadConfig, detail);
}

// A readable stream over bytes held in memory; closing it does nothing.
class bytesStream final : public base::io::ReadCloser {
 public:
  explicit bytesStream(std::string data) : data_(std::move(data)) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override {
    // The end is reported by a read of its own: five bytes read through a four-byte buffer come as
    // 4, then 1, then 0 with EOF. An empty buffer gets 0 and no error, even at the end.
    if (buf.empty()) return {0, {}};
    if (off_ >= data_.size()) return {0, base::io::EOFError()};
    const size_t n = std::min(buf.size(), data_.size() - off_);
    std::memcpy(buf.data(), data_.data() + off_, n);
    off_ += n;
    return {n, {}};
  }
  base::Error Close() override { return {}; }

 private:
  std::string data_;
  size_t off_ = 0;
};

// The archive checked while it streams: never more than `size` bytes are
// passed on, and the end is accepted only at exactly `size` bytes whose
// SHA-256 is the listed one.
class verifyBody final : public base::io::ReadCloser {
 public:
  verifyBody(Stream rc, int64_t size, std::string want, std::function<void(base::Error)> onErr)
      : rc_(std::move(rc)), size_(size), want_(std::move(want)), onErr_(std::move(onErr)) {}

  base::io::ReadResult Read(std::span<std::byte> buf) override {
    // Once err_ is set the inner stream is not read again, and onErr_ cannot run a second time.
    if (err_) return {0, err_};
    if (buf.empty()) return {0, {}};
    // n_ never passes size_. Asking for one byte beyond what remains exposes a body that is too
    // long: with a size of 300000 and all of it passed on, the next read asks for one byte;
    // getting it means ErrWrongSize, getting the end leads to finish.
    const int64_t remaining = size_ - n_;
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), remaining + 1));
    base::io::ReadResult r = rc_->Read(buf.first(want));
    // The surplus byte may already lie in buf, but the returned count stops at `remaining`, so it
    // is neither hashed nor reported to the reader.
    if (static_cast<int64_t>(r.n) > remaining) {
      const size_t pass = static_cast<size_t>(remaining);
      h_.Update(std::span(reinterpret_cast<const uint8_t*>(buf.data()), pass));
      n_ += remaining;
      return fail(pass, ErrWrongSize);
    }
    h_.Update(std::span(reinterpret_cast<const uint8_t*>(buf.data()), r.n));
    n_ += static_cast<int64_t>(r.n);
    // The last bytes may arrive together with the end or an error, so they are hashed and counted
    // before r.err is looked at.
    if (base::io::IsEOF(r.err)) return finish(r.n);
    if (r.err) return fail(r.n, r.err);
    return {r.n, {}};
  }

  base::Error Close() override { return rc_->Close(); }

 private:
  // Length comes before digest: a short body is ErrWrongSize, and only a body of the right length
  // gets a digest verdict. On success the end itself is stored in err_, so further reads return
  // EOF without finishing the hash twice.
  base::io::ReadResult finish(size_t n) {
    if (n_ != size_) return fail(n, ErrWrongSize);
    const base::crypto::Sha256Digest sum = h_.Finish();
    if (auto ok = release::CheckDigest(want_, sum); !ok) return fail(n, ok.error());
    err_ = base::io::EOFError();
    return {n, err_};
  }
  base::io::ReadResult fail(size_t n, base::Error e) {
    err_ = e;
    if (onErr_) onErr_(e);
    return {n, std::move(e)};
  }

  Stream rc_;
  const int64_t size_;
  const std::string want_;
  const std::function<void(base::Error)> onErr_;
  base::crypto::Sha256Hasher h_;
  int64_t n_ = 0;
  base::Error err_;  // sticky: the failure, or the clean end
};

}  // namespace

// An empty target means goos-goarch, so "linux" and "amd64" give "linux-amd64". The list of
// platforms is searched first, which is why an unlisted name is reported as unknown and not as a
// mismatch. "darwin-universal" is the one target that need not equal the native name: it fits goos
// "darwin" with whatever goarch.
base::Result<std::string> resolveTarget(std::string_view target, std::string_view goos,
                                        std::string_view goarch) {
  const std::string native = std::string(goos) + "-" + std::string(goarch);
  std::string t = target.empty() ? native : std::string(target);
  if (std::find(release::kPlatforms.begin(), release::kPlatforms.end(), t) ==
      release::kPlatforms.end()) {
    return base::Error::New(fmt::format("unknown update target {}", base::Q(t)));
  }
  if (t == "darwin-universal") {
    if (goos != "darwin") {
      return base::Error::New(fmt::format("target {} does not run on {}", base::Q(t), goos));
    }
  } else if (t != native) {
    return base::Error::New(
        fmt::format("target {} does not match {}-{}", base::Q(t), goos, goarch));
  }
  return t;
}

std::shared_ptr<Source> Source::New(Config cfg) {
  return std::shared_ptr<Source>(new Source(std::move(cfg)));
}

// The settings are checked in order and the first failure wins. Each failure returns before fetch_
// is made, so Manifest and Open must test err_ before they touch fetch_. clock_ is read from cfg_,
// as the parameter has been moved from; that needs cfg_ to be declared before clock_.
Source::Source(Config cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.clock ? *cfg_.clock : base::SystemClock()) {
  Config& c = cfg_;
  // goarch is replaced along with goos: a goarch given without a goos gives way to "amd64".
  if (c.goos.empty()) {
    c.goos = "linux";
    c.goarch = "amd64";
  }
  if (c.headerTimeout <= 0s) c.headerTimeout = 30s;
  if (c.stallTimeout <= 0s) c.stallTimeout = 60s;
  if (c.retryWaits.empty()) c.retryWaits = DefaultWaits();
  if (c.checkTimeout <= 0s) c.checkTimeout = 120s;
  if (c.minSpeed <= 0) c.minSpeed = 8192;
  if (c.speedWindow <= 0s) c.speedWindow = 120s;
  auto feed = httpsBase(c.feedBase);
  if (!feed) {
    err_ = BadConfig("feed: " + feed.error().Text());
    return;
  }
  auto site = httpsBase(c.siteBase);
  if (!site) {
    err_ = BadConfig("site: " + site.error().Text());
    return;
  }
  feedHost_ = feed->host;
  siteHost_ = site->host;
  if (c.key.size() != 32) {
    err_ = BadConfig("the checksum key is not an Ed25519 public key");
    return;
  }
  if (!c.transport) {
    err_ = BadConfig("no transport");
    return;
  }
  if (!c.current || !c.latest) {
    err_ = BadConfig("no version source");
    return;
  }
  auto target = resolveTarget(c.target, c.goos, c.goarch);
  if (!target) {
    err_ = BadConfig(target.error().Text());
    return;
  }
  // The resolved name replaces an empty target, since check builds the manifest's name from it.
  c.target = *target;
  fetch_ = std::make_unique<fetcher>(c.transport, clock_,
                                     fetcherSettings{.headerTimeout = c.headerTimeout,
                                                     .stallTimeout = c.stallTimeout,
                                                     .retryWaits = c.retryWaits,
                                                     .minSpeed = c.minSpeed,
                                                     .speedWindow = c.speedWindow,
                                                     .onWait = c.onRetryWait});
}

void Source::setChecked(std::optional<pair> p) {
  std::scoped_lock lock(mu_);
  checked_ = std::move(p);
}

std::optional<Source::pair> Source::getChecked() const {
  std::scoped_lock lock(mu_);
  return checked_;
}

base::Result<Stream> Source::Manifest(const base::Context& ctx, bool /*prerelease*/) {
  // The source serves the one release line of its feed, whatever is asked.
  setChecked(std::nullopt);
  if (err_) {
    refused("", err_);
    return err_;
  }
  auto [cctx, cancel] = base::WithTimeout(ctx, clock_, cfg_.checkTimeout);
  base::Result<std::string> manifest = check(cctx);
  // True only when the source's own deadline ended the check, not the caller's context. It is read
  // before cancel(), which ends cctx as well.
  const bool expired =
      !ctx.Done() && cctx.Done() && base::Is(cctx.Err(), base::ErrDeadlineExceeded);
  cancel();
  if (!manifest) {
    base::Error err = manifest.error();
    if (expired) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.checkTimeout).count();
      // Only the text of the inner error is kept, so base::Is no longer finds, say,
      // ErrAPIUnavailable in it, and the refusal is classed as a check timeout whichever step was
      // under way.
      err = base::Errorf("{} ({}): {}", ErrCheckTimeout, contracts::flakeid::DurationText(ms),
                         err.Text());
    }
    refused("", err);
    return err;
  }
  return Stream(std::make_unique<bytesStream>(std::move(*manifest)));
}

// The order follows what each step needs. The manifest's version forms the list's address, so
// "1.5.0" leads to siteBase + "1.5.0/UPDATE-SHA256SUMS"; the list's signature must hold before the
// list judges the manifest; the version API is asked once the release files agree. Fetch errors
// are marked x1 or x3 for the refusal code, while contract and version errors go back unmarked.
base::Result<std::string> Source::check(const base::Context& ctx) {
  const std::string manifestURL = cfg_.feedBase + release::ManifestName(cfg_.target);
  auto manifestBytes = fetch_->bytes(ctx, manifestURL, feedHost_, kMaxManifest);
  if (!manifestBytes) return stepError("x1", manifestBytes.error());
  SONAVEL_ASSIGN_OR_RETURN(release::UpdateManifest m, release::ParseUpdateManifest(*manifestBytes));

  const std::string listURL = cfg_.siteBase + m.Version + "/UPDATE-SHA256SUMS";
  auto list = fetch_->bytes(ctx, listURL, siteHost_, kMaxList);
  if (!list) return stepError("x3", list.error());
  auto sig = fetch_->bytes(ctx, listURL + ".sig", siteHost_, kMaxSignature);
  if (!sig) return stepError("x3", sig.error());

  SONAVEL_ASSIGN_OR_RETURN(
      release::UpdateList verified,
      release::VerifyUpdateList(cfg_.key, m.Version, *list, base::AsBytes(std::string_view(*sig))));
  SONAVEL_ASSIGN_OR_RETURN(std::string digest,
                           verified.CheckManifest(cfg_.feedBase, cfg_.target, m));
  SONAVEL_RETURN_IF_ERROR(verified.CheckManifestBytes(cfg_.target, *manifestBytes));
  SONAVEL_RETURN_IF_ERROR(checkLatest(ctx, m.Version));
  SONAVEL_ASSIGN_OR_RETURN(bool newer, newerThanRunning(m.Version));
  // An update that is not newer is shown to the updater but leaves nothing
  // to download: Open refuses a downgrade or a reinstall.
  if (newer) setChecked(pair{m.URL, digest, m.Size});
  // The pair is stored after the last step that can fail, so a failed check leaves nothing for
  // Open. The caller gets the fetched bytes themselves, not a form rebuilt from the parsed
  // manifest.
  return std::move(*manifestBytes);
}

base::Result<void> Source::checkLatest(const base::Context& ctx, const std::string& version) {
  auto latest = cfg_.latest(ctx);
  if (!latest) return base::Errorf("{}: {}", ErrAPIUnavailable, latest.error());
  auto l = versioncheck::ParseVersion(*latest);
  if (!l) return base::Errorf("{}: {}", ErrLatestInvalid, base::Q(*latest));
  auto v = versioncheck::ParseVersion(version);
  if (!v) return base::Errorf("{}: manifest {}", ErrVersionInvalid, base::Q(version));
  // Equality is what remains when neither version is less than the other. A manifest of 1.4.0
  // passes both tests with latest 1.4.0, fails this one with 1.3.9 and the next one with 1.4.1.
  if (l->Less(*v)) {
    return base::Errorf("{}: manifest {}, latest {}", ErrAboveLatest, version, *latest);
  }
  if (v->Less(*l)) {
    return base::Errorf("{}: manifest {}, latest {}", ErrBelowLatest, version, *latest);
  }
  return base::Ok();
}

base::Result<bool> Source::newerThanRunning(const std::string& version) {
  // The running version is asked for at each check, not kept from construction. Equal versions
  // give false.
  const std::string running = cfg_.current();
  auto r = versioncheck::ParseVersion(running);
  if (!r) return base::Errorf("{}: running {}", ErrVersionInvalid, base::Q(running));
  auto v = versioncheck::ParseVersion(version);
  if (!v) return base::Errorf("{}: manifest {}", ErrVersionInvalid, base::Q(version));
  return r->Less(*v);
}

base::Result<Stream> Source::Open(const base::Context& ctx, std::string_view url) {
  if (err_) {
    refused("x5", err_);
    return err_;
  }
  // Working on a copy of the pair keeps a Manifest running at the same time from changing the size
  // and digest that this download is held to.
  std::optional<pair> p = getChecked();
  if (!p || p->url != url) {
    refused("x5", ErrNotVetted);
    return ErrNotVetted;
  }
  auto resp = fetch_->open(ctx, url, feedHost_, true);
  if (!resp) {
    refused("x5", resp.error());
    return resp.error();
  }
  // A negative length means that none was announced, as with a chunked body; the size is then left
  // to verifyBody.
  if (resp->length >= 0 && resp->length != p->size) {
    (void)resp->body->Close();
    base::Error err =
        base::Errorf("{}: Content-Length {}, manifest {}", ErrWrongSize, resp->length, p->size);
    refused("x5", err);
    return err;
  }
  // The stream may outlive the source, and the weak pointer keeps it from prolonging the source's
  // life. Once the source is gone, a failed read still returns its error but is no longer counted.
  std::weak_ptr<Source> self = weak_from_this();
  return Stream(std::make_unique<verifyBody>(std::move(resp->body), p->size, p->digest,
                                             [self](base::Error e) {
                                               if (auto s = self.lock()) s->refused("x5", e);
                                             }));
}

// With waits of 1 s and 3 s there are at most three requests: when i is 2 no wait is left and the
// last error is returned. The clock is captured by reference and has to outlive the returned
// function.
LatestFunc latestFromClient(versioncheck::Client client, std::vector<base::Duration> waits,
                            base::Clock& clock) {
  return [client = std::move(client), waits = std::move(waits),
          &clock](const base::Context& ctx) -> base::Result<std::string> {
    for (size_t i = 0;; ++i) {
      versioncheck::Result r = client.Check(ctx, "0.0.0");
      if (!r.Error) return r.LatestVersion;
      const int status = versioncheck::HTTPStatus(r.Error);
      const bool retryable =
          versioncheck::IsNetworkError(r.Error) || status == 429 || status >= 500;
      if (!retryable || ctx.Done() || i >= waits.size()) return r.Error;
      if (auto slept = base::Sleep(ctx, clock, waits[i]); !slept) return slept.error();
    }
  };
}

std::shared_ptr<Source> Production(std::function<std::string()> current,
                                   std::shared_ptr<base::http::RoundTripper> transport) {
  auto target = resolveTarget("linux-amd64", "linux", "amd64");
  Config c{.feedBase = std::string(buildinfo::kUpdateFeedBase),
           .siteBase = std::string(buildinfo::kUpdateSiteBase),
           .target = target ? *target : "",
           .goos = "linux",
           .goarch = "amd64",
           .current = std::move(current),
           .transport = transport,
           .headerTimeout = 30s,
           .stallTimeout = 60s,
           .retryWaits = DefaultWaits(),
           .checkTimeout = 120s,
           .minSpeed = 8192,
           .speedWindow = 120s};
  // A key that does not decode leaves c.key empty, which the constructor reports as a
  // configuration error.
  if (auto key = base::Base64Decode(buildinfo::kUpdateChecksumKey, base::kBase64Std.Strict())) {
    c.key.assign(key->begin(), key->end());
  }
  // Without a transport, `latest` stays empty too; the constructor tests the transport first, so
  // that is the setting it names.
  if (transport) {
    c.latest = latestFromClient(
        versioncheck::NewClient(
            transport, "framework-updater",
            std::string(buildinfo::kServiceOrigin) + std::string(versioncheck::kPath), "linux"),
        DefaultWaits());
  }
  auto src = Source::New(std::move(c));
  // err_ is written before src is handed out, while no other thread can be reading it. An error
  // already found by the constructor is kept.
  if (!target && !src->err_) src->err_ = BadConfig(target.error().Text());
  return src;
}

}  // namespace sonavel::updatesource
