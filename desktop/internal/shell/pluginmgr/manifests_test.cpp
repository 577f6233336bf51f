// Manifest bytes read for the grant store, and where they are found.
#include "shell/pluginmgr/manifests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pluginstate/failing_test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Permissions and endpoints stay in document order, and members the shell does not use, such as
// "name" and "extra", do no harm. The second endpoint has only an id and an origin, which shows
// that the other members are optional.
TEST(ManifestsTest, ParseKeepsOrderAndIgnoresTheRest) {
  auto m = ParseManifest(R"({"name":"x","permissions":["b","a"],"endpoints":[
      {"id":"s","origin":"https://b.example.org","path":"/v1/{q}","method":"GET","response":"json",
       "query":[{"key":"q","type":"string"},{"key":"n","type":"integer"}],"extra":1},
      {"id":"t","origin":"https://a.example.org"}]})");
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(m->Permissions, ElementsAre("b", "a"));
  ASSERT_EQ(m->Endpoints.size(), 2u);
  EXPECT_EQ(m->Endpoints[0].ID, "s");
  EXPECT_EQ(m->Endpoints[0].Path, "/v1/{q}");
  EXPECT_EQ(m->Endpoints[0].Response, "json");
  ASSERT_EQ(m->Endpoints[0].Query.size(), 2u);
  EXPECT_EQ(m->Endpoints[0].Query[1].Key, "n");
  EXPECT_EQ(m->Endpoints[0].Query[1].Type, "integer");
  EXPECT_EQ(m->Endpoints[1].Origin, "https://a.example.org");

  auto none = ParseManifest(R"({"permissions":["state.own"]})");
  ASSERT_THAT(none, IsOk());
  EXPECT_THAT(none->Endpoints, IsEmpty());
  // An unclosed object is an error and not an empty manifest.
  EXPECT_FALSE(ParseManifest("{"));
}

TEST(ManifestsTest, BadDigestsAreRefusedWithoutFileAccess) {
  testing::TempDir dir;
  pluginstate::OSFS os(dir.Path());
  // The counter sits between the source and the real folder, so the test can tell a refusal before
  // file access from a read that failed.
  pluginstate::testutil::Countdown calls;
  pluginstate::testutil::FailingFS fs(os, calls);
  InstalledManifests src;
  src.FS = &fs;
  const std::string hex(64, 'a');
  // One case has the wrong algorithm prefix, four hold a separator or a dot after the right
  // prefix, and the last is empty. Each must stop in contentFolder.
  for (const std::string& d :
       std::vector<std::string>{"sha1:" + hex, "sha256:../" + hex, "sha256:a/b", "sha256:a\\b",
                                "sha256:a.b", std::string()}) {
    SCOPED_TRACE(d);
    EXPECT_THAT(src.Manifest({"k", "p"}, d), ErrorIs(ErrNoManifest));
  }
  EXPECT_EQ(calls.Calls(), 0);

  // A well-formed digest whose folder is missing reads and fails the same way.
  EXPECT_THAT(src.Manifest({"k", "p"}, "sha256:" + hex), ErrorIs(ErrNoManifest));
  // One call in total: the well-formed digest went to the file system once and the six refused
  // ones never did.
  EXPECT_EQ(calls.Calls(), 1);
  dir.Write("code/sha256-" + hex + "/manifest.json", R"({"permissions":["ui.publish"]})");
  auto m = src.Manifest({"k", "p"}, "sha256:" + hex);
  ASSERT_THAT(m, IsOk());
  EXPECT_THAT(m->Permissions, ElementsAre("ui.publish"));
  // The same digest now leads to a file that is present but broken. Its error must differ from
  // ErrNoManifest, so that callers can tell a damaged manifest from a missing one.
  dir.Write("code/sha256-" + hex + "/manifest.json", "[");
  auto bad = src.Manifest({"k", "p"}, "sha256:" + hex);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(base::Is(bad.error(), ErrNoManifest));
}

// A source with a fixed answer that counts its calls, so a test can also show that the other
// source was left alone.
struct recordingSource : pluginstate::ManifestSource {
  int calls = 0;
  pluginauthority::Manifest answer;
  base::Result<pluginauthority::Manifest> Manifest(const pluginauthority::Principal&,
                                                   std::string_view) override {
    ++calls;
    return answer;
  }
};

// The digest is the same in both lookups, so only the publisher key id can decide the route.
TEST(ManifestsTest, CompositeRoutesBundledPrincipals) {
  recordingSource bundled;
  bundled.answer.Permissions = {"bundled"};
  recordingSource installed;
  installed.answer.Permissions = {"installed"};
  CompositeManifests c;
  c.Bundled = &bundled;
  c.Installed = &installed;
  auto b = c.Manifest({"sonavel-bundled", "sonavel.artwork"}, "sha256:x");
  ASSERT_THAT(b, IsOk());
  EXPECT_THAT(b->Permissions, ElementsAre("bundled"));
  EXPECT_EQ(installed.calls, 0);
  auto i = c.Manifest({"ed25519-sha256:00", "org.example"}, "sha256:x");
  ASSERT_THAT(i, IsOk());
  EXPECT_THAT(i->Permissions, ElementsAre("installed"));

  // Without a bundled source the lookup fails and does not fall back to the installed one, whose
  // count stays at the single call made above.
  CompositeManifests none;
  none.Installed = &installed;
  EXPECT_THAT(none.Manifest({"sonavel-bundled", "sonavel.artwork"}, "sha256:x"),
              ErrorIs(ErrNoManifest));
  EXPECT_EQ(installed.calls, 1);
}

}  // namespace
}  // namespace sonavel::shell
