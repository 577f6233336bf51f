/*
 * Runs Sniff, Mp3FrameLen and ParseAudioInfo over tables of inputs and expected results. The
 * builders at the top make small byte patterns that the sniffers accept or narrowly refuse, and
 * the Sniff table combines them with types and paths to show which source of evidence wins.
 * SniffAudio and AdtsFrameLen are covered through Sniff. Failures do not stop a table, and each
 * prints text that points to its row.
 */
#include "streamio/media/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sonavel::streamio::media {
namespace {

// An MPEG-1 Layer III frame of 128 kbit/s at 44100 Hz: 417 bytes.
std::string Mp3Frame() {
  // The size must equal what Mp3FrameLen computes from the header below, because joined frames are
  // recognised only if the second header starts exactly there.
  std::string f(417, '\0');
  f[0] = '\xFF';
  f[1] = '\xFB';
  f[2] = '\x90';
  f[3] = '\x00';
  return f;
}

// An ADTS frame of `len` bytes (sampling index 4).
std::string AdtsFrame(int len) {
  std::string f(len, '\0');
  f[0] = '\xFF';
  f[1] = '\xF1';
  f[2] = '\x50';
  // The length is split as AdtsFrameLen reads it: 2, 8 and 3 bits. For 200 the parts are 0, 25 and
  // 0. The low five bits of byte 5 are not part of the length. `len` must be at least 7 for the
  // header to fit.
  f[3] = static_cast<char>(0x80 | ((len >> 11) & 3));
  f[4] = static_cast<char>((len >> 3) & 0xFF);
  f[5] = static_cast<char>(((len & 7) << 5) | 0x1F);
  f[6] = '\xFC';
  return f;
}

std::string TsGrid(size_t n) {
  std::string b(n, '\0');
  // Sizes 563 and 564 both get sync bytes at 0, 188 and 376, so the two table rows differ only in
  // length and pin the three-packet minimum.
  for (size_t i = 0; i < n; i += 188) b[i] = 0x47;
  return b;
}

std::string Ogg(std::string_view firstPacket) {
  std::string page = "OggS";
  // Four bytes of "OggS" and 22 zeros put the segment count at index 26, where OggCodec reads it,
  // and the packet at 28. One size byte limits the packet to 255 bytes.
  page.append(22, '\0');
  page.push_back('\x01');  // one segment
  page.push_back(static_cast<char>(firstPacket.size()));
  page.append(firstPacket);
  return page;
}

TEST(Sniff, Table) {
  const std::string mp3 = Mp3Frame() + Mp3Frame();
  // The lengths differ to show that the step to the second header uses the first frame's length.
  const std::string adts = AdtsFrame(200) + AdtsFrame(180);
  std::string id3Big = "ID3\x04\x00\x00\x00\x00\x10\x00";  // 2048 bytes of tag
  id3Big += std::string(100, 'x');
  // The literal holds zero bytes, so its length is passed. The size field says 5, which puts the
  // first MP3 frame at offset 15.
  std::string id3Small = std::string("ID3\x04\x00\x00\x00\x00\x00\x05", 10) + "12345" + mp3;
  struct Case {
    std::string name, contentType, bytes, path;
    Sniffed want;
  };
  const std::vector<Case> cases = {
      {"adts bytes win over an mp3 type",
       "audio/mpeg",
       adts,
       "/",
       {ContentKind::kAudio, Format::kAAC}},
      {"aacp without frames", "audio/aacp", "nothing", "/", {ContentKind::kAudio, Format::kAAC}},
      {"type parameters dropped",
       "Audio/MPEG; charset=x",
       "",
       "/",
       {ContentKind::kAudio, Format::kMP3}},
      {"html type before audio bytes",
       "text/html",
       mp3,
       "/",
       {ContentKind::kHTML, Format::kUnknown}},
      {"html bytes whatever the type",
       "audio/mpeg",
       "\n <!DOCTYPE HTML><p>",
       "/",
       {ContentKind::kHTML, Format::kUnknown}},
      {"octet stream with mp3 frames",
       "application/octet-stream",
       mp3,
       "/",
       {ContentKind::kAudio, Format::kMP3}},
      {"extension decides",
       "application/octet-stream",
       "",
       "/live.OPUS",
       {ContentKind::kAudio, Format::kOggOpus}},
      {"no extension", "application/octet-stream", "", "/stream", {}},
      {"extension of the last segment only", "", "", "/a.mp3/stream", {}},
      {"hls", "", "#EXTM3U\n#EXT-X-TARGETDURATION:6\n", "/", {ContentKind::kHLS, Format::kUnknown}},
      {"m3u", "", "#EXTM3U\nhttp://a/b\n", "/", {ContentKind::kM3U, Format::kUnknown}},
      {"m3u type", "audio/x-mpegurl", "http://a/b\n", "/", {ContentKind::kM3U, Format::kUnknown}},
      {"pls with bom",
       "",
       "\xEF\xBB\xBF\r\n[Playlist]\nFile1=x",
       "/",
       {ContentKind::kPLS, Format::kUnknown}},
      {"internet shortcut",
       "",
       "[InternetShortcut]\nURL=x",
       "/",
       {ContentKind::kURL, Format::kUnknown}},
      {"asx", "", "<ASX version=3>", "/", {ContentKind::kASX, Format::kUnknown}},
      {"binary plist", "", "bplist00....", "/", {ContentKind::kWebloc, Format::kUnknown}},
      {"xml plist",
       "",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE plist><plist>",
       "/",
       {ContentKind::kWebloc, Format::kUnknown}},
      {"xml asx", "", "<?xml version=\"1.0\"?><asx>", "/", {ContentKind::kASX, Format::kUnknown}},
      {"xml of another kind",
       "",
       "<?xml version=\"1.0\"?><rss>",
       "/x.pls",
       {ContentKind::kPLS, Format::kUnknown}},
      {"ts grid of 564 bytes", "", TsGrid(564), "/", {ContentKind::kAudio, Format::kMPEGTS}},
      {"ts grid of 563 bytes", "", TsGrid(563), "/", {}},
      {"ts type", "video/MP2T", "", "/", {ContentKind::kAudio, Format::kMPEGTS}},
      {"one mp3 header alone", "", Mp3Frame(), "/", {}},
      {"id3 larger than the peek", "", id3Big, "/a.mp3", {ContentKind::kAudio, Format::kMP3}},
      {"id3 larger than the peek, no hint", "", id3Big, "/", {}},
      {"id3 skipped", "", id3Small, "/", {ContentKind::kAudio, Format::kMP3}},
      {"ogg vorbis", "", Ogg("\x01vorbis"), "/", {ContentKind::kAudio, Format::kOgg}},
      {"ogg flac",
       "",
       Ogg("\x7F"
           "FLAC"),
       "/",
       {ContentKind::kAudio, Format::kOggFLAC}},
      {"ogg opus", "audio/ogg", Ogg("OpusHead"), "/", {ContentKind::kAudio, Format::kOggOpus}},
      {"flac", "", "fLaC\x00\x00\x00\x22", "/", {ContentKind::kAudio, Format::kFLAC}},
      {"bad content type matches nothing", "audio/mpeg/x", "", "/", {}},
  };
  for (const Case& c : cases) {
    // A std::string argument selects the string_view overload, which forwards to the span one, so
    // both are run.
    EXPECT_EQ(Sniff(c.contentType, c.bytes, c.path), c.want) << c.name;
  }
}

TEST(Mp3FrameLen, Headers) {
  struct Case {
    std::vector<uint8_t> h;
    int want;
  };
  // Four header bytes are enough, as the function does not need the frame's body. In the MPEG-2.5
  // row, 0x18 holds bitrate index 1 (8 kbit/s) and rate index 2 (8000 Hz), so 72000 * 8 / 8000 =
  // 72.
  const Case cases[] = {
      {{0xFF, 0xFB, 0x90, 0x00}, 417},  // MPEG-1, 128k, 44100
      {{0xFF, 0xFB, 0x92, 0x00}, 418},  // padded
      {{0xFF, 0xF3, 0x90, 0x00}, 261},  // MPEG-2, 80k, 22050
      {{0xFF, 0xE3, 0x18, 0x00}, 72},   // MPEG-2.5, 8k, 8000
      {{0xFF, 0xEB, 0x90, 0x00}, 0},    // reserved version
      {{0xFF, 0xFD, 0x90, 0x00}, 0},    // Layer II
      {{0xFF, 0xFB, 0xF0, 0x00}, 0},    // bad bitrate index
      {{0xFF, 0xFB, 0x0C, 0x00}, 0},    // free format
      {{0xFF, 0xFB, 0x9C, 0x00}, 0},    // reserved sample rate
      {{0xFF, 0xFB, 0x90}, 0},          // too short
  };
  for (const Case& c : cases) {
    // The casts make the bytes print as numbers, since uint8_t would print as a character.
    EXPECT_EQ(Mp3FrameLen(c.h), c.want) << int(c.h[1]) << " " << int(c.h[2]);
  }
}

TEST(ParseAudioInfo, Table) {
  struct Case {
    std::string ice, br, sr;
    AudioInfo want;
  };
  // In the third row the later bitrate=96 replaces 64, yet the result is 128000 because Icy-Br
  // wins, and only the channel count comes from the first header. The rows with 33, 768001 and
  // 1000000 sit over the limits and give 0. Ten digits and a minus sign are refused as well.
  const Case cases[] = {
      {"", "128,128", "", {128000, 0, 0}},
      {"ice-samplerate=44100;ice-bitrate=64;ice-channels=2", "", "", {64000, 44100, 2}},
      {"bitrate=64; samplerate=22050;channels=1;bitrate=96", "128", "48000", {128000, 48000, 1}},
      {"", "1000000", "", {0, 0, 0}},
      {"channels=33;samplerate=768001", " 64 ", "x", {64000, 0, 0}},
      {"ice-bitrate=0012", "", "", {12000, 0, 0}},
      {"ice-bitrate=1234567890", "-5", "", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseAudioInfo(c.ice, c.br, c.sr), c.want) << c.ice << " | " << c.br;
  }
}

}  // namespace
}  // namespace sonavel::streamio::media
