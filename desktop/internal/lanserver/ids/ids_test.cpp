#include "lanserver/ids/ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace sonavel::lanserver::ids {
namespace {

TEST(Make, PrefixAnd22UrlSafeCharacters) {
  for (std::string_view prefix : {"tr_", "al_", "ar_", "fo_"}) {
    for (std::string_view text : {"", "Rock/01 a.flac", "Кино", "\xff\xfe"}) {
      std::string id = make(prefix, text);
      EXPECT_THAT(id, ::testing::MatchesRegex(std::string(prefix) + "[A-Za-z0-9_-]{22}")) << id;
    }
  }
}

TEST(Make, StableAndKnown) {
  // The top folder's identifier is fixed: SHA-256 of nothing, cut to 16 bytes.
  EXPECT_EQ(make("fo_", ""), "fo_47DEQpj8HBSa-_TImW-5JA");
  EXPECT_EQ(make("tr_", "a/b.mp3"), make("tr_", "a/b.mp3"));
  // The prefix names the kind; the text alone makes the rest.
  EXPECT_EQ(make("tr_", "a/b.mp3").substr(3), make("fo_", "a/b.mp3").substr(3));
  EXPECT_NE(make("tr_", "a/b.mp3"), make("tr_", "a/b.mp3 "));
}

TEST(Make, DecomposedAndComposedTextsMeet) {
  EXPECT_EQ(make("tr_", "Caf\x65\xCC\x81/01.flac"), make("tr_", "Caf\xC3\xA9/01.flac"));
  EXPECT_NE(make("tr_", "Cafe/01.flac"), make("tr_", "Caf\xC3\xA9/01.flac"));
}

TEST(Make, AlbumsOfDifferentArtistsDiffer) {
  using namespace std::string_literals;
  EXPECT_NE(make("al_", "Artist A\0Greatest Hits"s), make("al_", "Artist B\0Greatest Hits"s));
  // The separator keeps "ab" + "c" apart from "a" + "bc".
  EXPECT_NE(make("al_", "ab\0c"s), make("al_", "a\0bc"s));
}

}  // namespace
}  // namespace sonavel::lanserver::ids
