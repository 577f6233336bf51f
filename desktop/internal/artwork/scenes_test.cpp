/*
 * Checks key normalisation alone, then the lookup chain over a small hand-made catalog, and
 * finally the real shipped scenes through `GenreScene`. The fake catalog keeps the middle tests
 * independent of which pictures are shipped.
 */
#include "artwork/scenes.h"

#include <gtest/gtest.h>

#include <map>

namespace sonavel::artwork {
namespace {

// A few of the shipped scenes, and a dictionary that knows two texts.
GenreScenes Scenes() {
  // `GenreScenes` holds a `std::once_flag` and so can be neither copied nor moved; returning the
  // temporary directly builds it in the caller's variable.
  return GenreScenes({.Names =
                          [] {
                            return base::Result<std::vector<std::string>>(std::vector<std::string>{
                                "drum-and-bass", "edm", "indie-rock", "jazz", "news", "oldies",
                                "rnb", "rock", "talk"});
                          },
                      .GenreID = [](std::string_view tag) -> std::string {
                        // `std::less<>` lets `find` take the `string_view` without building a
                        // string.
                        static const std::map<std::string, std::string, std::less<>> kDict = {
                            {"Rock & Roll", "oldies"}, {"Джаз", "jazz"}};
                        auto it = kDict.find(tag);
                        // Returning an unknown tag unchanged is the signal on which `sceneOfTag`
                        // gives up.
                        return it == kDict.end() ? std::string(tag) : it->second;
                      }});
}

TEST(SceneKeyTest, Normalises) {
  struct Case {
    const char* text;
    bool expand;
    const char* want;
  } cases[] = {
      {"Drum & Bass", false, "drum bass"},
      {"Drum & Bass", true, "drum and bass"},
      {"R&B", false, "r b"},
      {"R&B", true, "r and b"},
      {"Hip-Hop", false, "hip hop"},
      {"  --Indie  Rock!! ", false, "indie rock"},
      {"drum-and-bass", false, "drum and bass"},
      {"80s Hits", false, "80s hits"},
      {"ЁЛКА ёлка", false, "елка елка"},
      {"Ü-Bahn", false, "ü bahn"},
      {"", false, ""},
      {"&&", false, ""},
  };
  // The text is streamed because a failure in the loop would not otherwise show its input.
  for (const Case& c : cases) EXPECT_EQ(sceneKey(c.text, c.expand), c.want) << c.text;
  EXPECT_EQ(sceneKey("Шансон ёмкий", false), sceneKey("Шансон емкий", false));
}

TEST(GenreSceneTest, KeysAliasesAndTheDictionary) {
  // One object serves every case, so its index is built once. "Rock & Roll" misses as "rock roll"
  // and "rock and roll" before the dictionary yields "oldies".
  GenreScenes s = Scenes();
  struct Case {
    const char* genre;
    std::vector<std::string> tags;
    const char* want;
  } cases[] = {
      {"Classic Rock", {}, "rock"},            // an alias
      {"Indie Rock", {}, "indie-rock"},        // a scene's own key
      {"Drum & Bass", {}, "drum-and-bass"},    // the "&" expanded … as an alias key too
      {"Drum and Bass", {}, "drum-and-bass"},  // the scene's key
      {"R&B", {}, "rnb"},
      {"Rock & Roll", {}, "oldies"},  // neither key nor alias: the dictionary
      {"Джаз", {}, "jazz"},
      {"", {"talk", "news"}, "talk"},  // the first tag with a scene
      {"Polka", {"nothing", "News"}, "news"},
      {"Polka", {"Accordion"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(s.Scene(c.genre, c.tags), c.want) << c.genre;
}

TEST(GenreSceneTest, WithoutTheSceneListOnlyAliasesRemain) {
  // `GenreID` is left unset, so the chain ends after the aliases: "classic rock" has one, "jazz"
  // does not.
  GenreScenes s(
      {.Names = [] { return base::Result<std::vector<std::string>>(base::Error::New("no")); }});
  EXPECT_EQ(s.Scene("Classic Rock", {}), "rock");
  EXPECT_EQ(s.Scene("Jazz", {}), "");
}

TEST(GenreSceneTest, TheShippedScenes) {
  // This also requires that no shipped scene has the key "classic rock", since it would win over
  // the alias.
  EXPECT_EQ(GenreScene("Classic Rock", {}), "rock");
  // No alias leads to "talk", so this passes only if the shipped list was read and contains it.
  EXPECT_EQ(GenreScene("", {"talk", "news"}), "talk");
  EXPECT_EQ(GenreScene("Drum & Bass", {}), "drum-and-bass");
  EXPECT_EQ(GenreScene("no such genre at all", {"nor this"}), "");
}

}  // namespace
}  // namespace sonavel::artwork
