/*
 * Checks detection on byte strings put together in memory, then on real files when the tools are
 * there. The small builders at the top make tags, frames and container headers with
 * testmusic::build, and Of runs Detect over the result through a MemReader. The table test
 * compares whole FormatInfo values, so codec, playability, rate and channels are checked at once;
 * later tests cover read limits, MP3 frame headers and the range between tags. The last test makes
 * a music library and holds the answers against ffprobe.
 */
#include "lanserver/codec/codec.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/files/files.h"
#include "lanserver/testmusic/build.h"
#include "lanserver/testmusic/testmusic.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::codec {

// Stands in the namespace of FormatInfo, outside the anonymous one, so that GoogleTest finds it by
// argument-dependent lookup and failed comparisons print readable values.
void PrintTo(const FormatInfo& f, std::ostream* os) {
  *os << "{" << f.Codec << (f.Playable ? " playable " : " ") << f.SampleRate << " Hz " << f.Channels
      << " ch}";
}

namespace {

namespace build = testmusic::build;
using build::BE;
using build::Box;
using build::LE;
using testmusic::MemReader;

FormatInfo Of(const std::string& bytes) {
  MemReader r(bytes);
  return Detect(r, r.Size());
}
FormatInfo Info(std::string codec, bool playable, int rate, int channels) {
  return FormatInfo{std::move(codec), playable, rate, channels};
}
const FormatInfo kUnknown = Info("unknown", false, 0, 0);

std::string Frames(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += build::Mp3Frame(i % 3 == 1);
  return s;
}
// With flag 0x10 the callers append 10 bytes for the footer, because the detector skips that much
// more.
std::string Tag(size_t bodySize, uint8_t flags = 0) {
  return build::Id3(4, std::string(bodySize, '\0'), flags);
}
std::string Flac(uint32_t rate, int channels) {
  return "fLaC" + build::FlacBlock(0, build::StreamInfo(rate, channels), true) +
         std::string(100, '\0');
}
// Puts channels at byte 11 and the rate at byte 12, after the 7-byte signature and a 4-byte
// version, where OggInfo reads them.
std::string VorbisId(int channels, uint32_t rate) {
  return std::string("\x01vorbis", 7) + LE(0, 4) + static_cast<char>(channels) + LE(rate, 4) +
         std::string(16, '\0');
}
// Comes to 19 bytes, the shortest OpusHead that OggInfo accepts, with the channel count at byte 9.
std::string OpusHead(int channels) {
  return "OpusHead" + std::string(1, '\x01') + static_cast<char>(channels) + std::string(9, '\0');
}
std::string OggFlacHead(uint32_t rate, int channels) {
  // The literal is split so that the F of FLAC is not taken as part of the hex escape, and the
  // length 9 keeps the zero bytes. With the magic that follows, the STREAMINFO block starts at
  // byte 13.
  return std::string(
             "\x7F"
             "FLAC\x01\x00\x00\x01",
             9) +
         "fLaC" + build::FlacBlock(0, build::StreamInfo(rate, channels), true);
}
std::string Mp4(const std::string& top) { return Box("ftyp", "M4A " + BE(0, 4) + "isom") + top; }
std::string AacTrak(int channels = 2, uint32_t rate = 44100) {
  return build::Trak("soun", build::SampleEntry("mp4a", channels, rate));
}

TEST(Detect, Table) {
  struct Case {
    const char* name;
    std::string bytes;
    FormatInfo want;
  };
  // STREAMINFO is present but second. FlacInfo looks at the first block alone, so this must come
  // out unknown.
  std::string fmtNot0 = "fLaC" + build::FlacBlock(4, std::string(40, 'x'), false) +
                        build::FlacBlock(0, build::StreamInfo(44100, 2), true);
  // Several cases sit right at a limit. WAV at 705,600 Hz keeps its rate (up to 768,000) but is
  // not playable (up to 384,000); ADTS at 7,350 Hz stays playable with rate 0. The short FLAC has
  // 37 bytes after the magic where 38 are needed. The ADTS keys that differ are 66 and 50, from
  // rate indexes 4 and 3 times 16 plus configuration 2. The 64-bit box has length 20: 16 of header
  // and 4 of body.
  const Case cases[] = {
      {"mp3 behind two tags", Tag(100) + Tag(30, 0x10) + std::string(10, '\0') + Frames(4),
       Info("mp3", true, 44100, 2)},
      {"tag size with a top bit", std::string("ID3\x04\x00\x00\x00\x00\x80\x00", 10) + Frames(4),
       kUnknown},
      {"three bytes after the tag", Tag(10) + "abc", kUnknown},
      {"one frame", Frames(1), kUnknown},
      {"two frames", Frames(2) + "\xFF\xFB\x90\x64", Info("mp3", true, 44100, 2)},
      {"stray header", "xx" + build::Mp3Frame() + std::string(2000, 'y'), kUnknown},
      {"mpeg-2 frames",
       [] {
         std::string f = std::string("\xFF\xF3\x90\x64", 4);  // 22,050 Hz, 80 kbit/s
         // 72 * 80000 / 22050 truncates to 261, the length ParseFrame works out, so the next
         // header lies exactly where Frames looks for it.
         f.resize(72 * 80000 / 22050, '\0');
         return f + f + f;
       }(),
       Info("mp3", true, 22050, 2)},
      {"layer II is no mp3",
       [] {
         std::string f = std::string("\xFF\xFD\x90\x64", 4);
         // 417 is what a Layer III frame with these bits would measure, so the frames line up and
         // the layer bits alone cause the refusal.
         f.resize(417, '\0');
         return f + f + f;
       }(),
       kUnknown},
      {"adts, 8 channels", build::Adts(4, 7, 200) + build::Adts(4, 7, 180) + build::Adts(4, 7, 9),
       Info("aac", true, 44100, 8)},
      {"adts, channels in the stream", build::Adts(3, 0, 100) + build::Adts(3, 0, 100),
       Info("aac", true, 48000, 0)},
      {"adts at 7350 Hz", build::Adts(12, 2, 100) + build::Adts(12, 2, 100),
       Info("aac", true, 0, 2)},
      {"adts keys differ", build::Adts(4, 2, 100) + build::Adts(3, 2, 100), kUnknown},
      {"flac", Flac(96000, 6), Info("flac", true, 96000, 6)},
      {"flac, first block not STREAMINFO", fmtNot0, kUnknown},
      {"flac, short", "fLaC" + std::string(37, '\0'), kUnknown},
      {"vorbis", build::Ogg({VorbisId(2, 44100)}), Info("vorbis", true, 44100, 2)},
      {"opus", build::Ogg({OpusHead(6)}), Info("opus", false, 48000, 6)},
      {"ogg flac", build::Ogg({OggFlacHead(48000, 1)}), Info("flac", true, 48000, 1)},
      {"speex", build::Ogg({"Speex   1.2" + std::string(80, '\0')}), kUnknown},
      {"theora", build::Ogg({"\x80theora" + std::string(40, '\0')}), kUnknown},
      {"wav 16-bit", build::Wav(build::WavFmt(1, 2, 44100, 16) + "data" + LE(0, 4)),
       Info("wav", true, 44100, 2)},
      {"wav after a list chunk",
       build::Wav("LIST" + LE(3, 4) + "abc" + std::string(1, '\0') + build::WavFmt(1, 1, 8000, 8)),
       Info("wav", true, 8000, 1)},
      {"wav extensible 24-bit", build::Wav(build::WavFmt(0xFFFE, 2, 96000, 24, 1)),
       Info("wav", true, 96000, 2)},
      {"wav float 32", build::Wav(build::WavFmt(3, 2, 48000, 32)), Info("wav", true, 48000, 2)},
      {"wav float 64", build::Wav(build::WavFmt(3, 1, 48000, 64)), Info("wav", true, 48000, 1)},
      {"wav adpcm", build::Wav(build::WavFmt(17, 2, 22050, 4)), Info("wav", false, 22050, 2)},
      {"wav 705,600 Hz", build::Wav(build::WavFmt(1, 2, 705600, 24)),
       Info("wav", false, 705600, 2)},
      {"wav 7,999 Hz", build::Wav(build::WavFmt(1, 2, 7999, 16)), Info("wav", true, 0, 2)},
      {"wav 768,001 Hz", build::Wav(build::WavFmt(1, 2, 768001, 16)), Info("wav", false, 0, 2)},
      {"wav 9 channels", build::Wav(build::WavFmt(1, 9, 44100, 16)), Info("wav", true, 44100, 0)},
      {"rf64",
       build::Wav("ds64" + LE(28, 4) + std::string(28, '\0') + build::WavFmt(1, 2, 44100, 16),
                  "RF64"),
       Info("wav", true, 44100, 2)},
      {"wav without fmt", build::Wav("data" + LE(4, 4) + "abcd"), kUnknown},
      {"mp4", Mp4(Box("moov", AacTrak()) + Box("mdat", "x")), Info("mp4-aac", true, 44100, 2)},
      {"mp4, moov after mdat",
       Mp4(Box("mdat", std::string(5000, 'a')) + Box("moov", AacTrak(1, 22050))),
       Info("mp4-aac", true, 22050, 1)},
      {"mp4, mvex", Mp4(Box("moov", AacTrak() + Box("mvex", ""))),
       Info("mp4-aac", false, 44100, 2)},
      {"mp4, moof after moov", Mp4(Box("moov", AacTrak()) + Box("moof", "") + Box("mdat", "")),
       Info("mp4-aac", false, 44100, 2)},
      {"mp4, moof first", Mp4(Box("moof", "") + Box("moov", AacTrak())), kUnknown},
      {"mp4, video first",
       Mp4(Box("moov", build::Trak("vide", build::SampleEntry("avc1", 0, 0)) + AacTrak(2, 32000))),
       Info("mp4-aac", true, 32000, 2)},
      {"alac", Mp4(Box("moov", build::Trak("soun", build::SampleEntry("alac", 2, 44100)))),
       Info("alac", false, 44100, 2)},
      {"opus in mp4", Mp4(Box("moov", build::Trak("soun", build::SampleEntry("Opus", 2, 48000)))),
       Info("opus", false, 48000, 2)},
      {"mp4, other entry",
       Mp4(Box("moov", build::Trak("soun", build::SampleEntry("ac-3", 2, 48000)))), kUnknown},
      {"mp4, no moov", Mp4(Box("mdat", "x")), kUnknown},
      {"mp4, 64-bit box", Mp4(BE(1, 4) + "mdat" + BE(20, 8) + "abcd" + Box("moov", AacTrak())),
       Info("mp4-aac", true, 44100, 2)},
      {"mp4 starting with free", Box("free", "") + Box("moov", AacTrak()),
       Info("mp4-aac", true, 44100, 2)},
      {"ape", "MAC " + std::string(40, '\0'), Info("ape", false, 0, 0)},
      {"midi", "MThd" + std::string(40, '\0'), Info("midi", false, 0, 0)},
      {"wma",
       std::string("\x30\x26\xB2\x75\x8E\x66\xCF\x11\xA6\xD9\x00\xAA\x00\x62\xCE\x6C", 16) +
           std::string(40, '\0'),
       Info("wma", false, 0, 0)},
      {"aiff", "FORM" + BE(4, 4) + "AIFC", Info("aiff", false, 0, 0)},
      {"wavpack", "wvpk" + std::string(40, '\0'), Info("wavpack", false, 0, 0)},
      {"dsf", "DSD " + std::string(40, '\0'), Info("dsd", false, 0, 0)},
      {"dff", "FRM8" + BE(0, 8) + "DSD ", Info("dsd", false, 0, 0)},
      {"musepack 8", "MPCK" + std::string(40, '\0'), Info("musepack", false, 0, 0)},
      {"musepack 7", "MP+\x07" + std::string(40, '\0'), Info("musepack", false, 0, 0)},
      {"tta", "TTA1" + std::string(40, '\0'), Info("tta", false, 0, 0)},
      {"impulse tracker", "IMPM" + std::string(40, '\0'), Info("tracker", false, 0, 0)},
      {"xm", "Extended Module: x", Info("tracker", false, 0, 0)},
      {"s3m", std::string(44, '\0') + "SCRM", Info("tracker", false, 0, 0)},
      {"nothing", std::string(5000, 'z'), kUnknown},
      {"empty", "", kUnknown},
  };
  for (const Case& c : cases) EXPECT_EQ(Of(c.bytes), c.want) << c.name;
}

TEST(Detect, EightLeadingTagsAreSkippedAndNoMore) {
  // The last tag is larger than the frame window: found only when skipped.
  std::string eight;
  for (int i = 0; i < 7; ++i) eight += Tag(20);
  // 100,000 bytes against a window of 69,632: if this tag were not skipped, the search would end
  // inside it and find no frame.
  eight += Tag(100000);
  EXPECT_EQ(Of(eight + Frames(3)), Info("mp3", true, 44100, 2));
  EXPECT_EQ(Of(Tag(20) + eight + Frames(3)), kUnknown);
}

TEST(Detect, ReadsWithinItsBudget) {
  // A fixed seed gives the same noise on each run, so the expected unknown does not depend on
  // luck.
  std::mt19937 rng(7);
  std::string noise(3 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  MemReader r(noise);
  EXPECT_EQ(Detect(r, r.Size()), kUnknown);
  EXPECT_LE(r.BytesRead(), 262144);

  // Boxes without end: the walk stops after 512 of them.
  std::string many = Box("ftyp", "M4A ");
  for (int i = 0; i < 5000; ++i) many += Box("free", "");
  many += Box("moov", AacTrak());
  MemReader m(many);
  EXPECT_EQ(Detect(m, m.Size()), kUnknown);
  // 10 bytes for the tag probe, 4,096 for the head and 16 for each of 512 box headers: 12,298 in
  // all. The moov would be box 5,002.
  EXPECT_LE(m.BytesRead(), 10 + 4096 + 512 * 16);

  // Boxes nested deeper than 8 levels are not entered.
  std::string deep = AacTrak();
  // The walk over the children of a moov opens trak and nothing else, so the track below the
  // second moov is never reached.
  for (int i = 0; i < 8; ++i) deep = Box("moov", deep);
  EXPECT_EQ(Of(Mp4(deep)), kUnknown);
}

TEST(MP3Frame, Headers) {
  auto of = [](std::string_view s) {
    return MP3Frame({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  };
  // Byte 0x90 is bit-rate index 9, 128 kbit/s, and sample-rate index 0: 144 * 128000 / 44100 gives
  // 417.
  EXPECT_EQ(of("\xFF\xFB\x90\x64"), (FrameInfo{true, 417, 1152, 44100, 2}));
  // 0x92 sets the padding bit, for one byte more; the top two bits of 0xC4 are 3, which means
  // mono.
  EXPECT_EQ(of("\xFF\xFB\x92\xC4"), (FrameInfo{true, 418, 1152, 44100, 1}));
  // Index 9 is 80 kbit/s in the table for low sampling frequencies.
  EXPECT_EQ(of("\xFF\xF3\x90\x64"), (FrameInfo{true, 261, 576, 22050, 2}));
  EXPECT_EQ(of("\xFF\xE3\x90\x64"), (FrameInfo{true, 522, 576, 11025, 2}));  // MPEG-2.5
  // ADTS shares the sync bits with MP3. The length bits past byte 3 are padded with zeros, so the
  // length of 100 shrinks to 0 and the header is refused.
  EXPECT_EQ(of(build::Adts(4, 2, 100).substr(0, 4)), FrameInfo{});
  EXPECT_EQ(of("\xFF\xFB\x90"), FrameInfo{});
  EXPECT_EQ(of("\xFF\xFB\xF0\x64"), FrameInfo{});  // bit-rate index 15
  EXPECT_EQ(of("\xFF\xFB\x9C\x64"), FrameInfo{});  // sample-rate index 3
  EXPECT_EQ(of("\xFE\xFB\x90\x64"), FrameInfo{});
}

TEST(AudioRange, TrailingAndLeadingTags) {
  const std::string audio = Frames(3);
  auto ape = [](size_t items, bool header) {
    std::string body(items, 'i');
    auto footer = [&](bool isHeader) {
      // 32 bytes in all. The size field counts items and footer, not the header: with 40 bytes of
      // items it says 72, although the whole tag with header takes 104.
      return "APETAGEX" + LE(2000, 4) + LE(body.size() + 32, 4) + LE(1, 4) +
             LE(isHeader ? 0xA0000000u : 0x80000000u, 4) + std::string(8, '\0');
    };
    return (header ? footer(true) : "") + body + footer(false);
  };
  const std::string v1 = "TAG" + std::string(125, 'v');
  auto range = [](const std::string& s) {
    MemReader r(s);
    return AudioRange(r, r.Size());
  };
  const std::string lead = Tag(50) + Tag(7, 0x10) + std::string(10, '\0');
  const int64_t start = static_cast<int64_t>(lead.size());
  const int64_t end = start + static_cast<int64_t>(audio.size());
  // ID3v1 stands last here and must go first; only then does the APE footer lie at the end, where
  // it is looked for.
  EXPECT_EQ(range(lead + audio + ape(40, true) + v1), (Range{start, end}));
  EXPECT_EQ(range(lead + audio + ape(40, false)), (Range{start, end}));
  EXPECT_EQ(range(audio + v1 + v1), (Range{0, static_cast<int64_t>(audio.size())}));
  // The whole file is one tag: it fits exactly, end drops to 0, and the next round finds nothing
  // left.
  EXPECT_EQ(range(v1), (Range{0, 0}));
  // Four trailing tags go; a fifth stays inside.
  EXPECT_EQ(range(audio + v1 + v1 + v1 + v1 + v1),
            (Range{0, static_cast<int64_t>(audio.size() + 128)}));
  // A leading tag that claims more than the file is not skipped.
  std::string longTag = build::Id3(3, "");
  // Overwrites the 4-byte size field at offset 6; the claimed end of 100,010 lies past the file,
  // so start stays 0.
  longTag.replace(6, 4, build::Syncsafe(100000));
  EXPECT_EQ(range(longTag + audio),
            (Range{0, static_cast<int64_t>(longTag.size() + audio.size())}));
  // An APE footer whose size is larger than the audio stops the rounds.
  std::string bad = audio + "APETAGEX" + LE(2000, 4) + LE(1 << 20, 4) + std::string(16, '\0');
  EXPECT_EQ(range(bad), (Range{0, static_cast<int64_t>(bad.size())}));
  EXPECT_EQ(range(""), (Range{0, 0}));
}

TEST(Playable, List) {
  for (const char* c : {"aac", "mp3", "wav", "flac", "vorbis", "mp4-aac"}) EXPECT_TRUE(Playable(c));
  // Names are compared byte for byte, so "MP3" in capitals is not playable.
  for (const char* c : {"opus", "alac", "aiff", "unknown", "", "MP3"}) EXPECT_FALSE(Playable(c));
}

// Files made by ffmpeg, tagged by mutagen and metaflac: the codec, and the
// sample rate and channels that ffprobe reports.
TEST(Detect, RealFiles) {
  // The checks come before the library is made, so a machine without the tools skips the test
  // instead of failing it.
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  SONAVEL_SKIP_UNLESS_PROGRAM("metaflac");
  SONAVEL_SKIP_UNLESS_PROGRAM(testmusic::kPython);
  testing::TempDir dir;
  SONAVEL_ASSERT_OK_AND_ASSIGN(std::vector<testmusic::Track> lib,
                               testmusic::MakeLibrary(dir / "music", dir / "outside"));
  for (const testmusic::Track& t : lib) {
    SCOPED_TRACE(t.rel);
    std::filesystem::path p = dir / "music" / t.rel;
    base::files::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // The temporary reader lives until the end of this statement, long enough for Detect, whose
    // Det object holds just a reference to it.
    FormatInfo f = Detect(base::io::FileReaderAt(fd.Get()), std::filesystem::file_size(p));
    EXPECT_EQ(f.Codec, t.codec);
    EXPECT_EQ(f.Playable, t.playable);
    if (t.codec == "aiff" || t.codec == "wavpack") {
      EXPECT_EQ(f.SampleRate, 0);  // named formats tell no rate
      continue;
    }
    SONAVEL_ASSERT_OK_AND_ASSIGN(testmusic::Probe probe, testmusic::ProbeFile(p));
    EXPECT_EQ(f.SampleRate, probe.rate);
    EXPECT_EQ(f.Channels, probe.channels);
  }
}

}  // namespace
}  // namespace sonavel::lanserver::codec
