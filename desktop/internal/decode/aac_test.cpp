// ADTS episodes and M4A files, decoded through a fake AAC decoder that
// tells each frame apart: every sample of frame i is i / 65536.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "decode/aac.h"
#include "decode/backend.h"
#include "decode/formats.h"
#include "decode/registry.h"
#include "decode/test_fixtures.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::decode {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;

// The casts are needed because braces forbid narrowing. The string takes its length from the list,
// so zero bytes are kept: BE32s(0) is four NUL bytes and not an empty string.
std::string BE32s(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string BE16s(uint32_t v) { return {char(v >> 8), char(v)}; }

// The fake AAC decoder: reads ADTS frames; the first two payload bytes of a
// frame are its index. `mult` 2 plays HE-AAC (twice the coded rate).
class FakeAAC final : public PCMDecoder {
 public:
  // Reads nothing yet. Start must run before Format or Read, since the channel count comes from
  // the first frame.
  FakeAAC(std::shared_ptr<base::io::Reader> r, int mult) : r_(std::move(r)), mult_(mult) {}
  base::Error Start() {  // the format is known once the first frame is read
    base::Error e = Next();
    if (base::io::IsEOF(e)) return base::Error::New("fake: the input ended before the first PCM");
    return e;
  }
  base::Error Close() override {
    ++closes;
    return {};
  }
  decode::Format Format() const override { return f_; }
  base::io::ReadResult Read(std::span<float> out) override {
    // True at first, when both are 0, and whenever a frame is used up. One call therefore never
    // mixes samples of two ADTS frames, and an error is returned only with no samples.
    if (at_ == pcm_.size()) {
      if (base::Error e = Next()) return {0, e};
    }
    // Rounds the room down to whole sample frames: a buffer of 5 floats in stereo receives at most
    // 4, so left and right never change places.
    size_t n = std::min(out.size() / size_t(f_.Channels) * size_t(f_.Channels), pcm_.size() - at_);
    std::copy_n(pcm_.begin() + static_cast<std::ptrdiff_t>(at_), n, out.begin());
    at_ += n;
    return {n, {}};
  }
  // Shared by every instance and never reset, so a test must compare the count before and after
  // instead of expecting a fixed number.
  static inline int closes = 0;

 private:
  base::Error Next() {
    std::byte h[7];
    base::io::ReadResult r = ReadFull(*r_, h);
    if (r.err) return base::io::IsEOF(r.err) ? base::io::EOFError() : r.err;
    if (!ADTSHeaderOK(h)) return base::Error::New("fake: not ADTS");
    // ADTSHeaderOK has made sure that the length is at least 7, so the subtraction cannot wrap
    // around.
    std::vector<std::byte> body(static_cast<size_t>(ADTSFrameLength(h)) - 7);
    // Once a header has been read, any failure in the body counts as a frame cut short, even a
    // plain end of input.
    if (ReadFull(*r_, body).err) return base::io::ErrUnexpectedEOF;
    int index = body.size() >= 2 ? BE16(body.data()) : 0;
    // The channel field straddles two bytes: its high bit is the lowest bit of byte 2, its two low
    // bits are the top of byte 3. Stereo has 0 and binary 10, which gives 2.
    int ch = (U8(h[2]) & 1) << 2 | U8(h[3]) >> 6;
    // The index lies in bits 2 to 5 of byte 2; 0x50 gives 4, hence 44100 Hz. Four bits could reach
    // 15, beyond the table of 13, but the header test has refused anything over 12.
    f_ = {kAACRates[(U8(h[2]) >> 2) & 0xF] * mult_, ch};
    // A 16-bit index divided by 65536 is exact in a float, so NextIndex gets the very same number
    // back.
    pcm_.assign(size_t(1024 * mult_ * ch), static_cast<float>(index) / 65536.0f);
    at_ = 0;
    return {};
  }
  std::shared_ptr<base::io::Reader> r_;
  int mult_;
  decode::Format f_;
  std::vector<float> pcm_;
  size_t at_ = 0;
};

OpenFunc FakeOpener(int mult = 1) {
  return [mult](std::shared_ptr<base::io::Reader> r) -> DecoderResult {
    auto d = std::make_unique<FakeAAC>(std::move(r), mult);
    // Starting here means a returned decoder already knows its format, and a stream without a
    // first frame fails at opening, not at the first read.
    SONAVEL_RETURN_IF_ERROR(d->Start());
    return std::unique_ptr<PCMDecoder>(std::move(d));
  };
}

// The frame index the next samples belong to.
int NextIndex(PCMDecoder& d) {
  // Room for one stereo sample frame, which the call consumes: the decoder stands one sample frame
  // further on afterwards.
  std::vector<float> buf(2);
  base::io::ReadResult r = d.Read(buf);
  EXPECT_THAT(r.err, IsOk());
  return static_cast<int>(std::lround(buf[0] * 65536));
}

// The pointer is borrowed from `d` and null if the decoder does not offer seeking. `d` must hold a
// decoder, so tests check it first.
FrameSeeker* Seeker(DecoderResult& d) { return dynamic_cast<FrameSeeker*>(d->get()); }

// An ADTS frame of AAC-LC, 44.1 kHz, stereo, whose payload starts with its index.
std::string ADTSFrame(int index, size_t payload) {
  // These three values are all that the header takes from a track here: profile 1 is object type 2
  // less one, and index 4 is 44100 Hz. The sample tables stay empty.
  MP4Track t;
  t.profile = 1;
  t.freqIndex = 4;
  t.channels = 2;
  std::array<std::byte, 7> h = ADTSHeaderFor(t, static_cast<uint32_t>(payload));
  std::string f(reinterpret_cast<const char*>(h.data()), 7);
  // `payload` must be at least 2 for the index. The filler 0x11 cannot be mistaken for the sync
  // pattern 0xFFF, so a search for headers finds only the real ones at these small indices.
  std::string body = BE16s(static_cast<uint32_t>(index)) + std::string(payload - 2, '\x11');
  return f + body;
}
std::string ADTSFile(int frames, std::string prefix = "") {
  std::string out = std::move(prefix);
  // Payloads vary from 200 to 249 bytes: frame 1 has 237 and frame 2 has 224. As 37 and 50 share
  // no factor, each size occurs once in 50 frames, which makes the mean 224.5, or 231.5 with the
  // header.
  for (int i = 0; i < frames; ++i) out += ADTSFrame(i, 200 + static_cast<size_t>(i * 37 % 50));
  return out;
}

TEST(ADTSHeader, Tests) {
  std::string f = ADTSFrame(0, 100);
  EXPECT_TRUE(ADTSHeaderOK(AsBytes(f)));
  EXPECT_EQ(ADTSFrameLength(AsBytes(f)), 107);
  std::string mpeg2 = f;
  mpeg2[1] = char(0xF9);  // MPEG-2 ID, CRC present: both allowed
  EXPECT_TRUE(ADTSHeaderOK(AsBytes(mpeg2)));
  std::string layer = f;
  // 0xF3 sets a bit of the layer field, which must be 0 in ADTS.
  layer[1] = char(0xF3);
  EXPECT_FALSE(ADTSHeaderOK(AsBytes(layer)));
  std::string rate = f;
  // Clears the four index bits and stores 13, the first value past the end of the rate table.
  rate[2] = char((U8(AsBytes(f)[2]) & ~0x3C) | (13 << 2));
  EXPECT_FALSE(ADTSHeaderOK(AsBytes(rate)));
  // A chain needs a second header; a lone sync in junk is passed over.
  std::string junk = std::string("\xFF\xF1\x50\x80\x02\x1F\xFC", 7) + std::string(50, 'j');
  // The lone header claims a frame of 16 bytes, and at offset 16 there is only filler. The real
  // chain begins after 7 + 50 bytes, hence 57.
  EXPECT_EQ(ADTSChain(AsBytes(junk + ADTSFile(3))), 57);
  EXPECT_EQ(ADTSChain(AsBytes(ADTSFrame(0, 100))), -1);
  // The third header would lie past the end of the buffer, so two frames are enough here, while
  // the single frame above is not.
  EXPECT_EQ(ADTSChain(AsBytes(ADTSFrame(0, 100) + ADTSFrame(1, 100))), 0);
}

TEST(ADTSEpisode, OpensAfterATagAndSeeksByTheMeanFrameSize) {
  // An ID3 tag holding a false sync, then 400 frames.
  std::string tag =
      std::string("ID3\x04\x00\x00\x00\x00\x00\x40", 10) + "\xFF\xF1" + std::string(62, 't');
  // The tag is 74 bytes: a header of 10 and the 64 bytes that its last size byte 0x40 announces.
  // The false sync inside it must not be taken for the first frame.
  std::string file = ADTSFile(400, tag);
  auto src = std::make_shared<testdecoder::Memory>(file);
  DecoderResult d = NewADTSEpisode(src, static_cast<int64_t>(file.size()), FakeOpener());
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(NextIndex(**d), 0);
  double mean = 0;
  for (int i = 0; i < 400; ++i) mean += 7 + 200 + i * 37 % 50;
  mean /= 400;
  int64_t frames = Seeker(d)->Frames();
  // The length is an estimate, bytes after the tag divided by the mean frame size, so it may be
  // off by one access unit but not more.
  EXPECT_NEAR(double(frames) / 1024, double(file.size() - tag.size()) / mean, 1.0);
  EXPECT_EQ(frames % 1024, 0);

  // Goes forward, back and forward again. The extra 100 sample frames fall inside an access unit
  // and must be rounded down to its start.
  for (int k : {200, 17, 390}) {
    ASSERT_THAT(Seeker(d)->SeekFrame(int64_t(k) * 1024 + 100), IsOk());
    EXPECT_EQ(Seeker(d)->Position(), int64_t(k) * 1024);  // nominal
    EXPECT_NEAR(NextIndex(**d), k, 2);                    // where the mean size puts it
  }
  // Near the end no further chain: the stream ends instead of failing.
  ASSERT_THAT(Seeker(d)->SeekFrame(frames - 10), IsOk());
  std::vector<float> buf(4096);
  base::io::ReadResult r;
  // The bound of 10 reads keeps a decoder that never reports the end from hanging the test.
  for (int i = 0; i < 10 && !r.err; ++i) r = (*d)->Read(buf);
  EXPECT_TRUE(base::io::IsEOF(r.err));
  // Seeking past the end is no error: the position is held at the length, and the next read
  // reports the end.
  ASSERT_THAT(Seeker(d)->SeekFrame(frames + 5), IsOk());
  EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
  EXPECT_EQ(Seeker(d)->Position(), frames);
  int closes = FakeAAC::closes;
  EXPECT_THAT((*d)->Close(), IsOk());
  EXPECT_EQ(FakeAAC::closes, closes + 1);
  // Closing the decoder closes the inner one exactly once but leaves the source open, which stays
  // the caller's to close.
  EXPECT_EQ(src->closes, 0);
}

TEST(ADTSEpisode, HEAACAndRefusals) {
  std::string file = ADTSFile(100);
  DecoderResult he = NewADTSEpisode(std::make_shared<testdecoder::Memory>(file),
                                    static_cast<int64_t>(file.size()), FakeOpener(2));
  ASSERT_THAT(he, IsOk());
  // At twice the coded rate an access unit yields 2048 sample frames, so lengths and positions
  // must be counted in that unit and not in 1024.
  EXPECT_EQ(Seeker(he)->Frames() % 2048, 0);
  ASSERT_THAT(Seeker(he)->SeekFrame(50 * 2048), IsOk());
  EXPECT_EQ(Seeker(he)->Position(), 50 * 2048);

  // A size of -1 means unknown. The stream still opens and plays, but there is no length to
  // estimate, and seeking is refused as for a live stream.
  DecoderResult noSize =
      NewADTSEpisode(std::make_shared<testdecoder::Memory>(file), -1, FakeOpener());
  ASSERT_THAT(noSize, IsOk());
  EXPECT_EQ(Seeker(noSize)->Frames(), -1);
  EXPECT_THAT(Seeker(noSize)->SeekFrame(5), ErrorHasText("decode: live stream cannot seek"));

  // A perfectly good chain starts at byte 70000, but the opener gives up before it gets there.
  EXPECT_THAT(NewADTSEpisode(std::make_shared<testdecoder::Memory>(std::string(70000, 'x') + file),
                             70000 + static_cast<int64_t>(file.size()), FakeOpener()),
              ErrorIs(ErrNoADTSChain));
  OpenFunc missing = [](std::shared_ptr<base::io::Reader>) -> DecoderResult {
    return base::Errorf("{}: aac", ErrCodecMissing);
  };
  // The inner opener's error must remain recognisable and not turn into a complaint about the
  // data.
  EXPECT_THAT(NewADTSEpisode(std::make_shared<testdecoder::Memory>(file), 10, missing),
              ErrorIs(ErrCodecMissing));

  // Through the registry: only with an "aac" entry.
  Decoders reg = DefaultDecoders();
  EXPECT_THAT(reg.OpenTrack("aac", std::make_shared<testdecoder::Memory>(file), 10),
              ErrorIs(ErrCodecMissing));
  reg.Register("aac", FakeOpener());
  DecoderResult viaReg = reg.OpenTrack("aac", std::make_shared<testdecoder::Memory>(file),
                                       static_cast<int64_t>(file.size()));
  ASSERT_THAT(viaReg, IsOk());
  // 100 frames of 1024 samples in two channels, 204800 floats in all.
  EXPECT_EQ(fixtures::DecodeAll(**viaReg).size(), 100u * 1024 * 2);
}

// ---- M4A ----

std::string Box(const std::string& type, const std::string& body) {
  // The size field counts its own 8-byte header, so an empty box has size 8. `type` must be
  // exactly four characters.
  return BE32s(static_cast<uint32_t>(8 + body.size())) + type + body;
}
// Adds the version byte and three zero flag bytes that such boxes carry before their fields.
std::string Full(const std::string& type, const std::string& body, int version = 0) {
  return Box(type, std::string(1, char(version)) + std::string(3, '\0') + body);
}

// Builds an M4A file in memory. The defaults, once sizes are filled in, describe a valid file, so
// a test changes just the field it is about. Each size must be at least 2, because Media writes
// the index into the first two bytes.
struct M4A {
  std::vector<uint32_t> sizes;
  // In bits 00010 0100 0010 000: object type 2, rate index 4, 2 channels.
  std::string asc = "\x12\x10";  // AAC-LC, 44.1 kHz, stereo
  uint8_t objectType = 0x40;
  std::string entryType = "mp4a";
  uint32_t timescale = 44100;
  std::vector<std::pair<uint32_t, uint32_t>> stts;  // empty: every sample 1024
  bool moovFirst = true, co64 = false, videoFirst = false, mvex = false;
  uint32_t perChunk = 5;
  uint32_t stscFirst = 1;
  uint32_t dropChunks = 0;  // chunk offsets left out at the end

  std::string Esds() const {
    // Three descriptors nest here, tag 5 in tag 4 in tag 3, each with a single length byte;
    // contents must therefore stay below 128 bytes. With the default config the lengths are 2, 17
    // and 22.
    std::string dsi = "\x05" + std::string(1, char(asc.size())) + asc;
    std::string dcd = std::string(1, char(objectType)) + "\x15" + std::string(11, '\0') + dsi;
    std::string esd =
        BE16s(1) + std::string(1, '\0') + "\x04" + std::string(1, char(dcd.size())) + dcd;
    return Full("esds", "\x03" + std::string(1, char(esd.size())) + esd);
  }
  std::string Trak(const std::string& handler, const std::string& stbl) const {
    // The duration is written as 0, so the reader can get the right length only from the sample
    // tables.
    std::string mdhd =
        Full("mdhd", std::string(8, '\0') + BE32s(timescale) + BE32s(0) + std::string(4, '\0'));
    std::string hdlr = Full("hdlr", std::string(4, '\0') + handler + std::string(13, '\0'));
    return Box("trak", Box("mdia", mdhd + hdlr + Box("minf", Box("stbl", stbl))));
  }
  std::string Moov(int64_t mdatData) const {
    // The channel count and sample rate of the entry stay zero, so the values a test sees must
    // come from the config inside "esds".
    std::string entry = std::string(6, '\0') + BE16s(1) + std::string(20, '\0') + Esds();
    std::string stsd = Full("stsd", BE32s(1) + Box(entryType, entry));
    // The leading 0 says that the samples have no common size and that a list of sizes follows.
    std::string stsz = BE32s(0) + BE32s(static_cast<uint32_t>(sizes.size()));
    for (uint32_t s : sizes) stsz += BE32s(s);
    std::vector<std::pair<uint32_t, uint32_t>> times = stts;
    if (times.empty()) times = {{static_cast<uint32_t>(sizes.size()), 1024}};
    std::string sttsBody = BE32s(static_cast<uint32_t>(times.size()));
    for (auto [c, d] : times) sttsBody += BE32s(c) + BE32s(d);
    std::string offs;
    uint32_t chunks = 0;
    int64_t at = mdatData;
    // One offset per chunk: 23 samples at 5 per chunk make 5 chunks, the last with 3. The inner
    // bound stops at the last sample, and `at` runs on by the sizes to the next chunk's start.
    for (size_t i = 0; i < sizes.size(); i += perChunk, ++chunks) {
      offs +=
          co64 ? BE32s(uint32_t(uint64_t(at) >> 32)) + BE32s(uint32_t(at)) : BE32s(uint32_t(at));
      for (size_t k = i; k < std::min(sizes.size(), i + perChunk); ++k) at += sizes[k];
    }
    chunks -= dropChunks;
    // The count and the bytes shrink together, so the box stays well formed and only its agreement
    // with the sample count is broken.
    offs.resize(offs.size() - dropChunks * (co64 ? 8 : 4));
    // A single entry covers every chunk from `stscFirst` on. Chunks are numbered from 1, which is
    // why 0 makes a bad table.
    std::string stsc = Full("stsc", BE32s(1) + BE32s(stscFirst) + BE32s(perChunk) + BE32s(1));
    std::string stbl = stsd + Full("stts", sttsBody) + Full("stsz", stsz) + stsc +
                       Full(co64 ? "co64" : "stco", BE32s(chunks) + offs);
    std::string traks = Trak("soun", stbl);
    // The video track has no usable tables, so the reader has to pass it over by its handler type.
    if (videoFirst) traks = Trak("vide", Full("stsd", BE32s(0))) + traks;
    if (mvex) traks += Box("mvex", "");
    return Box("moov", traks);
  }
  std::string Media() const {
    std::string m;
    for (size_t i = 0; i < sizes.size(); ++i) {
      // The index stands where FakeAAC looks for it once an ADTS header has been put in front of
      // the access unit.
      m += BE16s(static_cast<uint32_t>(i)) + std::string(sizes[i] - 2, '\x22');
    }
    return m;
  }
  std::string File() const {
    std::string ftyp = Box("ftyp", "M4A \x00\x00\x02\x00isomiso2");
    std::string media = Media();
    // The mdat header: 8 bytes, or 16 with a 64-bit size.
    std::string mdatHdr =
        co64 ? BE32s(1) + "mdat" + BE32s(0) + BE32s(static_cast<uint32_t>(16 + media.size()))
             : BE32s(static_cast<uint32_t>(8 + media.size())) + "mdat";
    if (moovFirst) {
      // The chunk offsets depend on the length of moov, which comes first. They have a fixed
      // width, so a trial run with 0 gives the right length and the second run writes the real
      // offsets.
      size_t moovLen = Moov(0).size();
      return ftyp + Moov(int64_t(ftyp.size() + moovLen + mdatHdr.size())) + mdatHdr + media;
    }
    return ftyp + mdatHdr + media + Moov(int64_t(ftyp.size() + mdatHdr.size()));
  }
};

M4A Frames(int n) {
  M4A m;
  for (int i = 0; i < n; ++i) m.sizes.push_back(static_cast<uint32_t>(100 + i % 7));
  return m;
}

DecoderResult OpenM4A(const M4A& m, OpenFunc open = FakeOpener()) {
  return NewMP4AAC(std::make_shared<testdecoder::Memory>(m.File()), std::move(open));
}

TEST(MP4AAC, LayoutsDecodeEveryAccessUnitInOrder) {
  for (int layout = 0; layout < 4; ++layout) {
    M4A m = Frames(23);
    m.moovFirst = layout % 2 == 0;
    // The four layouts are: moov first and moov last with 32-bit offsets, then both again with
    // 64-bit ones, the last also with a video track in front.
    m.co64 = layout >= 2;  // with a 64-bit mdat size too
    m.videoFirst = layout == 3;
    DecoderResult d = OpenM4A(m);
    ASSERT_THAT(d, IsOk()) << layout;
    EXPECT_EQ(Seeker(d)->Frames(), 23 * 1024);
    std::vector<float> all = fixtures::DecodeAll(**d);
    ASSERT_EQ(all.size(), 23u * 1024 * 2) << layout;
    for (int i = 0; i < 23; ++i) {
      // The samples are interleaved, so frame i starts at i times 1024 times 2.
      EXPECT_FLOAT_EQ(all[size_t(i) * 2048], float(i) / 65536) << layout;
    }
  }
}

TEST(MP4AAC, SeeksToTheAccessUnitAtOrBefore) {
  M4A m = Frames(40);
  DecoderResult d = OpenM4A(m);
  ASSERT_THAT(d, IsOk());
  ASSERT_THAT(Seeker(d)->SeekFrame(10 * 1024 + 500), IsOk());
  EXPECT_EQ(Seeker(d)->Position(), 10 * 1024);
  EXPECT_EQ(NextIndex(**d), 10);
  decode::Format f = (*d)->Format();
  ASSERT_THAT(Seeker(d)->SeekFrame(1 << 30), IsOk());
  // A target far past the end is held at the length, 40960, and does not fail.
  EXPECT_EQ(Seeker(d)->Position(), 40 * 1024);
  EXPECT_EQ((*d)->Format(), f);  // a pump restarted here checks it before reading
  std::vector<float> buf(64);
  EXPECT_TRUE(base::io::IsEOF((*d)->Read(buf).err));
  // The end reached just before must not stick: a seek back makes the decoder readable again.
  ASSERT_THAT(Seeker(d)->SeekFrame(0), IsOk());
  EXPECT_EQ(NextIndex(**d), 0);

  // stts covering fewer samples than stsz: steps of 1024 after it.
  M4A partial = Frames(10);
  partial.stts = {{4, 2048}};
  d = OpenM4A(partial);
  ASSERT_THAT(d, IsOk());
  // 8192 for the four samples listed plus 6144 for the other six, 14336 in all. The seek below
  // goes to 9216, where sample 5 starts.
  EXPECT_EQ(Seeker(d)->Frames(), 4 * 2048 + 6 * 1024);
  ASSERT_THAT(Seeker(d)->SeekFrame(4 * 2048 + 1024), IsOk());
  EXPECT_EQ(NextIndex(**d), 5);
}

// The ADTS stream a push decoder reads: every read gives whole frames, as
// many as fit the buffer, in order to the end; after a seek it starts at the
// access unit; an access unit cut short by the end of the file comes after
// the whole frames before it as ErrUnexpectedEOF, again on every retry.
TEST(MP4AAC, ReadsAsManyWholeFramesAsFit) {
  // A decoder that leaves its reader to the test.
  struct Idle final : PCMDecoder {
    base::Error Close() override { return {}; }
    decode::Format Format() const override { return {44100, 2}; }
    // Takes nothing from the stream, so every byte is left for the test to read directly.
    base::io::ReadResult Read(std::span<float>) override { return {0, base::io::EOFError()}; }
  };
  std::shared_ptr<base::io::Reader> reader;
  OpenFunc keep = [&reader](std::shared_ptr<base::io::Reader> r) -> DecoderResult {
    // Each opening replaces `reader`, so the reads that follow always concern the file opened
    // last.
    reader = std::move(r);
    return std::unique_ptr<PCMDecoder>(std::make_unique<Idle>());
  };
  // The frame indices of each read of `size` bytes until an error, which
  // lands in `err`.
  auto reads = [&reader](size_t size, base::Error& err) {
    std::vector<std::vector<int>> out;
    std::vector<std::byte> buf(size);
    for (;;) {
      base::io::ReadResult r = reader->Read(buf);
      if (r.err) {
        // An error must come alone; bytes delivered with it would be lost to a caller that looks
        // at the error first.
        EXPECT_EQ(r.n, 0u);
        err = r.err;
        return out;
      }
      std::vector<int> frames;
      for (size_t at = 0; at < r.n;) {
        std::span<const std::byte> f = std::span(buf).subspan(at, r.n - at);
        EXPECT_TRUE(f.size() >= 9 && ADTSHeaderOK(f));
        // EXPECT does not stop the test, so the walk has to be left by hand: a bad header gives no
        // length to go on with.
        if (f.size() < 9 || !ADTSHeaderOK(f)) return out;
        size_t len = static_cast<size_t>(ADTSFrameLength(f));
        EXPECT_LE(len, f.size()) << "a frame split across reads";
        frames.push_back(BE16(f.data() + 7));
        at += len;
      }
      out.push_back(frames);
    }
  };
  M4A m = Frames(40);  // access units of 100…106 bytes, 107…113 as ADTS frames
  DecoderResult d = NewMP4AAC(std::make_shared<testdecoder::Memory>(m.File()), keep);
  ASSERT_THAT(d, IsOk());
  base::Error err;
  std::vector<std::vector<int>> got = reads(1000, err);
  EXPECT_TRUE(base::io::IsEOF(err));
  std::vector<int> order;
  for (size_t i = 0; i < got.size(); ++i) {
    // The last read is exempt, as it gets whatever frames remain.
    if (i + 1 < got.size()) {
      EXPECT_GE(got[i].size(), 8u);  // 8 or 9 fit in 1000 bytes
    }
    order.insert(order.end(), got[i].begin(), got[i].end());
  }
  std::vector<int> want(40);
  for (int i = 0; i < 40; ++i) want[size_t(i)] = i;
  EXPECT_EQ(order, want);

  ASSERT_THAT(Seeker(d)->SeekFrame(30 * 1024), IsOk());
  got = reads(500, err);
  EXPECT_TRUE(base::io::IsEOF(err));
  ASSERT_FALSE(got.empty());
  // As ADTS frames these four take 109, 110, 111 and 112 bytes, 442 together. The next one has 113
  // and would make 555, more than the buffer holds.
  EXPECT_EQ(got[0], (std::vector<int>{30, 31, 32, 33}));

  // The last access unit lies partly past the end of the file.
  std::string cut = m.File();
  // moov comes first in this file, so the cut hits only the media: the table still lists 40 access
  // units, but the last has 54 of its 104 bytes.
  cut.resize(cut.size() - 50);
  d = NewMP4AAC(std::make_shared<testdecoder::Memory>(cut), keep);
  ASSERT_THAT(d, IsOk());
  got = reads(1000, err);
  EXPECT_THAT(err, ErrorIs(base::io::ErrUnexpectedEOF));
  order.clear();
  for (const auto& r : got) order.insert(order.end(), r.begin(), r.end());
  want.pop_back();
  EXPECT_EQ(order, want);
  std::vector<std::byte> buf(1000);
  EXPECT_THAT(reader->Read(buf).err, ErrorIs(base::io::ErrUnexpectedEOF));
}

// A damaged file's absurd durations: the length in frames saturates instead
// of wrapping around, and seeking still lands on an access unit.
TEST(MP4AAC, AbsurdDurationsSaturate) {
  M4A m = Frames(50000);
  m.timescale = 1;
  // 50000 times 4294967295 seconds at 44100 Hz is about 9.47e18 frames, just above the largest
  // int64_t, about 9.22e18.
  m.stts = {{50000, 0xFFFFFFFF}};
  DecoderResult d = OpenM4A(m);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(Seeker(d)->Frames(), std::numeric_limits<int64_t>::max());
  ASSERT_THAT(Seeker(d)->SeekFrame(int64_t{1} << 62), IsOk());
  // One access unit lasts about 1.894e14 frames, and 2 to the power 62 divided by that is 24347.8,
  // so the seek lands on 24347. This position itself still fits and must be exact, not saturated.
  EXPECT_EQ(Seeker(d)->Position(), 24347 * int64_t{0xFFFFFFFF} * 44100);
  EXPECT_EQ(NextIndex(**d), 24347);
}

TEST(MP4AAC, ConfigsAndSizes) {
  // HE-AAC (SBR, object 5) with an AAC-LC core at 22.05 kHz: fed as the core.
  M4A he = Frames(3);
  he.asc = "\x2B\x91\x88\x00";  // object 5, rate index 7, stereo, extension index 3, core 2
  DecoderResult d = OpenM4A(he);
  ASSERT_THAT(d, IsOk());
  // The fake does not double the rate, so the format shows what the ADTS headers say: index 7, the
  // rate of the core.
  EXPECT_EQ((*d)->Format(), (Format{22050, 2}));
  // An access unit of 8184 bytes fits one ADTS frame (length 8191); 8185 does not.
  M4A big = Frames(2);
  big.sizes[1] = 8184;
  d = OpenM4A(big);
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(fixtures::DecodeAll(**d).size(), 2u * 1024 * 2);
  // With the 7-byte header this would be 8192, one more than the 13-bit length field can hold.
  big.sizes[1] = 8185;
  EXPECT_THAT(OpenM4A(big),
              ErrorHasText("decode: unsupported or malformed MP4: sample of 8185 bytes"));

  struct Case {
    M4A m;
    std::string want;
  };
  std::vector<Case> cases;
  // Gives each case a fresh file of five samples with its own single change.
  auto with = [](auto f) {
    M4A m = Frames(5);
    f(m);
    return m;
  };
  cases.push_back({with([](M4A& m) { m.asc = "\xBA\x10"; }),
                   "AAC config (object 23, rate index 4, channels 2)"});
  // The explicit length keeps the zero byte, which a plain literal would lose. It clears the
  // channel bits, leaving 0 channels.
  cases.push_back({with([](M4A& m) { m.asc = std::string("\x12\x00", 2); }),
                   "AAC config (object 2, rate index 4, channels 0)"});
  cases.push_back({with([](M4A& m) { m.objectType = 0x6B; }), "no AudioSpecificConfig"});
  cases.push_back({with([](M4A& m) { m.entryType = "alac"; }), "the track is not AAC"});
  cases.push_back({with([](M4A& m) { m.timescale = 0; }), "no time scale"});
  cases.push_back({with([](M4A& m) { m.stscFirst = 0; }), "bad sample-to-chunk entry"});
  // One sample per chunk makes 5 offsets, and leaving out one of them leaves a sample without a
  // place in the file.
  cases.push_back({with([](M4A& m) {
                     m.perChunk = 1;
                     m.dropChunks = 1;
                   }),
                   "4 offsets for 5 samples"});
  for (const Case& c : cases) {
    DecoderResult r = OpenM4A(c.m);
    EXPECT_THAT(r, ErrorIs(ErrMalformedMP4)) << c.want;
    EXPECT_THAT(r, ErrorHasText("decode: unsupported or malformed MP4: " + c.want));
  }
}

TEST(MP4AAC, StructureRefusals) {
  M4A mvex = Frames(3);
  mvex.mvex = true;
  EXPECT_THAT(OpenM4A(mvex), ErrorIs(ErrFragmentedMP4));
  EXPECT_THAT(
      OpenM4A(mvex),
      ErrorHasText("decode: unsupported or malformed MP4: fragmented MP4 is not supported"));
  // The fragmented error also counts as a malformed one, so a caller that tests for both has to
  // test for the narrower one first.
  EXPECT_THAT(OpenM4A(mvex), ErrorIs(ErrMalformedMP4));
  // A complete, valid file follows the moof box, and it is refused all the same.
  std::string moofFirst = Box("ftyp", "M4A ") + Box("moof", "") + Frames(3).File();
  EXPECT_THAT(NewMP4AAC(std::make_shared<testdecoder::Memory>(moofFirst), FakeOpener()),
              ErrorIs(ErrFragmentedMP4));

  auto open = [](const std::string& f) {
    return NewMP4AAC(std::make_shared<testdecoder::Memory>(f), FakeOpener());
  };
  std::string deep = "";
  // Each round wraps the previous result once more, giving 14 nested boxes.
  for (int i = 0; i < 14; ++i) deep = Box("mdia", deep);
  // A size of 0 means that the box runs to the end of the file, so nothing can follow such an
  // mdat, and for moov it is refused. A size of 4 is smaller than the header itself. The 64-bit
  // size 0x3000000 is 50331648; that moov is refused by its declared size, though the file ends
  // right after the header.
  struct Case {
    std::string file, want;
  } cases[] = {
      {Box("ftyp", "M4A ") + Box("free", ""), "EOF"},
      {Box("ftyp", "M4A ") + BE32s(0) + "mdat", "no moov"},
      {Box("ftyp", "M4A ") + BE32s(4) + "junk", "box \"junk\" of 4 bytes"},
      {BE32s(0) + "moov", "moov size 0"},
      {BE32s(1) + "moov" + BE32s(0) + BE32s(0x3000000), "moov size 50331648"},
      {Box("moov", Box("trak", deep)), "boxes nested too deep"},
      {Box("moov", Box("trak", BE32s(100) + "mdia")), "box \"mdia\" of 100 bytes"},
      {Box("moov", ""), "no AAC sound track"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(open(c.file), ErrorHasText("decode: unsupported or malformed MP4: " + c.want));
  }
}

TEST(MP4AAC, FilesMadeByFFmpeg) {
  std::vector<std::string> base = {
      "ffmpeg", "-v",    "error", "-y",
      "-f",     "lavfi", "-i",    "sine=frequency=440:duration=3:sample_rate=44100",
      "-ac",    "2",     "-c:a",  "aac",
      "-b:a",   "96k"};
  auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> a = base;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  MAKE_FIXTURE(last, "moov-last.m4a", with({"{out}"}));
  MAKE_FIXTURE(first, "moov-first.m4a", with({"-movflags", "+faststart", "{out}"}));
  MAKE_FIXTURE(frag, "fragmented.m4a", with({"-movflags", "frag_keyframe+empty_moov", "{out}"}));
  // ffprobe counts the packets independently, which gives a reference for the access-unit table
  // that does not rest on the parser under test.
  auto probe = testing::RunProgram(
      {.argv = {"ffprobe", "-v", "error", "-count_packets", "-select_streams", "a", "-show_entries",
                "stream=nb_read_packets", "-of", "csv=p=0", last.string()}});
  ASSERT_THAT(probe, IsOk());
  int packets = std::stoi(probe->out);
  for (const auto& f : {last, first}) {
    testdecoder::Memory m(fixtures::ReadFile(f));
    base::Result<MP4Track> t = ReadMP4Track(m);
    ASSERT_THAT(t, IsOk()) << f;
    EXPECT_EQ(static_cast<int>(t->sizes.size()), packets);
    EXPECT_EQ(t->channels, 2);
    EXPECT_EQ(t->freqIndex, 4);
    EXPECT_EQ(t->profile, 1);
    // Each access unit lies inside the file, back to back.
    for (size_t i = 1; i < t->offsets.size(); ++i) {
      // Gaps between access units are allowed, but an overlap would mean that the chunk offsets or
      // sizes were combined wrongly.
      EXPECT_GE(t->offsets[i], t->offsets[i - 1] + int64_t(t->sizes[i - 1]));
    }
    DecoderResult d = NewMP4AAC(fixtures::MemoryOf(f), FakeOpener());
    ASSERT_THAT(d, IsOk());
  }
  testdecoder::Memory fm(fixtures::ReadFile(frag));
  EXPECT_THAT(ReadMP4Track(fm), ErrorIs(ErrFragmentedMP4));
}

}  // namespace
}  // namespace sonavel::decode
