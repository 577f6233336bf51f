// The import checks of an export document, one crafted refusal per rule.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "library/transfer.h"
#include "testing/matchers.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::HasSubstr;

// A small valid document with one record of each kind.
ExportDoc baseDoc() {
  // The records refer to each other: "fav:cs_1" needs the custom station "cs_1", and "ovr:st_1"
  // needs the preset "eq_1". Removing either target breaks a single cross-record rule. Nothing
  // here defines "st_1", and the document is still accepted.
  ExportDoc d;
  d.Format = std::string(kExportFormat);
  d.SchemaVersion = 4;
  d.ExportedAt = "2025-03-01T10:34:56Z";
  d.App = {"Sonavel", "1.4.0", "linux"};
  d.CatalogRevision = "2025-03-01.7";
  d.CustomStations.push_back({.ID = "cs_1",
                              .Name = "Night",
                              .InputURL = "https://r.example/x",
                              .CreatedAt = "2025-01-01T00:00:00Z",
                              .ModifiedAt = "2025-01-02T00:00:00Z",
                              .Revision = 2});
  // Modified half a second after it was created, so the accepted document also covers a time with
  // a fraction next to one without. The last gain, 7.25, is exact in binary and can be compared
  // with plain equality after a round trip.
  d.EQPresets.push_back({.ID = "eq_1",
                         .Name = "Warm",
                         .PreampDB = -1.5,
                         .GainsDB = {0, 1, 2, 3, 4, 5, 6, 7.25},
                         .CreatedAt = "2025-01-01T00:00:00Z",
                         .ModifiedAt = "2025-01-01T00:00:00.5Z",
                         .Revision = 1});
  d.Favorites.push_back({.ID = "fav:st_1",
                         .StationID = "st_1",
                         .PositionKey = "V",
                         .CreatedAt = "2025-01-01T00:00:00Z",
                         .ModifiedAt = "2025-01-01T00:00:00Z",
                         .Revision = 1,
                         .Snapshot = {.Name = "One", .Genres = {"jazz"}}});
  // Its key "W" has to differ from the "V" of the first favorite, as keys may not repeat across
  // favorites.
  d.Favorites.push_back({.ID = "fav:cs_1",
                         .StationID = "cs_1",
                         .PositionKey = "W",
                         .CreatedAt = "2025-01-01T00:00:00Z",
                         .ModifiedAt = "2025-01-01T00:00:00Z",
                         .Revision = 1,
                         .CustomName = "Mine",
                         .Snapshot = {.Name = "Night"}});
  d.Overrides.push_back({.ID = "ovr:st_1",
                         .StationID = "st_1",
                         .EQPresetID = "eq_1",
                         .ModifiedAt = "2025-01-01T00:00:00Z",
                         .Revision = 1});
  d.SavedTracks.push_back({.ID = "trk_1",
                           .Title = "Song",
                           .AddedAt = "2025-01-01T00:00:00Z",
                           .ModifiedAt = "2025-01-01T00:00:00Z",
                           .Revision = 1,
                           .StoreLinks = {{"itunes-store", "https://music.example/t/1"}}});
  d.Settings = std::map<std::string, std::string>{{"compactList", "true"}};
  return d;
}

// A document that cannot be encoded marks the test as failed and gives an empty string, so the
// missing result is never dereferenced.
std::string enc(const ExportDoc& d) {
  auto t = EncodeExport(d);
  EXPECT_TRUE(t);
  return t ? *t : "";
}

// Changes only the first occurrence. A text that is not found fails the test, so a change in the
// encoder's spacing cannot quietly turn a case into a check of the unchanged document.
std::string replaced(std::string s, std::string_view from, std::string_view to) {
  size_t i = s.find(from);
  EXPECT_NE(i, std::string::npos) << from;
  if (i != std::string::npos) s.replace(i, from.size(), to);
  return s;
}

// Gives the refusal as a value the tests can compare. An accepted document has no error to read,
// so it yields the marker "accepted", which matches none of the expected kinds or messages. An
// error of another type fails the test and yields an empty Failure.
Failure failureOf(std::string_view bytes) {
  auto r = ParseImport(bytes);
  if (r) return {"accepted", "", ""};
  const Failure* f = base::As<Failure>(r.error());
  EXPECT_NE(f, nullptr) << r.error().Text();
  if (f) {
    // The text of the returned error must be the failure's own, with nothing added around it.
    EXPECT_EQ(r.error().Text(), f->Text());
  }
  return f ? *f : Failure{};
}

TEST(ImportCheckTest, TheBaseDocumentPasses) {
  auto plan = ParseImport(enc(baseDoc()));
  ASSERT_THAT(plan, IsOk());
  EXPECT_EQ(plan->CatalogRevision(), "2025-03-01.7");
  EXPECT_EQ(plan->Doc().EQPresets[0].GainsDB[7], 7.25);
}

// Each case makes one change that leaves the single fields well formed but breaks a relation
// between records, so the kind must be "semantic" and the rule code must match.
TEST(ImportCheckTest, CrossRecordRules) {
  struct Case {
    std::string rule;
    std::function<void(ExportDoc&)> change;
    std::string msg;
  };
  // S3 gives the second favorite the key "V" that the first already holds. S4 and S5 remove a
  // record that another still points to. S6 sets a track's modified time one second before its
  // added time, which serves as the lower bound for tracks.
  const Case cases[] = {
      {"S1", [](ExportDoc& d) { d.SavedTracks.push_back(d.SavedTracks[0]); },
       "duplicate record ID \"trk_1\""},
      {"S2", [](ExportDoc& d) { d.Favorites[0].ID = "fav:st_2"; },
       "favorite \"fav:st_2\" has stationID \"st_1\""},
      {"S2", [](ExportDoc& d) { d.Overrides[0].StationID = "st_2"; },
       "override \"ovr:st_1\" has stationID \"st_2\""},
      {"S3", [](ExportDoc& d) { d.Favorites[1].PositionKey = "V"; }, "duplicate positionKey \"V\""},
      {"S4", [](ExportDoc& d) { d.CustomStations.clear(); },
       "favorite \"fav:cs_1\" references a missing custom station"},
      {"S5", [](ExportDoc& d) { d.EQPresets.clear(); },
       "override \"ovr:st_1\" references a missing preset \"eq_1\""},
      {"S6", [](ExportDoc& d) { d.SavedTracks[0].ModifiedAt = "2024-12-31T23:59:59Z"; },
       "record \"trk_1\": modifiedAt 2024-12-31T23:59:59Z is before 2025-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    ExportDoc d = baseDoc();
    // Works on a fresh document each time, so no change leaks into the next case.
    c.change(d);
    Failure f = failureOf(enc(d));
    EXPECT_EQ(f.Kind, "semantic") << c.rule;
    EXPECT_EQ(f.Rule, c.rule);
    EXPECT_EQ(f.Msg, c.msg);
  }
  // A built-in "eqf:" reference needs no preset record, so the override stays valid even with the
  // preset list empty.
  ExportDoc builtin = baseDoc();
  builtin.Overrides[0].EQPresetID = "eqf:rock";
  builtin.EQPresets.clear();
  EXPECT_THAT(ParseImport(enc(builtin)), IsOk());
}

// Each refused field must be reported by its path in the message "<path> is not valid". Some paths
// name a group and not the field: a bad version gives "app", and an overlong artist gives
// "savedTracks[0].text".
TEST(ImportCheckTest, FieldRulesReportTheFirstPath) {
  struct Case {
    std::function<void(ExportDoc&)> change;
    std::string path;
  };
  // Several values sit just past a limit: revision 9007199254740992 is one over the cap, the time
  // has four fraction digits where three are allowed, and the artist has 301 characters against
  // 300. The address with "%74oken" hides the "t" of "token" behind an escape and must be refused
  // like the plain spelling.
  const Case cases[] = {
      {[](ExportDoc& d) { d.App.Version = "1.2"; }, "app"},
      {[](ExportDoc& d) { d.App.Platform = "beos"; }, "app.platform"},
      {[](ExportDoc& d) { d.Favorites[0].Revision = 0; }, "favorites[0].revision"},
      {[](ExportDoc& d) { d.Favorites[0].Revision = 9007199254740992; }, "favorites[0].revision"},
      {[](ExportDoc& d) { d.ExportedAt = "2025-03-01T10:34:56.1234Z"; }, "exportedAt"},
      {[](ExportDoc& d) { d.ExportedAt = "2025-03-01T10:34:56"; }, "exportedAt"},
      {[](ExportDoc& d) { d.ExportedAt = "2025-04-31T10:34:56Z"; }, "exportedAt"},
      {[](ExportDoc& d) { d.CustomStations[0].InputURL = "https://r.example/x?token=1"; },
       "customStations[0].inputURL"},
      {[](ExportDoc& d) { d.CustomStations[0].InputURL = "https://r.example/x?%74oken=1"; },
       "customStations[0].inputURL"},
      {[](ExportDoc& d) { d.EQPresets[0].GainsDB.pop_back(); }, "eqPresets[0].gainsDB"},
      {[](ExportDoc& d) {
         // Two bad values at once: the favorite is the one reported, so this case pins favorites
         // being checked before custom stations.
         d.Favorites[0].PositionKey = "bad key";
         d.CustomStations[0].InputURL = "ftp://x";
       },
       "favorites[0].positionKey"},
      {[](ExportDoc& d) { d.Favorites[0].Snapshot.Country = "de"; },
       "favorites[0].snapshot.country"},
      {[](ExportDoc& d) { d.Favorites[0].Snapshot.Genres = {"Free Text"}; },
       "favorites[0].snapshot.genres"},
      {[](ExportDoc& d) { d.Favorites[1].CustomName = " Mine"; }, "favorites[1].customName"},
      {[](ExportDoc& d) { d.SavedTracks[0].Artist = std::string(301, 'a'); },
       "savedTracks[0].text"},
      {[](ExportDoc& d) { d.SavedTracks[0].StoreLinks[0].URL = "http://music.example/t"; },
       "savedTracks[0].storeLinks"},
      {[](ExportDoc& d) { (*d.Settings)["popular.country"] = "de"; }, "settings.popular.country"},
      {[](ExportDoc& d) { d.CatalogRevision = "r1"; }, "catalogRevision"},
      {[](ExportDoc& d) { d.Format = "other"; }, "format"},
  };
  for (const Case& c : cases) {
    ExportDoc d = baseDoc();
    c.change(d);
    Failure f = failureOf(enc(d));
    EXPECT_EQ(f.Kind, "schema") << c.path;
    EXPECT_EQ(f.Msg, c.path + " is not valid");
  }
  // The largest allowed revision itself passes, which fixes the cap as inclusive.
  ExportDoc ok = baseDoc();
  ok.Favorites[0].Revision = 9007199254740991;
  EXPECT_THAT(ParseImport(enc(ok)), IsOk());
}

// Edits the encoded text and not the struct, because duplicate keys, missing members, nulls and
// wrong types cannot be expressed through ExportDoc.
TEST(ImportCheckTest, SizeSyntaxVersionAndStructure) {
  const std::string doc = enc(baseDoc());
  std::string big = doc;
  // Pads with spaces before the last byte up to exactly the cap, 16777216 bytes. JSON ignores the
  // spaces, so size alone decides the result.
  big.insert(big.size() - 1, kMaxImportBytes - doc.size(), ' ');
  ASSERT_EQ(big.size(), kMaxImportBytes);
  EXPECT_THAT(ParseImport(big), IsOk());
  // One byte more, 16777217, must be refused for its size.
  big += ' ';
  EXPECT_EQ(failureOf(big).Kind, "too-large");
  EXPECT_EQ(failureOf(big).Msg, "file has 16777217 bytes, cap 16777216");

  // Adds a second "format" member. It is refused as a parse error, before any field rule can judge
  // the value "x".
  Failure dup = failureOf(replaced(doc, "\"exportedAt\"", "\"format\": \"x\", \"exportedAt\""));
  EXPECT_EQ(dup.Kind, "parse");
  EXPECT_THAT(dup.Msg, ::testing::StartsWith("duplicate-key: duplicate member \"format\""));

  Failure v5 = failureOf(replaced(doc, "\"schemaVersion\": 4", "\"schemaVersion\": 5"));
  EXPECT_EQ(v5.Kind, "unsupported-schema");
  EXPECT_EQ(v5.Msg, "schemaVersion 5 is not supported; this app reads version 4");
  // Both the format and the version are wrong here, and the format is reported: a foreign file is
  // not described as an unsupported version.
  Failure other = failureOf(replaced(replaced(doc, "\"schemaVersion\": 4", "\"schemaVersion\": 5"),
                                     "sonavel.library-export", "other"));
  EXPECT_EQ(other.Kind, "schema");
  EXPECT_EQ(other.Msg, "format is not valid");

  // Leaving the member out is refused while an explicit null is accepted, so the two must not be
  // treated alike.
  EXPECT_EQ(failureOf(replaced(doc, "\"catalogRevision\": \"2025-03-01.7\",", "")).Msg,
            "missing member catalogRevision");
  EXPECT_THAT(ParseImport(replaced(doc, "\"2025-03-01.7\"", "null")), IsOk());
  // Uses a document without favorites, since the edit needs the encoder's empty list "[]" as its
  // target. A null list is accepted too.
  ExportDoc noFavs = baseDoc();
  noFavs.Favorites.clear();
  std::string nullList = replaced(enc(noFavs), "\"favorites\": []", "\"favorites\": null");
  EXPECT_THAT(ParseImport(nullList), IsOk());
  // Null is not accepted everywhere: for this member it is refused with a message of its own.
  EXPECT_EQ(failureOf(replaced(doc, "\"customName\": \"Mine\"", "\"customName\": null")).Msg,
            "favorites[1].customName is null");
  EXPECT_EQ(failureOf(replaced(doc, "\"positionKey\": \"V\",", "")).Msg,
            "favorites[0] has no member positionKey");
  // Puts the number 1 ahead of the real favorites, so one element of the wrong type is enough to
  // refuse the list.
  EXPECT_EQ(failureOf(replaced(doc, "\"favorites\": [", "\"favorites\": [1,")).Msg,
            "favorites is not a list of objects");
  EXPECT_EQ(failureOf("[1]").Msg, "the file is not a JSON object");

  // Unknown members are refused, not skipped, and the message must contain their path.
  Failure unknown =
      failureOf(replaced(doc, "\"name\": \"Sonavel\"", "\"name\": \"Sonavel\", \"x\": 1"));
  EXPECT_EQ(unknown.Kind, "schema");
  EXPECT_THAT(unknown.Msg, HasSubstr("app.x"));
  // Only the custom station has revision 2, so the edit lands there. A fraction is refused and not
  // rounded to an integer.
  Failure type = failureOf(replaced(doc, "\"revision\": 2", "\"revision\": 2.5"));
  EXPECT_EQ(type.Kind, "schema");
  EXPECT_THAT(type.Msg, HasSubstr("customStations[0].revision"));
}

}  // namespace
}  // namespace sonavel::library
