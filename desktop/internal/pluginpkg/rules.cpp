// Consistency, compatibility and upgrade rules of a decoded package.
#include "pluginpkg/rules.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/regex/regex.h"
#include "base/unicode/props.h"

namespace sonavel::pluginpkg {

namespace {

// Each declared service makes its permission needed; "sonavel.timer" needs
// none.
struct Row {
  std::string_view service;
  std::string_view permission;
};
constexpr Row kServicePermissions[] = {
    {"sonavel.locale", "locale.read"},        {"sonavel.catalog", "catalog.query"},
    {"sonavel.geo", "geo.resolve"},           {"sonavel.track", "track.read"},
    {"sonavel.state", "state.own"},           {"sonavel.timer", ""},
    {"sonavel.network", "network.request"},   {"sonavel.ui", "ui.publish"},
    {"sonavel.playback", "playback.control"}, {"sonavel.analysis", "analysis.read"},
};

// Tells two cases apart for checkPermissions: a null result is a service the program does not
// know, while a row with an empty permission is a known service that needs none.
const Row* rowOf(std::string_view service) {
  for (const Row& r : kServicePermissions) {
    if (r.service == service) return &r;
  }
  return nullptr;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

base::Error semantic(std::string_view rule) { return fail("semantic", rule); }

// Required and optional services both count, and the permission list must match them exactly, with
// nothing missing and nothing surplus. A manifest that requires "sonavel.state" and lists
// "sonavel.ui" as optional must hold "state.own" and "ui.publish"; adding "geo.resolve" breaks M4.
base::Result<void> checkPermissions(const manifest& m) {
  std::set<std::string_view> needed;
  bool ui = false;
  for (const auto* set : {&m.Requires, &m.Optional}) {
    for (const auto& [service, major] : *set) {
      const Row* r = rowOf(service);
      if (!r) return semantic("M3");
      if (!r->permission.empty()) needed.insert(r->permission);
      if (service == "sonavel.ui") ui = true;
    }
  }
  // Only the names are compared, so a service listed in both maps fails even when the two major
  // versions differ.
  for (const auto& [service, major] : m.Requires) {
    if (m.Optional.contains(service)) return semantic("M3");
  }
  for (std::string_view p : needed) {
    if (!contains(m.Permissions, p)) return semantic("M4");
  }
  for (const std::string& p : m.Permissions) {
    if (needed.contains(p)) continue;
    // No service row yields "media.play", so it would count as surplus here. It is let through
    // beside "sonavel.ui", and checkWindowRules later ties it to media origins and a player.
    if (p == "media.play" && ui) continue;
    return semantic("M4");
  }
  return base::Ok();
}

// Providers, data keys and settings share one id space, so a setting may not reuse a provider's
// id. Both sides are flattened to tagged texts such as "provider:shelf:discovery" and sorted,
// which makes the comparison independent of the order in either document.
base::Result<void> checkContributions(const manifest& m, const descriptors& c) {
  std::set<std::string_view> ids;
  // Vectors rather than sets keep repeats: a contract that declares "data:rows" twice against one
  // entry in the manifest compares as two items to one and fails M6.
  std::vector<std::string> fromManifest, fromContract;
  for (const provider& p : m.Providers) {
    if (!ids.insert(p.ID).second) return semantic("M6");
    fromManifest.push_back("provider:" + p.ID + ":" + p.Role);
  }
  for (const std::string& d : m.Data) {
    if (!ids.insert(d).second) return semantic("M6");
    fromManifest.push_back("data:" + d);
  }
  for (const std::string& s : m.Settings) {
    if (!ids.insert(s).second) return semantic("M6");
    fromManifest.push_back("setting:" + s);
  }
  for (const provider& p : c.Providers) fromContract.push_back("provider:" + p.ID + ":" + p.Role);
  for (const std::string& d : c.Data) fromContract.push_back("data:" + d);
  for (const std::string& s : c.Settings) fromContract.push_back("setting:" + s);
  std::sort(fromManifest.begin(), fromManifest.end());
  std::sort(fromContract.begin(), fromContract.end());
  if (fromManifest != fromContract) return semantic("M6");
  return base::Ok();
}

// A version text as three unsigned 64-bit parts, read from the left.
bool parsePart(std::string_view& rest, uint64_t& out, bool last) {
  const size_t dot = rest.find('.');
  // Without a dot the part is the whole rest, and the next line refuses it before it is parsed.
  const std::string_view part = last ? rest : rest.substr(0, dot);
  if (!last && dot == std::string_view::npos) return false;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), out);
  // An empty part or one above 18446744073709551615 sets ec, and a character that is not a digit
  // stops ptr early; both are refused.
  if (ec != std::errc() || ptr != part.data() + part.size()) return false;
  // Steps past the dot so that the next call starts on the next part: "1.10.0" becomes "10.0",
  // then "0", then empty.
  rest.remove_prefix(last ? rest.size() : dot + 1);
  return true;
}

}  // namespace

base::Result<void> checkManifestRules(const manifest& m, const descriptors& c, int64_t stateSchema,
                                      std::string_view signerKeyID,
                                      std::string_view packageSource) {
  // The checks return at the first failure, so their order decides which rule is reported for a
  // manifest that breaks several.
  if (m.PublisherKeyID != signerKeyID) return semantic("M1");
  if (packageSource != "bundled" && m.ID.starts_with("sonavel.")) return semantic("M2");
  SONAVEL_RETURN_IF_ERROR(checkPermissions(m));
  const bool network = contains(m.Permissions, "network.request");
  // The two sides are equal in just the bad cases: the permission without endpoints, or endpoints
  // without the permission. As checkPermissions has already passed, this ties endpoints to a
  // declared "sonavel.network" service.
  if (m.Endpoints.empty() == network) return semantic("M5");
  std::set<std::string_view> endpointIDs;
  for (const std::string& id : m.Endpoints) {
    if (!endpointIDs.insert(id).second) return semantic("M5");
  }
  SONAVEL_RETURN_IF_ERROR(checkContributions(m, c));
  if (stateSchema != m.StateSchema) return semantic("M7");
  return checkWindowRules(m, c);
}

base::Result<void> checkWindowRules(const manifest& m, const descriptors& c) {
  int windowTypes = 0, players = 0;
  for (const std::string& t : c.DataTypes) {
    // A video player counts twice, as a window type and as a player, so it alone satisfies H2.
    if (t == "list.rows/1" || t == "widgets/1" || t == "video.player/1") ++windowTypes;
    if (t == "video.player/1") ++players;
  }
  if (m.Window) {
    if (base::unicode::TrimWhiteSpace(m.Window->Label) != m.Window->Label) {
      return fail("schema", "H1");
    }
    if (windowTypes == 0) return semantic("H2");
  }
  std::set<std::string_view> origins;
  for (const std::string& o : m.Media) {
    if (!origins.insert(o).second) return semantic("H5");
  }
  const bool mediaPlay = contains(m.Permissions, "media.play");
  // Fails when the permission comes without media origins, or origins without the permission.
  if (mediaPlay == m.Media.empty()) return semantic("H6");
  // Two combinations pass: no player and no "media.play", or exactly one player with both
  // "media.play" and a window.
  if (players > 1 || (players == 1 && !mediaPlay) || (players == 0 && mediaPlay) ||
      (players == 1 && !m.Window)) {
    return semantic("H7");
  }
  for (const std::string& path : m.EndpointPaths) SONAVEL_RETURN_IF_ERROR(checkEndpointPath(path));
  return base::Ok();
}

base::Result<void> checkEndpointPath(std::string_view path) {
  std::set<std::string_view> names;
  size_t start = 0;
  // The bound includes path.size() so that the segment after a final slash is visited too. The
  // last round sets start to size + 1, which ends the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    // The length test comes first because front() and back() must not be called on the empty
    // segment that a leading or double slash gives.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      // The name is inserted before the count is tested, so "/{a}/{b}/{c}/{d}" passes and a fifth
      // distinct name fails; "/{a}/{a}" fails on the repeat.
      if (!names.insert(seg.substr(1, seg.size() - 2)).second || names.size() > 4) {
        return semantic("N8");
      }
    }
    start = slash + 1;
  }
  return base::Ok();
}

base::Result<void> checkCompatibility(const manifest& m, const RuntimeProfile& rt,
                                      std::string_view appVersion) {
  if (!contains(rt.ABIs, m.ABI)) return fail("incompatible", "C1");
  if (!contains(rt.WASIProfiles, m.WASIProfile)) return fail("incompatible", "C2");
  // Optional services are not looked at, so their absence does not block a package. A required
  // major must be listed itself; a higher one does not stand in for it.
  for (const auto& [service, major] : m.Requires) {
    auto it = rt.Services.find(service);
    if (it == rt.Services.end() ||
        std::find(it->second.begin(), it->second.end(), major) == it->second.end()) {
      return fail("incompatible", "C3");
    }
  }
  // A malformed version leaves here as "schema" C4, which keeps it apart from the "client-too-old"
  // answer for a well-formed but lower app version.
  SONAVEL_ASSIGN_OR_RETURN(int cmp, compareVersions(appVersion, m.MinAppVersion, "C4"));
  if (cmp < 0) return fail("client-too-old", "C4");
  return base::Ok();
}

base::Result<int> compareVersions(std::string_view a, std::string_view b, std::string_view rule) {
  // Built once on first use and never destroyed, so it stays usable while other static objects are
  // torn down at exit.
  static const base::regex::Regex& kVersion =
      *new base::regex::Regex(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  // The pattern settles the shape, three parts without leading zeros, which leaves parsePart to
  // refuse numbers too large for 64 bits.
  if (!kVersion.FullMatch(a) || !kVersion.FullMatch(b)) return fail("schema", rule);
  for (int i = 0; i < 3; ++i) {
    uint64_t x = 0, y = 0;
    if (!parsePart(a, x, i == 2) || !parsePart(b, y, i == 2)) return fail("schema", rule);
    // The first differing part decides, as a number and not as text: "1.10.0" against "1.9.0" ties
    // on 1, then 10 > 9 gives 1.
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

base::Result<void> checkUpgrade(const manifest& m, std::string_view signerKeyID,
                                std::string_view contentDigest,
                                const std::optional<Installed>& installed, bool allowDowngrade) {
  // With nothing installed, or a package of another id, there is nothing to succeed and every
  // later rule is skipped.
  if (!installed || installed->PackageID != m.ID) return base::Ok();
  // Tested before the versions, so allowDowngrade cannot let a package signed by another key
  // replace the installed one.
  if (installed->PublisherKeyID != signerKeyID) return fail("conflict", "U1");
  SONAVEL_ASSIGN_OR_RETURN(int cmp, compareVersions(m.Version, installed->Version, "U3"));
  // An equal version never returns Ok: the same digest means there is nothing to do, while a
  // different one means two contents claim one version.
  if (cmp == 0) {
    return installed->ContentDigest == contentDigest ? fail("up-to-date", "U2")
                                                     : fail("conflict", "U2");
  }
  if (cmp < 0 && !allowDowngrade) return fail("rollback", "U3");
  return base::Ok();
}

}  // namespace sonavel::pluginpkg
