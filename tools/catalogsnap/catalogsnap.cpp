#include "tools/catalogsnap/catalogsnap.h"

#include <map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/files/files.h"
#include "base/unicode/props.h"
#include "catalog/publish.h"
#include "catalog/stationlist.h"

namespace sonavel::tools::catalogsnap {
namespace {

namespace files = base::files;

base::Error Usage(std::string_view what) {
  return base::Error::New(fmt::format("catalogsnap: {}", what));
}

}  // namespace

base::Result<Options> ParseArgs(const std::vector<std::string_view>& args) {
  std::map<std::string, std::string, std::less<>> v;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (!a.starts_with("--") || i + 1 >= args.size())
      return Usage(fmt::format("bad argument {}", a));
    v[std::string(a.substr(2))] = std::string(args[++i]);
  }
  Options o;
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
  SONAVEL_ASSIGN_OR_RETURN(catalog::Release r,
                           catalog::BuildRelease(stations, p, *seed, o.out / ".work"));
  std::error_code ec;
  std::filesystem::remove_all(o.out / ".work", ec);
  SONAVEL_RETURN_IF_ERROR(files::WriteAtomic(o.out / (o.revision + ".db.zst"), r.Snapshot));
  return files::WriteAtomic(o.out / "manifest.json", r.Manifest);
}

}  // namespace sonavel::tools::catalogsnap
