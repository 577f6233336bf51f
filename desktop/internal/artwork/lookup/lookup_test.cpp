/*
 * Checks the matching rules of the iTunes and MusicBrainz lookups on values built in memory, with
 * no network. Pinned replaces the text similarity by a table, so scores close to the 0.85 limit
 * are exact and do not depend on the real text comparison. The iTunes tests go from building one
 * match through picking to decoding; the MusicBrainz tests cover title variants, query text,
 * release ranking, artist credits and decoding. Result, Rel and Rec fill in the fields a case does
 * not vary.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "artwork/lookup/itunes.h"
#include "artwork/lookup/musicbrainz.h"
#include "base/json/scan.h"
#include "testing/matchers.h"

namespace sonavel::artwork::lookup {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;

// Similarities the test pins by hand; any other pair is 1 when equal
// ignoring case and 0 otherwise. Keys are the trimmed texts.
struct Pinned : TextMatch {
  // The order counts: Pick passes the wanted text first and the result's text second, and a
  // reversed pair misses the table.
  std::map<std::pair<std::string, std::string>, double> table;
  std::string MatchKey(std::string_view s) const override {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return std::string(s);
  }
  double Similarity(std::string_view a, std::string_view b) const override {
    if (auto it = table.find({std::string(a), std::string(b)}); it != table.end())
      return it->second;
    std::string x(a), y(b);
    for (auto* s : {&x, &y})
      for (char& c : *s) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Two empty texts score 0, not 1, so a missing name cannot match another missing name.
    return !x.empty() && x == y ? 1 : 0;
  }
};

constexpr const char* kCover = "https://is1-ssl.mzstatic.com/image/thumb/Music/ab/100x100bb.jpg";
constexpr const char* kStore = "https://music.apple.com/us/album/x?i=7";

TEST(BuildITunesTest, AddressesAndTheSizeRewrite) {
  struct Case {
    const char* name;
    int64_t id;
    const char* artist;
    const char* cover;
    const char* store;
    bool valid;
    const char* artwork = "";
    const char* fallback = "";
  } cases[] = {
      {"100x100 becomes 600x600", 7, "A", kCover, kStore, true,
       "https://is1-ssl.mzstatic.com/image/thumb/Music/ab/600x600bb.jpg", kCover},
      {"no size token: no fallback", 7, "A", "https://a1.mzstatic.com/cover.jpg", kStore, true,
       "https://a1.mzstatic.com/cover.jpg", ""},
      {"every token of the path", 7, "A", "https://mzstatic.com/30x30bb/2x3bb.png", kStore, true,
       "https://mzstatic.com/600x600bb/600x600bb.png", "https://mzstatic.com/30x30bb/2x3bb.png"},
      {"the query is not rewritten", 7, "A", "https://mzstatic.com/c.jpg?s=100x100bb", kStore, true,
       "https://mzstatic.com/c.jpg?s=100x100bb", ""},
      {"http cover", 7, "A", "http://is1.mzstatic.com/100x100bb.jpg", kStore, false},
      {"other cover domain", 7, "A", "https://mzstatic.com.evil.example/100x100bb.jpg", kStore,
       false},
      {"cover with user information", 7, "A", "https://u@is1.mzstatic.com/a.jpg", kStore, false},
      {"store outside apple.com", 7, "A", kCover, "https://notapple.com/x", false},
      {"store on http", 7, "A", kCover, "http://music.apple.com/x", false},
      {"store on apple.com itself", 7, "A", kCover, "https://apple.com/x", true,
       "https://is1-ssl.mzstatic.com/image/thumb/Music/ab/600x600bb.jpg", kCover},
      {"identifier 0", 0, "A", kCover, kStore, false},
      {"no artist", 7, "", kCover, kStore, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Title and album are the same in every case, and no host test is passed, so CoverHostOK
    // judges the cover.
    auto m = BuildITunes(c.id, c.artist, "T", "Al", c.cover, c.store);
    ASSERT_EQ(m.has_value(), c.valid);
    if (!m) continue;
    EXPECT_EQ(m->ArtworkURL, c.artwork);
    EXPECT_EQ(m->FallbackURL, c.fallback);
    EXPECT_EQ(m->StoreURL, c.store);
    EXPECT_EQ(m->Source, "itunes");
    EXPECT_EQ(m->Confidence, 0);
  }
  // Another host test replaces the image server's domain.
  auto local = BuildITunes(7, "A", "T", "", "https://127.0.0.1:8443/100x100bb.jpg", kStore,
                           [](std::string_view h) { return h == "127.0.0.1"; });
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ArtworkURL, "https://127.0.0.1:8443/600x600bb.jpg");
}

// The braces follow the field order of ITunesResult; its names and addresses are all strings, so a
// swapped pair would still compile.
ITunesResult Result(int64_t id, std::string artist, std::string title, std::string cover = kCover) {
  return {id, std::move(artist), std::move(title), "Album", std::move(cover), kStore};
}

TEST(ITunesPickTest, ScoresAndOrder) {
  Pinned tm;
  // 0.85 here and kMinScore are the same double, so "0.85 passes" tests the limit itself.
  tm.table = {{{"Artist", "Artist X"}, 0.85},
              {{"Song", "Song (Live)"}, 0.84},
              {{"Song", "Song!"}, 0.9},
              {{"Song", "Song?"}, 0.9},
              {{"Artist", "Artiste"}, 0.95}};
  // The score is the smaller similarity. "Artiste" with "Song!" gives min(0.95, 0.9) = 0.9, so the
  // later exact result with 1 wins; of two results at 0.9 the first stays, because a later one
  // must be strictly higher. The http cover makes BuildITunes refuse a result before it is scored.
  struct Case {
    const char* name;
    std::vector<ITunesResult> results;
    int64_t want;  // 0: nothing
    double confidence = 0;
  } cases[] = {
      {"exact", {Result(1, "Artist", "Song")}, 1, 1},
      {"0.85 passes", {Result(1, "Artist X", "Song")}, 1, 0.85},
      {"0.84 does not", {Result(1, "Artist", "Song (Live)")}, 0},
      {"equal scores: the earlier",
       {Result(1, "Artist", "Song!"), Result(2, "Artist", "Song?")},
       1,
       0.9},
      {"a strictly better later one",
       {Result(1, "Artiste", "Song!"), Result(2, "Artist", "Song")},
       2,
       1},
      {"an invalid result is skipped",
       {Result(1, "Artist", "Song", "http://x.mzstatic.com/a.jpg"), Result(2, "Artist", "Song")},
       2,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = ITunesResponse{c.results}.Pick("Artist", "Song", {}, tm);
    if (c.want == 0) {
      EXPECT_FALSE(m);
      continue;
    }
    ASSERT_TRUE(m);
    EXPECT_EQ(m->TrackID, c.want);
    EXPECT_DOUBLE_EQ(m->Confidence, c.confidence);
  }

  // Only the first 25 results count, for searches and lookups alike.
  ITunesResponse many;
  for (int i = 1; i <= 25; ++i) many.results.push_back(Result(i, "Other", "Thing"));
  // A perfect match at index 25, one past the window, so neither Pick nor Find reaches it;
  // identifier 25 at index 24 is the last one seen.
  many.results.push_back(Result(26, "Artist", "Song"));
  EXPECT_FALSE(many.Pick("Artist", "Song", {}, tm));
  EXPECT_FALSE(many.Find(26));
  EXPECT_EQ(many.Find(25)->TrackID, 25);
  EXPECT_EQ(many.Find(25)->Confidence, 0);
}

TEST(ITunesDecodeTest, LenientReading) {
  // "TRACKID" tests names in any case, the null album counts as absent and stays "", and the
  // "song" entry has none of the members that are read.
  auto doc = base::json::Parse(
      R"({"resultCount":2,"results":[{"wrapperType":"track","TRACKID":5,"artistName":"A",)"
      R"("trackName":"T","artworkUrl100":"https://a.mzstatic.com/100x100bb.jpg",)"
      R"("trackViewUrl":"https://music.apple.com/t","collectionName":null},{"kind":"song"}]})");
  ASSERT_THAT(doc, IsOk());
  ITunesResponse r;
  ASSERT_THAT(DecodeLenient(doc->Root(), r), IsOk());
  ASSERT_EQ(r.results.size(), 2u);
  EXPECT_EQ(r.results[0].trackId, 5);
  EXPECT_EQ(r.results[0].collectionName, "");
  // Decoding keeps a result without an identifier; it is BuildITunes that refuses 0 later.
  EXPECT_EQ(r.results[1].trackId, 0);
  // Leniency covers names, nulls and repeats, not types: a string where a number belongs is an
  // error.
  auto bad = base::json::Parse(R"({"results":[{"trackId":"5"}]})");
  EXPECT_FALSE(DecodeLenient(bad->Root(), r));
}

TEST(MusicBrainzRulesTest, TitleVariants) {
  Pinned tm;
  // The whole title comes first, then at most three parts, so "Delta" and "Epsilon" are left out.
  EXPECT_THAT(TitleVariants("Alpha / Beta / Gamma / Delta / Epsilon", tm),
              ElementsAre("Alpha / Beta / Gamma / Delta / Epsilon", "Alpha", "Beta", "Gamma"));
  // Short parts are not offered, not even "Cd"; in the next case "Alpha" is not offered by itself
  // either when its one partner is "B".
  EXPECT_THAT(TitleVariants("A / B / Cd", tm), ElementsAre("A / B / Cd"));
  EXPECT_THAT(TitleVariants("Alpha / B", tm), ElementsAre("Alpha / B"));
  EXPECT_THAT(TitleVariants("Alpha/Beta", tm), ElementsAre("Alpha/Beta", "Alpha", "Beta"));
  EXPECT_THAT(TitleVariants("No slash", tm), ElementsAre("No slash"));
}

TEST(MusicBrainzRulesTest, QueriesEscapeTheSyntax) {
  // Raw strings show the backslashes just as the query holds them: each inner quote, slash,
  // parenthesis, plus and colon gains one in front.
  auto q = MBSearchQuery("AC/DC", R"(Say "Hi" (live) a+b:c)");
  EXPECT_EQ(q["fmt"], "json");
  EXPECT_EQ(q["limit"], "5");
  EXPECT_EQ(q["query"], R"(artist:"AC\/DC" AND recording:"Say \"Hi\" \(live\) a\+b\:c")");
  // The input begins with a backslash and a dash; each gains a backslash, hence three in a row in
  // the expected text.
  EXPECT_EQ(MBSearchQuery(R"(\-&|!{}[]^~*?)", "x")["query"],
            R"(artist:"\\\-\&\|\!\{\}\[\]\^\~\*\?" AND recording:"x")");
}

MBRelease Rel(std::string id, std::string status = "Official", bool compilation = false) {
  MBRelease r{std::move(id), std::move(status), {}};
  // Compilation is kept apart from the status, so a release can be both Official and a
  // compilation.
  if (compilation) r.secondaryTypes = {"Compilation"};
  return r;
}

MBRecording Rec(std::string artist, std::string title, std::vector<MBRelease> rels) {
  // One credit with an empty join phrase whose credited name and artist name are the same, so the
  // whole credit text equals `artist`.
  return {std::move(title), {{artist, "", artist}}, std::move(rels)};
}

constexpr const char* kA = "aaaaaaaa-0000-0000-0000-000000000001";
constexpr const char* kB = "bbbbbbbb-0000-0000-0000-000000000002";
constexpr const char* kC = "cccccccc-0000-0000-0000-000000000003";
constexpr const char* kD = "dddddddd-0000-0000-0000-000000000004";

TEST(MusicBrainzRulesTest, ReleasesAreRanked) {
  Pinned tm;
  tm.table = {{{"Song", "Song (A)"}, 0.9},
              {{"Song", "Song (B)"}, 0.95},
              {{"Song", "Song (C)"}, 0.86},
              {{"Song", "Song (D)"}, 0.84}};
  // Class comes before score. In the second case the compilation's recording scores 1 and the
  // album's 0.86, yet kB leads, and the confidence is 0.86, the score behind the first release. A
  // bootleg comes last even with score 1, "official" in lower case counts as official, and of four
  // tied releases kD, the fourth, is dropped.
  struct Case {
    const char* name;
    std::vector<MBRecording> recs;
    std::vector<std::string> want;
    double confidence = 0;
  } cases[] = {
      {"higher score first among official albums",
       {Rec("Artist", "Song (A)", {Rel(kA)}), Rec("Artist", "Song (B)", {Rel(kB)})},
       {kB, kA},
       0.95},
      {"an official compilation after an official album",
       {Rec("Artist", "Song", {Rel(kA, "Official", true)}), Rec("Artist", "Song (C)", {Rel(kB)})},
       {kB, kA},
       0.86},
      {"unofficial albums after both",
       {Rec("Artist", "Song", {Rel(kC, "Bootleg"), Rel(kA, "official", true)}),
        Rec("Artist", "Song (C)", {Rel(kB)})},
       {kB, kA, kC},
       0.86},
      {"three at most, answer order on ties",
       {Rec("Artist", "Song", {Rel(kA), Rel(kB), Rel(kC), Rel(kD)})},
       {kA, kB, kC},
       1},
      {"upper case accepted and lowered, other forms and repeats skipped",
       {Rec("Artist", "Song",
            {Rel("AAAAAAAA-0000-0000-0000-000000000001"), Rel("not-an-id"), Rel(kA)}),
        Rec("Artist", "Song", {Rel(kA), Rel(kB)})},
       {kA, kB},
       1},
      {"below 0.85 is no candidate",
       {Rec("Artist", "Song (D)", {Rel(kD)}), Rec("Artist", "Song", {Rel(kA)})},
       {kA},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = PickRecording(c.recs, "Artist", "Song", tm);
    ASSERT_THAT(m, IsOk());
    EXPECT_EQ(m->Releases, c.want);
    EXPECT_DOUBLE_EQ(m->Confidence, c.confidence);
  }
  EXPECT_THAT(PickRecording({Rec("Artist", "Song (D)", {Rel(kD)})}, "Artist", "Song", tm),
              ErrorIs(ErrNoMatchingRecording));
  // A recording that matches but has no usable release identifier ends in the same error as no
  // matching recording.
  EXPECT_THAT(PickRecording({Rec("Artist", "Song", {Rel("bad")})}, "Artist", "Song", tm),
              ErrorIs(ErrNoMatchingRecording));
}

TEST(MusicBrainzRulesTest, CreditsMatchThroughEitherName) {
  Pinned tm;
  MBRecording rec{
      "Song", {{"Tha Band", " feat. ", "The Band"}, {"Guest", "", "Guest Star"}}, {Rel(kA)}};
  auto [credited, score] = rec.ArtistScore("The Band", tm);
  EXPECT_EQ(credited, "Tha Band feat. Guest");
  EXPECT_EQ(score, 1);
  // Either name of one credit or the whole joined text is enough for a full score; a recording
  // without credits gives 0.
  EXPECT_EQ(rec.ArtistScore("Tha Band", tm).second, 1);
  EXPECT_EQ(rec.ArtistScore("Tha Band feat. Guest", tm).second, 1);
  EXPECT_EQ(MBRecording{}.ArtistScore("x", tm).second, 0);

  auto m = PickRecording({rec}, "The Band", "Song", tm);
  ASSERT_THAT(m, IsOk());
  // The match reports the credited text although the search asked for "The Band"; Credits lists
  // both names of each credit in order.
  EXPECT_EQ(m->Artist, "Tha Band feat. Guest");
  EXPECT_THAT(m->Credits, ElementsAre("Tha Band", "The Band", "Guest", "Guest Star"));
}

TEST(MusicBrainzRulesTest, DecodesTheRecordingAnswer) {
  // The second credit has no join phrase, and the secondary types sit inside the release group
  // here but are expected directly on the release.
  auto doc = base::json::Parse(
      R"({"created":"2024","count":1,"recordings":[{"id":"r1","score":100,"title":"Song",)"
      R"("artist-credit":[{"name":"A","joinphrase":" & ","artist":{"id":"x","name":"A1"}},)"
      R"({"name":"B","artist":{"name":"B1"}}],"releases":[{"id":")" +
      std::string(kA) +
      R"(","status":"Official","release-group":{"primary-type":"Album",)"
      R"("secondary-types":["Compilation"]}}]}]})");
  ASSERT_THAT(doc, IsOk());
  MBResponse r;
  ASSERT_THAT(DecodeLenient(doc->Root(), r), IsOk());
  ASSERT_EQ(r.recordings.size(), 1u);
  const MBRecording& rec = r.recordings[0];
  EXPECT_EQ(rec.title, "Song");
  ASSERT_EQ(rec.artistCredit.size(), 2u);
  EXPECT_EQ(rec.artistCredit[0].joinphrase, " & ");
  EXPECT_EQ(rec.artistCredit[1].artistName, "B1");
  EXPECT_THAT(rec.releases[0].secondaryTypes, ElementsAre("Compilation"));
}

}  // namespace
}  // namespace sonavel::artwork::lookup
