/*
 * Turns a playlist document into start, end and character-data tokens by consuming a view, doc_,
 * from the front. Next chooses between plain text and markup; Markup hands tags to StartTag and
 * EndTag and swallows comments and declarations, so Next loops until something yields a token.
 * doc_ views the caller's bytes until Declaration converts the rest of the document into decoded_
 * and points doc_ there. open_ and openAt_ change together and tell Next whether input ended with
 * elements still open. The first failure is kept in err_ and comes back from each later call of
 * Next.
 */
#include "streamio/playlist/xmltok.h"

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "base/unicode/codepage.h"
#include "base/utf8.h"

namespace sonavel::streamio::playlist {

namespace {

// Bytes from 0x80 up count as name bytes, so a multi-byte UTF-8 name passes whole without being
// decoded. The cast is needed because std::isalnum is undefined for a negative char.
bool IsNameByte(char c) {
  auto u = static_cast<unsigned char>(c);
  return std::isalnum(u) != 0 || c == '_' || c == ':' || c == '.' || c == '-' || u >= 0x80;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts a single prefix, so "asx:ref" gives "ref"; ":ref", "ref:" and "a:b:c" have no clear local
// part and come back whole.
std::string LocalName(std::string_view n) {
  size_t colon = n.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == n.size() ||
      n.find(':', colon + 1) != std::string_view::npos) {
    return std::string(n);
  }
  return std::string(n.substr(colon + 1));
}

// Appends the character reference or entity at the start of `s` (just after
// "&") and returns the bytes it used, or 0 when it is none we know: the
// caller then keeps the "&" as text.
size_t Entity(std::string_view s, std::string& out) {
  // The search covers 32 bytes at most, so a text full of bare "&" costs a bounded look-ahead for
  // each one.
  size_t semi = s.substr(0, 32).find(';');
  if (semi == std::string_view::npos) return 0;
  std::string_view name = s.substr(0, semi);
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
  for (auto [n, c] : kNamed) {
    if (name == n) {
      out.push_back(c);
      return semi + 1;
    }
  }
  if (name.size() < 2 || name[0] != '#') return 0;
  bool hex = name[1] == 'x';
  std::string_view digits = name.substr(hex ? 2 : 1);
  // Eight digits bound the value to ffffffff in hex or 99999999 in decimal, so v cannot overflow
  // its 32 bits. For "#x41" the loop gives 4 * 16 + 1 = 65, an "A".
  if (digits.empty() || digits.size() > 8) return 0;
  uint32_t v = 0;
  for (char c : digits) {
    int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : hex && std::isxdigit(static_cast<unsigned char>(c))
                ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                : -1;
    if (d < 0) return 0;
    v = v * (hex ? 16 : 10) + uint32_t(d);
  }
  if (v == 0 || !base::utf8::ValidRune(v)) return 0;
  base::utf8::AppendRune(out, v);
  return semi + 1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      if (size_t n = Entity(s.substr(i + 1), out)) {
        // n counts from after the "&", and the loop's own step adds one more: in "&lt;x" n is 3,
        // so i goes from 0 to 3 and then to 4, the "x".
        i += n;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The value of the pseudo-attribute `name` in an XML declaration's body.
std::optional<std::string_view> PseudoAttr(std::string_view body, std::string_view name) {
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    // The name has to begin the body or follow white space, so a longer name that merely ends in
    // it is passed over and the search goes on.
    if (at > 0 && !IsSpace(body[at - 1])) continue;
    std::string_view rest = body.substr(at + name.size());
    while (!rest.empty() && IsSpace(rest[0])) rest.remove_prefix(1);
    if (rest.empty() || rest[0] != '=') continue;
    rest.remove_prefix(1);
    while (!rest.empty() && IsSpace(rest[0])) rest.remove_prefix(1);
    if (rest.empty() || (rest[0] != '"' && rest[0] != '\'')) return std::nullopt;
    size_t end = rest.find(rest[0], 1);
    if (end == std::string_view::npos) return std::nullopt;
    return rest.substr(1, end - 1);
  }
  return std::nullopt;
}

}  // namespace

XMLTokenizer::XMLTokenizer(std::string_view doc) : doc_(doc) {
  // Hand-written files put a line or a few spaces before the declaration.
  std::string_view lead = doc_.starts_with("\xEF\xBB\xBF") ? doc_.substr(3) : doc_;
  size_t n = 0;
  while (n < lead.size() && IsSpace(lead[n])) ++n;
  // doc_ still holds the byte-order mark and white space; Next returns them as character data,
  // which leaves doc_ exactly at start_ if a "<" stands there.
  start_ = lead.data() + n;
}

base::Error XMLTokenizer::Fail(std::string_view what) {
  err_ = base::Error::New("xml: " + std::string(what));
  return err_;
}

void XMLTokenizer::SkipSpace() {
  while (!doc_.empty() && IsSpace(doc_[0])) doc_.remove_prefix(1);
}

// Consumes nothing and returns an empty view when no name byte comes first; StartTag and EndTag
// treat that as malformed input.
std::string_view XMLTokenizer::Name() {
  size_t n = 0;
  while (n < doc_.size() && IsNameByte(doc_[n])) ++n;
  std::string_view name = doc_.substr(0, n);
  doc_.remove_prefix(n);
  return name;
}

// Called once the declaration has been consumed, so only what follows it is converted. Without an
// encoding the bytes stay as they are, and Next then demands valid UTF-8 of the text.
base::Result<void> XMLTokenizer::Declaration(std::string_view body) {
  auto enc = PseudoAttr(body, "encoding");
  if (!enc) return base::Ok();
  std::string e = Lower(*enc);
  std::optional<base::unicode::Codepage> cp;
  if (e == "ascii" || e == "us-ascii" || e == "utf-8") return base::Ok();
  if (e == "cp1251" || e == "windows-1251") cp = base::unicode::Codepage::kWindows1251;
  if (e == "cp1252" || e == "windows-1252") cp = base::unicode::Codepage::kWindows1252;
  if (e == "latin1" || e == "iso-8859-1") cp = base::unicode::Codepage::kISO8859_1;
  if (!cp) {
    err_ = base::Error::New(fmt::format("charset {}", base::Q(*enc, 32)));
    return err_;
  }
  // This may run once only: doc_ must view the caller's bytes here, not decoded_, which is being
  // overwritten. Afterwards doc_ lies in another buffer and no longer meets start_, so a second
  // declaration is not obeyed.
  decoded_ = base::unicode::DecodeCodepage(*cp, doc_);
  doc_ = decoded_;
  return base::Ok();
}

base::Result<std::string> XMLTokenizer::AttrValue() {
  if (doc_.empty()) return Fail("unexpected EOF");
  if (doc_[0] == '"' || doc_[0] == '\'') {
    size_t end = doc_.find(doc_[0], 1);
    if (end == std::string_view::npos) return Fail("unexpected EOF");
    std::string v = Unescape(doc_.substr(1, end - 1));
    doc_.remove_prefix(end + 1);
    return v;
  }
  // Unquoted, as old ASX writers leave them.
  size_t n = 0;
  while (n < doc_.size() && !IsSpace(doc_[n]) && doc_[n] != '>') ++n;
  std::string v = Unescape(doc_.substr(0, n));
  doc_.remove_prefix(n);
  return v;
}

base::Result<XMLToken> XMLTokenizer::StartTag() {
  XMLToken t{.kind = XMLTokenKind::kStart};
  std::string_view name = Name();
  if (name.empty()) return Fail("expected element name after <");
  t.name = LocalName(name);
  for (;;) {
    SkipSpace();
    if (doc_.empty()) return Fail("unexpected EOF");
    if (doc_.starts_with("/>")) {
      doc_.remove_prefix(2);
      // A self-closing element never enters open_; its end token waits here for the following call
      // of Next.
      pendingEnd_ = XMLToken{.kind = XMLTokenKind::kEnd, .name = t.name};
      return t;
    }
    if (doc_[0] == '>') {
      doc_.remove_prefix(1);
      // The recorded depth is the element's own index in open_, so it is taken before the push.
      openAt_[t.name].push_back(open_.size());
      open_.push_back(t.name);
      return t;
    }
    std::string_view an = Name();
    if (an.empty()) return Fail("expected attribute name in element");
    SkipSpace();
    // An attribute without "=" gets its own name as its value, prefix included.
    std::string value(an);
    if (!doc_.empty() && doc_[0] == '=') {
      doc_.remove_prefix(1);
      SkipSpace();
      SONAVEL_ASSIGN_OR_RETURN(value, AttrValue());
    }
    t.attrs.emplace_back(LocalName(an), std::move(value));
  }
}

base::Result<XMLToken> XMLTokenizer::EndTag() {
  std::string name = LocalName(Name());
  SkipSpace();
  if (doc_.empty()) return Fail("unexpected EOF");
  if (name.empty() || doc_[0] != '>') return Fail("invalid characters between </ and >");
  doc_.remove_prefix(1);
  // A stray end tag is tolerated; a matching one closes what it encloses.
  if (auto at = openAt_.find(name); at != openAt_.end() && !at->second.empty()) {
    // Copied, because the loop may erase the entry that at points to. With b open inside a, an end
    // tag for a finds depth 0 and pops b, then a. No end token is given for b, so a consumer must
    // take the end of a as closing both.
    size_t depth = at->second.back();
    while (open_.size() > depth) {
      auto& depths = openAt_[open_.back()];
      depths.pop_back();
      if (depths.empty()) openAt_.erase(open_.back());
      open_.pop_back();
    }
  }
  return XMLToken{.kind = XMLTokenKind::kEnd, .name = std::move(name)};
}

base::Result<std::optional<XMLToken>> XMLTokenizer::Markup() {
  auto skipPast = [&](std::string_view end) -> base::Result<std::string_view> {
    size_t at = doc_.find(end);
    if (at == std::string_view::npos) return Fail("unexpected EOF");
    std::string_view body = doc_.substr(0, at);
    doc_.remove_prefix(at + end.size());
    return body;
  };
  if (doc_.starts_with("<?")) {
    // Taken before doc_ moves, since the position of the opening bracket is what shows that this
    // instruction opens the document.
    bool first = doc_.data() == start_;
    doc_.remove_prefix(2);
    SONAVEL_ASSIGN_OR_RETURN(std::string_view body, skipPast("?>"));
    // The byte after "xml" is checked so that an instruction such as xml-stylesheet is not read as
    // a declaration.
    if (first && body.starts_with("xml") && (body.size() == 3 || IsSpace(body[3]))) {
      SONAVEL_RETURN_IF_ERROR(Declaration(body.substr(3)));
    }
    return std::nullopt;
  }
  // Comments and CDATA sections also begin with "<!", so they must be tested before the general
  // case, which would look for the wrong end.
  if (doc_.starts_with("<!--")) {
    doc_.remove_prefix(4);
    SONAVEL_RETURN_IF_ERROR(skipPast("-->"));
    return std::nullopt;
  }
  if (doc_.starts_with("<![CDATA[")) {
    doc_.remove_prefix(9);
    SONAVEL_ASSIGN_OR_RETURN(std::string_view body, skipPast("]]>"));
    return XMLToken{.kind = XMLTokenKind::kCharData, .text = std::string(body)};
  }
  if (doc_.starts_with("<!")) {
    // A declaration such as DOCTYPE, with any bracketed internal subset.
    int depth = 0;
    for (size_t i = 0; i < doc_.size(); ++i) {
      // With one declaration inside the brackets depth runs 1, 2, 1, 0, so the inner ">" does not
      // end the skip.
      if (doc_[i] == '<') ++depth;
      if (doc_[i] == '>' && --depth == 0) {
        doc_.remove_prefix(i + 1);
        return std::nullopt;
      }
    }
    return Fail("unexpected EOF");
  }
  if (doc_.starts_with("</")) {
    doc_.remove_prefix(2);
    SONAVEL_ASSIGN_OR_RETURN(XMLToken t, EndTag());
    return t;
  }
  doc_.remove_prefix(1);
  SONAVEL_ASSIGN_OR_RETURN(XMLToken t, StartTag());
  return t;
}

base::Result<std::optional<XMLToken>> XMLTokenizer::Next() {
  if (err_) return err_;
  if (pendingEnd_) {
    std::optional<XMLToken> t = std::move(pendingEnd_);
    // A moved-from optional still holds a value; without the reset the same end token would be
    // returned again.
    pendingEnd_.reset();
    return t;
  }
  for (;;) {
    if (doc_.empty()) {
      // Tolerance stops here: elements left open at the end of input mark the document as cut
      // short.
      if (!open_.empty()) return Fail("unexpected EOF");
      return std::optional<XMLToken>();
    }
    if (doc_[0] != '<') {
      size_t end = std::min(doc_.find('<'), doc_.size());
      std::string_view raw = doc_.substr(0, end);
      if (!base::utf8::Valid(raw)) return Fail("invalid UTF-8");
      doc_.remove_prefix(end);
      return std::optional<XMLToken>(
          XMLToken{.kind = XMLTokenKind::kCharData, .text = Unescape(raw)});
    }
    SONAVEL_ASSIGN_OR_RETURN(std::optional<XMLToken> t, Markup());
    if (t) return t;
  }
}

}  // namespace sonavel::streamio::playlist
