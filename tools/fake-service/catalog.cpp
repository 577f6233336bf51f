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

std::vector<catalog::Station> DefaultStations() {
  using catalog::testfix::MakeStation;
  std::vector<catalog::Station> v = catalog::testfix::SmallCatalog();
  struct Extra {
    const char *id, *name, *url, *genre, *country, *lang;
    double popularity;
  };
  const Extra extra[] = {
      {"st_1d", "Delta Pop", "https://d.example/live", "pop", "US", "en", 0.8},
      {"st_1e", "Echo Classical", "https://e.example/live", "classical", "AT", "de", 0.6},
      {"st_1f", "Foxtrot Rock", "https://f.example/live", "rock", "DE", "de", 0.7},
      {"st_1g", "Golf Electronic", "https://g.example/live", "electronic", "GB", "en", 0.75},
      {"st_1h", "Hotel Jazz", "https://h.example/live", "jazz", "US", "en", 0.65},
      {"st_1i", "India Talk", "https://i.example/live", "talk", "FR", "fr", 0.3},
      {"st_1j", "Juliet Country", "https://j.example/live", "country", "US", "en", 0.4},
      {"st_1k", "Kilo Blues", "https://k.example/live", "blues", "GB", "en", 0.45},
      {"st_1l", "Lima Folk", "https://l.example/live", "folk", "RU", "ru", 0.35},
      {"st_1m", "Mike Hip-Hop", "https://m.example/live", "hip-hop", "DE", "de", 0.85},
  };
  for (const Extra& e : extra) {
    catalog::Station s = MakeStation(e.id, e.name, e.url, e.genre);
    s.CountryCode = e.country;
    s.Languages = {e.lang};
    s.Popularity = e.popularity;
    v.push_back(std::move(s));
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
