/*
 * Turns JSON text into an immutable tree in one left-to-right pass by recursive descent. A single
 * cursor moves over the input, ParseValue picks a routine by the first character, and arrays and
 * objects call it again one level deeper. Each routine returns false on a fault, and the kind
 * recorded at that point becomes the refusal the caller gets. Nesting and the number of values are
 * checked during the pass, so oversized input is refused before its tree is complete.
 */
#include "pluginruntime/json.h"

#include <string>
#include <unordered_set>

#include "base/unicode/case.h"
#include "base/utf8.h"
#include "pluginruntime/error.h"

namespace sonavel::pluginruntime {

const Value* Object::Get(std::string_view key) const noexcept {
  // A linear search. In a parsed object names are unique, so the first match is the only one. The
  // pointer returned points into Members and lives no longer than the object.
  for (const Member& m : Members) {
    if (m.Key == key) return &m.Val;
  }
  return nullptr;
}

namespace {

// Thrown-free failure signal inside the parser: the first fault is kept in
// `kind_` and every routine unwinds by returning false.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  base::Result<Value> Run() {
    Value v;
    SkipSpace();
    // The outermost value has depth 1, so a container is refused when it would be the 17th one
    // open; a plain value inside the 16th still passes.
    if (!ParseValue(1, v)) return Fail();
    SkipSpace();
    // Anything but whitespace after the value refuses the whole document, as in "1 2".
    if (pos_ != in_.size()) {
      kind_ = "parse";
      return Fail();
    }
    return v;
  }

 private:
  base::Error Fail() const { return Refusal(kind_, "J1"); }
  // Always returns false, so a routine can record the kind and unwind in one statement. Callers
  // pass that false on without calling Refuse again, which would overwrite the kind.
  bool Refuse(const char* kind) {
    kind_ = kind;
    return false;
  }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= in_.size(); }

  bool ParseValue(int depth, Value& out) {
    // Counts containers as well as their elements, but not member names: "[1,2]" uses 3 of the
    // budget.
    if (++values_ > kMaxValues) return Refuse("parse");
    if (AtEnd()) return Refuse("parse");
    char c = in_[pos_];
    switch (c) {
      case '"': {
        std::string s;
        if (!ParseString(s)) return false;
        out = Value(std::move(s));
        return true;
      }
      case '[':
        if (depth > kMaxDepth) return Refuse("parse");
        return ParseArray(depth, out);
      case '{':
        if (depth > kMaxDepth) return Refuse("parse");
        return ParseObject(depth, out);
      case 't':
        return Literal("true", Value(true), out);
      case 'f':
        return Literal("false", Value(false), out);
      case 'n':
        return Literal("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Refuse("parse");
    }
  }

  bool Literal(std::string_view word, Value v, Value& out) {
    // substr clamps at the end of the input, so a cut-off word such as "tru" compares unequal and
    // reads nothing out of range.
    if (in_.substr(pos_, word.size()) != word) return Refuse("parse");
    pos_ += word.size();
    out = std::move(v);
    return true;
  }

  bool Digit() const { return !AtEnd() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

  bool ParseNumber(Value& out) {
    size_t start = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (!Digit()) return Refuse("parse");
    // A leading zero must stand alone: "0", "-0" and "0.5" pass, "01" does not.
    if (in_[pos_] == '0') {
      ++pos_;
      if (Digit()) return Refuse("parse");
    } else {
      while (Digit()) ++pos_;
    }
    if (!AtEnd() && in_[pos_] == '.') {
      ++pos_;
      if (!Digit()) return Refuse("parse");
      while (Digit()) ++pos_;
    }
    if (!AtEnd() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digit()) return Refuse("parse");
      while (Digit()) ++pos_;
    }
    // No conversion takes place, so a number of any magnitude or precision is kept without
    // rounding or overflow.
    out = Value(Number{std::string(in_.substr(start, pos_ - start))});
    return true;
  }

  static int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; false ("parse") when they are not there.
  bool Hex4(uint32_t& code) {
    // The cursor never passes the end of the input, so this unsigned subtraction cannot wrap.
    if (in_.size() - pos_ < 4) return Refuse("parse");
    code = 0;
    for (int i = 0; i < 4; ++i) {
      int h = HexVal(in_[pos_ + i]);
      if (h < 0) return Refuse("parse");
      code = code << 4 | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // The position stands on the opening quote.
  bool ParseString(std::string& out) {
    size_t start = ++pos_;
    // Fast path: no escape.
    while (pos_ < in_.size()) {
      // Unsigned, because as a signed char a UTF-8 byte from 0x80 up would be negative and fail
      // the control character test below.
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        std::string_view raw = in_.substr(start, pos_ - start);
        ++pos_;
        if (!base::utf8::Valid(raw)) return Refuse("invalid-string");
        out.assign(raw);
        return true;
      }
      if (c < 0x20) return Refuse("parse");
      if (c == '\\') break;
      ++pos_;
    }
    // Keeps what was read before the backslash. The cursor stays on the backslash, or at the end
    // of an unterminated string, which SlowString then refuses.
    out.assign(in_.substr(start, pos_ - start));
    return SlowString(out);
  }

  bool SlowString(std::string& out) {
    for (;;) {
      if (AtEnd()) return Refuse("parse");
      unsigned char c = static_cast<unsigned char>(in_[pos_]);
      if (c < 0x20) return Refuse("parse");
      if (c == '"') {
        ++pos_;
        // Checked on the decoded text, so raw bytes and escapes are covered together.
        if (!base::utf8::Valid(out)) return Refuse("invalid-string");
        return true;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return Refuse("parse");
      char e = in_[pos_++];
      switch (e) {
        case '"':
          out.push_back('"');
          break;
        case '/':
          out.push_back('/');
          break;
        case '\\':
          out.push_back('\\');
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
        case 'u':
          if (!Escape(out)) return false;
          break;
        default:
          return Refuse("parse");
      }
    }
  }

  // After "\u": one code point, or a surrogate pair written as two escapes.
  bool Escape(std::string& out) {
    uint32_t code;
    if (!Hex4(code)) return false;
    if (code >= 0xDC00 && code <= 0xDFFF) return Refuse("invalid-string");
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (in_.size() - pos_ < 2 || in_[pos_] != '\\' || in_[pos_ + 1] != 'u') {
        return Refuse("invalid-string");
      }
      pos_ += 2;
      uint32_t low;
      if (!Hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return Refuse("invalid-string");
      // Each half carries 10 bits. For D83D and DE00 this is 0x3D << 10 | 0x200 = 0xF600, plus
      // 0x10000 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10 | (low - 0xDC00));
    }
    // An escaped zero is accepted too, so a decoded string may contain a NUL byte and must not be
    // treated as a C string.
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else {
      base::utf8::AppendRune(out, static_cast<char32_t>(code));
    }
    return true;
  }

  bool ParseArray(int depth, Value& out) {
    ++pos_;
    SkipSpace();
    Array items;
    if (!AtEnd() && in_[pos_] == ']') {
      ++pos_;
      out = Value(std::move(items));
      return true;
    }
    for (;;) {
      SkipSpace();
      Value v;
      // Also refuses a trailing comma: in "[1,]" the bracket cannot start a value.
      if (!ParseValue(depth + 1, v)) return false;
      items.push_back(std::move(v));
      SkipSpace();
      if (AtEnd()) return Refuse("parse");
      char c = in_[pos_++];
      if (c == ']') break;
      if (c != ',') return Refuse("parse");
    }
    out = Value(std::move(items));
    return true;
  }

  bool ParseObject(int depth, Value& out) {
    size_t open = pos_++;
    SkipSpace();
    auto obj = std::make_shared<Object>();
    if (!AtEnd() && in_[pos_] == '}') {
      obj->Size = static_cast<int64_t>(pos_ - open + 1);
      ++pos_;
      out = Value(std::shared_ptr<const Object>(std::move(obj)));
      return true;
    }
    KeySet seen;
    for (;;) {
      if (AtEnd() || in_[pos_] != '"') return Refuse("parse");
      std::string key;
      if (!ParseString(key)) return false;
      // Tested before the value is parsed and before the member is added, so `seen` compares the
      // name with earlier ones only, and a duplicate is reported ahead of a fault in its value.
      if (!seen.Insert(obj->Members, key)) return Refuse("duplicate-key");
      SkipSpace();
      if (AtEnd() || in_[pos_] != ':') return Refuse("parse");
      ++pos_;
      SkipSpace();
      Value v;
      if (!ParseValue(depth + 1, v)) return false;
      obj->Members.push_back(Member{std::move(key), std::move(v)});
      SkipSpace();
      if (AtEnd()) return Refuse("parse");
      char c = in_[pos_];
      if (c == '}') break;
      if (c != ',') return Refuse("parse");
      ++pos_;
      SkipSpace();
      // A brace right after a comma fails the quote test above.
    }
    // The cursor still stands on the closing brace, so both braces count: for {"a":1} it is 6 and
    // `open` is 0, giving 7.
    obj->Size = static_cast<int64_t>(pos_ - open + 1);
    ++pos_;
    out = Value(std::shared_ptr<const Object>(std::move(obj)));
    return true;
  }

  // The duplicate test of one object. Small objects compare each new name
  // with the earlier ones under case folding, which allocates nothing; past
  // 16 members the folded names go into a hash set.
  class KeySet {
   public:
    bool Insert(const std::vector<Member>& earlier, const std::string& key) {
      if (earlier.size() < 16) {
        for (const Member& m : earlier) {
          if (base::unicode::EqualFold(m.Key, key)) return false;
        }
        return true;
      }
      // Runs for the 17th name: the 16 accepted so far were only compared, so they are folded in
      // now. Later names find the set filled and add just themselves. Both folding functions must
      // agree on which names are equal, or the answer would change with the object's size.
      if (set_.empty()) {
        for (const Member& m : earlier) set_.insert(base::unicode::FoldOrbitMin(m.Key));
      }
      return set_.insert(base::unicode::FoldOrbitMin(key)).second;
    }

   private:
    std::unordered_set<std::string> set_;
  };

  std::string_view in_;
  size_t pos_ = 0;
  int values_ = 0;
  const char* kind_ = "parse";
};

}  // namespace

// Cursor, count and kind belong to one run, hence a new Parser per call. The tree owns copies of
// its text, so `bytes` need not outlive the call.
base::Result<Value> ParseBounded(std::string_view bytes) { return Parser(bytes).Run(); }

}  // namespace sonavel::pluginruntime
