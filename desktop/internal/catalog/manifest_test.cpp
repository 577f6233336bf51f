/*
 * Tests the manifest check from a signed document to its verdict, then the keyring rules and the
 * analytics switch. Many cases take the text from Unsigned, change one piece with Replace and sign
 * the result, so that the change gets past the signature and reaches the rule under test; changes
 * made after signing exercise the signature steps instead. The fixture's Check supplies a matching
 * keyring, client 1.4.0 and a time inside the validity window, so a case names only what it
 * varies.
 */
#include "catalog/manifest.h"

#include <gtest/gtest.h>

#include "base/crypto/ed25519.h"
#include "base/timeutil/timeutil.h"
#include "catalog/failure.h"
#include "catalog/publish.h"
#include "catalog/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::IsOk;

const std::string kSha(64, 'a');

base::WallTime At(std::string_view rfc3339) {
  return base::timeutil::ParseRFC3339(rfc3339).value();
}

// An unsigned manifest for revision 2026-03-05.1, valid 2026-03-05 to 2026-04-05.
std::string Unsigned() {
  // The window is exactly the 31 days allowed, so one second more is already a failure; the case
  // table uses that.
  PublishOptions o{.Revision = "2026-03-05.1",
                   .CreatedAt = "2026-03-05T00:00:00Z",
                   .ExpiresAt = "2026-04-05T00:00:00Z",
                   .MinimumClientVersion = "1.2.0",
                   .SnapshotURL = "https://cdn.example:8443/catalog/2026-03-05.1.db.zst",
                   .KeyID = "test-cat-1"};
  return ManifestFor(o, "database", "compressed", 3);
}

// Changes the first occurrence only, so a search text has to be specific enough: the snapshot's
// schemaVersion is found through its neighbour compression, the top-level one through the opening
// brace. A search text that is not found fails the test instead of letting an unchanged document
// through unnoticed.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class ManifestTest : public ::testing::Test {
 protected:
  std::string Sign(const std::string& doc) {
    auto s = SignManifest(doc, key_.id, key_.Seed());
    EXPECT_THAT(s, IsOk());
    return s.value_or("");
  }
  ManifestCheck Check(const std::string& bytes, std::optional<ActivePointer> active = std::nullopt,
                      std::string_view client = "1.4.0",
                      base::WallTime now = At("2026-03-10T00:00:00Z")) {
    return CheckManifest(bytes, client, active, now, ring_);
  }
  // The failure text of a check that must fail.
  std::string Fails(const ManifestCheck& c) {
    // Does not fit an up-to-date result, which has both a manifest and an error.
    EXPECT_FALSE(c.manifest.has_value());
    return c.err ? c.err.Text() : "no error";
  }

  testfix::TestKey key_;
  // Built from key_, so it has to stay declared after it: members are initialized in order of
  // declaration.
  Keyring ring_ = key_.Ring();
};

TEST_F(ManifestTest, GoodManifestReads) {
  ManifestCheck c = Check(Sign(Unsigned()));
  ASSERT_FALSE(c.err) << c.err.Text();
  ASSERT_TRUE(c.manifest.has_value());
  EXPECT_EQ(c.manifest->Revision, "2026-03-05.1");
  EXPECT_EQ(c.manifest->Snapshot.URL, "https://cdn.example:8443/catalog/2026-03-05.1.db.zst");
  // The length in bytes of the text "compressed" that Unsigned passes to ManifestFor.
  EXPECT_EQ(c.manifest->Snapshot.CompressedSize, 10);
  EXPECT_EQ(c.manifest->Counts.Stations, 3);
  EXPECT_FALSE(c.manifest->Analytics.has_value());
}

TEST_F(ManifestTest, SizeCap) {
  std::string base = Unsigned();
  // The schema check ignores unknown top-level members, so pad can bring the document to a chosen
  // size. The first signing measures it with pad empty; each x then adds one byte, giving 65536
  // and then 65537.
  std::string padded = Replace(base, "{\"schemaVersion\"", "{\"pad\":\"\",\"schemaVersion\"");
  size_t signedSize = Sign(padded).size();
  std::string exact =
      Sign(Replace(padded, "\"pad\":\"\"",
                   "\"pad\":\"" + std::string(kMaxManifestBytes - signedSize, 'x') + "\""));
  ASSERT_EQ(exact.size(), kMaxManifestBytes);
  EXPECT_FALSE(Check(exact).err);
  std::string over =
      Sign(Replace(padded, "\"pad\":\"\"",
                   "\"pad\":\"" + std::string(kMaxManifestBytes - signedSize + 1, 'x') + "\""));
  EXPECT_EQ(Fails(Check(over)), "too-large: manifest has 65537 bytes, cap 65536");
}

TEST_F(ManifestTest, Refusals) {
  std::string good = Unsigned();
  std::string badSig = Sign(good);
  // Another base64 letter in the first place: still well-formed, no longer valid.
  char& first = badSig[badSig.find("\"sig\":\"") + 7];
  // The other letter keeps the base64 form at 88 characters but changes the top bits of the first
  // signature byte, so the refusal comes from the verification and not from the form check.
  first = first == 'A' ? 'B' : 'A';
  Keyring other = NewKeyring(true);  // trusts another key only
  // The same public key under another ID: the lookup goes by key ID, so the manifest's test-cat-1
  // is still unknown.
  EXPECT_THAT(other.Add(kManifestPurpose, "test-other", key_.pair.publicKey), IsOk());
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The expected texts also fix the order of the checks. Version 2 under a spoiled signature
  // reports the signature, and only the signed one reports the schema. The fraction is put in
  // after signing, yet reports non-integer, because the canonical form is built before the
  // signature is verified. Snapshot version 2 passes the form check's 1..1000 and is refused
  // afterwards. Minimum 1.10.0 is above 1.4.0 because the parts compare as numbers; as text it
  // would be below.
  const std::vector<Case> cases = {
      {"duplicate member",
       Replace(good, "{\"schemaVersion\":1", "{\"schemaVersion\":1,\"schemaVersion\":1"),
       "parse: duplicate-key: duplicate member \"schemaVersion\""},
      {"no signature", good, "signature: no signature member"},
      {"bad signature", badSig, "signature: signature does not verify"},
      {"schema version 2", Sign(Replace(good, "{\"schemaVersion\":1", "{\"schemaVersion\":2")),
       "unsupported-schema: manifest schemaVersion 2"},
      {"schema version 2, unsigned",
       Replace(badSig, "{\"schemaVersion\":1", "{\"schemaVersion\":2"),
       "signature: signature does not verify"},
      {"schema version as text",
       Sign(Replace(good, "{\"schemaVersion\":1", "{\"schemaVersion\":\"1\"")),
       "schema: schemaVersion is not 1"},
      {"a fraction", Replace(Sign(good), "\"networks\":1", "\"networks\":1.5"),
       "non-integer: non-integer: number 1.5 is not a plain integer"},
      {"snapshot schema 2",
       Sign(Replace(good, "\"schemaVersion\":1,\"compression\"",
                    "\"schemaVersion\":2,\"compression\"")),
       "unsupported-schema: snapshot schemaVersion 2"},
      {"missing counts", Sign(Replace(good, ",\"counts\":{\"networks\":1,\"stations\":3}", "")),
       "schema: missing member counts"},
      {"http snapshot", Sign(Replace(good, "\"url\":\"https:", "\"url\":\"http:")),
       "schema: snapshot.url has a bad value"},
      {"size out of range", Sign(Replace(good, "\"size\":8", "\"size\":0")),
       "schema: snapshot.size is not an integer in 1..1073741824"},
      {"analytics enabled as text",
       Sign(Replace(good, "\"counts\"", "\"analytics\":{\"enabled\":\"no\"},\"counts\"")),
       "schema: analytics.enabled is not a boolean"},
      {"analytics extra member",
       Sign(Replace(good, "\"counts\"", "\"analytics\":{\"enabled\":true,\"x\":1},\"counts\"")),
       "schema: analytics has unknown member x"},
      {"client too old", Sign(Replace(good, "\"1.2.0\"", "\"1.10.0\"")),
       "client-too-old: client 1.4.0, minimum 1.10.0"},
      {"validity zero", Sign(Replace(good, "2026-04-05T00:00:00Z", "2026-03-05T00:00:00Z")),
       "semantic M1: expiresAt 2026-03-05T00:00:00Z is not within 31 days after createdAt "
       "2026-03-05T00:00:00Z"},
      {"validity 31 days and a second",
       Sign(Replace(good, "2026-04-05T00:00:00Z", "2026-04-05T00:00:01Z")),
       "semantic M1: expiresAt 2026-04-05T00:00:01Z is not within 31 days after createdAt "
       "2026-03-05T00:00:00Z"},
      {"bad date", Sign(Replace(good, "2026-04-05T00:00:00Z", "2026-02-30T00:00:00Z")),
       "schema: expiresAt has a bad value"},
  };
  for (const Case& c : cases) EXPECT_EQ(Fails(Check(c.bytes)), c.text) << c.name;
  EXPECT_EQ(
      Fails(CheckManifest(Sign(good), "1.4.0", std::nullopt, At("2026-03-10T00:00:00Z"), other)),
      "unknown-key: key \"test-cat-1\" is not trusted for sonavel.catalog-manifest.v1");
  // The client's version is malformed here, not the manifest's; the message names both.
  EXPECT_EQ(Fails(Check(Sign(good), std::nullopt, "1.4")),
            "schema: malformed version \"1.4\" or \"1.2.0\"");
}

TEST_F(ManifestTest, SignatureMemberForm) {
  std::string signedDoc = Sign(Unsigned());
  // These edits break the signature as well, but the form of the member is checked before the key
  // lookup and the verification, so the form is what gets reported.
  EXPECT_EQ(
      Fails(Check(Replace(signedDoc, "\"alg\":\"ed25519\"", "\"alg\":\"ed25519\",\"x\":\"y\""))),
      "signature: signature member must be an object with alg, keyID, and sig");
  EXPECT_EQ(Fails(Check(Replace(signedDoc, "\"alg\":\"ed25519\"", "\"alg\":\"rsa\""))),
            "signature: algorithm \"rsa\" is not ed25519");
  EXPECT_EQ(Fails(Check(Replace(signedDoc, "\"alg\":\"ed25519\"", "\"alg\":1"))),
            "signature: signature.alg is not a string");
  EXPECT_EQ(Fails(Check(Replace(signedDoc, "\"keyID\":\"test-cat-1\"", "\"keyID\":\"X\""))),
            "signature: malformed key ID");
  EXPECT_EQ(Fails(Check(Replace(signedDoc, "==\"}", "=\"}"))),
            "signature: signature is not 64 bytes of base64");
}

TEST_F(ManifestTest, ValidityWindowAndRevisions) {
  std::string doc = Sign(Unsigned());
  // The last valid moment is the expiry itself; one second later fails.
  EXPECT_FALSE(Check(doc, std::nullopt, "1.4.0", At("2026-04-05T00:00:00Z")).err);
  EXPECT_EQ(Fails(Check(doc, std::nullopt, "1.4.0", At("2026-04-05T00:00:01Z"))),
            "expired: manifest expired at 2026-04-05T00:00:00Z");
  EXPECT_FALSE(
      Check(Sign(Replace(Unsigned(), "2026-04-05T00:00:00Z", "2026-04-05T00:00:00Z"))).err);

  ManifestCheck same = Check(doc, ActivePointer{"2026-03-05.1", ""});
  ASSERT_TRUE(same.manifest.has_value());
  EXPECT_EQ(KindOf(same.err), "up-to-date");
  EXPECT_EQ(same.err.Text(), "up-to-date: revision 2026-03-05.1 is installed");
  EXPECT_EQ(Fails(Check(doc, ActivePointer{"2026-03-05.2", ""})),
            "rollback: revision 2026-03-05.1 is older than installed 2026-03-05.2");
  // An older active revision allows the install, even with a higher number after the dot: the date
  // decides first.
  EXPECT_FALSE(Check(doc, ActivePointer{"2026-01-01.9", ""}).err);
}

TEST(KeyringTest, AddRules) {
  std::array<uint8_t, 32> key{};
  Keyring release = NewKeyring(false);
  EXPECT_THAT(release.Add(kManifestPurpose, "test-1", key),
              ErrorHasText("catalog: a release keyring refuses test key test-1"));
  EXPECT_THAT(release.Add(kManifestPurpose, "Cat", key),
              ErrorHasText("catalog: malformed key ID Cat"));
  EXPECT_THAT(release.Add(kManifestPurpose, "cat-2", std::span<const uint8_t>(key).first(31)),
              ErrorHasText("catalog: public key is not 32 bytes"));
  Keyring tests = NewKeyring(true);
  EXPECT_THAT(tests.Add(kManifestPurpose, "test-1", key), IsOk());
  EXPECT_NE(tests.lookup(kManifestPurpose, "test-1"), nullptr);
  // The same ID under another purpose is not found, as keys are stored per purpose.
  EXPECT_EQ(tests.lookup("other.purpose", "test-1"), nullptr);
  EXPECT_NE(ReleaseKeyring().lookup(kManifestPurpose, "cat-2026-1"), nullptr);
}

TEST(AnalyticsSwitchTest, OverrideAndFile) {
  sonavel::testing::TempDir dir;
  Store store = NewStore(dir.Path());
  EXPECT_FALSE(store.AnalyticsDisabled());  // missing: analytics on
  dir.Write("analytics-switch.json", "{not json");
  EXPECT_TRUE(store.AnalyticsDisabled());  // damaged: off

  Manifest m;
  m.CreatedAt = "2026-03-05T00:00:00Z";
  EXPECT_EQ(AnalyticsOverride(nullptr, {}), "ignored");
  // An error other than up-to-date makes the manifest's word void, whatever it holds.
  EXPECT_EQ(AnalyticsOverride(&m, fail("rollback", "x")), "ignored");
  EXPECT_EQ(AnalyticsOverride(&m, fail("up-to-date", "x")), "no-override");
  m.Analytics = ManifestAnalytics{false};
  EXPECT_EQ(AnalyticsOverride(&m, {}), "disabled");

  Store::Applied a = store.applyAnalytics(m);
  EXPECT_TRUE(a.Applied);
  EXPECT_TRUE(a.Disabled);
  EXPECT_EQ(dir.Read("analytics-switch.json"),
            R"({"disabled":true,"createdAt":"2026-03-05T00:00:00Z"})");
  // Created a day before the stored one, so its enabled word must not undo the stored disabled
  // state.
  Manifest older = m;
  older.CreatedAt = "2026-03-04T00:00:00Z";
  older.Analytics = ManifestAnalytics{true};
  EXPECT_FALSE(store.applyAnalytics(older).Applied);
  EXPECT_TRUE(store.AnalyticsDisabled());
  // No analytics object at all: a newer manifest of this kind is applied and lifts the earlier
  // disabling.
  Manifest newer;
  newer.CreatedAt = "2026-03-06T00:00:00Z";
  EXPECT_EQ(AnalyticsOverride(&newer, {}), "no-override");
  a = store.applyAnalytics(newer);
  EXPECT_TRUE(a.Applied);
  EXPECT_FALSE(a.Disabled);
  EXPECT_FALSE(store.AnalyticsDisabled());
}

}  // namespace
}  // namespace sonavel::catalog
