// GrantsFrom and the read-only tables of Grants.
#include "pluginauthority/grants.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/regex/regex.h"

namespace sonavel::pluginauthority {

namespace {

// The views point at string literals, so a permission handed out from the table stays valid for
// good. An empty permission marks a service that needs none.
struct Row {
  std::string_view service;
  std::string_view permission;
};

// The services a plugin may use and the permission each needs.
constexpr std::array<Row, 9> kServiceTable = {{
    {"sonavel.locale", "locale.read"},
    {"sonavel.catalog", "catalog.query"},
    {"sonavel.geo", "geo.resolve"},
    {"sonavel.track", "track.read"},
    {"sonavel.network", "network.request"},
    {"sonavel.state", "state.own"},
    {"sonavel.ui", "ui.publish"},
    {"sonavel.playback", "playback.control"},
    {"sonavel.timer", ""},
}};

// Matches exact bytes. "analysis.read" and "media.play" are known here although no service row
// asks for them.
bool KnownPermission(std::string_view p) {
  return std::find(kPermissions.begin(), kPermissions.end(), p) != kPermissions.end();
}

// The patterns are built on first use and never destroyed, so they stay usable during program
// exit. The shortest id the pattern allows is "a.b", so the length test chiefly adds the upper
// limit.
bool ValidPrincipal(const Principal& p) {
  static const base::regex::Regex& kKey = *new base::regex::Regex("^ed25519-sha256:[0-9a-f]{64}$");
  static const base::regex::Regex& kPackage =
      *new base::regex::Regex("^[A-Za-z][A-Za-z0-9-]*(\\.[A-Za-z][A-Za-z0-9-]*)+$");
  if (p.PublisherKeyID != kBundledPublisher && !kKey.FullMatch(p.PublisherKeyID)) return false;
  return p.PackageID.size() >= 3 && p.PackageID.size() <= 128 && kPackage.FullMatch(p.PackageID);
}

bool ValidOrigin(const Record& r) {
  const bool bundled = r.Origin == kOriginBundled;
  if (!bundled && r.Origin != kOriginExternal) return false;
  // All three signs must agree. An external record with a hex key but the id "sonavel.x" fails, as
  // false == true; so an installed package cannot take a bundled name.
  return bundled == (r.Principal.PublisherKeyID == kBundledPublisher) &&
         bundled == r.Principal.PackageID.starts_with("sonavel.");
}

bool ValidEndpointIDs(const std::vector<std::string>& ids) {
  static const base::regex::Regex& kID = *new base::regex::Regex("^[A-Za-z][A-Za-z0-9-]*$");
  if (ids.size() > 8) return false;
  // Holds views into `ids`, which outlives it; a failed insert is how a duplicate is noticed.
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (id.empty() || id.size() > 128 || !kID.FullMatch(id) || !seen.insert(id).second) {
      return false;
    }
  }
  return true;
}

base::Error Denied(std::string_view rule) { return Refusal(kPermissionDenied, rule); }

}  // namespace

// Callers must test Known first: the permission is empty both for an unknown service and for the
// timer.
ServiceNeed ServicePermission(std::string_view service) noexcept {
  for (const Row& r : kServiceTable) {
    if (r.service == service) return {true, r.permission};
  }
  return {};
}

std::string Error::Text() const { return fmt::format("pluginauthority: {} ({})", Code, Rule); }

// Copies the three views into strings, so the error does not depend on the caller's buffers.
base::Error Refusal(std::string_view code, std::string_view rule, std::string_view path) {
  return base::Error::Of(Error{std::string(code), std::string(rule), std::string(path)});
}

// Empty Grants have no table, and the null test makes them grant nothing.
bool Grants::Has(std::string_view permission) const {
  return permissions_ && permissions_->contains(permission);
}

std::optional<pluginbroker::Endpoint> Grants::Endpoint(std::string_view id) const {
  if (!endpoints_) return std::nullopt;
  auto it = endpoints_->find(id);
  if (it == endpoints_->end()) return std::nullopt;
  return it->second;
}

// The set both sorts and merges: two endpoints on one origin give a single entry.
std::vector<std::string> Grants::Destinations() const {
  std::set<std::string> origins;
  if (endpoints_) {
    for (const auto& [id, e] : *endpoints_) origins.insert(e.Origin);
  }
  return {origins.begin(), origins.end()};
}

base::Result<Grants> GrantsFrom(const Record& record, const Manifest& manifest) {
  if (!ValidPrincipal(record.Principal)) return Denied("principal");
  if (!ValidOrigin(record)) return Denied("G2");
  static const base::regex::Regex& kDigest = *new base::regex::Regex("^sha256:[0-9a-f]{64}$");
  if (!kDigest.FullMatch(record.ContentDigest)) return Denied("digest");
  // Zero is the default of Record, so a record whose revision was never set is refused.
  if (record.GrantRevision == 0 || record.GrantRevision > uint64_t{INT64_MAX}) {
    return Denied("revision");
  }
  auto perms = std::make_shared<std::set<Permission, std::less<>>>();
  if (record.Permissions.size() > 8) return Denied("permission");
  for (const Permission& p : record.Permissions) {
    if (!KnownPermission(p) || !perms->insert(p).second) return Denied("permission");
  }
  if (!ValidEndpointIDs(record.EndpointIDs)) return Denied("endpoint");
  if (perms->contains("analysis.read") && perms->size() > 1) return Denied("V1");
  // Equal means a mismatch. With the permission and no ids it is true == true, and with ids but no
  // permission false == false; both are denied.
  if (perms->contains("network.request") == record.EndpointIDs.empty()) return Denied("G1");
  for (const Permission& p : *perms) {
    if (std::find(manifest.Permissions.begin(), manifest.Permissions.end(), p) ==
        manifest.Permissions.end()) {
      return Denied("manifest-permission");
    }
  }
  auto endpoints = std::make_shared<std::map<std::string, pluginbroker::Endpoint, std::less<>>>();
  for (const std::string& id : record.EndpointIDs) {
    // Takes the first match, so a later declaration with the same id has no effect.
    auto it = std::find_if(manifest.Endpoints.begin(), manifest.Endpoints.end(),
                           [&](const pluginbroker::Endpoint& e) { return e.ID == id; });
    if (it == manifest.Endpoints.end()) return Denied("manifest-endpoint");
    endpoints->emplace(id, *it);
  }
  Grants g;
  g.Principal = record.Principal;
  g.Origin = record.Origin;
  g.ContentDigest = record.ContentDigest;
  g.Revision = record.GrantRevision;
  // Must come before the move below, which leaves `perms` null.
  g.CombinedDisclosure = perms->contains("track.read") && perms->contains("network.request");
  g.permissions_ = std::move(perms);
  g.endpoints_ = std::move(endpoints);
  return g;
}

}  // namespace sonavel::pluginauthority
