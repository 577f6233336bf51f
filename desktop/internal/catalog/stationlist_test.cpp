/*
 * Checks the station list reader by feeding it small CSV texts and the embedded list, and
 * comparing the stations or error texts that come back. Most tests build a text from the shared
 * header and a row of defaults with a few fields replaced, so that a result can be traced to the
 * field that changed. Whole-list parsing serves as the reference for the lookup by byte offset,
 * which must give equal stations. The tests share only constant data and can run in any order.
 */
#include "catalog/stationlist.h"

#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "base/regex/regex.h"
#include "testing/matchers.h"

namespace sonavel::catalog {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// The names stand in the order in which Row writes its values; changing one without the other
// shifts fields into the wrong columns.
const std::string kHeader =
    "id,name,genre,city,taglines,names,tags,streams,homepage,logo,languages,country,geo,"
    "popularity\n";

// One row with the given fields over defaults.
std::string Row(std::map<std::string, std::string> f) {
  // The defaults form a row that Parse accepts, so a refusal comes from the override. Values go in
  // as raw CSV: a caller whose value holds a comma must add the quotes itself.
  std::map<std::string, std::string> d = {
      {"id", "st_1"},    {"name", "Radio"},
      {"genre", "jazz"}, {"city", ""},
      {"taglines", ""},  {"names", ""},
      {"tags", ""},      {"streams", "|https://a.example/s||MP3|128"},
      {"homepage", ""},  {"logo", ""},
      {"languages", ""}, {"country", "DE"},
      {"geo", ""},       {"popularity", "0.5"}};
  for (auto& [k, v] : f) d[k] = v;
  std::string out;
  for (const char* c : {"id", "name", "genre", "city", "taglines", "names", "tags", "streams",
                        "homepage", "logo", "languages", "country", "geo", "popularity"}) {
    // An empty text marks the first field, so id must not be empty, or the first comma would be
    // lost.
    if (!out.empty()) out += ",";
    out += d[c];
  }
  return out + "\n";
}

Station One(const std::map<std::string, std::string>& f) {
  auto r = Parse(kHeader + Row(f));
  EXPECT_THAT(r, IsOk());
  // After a failed parse the test is already marked failed; the blank station lets its remaining
  // checks run.
  return r && !r->empty() ? r->front() : Station{};
}

TEST(StationListTest, BuiltinListParsesWhole) {
  auto all = Parse(BuiltinStationList());
  ASSERT_THAT(all, IsOk());
  ASSERT_EQ(all->size(), 1000u);
  // Twelve characters follow the prefix, and the first of them may not be 0.
  static const base::regex::Regex kID(R"(^st_[1-9a-z][0-9a-z]{11}$)");
  std::set<std::string> countries, languages;
  for (const Station& s : *all) {
    EXPECT_TRUE(kID.FullMatch(s.ID)) << s.ID;
    EXPECT_FALSE(s.Name.empty());
    EXPECT_FALSE(s.CountryCode.empty()) << s.ID;
    EXPECT_GE(s.Streams.size(), 1u) << s.ID;
    EXPECT_LE(s.Streams.size(), 12u) << s.ID;
    EXPECT_EQ(s.StreamURL, s.Streams.front().URL);
    countries.insert(s.CountryCode);
    languages.insert(s.Languages.begin(), s.Languages.end());
  }
  EXPECT_GE(countries.size(), 30u);
  EXPECT_TRUE(languages.contains("ru"));
  EXPECT_TRUE(languages.contains("ko"));
}

TEST(StationListTest, ColumnsInAnyOrderWithExtras) {
  std::string list = kHeader + Row({{"id", "st_1"}}) + Row({{"id", "st_2"}, {"name", "Two"}});
  auto want = Parse(list);
  ASSERT_THAT(want, IsOk());
  // The same two stations with the columns reversed behind an unknown one; the result must equal
  // the first parse, order included.
  std::string reordered =
      "extra,popularity,geo,country,languages,logo,homepage,streams,tags,names,taglines,city,"
      "genre,name,id\n"
      "x,0.5,,DE,,,,|https://a.example/s||MP3|128,,,,,jazz,Radio,st_1\n"
      "y,0.5,,DE,,,,|https://a.example/s||MP3|128,,,,,jazz,Two,st_2\n";
  EXPECT_THAT(Parse(reordered), testing::IsOkAndHolds(*want));
}

TEST(StationListTest, Refusals) {
  std::string noGeo = kHeader;
  noGeo.replace(noGeo.find(",geo"), 4, "");
  std::string noGeoRow = Row({});
  // The last double comma surrounds the empty geo field ("DE,,0.5"). Dropping one comma leaves 13
  // fields, matching the shortened header, so the field count is not what fails.
  noGeoRow.replace(noGeoRow.rfind(",,"), 1, "");
  struct Case {
    std::string list, message;
  };
  // Streams of ";;" hold only empty entries and count as none. The row with the stray quote is
  // also too short, yet the quote must be the error reported.
  const std::vector<Case> cases = {
      {noGeo + noGeoRow, "missing column \"geo\""},
      {"id,name,name,genre,city,taglines,names,tags,streams,homepage,logo,languages,country,geo,"
       "popularity\n",
       "repeated column \"name\""},
      {kHeader + Row({}) + Row({}), "incomplete or duplicate station \"st_1\""},
      {kHeader + Row({{"streams", ""}}), "incomplete or duplicate station \"st_1\""},
      {kHeader + Row({{"streams", ";;"}}), "incomplete or duplicate station \"st_1\""},
      {kHeader + Row({{"genre", ""}}), "incomplete or duplicate station \"st_1\""},
      {kHeader + Row({{"popularity", ""}}), "station \"st_1\" has bad popularity"},
      {kHeader + Row({{"popularity", "1.5"}}), "station \"st_1\" has bad popularity"},
      {kHeader + Row({{"popularity", "-0.1"}}), "station \"st_1\" has bad popularity"},
      {kHeader + Row({{"popularity", "NaN"}}), "station \"st_1\" has bad popularity"},
      {kHeader + Row({{"popularity", "high"}}), "station \"st_1\" has bad popularity"},
      {kHeader + Row({{"streams", "|https://a/s||MP3"}}), "station \"st_1\" has malformed stream"},
      {kHeader + Row({{"streams", "|ftp://a/s||MP3|1"}}), "station \"st_1\" has bad stream URL"},
      {kHeader + Row({{"streams", "|http:///s||MP3|1"}}), "station \"st_1\" has bad stream URL"},
      {kHeader, "no stations"},
      {kHeader + "st_1,Ra\"dio,jazz\n", "bare \" in non-quoted-field"},
      {kHeader + "st_1,Radio\n", "wrong number of fields"},
  };
  for (const Case& c : cases) {
    auto r = Parse(c.list);
    EXPECT_THAT(r, ErrorIs(ErrInvalidStationList)) << c.message;
    EXPECT_THAT(r, ErrorHasText(::testing::HasSubstr(c.message)));
    EXPECT_THAT(r, ErrorHasText(::testing::StartsWith("catalog: invalid station list: ")));
  }
}

TEST(StationListTest, FieldRules) {
  EXPECT_EQ(One({{"popularity", "1"}}).Popularity, 1);
  EXPECT_EQ(One({{"popularity", "0"}}).Popularity, 0);
  EXPECT_EQ(One({{"streams", "|HTTPS://A.example/s||MP3|128"}}).StreamURL, "HTTPS://A.example/s");
  // Unlike a bad popularity, an unreadable bitrate does not refuse the row; it becomes 0.
  EXPECT_EQ(One({{"streams", "|https://a/s||MP3|fast"}}).Streams.at(0).Bitrate, 0);
  // Regions are cut and case is folded before duplicates go, so the first three entries leave one
  // "en".
  EXPECT_EQ(One({{"languages", "en-US;en;EN;de-DE"}}).Languages,
            (std::vector<std::string>{"en", "de"}));
  // A lower-case code is not raised to "DE"; it is dropped and the row stays valid.
  EXPECT_EQ(One({{"country", "de"}}).CountryCode, "");
  Station oneNumber = One({{"geo", "52.5"}});
  EXPECT_EQ(oneNumber.Latitude, 0);
  Station words = One({{"geo", "\"north,east\""}});
  EXPECT_EQ(words.Latitude, 0);
  EXPECT_EQ(words.Longitude, 0);
  // NaN and the infinities are no coordinates (nor JSON numbers).
  const std::tuple<const char*, double, double> nonFinite[] = {
      {"\"nan,13.4\"", 0, 13.4}, {"\"52.5,-Infinity\"", 52.5, 0}, {"\"inf,NaN\"", 0, 0}};
  // Each coordinate is judged alone: "nan,13.4" loses its latitude but keeps longitude 13.4.
  for (const auto& [field, lat, lon] : nonFinite) {
    Station odd = One({{"geo", field}});
    EXPECT_EQ(odd.Latitude, lat) << field;
    EXPECT_EQ(odd.Longitude, lon) << field;
    EXPECT_THAT(ToJSON(odd), IsOk()) << field;
  }
  Station geo = One({{"geo", "\"52.5,13.4\""}});
  EXPECT_DOUBLE_EQ(geo.Latitude, 52.5);
  EXPECT_DOUBLE_EQ(geo.Longitude, 13.4);
  // Splitting comes before decoding, so "%3B" ends up as a semicolon inside one tag. The empty
  // entry disappears, and the invalid "%zz" stays as written.
  EXPECT_EQ(One({{"tags", "a%3Bb;;c%zz"}}).Categories, (std::vector<std::string>{"a;b", "c%zz"}));
  // The later "en" replaces the earlier one, and an entry without "=" is skipped.
  Station tag = One({{"taglines", "en=first;ru=Привет;en=second;nolang"}});
  EXPECT_EQ(tag.Taglines, (std::map<std::string, std::string>{{"en", "second"}, {"ru", "Привет"}}));
  // The title's "%7C" is decoded after the split at "|", so it does not add a sixth part.
  Station stream = One({{"streams", "Main%7CHQ|https://a/s?x%3D1|id1|HE-AAC|48"}});
  EXPECT_EQ(stream.Streams.at(0), (Stream{"Main|HQ", "https://a/s?x=1", "id1", "HE-AAC", 48}));
  EXPECT_EQ(stream.Quality, "HE-AAC 48k");
  // The genre is decoded, then turned into an identifier, and leads the list ahead of those from
  // the tags.
  Station genre = One({{"genre", "Hip%20Hop"}, {"tags", "Jazz;Oldies"}});
  EXPECT_EQ(genre.Genre, "hip-hop");
  EXPECT_EQ(genre.GenreIDs, (std::vector<std::string>{"hip-hop", "jazz", "oldies"}));
}

TEST(StationListTest, StationAtMatchesParse) {
  // The blank line after the header moves the first row by one byte, which the recorded offsets
  // must take into account.
  std::string list =
      kHeader + "\n" + Row({{"id", "st_1"}}) + Row({{"id", "st_2"}, {"name", "Two"}});
  auto all = Parse(list);
  ASSERT_THAT(all, IsOk());
  auto offsets = rowOffsets(list);
  ASSERT_THAT(offsets, IsOk());
  ASSERT_EQ(offsets->size(), 2u);
  EXPECT_THAT(stationAt(list, offsets->at("st_2")), testing::IsOkAndHolds(all->at(1)));
  EXPECT_THAT(stationAt(list, offsets->at("st_1")), testing::IsOkAndHolds(all->at(0)));
  // An offset equal to the text's size is already outside; the last byte is at size minus one.
  EXPECT_THAT(stationAt(list, static_cast<int64_t>(list.size())),
              ErrorHasText("catalog: invalid station list: offset"));
  EXPECT_THAT(stationAt(list, -1), ErrorIs(ErrInvalidStationList));

  auto builtin = Parse(BuiltinStationList());
  auto builtinOffsets = rowOffsets(BuiltinStationList());
  ASSERT_THAT(builtinOffsets, IsOk());
  // The last row has the most text before it, so any drift in counting bytes would show here.
  const Station& last = builtin->back();
  EXPECT_THAT(stationAt(BuiltinStationList(), builtinOffsets->at(last.ID)),
              testing::IsOkAndHolds(last));
}

}  // namespace
}  // namespace sonavel::catalog
