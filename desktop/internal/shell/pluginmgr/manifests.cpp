/*
 * Reads the permissions and endpoints out of manifest bytes and finds those bytes by content
 * digest. InstalledManifests asks the Staged lookup first, then turns the digest into a folder
 * name with contentFolder, reads manifest.json there and hands it to ParseManifest.
 * CompositeManifests sits in front and picks one of two sources by the publisher key id. Nothing
 * is cached, so each unstaged lookup reads the file again.
 */
#include "shell/pluginmgr/manifests.h"

#include <string>

#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

namespace json = base::json;

// Members that are absent or null leave the defaults in place. Each nested reader gets the path of
// its value and must be finished before the entry is appended, so a wrongly typed member fails the
// whole manifest.
base::Result<pluginauthority::Manifest> ParseManifest(std::string_view manifest) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, lenientParse(manifest));
  pluginauthority::Manifest m;
  json::ObjectReader r(doc.Root(), kLenient);
  r.Optional("permissions", m.Permissions);
  r.OptionalArray("endpoints", [&](json::Value v, const std::string& path) -> base::Result<void> {
    pluginbroker::Endpoint e;
    json::ObjectReader er(v, kLenient, path);
    er.Optional("id", e.ID).Optional("origin", e.Origin).Optional("path", e.Path);
    er.Optional("method", e.Method).Optional("response", e.Response);
    er.OptionalArray("query", [&](json::Value q, const std::string& qpath) -> base::Result<void> {
      pluginbroker::QueryParam param;
      json::ObjectReader qr(q, kLenient, qpath);
      qr.Optional("key", param.Key).Optional("type", param.Type);
      SONAVEL_RETURN_IF_ERROR(qr.Finish());
      e.Query.push_back(std::move(param));
      return {};
    });
    SONAVEL_RETURN_IF_ERROR(er.Finish());
    m.Endpoints.push_back(std::move(e));
    return {};
  });
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return m;
}

// For example, "sha256:ab" gives "code/sha256-ab/". Refusing separators and dots keeps the result
// a single folder directly below code/.
std::optional<std::string> contentFolder(std::string_view digest) {
  if (!digest.starts_with("sha256:")) return std::nullopt;
  if (digest.find_first_of("/\\.") != std::string_view::npos) return std::nullopt;
  std::string dir = "code/";
  for (char c : digest) dir += c == ':' ? '-' : c;
  dir += '/';
  return dir;
}

base::Result<pluginauthority::Manifest> InstalledManifests::Manifest(
    const pluginauthority::Principal&, std::string_view contentDigest) {
  if (Staged) {
    if (auto m = Staged(contentDigest)) return *m;
  }
  const auto dir = contentFolder(contentDigest);
  if (FS == nullptr || !dir) return std::unexpected(base::Error(ErrNoManifest));
  auto bytes = FS->ReadFile(*dir + "manifest.json");
  // The cause of a failed read is dropped here, while a decoding error from ParseManifest reaches
  // the caller unchanged.
  if (!bytes) return std::unexpected(base::Error(ErrNoManifest));
  return ParseManifest(*bytes);
}

base::Result<pluginauthority::Manifest> CompositeManifests::Manifest(
    const pluginauthority::Principal& p, std::string_view contentDigest) {
  pluginstate::ManifestSource* src =
      p.PublisherKeyID == pluginauthority::kBundledPublisher ? Bundled : Installed;
  if (src == nullptr) return std::unexpected(base::Error(ErrNoManifest));
  return src->Manifest(p, contentDigest);
}

}  // namespace sonavel::shell
