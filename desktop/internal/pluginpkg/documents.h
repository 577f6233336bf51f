// The four JSON documents of a plugin package, decoded strictly: the signed
// inventory `checksums.json`, the manifest `manifest.json` and the contracts
// `contracts/contributions.json` and `contracts/state.json`.
//
//   SONAVEL_ASSIGN_OR_RETURN(pluginpkg::Value v, pluginpkg::parseDoc(bytes));
//   SONAVEL_ASSIGN_OR_RETURN(pluginpkg::manifest m, pluginpkg::decodeManifest(v));
//
// Each decoder accepts exactly the members the format lists, with their
// types, bounds, patterns and values, and nothing else. A decoder never stops
// at the first fault: it walks the whole document and then fails it as a
// whole with one error, which therefore never names the field at fault.
//
// Errors (package Error):
//   "schema" K8                 checksums.json breaks its schema
//   "schema" K13                the manifest or a contract breaks its schema
//   "unsupported-schema" K13    (readDocuments) "schemaVersion" above 1
//   "too-large" J1              (readDocuments) a document over 262144 bytes
//   the parse errors of parseDoc (J1)
//
// Thread safety: pure functions over shared read-only patterns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/canonical.h"

namespace sonavel::pluginpkg {

// The fixed lists.
inline constexpr std::string_view kPackagePermissions[] = {
    "locale.read", "catalog.query", "geo.resolve",      "track.read",    "network.request",
    "state.own",   "ui.publish",    "playback.control", "analysis.read", "media.play"};
inline constexpr std::string_view kServices[] = {
    "sonavel.locale", "sonavel.catalog", "sonavel.geo", "sonavel.track",    "sonavel.state",
    "sonavel.timer",  "sonavel.network", "sonavel.ui",  "sonavel.playback", "sonavel.analysis"};
inline constexpr std::string_view kProviderRoles[] = {"discovery", "artwork", "title-normalizer",
                                                      "visualizer"};

// One inventoried file.
struct inventoryFile {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;  // 64 lower-case hex digits
  bool operator==(const inventoryFile&) const = default;
};

// The decoded checksums.json.
struct inventory {
  std::string PublisherKeyID;
  std::vector<inventoryFile> Files;  // document order
};

// The manifest's "documentation": locale -> docs/ member, locale -> web
// link. Either map may be absent.
struct docDecl {
  std::optional<std::map<std::string, std::string>> Embedded;
  std::optional<std::map<std::string, std::string>> Links;
};

struct windowDecl {
  std::string Label;
};

struct provider {
  std::string ID;
  std::string Role;
  std::string Request;  // empty when it comes from the manifest
  std::string Result;   // likewise
  bool operator==(const provider&) const = default;
};

struct manifest {
  std::string ID;
  std::string Version;
  std::string PublisherKeyID;
  std::string MinAppVersion;
  std::string Publisher;  // empty when absent
  docDecl Docs;
  std::string ABI;
  std::string WASIProfile;
  std::map<std::string, int> Requires;  // service -> major version
  std::map<std::string, int> Optional;
  std::vector<std::string> Permissions;  // document order
  int64_t StateSchema = 0;
  std::vector<provider> Providers;
  std::vector<std::string> Data;
  std::vector<std::string> Settings;
  std::vector<std::string> Endpoints;      // endpoint ids, in endpoint order
  std::vector<std::string> EndpointPaths;  // endpoint paths, in endpoint order
  std::optional<windowDecl> Window;
  std::vector<std::string> Media;  // media origins
};

// The decoded contribution contract.
struct descriptors {
  std::vector<provider> Providers;
  std::vector<std::string> Data;
  std::vector<std::string> DataTypes;  // in the order of Data
  std::vector<std::string> Settings;
};

// What readDocuments yields.
struct documents {
  manifest Manifest;
  descriptors Contributions;
  int64_t StateSchema = 0;
};

base::Result<inventory> decodeChecksums(const Value& v);
base::Result<manifest> decodeManifest(const Value& v);
base::Result<descriptors> decodeContributions(const Value& v);
// The state contract's "stateSchema".
base::Result<int64_t> decodeState(const Value& v);
// True when `v` is an object whose "schemaVersion" is an integer literal
// above 1.
bool unsupportedVersion(const Value& v);

// The manifest and the two contracts from the verified members (member name
// -> bytes), in that order; the first failure ends the call.
base::Result<documents> readDocuments(const std::map<std::string, std::string>& members);

}  // namespace sonavel::pluginpkg
