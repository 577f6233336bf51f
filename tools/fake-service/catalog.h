// The fake's station catalog: a signed manifest and its compressed snapshot,
// made by the catalog's release tool (tools/catalogsnap) from a station list
// and signed with a "test-" key that only a keyring allowing test keys
// trusts.
//
//   Catalog& cat = svc->Catalog();
//   catalog::Keyring ring = cat.Keyring();             // trusts this service's key
//   catalog::Installer in{.Store = store, .Keys = &ring, .ClientVersion = "1.4.0",
//                         .Fetch = std::make_shared<catalog::HTTPFetcher>(cat.ManifestURL()),
//                         .Now = &clock};
//   ASSERT_THAT(cat.Publish(csv), IsOk());             // a new revision of another list
//
// The manifest is at "/v1/catalog/manifest", the snapshot at
// "/v1/catalog/snapshots/<revision>.db.zst" (with Range). A revision is
// "<day of the service clock>.<n>", created at the clock's time and valid
// for 30 days. At start the list holds 43 stations of eight genres, five
// countries and their languages.
//
// Thread safety: every method may be called from any thread; one private
// mutex guards the model.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "catalog/manifest.h"
#include "catalog/station.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

class Catalog {
 public:
  Catalog(base::Clock& clock, std::string origin);
  ~Catalog();

  // Publishes a new revision of a station list in the built-in list's CSV
  // form (the current list when absent): built, compressed, signed and
  // checked by the release tool, then served. Errors: the tool's
  // ("catalogsnap: …", the list reader's, the builder's).
  base::Result<void> Publish(std::optional<std::string> stationList = std::nullopt);
  // The manifest's "analytics" member: absent, or {"enabled": …}, from the
  // next Publish on.
  void SetAnalytics(std::optional<bool> enabled);

  std::string StationList() const;
  std::vector<catalog::Station> Stations() const;  // the list, read
  std::string Revision() const;
  std::string ManifestURL() const;  // origin + "/v1/catalog/manifest"
  std::string Manifest() const;
  std::string Snapshot() const;  // the compressed snapshot
  // The signing key (the catalog tests' fixture key, "test-cat-1", made anew
  // for each service): its ID and public half, and a keyring
  // (test keys allowed) that trusts it.
  std::string KeyID() const;
  std::vector<uint8_t> PublicKey() const;
  catalog::Keyring Keyring() const;

  // Answers one request of a "catalog.*" endpoint; the manifest with a
  // signature that does not verify.
  testing::Response Handle(std::string_view endpoint, const testing::Request& req);
  testing::Response WrongSignature(const testing::Request& req);

  struct State;  // the model itself (catalog.cpp)

 private:
  base::Clock& clock_;
  const std::string origin_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;  // guarded by mu_
};

}  // namespace sonavel::tools::fakeservice
