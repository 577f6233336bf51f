// The strict decoders of the four package documents.
#include "pluginpkg/documents.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "pluginpkg/testsupport/package_builder.h"
#include "testing/matchers.h"

namespace sonavel::pluginpkg {
namespace {

using ::sonavel::testing::IsOk;
using json = nlohmann::json;

// Folds a result into one string, so that a single comparison checks the kind and the rule
// together: success gives "ok", a refusal gives for example "schema K13".
template <class T>
std::string outcome(const base::Result<T>& r) {
  return r ? "ok" : KindOf(r.error()) + " " + RuleOf(r.error());
}

// readDocuments over the builder's documents after `change`.
std::string readAfter(std::function<void(testsupport::PackageBuilder&)> change) {
  testsupport::PackageBuilder b;
  change(b);
  return outcome(readDocuments(b.Files()));
}

// A well-formed endpoint for the cases to spoil one member at a time. In nlohmann's brace lists, a
// list whose items are all pairs starting with a string becomes an object and other lists become
// arrays, so the extra braces around the "query" entry make an array of one object.
json endpoint() {
  return {{"id", "search"},
          {"origin", "https://api.example.org"},
          {"path", "/v1/search/{term}"},
          {"method", "GET"},
          {"query", {{{"key", "limit"}, {"type", "integer"}}}},
          {"response", "json"}};
}

// Several limits are pinned from both sides: a version part of six digits passes and seven fail, a
// service major of 999 passes and 1000 fails, maxBytes 65536 passes and 65537 fails. Name length
// counts code points, not bytes: one accented letter of two bytes plus 199 ASCII letters is 201
// bytes but 200 code points, and passes.
TEST(DocumentsTest, ManifestTable) {
  using B = testsupport::PackageBuilder;
  struct Case {
    std::string name;
    std::function<void(B&)> change;
    std::string want;
  };
  // Lifts an edit of the manifest JSON to an edit of the builder. The inner lambda copies f, since
  // it is called after m has returned.
  auto m = [](std::function<void(json&)> f) { return [f](B& b) { f(b.Manifest); }; };
  // The first row shows that the untouched builder passes, which lets each refusal below be laid
  // to its own change. The last row repeats a key in another letter case: "id" and "ID" count as
  // the same key.
  const std::vector<Case> cases = {
      {"base", [](B&) {}, "ok"},
      {"newer version, all else wrong",
       [](B& b) {
         // Replaces the whole manifest, so the numeric id and the unknown key are wrong as well.
         // The version verdict has to win, or a newer format would be reported as a broken one.
         b.Manifest = {{"schemaVersion", 2}, {"id", 7}, {"junk", true}};
       },
       "unsupported-schema K13"},
      {"version 1.0", m([](json& j) { j["schemaVersion"] = json::parse("1.0"); }), "schema K13"},
      {"version as string", m([](json& j) { j["schemaVersion"] = "1"; }), "schema K13"},
      {"version 0", m([](json& j) { j["schemaVersion"] = 0; }), "schema K13"},
      {"unknown key", m([](json& j) { j["homepage"] = "https://example.org"; }), "schema K13"},
      {"no uses", m([](json& j) { j.erase("uses"); }), "schema K13"},
      {"uses not an object", m([](json& j) { j["uses"] = json::array(); }), "schema K13"},
      {"permission twice", m([](json& j) {
         j["permissions"] = {"ui.publish", "ui.publish"};
       }),
       "schema K13"},
      {"nine permissions", m([](json& j) {
         // Nine different names, so the duplicate rule of the row above cannot be what refuses
         // them.
         j["permissions"] = {"locale.read", "catalog.query",    "geo.resolve",
                             "track.read",  "network.request",  "state.own",
                             "ui.publish",  "playback.control", "media.play"};
       }),
       "schema K13"},
      {"unknown permission", m([](json& j) { j["permissions"] = {"fs.write"}; }), "schema K13"},
      {"id of one label", m([](json& j) { j["id"] = "hello"; }), "schema K13"},
      {"id of two characters", m([](json& j) { j["id"] = "ab"; }), "schema K13"},
      {"version leading zero", m([](json& j) { j["version"] = "1.01.0"; }), "schema K13"},
      {"version of two parts", m([](json& j) { j["version"] = "1.0"; }), "schema K13"},
      {"version part of seven digits", m([](json& j) { j["version"] = "1.0.1234567"; }),
       "schema K13"},
      {"version part of six digits", m([](json& j) { j["version"] = "1.0.123456"; }), "ok"},
      {"minAppVersion", m([](json& j) { j["minAppVersion"] = "v1.0.0"; }), "schema K13"},
      {"eleven services", m([](json& j) {
         // Takes every name in kServices and adds one more. The next row passes with the same
         // names without sonavel.clock, so that entry alone tips the result.
         for (std::string_view s : kServices) j["services"]["requires"][std::string(s)] = 1;
         j["services"]["requires"]["sonavel.clock"] = 1;
       }),
       "schema K13"},
      {"ten services", m([](json& j) {
         for (std::string_view s : kServices) j["services"]["requires"][std::string(s)] = 1;
       }),
       "ok"},
      {"unknown service", m([](json& j) { j["services"]["optional"]["sonavel.fs"] = 1; }),
       "schema K13"},
      {"service major 0", m([](json& j) { j["services"]["requires"]["sonavel.state"] = 0; }),
       "schema K13"},
      {"service major 1000", m([](json& j) { j["services"]["requires"]["sonavel.state"] = 1000; }),
       "schema K13"},
      {"service major 999", m([](json& j) { j["services"]["requires"]["sonavel.state"] = 999; }),
       "ok"},
      {"runtime kind", m([](json& j) { j["runtime"]["kind"] = "wasm-command"; }), "schema K13"},
      {"abi", m([](json& j) { j["runtime"]["abi"] = "sonavel.actor/0"; }), "schema K13"},
      {"state schema 0", m([](json& j) { j["stateSchema"] = 0; }), "schema K13"},
      {"documents path", m([](json& j) { j["documents"]["state"] = "state.json"; }), "schema K13"},
      {"name of 201", m([](json& j) { j["name"] = std::string(201, 'n'); }), "schema K13"},
      {"name of 200 code points",
       m([](json& j) { j["name"] = "\xc3\xa9" + std::string(199, 'n'); }), "ok"},
      {"publisher with a direction mark",
       m([](json& j) { j["publisher"] = "Example\xe2\x80\xae"; }), "schema K13"},
      {"description of 2001", m([](json& j) { j["description"] = std::string(2001, 'd'); }),
       "schema K13"},
      {"empty description", m([](json& j) { j["description"] = ""; }), "ok"},
      {"provider role", m([](json& j) { j["contributions"]["providers"][0]["role"] = "player"; }),
       "schema K13"},
      {"data twice", m([](json& j) {
         j["contributions"]["data"] = {"rows", "rows"};
       }),
       "schema K13"},
      {"window label with LRM", m([](json& j) {
         // U+200E, the left-to-right mark, is invisible when drawn; a label holding one is refused
         // even though it looks like plain "Radio".
         j["contributions"]["window"] = {{"label", "Radio\xe2\x80\x8e"}};
       }),
       "schema K13"},
      {"window label of 41", m([](json& j) {
         j["contributions"]["window"] = {{"label", std::string(41, 'w')}};
       }),
       "schema K13"},
      {"uses command", m([](json& j) {
         j["uses"]["commands"] = {"playback.select", "1bad"};
       }),
       "schema K13"},
      {"endpoint", m([](json& j) { j["endpoints"] = {endpoint()}; }), "ok"},
      {"endpoint with port", m([](json& j) {
         // This and the following endpoint rows start from the entry that the "endpoint" row
         // accepts and then alter one member, so the altered member is the cause of the verdict.
         // An origin with a port, upper-case letters, a path or the http scheme is refused.
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["origin"] = "https://api.example.org:8443";
       }),
       "schema K13"},
      {"endpoint upper case", m([](json& j) {
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["origin"] = "https://API.example.org";
       }),
       "schema K13"},
      {"endpoint origin with path", m([](json& j) {
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["origin"] = "https://api.example.org/v1";
       }),
       "schema K13"},
      {"endpoint http", m([](json& j) {
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["origin"] = "http://api.example.org";
       }),
       "schema K13"},
      {"endpoint method", m([](json& j) {
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["method"] = "POST";
       }),
       "schema K13"},
      {"endpoint query type", m([](json& j) {
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["query"][0]["type"] = "float";
       }),
       "schema K13"},
      {"endpoint placeholders", m([](json& j) {
         j["endpoints"] = {endpoint()};
         j["endpoints"][0]["path"] = "/api/{id}/items";
       }),
       "ok"},
      {"nine endpoints",
       m([](json& j) { j["endpoints"] = json(std::vector<json>(9, endpoint())); }), "schema K13"},
      {"empty media", m([](json& j) { j["media"] = json::array(); }), "schema K13"},
      {"media", m([](json& j) {
         // A leading "*." is accepted in a media origin, whereas the row with the star after
         // "cdn." is refused.
         j["media"] = {{{"origin", "https://*.cdn.example.org"}, {"kinds", {"hls"}}}};
       }),
       "ok"},
      {"media kind twice", m([](json& j) {
         j["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"mp4", "mp4"}}}};
       }),
       "schema K13"},
      {"media no kinds", m([](json& j) {
         j["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", json::array()}}};
       }),
       "schema K13"},
      {"media wildcard inside", m([](json& j) {
         j["media"] = {{{"origin", "https://cdn.*.example.org"}, {"kinds", {"mp4"}}}};
       }),
       "schema K13"},
      // The contracts.
      {"contract data type", [](B& b) { b.Contributions["data"][0]["type"] = "list.rows/2"; },
       "schema K13"},
      {"contract request",
       [](B& b) { b.Contributions["providers"][0]["request"] = "discovery.request/2"; },
       "schema K13"},
      {"contract unknown key", [](B& b) { b.Contributions["extra"] = 1; }, "schema K13"},
      {"contract newer", [](B& b) { b.Contributions["schemaVersion"] = 3; },
       "unsupported-schema K13"},
      {"state key upper case", [](B& b) { b.State["keys"][0]["key"] = "Cursor"; }, "schema K13"},
      {"state maxBytes 65537", [](B& b) { b.State["keys"][0]["maxBytes"] = 65537; }, "schema K13"},
      {"state maxBytes 65536", [](B& b) { b.State["keys"][0]["maxBytes"] = 65536; }, "ok"},
      {"state type", [](B& b) { b.State["keys"][0]["type"] = "bytes"; }, "schema K13"},
      // Order: the manifest first, then the contributions, then the state.
      {"manifest before contracts",
       [](B& b) {
         // Two documents are wrong at once. A reader that took the contributions first would stop
         // at the unfinished "{" and give a parse error, so the expected version error proves the
         // order.
         b.Manifest["schemaVersion"] = 2;
         b.Extra["contracts/contributions.json"] = "{";
       },
       "unsupported-schema K13"},
      {"contract too large",
       [](B& b) { b.Extra["contracts/state.json"] = std::string(262145, ' '); }, "too-large J1"},
      {"manifest not JSON", [](B& b) { b.Extra["manifest.json"] = "{\"id\":"; }, "parse J1"},
      {"manifest duplicate key",
       [](B& b) { b.Extra["manifest.json"] = R"({"id":"a.b","ID":"a.b"})"; }, "duplicate-key J1"},
  };
  for (const Case& c : cases) EXPECT_EQ(readAfter(c.change), c.want) << c.name;
}

// Fills in optional members of the manifest, reads the documents back and checks where the values
// land in the decoded structs.
TEST(DocumentsTest, ManifestFieldsAreKept) {
  testsupport::PackageBuilder b;
  b.Manifest["endpoints"] = {endpoint()};
  b.Manifest["media"] = {{{"origin", "https://cdn.example.org"}, {"kinds", {"mp4", "hls"}}}};
  b.Manifest["contributions"]["window"] = {{"label", "Radio"}};
  b.Manifest["documentation"] = {{"links", {{"en", "https://example.org/help"}}}};
  b.Manifest["services"]["optional"]["sonavel.ui"] = 2;
  auto docs = readDocuments(b.Files());
  ASSERT_THAT(docs, IsOk());
  const manifest& m = docs->Manifest;
  EXPECT_EQ(m.ID, "org.example.hello");
  EXPECT_EQ(m.Version, "1.0.0");
  EXPECT_EQ(m.PublisherKeyID, b.Key.ID);
  EXPECT_EQ(m.Publisher, "Example Publisher");
  EXPECT_EQ(m.ABI, "sonavel.actor/1");
  EXPECT_EQ(m.WASIProfile, "sonavel.guest-wasip1/1");
  EXPECT_EQ(m.Requires, (std::map<std::string, int>{{"sonavel.state", 1}}));
  EXPECT_EQ(m.Optional, (std::map<std::string, int>{{"sonavel.ui", 2}}));
  EXPECT_THAT(m.Permissions, ::testing::ElementsAre("state.own"));
  EXPECT_EQ(m.StateSchema, 1);
  // From the manifest a provider gets only its first two fields, so the last two are empty here;
  // the same provider read from the contributions carries its request and result types.
  EXPECT_THAT(m.Providers, ::testing::ElementsAre(provider{"shelf", "discovery", "", ""}));
  EXPECT_THAT(m.Endpoints, ::testing::ElementsAre("search"));
  EXPECT_THAT(m.EndpointPaths, ::testing::ElementsAre("/v1/search/{term}"));
  ASSERT_TRUE(m.Window);
  EXPECT_EQ(m.Window->Label, "Radio");
  // A media entry is reduced to its origin: the list holds one string although the entry named two
  // kinds.
  EXPECT_THAT(m.Media, ::testing::ElementsAre("https://cdn.example.org"));
  ASSERT_TRUE(m.Docs.Links);
  // Links and Embedded are separate members, and a manifest that gives only links leaves the other
  // unset.
  EXPECT_FALSE(m.Docs.Embedded);
  EXPECT_EQ(m.Docs.Links->at("en"), "https://example.org/help");
  const descriptors& c = docs->Contributions;
  EXPECT_THAT(c.Providers, ::testing::ElementsAre(provider{
                               "shelf", "discovery", "discovery.request/1", "discovery.result/1"}));
  EXPECT_THAT(c.Data, ::testing::ElementsAre("rows"));
  EXPECT_THAT(c.DataTypes, ::testing::ElementsAre("list.rows/1"));
  EXPECT_THAT(c.Settings, ::testing::ElementsAre("limit"));
  EXPECT_EQ(docs->StateSchema, 1);
  // Without "publisher" the field is empty.
  b.Manifest.erase("publisher");
  // Unlike "uses", whose removal the table expects to fail, "publisher" may be left out.
  EXPECT_EQ(readDocuments(b.Files())->Manifest.Publisher, "");
}

// Rules of the checksum list, whose refusals carry K8 where the table above has K13. Each check
// starts from a list with one valid entry.
TEST(DocumentsTest, Checksums) {
  const std::string key = testsupport::MakeTestKey(1).ID;
  // The index goes into the path, which keeps the entries of the long lists distinct.
  auto file = [](int i) {
    return json{{"path", "assets/f" + std::to_string(i) + ".png"},
                {"size", 1},
                {"sha256", std::string(64, 'a')}};
  };
  // Goes through text because decodeChecksums works on the value that parseDoc gives, not on an
  // nlohmann object.
  auto doc = [&](std::function<void(json&)> change) {
    json j = {{"schemaVersion", 1}, {"publisherKeyID", key}, {"files", {file(0)}}};
    change(j);
    return outcome(decodeChecksums(*parseDoc(j.dump())));
  };
  EXPECT_EQ(doc([](json&) {}), "ok");
  // The longest list that passes has 254 entries; one more is refused, and so is an empty list.
  EXPECT_EQ(doc([&](json& j) {
              j["files"] = json::array();
              for (int i = 0; i < 254; ++i) j["files"].push_back(file(i));
            }),
            "ok");
  EXPECT_EQ(doc([&](json& j) {
              j["files"] = json::array();
              for (int i = 0; i < 255; ++i) j["files"].push_back(file(i));
            }),
            "schema K8");
  EXPECT_EQ(doc([](json& j) { j["files"] = json::array(); }), "schema K8");
  // 16777216 bytes is 16 MiB, the largest size that passes; one byte more is refused.
  EXPECT_EQ(doc([](json& j) { j["files"][0]["size"] = 16777217; }), "schema K8");
  EXPECT_EQ(doc([](json& j) { j["files"][0]["size"] = 16777216; }), "ok");
  EXPECT_EQ(doc([](json& j) { j["files"][0]["size"] = -1; }), "schema K8");
  EXPECT_EQ(doc([](json& j) { j["files"][0]["sha256"] = std::string(64, 'A'); }), "schema K8");
  EXPECT_EQ(doc([](json& j) { j["files"][0]["path"] = "a b"; }), "schema K8");
  // An unknown member is refused inside a file entry and, with "signature" below, also at the top
  // level.
  EXPECT_EQ(doc([](json& j) { j["files"][0]["mode"] = 420; }), "schema K8");
  EXPECT_EQ(doc([](json& j) { j["publisherKeyID"] = "ed25519:abc"; }), "schema K8");
  EXPECT_EQ(doc([](json& j) { j["signature"] = "x"; }), "schema K8");

  json j = {{"schemaVersion", 1}, {"publisherKeyID", key}, {"files", {file(3)}}};
  auto inv = decodeChecksums(*parseDoc(j.dump()));
  ASSERT_THAT(inv, IsOk());
  EXPECT_EQ(inv->PublisherKeyID, key);
  EXPECT_THAT(inv->Files,
              ::testing::ElementsAre(inventoryFile{"assets/f3.png", 1, std::string(64, 'a')}));
}

// The answer is true for a plain integer above 1 and false for the other forms tried here. False
// does not mean that the version is good: the manifest table expects the text "1" and the number
// 1.0 to end as ordinary schema errors.
TEST(DocumentsTest, UnsupportedVersion) {
  EXPECT_TRUE(unsupportedVersion(*parseDoc(R"({"schemaVersion":2})")));
  // Has 21 digits, more than a 64-bit integer can hold, and must still count as newer instead of
  // overflowing.
  EXPECT_TRUE(unsupportedVersion(*parseDoc(R"({"schemaVersion":123456789012345678901})")));
  EXPECT_FALSE(unsupportedVersion(*parseDoc(R"({"schemaVersion":1})")));
  EXPECT_FALSE(unsupportedVersion(*parseDoc(R"({"schemaVersion":2.0})")));
  EXPECT_FALSE(unsupportedVersion(*parseDoc(R"({"schemaVersion":-3})")));
  EXPECT_FALSE(unsupportedVersion(*parseDoc(R"({"schemaVersion":"2"})")));
  EXPECT_FALSE(unsupportedVersion(*parseDoc(R"([2])")));
}

}  // namespace
}  // namespace sonavel::pluginpkg
