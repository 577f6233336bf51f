// Stream titles as stations send them, turned into an artist and a title:
// "Artist - Title", key=value lists, JSON objects and XML fragments from
// playout systems, talk and news, advertising and placeholders. And the
// text keys with which the program compares titles and names.
//
//   text::Parsed p = text::Parse(rawTitle, station.name);
//   if (p.Kind == text::Kind::kTrack && p.Confidence >= 0.5) SearchCover(p.Artist, p.Title);
//   label.SetText(p.Display());                       // "Artist — Title"
//   if (text::Similarity(candidate, p.Title) > 0.8) ...
//
// Everything here is a pure function of its arguments (the tables and
// regular expressions are built once, on first use); any thread, at once.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::metadata::text {

// What sort of text a title was.
enum class Kind {
  kEmpty = 0,  // "empty": blank, or only dashes, underscores and spaces
  kTrack = 1,  // "track": an artist and a title
  kText = 2,   // "text": one line shown as the title
  kTalk = 3,   // "talk": news, shows, traffic, a time announcement
  kJunk = 4,   // "junk": advertising, placeholders, addresses, the station's name,
               //         or structured text without a title
};
// The text form of the five kinds; "" for any other value.
std::string_view String(Kind k);

struct Parsed {
  std::string Raw;     // the input exactly as received
  std::string Artist;  // empty unless kTrack; at most 200 code points
  std::string Title;   // empty for kEmpty and kJunk; at most 200 code points
  text::Kind Kind = text::Kind::kEmpty;
  double Confidence = 0;  // 0 for empty and junk; else 0.3, 0.4, 0.5, 0.6, 0.85 or 0.9

  // "Artist — Title" (em dash) when there is an artist, else the title.
  std::string Display() const;
  bool operator==(const Parsed&) const = default;
};

// Parses a raw stream title; `stationName` (may be empty) is the name the
// station is shown under: a title that is just that name is junk.
Parsed Parse(std::string_view raw, std::string_view stationName);

// Display-safe text: invalid UTF-8 dropped, NFC, white space made single
// blanks (none at the ends), control, format, private-use and surrogate
// characters and U+FFFD dropped.
std::string Clean(std::string_view s);

// The exact identity of a track: the folded artist (NFC, lower case,
// single blanks), the byte 0x1F, the folded title.
std::string IdentityKey(std::string_view artist, std::string_view title);

// A loose comparison key: NFC; bracketed remix, mix, edit, version and
// remaster parts and featuring parts removed; lower case; marks removed;
// letters and digits kept, everything else a blank; single blanks.
std::string MatchKey(std::string_view s);

// How alike two texts are, from 0 to 1, on their match keys: 1 when equal,
// 0.9 when one holds the other as whole words, else the Dice coefficient of
// their code-point bigrams; 0 when either key is empty.
double Similarity(std::string_view a, std::string_view b);

}  // namespace sonavel::metadata::text
