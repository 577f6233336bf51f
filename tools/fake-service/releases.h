// The fake's version API, update feed and release site: the latest and
// oldest supported version per platform, and one published release whose
// manifest, archive, "UPDATE-SHA256SUMS" and its ".sig" the program's own
// release checks accept.
//
//   Releases& rel = svc->Releases();
//   rel.SetVersions("linux", {.latest = "1.5.0", .minimum = "1.2.0"});
//   ASSERT_THAT(rel.Publish("1.5.0"), IsOk());       // a new archive, made with tar
//   std::vector<uint8_t> key = rel.ChecksumKey();     // the update source's checksum key
//   std::string feed = rel.FeedBase();                // "https://127.0.0.1:PORT/updates/"
//   std::string site = rel.SiteBase();                // "https://127.0.0.1:PORT/releases/"
//
// Files of the published version V, for each of its platforms P (default
// "linux-amd64"):
//   FeedBase + "update-P.json"           {"version","url","size","signature"}: the
//                                        archive's address, its size, and
//                                        "signature", the standard base64 of an
//                                        Ed25519 signature over the archive bytes
//                                        made with the update key
//   FeedBase + "sonavel-V-P.tar.gz"      a gzip tar ("sonavel-V/sonavel",
//                                        "sonavel-V/VERSION"), served with Range
//   SiteBase + "V/UPDATE-SHA256SUMS"     one line per archive and manifest
//   SiteBase + "V/UPDATE-SHA256SUMS.sig" the 64-byte Ed25519 signature of the
//                                        list, made with the checksum key
// Both keys are made for each service; their public halves are here.
//
// Thread safety: every method may be called from any thread; one private
// mutex guards the model.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "testing/http_script.h"

namespace sonavel::tools::fakeservice {

struct VersionEntry {
  std::string latest = "1.4.0";
  std::string minimum = "1.0.0";
  std::string downloadURL = "https://sonavel.test/download";
};

class Releases {
 public:
  explicit Releases(std::string origin);
  ~Releases();
  // Makes the two keys and publishes the latest "linux" version. Errors:
  // "fakeservice: tar: …", key errors.
  base::Result<void> Init();

  // ---- version API ----
  // The entry of a platform of "/v1/apps/versions" ("linux" at first).
  void SetVersions(std::string platform, VersionEntry e);
  void RemoveVersions(std::string_view platform);
  std::map<std::string, VersionEntry> Versions() const;

  // ---- update feed and release site ----
  // Publishes `version` for `platforms` (archives made with tar). Errors:
  // "fakeservice: …" for a version that is no SemVer, an unknown platform,
  // tar failing.
  base::Result<void> Publish(std::string version,
                             std::vector<std::string> platforms = {"linux-amd64"});
  // The same with `archive` as every platform's archive, byte for byte (a
  // large one for download benchmarks). Errors: as Publish, without tar.
  base::Result<void> PublishArchive(std::string version, std::string archive,
                                    std::vector<std::string> platforms = {"linux-amd64"});
  std::string PublishedVersion() const;
  std::string FeedBase() const;  // origin + "/updates/"
  std::string SiteBase() const;  // origin + "/releases/"
  // The public halves of the checksum key (signs the list) and of the
  // update key (signs each archive, in the manifest's "signature").
  std::vector<uint8_t> ChecksumKey() const;
  std::vector<uint8_t> UpdateKey() const;
  // The published files (empty when unknown).
  std::string Manifest(std::string_view platform) const;
  std::string Archive(std::string_view platform) const;
  std::string List() const;
  std::string Signature() const;

  // Answers one request of "versions" or an "updates.*" endpoint, and the
  // forms with a signature that does not verify (updates.list: a changed
  // list under the right signature; updates.signature: the signature of
  // other bytes).
  testing::Response Handle(std::string_view endpoint, const testing::Request& req);
  testing::Response WrongSignature(std::string_view endpoint, const testing::Request& req);

  struct State;  // the model itself (releases.cpp)

 private:
  const std::string origin_;
  mutable std::mutex mu_;
  std::unique_ptr<State> s_;  // guarded by mu_
};

}  // namespace sonavel::tools::fakeservice
