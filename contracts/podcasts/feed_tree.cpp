// Stage one of feed reading: a guarded XML reader that builds a small element
// tree. Expat tokenizes (without its namespace processing); namespaces are
// resolved here so that an undeclared prefix stays as its own namespace
// value, charsets are converted here and expat always reads UTF-8, and every
// bound is enforced while tokens arrive.
#include <expat.h>

#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/unicode/case.h"
#include "base/unicode/codepage.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/podcasts/internal.h"

namespace sonavel::contracts::podcasts::internal {

namespace {

constexpr std::string_view kXMLNamespace = "http://www.w3.org/XML/1998/namespace";

base::Error Refuse(std::string_view code) { return base::Error::Of(FeedError{std::string(code)}); }

bool IsXMLSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsNameStart(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
         static_cast<unsigned char>(c) >= 0x80;
}

struct ParserFree {
  void operator()(XML_Parser p) const noexcept { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// An XML declaration at the start of a document: its encoding label, if it
// names one, and the length of the declaration.
struct Declaration {
  std::optional<std::string> encoding;
  size_t size = 0;
};

std::optional<Declaration> ReadDeclaration(std::string_view doc) {
  if (!doc.starts_with("<?xml") || doc.size() < 6 ||
      !(IsXMLSpace(doc[5]) || doc.substr(5).starts_with("?>"))) {
    return std::nullopt;
  }
  size_t close = doc.find("?>");
  if (close == std::string_view::npos) return std::nullopt;
  Declaration d{std::nullopt, close + 2};
  std::string_view decl = doc.substr(0, close);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return d;
  size_t i = at + 8;
  while (i < decl.size() && IsXMLSpace(decl[i])) ++i;
  if (i >= decl.size() || decl[i] != '=') return d;
  ++i;
  while (i < decl.size() && IsXMLSpace(decl[i])) ++i;
  if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return d;
  size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos) return d;
  d.encoding = std::string(decl.substr(i + 1, end - i - 1));
  return d;
}

// The tree builder behind expat's callbacks.
class TreeReader {
 public:
  explicit TreeReader(XML_Parser p) : parser_(p) {}

  static void XMLCALL OnStart(void* self, const XML_Char* name, const XML_Char** atts) {
    static_cast<TreeReader*>(self)->Start(name, atts);
  }
  static void XMLCALL OnEnd(void* self, const XML_Char*) { static_cast<TreeReader*>(self)->End(); }
  static void XMLCALL OnText(void* self, const XML_Char* s, int len) {
    static_cast<TreeReader*>(self)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void XMLCALL OnDoctype(void* self, const XML_Char* name, const XML_Char*, const XML_Char*,
                                int) {
    static_cast<TreeReader*>(self)->Doctype(name);
  }

  // The tree, or the refusal. A tokenizer error and an end of input before
  // the root closed are judged alike.
  base::Result<xnode> Finish() {
    if (failure_) return Refuse(*failure_);
    if (done_) return std::move(root_);
    return Refuse(rootOpen_ ? kFeedParse : kFeedNotAFeed);
  }

 private:
  // Expat may still deliver a callback or two after being stopped.
  bool Stopped() const { return failure_ || done_; }

  void Fail(std::string_view code) {
    if (!failure_) failure_ = std::string(code);
    XML_StopParser(parser_, XML_FALSE);
  }

  // A qualified name split at its one colon; names with none, or with more
  // than one, or an empty side, are all local.
  static std::pair<std::string_view, std::string_view> Split(std::string_view qname) {
    size_t colon = qname.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == qname.size() ||
        qname.find(':', colon + 1) != std::string_view::npos) {
      return {"", qname};
    }
    return {qname.substr(0, colon), qname.substr(colon + 1)};
  }

  std::string Resolve(std::string_view prefix, bool element) const {
    if (prefix.empty()) {
      if (!element) return "";
      auto it = bindings_.find("");
      return it == bindings_.end() ? "" : it->second;
    }
    if (prefix == "xmlns") return "xmlns";
    if (prefix == "xml") return std::string(kXMLNamespace);
    auto it = bindings_.find(std::string(prefix));
    return it == bindings_.end() ? std::string(prefix) : it->second;
  }

  struct Saved {
    std::string prefix;
    std::optional<std::string> before;
  };

  void Bind(std::string prefix, std::string uri, std::vector<Saved>& scope) {
    auto it = bindings_.find(prefix);
    scope.push_back(Saved{
        prefix, it == bindings_.end() ? std::nullopt : std::optional<std::string>(it->second)});
    bindings_[std::move(prefix)] = std::move(uri);
  }

  void Start(const XML_Char* qname, const XML_Char** atts) {
    if (Stopped()) return;
    if (++elements_ > kMaxElements) return Fail(kFeedParse);
    size_t n = 0;
    while (atts[2 * n]) ++n;
    if (n > kMaxAttributes) return Fail(kFeedParse);
    std::vector<Saved> scope;
    for (size_t i = 0; i < n; ++i) {
      std::string_view a = atts[2 * i];
      if (a == "xmlns") Bind("", atts[2 * i + 1], scope);
      if (a.starts_with("xmlns:") && a.size() > 6)
        Bind(std::string(a.substr(6)), atts[2 * i + 1], scope);
    }
    scopes_.push_back(std::move(scope));
    xnode node;
    auto [prefix, local] = Split(qname);
    std::string ns = Resolve(prefix, true);
    if (!rootOpen_ && local == "rss" && nsClass(ns) == "?") rootNS_ = ns;
    node.ns = rootNS_ && ns == *rootNS_ ? "" : nsClass(ns);
    node.name = std::string(local);
    for (size_t i = 0; i < n; ++i) {
      auto [ap, al] = Split(atts[2 * i]);
      node.attrs.push_back(xattr{Resolve(ap, false), std::string(al), atts[2 * i + 1]});
    }
    if (!rootOpen_) {
      if (!node.ns.empty() || node.name != "rss") return Fail(kFeedNotAFeed);
      rootOpen_ = true;
      root_ = std::move(node);
      stack_.push_back(&root_);
    } else {
      stack_.back()->kids.push_back(std::move(node));
      stack_.push_back(&stack_.back()->kids.back());
    }
    if (stack_.size() > kMaxNesting) return Fail(kFeedParse);
  }

  void End() {
    if (Stopped()) return;
    stack_.pop_back();
    for (Saved& s : scopes_.back()) {
      if (s.before) {
        bindings_[s.prefix] = std::move(*s.before);
      } else {
        bindings_.erase(s.prefix);
      }
    }
    scopes_.pop_back();
    if (stack_.empty()) {
      // What follows the root's end tag is never read.
      done_ = true;
      XML_StopParser(parser_, XML_FALSE);
    }
  }

  void Text(std::string_view s) {
    if (Stopped()) return;
    if (stack_.empty()) {
      for (char c : s) {
        if (!IsXMLSpace(c)) return Fail(kFeedNotAFeed);
      }
      return;
    }
    std::string& text = stack_.back()->text;
    if (text.size() + s.size() > kMaxElementText) return Fail(kFeedParse);
    text.append(s);
  }

  void Doctype(const XML_Char* name) {
    if (Stopped()) return;
    if (rootOpen_) return Fail(kFeedParse);
    Fail(isHTMLDoctype(std::string("DOCTYPE ") + name) ? kFeedNotAFeed : kFeedParse);
  }

  XML_Parser parser_;
  xnode root_;
  std::vector<xnode*> stack_;  // open elements, root first
  std::map<std::string, std::string> bindings_;
  std::vector<std::vector<Saved>> scopes_;
  std::optional<std::string> rootNS_;
  size_t elements_ = 0;
  bool rootOpen_ = false;
  bool done_ = false;
  std::optional<std::string> failure_;
};

// The end of a comment ("<!--" at `at`) just after its "-->": a comment
// ends at its first "--", which must be followed by ">". Nothing for a
// comment that never ends or holds a "--" of its own.
std::optional<size_t> CommentEnd(std::string_view doc, size_t at) {
  const size_t dashes = doc.find("--", at + 4);
  if (dashes == std::string_view::npos || dashes + 2 >= doc.size() || doc[dashes + 2] != '>') {
    return std::nullopt;
  }
  return dashes + 3;
}

// The end of a markup declaration ("<!" at `at`, neither a comment nor a
// CDATA section) just after its closing ">": quoted text and nested brackets
// do not close it, comments inside are skipped. Nothing when it never closes.
std::optional<size_t> DeclarationEnd(std::string_view doc, size_t at) {
  char quote = 0;
  int depth = 0;
  for (size_t i = at + 2; i < doc.size(); ++i) {
    const char c = doc[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (doc.substr(i).starts_with("<!--")) {
      auto end = CommentEnd(doc, i);
      if (!end) return std::nullopt;
      i = *end - 1;
    } else if (c == '<') {
      ++depth;
    } else if (c == '>') {
      if (depth == 0) return i + 1;
      --depth;
    }
  }
  return std::nullopt;
}

// The refusal for a markup declaration ahead of the root element, in any
// letter case ("<!doctype rss>", "<!ENTITY ...>"): HTML pages are not feeds,
// every other declaration makes a feed unreadable. Expat itself knows only
// the upper-case DOCTYPE and calls any other one a syntax error. Comments,
// processing instructions and white space before it are passed over; what
// else stands first is left to expat.
std::optional<std::string_view> DeclarationBeforeRoot(std::string_view doc) {
  size_t i = 0;
  while (i < doc.size()) {
    if (IsXMLSpace(doc[i])) {
      ++i;
      continue;
    }
    const std::string_view rest = doc.substr(i);
    if (rest.starts_with("<?")) {
      // A processing instruction names its target first.
      const size_t close = doc.find("?>", i + 2);
      if (close == std::string_view::npos || rest.size() < 3 || !IsNameStart(rest[2])) {
        return std::nullopt;
      }
      i = close + 2;
    } else if (rest.starts_with("<!--")) {
      auto end = CommentEnd(doc, i);
      if (!end) return std::nullopt;
      i = *end;
    } else if (rest.starts_with("<!") && !rest.starts_with("<!-") && !rest.starts_with("<![")) {
      auto end = DeclarationEnd(doc, i);
      if (!end) return std::nullopt;  // unterminated: the tokenizer's error
      const std::string_view body = doc.substr(i + 2, *end - 1 - (i + 2));
      return isHTMLDoctype(body) ? kFeedNotAFeed : kFeedParse;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

}  // namespace

const xnode* xnode::Child(std::string_view cls, std::string_view n) const {
  for (const xnode& k : kids) {
    if (k.ns == cls && k.name == n) return &k;
  }
  return nullptr;
}

std::string_view xnode::Attr(std::string_view n) const {
  for (const xattr& a : attrs) {
    if (a.ns.empty() && a.name == n) return a.value;
  }
  return {};
}

std::string nsClass(std::string_view ns) {
  std::string v = base::unicode::SimpleLower(ns);
  if (v.empty()) return "";
  if (v == "itunes" || v == "http://www.itunes.com/dtds/podcast-1.0.dtd") return "itunes";
  if (v == "content" || v == "http://purl.org/rss/1.0/modules/content/") return "content";
  if (v == "podcast" || v == "https://podcastindex.org/namespace/1.0" ||
      v == "https://github.com/podcastindex-org/podcast-namespace/blob/main/docs/1.0.md") {
    return "podcast";
  }
  return "?";
}

base::Result<std::string> charsetReader(std::string_view label, std::string_view input) {
  using base::unicode::Codepage;
  std::string l = LowerASCII(base::unicode::TrimWhiteSpace(label));
  std::optional<Codepage> cp;
  if (l == "iso-8859-1" || l == "iso8859-1" || l == "latin1" || l == "l1" || l == "us-ascii" ||
      l == "ascii") {
    std::string out;
    out.reserve(input.size() * 2);
    for (char c : input) base::utf8::AppendRune(out, static_cast<unsigned char>(c));
    return out;
  }
  if (l == "windows-1252" || l == "cp1252") cp = Codepage::kWindows1252;
  if (l == "windows-1251" || l == "cp1251") cp = Codepage::kWindows1251;
  if (l == "koi8-r" || l == "koi8r" || l == "koi8") cp = Codepage::kKOI8R;
  if (l == "iso-8859-5" || l == "iso8859-5" || l == "iso_8859-5" || l == "cyrillic") {
    cp = Codepage::kISO8859_5;
  }
  if (!cp) return base::Error::New("podcasts: unsupported feed charset");
  return base::unicode::DecodeCodepage(*cp, input);
}

bool isHTMLDoctype(std::string_view declaration) {
  std::vector<std::string_view> words;
  std::string_view s = declaration;
  while (words.size() < 2) {
    s = base::unicode::TrimLeftWhiteSpace(s);
    if (s.empty()) break;
    size_t end = 0;
    while (end < s.size()) {
      base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(end));
      if (base::unicode::IsWhiteSpace(d.rune)) break;
      end += d.width;
    }
    words.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return words.size() == 2 && base::unicode::EqualFold(words[0], "DOCTYPE") &&
         base::unicode::EqualFold(words[1], "html");
}

base::Result<xnode> readFeedTree(std::string_view body) {
  if (body.size() > kMaxFeedBytes) return Refuse(kFeedTooLarge);
  if (body.size() > 2 && body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && IsXMLSpace(body.front())) body.remove_prefix(1);
  if (!body.empty() && (body.front() == '{' || body.front() == '[')) return Refuse(kFeedNotAFeed);

  // The declaration is read here and not handed on: expat reads UTF-8 only,
  // every other charset is converted first, and labels it would decode itself
  // (UTF-16) or refuse for their spelling (" Windows-1252 ") are judged here.
  std::string converted;
  if (auto decl = ReadDeclaration(body)) {
    body.remove_prefix(decl->size);
    if (decl->encoding && LowerASCII(*decl->encoding) != "utf-8") {
      auto utf8 = charsetReader(*decl->encoding, body);
      if (!utf8) return Refuse(kFeedParse);
      converted = std::move(*utf8);
      body = converted;
    }
  }
  if (auto code = DeclarationBeforeRoot(body)) return Refuse(*code);
  ParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) return Refuse(kFeedParse);
  TreeReader reader(parser.get());
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), TreeReader::OnStart, TreeReader::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), TreeReader::OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), TreeReader::OnDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // Expat guesses UTF-16 from a byte-order mark or zero bytes at the start
  // of what it reads, and skips a UTF-8 mark there, whatever encoding it was
  // told. A declaration of its own first leaves it nothing to guess from, so
  // such bytes reach it as the bytes of a UTF-8 document (and are refused
  // there) instead of being decoded. A text that opens with "<?xml" (a second
  // declaration) gives it nothing to guess from either.
  static constexpr std::string_view kDeclaration = "<?xml version=\"1.0\"?>";
  bool ok = body.starts_with("<?xml") ||
            XML_Parse(parser.get(), kDeclaration.data(), static_cast<int>(kDeclaration.size()),
                      XML_FALSE) == XML_STATUS_OK;
  if (ok) XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE);
  return reader.Finish();
}

}  // namespace sonavel::contracts::podcasts::internal
