/*
 * Turns a user's approval into a checked grant and translates between the authority's record and
 * the library's stored one. Both ways of writing start in build, which takes the time, fetches the
 * manifest and lets GrantsFrom refuse before a record is handed on; Approve then stores the grant
 * itself, while GrantWrite returns it for a later activation to commit. Reading goes the other way
 * and rejects stored values the authority's record can't represent. No revision is cached here, so
 * each call asks the store.
 */
#include "pluginstate/grants.h"

#include <chrono>

#include "base/timeutil/timeutil.h"

namespace sonavel::pluginstate {

namespace {

Principal toLibrary(const pluginauthority::Principal& p) { return {p.PublisherKeyID, p.PackageID}; }

// The time text of plugin records: UTC, whole seconds, "Z".
base::Result<base::WallTime> parseStamp(std::string_view text) {
  // "2025-03-01T10:34:56Z" has exactly 20 characters. The length rules out fractions such as
  // "56.5Z" and the last character rules out numeric offsets, both of which are valid RFC 3339.
  if (text.size() != 20 || text.back() != 'Z') return ErrCorruptGrant;
  auto t = base::timeutil::ParseRFC3339(text);
  if (!t) return ErrCorruptGrant;
  return std::chrono::time_point_cast<base::WallTime::duration>(*t);
}

}  // namespace

base::Result<GrantStore::built> GrantStore::build(const Approval& a) {
  // Rounded down to whole seconds because the stored text holds no fraction; otherwise the record
  // Approve returns would differ from the one ApprovedGrant reads back.
  const auto t = std::chrono::floor<std::chrono::seconds>(clock_.Now());
  pluginauthority::Record r{.Origin = a.Origin,
                            .Principal = a.Principal,
                            .ContentDigest = a.ContentDigest,
                            .Permissions = a.Permissions,
                            .EndpointIDs = a.EndpointIDs,
                            .GrantRevision = a.ExpectRevision + 1,
                            .ApprovedAt = t};
  SONAVEL_ASSIGN_OR_RETURN(pluginauthority::Manifest m,
                           src_.Manifest(a.Principal, a.ContentDigest));
  // The record r carries ExpectRevision + 1 for this check, the number the grant gets if the
  // expectation holds. The result is dropped: just the refusal matters here.
  SONAVEL_RETURN_IF_ERROR(pluginauthority::GrantsFrom(r, m));
  library::PluginGrantRecord g{.Principal = toLibrary(a.Principal),
                               .Origin = a.Origin,
                               .ContentDigest = a.ContentDigest,
                               .Permissions = a.Permissions,
                               .EndpointIDs = a.EndpointIDs,
                               .Revision = 0,
                               .ApprovedAt = base::timeutil::FormatRFC3339(
                                   std::chrono::time_point_cast<std::chrono::nanoseconds>(t))};
  return built{std::move(r), std::move(g)};
}

base::Result<std::optional<pluginauthority::Record>> GrantStore::ApprovedGrant(
    const pluginauthority::Principal& p) {
  SONAVEL_ASSIGN_OR_RETURN(auto g, rec_.PluginGrant(toLibrary(p)));
  if (!g) return std::optional<pluginauthority::Record>();
  auto at = parseStamp(g->ApprovedAt);
  // The revision is tested while still signed; cast first, -1 would become a huge valid-looking
  // number.
  if (!at || g->Revision <= 0) return ErrCorruptGrant;
  return std::optional<pluginauthority::Record>(
      pluginauthority::Record{.Origin = g->Origin,
                              .Principal = p,
                              .ContentDigest = g->ContentDigest,
                              .Permissions = g->Permissions,
                              .EndpointIDs = g->EndpointIDs,
                              .GrantRevision = static_cast<uint64_t>(g->Revision),
                              .ApprovedAt = *at});
}

base::Result<pluginauthority::Manifest> GrantStore::Manifest(const pluginauthority::Principal& p,
                                                             std::string_view contentDigest) {
  return src_.Manifest(p, contentDigest);
}

base::Result<uint64_t> GrantStore::Revision(const pluginauthority::Principal& p) {
  SONAVEL_ASSIGN_OR_RETURN(int64_t r, rec_.PluginGrantRevision(toLibrary(p)));
  return static_cast<uint64_t>(r);
}

base::Result<library::PluginGrantWrite> GrantStore::GrantWrite(const Approval& a) {
  // Only the library half of the pair is used. The revision expectation travels with it, so a
  // grant that goes stale before the activation is refused at the commit.
  SONAVEL_ASSIGN_OR_RETURN(built b, build(a));
  return library::PluginGrantWrite{std::move(b.grant), static_cast<int64_t>(a.ExpectRevision)};
}

base::Result<pluginauthority::Record> GrantStore::Approve(const Approval& a) {
  SONAVEL_ASSIGN_OR_RETURN(built b, build(a));
  SONAVEL_ASSIGN_OR_RETURN(int64_t rev,
                           rec_.PluginGrantPut(b.grant, static_cast<int64_t>(a.ExpectRevision)));
  // The store's number replaces the one build assumed.
  b.record.GrantRevision = static_cast<uint64_t>(rev);
  // b.record is a member, not a local variable, so without std::move it would be copied.
  return std::move(b.record);
}

base::Result<uint64_t> GrantStore::Revoke(const pluginauthority::Principal& p,
                                          uint64_t expectedRevision) {
  SONAVEL_ASSIGN_OR_RETURN(
      int64_t rev, rec_.PluginGrantRevoke(toLibrary(p), static_cast<int64_t>(expectedRevision)));
  return static_cast<uint64_t>(rev);
}

}  // namespace sonavel::pluginstate
