// What a sandboxed plugin may do: its principal, the permission vocabulary,
// the approved grant record, and `GrantsFrom`, which checks a record against
// the manifest of the package content it names and yields the immutable
// `Grants` of the principal.
//
//   auto g = pluginauthority::GrantsFrom(record, manifest);
//   if (!g) {
//     const pluginauthority::Error* e = pluginauthority::AsError(g.error());
//     log(e->Rule);                          // "G1", "manifest-endpoint", ...
//   } else if (g->Has("network.request")) {
//     for (const std::string& origin : g->Destinations()) show(origin);
//   }
//
// Who calls it: the grant store before it writes an approval (nothing is
// stored when it fails), the authority every time it binds a session, and
// the plugin manager of the shell to show what an installed plugin may use.
//
// Thread safety: `GrantsFrom` is a pure function; `Grants` never change after
// it returns them, and copies share their read-only tables, so any number of
// threads may read them at once.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "pluginbroker/endpoint.h"

namespace sonavel::pluginauthority {

// The key of everything a plugin owns. PublisherKeyID is "sonavel-bundled"
// for packages that ship with the program, else "ed25519-sha256:" and 64
// lower-case hex digits; PackageID is a dotted id ("sonavel.titlenormalizer").
struct Principal {
  std::string PublisherKeyID;
  std::string PackageID;
  auto operator<=>(const Principal&) const = default;
  // The same pair as the network broker's principal.
  pluginbroker::Principal Broker() const { return {PublisherKeyID, PackageID}; }
};

inline constexpr std::string_view kBundledPublisher = "sonavel-bundled";

using Permission = std::string;
// The ten permissions that exist.
inline constexpr std::array<std::string_view, 10> kPermissions = {
    "locale.read", "catalog.query", "geo.resolve",      "track.read",    "network.request",
    "state.own",   "ui.publish",    "playback.control", "analysis.read", "media.play"};

// What the service table says of a plugin service name: whether the service
// exists for plugins at all, and the permission its use needs (empty for
// "sonavel.timer", which needs none). The nine services are "sonavel.locale",
// "sonavel.catalog", "sonavel.geo", "sonavel.track", "sonavel.network",
// "sonavel.state", "sonavel.ui", "sonavel.playback" and "sonavel.timer".
struct ServiceNeed {
  bool Known = false;
  std::string_view Permission;
};
ServiceNeed ServicePermission(std::string_view service) noexcept;

// Where a package comes from.
using Origin = std::string;
inline constexpr std::string_view kOriginExternal = "external";  // the user installed it
inline constexpr std::string_view kOriginBundled = "bundled";    // it ships with the program

// An approved grant as the grant store delivers it.
struct Record {
  pluginauthority::Origin Origin;
  pluginauthority::Principal Principal;
  std::string ContentDigest;  // "sha256:" + 64 lower-case hex digits
  std::vector<Permission> Permissions;
  std::vector<std::string> EndpointIDs;
  uint64_t GrantRevision = 0;  // raised by the store on every approval and revocation
  base::WallTime ApprovedAt;   // not read by GrantsFrom
  bool operator==(const Record&) const = default;
};

// What the package content with one digest declares.
struct Manifest {
  std::vector<Permission> Permissions;
  std::vector<pluginbroker::Endpoint> Endpoints;
  bool operator==(const Manifest&) const = default;
};

// The validated rights of one principal. Only `GrantsFrom` makes non-empty
// ones.
class Grants {
 public:
  pluginauthority::Principal Principal;
  pluginauthority::Origin Origin;
  std::string ContentDigest;
  uint64_t Revision = 0;
  // Both "track.read" and "network.request" are granted: the plugin can see
  // the playing track and send it to its endpoints. The consent and plugin
  // manager windows say so.
  bool CombinedDisclosure = false;

  bool Has(std::string_view permission) const;
  // The granted endpoint with this id as the manifest declares it.
  std::optional<pluginbroker::Endpoint> Endpoint(std::string_view id) const;
  // The distinct origins of the granted endpoints in ascending byte order.
  std::vector<std::string> Destinations() const;

 private:
  friend base::Result<Grants> GrantsFrom(const Record& record, const Manifest& manifest);
  // Immutable after GrantsFrom; shared by copies. Null in empty Grants.
  std::shared_ptr<const std::set<Permission, std::less<>>> permissions_;
  std::shared_ptr<const std::map<std::string, pluginbroker::Endpoint, std::less<>>> endpoints_;
};

// Wire codes that the authority's refusals carry.
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kStaleContext = "stale_context";
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kDependencyUnavailable = "dependency_unavailable";
inline constexpr std::string_view kCancelled = "cancelled";

// A refusal of the authority: a wire code for the plugin, the rule that
// refused for the diagnostic log, and an optional location in the effect's
// arguments ("endpoints.search"). Text: "pluginauthority: <code> (<rule>)";
// the path is never printed.
struct Error {
  std::string Code;
  std::string Rule;
  std::string Path;
  std::string Text() const;
};

// A base::Error holding an authority Error.
base::Error Refusal(std::string_view code, std::string_view rule, std::string_view path = {});
// The authority Error in `err`'s chain, or null.
inline const Error* AsError(const base::Error& err) noexcept { return base::As<Error>(err); }

// Checks the record against the manifest and builds the grants. The checks
// run in this order; the first that fails gives Error{"permission_denied",
// rule} and no grants:
//   "principal"           key id "sonavel-bundled" or "ed25519-sha256:" + 64
//                         lower-case hex; package id of 3 to 128 bytes with
//                         two or more dotted labels, each starting with a letter
//   "G2"                  origin "external" or "bundled", and "bundled" exactly
//                         when the key is "sonavel-bundled" and exactly when
//                         the package id begins with "sonavel."
//   "digest"              "sha256:" + 64 lower-case hex digits
//   "revision"            1 to 2^63-1
//   "permission"          at most 8, each known, none twice
//   "endpoint"            at most 8 ids of 1 to 128 bytes matching
//                         ^[A-Za-z][A-Za-z0-9-]*$, none twice
//   "V1"                  "analysis.read" only alone
//   "G1"                  "network.request" exactly when an endpoint is granted
//   "manifest-permission" every granted permission declared by the manifest
//   "manifest-endpoint"   every granted endpoint declared (the first
//                         declaration of an id is taken, with its own copy of
//                         the query parameters)
// The manifest may declare more than the record grants. Pure.
base::Result<Grants> GrantsFrom(const Record& record, const Manifest& manifest);

// Where the authority reads approved grants and manifests. The grant store of
// installed packages implements it, and the shell does for the built-in role
// modules. The authority calls it on every bind, admission, commit and
// endpoint check, from several threads.
class GrantStore {
 public:
  virtual ~GrantStore() = default;
  // The principal's current approved grant; nullopt when none is stored; an
  // error when the store could not be read.
  virtual base::Result<std::optional<Record>> ApprovedGrant(const Principal& p) = 0;
  // The permissions and endpoints that exactly this package content declares.
  virtual base::Result<pluginauthority::Manifest> Manifest(const Principal& p,
                                                           std::string_view contentDigest) = 0;
};

}  // namespace sonavel::pluginauthority
