// The documentation declaration, its package-time check and the parser of
// the restricted Markdown dialect.
#include "pluginpkg/docs.h"

#include <algorithm>

#include "base/regex/regex.h"
#include "base/utf8.h"
#include "pluginpkg/decoder.h"

namespace sonavel::pluginpkg {

namespace {

using base::regex::Regex;

// The byte limit is checked before any parsing. The node and link limits are compared once, in
// finish(), after the last line has been accepted.
constexpr size_t kMaxDocBytes = 32768;
constexpr int kMaxNodes = 2000;
constexpr int kMaxLinks = 32;

const Regex& localePattern() {
  // The pattern is compiled on first use and never destroyed, so no destructor runs for it at
  // exit. The other patterns here are held the same way.
  static const Regex& r = *new Regex("^[a-z]{2,3}(-[A-Z][a-z]{3})?(-[A-Z]{2})?$");
  return r;
}

const Regex& embeddedPattern() {
  static const Regex& r = *new Regex(R"(^docs/[a-z]{2,3}(-[A-Z][a-z]{3})?(-[A-Z]{2})?\.md$)");
  return r;
}

const Regex& linkPattern() {
  // Each label has 1 to 63 characters and neither starts nor ends with a hyphen. The last label
  // must start with a letter, which refuses numeric addresses, and no parenthesis is allowed
  // anywhere, so a link in a document can end at the first ")".
  static const Regex& r = *new Regex(
      R"(^https://([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]([a-z0-9-]{0,61}[a-z0-9])?)"
      R"(([/?#][A-Za-z0-9._~%!$&*+,;=:@/?#-]*)?$)");
  return r;
}

bool escapable(char c) {
  return std::string_view("\\`*[]()<>#-.!").find(c) != std::string_view::npos;
}

bool forbiddenDocRune(char32_t r) {
  // Line feed is the one C0 control let through, so a tab or a carriage return refuses the
  // document before the line parser sees it.
  return (r < 0x20 && r != 0x0A) || (r >= 0x7F && r <= 0x9F) || r == 0x061C || r == 0x180E ||
         (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF ||
         (r >= 0xE0000 && r <= 0xE007F);
}

// One map of the declaration: at most 16 locales, "en" among them, values
// matching `value` with 1 to `max` code points.
std::map<std::string, std::string> declMap(dec& d, const Value& v, const Regex& value, size_t max) {
  std::map<std::string, std::string> out;
  const pluginruntime::Object* o = v.Obj();
  // Get("en") is required because ResolveLocale falls back to "en". A map that passes is therefore
  // never empty.
  if (!o || o->Members.size() > 16 || !o->Get("en")) {
    d.raise();
    return out;
  }
  for (const pluginruntime::Member& m : o->Members) {
    // A bad key raises the failure but the walk goes on, so the caller must test d.failed before
    // using the map.
    if (m.Key.size() > 16 || !localePattern().FullMatch(m.Key)) d.raise();
    out[m.Key] = d.strVal(m.Val, &value, 1, max);
  }
  return out;
}

base::Error doc(std::string_view rule) { return fail("document", rule); }

// The text of a heading, bold text or link label: no markup, escapes
// resolved. nullopt when it holds markup.
std::optional<std::string> plainDoc(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Parentheses, "#", "-" and "!" are absent from this list: they stand for themselves here and
    // may be escaped, but need not be.
    if (c == '*' || c == '<' || c == '>' || c == '[' || c == ']' || c == '`') return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= text.size() || !escapable(text[i + 1])) return std::nullopt;
      out += text[++i];
      continue;
    }
    out += c;
  }
  return out;
}

// The position of `what` at or after `from`, skipping every byte that
// follows a backslash; npos when none.
size_t findUnescaped(std::string_view text, size_t from, std::string_view what) {
  // For the label in "[a\]b](...)" the search starts at 1, the backslash at 2 skips the "]" at 3,
  // and the result is 5.
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
      continue;
    }
    if (text.substr(i, what.size()) == what) return i;
  }
  return std::string_view::npos;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 characters lie outside A to Z and pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Marker {
  BlockKind kind;
  std::string_view rest;
};

std::optional<Marker> listMarker(std::string_view text) {
  if (text.starts_with("- ")) return Marker{"bullet", text.substr(2)};
  size_t digits = 0;
  // The scan goes one digit past the longest marker so that "1234. y" counts four digits and stays
  // paragraph text. The number itself is dropped: the block records its kind but not its value.
  while (digits < text.size() && digits < 4 && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits >= 1 && digits <= 3 && text.substr(digits, 2) == ". ") {
    return Marker{"number", text.substr(digits + 2)};
  }
  return std::nullopt;
}

// Builds the blocks line by line. Call line() for the lines in document order, stop at the first
// error, then call finish() once, since it moves the blocks out. Plain lines gather in pending_
// until a blank line, a heading, an item or the end closes the paragraph.
class docParser {
 public:
  base::Result<void> line(std::string_view l);
  base::Result<void> closePara();
  base::Result<Document> finish();

 private:
  base::Result<std::vector<Span>> inlineText(std::string_view text);
  base::Result<void> item(const Marker& m, int depth);
  void append(Block b) {
    nodes_ += 1 + static_cast<int>(b.Spans.size());
    blocks_.push_back(std::move(b));
  }

  std::vector<Block> blocks_;
  // Views into the caller's bytes, which must outlive the parser.
  std::vector<std::string_view> pending_;
  // True directly after an item line. It permits a nested item on the next line and forbids plain
  // text there; a blank line or a heading clears it.
  bool lastWasItem_ = false;
  // One for each block plus one for each of its spans, so an item with plain text counts 2.
  int nodes_ = 0;
  int links_ = 0;
};

base::Result<void> docParser::line(std::string_view l) {
  if (l.empty()) {
    lastWasItem_ = false;
    return closePara();
  }
  // This also refuses a line made of blanks alone, so the search for the first non-blank below
  // always finds one.
  if (l.back() == ' ') return doc("DOC5");
  if (l.front() == '#') {
    // Closing the paragraph first keeps the blocks in document order and lets a heading follow
    // text without a blank line.
    SONAVEL_RETURN_IF_ERROR(closePara());
    const size_t n = l.find_first_not_of('#');
    if (n == std::string_view::npos || n > 3 || l[n] != ' ' || l.size() <= n + 1) {
      return doc("DOC5");
    }
    std::optional<std::string> text = plainDoc(l.substr(n + 1));
    if (!text || text->empty()) return doc("DOC5");
    append({"heading", static_cast<int>(n), 0, {{"text", std::move(*text), ""}}});
    lastWasItem_ = false;
    return base::Ok();
  }
  if (l.front() == ' ') {
    const size_t blanks = l.find_first_not_of(' ');
    std::optional<Marker> m = listMarker(l.substr(blanks));
    if (!m) return doc("DOC5");
    // The marker is tested before the depth, so four blanks before "- b" give DOC6 while four
    // blanks before plain text give DOC5.
    if (blanks >= 4) return doc("DOC6");
    if (blanks == 2 && lastWasItem_) return item(*m, 1);
    return doc("DOC5");
  }
  if (std::optional<Marker> m = listMarker(l)) return item(*m, 0);
  if (lastWasItem_) return doc("DOC5");
  pending_.push_back(l);
  return base::Ok();
}

base::Result<void> docParser::item(const Marker& m, int depth) {
  // An item may follow paragraph text directly, so the text before it must become a block first.
  SONAVEL_RETURN_IF_ERROR(closePara());
  if (m.rest.empty() || m.rest.front() == ' ') return doc("DOC5");
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Span> spans, inlineText(m.rest));
  append({m.kind, 0, depth, std::move(spans)});
  lastWasItem_ = true;
  return base::Ok();
}

base::Result<void> docParser::closePara() {
  if (pending_.empty()) return base::Ok();
  std::string joined;
  for (size_t i = 0; i < pending_.size(); ++i) {
    if (i > 0) joined += ' ';
    joined += pending_[i];
  }
  pending_.clear();
  // Lines are joined before the markup is read, so bold text may run over a line end: "**a"
  // followed by "b**" becomes the bold text "a b".
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Span> spans, inlineText(joined));
  append({"paragraph", 0, 0, std::move(spans)});
  return base::Ok();
}

// Splits text into spans in one pass. Plain characters collect in buf, and flush turns them into a
// text span just before a bold, code or link span is added, which keeps the order and leaves no
// empty text span.
base::Result<std::vector<Span>> docParser::inlineText(std::string_view text) {
  std::vector<Span> spans;
  std::string buf;
  auto flush = [&] {
    if (!buf.empty()) spans.push_back({"text", std::move(buf), ""});
    buf.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '!' && i + 1 < text.size() && text[i + 1] == '[') return doc("DOC5");
    if (c == '*') {
      if (i + 1 >= text.size() || text[i + 1] != '*') return doc("DOC5");
      const size_t close = findUnescaped(text, i + 2, "**");
      if (close == std::string_view::npos) return doc("DOC5");
      std::optional<std::string> bold = plainDoc(text.substr(i + 2, close - i - 2));
      if (!bold || bold->empty()) return doc("DOC5");
      flush();
      spans.push_back({"bold", std::move(*bold), ""});
      // Stops on the second closing star, and the loop's increment steps past it. In
      // "**bold**text" close is 6, i becomes 7 and reading resumes at the "t" at 8.
      i = close + 1;
    } else if (c == '<' || c == '>' || c == ']') {
      return doc("DOC5");
    } else if (c == '[') {
      const size_t close = findUnescaped(text, i + 1, "]");
      if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != '(') {
        return doc("DOC5");
      }
      const size_t paren = text.find(')', close + 2);
      if (paren == std::string_view::npos) return doc("DOC5");
      const std::string_view rawLabel = text.substr(i + 1, close - i - 1);
      std::optional<std::string> label = plainDoc(rawLabel);
      if (!label || label->empty() || label->find("://") != std::string::npos ||
          asciiLower(*label).find("www.") != std::string::npos) {
        return doc("DOC5");
      }
      const std::string_view address = text.substr(close + 2, paren - close - 2);
      if (!CheckLink(address)) return doc("DOC7");
      flush();
      spans.push_back({"link", std::move(*label), std::string(address)});
      ++links_;
      i = paren;
    } else if (c == '\\') {
      if (i + 1 >= text.size() || !escapable(text[i + 1])) return doc("DOC5");
      buf += text[++i];
    } else if (c == '`') {
      // Backslashes do not escape inside code, so the next backtick ends the span whatever stands
      // before it.
      const size_t close = text.find('`', i + 1);
      if (close == std::string_view::npos || close == i + 1) return doc("DOC5");
      flush();
      spans.push_back({"code", std::string(text.substr(i + 1, close - i - 1)), ""});
      i = close;
    } else {
      buf += c;
    }
  }
  flush();
  return spans;
}

base::Result<Document> docParser::finish() {
  SONAVEL_RETURN_IF_ERROR(closePara());
  if (blocks_.empty()) return doc("DOC5");
  // Being the last check, this lets a DOC5 or DOC7 on any line win over an exceeded node or link
  // limit.
  if (nodes_ > kMaxNodes || links_ > kMaxLinks) return doc("DOC6");
  return Document{std::move(blocks_)};
}

}  // namespace

docDecl decodeDocDecl(dec& d, const Value& v) {
  docDecl out;
  const pluginruntime::Object& o = d.object(v, {}, {"embedded", "links"});
  // Covers an empty declaration as well as a value that is not an object, for which object()
  // yields an empty one.
  if (o.Members.empty()) d.raise();
  if (const Value* e = o.Get("embedded")) out.Embedded = declMap(d, *e, embeddedPattern(), 32);
  if (const Value* l = o.Get("links")) out.Links = declMap(d, *l, linkPattern(), 512);
  return out;
}

base::Result<docDecl> manifestDocs(std::string_view manifestBytes) {
  SONAVEL_ASSIGN_OR_RETURN(Value v, parseDoc(manifestBytes));
  const pluginruntime::Object* o = v.Obj();
  if (!o) return fail("schema", "DOC1");
  const Value* decl = o->Get("documentation");
  // A missing member is not a fault of the manifest, so it has an error of its own that callers
  // can tell from DOC1.
  if (!decl) return ErrNoDocumentation;
  dec d;
  docDecl out = decodeDocDecl(d, *decl);
  if (d.failed) return fail("schema", "DOC1");
  return out;
}

// Checks names in both directions, then links, then contents. The order decides which error a
// package with several faults reports.
base::Result<void> checkDocumentation(const docDecl& decl,
                                      const std::map<std::string, std::string>& members) {
  static const std::map<std::string, std::string> kNone;
  const auto& embedded = decl.Embedded ? *decl.Embedded : kNone;
  for (const auto& [locale, member] : embedded) {
    // The pattern admits any locale's file name, so the match with the entry's own key is made
    // here: "ru" naming "docs/en.md" fails even when that member exists.
    if (member != "docs/" + locale + ".md" || !members.contains(member)) {
      return fail("semantic", "DOC2");
    }
  }
  for (const auto& [name, bytes] : members) {
    if (!name.starts_with("docs/")) continue;
    const bool named = std::any_of(embedded.begin(), embedded.end(),
                                   [&](const auto& e) { return e.second == name; });
    if (!named) return fail("semantic", "DOC2");
  }
  if (decl.Links) {
    for (const auto& [locale, link] : *decl.Links) {
      // The declaration's pattern has already matched. CheckLink adds the host length, the single
      // "#" and the percent escapes.
      if (!CheckLink(link)) return fail("semantic", "DOC3");
    }
  }
  for (const auto& [locale, member] : embedded) {
    // at() cannot throw, because the first loop found each declared member.
    SONAVEL_RETURN_IF_ERROR(ParseDocument(members.at(member)));
  }
  return base::Ok();
}

base::Result<Document> ParseDocument(std::string_view bytes) {
  if (bytes.size() > kMaxDocBytes || !base::utf8::Valid(bytes)) return doc("DOC4");
  for (auto [r, w] : base::utf8::Runes(bytes)) {
    if (forbiddenDocRune(r)) return doc("DOC4");
  }
  docParser p;
  size_t start = 0;
  // A final line feed ends the last line without starting an empty one, and empty input skips the
  // loop and fails in finish() for lack of blocks.
  while (start < bytes.size()) {
    size_t nl = bytes.find('\n', start);
    if (nl == std::string_view::npos) nl = bytes.size();
    SONAVEL_RETURN_IF_ERROR(p.line(bytes.substr(start, nl - start)));
    start = nl + 1;
  }
  return p.finish();
}

bool CheckLink(std::string_view address) {
  if (address.empty() || address.size() > 512 || !linkPattern().FullMatch(address)) return false;
  const std::string_view afterScheme = address.substr(8);
  const size_t hostEnd = afterScheme.find_first_of("/?#");
  const std::string_view host = afterScheme.substr(0, hostEnd);
  if (host.size() > 253) return false;
  const std::string_view rest =
      hostEnd == std::string_view::npos ? std::string_view() : afterScheme.substr(hostEnd);
  if (std::count(rest.begin(), rest.end(), '#') > 1) return false;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') continue;
    // An escape cut off by the end of the address gives -1 like a bad digit. "%20" is 32 and
    // passes, "%1f" is 31 and fails.
    const int hi = i + 1 < rest.size() ? hex(rest[i + 1]) : -1;
    const int lo = i + 2 < rest.size() ? hex(rest[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    const int byte = hi * 16 + lo;
    if (byte < 32 || byte == 127) return false;
  }
  return true;
}

std::string ResolveLocale(const std::vector<std::string>& available, std::string_view requested) {
  if (available.empty()) return {};
  std::string req(requested);
  std::replace(req.begin(), req.end(), '_', '-');
  auto has = [&](std::string_view l) {
    return std::find(available.begin(), available.end(), l) != available.end();
  };
  if (has(req)) return req;
  // Cuts at the first hyphen, so "zh_Hant_TW" tries "zh-Hant-TW" and then "zh", but not "zh-Hant".
  if (const size_t dash = req.find('-'); dash != std::string::npos && has(req.substr(0, dash))) {
    return req.substr(0, dash);
  }
  if (has("en")) return "en";
  return *std::min_element(available.begin(), available.end());
}

base::Result<DocView> ReadDocumentation(std::string_view manifestBytes, const ReadMember& read,
                                        std::string_view language) {
  SONAVEL_ASSIGN_OR_RETURN(docDecl decl, manifestDocs(manifestBytes));
  DocView view;
  auto keys = [](const std::map<std::string, std::string>& m) {
    std::vector<std::string> out;
    for (const auto& [k, v] : m) out.push_back(k);
    return out;
  };
  if (decl.Embedded) {
    const std::string locale = ResolveLocale(keys(*decl.Embedded), language);
    // An error from the read or from the parse ends the call, so no view comes back even when a
    // web link is declared.
    SONAVEL_ASSIGN_OR_RETURN(std::string bytes, read(decl.Embedded->at(locale)));
    SONAVEL_ASSIGN_OR_RETURN(Document d, ParseDocument(bytes));
    view.Locale = locale;
    view.Doc = std::move(d);
  }
  if (decl.Links) {
    // The link's locale is chosen apart from the document's. With documents in "en" and "ru" but a
    // link in "en" alone, a request for "ru_RU" shows the Russian document and the English link.
    const std::string locale = ResolveLocale(keys(*decl.Links), language);
    const std::string& link = decl.Links->at(locale);
    // A link that fails is left out instead of failing the view, so the document can still be
    // shown.
    if (CheckLink(link)) {
      view.LinkLocale = locale;
      view.LinkURL = link;
    }
  }
  return view;
}

}  // namespace sonavel::pluginpkg
