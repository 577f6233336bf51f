/*
 * Turns a raw stream title into a Parsed and builds the keys by which titles are compared. Parse
 * cleans the text, then tries the forms in a fixed order: empty, XML, JSON, junk, key=value, talk,
 * separator split, plain text; the first that fits decides. The structured forms hand their
 * candidates to FromFields, which applies the same junk and talk tests. IsJunk compares through
 * Fold, Similarity through the looser MatchKey.
 */
#include "metadata/text/text.h"

#include <algorithm>
#include <array>
#include <map>

#include "base/regex/regex.h"
#include "base/unicode/case.h"
#include "base/unicode/normalize.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "metadata/text/forms.h"

namespace sonavel::metadata::text {

namespace utf8 = base::utf8;
namespace unicode = base::unicode;
using base::regex::Regex;

namespace {

constexpr size_t kMaxField = 200;

// The title separators, in the order that breaks ties.
constexpr std::array<std::string_view, 6> kSeparators = {" - ",      " \u2013 ", " \u2014 ",
                                                         " \u2012 ", " \u2015 ", " \u2212 "};

// Built on the first call and not deleted, so code still running at exit can use it; the accessors
// below do the same. Without a closing bracket the match runs to the end.
const Regex& Feature() {
  static const Regex& re =
      *new Regex(R"((?i)[\(\[]?\s*\b(?:feat|ft|featuring)\b\.?[^\)\]]*[\)\]]?)");
  return re;
}
const Regex& Version() {
  static const Regex& re = *new Regex(
      R"((?i)[\(\[][^\)\]]*\b(?:remix|mix|edit|version|remaster(?:ed)?)\b[^\)\]]*[\)\]])");
  return re;
}
const Regex& JunkWords() {
  static const Regex& re = *new Regex(
      R"((?i)^(?:advert(?:isement|ising)?s?|ads?|ad[ _]?break|commercials?|jingles?|promo(?:tion)?s?|sweepers?|station[ _]?id|stream(?:ing)?|unknown|n/?a|null|none|untitled|no[ _]title|title|artist|radio|live|-+)$)");
  return re;
}
// The word edges are spelled out as non-letters, which also suits the Cyrillic words. "Newsboys"
// does not match, since a letter follows "news".
const Regex& Talk() {
  static const Regex& re = *new Regex(
      R"((?i)(?:^|[^\pL])(?:news|newscast|bulletin|headlines|talk|show|podcast|weather|traffic|report|interview|sports?|programme|program|broadcast|studio|hour|morning|evening|новости|выпуск|программа|передача|прогноз|погода|эфир|шоу|nachrichten|sendung|actualités|noticias|notizie)(?:[^\pL]|$))");
  return re;
}
const Regex& Time() {
  static const Regex& re = *new Regex(R"(^\d{1,2}[:.]\d{2}\b)");
  return re;
}
const Regex& Address() {
  static const Regex& re = *new Regex(R"((?i)^(?:https?://|www\.))");
  return re;
}

// Split at blanks, joined with single blanks.
std::string Fields(std::string_view s) {
  std::string out;
  bool blank = false;
  for (auto [r, w] : utf8::Runes(s)) {
    if (unicode::IsWhiteSpace(r)) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    utf8::AppendRune(out, r);
  }
  return out;
}

std::string Fold(std::string_view s) { return Fields(unicode::SimpleLower(unicode::NFC(s))); }

std::string Truncate(std::string_view s) { return std::string(utf8::CutRunes(s, kMaxField)); }

// `s` without the given code points at either end.
std::string_view TrimRunes(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    auto d = utf8::DecodeRune(s);
    if (set.find(d.rune) == std::u32string_view::npos) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    auto d = utf8::DecodeLastRune(s);
    if (set.find(d.rune) == std::u32string_view::npos) break;
    s.remove_suffix(d.width);
  }
  return s;
}

constexpr std::u32string_view kDashes = U" -\u2013\u2014\u2012\u2015\u2212";
constexpr std::u32string_view kDashesUnderscore = U"-\u2013\u2014\u2012\u2015\u2212_ ";

struct Split {
  std::string left, right;
  int count = 0;
};

// Cuts at the leftmost separator of any sort and counts them all: "A – B - C" gives left "A",
// right "B - C" and count 2.
Split SplitTitle(std::string_view s) {
  Split out;
  size_t best = std::string_view::npos, bestLen = 0;
  for (std::string_view sep : kSeparators) {
    size_t first = s.find(sep);
    for (size_t at = first; at != std::string_view::npos; at = s.find(sep, at + sep.size())) {
      ++out.count;
    }
    if (first != std::string_view::npos && first < best) {
      best = first;
      bestLen = sep.size();
    }
  }
  // Without this return `best` would still be npos and the second substr would throw.
  if (out.count == 0) {
    out.right = std::string(s);
    return out;
  }
  out.left = std::string(unicode::TrimWhiteSpace(s.substr(0, best)));
  out.right = std::string(unicode::TrimWhiteSpace(s.substr(best + bestLen)));
  return out;
}

// A prefix is enough because IsJunk asks only after JunkWords has matched the whole left part;
// "adele" does not get here.
bool IsAdWord(std::string_view l) {
  return l.starts_with("ad") || l.starts_with("commercial") || l.starts_with("jingle");
}

bool IsJunk(std::string_view s, std::string_view station) {
  std::string f = Fold(s);
  if (Address().PartialMatch(f) || JunkWords().PartialMatch(f)) return true;
  Split sp = SplitTitle(s);
  std::string st = Fold(station);
  if (!st.empty()) {
    if (f == st) return true;
    if (sp.count > 0 && Fold(sp.left) == st && Fold(sp.right) == st) return true;
  }
  // The halves are judged only for a single separator. "Radio - Live" is junk by both halves and
  // "Ad break - 30 sec" by its ad word, while "Live - Song" passes.
  if (sp.count != 1) return false;
  std::string l = Fold(sp.left), r = Fold(sp.right);
  if (!JunkWords().PartialMatch(l)) return false;
  return r == l || JunkWords().PartialMatch(r) || IsAdWord(l);
}

bool IsTalk(std::string_view s) { return Talk().PartialMatch(s) || Time().PartialMatch(s); }

Parsed Junk(std::string_view raw) { return Parsed{std::string(raw), "", "", Kind::kJunk, 0}; }

// The title decides first: without a usable one the text is junk, even with an artist. A talk
// title drops the artist, and a missing or junk artist leaves plain text at 0.4.
Parsed FromFields(std::string_view raw, const internal::Candidates& c, std::string_view station) {
  std::string t(TrimRunes(c.title, kDashes));
  if (t.empty() || IsJunk(t, station)) return Junk(raw);
  if (IsTalk(t)) return {std::string(raw), "", Truncate(t), Kind::kTalk, 0.5};
  if (c.artist.empty() || IsJunk(c.artist, station)) {
    return {std::string(raw), "", Truncate(t), Kind::kText, 0.4};
  }
  return {std::string(raw), Truncate(c.artist), Truncate(t), Kind::kTrack, 0.9};
}

bool ContainsFold(std::string_view s, std::string_view lowerNeedle) {
  std::string l(s);
  // The cast matters: std::tolower is undefined for negative char values, which UTF-8 bytes can
  // be.
  std::transform(l.begin(), l.end(), l.begin(),
                 [](char c) { return char(std::tolower(uint8_t(c))); });
  return l.find(lowerNeedle) != std::string::npos;
}

}  // namespace

std::string_view String(Kind k) {
  switch (k) {
    case Kind::kEmpty:
      return "empty";
    case Kind::kTrack:
      return "track";
    case Kind::kText:
      return "text";
    case Kind::kTalk:
      return "talk";
    case Kind::kJunk:
      return "junk";
  }
  return "";
}

std::string Parsed::Display() const {
  if (Artist.empty()) return Title;
  return Artist + " \u2014 " + Title;
}

std::string Clean(std::string_view s) {
  std::string valid;
  for (auto [r, w] : utf8::Runes(s)) {
    // A decoding error has width 1, while a U+FFFD really present in the text takes three bytes
    // and is dropped in the second loop.
    if (r == utf8::kRuneError && w == 1) continue;
    utf8::AppendRune(valid, r);
  }
  std::string nfc = unicode::NFC(valid);
  std::string kept;
  for (auto [r, w] : utf8::Runes(nfc)) {
    // Tested before the category, because tab and newline are Cc and would be dropped, joining the
    // words around them.
    if (unicode::IsWhiteSpace(r)) {
      kept.push_back(' ');
      continue;
    }
    std::string_view cat = unicode::GeneralCategory(r);
    if (cat == "Cc" || cat == "Cf" || cat == "Co" || cat == "Cs" || r == utf8::kRuneError) continue;
    utf8::AppendRune(kept, r);
  }
  return Fields(kept);
}

std::string IdentityKey(std::string_view artist, std::string_view title) {
  return Fold(artist) + '\x1F' + Fold(title);
}

std::string MatchKey(std::string_view s) {
  std::string t = unicode::NFC(s);
  // The bracketed parts must go while the brackets are still there; the loop below turns brackets
  // into blanks.
  t = Version().ReplaceAllLiteral(t, " ");
  t = Feature().ReplaceAllLiteral(t, " ");
  t = unicode::NFD(unicode::SimpleLower(t));
  std::string out;
  for (auto [r, w] : utf8::Runes(t)) {
    std::string_view cat = unicode::GeneralCategory(r);
    // NFD has split é into e and a mark. The mark is skipped, not made a blank, which would turn
    // "brûlée" into "bru le e".
    if (cat == "Mn") continue;
    if (unicode::IsLetter(r) || cat == "Nd") {
      utf8::AppendRune(out, r);
    } else {
      out.push_back(' ');
    }
  }
  return Fields(out);
}

double Similarity(std::string_view a, std::string_view b) {
  std::string ka = MatchKey(a), kb = MatchKey(b);
  if (ka.empty() || kb.empty()) return 0;
  if (ka == kb) return 1;
  auto holds = [](const std::string& big, const std::string& small) {
    // The added blanks demand whole words: "the beatles" holds "beatles" but not "beat".
    return big.starts_with(small + " ") || big.ends_with(" " + small) ||
           big.find(" " + small + " ") != std::string::npos;
  };
  if (holds(ka, kb) || holds(kb, ka)) return 0.9;
  auto bigrams = [](const std::string& k) {
    std::map<std::pair<char32_t, char32_t>, int> m;
    int n = 0;
    char32_t prev = 0;
    bool first = true;
    for (auto [r, w] : utf8::Runes(k)) {
      if (!first) {
        ++m[{prev, r}];
        ++n;
      }
      prev = r;
      first = false;
    }
    return std::make_pair(m, n);
  };
  auto [ma, na] = bigrams(ka);
  auto [mb, nb] = bigrams(kb);
  // A key of one code point has no pairs; two such keys would divide 0 by 0.
  if (na == 0 || nb == 0) return 0;
  int shared = 0;
  for (const auto& [pair, count] : ma) {
    auto it = mb.find(pair);
    // A repeated pair counts as often as both keys have it: "aaaa" and "aa" share one of 3 + 1
    // pairs, which gives 0.5.
    if (it != mb.end()) shared += std::min(count, it->second);
  }
  return 2.0 * shared / double(na + nb);
}

Parsed Parse(std::string_view raw, std::string_view station) {
  std::string s = Clean(raw);
  if (s.empty() || TrimRunes(s, kDashesUnderscore).empty()) {
    return Parsed{std::string(raw), "", "", Kind::kEmpty, 0};
  }
  // TrimRunes returns a view into `s`, so the result is copied to a new string before `s` is
  // replaced.
  s = std::string(TrimRunes(s, kDashes));
  if (s.starts_with("<") || ContainsFold(s, "<?xml") || ContainsFold(s, "<!doctype") ||
      ContainsFold(s, "<![cdata[")) {
    auto c = internal::ParseXML(s);
    // Text taken for XML or JSON does not go on to the later forms: a failed parse is junk, so
    // broken markup is not shown as a title.
    return c ? FromFields(raw, *c, station) : Junk(raw);
  }
  if (internal::LooksJSON(s)) {
    auto c = internal::ParseJSON(s);
    return c ? FromFields(raw, *c, station) : Junk(raw);
  }
  if (IsJunk(s, station)) return Junk(raw);
  if (auto c = internal::ParseKV(s)) return FromFields(raw, *c, station);
  // Tested before the split, so a talk word in either half makes the whole line talk.
  if (IsTalk(s)) return {std::string(raw), "", Truncate(s), Kind::kTalk, 0.5};
  Split sp = SplitTitle(s);
  if (sp.count > 0 && !sp.left.empty() && !sp.right.empty()) {
    size_t runes = utf8::RuneCount(s);
    if (runes > 400 || (sp.count >= 2 && runes > 120)) {
      return {std::string(raw), "", Truncate(s), Kind::kText, 0.3};
    }
    // With several separators the right place to cut is uncertain, so confidence drops, but 0.6
    // still satisfies Track::Searchable.
    double conf = sp.count == 1 ? 0.85 : 0.6;
    return {std::string(raw), Truncate(sp.left), Truncate(sp.right), Kind::kTrack, conf};
  }
  std::string_view title = !sp.right.empty() ? sp.right : !sp.left.empty() ? sp.left : s;
  return {std::string(raw), "", Truncate(title), Kind::kText, 0.4};
}

}  // namespace sonavel::metadata::text
