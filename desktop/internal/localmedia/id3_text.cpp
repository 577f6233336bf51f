// Text inside tags: the string encodings, the Cyrillic guess for single-byte
// text, image recognition and genre names.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/unicode/utf16.h"
#include "base/utf8.h"
#include "localmedia/id3.h"

namespace sonavel::localmedia {
namespace {

// NUL covers terminators and padding, U+FEFF a byte order mark that was decoded as a character.
bool IsTrimRune(char32_t r) {
  return r == 0 || r == '\t' || r == '\n' || r == '\r' || r == ' ' || r == 0xFEFF;
}

// Steps by whole runes, since U+FEFF takes three bytes in UTF-8 and a bytewise trim could split a
// character. Characters inside the text are kept, even those in the trim set.
std::string TrimRunes(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    base::utf8::Decoded d = base::utf8::DecodeRune(std::string_view(s).substr(b, e - b));
    // An undecodable byte ends the trim and stays in the text.
    if (!IsTrimRune(d.rune) || (d.rune == base::utf8::kRuneError && d.width == 1)) break;
    b += d.width;
  }
  // Stops at `b`, so a text of nothing but trimmed characters gives an empty string instead of
  // crossing the two ends.
  while (e > b) {
    base::utf8::Decoded d = base::utf8::DecodeLastRune(std::string_view(s).substr(b, e - b));
    if (!IsTrimRune(d.rune) || (d.rune == base::utf8::kRuneError && d.width == 1)) break;
    e -= d.width;
  }
  return s.substr(b, e - b);
}

// The program's Windows-1251 table covers what `cp1251Likely` lets through.
char32_t CP1251(uint8_t b) {
  if (b < 0x80) return b;
  // 0xC0 to 0xFF lie in the same order as U+0410 to U+044F, so one offset serves all 64 letters:
  // 0xCF + 0x350 is U+041F.
  if (b >= 0xC0) return char32_t(b) + 0x350;
  switch (b) {
    // This letter and the next one lie outside the continuous block in both tables, so the offset
    // does not fit them.
    case 0xA8:
      return 0x0401;
    case 0xB8:
      return 0x0451;
    case 0x96:
      return 0x2013;
    case 0x97:
      return 0x2014;
    // The two angle quotes have the same value in Windows-1251 and Unicode.
    case 0xAB:
      return 0x00AB;
    case 0xBB:
      return 0x00BB;
    case 0xB9:
      return 0x2116;
    default:
      return b;  // not reached: cp1251Likely refuses other high bytes
  }
}

// `bigEndian` is only the order to assume without a mark; a mark at the start decides, even
// against the declared encoding. One mark is removed here, and a second one would decode to
// U+FEFF, which `decodeString` trims.
std::string DecodeUTF16(std::string_view b, bool bigEndian) {
  // Fewer than two bytes can hold neither a mark nor a character, and the result is then empty.
  if (b.size() >= 2) {
    uint8_t b0 = static_cast<uint8_t>(b[0]), b1 = static_cast<uint8_t>(b[1]);
    if (b0 == 0xFF && b1 == 0xFE) {
      bigEndian = false;
      b.remove_prefix(2);
    } else if (b0 == 0xFE && b1 == 0xFF) {
      bigEndian = true;
      b.remove_prefix(2);
    }
  }
  std::string out;
  // Rounds down, so an odd last byte is dropped and `unit` stays within the bytes.
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    // The casts come before the shift because a plain char may be signed, and a byte such as 0xD8
    // would then spread ones into the high bits.
    uint8_t x = static_cast<uint8_t>(b[2 * i]), y = static_cast<uint8_t>(b[2 * i + 1]);
    return bigEndian ? (char32_t(x) << 8 | y) : (char32_t(y) << 8 | x);
  };
  for (size_t i = 0; i < n; ++i) {
    char32_t u = unit(i);
    // The bound is tested before `unit(i + 1)`, so a high surrogate in last place does not read
    // past the end.
    if (base::unicode::IsHighSurrogate(u) && i + 1 < n &&
        base::unicode::IsLowSurrogate(unit(i + 1))) {
      base::utf8::AppendRune(out, base::unicode::DecodeSurrogatePair(u, unit(i + 1)));
      // The pair used two units; without this step its low half would come out again as U+FFFD.
      ++i;
    } else if (base::unicode::IsSurrogate(u)) {
      // A lone surrogate has no UTF-8 form. Only this one unit is replaced, so D83D 0041 gives
      // U+FFFD and then "A".
      base::utf8::AppendRune(out, base::utf8::kRuneError);
    } else {
      base::utf8::AppendRune(out, u);
    }
  }
  return out;
}

// The position is the genre number: 0 is "Blues", 17 "Rock" and 147 "Synthpop". Inserting or
// sorting entries would rename the genres of existing files. An entry removed without changing the
// size would shift the later ones and leave an empty name at the end.
constexpr std::array<std::string_view, 148> kGenres = {"Blues",
                                                       "Classic Rock",
                                                       "Country",
                                                       "Dance",
                                                       "Disco",
                                                       "Funk",
                                                       "Grunge",
                                                       "Hip-Hop",
                                                       "Jazz",
                                                       "Metal",
                                                       "New Age",
                                                       "Oldies",
                                                       "Other",
                                                       "Pop",
                                                       "R&B",
                                                       "Rap",
                                                       "Reggae",
                                                       "Rock",
                                                       "Techno",
                                                       "Industrial",
                                                       "Alternative",
                                                       "Ska",
                                                       "Death Metal",
                                                       "Pranks",
                                                       "Soundtrack",
                                                       "Euro-Techno",
                                                       "Ambient",
                                                       "Trip-Hop",
                                                       "Vocal",
                                                       "Jazz+Funk",
                                                       "Fusion",
                                                       "Trance",
                                                       "Classical",
                                                       "Instrumental",
                                                       "Acid",
                                                       "House",
                                                       "Game",
                                                       "Sound Clip",
                                                       "Gospel",
                                                       "Noise",
                                                       "Alternative Rock",
                                                       "Bass",
                                                       "Soul",
                                                       "Punk",
                                                       "Space",
                                                       "Meditative",
                                                       "Instrumental Pop",
                                                       "Instrumental Rock",
                                                       "Ethnic",
                                                       "Gothic",
                                                       "Darkwave",
                                                       "Techno-Industrial",
                                                       "Electronic",
                                                       "Pop-Folk",
                                                       "Eurodance",
                                                       "Dream",
                                                       "Southern Rock",
                                                       "Comedy",
                                                       "Cult",
                                                       "Gangsta",
                                                       "Top 40",
                                                       "Christian Rap",
                                                       "Pop/Funk",
                                                       "Jungle",
                                                       "Native American",
                                                       "Cabaret",
                                                       "New Wave",
                                                       "Psychedelic",
                                                       "Rave",
                                                       "Showtunes",
                                                       "Trailer",
                                                       "Lo-Fi",
                                                       "Tribal",
                                                       "Acid Punk",
                                                       "Acid Jazz",
                                                       "Polka",
                                                       "Retro",
                                                       "Musical",
                                                       "Rock & Roll",
                                                       "Hard Rock",
                                                       "Folk",
                                                       "Folk-Rock",
                                                       "National Folk",
                                                       "Swing",
                                                       "Fast Fusion",
                                                       "Bebop",
                                                       "Latin",
                                                       "Revival",
                                                       "Celtic",
                                                       "Bluegrass",
                                                       "Avantgarde",
                                                       "Gothic Rock",
                                                       "Progressive Rock",
                                                       "Psychedelic Rock",
                                                       "Symphonic Rock",
                                                       "Slow Rock",
                                                       "Big Band",
                                                       "Chorus",
                                                       "Easy Listening",
                                                       "Acoustic",
                                                       "Humour",
                                                       "Speech",
                                                       "Chanson",
                                                       "Opera",
                                                       "Chamber Music",
                                                       "Sonata",
                                                       "Symphony",
                                                       "Booty Bass",
                                                       "Primus",
                                                       "Porn Groove",
                                                       "Satire",
                                                       "Slow Jam",
                                                       "Club",
                                                       "Tango",
                                                       "Samba",
                                                       "Folklore",
                                                       "Ballad",
                                                       "Power Ballad",
                                                       "Rhythmic Soul",
                                                       "Freestyle",
                                                       "Duet",
                                                       "Punk Rock",
                                                       "Drum Solo",
                                                       "A Cappella",
                                                       "Euro-House",
                                                       "Dance Hall",
                                                       "Goa",
                                                       "Drum & Bass",
                                                       "Club-House",
                                                       "Hardcore Techno",
                                                       "Terror",
                                                       "Indie",
                                                       "BritPop",
                                                       "Afro-Punk",
                                                       "Polsk Punk",
                                                       "Beat",
                                                       "Christian Gangsta Rap",
                                                       "Heavy Metal",
                                                       "Black Metal",
                                                       "Crossover",
                                                       "Contemporary Christian",
                                                       "Christian Rock",
                                                       "Merengue",
                                                       "Salsa",
                                                       "Thrash Metal",
                                                       "Anime",
                                                       "JPop",
                                                       "Synthpop"};

// ASCII only and independent of the locale. The set differs from `IsTrimRune`: it has vertical tab
// and form feed, but not NUL or U+FEFF.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The result points into the caller's text and is valid only as long as that is.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The name of one to four decimal digits; nullopt-like empty otherwise, with
// `isNumber` telling the two apart.
bool SmallNumber(std::string_view s, int* n) {
  // Four digits keep the value at 9999 or less, so the sum cannot overflow, and longer digit
  // strings count as text.
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    // Signs and inner spaces are refused too. `*n` is written only on success, so callers must
    // look at the result first.
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *n = v;
  return true;
}

}  // namespace

// Counts the letters and the runs of neighbouring Cyrillic ones in a single pass. The idea is that
// Western text has an accented letter here and there between ASCII letters, while Cyrillic words
// are made of high bytes side by side.
bool cp1251Likely(std::string_view bytes) {
  int cyr = 0, letters = 0, run = 0, longest = 0;
  bool lone = false;
  // Closes the current run; with `run` at 0 it changes nothing, so it may be called after each
  // other byte. A single run of length 1 sets `lone` for good.
  auto endRun = [&] {
    if (run == 1) lone = true;
    if (run > longest) longest = run;
    run = 0;
  };
  for (char ch : bytes) {
    uint8_t b = static_cast<uint8_t>(ch);
    // The 64 letters of the main block and the two outside it, the same bytes that `CP1251` turns
    // into letters.
    if (b >= 0xC0 || b == 0xA8 || b == 0xB8) {
      ++cyr;
      ++letters;
      ++run;
      continue;
    }
    // Dashes, angle quotes and the numero sign are common in Cyrillic text, so they do not count
    // against it, though they do end a run.
    bool punct = b == 0x96 || b == 0x97 || b == 0xAB || b == 0xBB || b == 0xB9;
    // One other high byte refuses the whole text. `CP1251` depends on this, as it has no mapping
    // for such bytes.
    if (b >= 0x80 && !punct) return false;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) ++letters;
    endRun();
  }
  // A run that reaches the end of the text has no byte after it to close it.
  endRun();
  // A run of three is enough even among many Latin letters; otherwise at least half of the letters
  // must be Cyrillic. "DJ Artist" followed by a space and C4 E0 has 2 of 10 letters and a longest
  // run of 2, so 4 >= 10 fails and the text is read as ISO-8859-1.
  return cyr >= 2 && !lone && (longest >= 3 || 2 * cyr >= letters);
}

std::string decodeLatin(std::string_view bytes) {
  bool ascii = true;
  for (char c : bytes) ascii = ascii && static_cast<uint8_t>(c) < 0x80;
  // Valid UTF-8 has to be tested before the guess: C3 A9 is one accented letter, but read byte by
  // byte it would become two characters.
  if (ascii || base::utf8::Valid(bytes)) return std::string(bytes);
  std::string out;
  // Decided once for the whole text, so a string never mixes the two tables.
  bool cyr = cp1251Likely(bytes);
  for (char c : bytes) {
    uint8_t b = static_cast<uint8_t>(c);
    // ISO-8859-1 needs no table, as its byte values are the Unicode code points.
    base::utf8::AppendRune(out, cyr ? CP1251(b) : char32_t(b));
  }
  return out;
}

std::string decodeString(int encoding, std::string_view bytes) {
  std::string s;
  if (encoding == 1 || encoding == 2) {
    // Encoding 1 without a mark is therefore read as little-endian.
    s = DecodeUTF16(bytes, encoding == 2);
  } else if (encoding == 3) {
    // Invalid bytes are replaced, which keeps the result valid UTF-8 for the callers.
    s = base::utf8::ToValid(bytes);
  } else {
    // Takes encoding 0 and also numbers outside 0 to 3, so an odd encoding byte still gives text.
    s = decodeLatin(bytes);
  }
  // Trimming waits until after decoding, because in UTF-16 a zero byte is usually half of a
  // character. A NUL inside the text is kept here, so the caller has to cut out the first string.
  return TrimRunes(std::move(s));
}

// Each test checks the length first, so short or empty data falls through to the empty result. The
// returned names are literals and do not depend on `d`.
std::string_view sniffImage(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<uint8_t>(d[i]); };
  if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "image/jpeg";
  if (d.size() >= 8 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return "image/png";
  }
  // The two GIF versions, 87a and 89a, share these four bytes.
  if (d.size() >= 4 && d.substr(0, 4) == "GIF8") return "image/gif";
  // RIFF is a container for other formats as well, so the name at byte 8 must match too. Bytes 4
  // to 7 hold a size and are not compared.
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

std::string_view genreName(int n) {
  // Numbers outside the table give an empty name, so 200 leaves the genre unset. The views
  // returned otherwise point to static text.
  if (n < 0 || n >= static_cast<int>(kGenres.size())) return {};
  return kGenres[static_cast<size_t>(n)];
}

// The order of the tests matters: a bare number first, then the doubled bracket, then plain text,
// and only then a reference in brackets with an optional name behind it.
std::string resolveGenre(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.empty()) return {};
  int n = 0;
  // A number past the table gives an empty string here and not its digits, which keeps bare
  // numbers out of the genre.
  if (SmallNumber(s, &n)) return std::string(genreName(n));
  // A doubled bracket stands for a literal one, so "((Odd" loses one and gives "(Odd". Tested
  // later, it would be taken for a reference.
  if (s.starts_with("((")) return std::string(s.substr(1));
  if (!s.starts_with("(")) return std::string(s);
  size_t close = s.find(')');
  // Without a closing bracket there is no reference, and "(Open" is kept as it is.
  if (close == std::string_view::npos) return std::string(s);
  std::string_view refinement = TrimSpace(s.substr(close + 1));
  // In "(17)Indie Rock" `close` is 3 and the text behind it wins over number 17. In "(17)(18)" the
  // rest starts with another bracket, so it is no name and the first reference is used.
  if (!refinement.empty() && !refinement.starts_with("(")) return std::string(refinement);
  // The text between the brackets: with `close` at 3, two characters from position 1, "17". For
  // "()" it is empty and ends in the empty result below.
  std::string_view ref = s.substr(1, close - 1);
  if (ref == "RX") return "Remix";
  if (ref == "CR") return "Cover";
  // The number may still lie past the table, so "(255)" gives an empty genre.
  if (SmallNumber(ref, &n)) return std::string(genreName(n));
  // An unknown reference such as "(abc)" is dropped instead of being shown as a genre.
  return {};
}

}  // namespace sonavel::localmedia
