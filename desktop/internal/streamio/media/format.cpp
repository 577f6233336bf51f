/*
 * Decides what a response holds and reads the audio facts its headers announce. Sniff asks its
 * sources in turn and stops at the first answer: SniffText on the peeked bytes, the two type
 * tables looked up with MediaType's result, SniffAudio on the same bytes, and ByExtension at the
 * end. SniffAudio leans on OggCodec for Ogg pages and on the two frame-length functions, whose
 * results tell it where the next header must stand. ParseAudioInfo is separate and uses SmallInt
 * to turn header text into bounded numbers. Nothing here keeps state between calls.
 */
#include "streamio/media/format.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace sonavel::streamio::media {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed: tolower is undefined for a negative char, which bytes
  // from 0x80 up are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// substr clamps its length, so an `s` shorter than `p` compares unequal instead of being read past
// its end.
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Only `s` is folded, so `p` must be given in lower case or it can never match.
bool StartsWithFold(std::string_view s, std::string_view p) {
  if (s.size() < p.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != p[i]) return false;
  }
  return true;
}

std::string_view TrimASCII(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// RFC 2045 token characters.
bool IsTokenChar(char c) {
  // Bytes from 0x80 up fail here whether char is signed (negative, so at most 0x20) or unsigned
  // (at least 0x7F).
  if (c <= 0x20 || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

// The lower-cased media type of a Content-Type text, parameters dropped;
// empty when the text is not "type/subtype" (or a lone token).
std::string MediaType(std::string_view contentType) {
  // Without a ';' find returns npos and substr keeps the whole text.
  std::string_view v = contentType.substr(0, contentType.find(';'));
  v = TrimASCII(v);
  size_t slash = v.find('/');
  // A lone token is returned but matches neither table, since every entry there has a slash. Sniff
  // then goes on to the bytes and the path.
  if (slash == std::string_view::npos) return IsToken(v) ? Lower(v) : std::string();
  // A second slash is not a token character, so "audio/mpeg/x" yields the empty string and matches
  // nothing.
  if (!IsToken(v.substr(0, slash)) || !IsToken(v.substr(slash + 1))) return {};
  return Lower(v);
}

struct TypeEntry {
  std::string_view type;
  ContentKind kind;
  Format format;
};

// The format here is a fallback that Sniff uses only when the bytes show none. Entries must be in
// lower case because Find compares exactly with the lower-cased type.
constexpr std::array kAudioTypes = {
    TypeEntry{"audio/mpeg", ContentKind::kAudio, Format::kMP3},
    TypeEntry{"audio/mp3", ContentKind::kAudio, Format::kMP3},
    TypeEntry{"audio/mpeg3", ContentKind::kAudio, Format::kMP3},
    TypeEntry{"audio/x-mp3", ContentKind::kAudio, Format::kMP3},
    TypeEntry{"audio/x-mpeg", ContentKind::kAudio, Format::kMP3},
    TypeEntry{"audio/aac", ContentKind::kAudio, Format::kAAC},
    TypeEntry{"audio/aacp", ContentKind::kAudio, Format::kAAC},
    TypeEntry{"audio/adts", ContentKind::kAudio, Format::kAAC},
    TypeEntry{"audio/x-aac", ContentKind::kAudio, Format::kAAC},
    TypeEntry{"audio/x-hx-aac-adts", ContentKind::kAudio, Format::kAAC},
    TypeEntry{"audio/ogg", ContentKind::kAudio, Format::kOgg},
    TypeEntry{"audio/x-ogg", ContentKind::kAudio, Format::kOgg},
    TypeEntry{"audio/vorbis", ContentKind::kAudio, Format::kOgg},
    TypeEntry{"application/ogg", ContentKind::kAudio, Format::kOgg},
    TypeEntry{"audio/flac", ContentKind::kAudio, Format::kFLAC},
    TypeEntry{"audio/x-flac", ContentKind::kAudio, Format::kFLAC},
    TypeEntry{"audio/opus", ContentKind::kAudio, Format::kOggOpus},
    TypeEntry{"audio/mp2t", ContentKind::kAudio, Format::kMPEGTS},
    TypeEntry{"video/mp2t", ContentKind::kAudio, Format::kMPEGTS},
    TypeEntry{"video/mp2ts", ContentKind::kAudio, Format::kMPEGTS},
};

// The Apple playlist type maps to kM3U like the other M3U types. Only SniffText reports kHLS,
// because that takes a look at the tags in the document.
constexpr std::array kDocumentTypes = {
    TypeEntry{"text/html", ContentKind::kHTML, Format::kUnknown},
    TypeEntry{"application/xhtml+xml", ContentKind::kHTML, Format::kUnknown},
    TypeEntry{"audio/scpls", ContentKind::kPLS, Format::kUnknown},
    TypeEntry{"audio/x-scpls", ContentKind::kPLS, Format::kUnknown},
    TypeEntry{"application/pls+xml", ContentKind::kPLS, Format::kUnknown},
    TypeEntry{"audio/mpegurl", ContentKind::kM3U, Format::kUnknown},
    TypeEntry{"audio/x-mpegurl", ContentKind::kM3U, Format::kUnknown},
    TypeEntry{"application/mpegurl", ContentKind::kM3U, Format::kUnknown},
    TypeEntry{"application/x-mpegurl", ContentKind::kM3U, Format::kUnknown},
    TypeEntry{"application/vnd.apple.mpegurl", ContentKind::kM3U, Format::kUnknown},
    TypeEntry{"audio/x-ms-asx", ContentKind::kASX, Format::kUnknown},
    TypeEntry{"audio/x-ms-wax", ContentKind::kASX, Format::kUnknown},
    TypeEntry{"video/x-ms-asf", ContentKind::kASX, Format::kUnknown},
    TypeEntry{"video/x-ms-asx", ContentKind::kASX, Format::kUnknown},
    TypeEntry{"video/x-ms-wax", ContentKind::kASX, Format::kUnknown},
    TypeEntry{"video/x-ms-wvx", ContentKind::kASX, Format::kUnknown},
};

template <size_t N>
const TypeEntry* Find(const std::array<TypeEntry, N>& table, std::string_view type) {
  for (const TypeEntry& e : table) {
    if (e.type == type) return &e;
  }
  return nullptr;
}

ContentKind SniffText(std::string_view s) {
  // The byte order mark goes first, since it would stop the blank-skipping loop below before a
  // line break that follows it.
  if (StartsWith(s, "\xEF\xBB\xBF")) s.remove_prefix(3);
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t' || s[0] == '\r' || s[0] == '\n')) {
    s.remove_prefix(1);
  }
  if (StartsWith(s, "bplist00")) return ContentKind::kWebloc;
  if (StartsWithFold(s, "[playlist]")) return ContentKind::kPLS;
  if (StartsWithFold(s, "[internetshortcut]")) return ContentKind::kURL;
  if (StartsWith(s, "#EXTM3U")) {
    // The search covers just the peeked bytes, so a playlist whose first "#EXT-X-" tag lies beyond
    // them is reported as kM3U.
    return s.find("#EXT-X-") != std::string_view::npos ? ContentKind::kHLS : ContentKind::kM3U;
  }
  if (StartsWithFold(s, "<asx")) return ContentKind::kASX;
  if (StartsWithFold(s, "<!doctype html") || StartsWithFold(s, "<html")) return ContentKind::kHTML;
  // An XML prolog does not tell the document's kind, so the root element is looked for in the
  // first 512 bytes. XML of another kind, such as "<rss", falls through to kUnknown, which lets
  // Sniff try the type and the path.
  if (StartsWith(s, "<?xml") || StartsWithFold(s, "<!doctype plist") || StartsWith(s, "<plist")) {
    std::string head = Lower(s.substr(0, 512));
    if (head.find("<plist") != std::string::npos) return ContentKind::kWebloc;
    if (head.find("<asx") != std::string::npos) return ContentKind::kASX;
    if (head.find("<html") != std::string::npos) return ContentKind::kHTML;
  }
  return ContentKind::kUnknown;
}

Sniffed ByExtension(std::string_view path) {
  size_t slash = path.rfind('/');
  // Only the last path segment counts: "/a.mp3/stream" leaves "stream", which has no dot and so
  // gives no hint.
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = Lower(last.substr(dot));
  struct Ext {
    std::string_view ext;
    Sniffed s;
  };
  static constexpr Ext kExts[] = {
      {".mp3", {ContentKind::kAudio, Format::kMP3}},
      {".aac", {ContentKind::kAudio, Format::kAAC}},
      {".ogg", {ContentKind::kAudio, Format::kOgg}},
      {".oga", {ContentKind::kAudio, Format::kOgg}},
      {".flac", {ContentKind::kAudio, Format::kFLAC}},
      {".opus", {ContentKind::kAudio, Format::kOggOpus}},
      {".pls", {ContentKind::kPLS, Format::kUnknown}},
      {".m3u", {ContentKind::kM3U, Format::kUnknown}},
      {".m3u8", {ContentKind::kM3U, Format::kUnknown}},
      {".asx", {ContentKind::kASX, Format::kUnknown}},
      {".wax", {ContentKind::kASX, Format::kUnknown}},
      {".wvx", {ContentKind::kASX, Format::kUnknown}},
      {".url", {ContentKind::kURL, Format::kUnknown}},
      {".webloc", {ContentKind::kWebloc, Format::kUnknown}},
      {".inetloc", {ContentKind::kWebloc, Format::kUnknown}},
  };
  for (const Ext& e : kExts) {
    if (e.ext == ext) return e.s;
  }
  return {};
}

// An Ogg page has a 27-byte fixed header whose last byte counts the segment table entries that
// follow, so the first packet starts at 27 plus that count: 28 for one segment. The packet's
// opening bytes name the codec. A page cut short before them, or with another codec, stays kOgg.
Format OggCodec(std::span<const uint8_t> b) {
  if (b.size() < 27) return Format::kOgg;
  size_t start = 27 + size_t{b[26]};
  std::span<const uint8_t> p = b.size() > start ? b.subspan(start) : std::span<const uint8_t>();
  auto is = [&](std::string_view magic) {
    return p.size() >= magic.size() &&
           std::equal(magic.begin(), magic.end(), p.begin(),
                      [](char c, uint8_t u) { return uint8_t(c) == u; });
  };
  // The literal is split because the F of FLAC is a hex digit and would otherwise be read as part
  // of the \x7F escape.
  if (is("\x7F"
         "FLAC"))
    return Format::kOggFLAC;
  if (is("OpusHead")) return Format::kOggOpus;
  return Format::kOgg;
}

bool HasPrefix(std::span<const uint8_t> b, std::string_view p) {
  return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin(),
                                            [](char c, uint8_t u) { return uint8_t(c) == u; });
}

}  // namespace

std::string_view FormatName(Format f) noexcept {
  switch (f) {
    case Format::kMP3:
      return "mp3";
    case Format::kAAC:
      return "aac";
    case Format::kOgg:
      return "ogg";
    case Format::kFLAC:
      return "flac";
    case Format::kMPEGTS:
      return "mpegts";
    case Format::kOggFLAC:
      return "ogg-flac";
    case Format::kOggOpus:
      return "ogg-opus";
    default:
      return "unknown";
  }
}

std::string_view KindName(ContentKind k) noexcept {
  switch (k) {
    case ContentKind::kAudio:
      return "audio";
    case ContentKind::kPLS:
      return "pls";
    case ContentKind::kM3U:
      return "m3u";
    case ContentKind::kHLS:
      return "hls";
    case ContentKind::kASX:
      return "asx";
    case ContentKind::kWebloc:
      return "webloc";
    case ContentKind::kURL:
      return "url";
    case ContentKind::kHTML:
      return "html";
    default:
      return "unknown";
  }
}

int Mp3FrameLen(std::span<const uint8_t> b) noexcept {
  // The sync is eleven set bits: all of the first byte and the top three of the second.
  if (b.size() < 4 || b[0] != 0xFF || (b[1] & 0xE0) != 0xE0) return 0;
  int version = (b[1] >> 3) & 3;  // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
  int layer = (b[1] >> 1) & 3;    // 1 is Layer III
  int brIndex = b[2] >> 4;
  int srIndex = (b[2] >> 2) & 3;
  // These checks also protect the lookups below: bitrate index 15 and rate index 3 lie outside the
  // tables, and the reserved version has rate 0, which would be divided by. Bitrate index 0 is
  // free format, whose length the header does not give.
  if (version == 1 || layer != 1 || brIndex == 0 || brIndex == 15 || srIndex == 3) return 0;
  static constexpr int kBitrates1[15] = {0,   32,  40,  48,  56,  64,  80, 96,
                                         112, 128, 160, 192, 224, 256, 320};
  static constexpr int kBitrates2[15] = {0,  8,  16, 24,  32,  40,  48, 56,
                                         64, 80, 96, 112, 128, 144, 160};
  static constexpr int kRates[4][3] = {
      {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};
  bool mpeg1 = version == 3;
  int kbps = mpeg1 ? kBitrates1[brIndex] : kBitrates2[brIndex];
  int rate = kRates[version][srIndex];
  int padding = (b[2] >> 1) & 1;
  // A Layer III frame holds 1152 samples in MPEG-1 and 576 otherwise, hence 144 or 72 times the
  // bit rate over the sample rate, rounded down. For FF FB 90 00 that is 144000 * 128 / 44100 =
  // 417 with no padding.
  return (mpeg1 ? 144000 : 72000) * kbps / rate + padding;
}

int AdtsFrameLen(std::span<const uint8_t> b) noexcept {
  // The mask 0xF6 leaves out the MPEG version bit and the CRC bit, which may take either value.
  // Layer must be 0 here and 1 in Mp3FrameLen, so no header passes both.
  if (b.size() < 7 || b[0] != 0xFF || (b[1] & 0xF6) != 0xF0) return 0;
  if (((b[2] >> 2) & 0x0F) > 12) return 0;
  // The 13 bits are spread over three bytes as 2, 8 and 3. A length of 180 is stored as 0, 22 and
  // 4, giving 22 * 8 + 4.
  int len = ((b[3] & 0x03) << 11) | (b[4] << 3) | (b[5] >> 5);
  // The length includes the 7-byte header, so a smaller value would place the next frame inside
  // this one.
  return len >= 7 ? len : 0;
}

Format SniffAudio(std::span<const uint8_t> b) {
  if (b.size() >= 10 && HasPrefix(b, "ID3")) {
    // ID3v2 sizes carry seven bits per byte: 00 00 10 00 means 16 * 128 = 2048. The count leaves
    // out the 10-byte header, and also the 10-byte footer that flag 0x10 announces, so both are
    // added below.
    size_t size = (size_t{b[6]} & 0x7F) << 21 | (size_t{b[7]} & 0x7F) << 14 |
                  (size_t{b[8]} & 0x7F) << 7 | (size_t{b[9]} & 0x7F);
    size += 10;
    if (b[5] & 0x10) size += 10;
    // The tag fills the whole peek and no audio can be seen, so the decision is left to the type
    // or the path. The check also keeps the subspan below in range.
    if (size >= b.size()) return Format::kUnknown;
    b = b.subspan(size);
  }
  if (HasPrefix(b, "OggS")) return OggCodec(b);
  if (HasPrefix(b, "fLaC")) return Format::kFLAC;
  // 564 is three whole 188-byte packets. Fewer bytes are refused even if all three sync bytes are
  // present.
  if (b.size() >= 564 && b[0] == 0x47 && b[188] == 0x47 && b[376] == 0x47) return Format::kMPEGTS;
  // Frames may start at any offset, since a live stream can be joined in the middle of one.
  for (size_t i = 0; i + 1 < b.size() && i < 4096; ++i) {
    if (b[i] != 0xFF || (b[i + 1] & 0xE0) != 0xE0) continue;
    std::span<const uint8_t> at = b.subspan(i);
    // Two matching bytes turn up by chance in audio data, so a second valid header must stand
    // exactly where the first frame ends. A frame that ends with the buffer therefore proves
    // nothing.
    if (int n = AdtsFrameLen(at);
        n > 0 && size_t(n) < at.size() && AdtsFrameLen(at.subspan(n)) > 0) {
      return Format::kAAC;
    }
    if (int n = Mp3FrameLen(at); n > 0 && size_t(n) < at.size() && Mp3FrameLen(at.subspan(n)) > 0) {
      return Format::kMP3;
    }
  }
  return Format::kUnknown;
}

Sniffed Sniff(std::string_view contentType, std::span<const uint8_t> peek, std::string_view path) {
  std::string_view text(reinterpret_cast<const char*>(peek.data()), peek.size());
  // Text goes ahead of the header, so a web page sent as audio/mpeg is still reported as kHTML.
  if (ContentKind k = SniffText(text); k != ContentKind::kUnknown) return {k, Format::kUnknown};
  std::string type = MediaType(contentType);
  if (const TypeEntry* e = Find(kAudioTypes, type)) {
    Format f = SniffAudio(peek);
    // The type settles that this is audio, while the bytes have the last word on the format: ADTS
    // frames under audio/mpeg give kAAC.
    return {ContentKind::kAudio, f != Format::kUnknown ? f : e->format};
  }
  // Looked up before the audio bytes, so MP3 frames sent as text/html are reported as kHTML.
  if (const TypeEntry* e = Find(kDocumentTypes, type)) return {e->kind, Format::kUnknown};
  if (Format f = SniffAudio(peek); f != Format::kUnknown) return {ContentKind::kAudio, f};
  return ByExtension(path);
}

Sniffed Sniff(std::string_view contentType, std::string_view peek, std::string_view path) {
  return Sniff(contentType,
               std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(peek.data()), peek.size()),
               path);
}

namespace {

int64_t SmallInt(std::string_view s, int64_t limit) {
  s = TrimASCII(s);
  // Nine digits at most keep `v` far from overflow. Leading zeros count towards the nine.
  if (s.empty() || s.size() > 9) return 0;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  // A value over the limit becomes 0, "not announced", rather than being clamped.
  return v <= limit ? v : 0;
}

}  // namespace

AudioInfo ParseAudioInfo(std::string_view iceAudioInfo, std::string_view icyBr,
                         std::string_view icySr) {
  int64_t iceBitrate = 0, iceRate = 0, iceChannels = 0;
  while (!iceAudioInfo.empty()) {
    size_t semi = iceAudioInfo.find(';');
    std::string_view part = iceAudioInfo.substr(0, semi);
    iceAudioInfo =
        semi == std::string_view::npos ? std::string_view() : iceAudioInfo.substr(semi + 1);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(TrimASCII(part.substr(0, eq)));
    std::string_view value = part.substr(eq + 1);
    // A repeated key overwrites the earlier value, even with 0 when the later text is not a valid
    // number.
    if (key == "bitrate" || key == "ice-bitrate") iceBitrate = SmallInt(value, 100000);
    if (key == "channels" || key == "ice-channels") iceChannels = SmallInt(value, 32);
    if (key == "samplerate" || key == "ice-samplerate") iceRate = SmallInt(value, 768000);
  }
  // Icy-Br may hold a list, of which the first number is taken: "128,128" gives 128.
  int64_t br = SmallInt(icyBr.substr(0, icyBr.find(',')), 100000);
  int64_t sr = SmallInt(icySr, 768000);
  AudioInfo out;
  // The Icy headers win over Ice-Audio-Info when they give a positive number. Bit rates arrive in
  // kbit/s and are stored in bit/s.
  out.bitrate = (br > 0 ? br : iceBitrate) * 1000;
  out.sampleRate = sr > 0 ? sr : iceRate;
  out.channels = iceChannels;
  return out;
}

}  // namespace sonavel::streamio::media
