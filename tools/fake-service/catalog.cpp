#include "tools/fake-service/catalog.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/timeutil/timeutil.h"
#include "catalog/publish.h"
#include "catalog/test_fixtures.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

using testing::Request;
using testing::Response;

struct Catalog::State {
  catalog::testfix::TestKey key;
  std::vector<catalog::Station> stations;
  std::optional<bool> analytics;
  int serial = 0;
  std::string revision, manifest, snapshot;
};

namespace {

// The three stations of the catalog tests' small catalog, then five
// stations in each of eight genres spread over five countries, so that
// country and genre shelves can fill.
std::vector<catalog::Station> DefaultStations() {
  std::vector<catalog::Station> v = catalog::testfix::SmallCatalog();
  const char* genres[] = {"news", "talk",       "sports", "pop",
                          "rock", "electronic", "jazz",   "classical"};
  struct Place {
    const char *country, *lang;
  };
  const Place places[] = {{"DE", "de"}, {"US", "en"}, {"FR", "fr"}, {"GB", "en"}, {"AT", "de"}};
  int n = 0;
  for (const char* genre : genres) {
    for (const Place& p : places) {
      const std::string id = fmt::format("st_{}{}", std::string(genre).substr(0, 4), ++n);
      catalog::Station s = catalog::testfix::MakeStation(
          id, fmt::format("{} {} {}", p.country, genre, n),
          fmt::format("https://{}.example/live", id.substr(3)), genre);
      s.CountryCode = p.country;
      s.Languages = {p.lang};
      s.Popularity = 0.2 + 0.015 * n;
      v.push_back(std::move(s));
    }
  }
  return v;
}

}  // namespace

Catalog::Catalog(base::Clock& clock, std::string origin)
    : clock_(clock), origin_(std::move(origin)), s_(std::make_unique<State>()) {
  s_->stations = DefaultStations();
}

Catalog::~Catalog() = default;

base::Result<void> Catalog::Publish(std::optional<std::vector<catalog::Station>> stations) {
  std::scoped_lock l(mu_);
  State& s = *s_;
  if (stations) s.stations = std::move(*stations);
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  const std::string revision =
      fmt::format("{}.{}", base::timeutil::FormatDay(base::timeutil::DayOf(t)), ++s.serial);
  catalog::PublishOptions o;
  o.Revision = revision;
  o.CreatedAt = base::timeutil::FormatRFC3339(t);
  o.ExpiresAt = base::timeutil::FormatRFC3339(t + std::chrono::days(30));
  o.SnapshotURL = fmt::format("{}/v1/catalog/snapshots/{}.db.zst", origin_, revision);
  o.AnalyticsEnabled = s.analytics;
  o.KeyID = s.key.id;
  o.ZstdLevel = 3;
  testing::TempDir work;
  SONAVEL_ASSIGN_OR_RETURN(catalog::Release r,
                           catalog::BuildRelease(s.stations, o, s.key.Seed(), work.Path()));
  s.revision = revision;
  s.manifest = std::move(r.Manifest);
  s.snapshot = std::move(r.Snapshot);
  return base::Ok();
}

void Catalog::SetAnalytics(std::optional<bool> enabled) {
  std::scoped_lock l(mu_);
  s_->analytics = enabled;
}

std::vector<catalog::Station> Catalog::Stations() const {
  std::scoped_lock l(mu_);
  return s_->stations;
}
std::string Catalog::Revision() const {
  std::scoped_lock l(mu_);
  return s_->revision;
}
std::string Catalog::ManifestURL() const { return origin_ + "/v1/catalog/manifest"; }
std::string Catalog::Manifest() const {
  std::scoped_lock l(mu_);
  return s_->manifest;
}
std::string Catalog::Snapshot() const {
  std::scoped_lock l(mu_);
  return s_->snapshot;
}
std::string Catalog::KeyID() const {
  std::scoped_lock l(mu_);
  return s_->key.id;
}
std::vector<uint8_t> Catalog::PublicKey() const {
  std::scoped_lock l(mu_);
  return {s_->key.pair.publicKey.begin(), s_->key.pair.publicKey.end()};
}
catalog::Keyring Catalog::Keyring() const {
  std::scoped_lock l(mu_);
  catalog::Keyring ring = catalog::NewKeyring(true);
  (void)ring.Add(catalog::kManifestPurpose, s_->key.id, s_->key.pair.publicKey);
  return ring;
}

Response Catalog::Handle(std::string_view endpoint, const Request& req) {
  std::scoped_lock l(mu_);
  if (endpoint == "catalog.manifest") return internal::Json(200, s_->manifest);
  if (req.path == "/v1/catalog/snapshots/" + s_->revision + ".db.zst") {
    return Response::Ranged(req, s_->snapshot, "application/zstd");
  }
  return Response::Text(404, "not found\n");
}

Response Catalog::WrongSignature(const Request& req) {
  Response r = Handle("catalog.manifest", req);
  // Another valid-looking signature: the first byte of the signature changed.
  std::string& doc = r.parts.front().data;
  const std::string mark = "\"sig\":\"";
  size_t at = doc.find(mark);
  if (at == std::string::npos) return r;
  at += mark.size();
  size_t end = doc.find('"', at);
  auto sig = base::Base64Decode(std::string_view(doc).substr(at, end - at));
  if (!sig || sig->empty()) return r;
  (*sig)[0] ^= 0x01;
  doc.replace(at, end - at, base::Base64Encode(std::span<const uint8_t>(*sig)));
  return r;
}

}  // namespace sonavel::tools::fakeservice
