/*
 * Keeps one current catalog release in memory and serves it. Publish writes the list and the key's
 * seed to a temporary directory, runs the release tool there, reads back the manifest and
 * snapshot, and only then replaces the state that Handle and the getters read. Until the first
 * Publish succeeds, the revision, manifest and snapshot are empty strings. The mutex is not
 * recursive, so a method that holds it must not call another public method that takes it.
 */
#include "tools/fake-service/catalog.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files/files.h"
#include "base/timeutil/timeutil.h"
#include "catalog/stationlist.h"
#include "catalog/test_fixtures.h"
#include "testing/temp_dir.h"
#include "tools/catalogsnap/catalogsnap.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

using testing::Request;
using testing::Response;

struct Catalog::State {
  catalog::testfix::TestKey key;
  std::string list;  // the station list, in the built-in list's CSV form
  std::optional<bool> analytics;
  // Counts successful publishes only; a failed one leaves it alone, so the next attempt uses the
  // same number.
  int serial = 0;
  std::string revision, manifest, snapshot;
};

namespace {

constexpr std::string_view kHeader =
    "id,name,genre,city,taglines,names,tags,streams,homepage,logo,languages,country,geo,"
    "popularity\n";

// A few stations of different genres, countries and languages (those of the
// catalog tests' small catalog first), then five in each of eight genres
// over five countries, so that country and genre shelves can fill.
std::string DefaultList() {
  std::string list(kHeader);
  auto row = [&](std::string_view id, std::string_view name, std::string_view genre,
                 std::string_view url, std::string_view lang, std::string_view country,
                 double popularity) {
    // The fields follow kHeader's order, with city, taglines, names, tags, homepage, logo and geo
    // left blank. Nothing is quoted, so a comma in any argument would shift the columns after it.
    list += fmt::format("{},{},{},,,,,|{}||MP3|128,,,{},{},,{}\n", id, name, genre, url, lang,
                        country, popularity);
  };
  row("st_1a", "Alpha Jazz", "jazz", "https://a.example/live", "de", "DE", 0.5);
  row("st_1b", "Beta Rock", "rock", "https://b.example/live.m3u8", "fr", "FR", 0.9);
  row("st_1c", "Gamma News", "news", "http://c.example/stream", "en", "DE", 0.1);
  const char* genres[] = {"news", "talk",       "sports", "pop",
                          "rock", "electronic", "jazz",   "classical"};
  struct Place {
    const char *country, *lang;
  };
  const Place places[] = {{"DE", "de"}, {"US", "en"}, {"FR", "fr"}, {"GB", "en"}, {"AT", "de"}};
  int n = 0;
  for (const char* genre : genres) {
    for (const Place& p : places) {
      // The number runs on over all genres and so keeps the IDs unique: "st_news1" to "st_news5",
      // then "st_talk6"; a genre shorter than four letters stays whole, as in "st_pop16". Without
      // its "st_" the ID also names the stream's host.
      const std::string id = fmt::format("st_{}{}", std::string(genre).substr(0, 4), ++n);
      row(id, fmt::format("{} {} {}", p.country, genre, n), genre,
          fmt::format("https://{}.example/live", id.substr(3)), p.lang, p.country, 0.2 + 0.015 * n);
    }
  }
  return list;
}

}  // namespace

Catalog::Catalog(base::Clock& clock, std::string origin)
    : clock_(clock), origin_(std::move(origin)), s_(std::make_unique<State>()) {
  s_->list = DefaultList();
}

Catalog::~Catalog() = default;

base::Result<void> Catalog::Publish(std::optional<std::string> stationList) {
  std::scoped_lock l(mu_);
  State& s = *s_;
  // Held apart from s.list until the release is made, so that a list the tool refuses does not
  // become the default of a later Publish.
  const std::string list = stationList ? std::move(*stationList) : s.list;
  // Rounding down to whole seconds never dates a release after the clock that made it.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  const auto t = std::chrono::time_point_cast<std::chrono::nanoseconds>(now);
  // The number does not start again with a new day: after "2026-03-01.1", a publish on the next
  // day gives "2026-03-02.2".
  const std::string revision =
      fmt::format("{}.{}", base::timeutil::FormatDay(base::timeutil::DayOf(t)), s.serial + 1);
  // The release tool itself builds, signs and checks the release.
  testing::TempDir work;
  catalogsnap::Options o;
  o.list = work.Write("stations.csv", list);
  o.keyFile = work.Write("seed.b64", base::Base64Encode(s.key.Seed()) + "\n");
  o.revision = revision;
  o.createdAt = base::timeutil::FormatRFC3339(t);
  o.expiresAt = base::timeutil::FormatRFC3339(t + std::chrono::days(30));
  o.url = fmt::format("{}/v1/catalog/snapshots/{}.db.zst", origin_, revision);
  o.keyID = s.key.id;
  o.out = work / "dist";
  o.analyticsEnabled = s.analytics;
  SONAVEL_RETURN_IF_ERROR(catalogsnap::Run(o));
  SONAVEL_ASSIGN_OR_RETURN(std::string manifest,
                           base::files::ReadFile(o.out / "manifest.json", 1 << 20));
  SONAVEL_ASSIGN_OR_RETURN(std::string snapshot,
                           base::files::ReadFile(o.out / (revision + ".db.zst"), 256 << 20));
  // Reached only when the tool and both reads succeeded; an earlier error returns with the former
  // release still served whole. All fields change under one lock, so no reader sees a
  // half-replaced state.
  ++s.serial;
  s.list = list;
  s.revision = revision;
  s.manifest = std::move(manifest);
  s.snapshot = std::move(snapshot);
  return base::Ok();
}

void Catalog::SetAnalytics(std::optional<bool> enabled) {
  std::scoped_lock l(mu_);
  s_->analytics = enabled;
}

std::string Catalog::StationList() const {
  std::scoped_lock l(mu_);
  return s_->list;
}
std::vector<catalog::Station> Catalog::Stations() const {
  std::scoped_lock l(mu_);
  // A list that does not parse gives an empty vector, not an error.
  return catalog::Parse(s_->list).value_or(std::vector<catalog::Station>{});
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
  // The ring has to admit test keys, since this key's ID begins with "test-"; the key is added for
  // the manifest purpose only.
  catalog::Keyring ring = catalog::NewKeyring(true);
  (void)ring.Add(catalog::kManifestPurpose, s_->key.id, s_->key.pair.publicKey);
  return ring;
}

Response Catalog::Handle(std::string_view endpoint, const Request& req) {
  std::scoped_lock l(mu_);
  if (endpoint == "catalog.manifest") return internal::Json(200, s_->manifest);
  // Only the current revision has a snapshot here: once a new one is published, the former path
  // answers 404.
  if (req.path == "/v1/catalog/snapshots/" + s_->revision + ".db.zst") {
    return Response::Ranged(req, s_->snapshot, "application/zstd");
  }
  return Response::Text(404, "not found\n");
}

// Handle takes and releases the mutex itself, so this method must not hold it. The edit is made in
// the response alone, and the stored manifest stays as signed.
Response Catalog::WrongSignature(const Request& req) {
  Response r = Handle("catalog.manifest", req);
  // Another valid-looking signature: the first byte of the signature changed.
  std::string& doc = r.parts.front().data;
  const std::string mark = "\"sig\":\"";
  size_t at = doc.find(mark);
  if (at == std::string::npos) return r;
  at += mark.size();
  size_t end = doc.find('"', at);
  // The text between the quotes is decoded before the change and encoded again after it, so the
  // result is still well-formed Base64 of the same length and fails at verification, not at
  // decoding.
  auto sig = base::Base64Decode(std::string_view(doc).substr(at, end - at));
  if (!sig || sig->empty()) return r;
  (*sig)[0] ^= 0x01;
  doc.replace(at, end - at, base::Base64Encode(std::span<const uint8_t>(*sig)));
  return r;
}

}  // namespace sonavel::tools::fakeservice
