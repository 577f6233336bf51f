// Icons and the skin icon source.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

#include "ui/icons.h"

namespace sonavel::ui {
namespace {

using ::testing::HasSubstr;

// By the table sizes, 31 generated names plus 27 extra, less the 5 that only replace a generated
// entry, plus 5 LAN names make 58. The set drops duplicates, so equal sizes prove that a replaced
// name is listed once.
TEST(IconTest, TablesHoldTheirNames) {
  auto names = iconNames();
  EXPECT_EQ(names.size(), 58u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  EXPECT_EQ(glyphNames().size(), 14u);
  EXPECT_EQ(genreArtNames().size(), 22u) << "21 for the genre rows, and jazz";
  for (const std::string& n : names) {
    EXPECT_FALSE(icon(n, 1.8f).Empty()) << n;  // every drawing parses
  }
  for (const std::string& n : glyphNames()) EXPECT_FALSE(glyph(n, 1.6f).Empty()) << n;
  for (const std::string& n : genreArtNames()) {
    EXPECT_FALSE(glyph("genre:" + n, 1.4f).Empty()) << n;
  }
}

// A name in both source tables must resolve to the extra table's body, while generatedIconBody
// still reaches the replaced one. The exact strings further down pin whole drawings, so an edit to
// one of them has to be repeated here.
TEST(IconTest, ExtraTableReplacesTheGenerated) {
  for (std::string_view n : {"vol", "vol1", "mute", "prev", "next"}) {
    EXPECT_NE(iconBody(n, false), generatedIconBody(n)) << n;
  }
  EXPECT_THAT(std::string(generatedIconBody("vol")), HasSubstr("currentColor\" stroke=\"none"))
      << "the generated speaker is filled";
  EXPECT_THAT(std::string(iconBody("vol", false)), ::testing::Not(HasSubstr("fill=")))
      << "the extra one is an outline";
  EXPECT_EQ(iconBody("play", false),
            "<path d=\"M7 4.5v15a1 1 0 0 0 1.5.86l12.4-7.5a1 1 0 0 0 0-1.72L8.5 3.64A1 1 0 0 0 7 "
            "4.5z\" fill=\"currentColor\" stroke=\"none\"/>");
  EXPECT_EQ(iconBody("x", false), "<path d=\"M18 6 6 18M6 6l12 12\"/>");
  EXPECT_EQ(iconBody("search", false),
            "<circle cx=\"11\" cy=\"11\" r=\"7\"/><path d=\"M16.5 16.5 21 21\"/>");
  // Both names exist in the icon table and in the glyph table, so the flag matters: it changes the
  // drawing for mic but not for star.
  EXPECT_NE(iconBody("mic", false), iconBody("mic", true)) << "the glyph mic is another drawing";
  EXPECT_EQ(iconBody("star", false), iconBody("star", true));
}

// Equal Ids stand for one shared image, so this checks that name, table and stroke together form
// the cache key.
TEST(IconTest, CacheGivesTheSameImagePerTriple) {
  auto a = svgOf("play", false, 1.8f), b = svgOf("play", false, 1.8f);
  auto c = svgOf("play", false, 2.0f);
  EXPECT_EQ(a.Id(), b.Id());
  EXPECT_NE(a.Id(), c.Id());
  // The two star bodies are the same text, yet the images differ, because the table flag is part
  // of the key.
  EXPECT_NE(svgOf("star", false, 1.8f).Id(), svgOf("star", true, 1.8f).Id());
  EXPECT_THAT(iconDocument("<path/>", 1.8f), HasSubstr("stroke-width=\"1.8\""));
  // The width is written without trailing zeros, so 2 gives "2" and not "2.0".
  EXPECT_THAT(iconDocument("<path/>", 2), HasSubstr("stroke-width=\"2\""));
  EXPECT_THAT(iconDocument("<path/>", 1.25f), HasSubstr("stroke-width=\"1.25\""));
  EXPECT_THAT(iconDocument("<path/>", 2),
              HasSubstr("viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"currentColor\""));
}

// The report is once per name for the whole process, so the names missed here must not be missed
// by an earlier test in the same run, or the exact text compared below would come out shorter.
TEST(IconTest, UnknownNamesDrawNothingAndAreToldOnce) {
  EXPECT_FALSE(glyph("genre:jazz", 1.4f).Empty());
  EXPECT_EQ(iconBody("genre:jazz", true), iconBody("genre:jazz", true));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(icon("genre:jazz", 1.4f).Empty()) << "the icon table has no genre art";
  EXPECT_TRUE(glyph("nosuch", 1.8f).Empty());
  // A second stroke is a new cache key but not a new name, so the three nosuch calls add one line
  // in all.
  EXPECT_TRUE(glyph("nosuch", 2.0f).Empty());
  EXPECT_TRUE(glyph("genre:nosuch", 1.8f).Empty());
  EXPECT_TRUE(glyph("nosuch", 1.8f).Empty());
  const std::string told = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(told, "ui: no icon genre:jazz\nui: no icon nosuch\nui: no icon genre:nosuch\n");
  // A known name still draws after unknown ones.
  EXPECT_FALSE(icon("play", 1.8f).Empty());
}

TEST(SkinIconTest, SkinNamesIconsAndNone) {
  auto heart = SkinIcon("heart");
  ASSERT_TRUE(heart.has_value());
  EXPECT_FALSE(heart->Empty());
  EXPECT_TRUE(SkinIcon("heartf").has_value());
  auto play = SkinIcon("play");
  ASSERT_TRUE(play.has_value());
  // Equal Ids show that SkinIcon hands out the image cache's own entry and does not parse a second
  // copy.
  EXPECT_EQ(play->Id(), icon("play", 1.8f).Id()) << "the icon table at stroke 1.8";
  EXPECT_FALSE(SkinIcon("no-such-icon").has_value());
  EXPECT_FALSE(SkinIcon("no-such-icon").has_value()) << "cached as none";
  EXPECT_EQ(SkinIcon("heart")->Id(), heart->Id()) << "built once";
  EXPECT_FALSE(SkinIcon("music").has_value()) << "glyphs are not skin icons";
}

// An id without an alias gives an empty string, even jazz, which has a genre art drawing.
TEST(IconTest, GenreAliases) {
  EXPECT_EQ(genreIconAlias("world"), "globe");
  EXPECT_EQ(genreIconAlias("talk"), "mic");
  EXPECT_EQ(genreIconAlias("sports"), "ball");
  EXPECT_EQ(genreIconAlias("news"), "news");
  EXPECT_EQ(genreIconAlias("jazz"), "");
}

}  // namespace
}  // namespace sonavel::ui
