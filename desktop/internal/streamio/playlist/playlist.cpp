/*
 * Turns playlist and shortcut documents into ordered lists of resolved addresses with titles.
 * ParsePlaylist picks a parser by kind; each one refuses an oversized document first, then walks
 * it as lines, XML tokens or a property list and resolves what it finds against the base. PLS and
 * M3U text goes through LineText before Lines, and the resulting views point into that text or the
 * input, so both must stay alive while the lines are used. An address that does not resolve is
 * dropped, and a list that ends up empty becomes an error in NoEntries.
 */
#include "streamio/playlist/playlist.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "base/unicode/props.h"
#include "base/unicode/utf16.h"
#include "localmedia/id3.h"
#include "streamio/media/errors.h"
#include "streamio/media/text.h"
#include "streamio/playlist/xmltok.h"

namespace sonavel::streamio::playlist {

namespace url = base::url;
using media::ErrInvalidPlaylist;

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F are where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) { return base::unicode::TrimWhiteSpace(s); }

base::Result<void> CheckSize(std::string_view data) {
  if (data.size() > kMaxDocument) return media::Derived(media::errDocumentTooLarge);
  return base::Ok();
}

// A PLS entry number: decimal digits only, 0 to 1,000,000.
std::optional<int> EntryNumber(std::string_view s) {
  // Seven digits are enough for 1,000,000 and cannot overflow an int. "9999999" gets through the
  // loop and fails the last test; "00000001" is refused here for its length.
  if (s.empty() || s.size() > 7) return std::nullopt;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 1'000'000) return std::nullopt;
  return v;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Names match in any letter case and the first match wins. A missing attribute and an empty one
// both give an empty view, which Reference turns down.
std::string_view Attr(const XMLToken& t, std::string_view name) {
  for (const auto& [k, v] : t.attrs) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// A line-based document (PLS, M3U) in the form the line reader takes, when
// it is not already: Windows tools save playlists as UTF-16 with a
// byte-order mark, and old Mac ones end lines with a carriage return alone,
// sometimes among lines that end with CR LF. A carriage return counts as a
// line end only where no line ends with a bare line feed. nullopt: read the
// bytes as they are.
std::optional<std::string> LineText(std::string_view data) {
  std::optional<std::string> out;
  bool le = data.starts_with("\xFF\xFE"), be = data.starts_with("\xFE\xFF");
  if (le || be) {
    std::u16string units;
    units.reserve(data.size() / 2);
    // Starts after the two-byte mark. An odd byte left at the end is dropped.
    for (size_t i = 2; i + 1 < data.size(); i += 2) {
      auto lo = static_cast<unsigned char>(data[i + (be ? 1 : 0)]);
      auto hi = static_cast<unsigned char>(data[i + (be ? 0 : 1)]);
      units.push_back(static_cast<char16_t>(hi << 8 | lo));
    }
    out = base::unicode::DecodeUTF16(units);
    // From here on data views the decoded text, so the line-end scan does not see raw UTF-16
    // bytes.
    data = *out;
  }
  bool bareLF = false, loneCR = false;
  // One bare line feed settles the question, so the scan stops there.
  for (size_t i = 0; i < data.size() && !bareLF; ++i) {
    if (data[i] == '\n') bareLF = i == 0 || data[i - 1] != '\r';
    if (data[i] == '\r') loneCR = loneCR || i + 1 == data.size() || data[i + 1] != '\n';
  }
  if (loneCR && !bareLF) {
    std::string lf(data);
    for (size_t i = 0; i < lf.size(); ++i) {
      // A carriage return before a line feed stays, since Lines trims it off; changing it too
      // would add an empty line. "a\rb\r\nc" becomes "a\nb\r\nc", three lines.
      if (lf[i] == '\r' && (i + 1 == lf.size() || lf[i + 1] != '\n')) lf[i] = '\n';
    }
    out = std::move(lf);
  }
  return out;
}

// A title as a player of the time wrote it: UTF-8, or a single-byte code
// page read as the tag reader reads legacy text.
std::string Title(std::string_view raw) {
  return media::SanitizeTitle(localmedia::decodeLatin(raw));
}

}  // namespace

// The result holds views into data, not copies.
base::Result<std::vector<std::string_view>> Lines(std::string_view data) {
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  std::vector<std::string_view> out;
  while (!data.empty()) {
    size_t lf = data.find('\n');
    std::string_view line = data.substr(0, lf);
    if (line.size() > kMaxLine) {
      return base::Errorf("{}: line over {} bytes", ErrInvalidPlaylist, kMaxLine);
    }
    out.push_back(Trim(line));
    // Must come before the next step: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (lf == std::string_view::npos) break;
    data.remove_prefix(lf + 1);
  }
  return out;
}

namespace {

// An address text as a reference: nullopt when empty, over the limit or not
// a URL.
std::optional<url::URL> Reference(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > kMaxLine) return std::nullopt;
  auto ref = url::Parse(text);
  if (!ref) return std::nullopt;
  return *std::move(ref);
}

}  // namespace

std::optional<std::string> ResolveRef(const url::URL* base, std::string_view text) {
  auto ref = Reference(text);
  if (!ref) return std::nullopt;
  url::BaseChain chain(base);
  return chain.Resolve(*ref, kMaxLine);
}

base::Result<std::vector<Entry>> NoEntries(std::vector<Entry> entries) {
  if (entries.empty()) return base::Errorf("{}: no entries", ErrInvalidPlaylist);
  return entries;
}

// Files and titles are gathered by entry number first and joined afterwards, so a title may stand
// before or after its file. The map's order gives the result's order: File2 written above File1
// still comes second.
base::Result<std::vector<Entry>> ParsePLS(std::string_view data, const url::URL* base) {
  SONAVEL_RETURN_IF_ERROR(CheckSize(data));
  std::optional<std::string> text = LineText(data);
  if (text) data = *text;
  SONAVEL_ASSIGN_OR_RETURN(auto lines, Lines(data));
  std::map<int, std::string_view> files, titles;
  for (std::string_view line : lines) {
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = Lower(Trim(line.substr(0, eq)));
    std::string_view value = Trim(line.substr(eq + 1));
    std::map<int, std::string_view>* into = nullptr;
    std::string_view rest;
    if (key.starts_with("file")) {
      into = &files;
      rest = std::string_view(key).substr(4);
    } else if (key.starts_with("title")) {
      into = &titles;
      rest = std::string_view(key).substr(5);
    } else {
      continue;
    }
    if (auto n = EntryNumber(rest)) into->emplace(*n, value);  // the first line wins
  }
  std::vector<Entry> out;
  for (const auto& [n, file] : files) {
    // Counts resolved entries, so skipped addresses take no place under the limit.
    if (out.size() >= kMaxEntries) break;
    auto u = ResolveRef(base, file);
    if (!u) continue;
    auto t = titles.find(n);
    out.push_back({*u, t == titles.end() ? "" : Title(t->second)});
  }
  return NoEntries(std::move(out));
}

base::Result<std::vector<Entry>> ParseM3U(std::string_view data, const url::URL* base) {
  SONAVEL_RETURN_IF_ERROR(CheckSize(data));
  std::optional<std::string> text = LineText(data);
  if (text) data = *text;
  // Searched after decoding, so that UTF-16 text is covered, and before Lines, so that an HLS
  // document with an overlong line is still reported as HLS.
  if (data.find("#EXT-X-") != std::string_view::npos) return media::ErrHLSDocument;
  SONAVEL_ASSIGN_OR_RETURN(auto lines, Lines(data));
  std::vector<Entry> out;
  std::string title;
  for (std::string_view line : lines) {
    if (line.empty()) continue;
    if (line.starts_with("#EXTINF:")) {
      size_t comma = line.find(',');
      // Held for the next address line. Text after the first comma is the title, later commas
      // included; without a comma the title held so far stays.
      if (comma != std::string_view::npos) title = Title(line.substr(comma + 1));
      continue;
    }
    if (line[0] == '#') continue;
    if (out.size() < kMaxEntries) {
      if (auto u = ResolveRef(base, line)) out.push_back({*u, title});
    }
    // Cleared even when the address was skipped, so that its title does not pass to the next one.
    title.clear();
  }
  return NoEntries(std::move(out));
}

// Reads the tokens in one pass. A title covers the addresses of its entry on both sides of it:
// those already in out are filled in when the title closes, later ones take it from pending.
base::Result<std::vector<Entry>> ParseASX(std::string_view data, const url::URL* base,
                                          const base::Context& ctx) {
  SONAVEL_RETURN_IF_ERROR(CheckSize(data));
  XMLTokenizer tok(data);
  // Each base element resolves against the one before: the chain keeps that
  // base without rebuilding it, so a run of relative ones stays linear, and
  // one whose address would pass the limit is refused before it is made.
  url::BaseChain chain(base);
  std::vector<Entry> out;
  bool inEntry = false;
  // Index in out of the current entry's first address.
  size_t blockStart = 0;
  std::string pending;
  // Set only between a title's start and end inside an entry; character data elsewhere is ignored.
  std::optional<std::string> collecting;
  while (out.size() < kMaxEntries) {
    if (ctx.Done()) return ctx.Err();
    auto next = tok.Next();
    if (!next) {
      // Broken XML after at least one address ends the reading but keeps what was found.
      if (!out.empty()) break;
      return base::Errorf("{}: {}", ErrInvalidPlaylist, next.error().Text());
    }
    if (!*next) break;
    const XMLToken& t = **next;
    std::string name = Lower(t.name);
    if (t.kind == XMLTokenKind::kCharData) {
      // The size is tested before appending, so the last piece may carry the text past 4096 bytes.
      if (collecting && collecting->size() < 4096) *collecting += t.text;
    } else if (t.kind == XMLTokenKind::kEnd) {
      if (name == "entry") inEntry = false;
      if (name == "title" && collecting) {
        std::string title = media::SanitizeTitle(*collecting);
        // For ref, ref, title, ref in one entry, this loop titles the first two and the third uses
        // pending.
        for (size_t i = blockStart; i < out.size(); ++i) out[i].Title = title;
        pending = title;
        collecting.reset();
      }
    } else if (name == "entry") {
      inEntry = true;
      blockStart = out.size();
      pending.clear();
    } else if (name == "title" && inEntry) {
      // A title outside an entry does not start collecting, so it is not given to any address.
      collecting.emplace();
    } else if (name == "ref" || name == "entryref") {
      auto ref = Reference(Attr(t, "href"));
      // Uses the running chain instead of ResolveRef, so base elements read so far count.
      if (auto u = ref ? chain.Resolve(*ref, kMaxLine) : std::nullopt) {
        out.push_back({*u, inEntry ? pending : ""});
      }
    } else if (name == "base") {
      if (auto ref = Reference(Attr(t, "href"))) base::Ignore(chain.Rebase(*ref, kMaxLine));
    }
  }
  return NoEntries(std::move(out));
}

// Takes the first URL line of the section that resolves; one that does not resolve leaves the
// search going.
base::Result<std::vector<Entry>> ParseURLShortcut(std::string_view data, const url::URL* base) {
  SONAVEL_RETURN_IF_ERROR(CheckSize(data));
  SONAVEL_ASSIGN_OR_RETURN(auto lines, Lines(data));
  std::string section;
  for (std::string_view line : lines) {
    if (line.starts_with("[") && line.ends_with("]")) {
      // Kept with its brackets, as the comparison below expects, and in force until the next
      // header.
      section = Lower(line);
      continue;
    }
    if (section != "[internetshortcut]") continue;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !EqualFold(Trim(line.substr(0, eq)), "url")) continue;
    if (auto u = ResolveRef(base, line.substr(eq + 1))) return std::vector<Entry>{{*u, ""}};
  }
  return NoEntries({});
}

// Declared here because ParseWebloc comes before the one definition and the other is in
// bplist.cpp; the signatures must be kept in step by hand.
base::Result<std::string> XMLPlistURL(std::string_view data);
base::Result<std::string> BinaryPlistURL(std::string_view data);

base::Result<std::vector<Entry>> ParseWebloc(std::string_view data, const url::URL* base) {
  SONAVEL_RETURN_IF_ERROR(CheckSize(data));
  base::Result<std::string> text =
      data.starts_with("bplist00") ? BinaryPlistURL(data) : XMLPlistURL(data);
  if (!text) return text.error();
  auto u = ResolveRef(base, *text);
  // An address was found but cannot be used, which is reported as no entries.
  if (!u) return NoEntries({});
  return std::vector<Entry>{{*u, ""}};
}

// A flat scan that does not track nesting, so a URL key in an inner dictionary matches too.
// lastKey carries the key's text from its end tag to the end of the string that follows.
base::Result<std::string> XMLPlistURL(std::string_view data) {
  XMLTokenizer tok(data);
  std::string lastKey, collected;
  bool inKey = false, inString = false;
  for (;;) {
    auto next = tok.Next();
    if (!next) return base::Errorf("{}: {}", ErrInvalidPlaylist, next.error().Text());
    if (!*next) return base::Errorf("{}: no URL key", ErrInvalidPlaylist);
    const XMLToken& t = **next;
    if (t.kind == XMLTokenKind::kStart) {
      collected.clear();
      inKey = t.name == "key";
      inString = t.name == "string";
    } else if (t.kind == XMLTokenKind::kCharData) {
      // Stops adding once kMaxLine is reached, which bounds the memory used.
      if ((inKey || inString) && collected.size() < kMaxLine) collected += t.text;
    } else {
      if (inKey) {
        lastKey = std::string(Trim(collected));
      } else if (inString && lastKey == "URL") {
        // Returned untrimmed; ResolveRef trims it.
        return collected;
      } else {
        // Another element's end uses up the key, so in key URL, integer, string the string is not
        // taken for the address.
        lastKey.clear();
      }
      inKey = inString = false;
    }
  }
}

base::Result<std::vector<Entry>> ParsePlaylist(media::ContentKind kind, std::string_view data,
                                               const url::URL* base, const base::Context& ctx) {
  switch (kind) {
    case media::ContentKind::kPLS:
      return ParsePLS(data, base);
    case media::ContentKind::kM3U:
      return ParseM3U(data, base);
    case media::ContentKind::kASX:
      return ParseASX(data, base, ctx);
    case media::ContentKind::kWebloc:
      return ParseWebloc(data, base);
    case media::ContentKind::kURL:
      return ParseURLShortcut(data, base);
    default:
      return base::Errorf("{}: kind {} is not a playlist", media::ErrUnsupportedFormat, kind);
  }
}

}  // namespace sonavel::streamio::playlist
