// Fixtures shared by the catalog's tests: stations, snapshot files built
// with the real builder (and changed with plain SQL to break one rule), and
// a test signing key.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/sqlite/sqlite.h"
#include "catalog/manifest.h"
#include "catalog/seed.h"
#include "catalog/station.h"
#include "testing/matchers.h"

namespace sonavel::catalog::testfix {

inline Station MakeStation(std::string id, std::string name, std::string url,
                           std::string genre = "jazz") {
  Station s;
  s.ID = std::move(id);
  s.Name = std::move(name);
  s.Genre = std::move(genre);
  s.StreamURL = std::move(url);
  s.Popularity = 0.5;
  return s;
}

// A few stations of different genres, countries and languages.
inline std::vector<Station> SmallCatalog() {
  std::vector<Station> v;
  Station a = MakeStation("st_1a", "Alpha Jazz", "https://a.example/live", "jazz");
  a.CountryCode = "DE";
  a.Languages = {"de"};
  a.City = "Berlin";
  Station b = MakeStation("st_1b", "Beta Rock", "https://b.example/live.m3u8", "rock");
  b.CountryCode = "FR";
  b.Languages = {"fr"};
  b.Popularity = 0.9;
  Station c = MakeStation("st_1c", "Gamma News", "http://c.example/stream", "news");
  c.CountryCode = "DE";
  c.Languages = {"en"};
  c.Taglines = {{"en", "All the news"}};
  c.Popularity = 0.1;
  return {a, b, c};
}

// Runs fixed SQL on a database file (to break a rule of a built snapshot).
inline void ExecOn(const std::filesystem::path& db, const std::string& sql) {
  auto d = base::sqlite::Database::Open(db.string());
  ASSERT_TRUE(d.has_value()) << d.error().Text();
  auto r = d->Exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().Text() << " in " << sql;
}

// Builds a snapshot of `stations` at `path` with revision `rev`.
inline std::string Snapshot(const std::filesystem::path& path, const std::vector<Station>& stations,
                            const std::string& rev) {
  std::filesystem::create_directories(path.parent_path());
  auto r =
      buildSnapshot(path.string(), stations, SnapshotMeta{rev, "2026-01-01T00:00:00Z", "test"});
  EXPECT_TRUE(r.has_value()) << r.error().Text();
  return path.string();
}

// A test signing key ("test-" key IDs are refused by the release keyring).
struct TestKey {
  std::string id = "test-cat-1";
  base::crypto::Ed25519KeyPair pair = base::crypto::Ed25519Generate().value();
  std::span<const uint8_t> Seed() const { return pair.seed.RevealBytes(); }
  Keyring Ring() const {
    Keyring k = NewKeyring(true);
    EXPECT_TRUE(k.Add(kManifestPurpose, id, pair.publicKey).has_value());
    return k;
  }
};

}  // namespace sonavel::catalog::testfix
