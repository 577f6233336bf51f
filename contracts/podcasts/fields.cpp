// Field rules: which elements and attributes of the channel and of each item
// fill which field, in which order of preference, and how each value is
// cleaned and bounded.
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/timeutil/timeutil.h"
#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts::internal {

namespace {

// This limit is compared with a length in bytes; the limits below it are compared with counts of
// runes. An address over it is refused. Of the others, language, GUID and enclosure type are
// dropped when too long, while author, title and description are cut.
constexpr size_t kMaxURL = 2048;
constexpr size_t kMaxTitle = 300;
constexpr size_t kMaxAuthor = 300;
constexpr size_t kMaxDescription = 4000;
constexpr size_t kMaxLanguage = 35;
constexpr size_t kMaxGUID = 1000;
constexpr size_t kMaxEnclosureType = 100;
constexpr size_t kMaxFallbackTitle = 80;
constexpr size_t kMaxEpisodeTitle = 500;

// Accepts null, so the result of a Child lookup can be passed straight in and a missing element
// reads like an empty one. The view points into the node's text and must not outlive the tree.
std::string_view TextOf(const xnode* n) {
  return n ? std::string_view(n->text) : std::string_view();
}
std::string_view AttrOf(const xnode* n, std::string_view a) {
  return n ? n->Attr(a) : std::string_view();
}

std::string PlainNotes(std::string_view html) {
  auto blocks = SanitizeNotes(html);
  return NotesPlainText(blocks);
}

std::string LinkOf(const xnode& n) {
  auto link = acceptLink(TextOf(n.Child("", "link")));
  return link ? link->Href : std::string();
}

// Whether an enclosure is sound: its media type says audio, or, without a
// type, its address ends in an audio file's extension.
bool AudioEnclosure(const xnode& e) {
  // A declared type decides alone: "image/png" rules an enclosure out even if its address ends in
  // ".mp3". The extension counts only when the type is missing or blank.
  std::string type = base::unicode::SimpleLower(trim(e.Attr("type")));
  if (!type.empty()) return type.starts_with("audio/");
  std::string_view path = trim(e.Attr("url"));
  // Query and fragment go first, so "/ep.mp3?cover=a.jpg" is judged by "mp3" and not by "jpg".
  path = path.substr(0, path.find_first_of("?#"));
  size_t slash = path.rfind('/'), dot = path.rfind('.');
  // A dot before the last slash belongs to the host or a directory: "/v1.2/episode" has no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return false;
  }
  std::string ext = base::unicode::SimpleLower(path.substr(dot + 1));
  for (std::string_view a : {"mp3", "m4a", "m4b", "aac", "ogg", "oga", "opus", "flac", "wav"}) {
    if (ext == a) return true;
  }
  return false;
}

// The enclosure an item's episode plays. Feeds that also give a cover or a
// transcript as an enclosure list it before the sound as often as after, so
// the first audio enclosure is taken; without one, the first enclosure.
const xnode* EpisodeEnclosure(const xnode& item) {
  for (const xnode& k : item.kids) {
    if (k.ns.empty() && k.name == "enclosure" && AudioEnclosure(k)) return &k;
  }
  return item.Child("", "enclosure");
}

}  // namespace

std::string_view trim(std::string_view text) { return base::unicode::TrimWhiteSpace(text); }

// Joins the words of the text with single spaces and drops white space at both ends, so " a \n b "
// gives "a b" and blank text gives "". Only these four ASCII characters separate words; a no-break
// space stays inside its word.
std::string fold(std::string_view text) {
  std::string out;
  size_t i = 0;
  auto space = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    if (i > start) {
      if (!out.empty()) out += ' ';
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

// Cuts by runes, so a multi-byte character is never split. Past the first test the text has more
// than n runes, which keeps the loop inside it. Spaces left at the cut are removed, so the result
// can be shorter than n: "ab cd" with n = 3 gives "ab".
std::string limit(std::string_view text, size_t n) {
  if (base::utf8::RuneCount(text) <= n) return std::string(text);
  size_t cut = 0;
  for (size_t k = 0; k < n; ++k) cut += base::utf8::DecodeRune(text.substr(cut)).width;
  std::string_view kept = text.substr(0, cut);
  while (kept.ends_with(' ')) kept.remove_suffix(1);
  return std::string(kept);
}

// Returns the address trimmed but otherwise as written, including the case of its scheme. White
// space or control characters inside it refuse the whole address; bytes from 0x80 up pass.
std::optional<std::string> checkURL(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::nullopt;
  std::string_view s = text.substr(b, text.find_last_not_of(kSpace) - b + 1);
  if (s.size() > kMaxURL) return std::nullopt;
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep + 3 >= s.size()) return std::nullopt;
  std::string scheme = base::unicode::SimpleLower(s.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F) return std::nullopt;
  }
  return std::string(s);
}

bool isExplicit(std::string_view text) {
  std::string v = base::unicode::SimpleLower(trim(text));
  return v == "yes" || v == "true" || v == "explicit";
}

std::optional<int64_t> parseUint(std::string_view text) { return smallInt(trim(text), 1, 18); }

// Looks at each child instead of using Child, which would stop at the first match: a "no" may
// stand before a "yes", and either namespace can block.
bool channelBlocked(const xnode& channel) {
  for (const xnode& k : channel.kids) {
    if ((k.ns == "itunes" || k.ns == "podcast") && k.name == "block" &&
        base::unicode::EqualFold(trim(k.text), "yes")) {
      return true;
    }
  }
  return false;
}

// Each field takes the first usable source in its order of preference. Run this before mapItem,
// which takes its default for Explicit from the show.
void mapChannel(const xnode& ch, FeedShow& show) {
  for (const xnode* source :
       {ch.Child("itunes", "author"), ch.Child("", "managingEditor"),
        ch.Child("itunes", "owner") ? ch.Child("itunes", "owner")->Child("itunes", "name")
                                    : nullptr}) {
    // Folding comes before the test, so an element holding only white space counts as empty and
    // the next source is tried.
    std::string author = fold(TextOf(source));
    if (!author.empty()) {
      show.Author = limit(author, kMaxAuthor);
      break;
    }
  }
  for (const xnode* source : {ch.Child("itunes", "summary"), ch.Child("", "description")}) {
    std::string_view d = trim(TextOf(source));
    if (!d.empty()) {
      // The source is chosen by its raw text, before markup is removed; once the summary has text,
      // the description is not consulted.
      show.Description = limit(PlainNotes(d), kMaxDescription);
      break;
    }
  }
  show.ArtworkURL = checkURL(AttrOf(ch.Child("itunes", "image"), "href"));
  // The plain image element is used both when the itunes one is missing and when checkURL refuses
  // its address.
  if (!show.ArtworkURL) {
    const xnode* image = ch.Child("", "image");
    show.ArtworkURL = checkURL(TextOf(image ? image->Child("", "url") : nullptr));
  }
  std::string lang = base::unicode::SimpleLower(fold(TextOf(ch.Child("", "language"))));
  // A value that is too long is dropped, not cut, because a shortened language tag could name
  // something else.
  show.Language = base::utf8::RuneCount(lang) <= kMaxLanguage ? lang : std::string();
  show.Explicit = isExplicit(TextOf(ch.Child("itunes", "explicit")));
  show.NewFeedURL = checkURL(TextOf(ch.Child("itunes", "new-feed-url")));
  show.Link = LinkOf(ch);
}

// Yields nothing when the item has no enclosure, when the chosen enclosure's address is refused,
// when no title can be formed, or when EpisodeKey fails. The caller must have set show.ShowKey and
// show.Explicit.
std::optional<FeedEpisode> mapItem(const xnode& item, const FeedShow& show) {
  FeedEpisode ep;
  const xnode* enclosure = EpisodeEnclosure(item);
  if (!enclosure) return std::nullopt;
  auto url = checkURL(enclosure->Attr("url"));
  if (!url) return std::nullopt;
  ep.EnclosureURL = std::move(*url);
  ep.GUID = std::string(trim(TextOf(item.Child("", "guid"))));
  // Cutting could make two long GUIDs equal and give two episodes one key. Once cleared, the GUID
  // is passed over and EpisodeKey uses the enclosure address.
  if (base::utf8::RuneCount(ep.GUID) > kMaxGUID) ep.GUID.clear();
  ep.PublishedAt = ParseFeedDate(TextOf(item.Child("", "pubDate")));
  ep.DurationS = ParseFeedDuration(TextOf(item.Child("itunes", "duration")));
  ep.ImageURL = checkURL(AttrOf(item.Child("itunes", "image"), "href"));
  ep.Explicit = show.Explicit;
  // Any non-blank value overrides the show in both directions, so "no" clears the flag for one
  // item of an explicit show.
  if (std::string_view e = trim(TextOf(item.Child("itunes", "explicit"))); !e.empty()) {
    ep.Explicit = isExplicit(e);
  }
  ep.EnclosureType = std::string(trim(enclosure->Attr("type")));
  if (base::utf8::RuneCount(ep.EnclosureType) > kMaxEnclosureType) ep.EnclosureType.clear();
  if (auto len = parseUint(enclosure->Attr("length")); len && *len > 0) ep.EnclosureLength = len;
  ep.Season = parseUint(TextOf(item.Child("itunes", "season")));
  ep.EpisodeNo = parseUint(TextOf(item.Child("itunes", "episode")));
  std::string type = base::unicode::SimpleLower(trim(TextOf(item.Child("itunes", "episodeType"))));
  if (type == "full" || type == "trailer" || type == "bonus") ep.EpisodeType = std::move(type);
  for (const xnode* source : {item.Child("content", "encoded"), item.Child("", "description"),
                              item.Child("itunes", "summary")}) {
    std::string_view notes = trim(TextOf(source));
    if (!notes.empty()) {
      // The notes stay markup here and are bounded in bytes; PlainNotes is applied to them only
      // for the fallback title.
      ep.NotesHTML = std::string(cutUTF8(notes, kMaxNotesBytes));
      break;
    }
  }
  ep.Link = LinkOf(item);
  if (const xnode* chapters = item.Child("podcast", "chapters")) {
    ep.ChaptersURL = checkURL(chapters->Attr("url"));
  }
  // An item may list several transcripts, so all children are visited. One with a refused address
  // is skipped without losing the episode.
  for (const xnode& k : item.kids) {
    if (k.ns != "podcast" || k.name != "transcript") continue;
    auto turl = checkURL(k.Attr("url"));
    if (!turl) continue;
    ep.Transcripts.push_back(Transcript{std::move(*turl), std::string(trim(k.Attr("type"))),
                                        std::string(trim(k.Attr("language"))),
                                        std::string(trim(k.Attr("rel")))});
  }
  ep.Title = fold(TextOf(item.Child("", "title")));
  if (ep.Title.empty()) {
    std::string plain = PlainNotes(ep.NotesHTML);
    for (char& c : plain) {
      if (c == '\n') c = ' ';
    }
    // The cut comes before the folding, so repeated spaces count towards the 80 runes and the
    // title may end up shorter.
    ep.Title = fold(limit(plain, kMaxFallbackTitle));
  }
  if (ep.Title.empty() && ep.PublishedAt) {
    int64_t ms = *ep.PublishedAt;
    // Division truncates towards zero, so a negative time with a remainder needs one day less: -1
    // ms gives 0 - 1 = day -1, while exactly -86400000 ms gives day -1 with no correction.
    int64_t day = ms / 86400000 - (ms % 86400000 < 0 ? 1 : 0);
    auto d = base::timeutil::DateFromDays(day);
    ep.Title = fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
  }
  if (ep.Title.empty()) return std::nullopt;
  ep.Title = limit(ep.Title, kMaxEpisodeTitle);
  // The key is built from the cleaned GUID and address, so a change to the trimming or limits
  // above can change the keys of known episodes.
  auto key = EpisodeKey(show.ShowKey, ep.GUID, ep.EnclosureURL);
  if (!key) return std::nullopt;
  ep.EpisodeKey = std::move(*key);
  return ep;
}

}  // namespace sonavel::contracts::podcasts::internal
