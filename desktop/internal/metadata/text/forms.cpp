// The structured forms of stream titles: key=value lists, JSON and XML.
// Each is read within small budgets; anything doubtful gives no candidate.
#include <expat.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/unicode/utf16.h"
#include "base/utf8.h"
#include "metadata/text/forms.h"
#include "metadata/text/text.h"

namespace sonavel::metadata::text::internal {

namespace utf8 = base::utf8;
namespace unicode = base::unicode;

namespace {

// Sizes are in bytes. kMaxValues bounds JSON values and, for XML, elements; kMaxDepth bounds the
// recursion of JSONReader and the stack of open XML elements.
constexpr size_t kMaxKV = 2048;
constexpr int kMaxPairs = 16;
constexpr size_t kMaxDoc = 4096;
constexpr int kMaxValues = 64;
constexpr int kMaxDepth = 8;

bool IsKeyChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Compares whole words and expects them in lower case, as NameWords returns them: "songTitle"
// (song, title) hits kTitleWords, "subtitle" does not.
template <size_t N>
bool AnyIn(const std::vector<std::string>& words, const std::array<std::string_view, N>& set) {
  return std::any_of(words.begin(), words.end(), [&](const std::string& w) {
    return std::find(set.begin(), set.end(), w) != set.end();
  });
}

// Joined forms such as "artistname" are listed because NameWords can't split a name that has no
// case change or punctuation in it.
constexpr std::array<std::string_view, 8> kArtistWords = {
    "artist", "artists", "artistname", "performer", "singer", "interpret", "band", "author"};
constexpr std::array<std::string_view, 7> kTitleWords = {
    "title", "song", "track", "songtitle", "tracktitle", "songname", "trackname"};
// One of these in a key outweighs an artist or title word beside it: "artist_id" and "albumTitle"
// are both skipped by Select.
constexpr std::array<std::string_view, 30> kIgnoredWords = {
    "id",   "guid",    "uuid",    "url",   "uri",      "link",   "href",  "image", "img",  "cover",
    "art",  "artwork", "picture", "thumb", "duration", "length", "time",  "start", "end",  "date",
    "year", "site",    "station", "radio", "channel",  "album",  "label", "genre", "type", "code"};
// Looked up in the path as well as the key, so {"next":{"title":"X"}} doesn't yield X as the
// current title.
constexpr std::array<std::string_view, 7> kNavigationWords = {
    "next", "prev", "previous", "last", "history", "upcoming", "later"};

// ---- JSON ----

// A strict JSON reader that counts what it reads and collects the strings.
class JSONReader {
 public:
  explicit JSONReader(std::string_view s) : s_(s) {}

  // Succeeds only if a single value spans the whole input, apart from white space around it. After
  // a failure `out` may hold the fields read so far, so the caller must discard it.
  bool Read(std::vector<Field>& out) {
    out_ = &out;
    SkipSpace();
    if (!Value({}, {}, 0)) return false;
    SkipSpace();
    return i_ == s_.size();
  }

 private:
  void SkipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  // Containers count like scalars, but member names don't: {"a":[1,2]} uses 4 of the budget.
  bool Count() { return ++values_ <= kMaxValues; }

  // Expects i_ at the value's first character. `path` holds the name words of the enclosing
  // objects and `key` those of the nearest member name. Only strings become fields; other scalars
  // are checked and dropped.
  bool Value(const std::vector<std::string>& path, const std::vector<std::string>& key, int depth) {
    if (!Count() || i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{' || c == '[') {
      // The root has depth 0, so eight nested containers pass and a ninth is refused before
      // recursing further.
      if (depth >= kMaxDepth) return false;
      return c == '{' ? Object(path, key, depth) : Array(path, key, depth);
    }
    if (c == '"') {
      std::string v;
      if (!String(v)) return false;
      out_->push_back({path, key, std::move(v)});
      return true;
    }
    // Only the prefix is tested. In "truex" the x is left over and fails in the caller, which
    // wants a comma, a closing bracket or the end.
    if (s_.substr(i_).starts_with("true")) return (i_ += 4), true;
    if (s_.substr(i_).starts_with("false")) return (i_ += 5), true;
    if (s_.substr(i_).starts_with("null")) return (i_ += 4), true;
    return Number();
  }

  // `path` is a copy because it grows here: in {"now":{"title":"X"}} the inner object turns path
  // [] and key [now] into path [now], and X is stored under key [title].
  bool Object(std::vector<std::string> path, const std::vector<std::string>& key, int depth) {
    // Members below take this object's own name into their path.
    path.insert(path.end(), key.begin(), key.end());
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
    for (;;) {
      SkipSpace();
      std::string name;
      if (i_ >= s_.size() || s_[i_] != '"' || !String(name)) return false;
      SkipSpace();
      if (i_ >= s_.size() || s_[i_++] != ':') return false;
      SkipSpace();
      if (!Value(path, NameWords(name), depth + 1)) return false;
      SkipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') return ++i_, true;
      // After a comma the loop demands another quoted name, so {"a":1,} fails.
      if (s_[i_++] != ',') return false;
    }
  }

  // Elements inherit the array's key: {"title":["A","B"]} gives two fields keyed [title], of which
  // Select takes the first usable one.
  bool Array(const std::vector<std::string>& path, const std::vector<std::string>& key, int depth) {
    ++i_;
    SkipSpace();
    if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
    for (;;) {
      SkipSpace();
      if (!Value(path, key, depth + 1)) return false;
      SkipSpace();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == ']') return ++i_, true;
      if (s_[i_++] != ',') return false;
    }
  }

  // May leave i_ partway through the digits on failure; the caller either gives up or restores it.
  bool Hex4(uint32_t& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      int d = std::isdigit(static_cast<unsigned char>(c))    ? c - '0'
              : std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                             : -1;
      if (d < 0) return false;
      v = v << 4 | uint32_t(d);
    }
    return true;
  }

  // Starts on the opening quote and ends just past the closing one. Raw control characters are
  // refused, as JSON requires them to be escaped.
  bool String(std::string& out) {
    ++i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') {
        out.push_back(char(c));
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '\\':
          out.push_back('\\');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          uint32_t u;
          if (!Hex4(u)) return false;
          if (unicode::IsHighSurrogate(u) && s_.substr(i_).starts_with("\\u")) {
            size_t save = i_;
            i_ += 2;
            uint32_t lo;
            if (Hex4(lo) && unicode::IsLowSurrogate(lo)) {
              utf8::AppendRune(out, unicode::DecodeSurrogatePair(u, lo));
              break;
            }
            // The second escape was no low surrogate, so it is read again on its own by the main
            // loop, while the unpaired high one becomes kRuneError.
            i_ = save;
          }
          utf8::AppendRune(out, unicode::IsSurrogate(u) ? utf8::kRuneError : u);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  // Also the fallback for any unknown character, which fails for want of a digit. After a leading
  // 0 no further digits are taken, so in "01" the 1 is left for the caller to refuse.
  bool Number() {
    size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    auto digits = [&] {
      size_t d = i_;
      while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) ++i_;
      return i_ - d;
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      return false;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (digits() == 0) return false;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) return false;
    }
    return i_ > start;
  }

  // A view, so the text must outlive the reader. i_ is a byte offset into it and only moves back
  // to retry a surrogate escape.
  std::string_view s_;
  size_t i_ = 0;
  int values_ = 0;
  std::vector<Field>* out_ = nullptr;
};

// ---- XML ----

struct XMLState {
  // Borrowed from ParseXML, so that Reject can stop the parse from inside a callback.
  XML_Parser parser = nullptr;
  bool rejected = false;
  bool sawToken = false;
  int started = 0;
  struct Open {
    // Name words of the element, kept until its end tag, since they serve as path for its
    // descendants and as key for its own text.
    std::vector<std::string> words;
    bool hasChild = false;
    std::string text;
  };
  std::vector<Open> open;
  std::vector<Field> fields;

  // Expat may still deliver a callback or two after the stop, such as the end of an empty element,
  // so handlers must cope with being called once more.
  void Reject() {
    rejected = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Drops a namespace prefix: "x:title" is treated as "title".
std::string_view Local(const char* name) {
  std::string_view n(name);
  size_t colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Attributes are stored with the element's own name in their path: <track title="X"/> gives path
// [track], key [title], value X.
void XMLCALL OnStart(void* ud, const XML_Char* name, const XML_Char** attrs) {
  auto* st = static_cast<XMLState*>(ud);
  st->sawToken = true;
  // Tested before the push, so `open` never holds more than kMaxDepth elements.
  if (++st->started > kMaxValues || st->open.size() >= size_t(kMaxDepth)) return st->Reject();
  if (!st->open.empty()) st->open.back().hasChild = true;
  XMLState::Open o{NameWords(Local(name)), false, ""};
  std::vector<std::string> path;
  for (const auto& e : st->open) path.insert(path.end(), e.words.begin(), e.words.end());
  std::vector<std::string> withOwn = path;
  withOwn.insert(withOwn.end(), o.words.begin(), o.words.end());
  for (const XML_Char** a = attrs; *a != nullptr; a += 2) {
    st->fields.push_back({withOwn, NameWords(Local(a[0])), a[1]});
  }
  st->open.push_back(std::move(o));
}

// Only a leaf yields its text, under its own name as key. Text mixed with children is dropped:
// <title>A<b>B</b></title> gives just B, with path [title] and key [b].
void XMLCALL OnEnd(void* ud, const XML_Char*) {
  auto* st = static_cast<XMLState*>(ud);
  if (st->open.empty()) return st->Reject();
  XMLState::Open o = std::move(st->open.back());
  st->open.pop_back();
  if (o.hasChild) return;
  std::vector<std::string> path;
  for (const auto& e : st->open) path.insert(path.end(), e.words.begin(), e.words.end());
  st->fields.push_back({std::move(path), std::move(o.words), std::move(o.text)});
}

// `s` is not null-terminated, and expat may deliver one run of text in several calls (around an
// entity such as &amp;, for example), so the pieces are appended.
void XMLCALL OnText(void* ud, const XML_Char* s, int len) {
  auto* st = static_cast<XMLState*>(ud);
  if (st->open.empty()) {
    // Text beside the root: only white space is allowed there.
    for (int i = 0; i < len; ++i) {
      if (s[i] != ' ' && s[i] != '\t' && s[i] != '\r' && s[i] != '\n') return st->Reject();
    }
    return;
  }
  st->open.back().text.append(s, size_t(len));
}

void XMLCALL OnPI(void* ud, const XML_Char*, const XML_Char*) {
  static_cast<XMLState*>(ud)->Reject();
}

// Refusing the document type at its start keeps a document from defining entities of its own for
// later expansion.
void XMLCALL OnDoctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<XMLState*>(ud)->Reject();
}

// `encoding` is null when the declaration names none. Other encodings are refused because ParseXML
// fixes the parser to UTF-8, which overrides the declaration.
void XMLCALL OnDecl(void* ud, const XML_Char*, const XML_Char* encoding, int) {
  auto* st = static_cast<XMLState*>(ud);
  if (encoding != nullptr && Lower(encoding) != "utf-8") st->Reject();
}

void XMLCALL OnEntityDecl(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                          const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<XMLState*>(ud)->Reject();
}

}  // namespace

// Splits at anything but letters and digits, and at case changes: "nowPlaying_songTitle" gives
// now, playing, song, title. A digit doesn't start a word, so "title2" stays whole and matches no
// title word.
std::vector<std::string> NameWords(std::string_view name) {
  std::u32string runes;
  for (auto [r, w] : utf8::Runes(name)) runes.push_back(r);
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(unicode::SimpleLower(cur));
    cur.clear();
  };
  for (size_t i = 0; i < runes.size(); ++i) {
    char32_t r = runes[i];
    bool alnum = unicode::IsLetter(r) || unicode::IsDigit(r);
    if (!alnum) {
      flush();
      continue;
    }
    // A non-empty `cur` means the rune before this one was appended to it, so i - 1 is in range.
    if (!cur.empty() && unicode::IsUpper(r)) {
      char32_t prev = runes[i - 1];
      bool nextLower = i + 1 < runes.size() && unicode::IsLower(runes[i + 1]);
      // The last condition ends an acronym before its final capital when a lower-case letter
      // follows: "URLTitle" gives url and title, while "URL" stays together.
      if (unicode::IsLower(prev) || unicode::IsDigit(prev) ||
          (unicode::IsUpper(prev) && nextLower)) {
        flush();
      }
    }
    utf8::AppendRune(cur, r);
  }
  flush();
  return out;
}

// Picks the first usable artist and the first usable title in document order; they may come from
// different objects or elements. A title is required, an artist is not.
std::optional<Candidates> Select(const std::vector<Field>& fields) {
  std::optional<std::string> artist, title;
  for (const Field& f : fields) {
    if (AnyIn(f.path, kNavigationWords) || AnyIn(f.key, kNavigationWords)) continue;
    if (AnyIn(f.key, kIgnoredWords)) continue;
    std::string v = Clean(f.value);
    // Leftover markup and bare numbers such as "12345" don't count as text. Skipping them leaves
    // the slot free for a later field.
    if (v.empty() || v.find_first_of("<>") != std::string::npos ||
        std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    // Artist words are tested first, so "trackArtist", which holds a word from both sets, is an
    // artist.
    if (AnyIn(f.key, kArtistWords)) {
      if (!artist) artist = v;
    } else if (AnyIn(f.key, kTitleWords)) {
      if (!title) title = v;
    }
  }
  if (!title) return std::nullopt;
  return Candidates{artist.value_or(""), *title};
}

// Reads comma-separated key=value pairs, with values bare or in either kind of quotes: title="A,
// B",artist=C gives title "A, B" and artist "C". Unlike Select, it compares keys whole, without
// splitting them into words.
std::optional<Candidates> ParseKV(std::string_view s) {
  if (s.size() > kMaxKV) return std::nullopt;
  Candidates c;
  int pairs = 0;
  size_t i = 0;
  auto skipBlanks = [&] {
    while (i < s.size() && s[i] == ' ') ++i;
  };
  // Ends the list with what has been found so far, which counts only if there is a title.
  auto done = [&]() -> std::optional<Candidates> {
    if (c.title.empty()) return std::nullopt;
    return c;
  };
  for (;;) {
    skipBlanks();
    if (i >= s.size()) return done();
    size_t k = i;
    while (k < s.size() && IsKeyChar(s[k])) ++k;
    if (k == i || k >= s.size() || s[k] != '=') {
      // Not a key: the end of a list whose last word trails it, or no list.
      bool trailingWord = k > i && k == s.size();
      return pairs > 0 && trailingWord ? done() : std::nullopt;
    }
    if (++pairs > kMaxPairs) return std::nullopt;
    std::string key = Lower(s.substr(i, k - i));
    i = k + 1;
    std::string value;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      char q = s[i++];
      bool closed = false;
      while (i < s.size()) {
        char ch = s[i++];
        // A backslash makes the next character literal, so \" doesn't close the value and \n gives
        // a plain n.
        if (ch == '\\' && i < s.size()) {
          value.push_back(s[i++]);
        } else if (ch == q) {
          closed = true;
          break;
        } else {
          value.push_back(ch);
        }
      }
      // The cut-off value is dropped but earlier pairs stand: title="A",artist="B gives title "A"
      // and no artist.
      if (!closed) return done();
    } else {
      // A bare value runs to the next comma, so it may hold spaces, quotes and equals signs.
      size_t comma = s.find(',', i);
      if (comma == std::string_view::npos) comma = s.size();
      value = std::string(s.substr(i, comma - i));
      i = comma;
    }
    value = std::string(unicode::TrimWhiteSpace(value));
    // The first non-empty value wins; an empty title= leaves room for a later song=.
    if ((key == "title" || key == "song" || key == "songtitle") && c.title.empty()) c.title = value;
    if (key == "artist" && c.artist.empty()) c.artist = value;
    skipBlanks();
    if (i >= s.size()) return done();
    // Text between a closing quote and the next comma voids the whole list, including pairs
    // already read.
    if (s[i] != ',') return std::nullopt;
    ++i;
  }
}

// A cheap look at the first character after the bracket, with no check of the rest. It keeps a
// title such as "[Live] Song" from being taken for JSON; an array that starts with a number is
// turned down too.
bool LooksJSON(std::string_view s) {
  if (s.empty() || (s[0] != '{' && s[0] != '[')) return false;
  size_t i = 1;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  if (s[0] == '{') return c == '"' || c == '}';
  return c == '{' || c == '[' || c == '"' || c == ']';
}

std::optional<Candidates> ParseJSON(std::string_view s) {
  if (s.size() > kMaxDoc) return std::nullopt;
  std::vector<Field> fields;
  // A rejection ("text: json rejected") gives no candidates.
  if (!JSONReader(s).Read(fields)) return std::nullopt;
  return Select(fields);
}

std::optional<Candidates> ParseXML(std::string_view s) {
  if (s.size() > kMaxDoc) return std::nullopt;
  // Frees the parser on every return path.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, decltype(&XML_ParserFree)> p(
      XML_ParserCreate("UTF-8"), &XML_ParserFree);
  if (!p) return std::nullopt;
  XMLState st;
  st.parser = p.get();
  // Handlers get &st as their first argument, so `st` must stay in place until XML_Parse returns.
  XML_SetUserData(p.get(), &st);
  XML_SetElementHandler(p.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(p.get(), OnText);
  XML_SetProcessingInstructionHandler(p.get(), OnPI);
  XML_SetStartDoctypeDeclHandler(p.get(), OnDoctype);
  XML_SetXmlDeclHandler(p.get(), OnDecl);
  XML_SetEntityDeclHandler(p.get(), OnEntityDecl);
  XML_SetParamEntityParsing(p.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The size limit above keeps the cast to int in range. XML_TRUE marks the input as complete, so
  // an unclosed root is an error instead of a wait for more.
  XML_Status status = XML_Parse(p.get(), s.data(), int(s.size()), XML_TRUE);
  // A rejection ("text: markup rejected") gives no candidates.
  if (status != XML_STATUS_OK || st.rejected || !st.open.empty() || st.started == 0) {
    return std::nullopt;
  }
  return Select(st.fields);
}

}  // namespace sonavel::metadata::text::internal
