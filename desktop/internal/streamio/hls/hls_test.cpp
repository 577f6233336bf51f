#include "streamio/hls/hls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "streamio/media/errors.h"
#include "testing/matchers.h"

namespace sonavel::streamio::hls {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

const base::url::URL kBase = *base::url::Parse("http://cdn.example/live/index.m3u8");

TEST(ParseHLS, MediaPlaylist) {
  auto pl = ParseHLS(
      "\xEF\xBB\xBF\n\n#EXTM3U\n"
      "#EXT-X-VERSION:3\n"
      "#EXT-X-TARGETDURATION:6\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:4.0625,Artist - Song\n"
      "seg7.ts\n"
      "#EXT-X-DISCONTINUITY\n"
      "#EXTINF:6\n"
      "http://other.example/seg8.ts\n"
      "#EXTINF:6,\n"
      "http://bad host/\n"
      "#EXTINF:5.5,x\n"
      "/abs/seg9.aac\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "#EXT-X-ENDLIST\n",
      &kBase);
  ASSERT_THAT(pl, IsOk());
  EXPECT_FALSE(pl->Master);
  EXPECT_EQ(pl->TargetDuration, 6s);
  EXPECT_TRUE(pl->EndList);
  ASSERT_EQ(pl->Segments.size(), 3u);
  EXPECT_EQ(pl->Segments[0],
            (Segment{"http://cdn.example/live/seg7.ts", 7, 4063ms, "Artist - Song", false}));
  EXPECT_EQ(pl->Segments[1], (Segment{"http://other.example/seg8.ts", 8, 6000ms, "", true}));
  // The unresolvable address took no number; the discontinuity marked one segment only.
  EXPECT_EQ(pl->Segments[2], (Segment{"http://cdn.example/abs/seg9.aac", 9, 5500ms, "x", false}));
}

TEST(ParseHLS, Refusals) {
  struct Case {
    std::string doc, error;
  };
  const Case cases[] = {
      {"# comment\n#EXTM3U\n", "streamio: invalid playlist: no #EXTM3U header"},
      {"", "streamio: invalid playlist: no #EXTM3U header"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:0\n",
       "streamio: invalid playlist: bad #EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:3601\n",
       "streamio: invalid playlist: bad #EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:5.5\n",
       "streamio: invalid playlist: bad #EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:-5\n",
       "streamio: invalid playlist: bad #EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXTINF:5,\na.ts\n", "streamio: invalid playlist: bad #EXT-X-TARGETDURATION"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:3600.5,\na.ts\n",
       "streamio: invalid playlist: bad #EXTINF"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXTINF:-1,\na.ts\n",
       "streamio: invalid playlist: bad #EXTINF"},
      {"#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4611686018427387904\n",
       "streamio: invalid playlist: bad #EXT-X-MEDIA-SEQUENCE"},
      {"#EXTM3U\n#EXT-X-TARGETDURATION:5\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n",
       "streamio: unsupported stream format: encrypted HLS (AES-128)"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES\n",
       "streamio: unsupported stream format: encrypted HLS (SAMPLE-AES)"},
      {"#EXTM3U\n#EXT-X-KEY:URI=\"k\"\n", "streamio: unsupported stream format: encrypted HLS ()"},
      {"#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n", "streamio: unsupported stream format: fMP4 HLS"},
  };
  for (const Case& c : cases) EXPECT_THAT(ParseHLS(c.doc, &kBase), ErrorHasText(c.error)) << c.doc;
  EXPECT_THAT(
      ParseHLS("#EXTM3U\n#EXT-X-MEDIA-SEQUENCE:4611686018427387903\n#EXT-X-TARGETDURATION:1\n",
               &kBase),
      IsOk());
}

TEST(ParseHLS, MasterPlaylist) {
  auto pl = ParseHLS(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2, ,mp4a.40.5\",NAME=\"x,y\"\n"
      "# a comment between the tag and its address\n"
      "low/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=128000,CODECS=\"a,b,c,d,e,f,g,h,i\"\n"
      "high/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=-3\n"
      "neg.m3u8\n",
      &kBase);
  ASSERT_THAT(pl, IsOk());
  EXPECT_TRUE(pl->Master);
  ASSERT_EQ(pl->Variants.size(), 3u);
  EXPECT_EQ(pl->Variants[0],
            (Variant{"http://cdn.example/live/low/index.m3u8", 64000, {"mp4a.40.2", "mp4a.40.5"}}));
  EXPECT_EQ(pl->Variants[1].Bandwidth, 128000) << "the second of two stream tags in a row";
  EXPECT_EQ(pl->Variants[1].Codecs.size(), 8u);
  EXPECT_EQ(pl->Variants[2].Bandwidth, 0);
  EXPECT_EQ(pl->TargetDuration, 0s);
}

TEST(SelectVariant, Groups) {
  auto mp3Only = [](media::Format f) { return f == media::Format::kMP3; };
  auto both = [](media::Format f) { return f == media::Format::kMP3 || f == media::Format::kAAC; };
  using V = std::vector<Variant>;
  struct Case {
    std::string name;
    V variants;
    std::function<bool(media::Format)> accepts;
    int64_t max;
    std::string want;  // URL, "" for none
  };
  const std::vector<Case> cases = {
      {"audio only before audio with video",
       V{{"av", 800000, {"avc1.42e01e", "mp4a.40.2"}}, {"a", 64000, {"mp4a.40.2"}}}, both, 0, "a"},
      {"declared before undeclared", V{{"u", 900000, {}}, {"av", 800000, {"avc1.4d", "mp4a.40.2"}}},
       both, 0, "av"},
      {"undeclared when nothing else qualifies", V{{"u", 900000, {}}, {"x", 1, {"ac-3"}}}, both, 0,
       "u"},
      {"equal bandwidth: the first", V{{"a", 64000, {"mp4a.40.2"}}, {"b", 64000, {"mp4a.40.5"}}},
       both, 0, "a"},
      {"highest within the limit",
       V{{"a", 64000, {"mp3"}}, {"b", 128000, {"mp3"}}, {"c", 320000, {"mp3"}}}, both, 200000, "b"},
      {"lowest when none within", V{{"a", 96000, {"mp3"}}, {"b", 64000, {"mp3"}}}, both, 1000, "b"},
      {"AAC with AC-3 never", V{{"x", 1, {"mp4a.40.2", "ac-3"}}}, both, 0, ""},
      {"video only never", V{{"v", 1, {"avc1.42"}}}, both, 0, ""},
      {"mp4a.40.34 is MP3", V{{"m", 1, {"mp4a.40.34"}}}, mp3Only, 0, "m"},
      {"AAC refused", V{{"a", 1, {"mp4a.40.2"}}}, mp3Only, 0, ""},
      {"codecs past the eighth are gone", V{{"a", 1, {"mp4a.40.2"}}}, both, 0, "a"},
  };
  for (const Case& c : cases) {
    auto v = SelectVariant(c.variants, c.accepts, c.max);
    EXPECT_EQ(v ? v->URL : "", c.want) << c.name;
  }
  // A ninth codec (unknown) no longer counts once the parser kept eight.
  auto pl = ParseHLS(
      "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,CODECS=\"mp3,mp3,mp3,mp3,mp3,mp3,mp3,mp3,opus\"\nv."
      "m3u8\n",
      &kBase);
  ASSERT_THAT(pl, IsOk());
  EXPECT_TRUE(SelectVariant(pl->Variants, both, 0).has_value());
}

TEST(ClassOf, Codecs) {
  EXPECT_EQ(ClassOf("MP4A.40.2"), CodecClass::kAAC);
  EXPECT_EQ(ClassOf("mp4a.40.34"), CodecClass::kMP3);
  EXPECT_EQ(ClassOf("mp4a.6B"), CodecClass::kMP3);
  EXPECT_EQ(ClassOf("mp4a.67"), CodecClass::kAAC);
  EXPECT_EQ(ClassOf("hvc1.1.6.L93"), CodecClass::kVideo);
  EXPECT_EQ(ClassOf("opus"), CodecClass::kUnknown);
  EXPECT_EQ(ClassOf("ec-3"), CodecClass::kUnknown);
}

}  // namespace
}  // namespace sonavel::streamio::hls
