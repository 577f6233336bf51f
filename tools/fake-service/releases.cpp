/*
 * Keeps one signed release and a table of versions per platform in memory, and answers HTTP
 * requests from them. PublishArchive is where the release files come from: manifests and archives
 * first, then the digest list over both, then the list's signature. Handle serves those stored
 * bytes, and WrongSignature calls Handle and spoils the answer. Init has to succeed before
 * anything is published, since signing needs its keys. State is shared under one mutex that is not
 * recursive, so a method must let go of it before calling another that locks.
 */
#include "tools/fake-service/releases.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/crypto/ed25519.h"
#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "base/process/process.h"
#include "contracts/release/release.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

namespace rel = contracts::release;
using internal::CodeError;
using internal::Json;
using testing::Request;
using testing::Response;

// PublishArchive fills archives and manifests with the same platform keys; Handle relies on that
// when it finds a manifest and then looks up the archive.
struct Releases::State {
  std::map<std::string, VersionEntry> versions = {{"linux", VersionEntry{}}};
  // Empty until Init sets both. Signing and the key getters dereference them without a check, so
  // they must come after Init.
  std::optional<base::crypto::Ed25519KeyPair> checksumKey, updateKey;
  std::string version;
  std::map<std::string, std::string> archives;   // platform -> bytes
  std::map<std::string, std::string> manifests;  // platform -> bytes
  std::string list, signature;
};

namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return base::AsBytes(s); }

// A gzip tar of a tiny program tree, made by tar itself.
base::Result<std::string> MakeArchive(const std::string& version) {
  testing::TempDir dir;
  const std::string top = "sonavel-" + version;
  dir.Write(top + "/sonavel", "#!/bin/sh\necho \"sonavel " + version + "\"\n");
  dir.Write(top + "/VERSION", version + "\n");
  base::process::Options o;
  // Fixed owner, time and entry order keep the tar entries independent of who builds them and
  // when. With -C and the relative name, version 1.4.0 is packed as "sonavel-1.4.0/..." without
  // the temporary path.
  o.argv = {"tar",  "--owner=0", "--group=0", "--numeric-owner",   "--mtime=@0", "--sort=name",
            "-czf", "-",         "-C",        dir.Path().string(), top};
  o.out = base::process::Stdio::kPipe;
  o.err = base::process::Stdio::kPipe;
  // The archive arrives on stdout, so maxOutput (16 << 20 bytes, 16 MiB) has to hold the whole of
  // it.
  auto run = base::process::Run(o, {.timeout = std::chrono::seconds(30), .maxOutput = 16 << 20});
  if (!run) return base::Errorf("fakeservice: tar: {}", run.error());
  if (!run->status.Success()) {
    return base::Errorf("fakeservice: tar: {}: {}", run->status.Text(), run->err);
  }
  return std::move(run->out);
}

// Returns the raw signature bytes, not text, so JSON callers must encode them. A failed signing
// gives an empty string.
std::string Sign(const base::crypto::Ed25519KeyPair& k, std::string_view bytes) {
  auto sig = base::crypto::Ed25519Sign(k.seed.RevealBytes(), Bytes(bytes));
  return sig ? std::string(reinterpret_cast<const char*>(sig->data()), sig->size()) : "";
}

}  // namespace

Releases::Releases(std::string origin)
    : origin_(std::move(origin)), s_(std::make_unique<State>()) {}
Releases::~Releases() = default;

base::Result<void> Releases::Init() {
  {
    // The inner scope ends the lock before Publish, which takes mu_ again in PublishArchive. Both
    // keys are made before either is stored, so an error here changes nothing.
    std::scoped_lock l(mu_);
    SONAVEL_ASSIGN_OR_RETURN(auto a, base::crypto::Ed25519Generate());
    SONAVEL_ASSIGN_OR_RETURN(auto b, base::crypto::Ed25519Generate());
    s_->checksumKey = std::move(a);
    s_->updateKey = std::move(b);
  }
  return Publish(VersionEntry{}.latest);
}

void Releases::SetVersions(std::string platform, VersionEntry e) {
  std::scoped_lock l(mu_);
  // Replaces the whole entry. The published release stays as it is: the version API and the feed
  // can name different versions.
  s_->versions[std::move(platform)] = std::move(e);
}

void Releases::RemoveVersions(std::string_view platform) {
  std::scoped_lock l(mu_);
  s_->versions.erase(std::string(platform));
}

std::map<std::string, VersionEntry> Releases::Versions() const {
  std::scoped_lock l(mu_);
  return s_->versions;
}

base::Result<void> Releases::Publish(std::string version, std::vector<std::string> platforms) {
  // Checked before tar runs because the version becomes a directory name. PublishArchive checks
  // again, as it can be called directly.
  if (!rel::IsVersion(version))
    return base::Errorf("fakeservice: {} is no version", base::Q(version));
  // tar runs outside the lock; the archive is the same tree for every platform.
  SONAVEL_ASSIGN_OR_RETURN(std::string archive, MakeArchive(version));
  return PublishArchive(std::move(version), std::move(archive), std::move(platforms));
}

base::Result<void> Releases::PublishArchive(std::string version, std::string archive,
                                            std::vector<std::string> platforms) {
  if (!rel::IsVersion(version))
    return base::Errorf("fakeservice: {} is no version", base::Q(version));
  // Every platform is checked before the state is touched, so a refused call leaves the earlier
  // release whole.
  for (const std::string& p : platforms) {
    if (std::find(rel::kPlatforms.begin(), rel::kPlatforms.end(), p) == rel::kPlatforms.end()) {
      return base::Errorf("fakeservice: {} is no update platform", base::Q(p));
    }
  }
  std::scoped_lock l(mu_);
  State& s = *s_;
  s.version = version;
  // One release exists at a time: platforms of the earlier one that are not named again disappear.
  s.archives.clear();
  s.manifests.clear();
  std::vector<std::pair<std::string, std::string>> lines;  // name, digest
  for (const std::string& p : platforms) {
    const std::string name = rel::ArchiveName(version, p);
    auto w = internal::NewWriter();
    w.BeginObject()
        .Member("version", version)
        .Member("url", origin_ + "/updates/" + name)
        .Member("size", static_cast<int64_t>(archive.size()))
        .Member("signature", base::Base64Encode(Sign(*s.updateKey, archive)))
        .EndObject();
    s.manifests[p] = internal::Done(w);
    s.archives[p] = archive;
    lines.emplace_back(name, base::crypto::Sha256Hex(archive));
    // Hashes the stored manifest, the same bytes that Handle sends, so it must follow the
    // assignment above. One platform gives two lines in the list, two platforms give four.
    lines.emplace_back(rel::ManifestName(p), base::crypto::Sha256Hex(s.manifests[p]));
  }
  s.list.clear();
  // Digest, two spaces and name, the line form that sha256sum reads.
  for (const auto& [name, digest] : lines) s.list += digest + "  " + name + "\n";
  // Comes last because it covers the finished list, down to the final newline.
  s.signature = Sign(*s.checksumKey, s.list);
  return base::Ok();
}

std::string Releases::PublishedVersion() const {
  std::scoped_lock l(mu_);
  return s_->version;
}
std::string Releases::FeedBase() const { return origin_ + "/updates/"; }
std::string Releases::SiteBase() const { return origin_ + "/releases/"; }

std::vector<uint8_t> Releases::ChecksumKey() const {
  std::scoped_lock l(mu_);
  return {s_->checksumKey->publicKey.begin(), s_->checksumKey->publicKey.end()};
}
std::vector<uint8_t> Releases::UpdateKey() const {
  std::scoped_lock l(mu_);
  return {s_->updateKey->publicKey.begin(), s_->updateKey->publicKey.end()};
}

std::string Releases::Manifest(std::string_view platform) const {
  std::scoped_lock l(mu_);
  auto it = s_->manifests.find(std::string(platform));
  return it == s_->manifests.end() ? "" : it->second;
}
std::string Releases::Archive(std::string_view platform) const {
  std::scoped_lock l(mu_);
  auto it = s_->archives.find(std::string(platform));
  return it == s_->archives.end() ? "" : it->second;
}
std::string Releases::List() const {
  std::scoped_lock l(mu_);
  return s_->list;
}
std::string Releases::Signature() const {
  std::scoped_lock l(mu_);
  return s_->signature;
}

Response Releases::Handle(std::string_view endpoint, const Request& req) {
  std::scoped_lock l(mu_);
  State& s = *s_;
  if (endpoint == "versions") {
    auto w = internal::NewWriter();
    w.BeginObject().Member("schemaVersion", 1).Key("platforms").BeginObject();
    for (const auto& [platform, e] : s.versions) {
      w.Key(platform)
          .BeginObject()
          .Member("latestVersion", e.latest)
          .Member("minimumVersion", e.minimum)
          .Member("downloadURL", e.downloadURL)
          .EndObject();
    }
    w.EndObject().EndObject();
    return Json(200, internal::Done(w));
  }
  // "/updates/update-linux-amd64.json" gives "update-linux-amd64.json". Without a slash, npos + 1
  // wraps to 0 and the whole path is the name.
  const std::string name = req.path.substr(req.path.rfind('/') + 1);
  if (endpoint == "updates.manifest" || endpoint == "updates.archive") {
    for (const auto& [p, manifest] : s.manifests) {
      if (name == rel::ManifestName(p)) return Json(200, manifest);
      // Built from the current version, so an archive name of an earlier release gets the 404
      // below.
      if (name == rel::ArchiveName(s.version, p)) {
        return Response::Ranged(req, s.archives.at(p), "application/gzip");
      }
    }
    return Response::Text(404, "not found\n");
  }
  // updates.list and updates.signature: /releases/<version>/<file>
  auto seg = internal::Segments(req.path, "/releases/");
  // "/releases/1.4.0/UPDATE-SHA256SUMS" must split into the published version and a file name. The
  // file name is not compared; the endpoint decides which file is sent.
  if (seg.size() != 2 || seg[0] != s.version) return Response::Text(404, "not found\n");
  if (endpoint == "updates.list") return Response::Data(200, "text/plain; charset=utf-8", s.list);
  return Response::Data(200, "application/octet-stream", s.signature);
}

Response Releases::WrongSignature(std::string_view endpoint, const Request& req) {
  // Handle locks and unlocks mu_ itself, so the lock for signing below can be taken only after it
  // returns.
  Response r = Handle(endpoint, req);
  // A 404 passes through unchanged, as do good answers of endpoints other than the two below.
  if (r.status != 200 || r.parts.empty()) return r;
  std::string& body = r.parts.front().data;
  if (endpoint == "updates.signature") {
    std::scoped_lock l(mu_);
    // A real signature by the right key over other bytes: it keeps the normal length and fails
    // only when verified against the list.
    body = Sign(*s_->checksumKey, s_->list + "changed");
  } else if (endpoint == "updates.list" && !body.empty()) {
    // One digest digit changed: the list no longer matches its signature.
    body[0] = body[0] == '0' ? '1' : '0';
  }
  return r;
}

}  // namespace sonavel::tools::fakeservice
