/*
 * Turns a station list into a signed release on disk. ParseArgs collects the command line into
 * Options, and Run reads the list and the key, has the release built in a work directory under the
 * output directory, and passes it to Check before any result file is written. The first failure
 * ends the run and comes back as an error. The work directory is removed on success and on failure
 * alike.
 */
#include "tools/catalogsnap/catalogsnap.h"

#include <map>
#include <span>

#include <fmt/format.h>

#include "base/crypto/ed25519.h"
#include "base/encoding.h"
#include "base/files/files.h"
#include "base/timeutil/timeutil.h"
#include "base/unicode/props.h"
#include "catalog/manifest.h"
#include "catalog/publish.h"
#include "catalog/snapshot.h"
#include "catalog/stationlist.h"

namespace sonavel::tools::catalogsnap {
namespace {

namespace files = base::files;

base::Error Usage(std::string_view what) {
  return base::Error::New(fmt::format("catalogsnap: {}", what));
}

// Checks a release the way the program checks a download, so that nothing
// every client would refuse is published: the database against the snapshot
// rules, the manifest against the manifest rules at its own creation time,
// for its minimum client version and with the public half of the key.
base::Result<void> Check(const catalog::Release& r, const Options& o, std::span<const uint8_t> seed,
                         const std::filesystem::path& work) {
  // ValidateSnapshot reads a file, so the uncompressed database goes into the work directory,
  // which Run removes afterwards.
  const std::filesystem::path db = work / "check.db";
  SONAVEL_RETURN_IF_ERROR(files::WriteAtomic(db, r.Database));
  if (auto v = catalog::ValidateSnapshot(db.string(), o.revision); !v) {
    return Usage(fmt::format("snapshot: {}", v.error().Text()));
  }
  SONAVEL_ASSIGN_OR_RETURN(auto publicKey, base::crypto::Ed25519PublicKeyOf(seed));
  catalog::Keyring keys = catalog::NewKeyring(true);
  SONAVEL_RETURN_IF_ERROR(keys.Add(catalog::kManifestPurpose, o.keyID, publicKey));
  // The creation time serves as the clock of the check, so the result does not depend on when the
  // tool runs.
  auto created = base::timeutil::ParseRFC3339(o.createdAt);
  if (!created) return Usage(fmt::format("--created {} is not RFC 3339", o.createdAt));
  catalog::ManifestCheck c =
      catalog::CheckManifest(r.Manifest, o.minimumClientVersion, std::nullopt, *created, keys);
  if (c.err) return Usage(fmt::format("manifest: {}", c.err.Text()));
  return base::Ok();
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string_view>& args) {
  std::map<std::string, std::string, std::less<>> v;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    // Arguments come in pairs. With the single argument "--list", i + 1 equals the size and the
    // name is refused for want of a value.
    if (!a.starts_with("--") || i + 1 >= args.size())
      return Usage(fmt::format("bad argument {}", a));
    // The value is taken as it stands, even if it starts with "--", and a repeated name keeps its
    // last value.
    v[std::string(a.substr(2))] = std::string(args[++i]);
  }
  Options o;
  // Moves one value out of the map. What is left in the map after all calls is therefore an
  // unknown argument.
  auto take = [&](std::string_view name, auto& field, bool required) -> base::Result<void> {
    auto it = v.find(name);
    if (it == v.end()) {
      if (required) return Usage(fmt::format("--{} is required", name));
      return base::Ok();
    }
    field = it->second;
    v.erase(it);
    return base::Ok();
  };
  SONAVEL_RETURN_IF_ERROR(take("list", o.list, true));
  SONAVEL_RETURN_IF_ERROR(take("revision", o.revision, true));
  SONAVEL_RETURN_IF_ERROR(take("created", o.createdAt, true));
  SONAVEL_RETURN_IF_ERROR(take("expires", o.expiresAt, true));
  SONAVEL_RETURN_IF_ERROR(take("min-client", o.minimumClientVersion, false));
  SONAVEL_RETURN_IF_ERROR(take("url", o.url, true));
  SONAVEL_RETURN_IF_ERROR(take("key-id", o.keyID, true));
  SONAVEL_RETURN_IF_ERROR(take("key", o.keyFile, true));
  SONAVEL_RETURN_IF_ERROR(take("out", o.out, true));
  std::string analytics;
  SONAVEL_RETURN_IF_ERROR(take("analytics", analytics, false));
  // Without the argument the option stays unset, which is distinct from "off".
  if (analytics == "on" || analytics == "off") {
    o.analyticsEnabled = analytics == "on";
  } else if (!analytics.empty()) {
    return Usage("--analytics is on or off");
  }
  if (!v.empty()) return Usage(fmt::format("unknown argument --{}", v.begin()->first));
  return o;
}

base::Result<void> Run(const Options& o) {
  SONAVEL_ASSIGN_OR_RETURN(std::string list, files::ReadFile(o.list, 64 << 20));
  SONAVEL_ASSIGN_OR_RETURN(std::vector<catalog::Station> stations, catalog::Parse(list));
  SONAVEL_ASSIGN_OR_RETURN(std::string keyText, files::ReadFile(o.keyFile, 4096));
  // Trimming comes first because the strict decoder is meant for the bare base64 text, and a key
  // file may end in a line break.
  auto seed = base::Base64Decode(base::unicode::TrimWhiteSpace(keyText), base::kBase64Std.Strict());
  if (!seed || seed->size() != 32)
    return Usage("the key file does not hold a 32-byte seed in base64");
  catalog::PublishOptions p{.Revision = o.revision,
                            .CreatedAt = o.createdAt,
                            .ExpiresAt = o.expiresAt,
                            .MinimumClientVersion = o.minimumClientVersion,
                            .SnapshotURL = o.url,
                            .AnalyticsEnabled = o.analyticsEnabled,
                            .KeyID = o.keyID};
  SONAVEL_RETURN_IF_ERROR(files::MkdirAll(o.out, 0755));
  const std::filesystem::path work = o.out / ".work";
  // Declared before the build so that every early return below also removes the directory. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  struct Gone {
    std::filesystem::path p;
    ~Gone() {
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
    }
  } gone{work};
  SONAVEL_ASSIGN_OR_RETURN(catalog::Release r, catalog::BuildRelease(stations, p, *seed, work));
  SONAVEL_RETURN_IF_ERROR(Check(r, o, *seed, work));
  // The manifest goes last, so a failed snapshot write leaves no new manifest announcing it.
  SONAVEL_RETURN_IF_ERROR(files::WriteAtomic(o.out / (o.revision + ".db.zst"), r.Snapshot));
  return files::WriteAtomic(o.out / "manifest.json", r.Manifest);
}

}  // namespace sonavel::tools::catalogsnap
