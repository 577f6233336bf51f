/*
 * Checks the country tables and the locale normalizers through the public geo functions. The table
 * tests pin row counts and chosen rows of the embedded data, so a data update can fail them
 * without any change to the code. The normalizer tests are pairs of input and wanted result, where
 * an empty result means that no usable code was found.
 */
#include "geo/geo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sonavel::geo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(TablesTest, Sizes) {
  // Counts distinct keys, because the tables are maps and a repeated key keeps its first row.
  EXPECT_EQ(ZoneTableRows(), 549u);
  EXPECT_EQ(KnownCountryCount(), 248u);
  // Debian 12 ships CLDR 41, whose windowsZones table has 139 identifiers;
  // later CLDR releases add a few.
  EXPECT_EQ(WindowsZoneTableRows(), 139u);
}

TEST(TablesTest, TellingRows) {
  struct Case {
    const char* zone;
    std::vector<std::string> countries;
  };
  // Country lists compare in order. An empty list stands both for a zone that names no country and
  // for one in neither table, since ZoneCountries gives the same answer to both.
  const Case cases[] = {
      {"Africa/Abidjan", {"BF", "CI", "GH", "GM", "GN", "IS", "ML", "MR", "SH", "SL", "SN", "TG"}},
      {"Africa/Accra", {"GH"}},
      {"Europe/Berlin", {"DE", "DK", "NO", "SE", "SJ"}},
      {"Asia/Tokyo", {"AU", "JP"}},
      {"Europe/Kiev", {"UA"}},
      {"Europe/Kyiv", {"UA"}},
      {"CET", {"BE", "LU", "NL"}},
      {"EST", {"CA", "KY", "PA"}},
      {"US/Pacific", {"US"}},
      {"W. Europe Standard Time",
       {"AD", "AT", "CH", "DE", "GI", "IT", "LI", "LU", "MC", "MT", "NL", "NO", "SE", "SJ", "SM",
        "VA"}},
      {"Greenwich Standard Time",
       {"BF", "CI", "GH", "GL", "GM", "GN", "GW", "IS", "LR", "ML", "MR", "SH", "SL", "SN", "TG"}},
      {"Russian Standard Time", {"RU", "UA"}},
      {"UTC", {}},
      {"Dateline Standard Time", {}},
      {"Etc/GMT+5", {}},
      {"EST5EDT", {}},
      {"Mars/Olympus", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ZoneCountries(c.zone), c.countries) << c.zone;
}

TEST(KnownCountryTest, AssignedCodesPlusKosovo) {
  EXPECT_TRUE(KnownCountry("DE"));
  EXPECT_TRUE(KnownCountry("XK"));
  EXPECT_FALSE(KnownCountry("BV"));
  EXPECT_FALSE(KnownCountry("HM"));
  EXPECT_FALSE(KnownCountry("ZZ"));
  // The lookup is case-sensitive; NormalizeRegion upper-cases its code before it asks.
  EXPECT_FALSE(KnownCountry("de"));
}

TEST(NormalizeTest, Region) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "es-419" has a region, but three digits are not a country code; "USA" reads as a three-letter
  // language without a region.
  const Case cases[] = {
      {"us", "US"},         {"en_US.UTF-8", "US"},
      {"zh-Hans-CN", "CN"}, {"sr_RS@latin", "RS"},
      {" de_AT ", "AT"},    {"es-419", ""},
      {"USA", ""},          {"C", ""},
      {"en_ZZ", ""},        {"", ""},
      {"en", ""},           {"ca_ES_VALENCIA", "ES"},
      {"x_US", ""},         {"en_us", "US"},
      {"fil_PH", "PH"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeRegion(c.in), c.want) << c.in;
}

TEST(NormalizeTest, Language) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "POSIX" splits as a five-letter language and then fails the limit of three letters.
  const Case cases[] = {
      {"iw_IL", "he"}, {"in_ID", "id"},   {"ji", "yi"},         {"und", ""},
      {"C.UTF-8", ""}, {"", ""},          {"POSIX", ""},        {"ru_RU.UTF-8", "ru"},
      {"DE-de", "de"}, {"fil_PH", "fil"}, {"zh-Hans-CN", "zh"}, {" pt_BR ", "pt"},
      {"e1_US", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeLanguage(c.in), c.want) << c.in;
}

TEST(PatternTest, Codes) {
  EXPECT_TRUE(IsCountryCode("DE"));
  EXPECT_FALSE(IsCountryCode("De"));
  EXPECT_FALSE(IsCountryCode("DEU"));
  EXPECT_TRUE(IsLanguageCode("de"));
  EXPECT_TRUE(IsLanguageCode("fil"));
  EXPECT_FALSE(IsLanguageCode("d"));
  EXPECT_FALSE(IsLanguageCode("Fil"));
}

}  // namespace
}  // namespace sonavel::geo
