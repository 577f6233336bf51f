/*
 * Checks the demultiplexer on streams built in memory by Writer and, in the last test, on segments
 * made by ffmpeg. Tables gives the packets that have to come first, since audio is followed only
 * once both tables are read; Demux feeds a stream in chunks and gathers frames, titles and the
 * first error in an Out. Frames carry different fill letters, so a lost, repeated or misplaced one
 * shows in the compared string. A Writer counts packets across its calls, so they are made in
 * stream order.
 */
#include "streamio/ts/demux.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "streamio/media/errors.h"
#include "streamio/ts/ts_test_util.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"

namespace sonavel::streamio::ts {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using testutil::Adts;
using testutil::Id3Tag;
using testutil::Mp3;
using testutil::PAT;
using testutil::PMT;
using testutil::Writer;

constexpr uint16_t kPMT = 0x1000, kAudio = 0x101, kID3 = 0x102, kVideo = 0x100;

std::span<const uint8_t> B(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

struct Out {
  std::string frames;
  std::vector<std::string> titles;
  base::Error err;
};

// Feeds `ts` in chunks of `chunk` bytes (all at once for 0).
Out Demux(Demuxer& d, const std::string& ts, size_t chunk = 0) {
  Out out;
  if (chunk == 0) chunk = ts.size() + 1;
  for (size_t at = 0; at < ts.size() && !out.err; at += chunk) {
    // Feed copies the temporary chunk into its own buffer, and f.frames lasts only until the next
    // Feed, so the frames are copied out in the same pass.
    Fed f = d.Feed(B(ts.substr(at, chunk)));
    out.frames.append(reinterpret_cast<const char*>(f.frames.data()), f.frames.size());
    if (!f.title.empty()) out.titles.push_back(f.title);
    out.err = f.err;
  }
  return out;
}

Out Demux(const std::string& ts, size_t chunk = 0) {
  Demuxer d;
  return Demux(d, ts, chunk);
}

// The map also lists a video and a metadata stream, so the audio has to be picked by its type.
std::string Tables(Writer& w, uint8_t audioType = 0x0F) {
  // Program 0 (the network PID) first, then the program.
  return w.PSI(0, PAT({{0, 0x10}, {1, kPMT}})) +
         w.PSI(kPMT, PMT({{0x1B, kVideo}, {audioType, kAudio}, {0x15, kID3}}));
}

std::string Frames3() { return Adts(300, 'a') + Adts(200, 'b') + Adts(250, 'c'); }

TEST(Demuxer, AudioAndTitleInAnyChunking) {
  Writer w;
  // The literal before Band is split because B is a hex digit and would be read as part of the
  // \x03 escape.
  std::string tag = Id3Tag(4, {{"TIT2", "\x03Song"},
                               {"TPE1",
                                "\x03"
                                "Band"}});
  std::string ts = Tables(w) + w.PES(kVideo, std::string(500, 'v'), true, 0xE0) +
                   w.PES(kAudio, Frames3()) + w.PES(kID3, tag, true, 0xBD);
  // Steps of 1 and 7 split packets and headers between calls. With 188 the first packet has to
  // wait for the second before the grid is accepted.
  for (size_t chunk : {size_t{0}, size_t{1}, size_t{7}, size_t{188}, size_t{1000}}) {
    Out out = Demux(ts, chunk);
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_EQ(out.frames, Frames3()) << "chunk " << chunk;
    EXPECT_THAT(out.titles, ::testing::ElementsAre("Band - Song")) << "chunk " << chunk;
  }
}

TEST(Demuxer, FindsTheGridAfterGarbage) {
  Writer w;
  std::string ts = Tables(w) + w.PES(kAudio, Frames3());
  // 113 bytes with a lone 0x47 at offset 12. Its check falls on offset 200, inside the tail of the
  // cut PAT packet; the true grid starts at 113 + 138 = 251.
  std::string garbage = "no sync here" + std::string(1, 0x47) + std::string(100, 'x');
  Out out = Demux(garbage + ts.substr(50), 0);  // starts inside the PAT packet
  // The PAT is lost with its packet; a repeat of the tables later recovers.
  EXPECT_EQ(out.frames, "");
  Writer w2;
  std::string again = Tables(w2) + w2.PES(kAudio, Frames3());
  Demuxer d;
  EXPECT_EQ(Demux(d, garbage + ts.substr(50)).frames, "");
  Out second = Demux(d, again);
  ASSERT_FALSE(second.err);
  EXPECT_EQ(second.frames, Frames3());

  Demuxer waits;
  // 375 is one byte short of two packets, so nothing may be used or dropped yet.
  Fed f = waits.Feed(B(ts.substr(0, 375)));
  EXPECT_TRUE(f.frames.empty());
  Out rest = Demux(waits, ts.substr(375));
  EXPECT_EQ(rest.frames, Frames3()) << "fewer than 376 unsynced bytes wait for more";
}

TEST(Demuxer, ContinuityRepeatsAndGaps) {
  Writer w;
  std::string tables = Tables(w);
  std::string pes1 = w.PES(kAudio, Adts(300, 'a') + Adts(300, 'b') + Adts(300, 'c'));
  std::string pes2 = w.PES(kAudio, Adts(200, 'd') + Adts(200, 'e'));
  // A repeated packet (same counter) adds nothing.
  std::string repeated =
      tables + pes1.substr(0, 376) + pes1.substr(188, 188) + pes1.substr(376) + pes2;
  EXPECT_EQ(Demux(repeated).frames,
            Adts(300, 'a') + Adts(300, 'b') + Adts(300, 'c') + Adts(200, 'd') + Adts(200, 'e'));
  // A lost packet drops the partial PES and frame; the next PES starts afresh.
  std::string lost = tables + pes1.substr(0, 188) + pes1.substr(376) + pes2;
  // The first packet holds less than the 300 bytes of frame a. The gap then switches the PES
  // packet off, so b and c are lost with it until pes2 starts a new unit.
  Out out = Demux(lost);
  EXPECT_EQ(out.frames, Adts(200, 'd') + Adts(200, 'e'));
}

TEST(Demuxer, ProgramMapWithoutSupportedAudio) {
  for (uint8_t type : {uint8_t{0x11}, uint8_t{0x81}}) {  // LATM AAC, AC-3
    Writer w;
    // No frame has been delivered yet, so the map alone is enough for the error.
    Out out = Demux(w.PSI(0, PAT({{1, kPMT}})) + w.PSI(kPMT, PMT({{type, kAudio}})));
    EXPECT_THAT(out.err, ErrorHasText("streamio: unsupported stream format: no supported audio "
                                      "stream in MPEG-TS"))
        << int(type);
  }
}

TEST(Demuxer, BadCRCIgnoredUntilACorrectTable) {
  Writer w;
  std::string pat = PAT({{1, kPMT}});
  std::string bad = pat;
  // One flipped bit makes the CRC nonzero. The PAT is then ignored, so the PID of the map stays
  // unknown and the map and audio after it are passed over.
  bad.back() ^= 1;
  std::string ts = w.PSI(0, bad) + w.PSI(kPMT, PMT({{0x0F, kAudio}})) + w.PES(kAudio, Frames3());
  EXPECT_EQ(Demux(ts).frames, "");
  ts += w.PSI(0, pat) + w.PSI(kPMT, PMT({{0x0F, kAudio}})) + w.PES(kAudio, Frames3());
  EXPECT_EQ(Demux(ts).frames, Frames3());
}

TEST(Demuxer, LocksOnlyOnChainedHeaders) {
  Writer w;
  // A fake header whose frame length points at no second header, then frames.
  std::string fake = Adts(40, 'z').substr(0, 20);
  // The fake header stands at offset 5 and declares 40 bytes, which points to offset 45. The true
  // frames start at 25, so that is 20 bytes into the fill of frame a, where no header is found.
  // The true header at 25 leads to frame b at 325 and locks.
  std::string es = "junk\xFF" + fake + Frames3();
  Out out = Demux(Tables(w) + w.PES(kAudio, es));
  EXPECT_EQ(out.frames, Frames3());
}

TEST(Demuxer, PESLengths) {
  Writer w;
  // A declared length shorter than the bytes that follow in its packets:
  // only the declared bytes count.
  std::string pes = {0, 0, 1, '\xC0', 0, 3 + 7, '\x80', 0, 0};
  // Length 10 less 3 header bytes leaves 7, exactly frame q, so TRAILING is cut off. Frame q is
  // not delivered at once: unlocked, it needs 14 bytes and waits in carry_ until the next PES
  // packet brings the header of r.
  pes += Adts(7, 'q') + "TRAILING";
  std::string ts = Tables(w);
  ts += w.Packet(kAudio, true, pes);  // one statement each: the counters go in order
  ts += w.PES(kAudio, Adts(7, 'r') + Adts(7, 's'));
  EXPECT_EQ(Demux(ts).frames, Adts(7, 'q') + Adts(7, 'r') + Adts(7, 's'));

  // Length 0: frames straddle PES packets.
  Writer w2;
  std::string all = Frames3();
  std::string split = Tables(w2);
  // The cut at 400 falls inside frame b, which covers 300 to 499, so its first 100 bytes must
  // outlast the unit start of the second PES packet.
  split += w2.PES(kAudio, all.substr(0, 400), false);
  split += w2.PES(kAudio, all.substr(400), false);
  EXPECT_EQ(Demux(split).frames, all);
}

TEST(Demuxer, TimedID3Completion) {
  // The text begins with a zero byte, so the length is given: 1 + 5 = 6. Without it the string
  // would end at that byte.
  std::string tag = Id3Tag(3, {{"TIT2", std::string("\x00"
                                                    "First",
                                                    6)}});
  Writer w;
  std::string tables = Tables(w);
  Demuxer d;
  ASSERT_FALSE(Demux(d, tables).err);
  // Declared length: the title comes with the packet holding its last byte.
  Fed f = d.Feed(B(w.PES(kID3, tag, true, 0xBD)));
  EXPECT_EQ(f.title, "First");
  // No declared length: the title comes when the next ID3 unit starts.
  std::string tag2 = Id3Tag(3, {{"TIT2", std::string("\x00Second", 7)}});
  f = d.Feed(B(w.PES(kID3, tag2, false, 0xBD)));
  EXPECT_EQ(f.title, "");
  // This unit only serves to end the one before; its own title stays pending.
  f = d.Feed(B(w.PES(kID3, tag, false, 0xBD)));
  EXPECT_EQ(f.title, "Second");
}

TEST(Demuxer, AudioCodecFixedByTheFirstFrame) {
  Writer w;
  Demuxer d;
  ASSERT_FALSE(Demux(d, Tables(w, 0x0F) + w.PES(kAudio, Frames3())).err);
  // Same PID, other type: the type alone has to cause the error.
  Out out = Demux(d, w.PSI(kPMT, PMT({{0x03, kAudio}})));
  EXPECT_THAT(out.err, ErrorHasText("streamio: unsupported stream format: the MPEG-TS audio codec "
                                    "changed"));
  // Reset clears the stored error, which Feed would otherwise just repeat, so the next error must
  // come from the type that is still pinned.
  d.Reset();
  Writer w2;
  out = Demux(d, Tables(w2, 0x03));
  EXPECT_THAT(out.err, ErrorIs(media::ErrUnsupportedFormat)) << "still after a reset";
  EXPECT_EQ(d.Pinned(), 0x0F);
}

TEST(Demuxer, TooMuchWithoutAudio) {
  Writer w;
  Demuxer d;
  ASSERT_FALSE(Demux(d, Tables(w)).err);
  std::string video = w.PES(kVideo, std::string(60000, 'v'), false, 0xE0);
  Out out;
  // The limit is 4194304 bytes and each pass feeds over 60000, so the error comes by the 70th pass
  // and 80 are enough.
  for (int i = 0; i < 80 && !out.err; ++i) out = Demux(d, video);
  EXPECT_THAT(out.err, ErrorHasText("streamio: unsupported stream format: no audio frames in "
                                    "MPEG-TS"));
  // Garbage in the audio stream ends it sooner.
  Writer w3;
  Demuxer g;
  // The letter g is never 0xFF, so all 70000 bytes are skipped, past the limit of 65536. The PES
  // packet declares no length, as its 16-bit field could not hold this one.
  Out bad = Demux(g, Tables(w3) + w3.PES(kAudio, std::string(70000, 'g'), false));
  EXPECT_THAT(bad.err, ErrorHasText("streamio: unsupported stream format: no frames in the MPEG-TS "
                                    "audio stream"));
}

// Segments made by ffmpeg: the frames equal what ffmpeg itself extracts.
TEST(Demuxer, FfmpegSegments) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  testing::TempDir dir;
  struct Case {
    std::string codec, bitrate, extract;
    std::vector<std::string> format;
    uint8_t type;
  };
  // The mp3 options keep ffmpeg from adding an ID3 tag and a Xing frame to the extracted file,
  // which the segment does not contain and which would break the byte comparison.
  const Case cases[] = {
      {"aac", "64k", "x.aac", {"-f", "adts"}, 0x0F},
      {"libmp3lame",
       "128k",
       "x.mp3",
       {"-f", "mp3", "-id3v2_version", "0", "-write_xing", "0"},
       0x03},
  };
  for (const Case& c : cases) {
    std::string ts = (dir / (c.codec + ".ts")).string();
    std::string out = (dir / c.extract).string();
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        testing::ProgramResult made,
        testing::RunProgram({.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f",
                                      "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a",
                                      c.codec, "-b:a", c.bitrate, "-f", "mpegts", ts}}));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Stream copy takes the encoded frames over unchanged, so both sides can be compared byte by
    // byte.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i",
                                     ts,       "-c",           "copy"};
    argv.insert(argv.end(), c.format.begin(), c.format.end());
    argv.push_back(out);
    SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ProgramResult copied,
                                 testing::RunProgram({.argv = argv}));
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    std::string segment = dir.Read(c.codec + ".ts");
    Demuxer d;
    // 32768 is not a multiple of 188, so packets are split between calls.
    Out got = Demux(d, segment, 32 << 10);
    ASSERT_FALSE(got.err) << got.err.Text();
    EXPECT_EQ(got.frames, dir.Read(c.extract)) << c.codec;
    EXPECT_EQ(d.Pinned(), c.type);
  }
}

}  // namespace
}  // namespace sonavel::streamio::ts
