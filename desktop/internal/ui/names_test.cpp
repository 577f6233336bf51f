// Country and language names, the localized lookups built on them, and
// text folding.
#include <gtest/gtest.h>

#include "ui/discover.h"
#include "ui/fold.h"
#include "ui/names.h"

namespace sonavel::ui {
namespace {

// A retired or reserved code must be a key even when its English name is empty: SU passes the
// contains loop here and reads as "" further down.
TEST(NamesTest, RegionTablesShareOneKeyList) {
  const auto& keys = regionCodes();
  for (std::string_view lang : {"en", "ru", "ko", "zh-Hans"}) {
    EXPECT_EQ(regionNames(lang).size(), keys.size()) << lang;
  }
  for (std::string_view code :
       {"AC", "CP", "CQ", "DG", "EA", "EZ", "IC", "TA", "UK", "UN", "XK", "AN", "BU",
        "CS", "DD", "DY", "FQ", "FX", "HV", "JT", "MI", "NH", "NQ", "NT", "PC", "PU",
        "PZ", "RH", "SU", "TP", "VD", "WK", "YD", "YU", "ZR", "DE", "US", "GB"}) {
    EXPECT_TRUE(regionNames("en").contains(std::string(code))) << code;
  }
  const nameMap& en = regionNames("en");
  EXPECT_EQ(en.at("GB"), "United Kingdom");
  EXPECT_EQ(en.at("UK"), "United Kingdom");
  EXPECT_EQ(en.at("XK"), "Kosovo");
  // A retired code with a clear successor reads as that successor, so DD gives Germany.
  EXPECT_EQ(en.at("DD"), "Germany");
  EXPECT_EQ(en.at("BU"), "Myanmar (Burma)");
  EXPECT_EQ(en.at("ZR"), "Congo - Kinshasa");
  // The empty string marks a code without a name, and countryName then falls back to the code
  // itself.
  for (std::string_view gone : {"SU", "AN", "CS", "FQ", "NT", "PC", "YU", "CQ"}) {
    EXPECT_EQ(en.at(std::string(gone)), "") << gone;
  }
  EXPECT_EQ(regionNames("ru").at("DE"), "Германия");
  EXPECT_EQ(nativeRegionNames().at("AT"), "Österreich");
  EXPECT_EQ(nativeRegionNames().at("AX"), "Åland");
  // Unlike regionNames, the native table covers only part of the codes, so a lookup has to allow
  // for a missing key.
  EXPECT_FALSE(nativeRegionNames().contains("US"));
  EXPECT_FALSE(nativeRegionNames().contains("FR"));
}

TEST(NamesTest, LanguageTables) {
  EXPECT_EQ(languageNames("ko").at("ko"), "한국어");
  EXPECT_EQ(languageNames("zh-Hans").at("zh"), "中文");
  EXPECT_EQ(languageNames("ru").at("ru"), "русский");
  EXPECT_EQ(languageNames("en").at("cmn"), "Chinese");
  EXPECT_FALSE(nativeLanguageNames().contains("en"));
  EXPECT_EQ(nativeLanguageNames().at("de"), "Deutsch");
  EXPECT_EQ(nativeLanguageNames().at("ja"), "日本語");
  // The two entries are compared with each other, so the spelling may change as long as both
  // change together.
  EXPECT_EQ(nativeLanguageNames().at("khk"), nativeLanguageNames().at("mn"));
  size_t two = 0;
  // Each comparison adds 0 or 1, which counts the two-letter codes; the bound is a floor, so
  // adding codes cannot break it.
  for (const std::string& k : languageCodes()) two += k.size() == 2;
  EXPECT_GT(two, 150u);
  for (std::string_view lang : {"en", "ru", "ko", "zh-Hans"}) {
    EXPECT_EQ(languageNames(lang).size(), languageCodes().size()) << lang;
  }
}

TEST(NamesTest, LocalizedLookups) {
  // The region part is dropped and case is ignored, so "DE-at" finds the entry for de.
  EXPECT_EQ(languageName("ru", "DE-at"), "немецкий");
  EXPECT_EQ(languageName("de", "ru"), "Russian") << "other languages read English";
  EXPECT_EQ(languageName("en", "xx-YY"), "xx-YY") << "unknown codes come back as given";
  EXPECT_EQ(countryName("ko", "JP"), "일본");
  EXPECT_EQ(countryName("en", "SU"), "SU") << "an empty name counts as none";
  EXPECT_EQ(capFirst("немецкий"), "Немецкий");
  // The first letter takes two bytes in UTF-8, so raising only the first byte would fail here.
  EXPECT_EQ(capFirst("élan"), "Élan");
  EXPECT_EQ(capFirst(""), "");
  // 0xFF cannot start a UTF-8 sequence, so the text comes back unchanged. The literal is split
  // because a, b and c are hex digits and would join the escape.
  EXPECT_EQ(capFirst("\xff"
                     "abc"),
            "\xff"
            "abc");
}

// Accents that decompose are dropped, but ß, æ, ø and ł are letters of their own and only change
// case. The ﬁ ligature stays whole, a lone combining accent vanishes, and an invalid byte becomes
// U+FFFD. Spaces are neither trimmed nor joined.
TEST(FoldTest, FoldsCaseAndAccents) {
  struct Case {
    std::string_view in, want;
  } cases[] = {
      {"Café", "cafe"},
      {"ЁЛКА", "елка"},
      {"Йога", "иога"},
      {"Việt", "viet"},
      {"Ñandú", "nandu"},
      {"İstanbul", "istanbul"},
      {"Å", "a"},
      {"ß Æ Ø Ł", "ß æ ø ł"},
      {"ﬁ", "ﬁ"},
      {"한국", "한국"},
      {"中文", "中文"},
      {"Rock FM", "rock fm"},
      {"e\xCC\x81", "e"},
      {"  Keep  spaces ", "  keep  spaces "},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold(c.in), c.want) << c.in;
  // ß is not expanded to ss, so the two spellings stay different keys.
  EXPECT_NE(fold("straße"), fold("Strasse"));
}

}  // namespace
}  // namespace sonavel::ui
