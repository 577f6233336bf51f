// GrantsFrom: the order of its rules, what the grants hold, and the refusal
// record.
#include "pluginauthority/grants.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "testing/matchers.h"

namespace sonavel::pluginauthority {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Prefix plus 64 lower-case hex digits; the "upper-case key" case below keeps the length and
// changes only the letter case.
const std::string kKey = "ed25519-sha256:" + std::string(64, 'c');
const std::string kDigest = "sha256:" + std::string(64, 'd');

pluginbroker::Endpoint endpoint(std::string id, std::string origin) {
  return {.ID = std::move(id),
          .Origin = std::move(origin),
          .Path = "/v1/{q}",
          .Method = "GET",
          .Query = {{"limit", "integer"}},
          .Response = "json"};
}

// The baseline that passes every rule against manifest(); a case edits a copy of it. It grants
// network.request together with an endpoint id because G1 refuses either one without the other.
Record record() {
  return {.Origin = "external",
          .Principal = {kKey, "org.example.radio"},
          .ContentDigest = kDigest,
          .Permissions = {"network.request", "track.read"},
          .EndpointIDs = {"search"},
          .GrantRevision = 3};
}

// Declares more than record() grants: state.own and "covers" are there so that a test can tell
// declared from granted. "search" appears twice with different origins, which shows which
// declaration is used.
Manifest manifest() {
  return {.Permissions = {"track.read", "network.request", "state.own"},
          .Endpoints = {endpoint("search", "https://api.example.org"),
                        endpoint("covers", "https://img.example.org"),
                        endpoint("search", "https://shadowed.example.org")}};
}

// Reduces a result to one string that the table can compare. An error of another type becomes a
// text that equals no expected rule, so the case fails and prints that error. The code is checked
// here too, without stopping the run.
std::string ruleOf(const base::Result<Grants>& g) {
  if (g) return "ok";
  const Error* e = AsError(g.error());
  if (!e) return "foreign error: " + g.error().Text();
  EXPECT_EQ(e->Code, "permission_denied");
  return e->Rule;
}

TEST(GrantsFromTest, RulesInOrder) {
  struct Case {
    std::string name;
    // Edits the baseline pair in place, so a case states only how it differs from valid input.
    std::function<void(Record&, Manifest&)> change;
    std::string rule;
  };
  const std::vector<Case> cases = {
      {"valid", [](Record&, Manifest&) {}, "ok"},
      {"empty grant", [](Record& r, Manifest&) { r.Permissions = {}, r.EndpointIDs = {}; }, "ok"},
      {"two-byte package", [](Record& r, Manifest&) { r.Principal.PackageID = "a."; }, "principal"},
      {"no dot", [](Record& r, Manifest&) { r.Principal.PackageID = "example"; }, "principal"},
      {"129-byte package",
       [](Record& r, Manifest&) { r.Principal.PackageID = "a." + std::string(127, 'b'); },
       "principal"},
      {"upper-case key",
       [](Record& r, Manifest&) {
         // As long as the valid key, so only the case of the digits can cause the refusal.
         r.Principal.PublisherKeyID = "ed25519-sha256:" + std::string(64, 'C');
       },
       "principal"},
      {"bundled key, external origin",
       [](Record& r, Manifest&) { r.Principal.PublisherKeyID = "sonavel-bundled"; }, "G2"},
      {"bundled origin, external key", [](Record& r, Manifest&) { r.Origin = "bundled"; }, "G2"},
      {"external sonavel id", [](Record& r, Manifest&) { r.Principal.PackageID = "sonavel.radio"; },
       "G2"},
      {"unknown origin", [](Record& r, Manifest&) { r.Origin = "sideloaded"; }, "G2"},
      {"bad digest", [](Record& r, Manifest&) { r.ContentDigest = "sha256:abc"; }, "digest"},
      {"revision 0", [](Record& r, Manifest&) { r.GrantRevision = 0; }, "revision"},
      {"revision 2^63", [](Record& r, Manifest&) { r.GrantRevision = uint64_t{1} << 63; },
       "revision"},
      {"nine permissions",
       [](Record& r, Manifest&) {
         // The nine names are distinct, so this is not the duplicate rule. Most of them are
         // missing from manifest() as well, yet the answer is "permission": the list itself is
         // checked before it is compared with the manifest.
         r.Permissions = {"locale.read",      "catalog.query", "geo.resolve",
                          "track.read",       "state.own",     "ui.publish",
                          "playback.control", "media.play",    "network.request"};
       },
       "permission"},
      {"permission twice", [](Record& r, Manifest&) { r.Permissions.push_back("track.read"); },
       "permission"},
      {"unknown permission", [](Record& r, Manifest&) { r.Permissions.push_back("fs.write"); },
       "permission"},
      {"endpoint twice",
       [](Record& r, Manifest&) {
         // The id is declared in manifest(), so only the repetition can be refused.
         r.EndpointIDs = {"search", "search"};
       },
       "endpoint"},
      {"129-byte endpoint",
       [](Record& r, Manifest&) { r.EndpointIDs = {"e" + std::string(128, 'x')}; }, "endpoint"},
      {"digit endpoint", [](Record& r, Manifest&) { r.EndpointIDs = {"1api"}; }, "endpoint"},
      {"dotted endpoint", [](Record& r, Manifest&) { r.EndpointIDs = {"api.v1"}; }, "endpoint"},
      {"analysis with more",
       [](Record& r, Manifest&) {
         // analysis.read tolerates no other permission beside it. The endpoint ids are cleared
         // because network.request is gone and G1 would be broken too. The manifest does not
         // declare analysis.read, so this also shows V1 coming before the manifest rules.
         r.Permissions = {"analysis.read", "state.own"}, r.EndpointIDs = {};
       },
       "V1"},
      {"analysis alone",
       [](Record& r, Manifest& m) {
         // Both sides change here: with the manifest left alone the grant would be an undeclared
         // permission.
         r.Permissions = {"analysis.read"}, r.EndpointIDs = {};
         m.Permissions = {"analysis.read"};
       },
       "ok"},
      {"network without endpoint", [](Record& r, Manifest&) { r.EndpointIDs = {}; }, "G1"},
      {"endpoint without network", [](Record& r, Manifest&) { r.Permissions = {"track.read"}; },
       "G1"},
      {"undeclared permission", [](Record& r, Manifest&) { r.Permissions.push_back("ui.publish"); },
       "manifest-permission"},
      {"undeclared endpoint", [](Record& r, Manifest&) { r.EndpointIDs = {"lyrics"}; },
       "manifest-endpoint"},
      // Several rules broken: the first in the order wins.
      {"G2 before G1", [](Record& r, Manifest&) { r.Origin = "bundled", r.EndpointIDs = {}; },
       "G2"},
      {"permission before manifest",
       [](Record& r, Manifest& m) { r.Permissions.push_back("x"), m.Permissions = {}; },
       "permission"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case, so that no edit leaks into the next one.
    Record r = record();
    Manifest m = manifest();
    c.change(r, m);
    EXPECT_EQ(ruleOf(GrantsFrom(r, m)), c.rule) << c.name;
  }
}

// Follows one ordinary grant through its accessors, then a bundled one, an empty one and a
// default-constructed one.
TEST(GrantsFromTest, GrantsHoldOnlyWhatWasGrantedAsDeclared) {
  auto g = GrantsFrom(record(), manifest());
  ASSERT_THAT(g, IsOk());
  EXPECT_EQ(g->Principal, record().Principal);
  EXPECT_EQ(g->Origin, "external");
  EXPECT_EQ(g->ContentDigest, kDigest);
  EXPECT_EQ(g->Revision, 3u);
  // Set here, where track.read and network.request are granted together; the bundled record below
  // has network.request alone and expects false.
  EXPECT_TRUE(g->CombinedDisclosure);
  EXPECT_TRUE(g->Has("track.read"));
  EXPECT_FALSE(g->Has("state.own"));  // declared, not granted
  // The first declaration of an id is taken.
  EXPECT_EQ(g->Endpoint("search"), endpoint("search", "https://api.example.org"));
  // Declared in the manifest but not among the record's endpoint ids, so it must not be found.
  EXPECT_EQ(g->Endpoint("covers"), std::nullopt);
  EXPECT_THAT(g->Destinations(), ElementsAre("https://api.example.org"));

  // A copy must answer like the object it was taken from.
  Grants copy = *g;
  EXPECT_TRUE(copy.Has("network.request"));

  // Bundled origin, bundled key and a "sonavel." package id together satisfy G2. Its two endpoints
  // share one origin, so Destinations() must list that origin once, not twice.
  Record bundled{.Origin = "bundled",
                 .Principal = {"sonavel-bundled", "sonavel.artwork"},
                 .ContentDigest = kDigest,
                 .Permissions = {"network.request"},
                 .EndpointIDs = {"a", "b"},
                 .GrantRevision = 1};
  Manifest m{.Permissions = {"network.request"},
             .Endpoints = {endpoint("a", "https://x.example.org"),
                           endpoint("b", "https://x.example.org")}};
  auto b = GrantsFrom(bundled, m);
  ASSERT_THAT(b, IsOk());
  EXPECT_FALSE(b->CombinedDisclosure);
  EXPECT_THAT(b->Destinations(), ElementsAre("https://x.example.org"));

  // No permissions, no endpoints and an empty manifest are still a valid grant; it simply allows
  // nothing.
  auto empty = GrantsFrom(Record{.Origin = "external",
                                 .Principal = record().Principal,
                                 .ContentDigest = kDigest,
                                 .GrantRevision = 1},
                          {});
  ASSERT_THAT(empty, IsOk());
  EXPECT_THAT(empty->Destinations(), IsEmpty());
  EXPECT_FALSE(empty->Has("state.own"));
  // Default-constructed grants can be queried and hold nothing.
  EXPECT_FALSE(Grants{}.Has("state.own"));
  EXPECT_EQ(Grants{}.Endpoint("a"), std::nullopt);
}

TEST(GrantsFromTest, RefusalText) {
  Record r = record();
  r.EndpointIDs = {"lyrics"};
  auto g = GrantsFrom(r, manifest());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), "pluginauthority: permission_denied (manifest-endpoint)");
  // Wrapping adds text around the refusal, but AsError must still find it and its rule inside.
  base::Error wrapped = base::Errorf("bind: {}", g.error());
  ASSERT_NE(AsError(wrapped), nullptr);
  EXPECT_EQ(AsError(wrapped)->Rule, "manifest-endpoint");
  // The third argument does not show up in the text; only the code and the rule do.
  EXPECT_EQ(Refusal("busy", "in-flight", "endpoints.a").Text(),
            "pluginauthority: busy (in-flight)");
}

TEST(GrantsFromTest, ServiceTable) {
  // Known and Permission answer different questions: the timer is a known service that needs no
  // permission, so an empty Permission alone does not mean an unknown service.
  EXPECT_EQ(ServicePermission("sonavel.network").Permission, "network.request");
  EXPECT_TRUE(ServicePermission("sonavel.timer").Known);
  EXPECT_EQ(ServicePermission("sonavel.timer").Permission, "");
  // There is an analysis.read permission, but no service of that name in the table.
  EXPECT_FALSE(ServicePermission("sonavel.analysis").Known);
  EXPECT_FALSE(ServicePermission("sonavel.fs").Known);
  EXPECT_EQ(record().Principal.Broker(), (pluginbroker::Principal{kKey, "org.example.radio"}));
}

}  // namespace
}  // namespace sonavel::pluginauthority
