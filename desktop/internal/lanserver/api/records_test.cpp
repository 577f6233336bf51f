/*
 * Checks the exact output of the API helpers against literals written by hand. The record tests
 * fill a row, write it through one JSON helper and compare the complete text, so a moved, renamed
 * or newly emitted member fails as surely as a wrong value. The cursor test opens the encoded
 * bytes before it decodes them, which fixes the format itself and not just the round trip. The
 * remaining tests cover byte ranges, entity tags, audio types and query words.
 */
#include "lanserver/api/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "lanserver/api/api.h"
#include "lanserver/ids/ids.h"

namespace sonavel::lanserver::api {
namespace {

// Each call gets a fresh writer. The result of Finish is dereferenced unchecked, so the callback
// has to leave one complete value.
template <class F>
std::string Json(F write) {
  json::Writer w(json::Escaping::kStandard);
  write(w);
  return *w.Finish();
}

TEST(Records, AFullTrackInMemberOrder) {
  // The row is filled by position, so this list has to follow the field order of TrackRow. Month
  // 13 comes out unchanged: the date rule does not check the month's range.
  TrackRow t{"tr_AAAAAAAAAAAAAAAAAAAAAA",
             "Song",
             "Artist",
             "Album",
             "AA",
             "Rock",
             "1999-13",
             3,
             1,
             200000,
             "mp3",
             44100,
             2,
             320,
             8000000,
             true,
             true,
             "al_x",
             "ar_y",
             "fo_z",
             "01 Song.mp3"};
  EXPECT_EQ(
      Json([&](json::Writer& w) { WriteTrack(w, t); }),
      R"({"id":"tr_AAAAAAAAAAAAAAAAAAAAAA","title":"Song","artist":"Artist","album":"Album",)"
      R"("albumArtist":"AA","genre":"Rock","date":"1999-13","trackNumber":3,"discNumber":1,)"
      R"("durationMs":200000,"codec":"mp3","sampleRate":44100,"channels":2,"bitrateKbps":320,)"
      R"("sizeBytes":8000000,"playable":true,"hasCover":true,"albumId":"al_x",)"
      R"("artistId":"ar_y","folderId":"fo_z","fileName":"01 Song.mp3"})");
}

TEST(Records, EmptyAndOutOfRangeValuesAreLeftOutOrZeroed) {
  TrackRow t;
  t.id = "tr_x";
  t.fileName = "name\xFF.ogg";
  t.date = "1999/05";
  // The numbers from here on lie outside what the writer accepts. Track, disc, rate, channels and
  // bitrate vanish, while duration and size stay as 0. An empty title falls back to the file name,
  // whose stray byte becomes U+FFFD.
  t.trackNo = 10000;
  t.discNo = 1000;
  t.durationMs = 360'000'001;
  t.sampleRate = 7999;
  t.channels = 9;
  t.bitrateKbps = 10001;
  t.size = -5;
  EXPECT_EQ(Json([&](json::Writer& w) { WriteTrack(w, t); }),
            "{\"id\":\"tr_x\",\"title\":\"name\xEF\xBF\xBD.ogg\",\"durationMs\":0,"
            "\"codec\":\"unknown\",\"sizeBytes\":0,\"playable\":false,\"unsupportedReason\":"
            "\"format\",\"hasCover\":false,\"fileName\":\"name\xEF\xBF\xBD.ogg\"}");
  // An unknown duration is written as 0, so clients find the member in both cases.
  TrackRow unknownDuration;
  unknownDuration.durationMs = -1;
  EXPECT_THAT(Json([&](json::Writer& w) { WriteTrack(w, unknownDuration); }),
              ::testing::HasSubstr("\"durationMs\":0,"));
}

TEST(Records, AlbumsArtistsAndFolders) {
  // Year 999 is dropped, negative counts become 0, and an empty title turns into "?".
  EXPECT_EQ(Json([](json::Writer& w) {
              WriteAlbum(w, AlbumRow{"al_a", "", "", "", 999, "", -1, -2, false});
            }),
            R"({"id":"al_a","title":"?","trackCount":0,"durationMs":0,"hasCover":false})");
  EXPECT_EQ(Json([](json::Writer& w) {
              WriteAlbum(w, AlbumRow{"al_a", "T", "A", "ar_a", 2001, "Jazz", 3, 600, true});
            }),
            R"({"id":"al_a","title":"T","artist":"A","artistId":"ar_a","year":2001,"genre":"Jazz",)"
            R"("trackCount":3,"durationMs":600,"hasCover":true})");
  EXPECT_EQ(Json([](json::Writer& w) {
              WriteArtist(w, ArtistRow{"ar_a", "", 0, 0, ""});
            }),
            R"({"id":"ar_a","name":"?","albumCount":0,"trackCount":0})");
  EXPECT_EQ(
      Json([](json::Writer& w) {
        WriteFolder(w, FolderRow{"fo_r", "", "", 2, 0, "tr_c"}, "My Music");
      }),
      R"({"id":"fo_r","name":"My Music","folderCount":2,"trackCount":0,"coverTrackId":"tr_c"})");
}

TEST(Records, TextsAreCutByCodePoints) {
  std::string cyr;
  for (int i = 0; i < 600; ++i) cyr += "\xD0\xB6";
  // Each letter takes two bytes, so 512 of the 600 code points make 1024 bytes.
  EXPECT_EQ(clamp(cyr, 512).size(), 1024u);
  // The literal is split because "\xFFcd" would be read as one long hex escape. The replaced byte
  // counts as one code point, so the cut falls after "c".
  EXPECT_EQ(clamp("ab\xFF"
                  "cd",
                  4),
            "ab\xEF\xBF\xBD"
            "c");
  EXPECT_EQ(rootName("Home/Music\\Box"), "Home Music Box");
  EXPECT_EQ(rootName(""), "Sonavel");
  EXPECT_EQ(rootName(std::string(300, 'x')).size(), 255u);
}

TEST(Cursor, TwentyFiveBytesOfKindRevisionAndItem) {
  const std::string id = ids::make("ar_", "Nova");
  std::string c = EncodeCursor('a', 0x0102030405060708, id);
  // 25 bytes are 200 bits, which need 34 characters of six bits without padding.
  EXPECT_EQ(c.size(), 34u);
  auto raw = base::Base64Decode(c, base::kBase64RawUrl);
  ASSERT_TRUE(raw.has_value());
  ASSERT_EQ(raw->size(), 25u);
  EXPECT_EQ((*raw)[0], 'a');
  // Byte i of this revision has the value i, so the loop proves big-endian order.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ((*raw)[i], i);
  EXPECT_EQ(base::Base64Encode(std::span<const uint8_t>(raw->data() + 9, 16), base::kBase64RawUrl),
            id.substr(3));
  std::optional<Cursor> back = DecodeCursor(c);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, 'a');
  EXPECT_EQ(back->revision, 0x0102030405060708u);
  EXPECT_EQ(back->itemID, id);
  // Every item goes in with "tr_", so an "al_" or "fo_" coming out can only stem from the kind.
  for (char kind : std::string("ltkf")) {
    std::optional<Cursor> k = DecodeCursor(EncodeCursor(kind, 5, ids::make("tr_", "x")));
    ASSERT_TRUE(k.has_value());
    EXPECT_EQ(k->itemID.substr(0, 3), kind == 'l' ? "al_" : kind == 'f' ? "fo_" : "tr_");
  }
  EXPECT_FALSE(DecodeCursor("short").has_value());
  // The encoder takes an unknown kind; the decoder is what refuses it.
  EXPECT_FALSE(DecodeCursor(EncodeCursor('z', 5, id)).has_value());
  EXPECT_FALSE(DecodeCursor(c + "AA").has_value());
}

TEST(Ranges, TheRulesOfOneByteRange) {
  using O = RangeOutcome;
  struct Case {
    std::string h;
    int64_t size;
    O outcome;
    int64_t first, length;
  } cases[] = {
      {"bytes=0-", 4096, O::kSatisfiable, 0, 4096},
      {"bytes=-500", 100, O::kSatisfiable, 0, 100},
      {"bytes=100-50", 4096, O::kIgnore, 0, 0},
      {"bytes=0-1,5-6", 4096, O::kIgnore, 0, 0},
      {"bytes=4096-", 4096, O::kNotSatisfiable, 0, 0},
      {"bytes=-0", 4096, O::kNotSatisfiable, 0, 0},
      {"bytes=12345678901234567890-", 4096, O::kIgnore, 0, 0},
      {"bytes=1234567890123456789-", 4096, O::kNotSatisfiable, 0, 0},
      {"bytes=10-20", 4096, O::kSatisfiable, 10, 11},
      {"bytes=10-99999", 4096, O::kSatisfiable, 10, 4086},
      {" bytes= 5-9 ", 4096, O::kSatisfiable, 5, 5},
      {"items=0-1", 4096, O::kIgnore, 0, 0},
      {"bytes=x-1", 4096, O::kIgnore, 0, 0},
      {"bytes=-5", 0, O::kNotSatisfiable, 0, 0},
  };
  for (const Case& c : cases) {
    ParsedRange r = parseRange(c.h, c.size);
    EXPECT_EQ(r.outcome, c.outcome) << c.h;
    if (c.outcome == O::kSatisfiable) {
      EXPECT_EQ(r.first, c.first) << c.h;
      EXPECT_EQ(r.length, c.length) << c.h;
    }
  }
  EXPECT_TRUE(matchesETag("W/\"a-b\"", "\"a-b\""));
  EXPECT_TRUE(matchesETag("\"x\", *", "\"a-b\""));
  EXPECT_FALSE(matchesETag("\"x\"", "\"a-b\""));
  // The extension wins over the codec, whatever its case. In "A.x/b" the dot belongs to the
  // folder, so the codec decides.
  EXPECT_EQ(audioType("flac", "A/b.OGA"), "audio/ogg");
  EXPECT_EQ(audioType("alac", "A/b.m4a"), "audio/mp4");
  EXPECT_EQ(audioType("mp3", "A/noext"), "audio/mpeg");
  EXPECT_EQ(audioType("wma", "A.x/b"), "application/octet-stream");
}

TEST(QueryWords, FoldAndTrim) {
  // Apostrophes vanish and join their neighbours, outer punctuation is trimmed, and the lone dash
  // survives as a word.
  EXPECT_THAT(queryWords("  Rock'n'Roll — (Jazz!) café "),
              ::testing::ElementsAre("rocknroll", "\xE2\x80\x94", "jazz", "cafe"));
}

}  // namespace
}  // namespace sonavel::lanserver::api
