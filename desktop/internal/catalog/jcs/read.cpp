// The strict reader: one pass, recursive descent bounded by the nesting cap.
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/format.h"
#include "base/unicode/case.h"
#include "base/unicode/utf16.h"
#include "base/utf8.h"
#include "catalog/jcs/jcs.h"

namespace sonavel::catalog::jcs {

namespace {

namespace utf8 = base::utf8;
namespace unicode = base::unicode;

// Stores a jcs Error inside a base::Error, from which KindOf can later take the kind again.
base::Error Fail(std::string_view kind, std::string msg) {
  return base::Error::Of(Error{std::string(kind), std::move(msg)});
}

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Value of one hex digit in either case, or -1, which Hex4 passes on as its own failure.
int Hex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Cursor over the input. Read and the methods for single values start with pos_ on the first byte
// of their value and, on success, leave it just past the last one; white space around a value is
// skipped by the caller. After an error pos_ has no defined place and the Reader is dropped.
class Reader {
 public:
  // Keeps a view, not a copy, so the input must outlive the Reader.
  explicit Reader(std::string_view in) : in_(in) {}

  base::Result<Value> Document() {
    SkipSpace();
    SONAVEL_ASSIGN_OR_RETURN(Value v, Read(0));
    SkipSpace();
    // The root has ended, so whatever is left is an error: "1 x" stops at byte 2.
    if (pos_ < in_.size()) return Fail(kKindParse, fmt::format("trailing data at byte {}", pos_));
    return v;
  }

 private:
  void SkipSpace() noexcept {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  bool At(char c) const noexcept { return pos_ < in_.size() && in_[pos_] == c; }
  // Builds a "parse" error. Inside this class the name hides the free function Parse, so `return
  // Parse(...)` here reports a failure and reads nothing.
  base::Error Parse(std::string msg) const { return Fail(kKindParse, std::move(msg)); }

  base::Result<Value> Read(int depth);
  base::Result<Value> Object(int depth);
  base::Result<Value> Array(int depth);
  base::Result<Value> Number();
  base::Result<std::string> String();
  base::Result<void> Escape(std::string& out);
  // Four hex digits at `at`, or -1.
  int Hex4(size_t at) const noexcept;

  std::string_view in_;
  size_t pos_ = 0;
};

base::Result<Value> Reader::Read(int depth) {
  // The root has depth 0 and each array or object passes depth + 1, so depth 64 is accepted and 65
  // refused. Checking before any byte is consumed bounds the recursion here and, through the
  // tree's height, in the writers.
  if (depth > kMaxDepth) return Parse(fmt::format("nesting deeper than {}", kMaxDepth));
  if (pos_ >= in_.size()) return Parse("unexpected end of input");
  char c = in_[pos_];
  if (c == '"') {
    Value v{.kind = Kind::kString};
    SONAVEL_ASSIGN_OR_RETURN(v.text, String());
    return v;
  }
  if (c == '-' || IsDigit(c)) return Number();
  if (c == '[') return Array(depth);
  if (c == '{') return Object(depth);
  for (auto [word, kind, b] :
       {std::tuple{"true", Kind::kBool, true}, std::tuple{"false", Kind::kBool, false},
        std::tuple{"null", Kind::kNull, false}}) {
    // A prefix match is enough, since the caller checks what follows: "truex" yields true and then
    // fails as trailing data at byte 4.
    if (in_.substr(pos_).starts_with(word)) {
      pos_ += std::string_view(word).size();
      return Value{.kind = kind, .boolean = b};
    }
  }
  // The cast keeps a byte above 0x7f from becoming a negative rune where char is signed; 0xff is
  // shown as U+00FF.
  return Parse(fmt::format("unexpected byte {} at {}",
                           base::QuoteRune(static_cast<unsigned char>(c)), pos_));
}

base::Result<Value> Reader::Object(int depth) {
  Value v{.kind = Kind::kObject};
  ++pos_;
  SkipSpace();
  if (At('}')) {
    ++pos_;
    return v;
  }
  // Both sets belong to this one object, so nested or sibling objects may reuse a name.
  std::unordered_set<std::string> names, folded;
  for (;;) {
    SkipSpace();
    if (!At('"')) return Parse(fmt::format("member name expected at {}", pos_));
    SONAVEL_ASSIGN_OR_RETURN(std::string name, String());
    if (names.contains(name)) {
      return Fail(kKindDuplicateKey, fmt::format("duplicate member {}", base::Q(name)));
    }
    // insert reports whether the folded name was new; for "a" followed by "A" it was not, and the
    // second is refused.
    if (!folded.insert(unicode::FoldOrbitMin(name)).second) {
      return Fail(kKindDuplicateKey,
                  fmt::format("member {} differs from another member only in case", base::Q(name)));
    }
    names.insert(name);
    SkipSpace();
    if (!At(':')) return Parse(fmt::format("':' expected at {}", pos_));
    ++pos_;
    SkipSpace();
    SONAVEL_ASSIGN_OR_RETURN(Value val, Read(depth + 1));
    v.members.push_back(Member{std::move(name), std::move(val)});
    SkipSpace();
    if (pos_ >= in_.size()) return Parse("unexpected end of object");
    if (At(',')) {
      ++pos_;
      // The loop goes back to demanding a quote, so a comma before '}' fails as a missing member
      // name.
      continue;
    }
    if (At('}')) {
      ++pos_;
      return v;
    }
    // The doubled brace is fmt's escape for a single one in the message.
    return Parse(fmt::format("',' or '}}' expected at {}", pos_));
  }
}

base::Result<Value> Reader::Array(int depth) {
  Value v{.kind = Kind::kArray};
  ++pos_;
  SkipSpace();
  if (At(']')) {
    ++pos_;
    return v;
  }
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(Value item, Read(depth + 1));
    v.items.push_back(std::move(item));
    SkipSpace();
    if (pos_ >= in_.size()) return Parse("unexpected end of array");
    if (At(',')) {
      ++pos_;
      // Read does not skip white space itself, so it has to be done before the next item. A ']'
      // after the comma then reaches Read and is an unexpected byte.
      SkipSpace();
      continue;
    }
    if (At(']')) {
      ++pos_;
      return v;
    }
    return Parse(fmt::format("',' or ']' expected at {}", pos_));
  }
}

base::Result<Value> Reader::Number() {
  size_t start = pos_;
  // Takes one or more digits; the integer part, the fraction and the exponent each need at least
  // one.
  auto digits = [&]() -> base::Result<void> {
    if (pos_ >= in_.size() || !IsDigit(in_[pos_])) {
      return Parse(fmt::format("digit expected at {}", pos_));
    }
    while (pos_ < in_.size() && IsDigit(in_[pos_])) ++pos_;
    return base::Ok();
  };
  if (At('-')) ++pos_;
  // A zero may stand alone or before '.' or an exponent, but not before another digit. The
  // position is that of the zero, so "-01" reports 1.
  if (At('0') && pos_ + 1 < in_.size() && IsDigit(in_[pos_ + 1])) {
    return Parse(fmt::format("leading zero at {}", pos_));
  }
  SONAVEL_RETURN_IF_ERROR(digits());
  if (At('.')) {
    ++pos_;
    SONAVEL_RETURN_IF_ERROR(digits());
  }
  if (At('e') || At('E')) {
    ++pos_;
    if (At('+') || At('-')) ++pos_;
    SONAVEL_RETURN_IF_ERROR(digits());
  }
  // The source text is kept unconverted, so 1.50 or a number of many digits loses nothing on
  // reading.
  return Value{.kind = Kind::kNumber, .text = std::string(in_.substr(start, pos_ - start))};
}

int Reader::Hex4(size_t at) const noexcept {
  if (at + 4 > in_.size()) return -1;
  int v = 0;
  for (size_t k = 0; k < 4; ++k) {
    int h = Hex(in_[at + k]);
    if (h < 0) return -1;
    v = v << 4 | h;
  }
  return v;
}

base::Result<std::string> Reader::String() {
  std::string out;
  ++pos_;  // the opening quote
  for (;;) {
    if (pos_ >= in_.size()) return Parse("unterminated string");
    auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return out;
    }
    // Control bytes must be escaped, even tab and LF, which are fine between tokens. DEL (0x7f) is
    // not in this range and passes.
    if (b < 0x20) return Parse(fmt::format("control byte in string at {}", pos_));
    if (b == '\\') {
      SONAVEL_RETURN_IF_ERROR(Escape(out));
      continue;
    }
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++pos_;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(in_.substr(pos_));
    // The width tells a decoding failure from a real U+FFFD in the input, which takes three bytes
    // and is accepted.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      return Fail(kKindInvalidString, fmt::format("invalid UTF-8 at {}", pos_));
    }
    out.append(in_.substr(pos_, d.width));
    pos_ += d.width;
  }
}

// pos_ is at a backslash; appends the escaped character.
base::Result<void> Reader::Escape(std::string& out) {
  if (pos_ + 1 >= in_.size()) return Parse("unterminated escape");
  char e = in_[pos_ + 1];
  pos_ += 2;
  switch (e) {
    case '"':
    case '/':
    case '\\':
      out += e;
      return base::Ok();
    case 'b':
      out += '\b';
      return base::Ok();
    case 'f':
      out += '\f';
      return base::Ok();
    case 'n':
      out += '\n';
      return base::Ok();
    case 'r':
      out += '\r';
      return base::Ok();
    case 't':
      out += '\t';
      return base::Ok();
    case 'u':
      break;
    default:
      return Parse(fmt::format("bad escape \\{}", utf8::EncodeRune(static_cast<unsigned char>(e))));
  }
  // Checked apart from Hex4, which gives -1 both for too few bytes and for a bad digit, so that
  // the messages differ.
  if (pos_ + 4 > in_.size()) return Parse("short \\u escape");
  int r = Hex4(pos_);
  if (r < 0) return Parse(fmt::format("bad \\u escape at {}", pos_));
  pos_ += 4;
  // A low half is valid only right after a high one, and that case consumes it below; one met here
  // stands alone.
  if (unicode::IsLowSurrogate(r)) return Fail(kKindInvalidString, "lone surrogate");
  if (unicode::IsHighSurrogate(r)) {
    int lo =
        pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' ? Hex4(pos_ + 2) : -1;
    if (!unicode::IsLowSurrogate(lo)) return Fail(kKindInvalidString, "lone surrogate");
    // Six bytes are the second backslash, the u and four digits. D83D with DE00 becomes the single
    // character U+1F600.
    pos_ += 6;
    utf8::AppendRune(out, unicode::DecodeSurrogatePair(r, lo));
    return base::Ok();
  }
  utf8::AppendRune(out, static_cast<char32_t>(r));
  return base::Ok();
}

}  // namespace

// Text is copied into the tree while reading, so the Doc does not depend on `bytes` afterwards.
base::Result<Doc> Parse(std::string_view bytes) {
  Reader r(bytes);
  SONAVEL_ASSIGN_OR_RETURN(Value root, r.Document());
  Doc doc;
  doc.root_ = std::move(root);
  return doc;
}

base::Result<void> Validate(std::string_view bytes) {
  // Builds the whole tree and drops it, so it accepts exactly what Parse accepts and costs as
  // much.
  SONAVEL_RETURN_IF_ERROR(Parse(bytes));
  return base::Ok();
}

std::string KindOf(const base::Error& err) {
  const Error* e = base::As<Error>(err);
  return e ? e->Kind : std::string();
}

}  // namespace sonavel::catalog::jcs
