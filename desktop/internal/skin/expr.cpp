/*
 * Turns expression source into a typed tree and later walks that tree against a snapshot.
 * CompileExpression builds a parser on the stack, primes it with one token and lets recursive
 * descent pull the rest from the lexer. Types are checked while nodes are built, so evaluation can
 * read an operand's Bool field without testing its type. On the way the parser collects the data
 * paths it resolves and counts nodes across the whole source. The first error stops compilation
 * and is handed up unchanged. Eval works on the finished tree and keeps no state between calls.
 */
#include "skin/expr.h"

#include <cmath>
#include <cstdlib>
#include <set>

#include "base/format.h"
#include "base/utf8.h"

namespace sonavel::skin {

namespace {

using pluginhost::Value;
using pluginhost::ValueType;

constexpr size_t kMaxSource = 1024;
constexpr int kMaxDepth = 16;
// This also bounds the recursion in eval: a chain such as "a || b || c" nests one tree level per
// operator while its parse depth stays flat, so kMaxDepth alone would not limit it.
constexpr int kMaxNodes = 64;

enum class tokKind : uint8_t { kEnd = 0, kLiteral, kIdent, kOp, kOpen, kClose, kComma };

struct token {
  tokKind kind = tokKind::kEnd;
  // For a string literal this is the raw form with its quotes, while the decoded text sits in
  // value.
  std::string text;
  Value value;
  // Byte offset of the token's first character, after any blanks; errorf reports it.
  size_t pos = 0;
};

base::Error scanError(std::string msg) { return base::Error::New("invalid-expression: " + msg); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Needs a character that isHex accepts, which is why allHex runs before hexN at each call.
int hexVal(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
// Eight digits, the length of a \U escape, are the most that fit without overflow. "0041" gives
// 65.
uint32_t hexN(std::string_view s) {
  uint32_t v = 0;
  for (char c : s) v = v * 16 + static_cast<uint32_t>(hexVal(c));
  return v;
}
// An empty view passes, so callers make sure of the length first.
bool allHex(std::string_view s) {
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

// Whether `t` is a floating-point literal of the decimal or the hexadecimal
// (binary exponent) form, with an optional leading minus.
bool numberSyntax(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  auto run = [&](bool hex) {
    size_t n = 0;
    while (i < t.size() && (hex ? isHex(t[i]) : isDigit(t[i]))) ++i, ++n;
    return n;
  };
  const bool hex = t.size() >= i + 2 && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X');
  if (hex) i += 2;
  size_t mantissa = run(hex);
  // Digits on both sides of the point count together: "1." and "-.5" pass, while "-." has none and
  // fails.
  if (i < t.size() && t[i] == '.') {
    ++i;
    mantissa += run(hex);
  }
  if (mantissa == 0) return false;
  const bool hasExp =
      i < t.size() && (hex ? (t[i] == 'p' || t[i] == 'P') : (t[i] == 'e' || t[i] == 'E'));
  // The hexadecimal form must carry its exponent: "0x1p-2" is 1 * 2^-2 = 0.25, but "0x10" is
  // refused although strtod would read it as 16.
  if (hex && !hasExp) return false;
  if (hasExp) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    // Exponent digits are decimal in both forms.
    if (run(false) == 0) return false;
  }
  return i == t.size();
}

// Sets how far a number token reaches. A character missing from this list, such as '-' or a
// letter, is drawn into the token, and numberSyntax then rejects the whole: "1-2" is one bad
// number, while "1!=2" ends its number at the '!'.
bool numberEnds(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\r':
    case '\n':
    case '(':
    case ')':
    case '<':
    case '>':
    case '!':
    case '=':
    case ',':
    case '&':
    case '|':
      return true;
    default:
      return false;
  }
}

// The \u checks on a raw literal, quotes included.
base::Result<void> validateStringEscapes(std::string_view raw) {
  bool afterHigh = false;  // the previous escape was a high surrogate, directly before
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') continue;
    if (i + 1 >= raw.size()) break;
    if (raw[i + 1] != 'u') {
      ++i;  // the next character is passed over
      continue;
    }
    if (i + 6 > raw.size()) {
      ++i;
      continue;
    }
    const std::string_view code = raw.substr(i + 2, 4);
    if (!allHex(code)) return scanError("bad Unicode escape");
    const uint32_t v = hexN(code);
    if (v >= 0xD800 && v <= 0xDBFF) {
      if (i + 12 > raw.size() || raw[i + 6] != '\\' || raw[i + 7] != 'u') {
        return scanError("lone high surrogate");
      }
      const std::string_view low = raw.substr(i + 8, 4);
      if (!allHex(low) || hexN(low) < 0xDC00 || hexN(low) > 0xDFFF) {
        return scanError("invalid surrogate pair");
      }
      // With the loop's own ++i this moves 12 bytes, past both halves of the pair.
      i += 11;
      afterHigh = true;
      continue;
    }
    if (v >= 0xDC00 && v <= 0xDFFF && !afterHigh) return scanError("lone low surrogate");
    afterHigh = false;
    i += 5;
  }
  return base::Ok();
}

// The standard decoding of a double-quoted literal; a well-formed escaped
// surrogate pair becomes its one character.
bool unquote(std::string_view raw, std::string& out) {
  // raw must hold at least its two quotes, or size() - 2 would wrap around; the lexer passes
  // nothing shorter.
  std::string_view s = raw.substr(1, raw.size() - 2);
  out.clear();
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') return false;
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a':
        out += '\a';
        continue;
      case 'b':
        out += '\b';
        continue;
      case 'f':
        out += '\f';
        continue;
      case 'n':
        out += '\n';
        continue;
      case 'r':
        out += '\r';
        continue;
      case 't':
        out += '\t';
        continue;
      case 'v':
        out += '\v';
        continue;
      case '\\':
        out += '\\';
        continue;
      case '"':
        out += '"';
        continue;
      // Takes exactly two digits and adds one raw byte, so \x62c is 'b' followed by a plain 'c'.
      case 'x': {
        if (i + 2 > s.size() || !allHex(s.substr(i, 2))) return false;
        out += static_cast<char>(hexN(s.substr(i, 2)));
        i += 2;
        continue;
      }
      case 'u':
      case 'U': {
        const size_t n = e == 'u' ? 4 : 8;
        if (i + n > s.size() || !allHex(s.substr(i, n))) return false;
        uint32_t v = hexN(s.substr(i, n));
        i += n;
        if (e == 'u' && v >= 0xD800 && v <= 0xDBFF && i + 6 <= s.size() && s[i] == '\\' &&
            s[i + 1] == 'u' && allHex(s.substr(i + 2, 4))) {
          const uint32_t low = hexN(s.substr(i + 2, 4));
          if (low >= 0xDC00 && low <= 0xDFFF) {
            // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600.
            v = 0x10000 + ((v - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        // A code that ValidRune refuses fails the whole literal; nothing is substituted for it.
        if (!base::utf8::ValidRune(static_cast<char32_t>(v))) return false;
        base::utf8::AppendRune(out, static_cast<char32_t>(v));
        continue;
      }
      default:
        // Octal takes exactly three digits: \101 is 64 + 0 + 1 = 65, 'A', while \400 is 256 and
        // does not fit a byte.
        if (e >= '0' && e <= '7') {
          if (i + 2 > s.size()) return false;
          uint32_t v = static_cast<uint32_t>(e - '0');
          for (size_t k = 0; k < 2; ++k) {
            const char d = s[i + k];
            if (d < '0' || d > '7') return false;
            v = v * 8 + static_cast<uint32_t>(d - '0');
          }
          if (v > 255) return false;
          out += static_cast<char>(v);
          i += 2;
          continue;
        }
        return false;
    }
  }
  return true;
}

// Hands out one token per scan call and keeps only a byte position between calls, so a caller can
// look ahead by saving pos() and restoring it with reset(). It borrows the source, which must
// outlive it. A failed scan leaves the position at the start of the offending token.
class lexer {
 public:
  explicit lexer(std::string_view s) : s_(s) {}

  base::Result<token> scan() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
      ++pos_;
    }
    token t;
    t.pos = pos_;
    if (pos_ >= s_.size()) return t;
    const char c = s_[pos_];
    auto single = [&](tokKind k) {
      t.kind = k;
      t.text = std::string(1, c);
      ++pos_;
      return t;
    };
    if (c == '(') return single(tokKind::kOpen);
    if (c == ')') return single(tokKind::kClose);
    if (c == ',') return single(tokKind::kComma);
    // Two-character operators are tried before the single ones, or "<=" would come out as "<" and
    // a stray "=". A lone '=', '&' or '|' matches nothing and reaches the error at the end.
    for (std::string_view op : {"||", "&&", "==", "!=", "<=", ">="}) {
      if (s_.substr(pos_, 2) == op) {
        t.kind = tokKind::kOp;
        t.text = std::string(op);
        pos_ += 2;
        return t;
      }
    }
    if (c == '<' || c == '>' || c == '!') return single(tokKind::kOp);
    if (c == '"') return string(t);
    if (c == '-' || isDigit(c)) return number(t);
    if (isLetter(c)) {
      size_t end = pos_;
      while (end < s_.size() &&
             (isLetter(s_[end]) || isDigit(s_[end]) || s_[end] == '-' || s_[end] == '.')) {
        ++end;
      }
      t.text = std::string(s_.substr(pos_, end - pos_));
      pos_ = end;
      // The match is exact, so "TRUE" stays an identifier and is later looked up as a data path.
      if (t.text == "true" || t.text == "false") {
        t.kind = tokKind::kLiteral;
        t.value = pluginhost::BoolValue(t.text == "true");
      } else {
        t.kind = tokKind::kIdent;
      }
      return t;
    }
    return scanError(fmt::format("unexpected byte at {}", pos_));
  }

  size_t pos() const { return pos_; }
  void reset(size_t p) { pos_ = p; }

 private:
  base::Result<token> number(token& t) {
    size_t end = pos_;
    while (end < s_.size() && !numberEnds(s_[end])) ++end;
    const std::string text(s_.substr(pos_, end - pos_));
    // strtod reads both forms numberSyntax admits; values too small for
    // a double become 0 or a subnormal, as they should.
    const double v = numberSyntax(text) ? std::strtod(text.c_str(), nullptr) : NAN;
    // NAN stands for bad syntax, so one test catches that and overflow alike: "1e400" passes
    // numberSyntax, but strtod returns infinity for it.
    if (!std::isfinite(v))
      return scanError(fmt::format("non-finite or invalid number at byte {}", pos_));
    t.kind = tokKind::kLiteral;
    t.text = text;
    t.value = pluginhost::NumberValue(v);
    pos_ = end;
    return t;
  }

  // Finds the closing quote first and decodes afterwards. validateStringEscapes runs ahead of
  // unquote so that surrogate mistakes get their own messages and not the general "invalid
  // syntax".
  base::Result<token> string(token& t) {
    const size_t start = pos_;
    size_t i = pos_ + 1;
    for (;;) {
      if (i >= s_.size()) return scanError(fmt::format("unterminated string at byte {}", start));
      // The cast matters where char is signed: bytes of multi-byte UTF-8 characters are 0x80 and
      // above and would compare as negative, hence as control characters.
      const unsigned char c = static_cast<unsigned char>(s_[i]);
      if (c < 0x20) return scanError("control character in string");
      if (c == '\\') {
        if (i + 1 >= s_.size()) {
          return scanError(fmt::format("unterminated string at byte {}", start));
        }
        // Steps over the escaped character so that \" does not close the string.
        i += 2;
        continue;
      }
      if (c == '"') break;
      ++i;
    }
    const std::string_view raw = s_.substr(start, i + 1 - start);
    SONAVEL_RETURN_IF_ERROR(validateStringEscapes(raw));
    std::string decoded;
    if (!unquote(raw, decoded)) {
      return scanError(fmt::format("string at byte {}: invalid syntax", start));
    }
    t.kind = tokKind::kLiteral;
    t.text = std::string(raw);
    t.value = pluginhost::StringValue(std::move(decoded));
    pos_ = i + 1;
    return t;
  }

  std::string_view s_;
  size_t pos_ = 0;
};

struct analysisInput {
  std::string_view path;
  ValueType type;
};
// Fixed types, consulted in place of the registry. A path under the prefix that is not listed here
// fails to compile.
constexpr analysisInput kAnalysisInputs[] = {
    {"analysis.rms", pluginhost::ValueNumber},
    {"analysis.peak", pluginhost::ValueNumber},
    {"analysis.peakHold", pluginhost::ValueNumber},
    {"analysis.clipping", pluginhost::ValueBool},
    {"analysis.sequence", pluginhost::ValueNumber},
    {"analysis.generation", pluginhost::ValueNumber},
};

// dataType and lookup share this test, so a path is sent to the same source when it is compiled
// and when it is read.
bool isAnalysisPath(std::string_view p) { return p.size() > 8 && p.starts_with("analysis."); }

bool stringLike(ValueType t) {
  return t == pluginhost::ValueImage || t == pluginhost::ValueStationRef;
}

// Same type, or a string beside an artwork or station reference.
bool compatible(ValueType a, ValueType b) {
  if (a == b) return true;
  // One side must be a plain string, so an image beside a station reference is refused.
  return (a == pluginhost::ValueString && stringLike(b)) ||
         (b == pluginhost::ValueString && stringLike(a));
}

using nodePtr = std::unique_ptr<exprNode>;

// Recursive descent around one current token, cur_. A parse method expects cur_ on the first token
// of its part and leaves it on the first token after it, so advance must run once before the first
// parse. The source and the registry are borrowed for the parser's lifetime.
class parser {
 public:
  parser(std::string_view src, const pluginhost::Registry& reg, bool allowAnalysis)
      : lex_(src), src_(src), reg_(reg), allowAnalysis_(allowAnalysis) {}

  base::Result<void> advance() {
    SONAVEL_ASSIGN_OR_RETURN(cur_, lex_.scan());
    return base::Ok();
  }

  template <class... Args>
  base::Error errorf(fmt::format_string<Args...> f, Args&&... args) {
    // The current token is often the one after the culprit: in "d.x && d.n" the type error is
    // raised once d.n has been read, hence at the end, byte 10.
    const size_t at = cur_.kind == tokKind::kEnd ? src_.size() : cur_.pos;
    return base::Error::New(fmt::format("invalid-expression at byte {}: {}", at,
                                        fmt::format(f, std::forward<Args>(args)...)));
  }

  base::Result<nodePtr> make(exprNodeKind kind) {
    // nodes_ runs over the whole source and is never lowered. Parentheses cost nothing here, as
    // they make no node.
    if (++nodes_ > kMaxNodes) return errorf("expression exceeds {} AST nodes", kMaxNodes);
    auto n = std::make_unique<exprNode>();
    n->kind = kind;
    return n;
  }

  base::Result<void> requireBool(const exprNode& n) {
    if (n.valueType != pluginhost::ValueBool) return errorf("expression requires boolean operands");
    return base::Ok();
  }

  bool isOp(std::string_view op) const { return cur_.kind == tokKind::kOp && cur_.text == op; }

  // Checks no operand types; the calling level must have done so.
  base::Result<nodePtr> binary(std::string op, nodePtr l, nodePtr r) {
    SONAVEL_ASSIGN_OR_RETURN(nodePtr n, make(exprNodeKind::kBinary));
    n->op = std::move(op);
    n->left = std::move(l);
    n->right = std::move(r);
    n->valueType = pluginhost::ValueBool;
    return n;
  }

  // "||" and "&&" levels.
  base::Result<nodePtr> parseLogical(int depth, bool orLevel) {
    const std::string_view op = orLevel ? "||" : "&&";
    // The "||" level takes "&&" chains as operands and the "&&" level takes equalities, which
    // makes "&&" bind tighter. depth is passed on unchanged, since only nesting counts.
    SONAVEL_ASSIGN_OR_RETURN(nodePtr left,
                             orLevel ? parseLogical(depth, false) : parseEquality(depth));
    while (isOp(op)) {
      // Tested only once an operator follows, so a lone operand of another type passes through,
      // and tested before advance so that the error points at the operator.
      SONAVEL_RETURN_IF_ERROR(requireBool(*left));
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr right,
                               orLevel ? parseLogical(depth, false) : parseEquality(depth));
      SONAVEL_RETURN_IF_ERROR(requireBool(*right));
      SONAVEL_ASSIGN_OR_RETURN(left, binary(std::string(op), std::move(left), std::move(right)));
    }
    return left;
  }

  base::Result<nodePtr> parseOr(int depth) { return parseLogical(depth, true); }

  base::Result<nodePtr> parseEquality(int depth) {
    SONAVEL_ASSIGN_OR_RETURN(nodePtr left, parseComparison(depth));
    // Chains group to the left and each result is boolean: "1 == 2 == false" is (1 == 2) == false,
    // which is true.
    while (isOp("==") || isOp("!=")) {
      std::string op = cur_.text;
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr right, parseComparison(depth));
      if (!compatible(left->valueType, right->valueType)) {
        return errorf("incompatible equality operands");
      }
      SONAVEL_ASSIGN_OR_RETURN(left, binary(std::move(op), std::move(left), std::move(right)));
    }
    return left;
  }

  base::Result<nodePtr> parseComparison(int depth) {
    SONAVEL_ASSIGN_OR_RETURN(nodePtr left, parseUnary(depth));
    while (isOp("<") || isOp("<=") || isOp(">") || isOp(">=")) {
      // Copied because advance replaces cur_.
      std::string op = cur_.text;
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr right, parseUnary(depth));
      const ValueType a = left->valueType, b = right->valueType;
      // In "d.n < 3 < 4" the left side is already boolean on the second round, so the chain fails
      // here.
      if (a != b || (a != pluginhost::ValueNumber && a != pluginhost::ValueString)) {
        return errorf("ordering needs two numbers or two strings");
      }
      SONAVEL_ASSIGN_OR_RETURN(left, binary(std::move(op), std::move(left), std::move(right)));
    }
    return left;
  }

  base::Result<nodePtr> parseUnary(int depth) {
    // Each '!' costs one level and the step to parsePrimary another: after fifteen '!' a value is
    // reached at depth 16, after sixteen at 17, which fails.
    if (depth > kMaxDepth) return errorf("expression exceeds depth {}", kMaxDepth);
    if (isOp("!")) {
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr operand, parseUnary(depth + 1));
      SONAVEL_RETURN_IF_ERROR(requireBool(*operand));
      SONAVEL_ASSIGN_OR_RETURN(nodePtr n, make(exprNodeKind::kNot));
      n->op.assign(1, '!');  // not `= "!"`: GCC 12 warns falsely on that (bug 105329)
      n->left = std::move(operand);
      n->valueType = pluginhost::ValueBool;
      return n;
    }
    return parsePrimary(depth + 1);
  }

  base::Result<nodePtr> parsePrimary(int depth) {
    // A pair of parentheses costs two levels, one here and one in parseUnary, so a value inside k
    // pairs sits at depth 2k + 1: seven give 15, eight give 17.
    if (depth > kMaxDepth) return errorf("expression exceeds depth {}", kMaxDepth);
    switch (cur_.kind) {
      case tokKind::kLiteral: {
        SONAVEL_ASSIGN_OR_RETURN(nodePtr n, make(exprNodeKind::kLiteral));
        n->literal = cur_.value;
        n->valueType = cur_.value.Type;
        SONAVEL_RETURN_IF_ERROR(advance());
        return n;
      }
      case tokKind::kIdent: {
        // One token of lookahead tells a call from a path, so "if" or "present" without a
        // parenthesis is looked up like any other path.
        const size_t mark = lex_.pos();
        SONAVEL_ASSIGN_OR_RETURN(token next, lex_.scan());
        if (next.kind == tokKind::kOpen) {
          std::string name = cur_.text;
          cur_ = std::move(next);
          return parseFunction(depth, name);
        }
        // Not a call: rewinding lets advance read the same token again into cur_.
        lex_.reset(mark);
        std::string path = cur_.text;
        SONAVEL_RETURN_IF_ERROR(advance());
        SONAVEL_ASSIGN_OR_RETURN(ValueType t, dataType(path));
        SONAVEL_ASSIGN_OR_RETURN(nodePtr n, make(exprNodeKind::kPath));
        n->path = std::move(path);
        n->valueType = t;
        return n;
      }
      case tokKind::kOpen: {
        SONAVEL_RETURN_IF_ERROR(advance());
        SONAVEL_ASSIGN_OR_RETURN(nodePtr inner, parseOr(depth + 1));
        if (cur_.kind != tokKind::kClose) return errorf("missing closing parenthesis");
        SONAVEL_RETURN_IF_ERROR(advance());
        return inner;
      }
      default:
        return errorf("expected a value");
    }
  }

  // At the "(" of a call to `name`.
  base::Result<nodePtr> parseFunction(int depth, const std::string& name) {
    if (name == "if") {
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr cond, parseOr(depth + 1));
      if (cond->valueType != pluginhost::ValueBool || cur_.kind != tokKind::kComma) {
        return errorf("if expects a boolean condition and three arguments");
      }
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr then, parseOr(depth + 1));
      if (cur_.kind != tokKind::kComma) return errorf("if expects three arguments");
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr otherwise, parseOr(depth + 1));
      if (cur_.kind != tokKind::kClose || !compatible(then->valueType, otherwise->valueType)) {
        return errorf("if has incompatible result types or missing parenthesis");
      }
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr n, make(exprNodeKind::kIf));
      // The node takes the type of the first result. When a string stands beside a reference, the
      // second result can have the other type, and eval returns that value as it is.
      n->valueType = then->valueType;
      n->left = std::move(cond);
      n->right = std::move(then);
      n->third = std::move(otherwise);
      return n;
    }
    if (name == "present") {
      SONAVEL_RETURN_IF_ERROR(advance());
      if (cur_.kind != tokKind::kIdent) return errorf("present expects a data path");
      std::string path = cur_.text;
      // The path must be declared even here; only its value may be missing. The call also records
      // the path as a dependency.
      if (auto t = dataType(path); !t) return t.error();
      SONAVEL_RETURN_IF_ERROR(advance());
      if (cur_.kind != tokKind::kClose) return errorf("present expects one argument");
      SONAVEL_RETURN_IF_ERROR(advance());
      SONAVEL_ASSIGN_OR_RETURN(nodePtr n, make(exprNodeKind::kPresent));
      n->path = std::move(path);
      n->valueType = pluginhost::ValueBool;
      return n;
    }
    return errorf("unknown function {}", base::Quote(name));
  }

  base::Result<ValueType> dataType(const std::string& path) {
    if (isAnalysisPath(path)) {
      if (!allowAnalysis_) return errorf("analysis data is not allowed in this context");
      analysis_ = true;
      for (const analysisInput& in : kAnalysisInputs) {
        if (in.path == path) {
          paths_.insert(path);
          return in.type;
        }
      }
      // Raised only after the table has no match, so a listed input never gets here.
      return errorf("analysis path {} is not a scalar native input", base::Quote(path));
    }
    std::optional<pluginhost::DataDescriptor> d = reg_.Data(path);
    if (!d) return errorf("unknown data path {}", base::Quote(path));
    paths_.insert(path);
    return d->Type;
  }

  lexer lex_;
  // Kept for its size, the position errorf gives at the end of input.
  std::string_view src_;
  const pluginhost::Registry& reg_;
  bool allowAnalysis_;
  bool analysis_ = false;
  int nodes_ = 0;
  // A set, so repeated paths collapse and the dependencies come out sorted.
  std::set<std::string> paths_;
  token cur_;
};

// ---- evaluation ----

base::Result<Value> eval(const exprNode* n, const pluginhost::Snapshot& snap,
                         const pluginhost::ValueMap* analysis);

base::Result<Value> evalBinary(const exprNode* n, const pluginhost::Snapshot& snap,
                               const pluginhost::ValueMap* analysis) {
  SONAVEL_ASSIGN_OR_RETURN(Value l, eval(n->left.get(), snap, analysis));
  // Deciding before the right side is evaluated lets "present(d.x) && d.x" give false, not an
  // error, when d.x has no value.
  if (n->op == "&&" && !l.Bool) return pluginhost::BoolValue(false);
  if (n->op == "||" && l.Bool) return pluginhost::BoolValue(true);
  SONAVEL_ASSIGN_OR_RETURN(Value r, eval(n->right.get(), snap, analysis));
  if (n->op == "&&" || n->op == "||") return pluginhost::BoolValue(r.Bool);
  if (n->op == "==" || n->op == "!=") {
    bool eq = false;
    // Values of different types are unequal whatever they hold, so "==" gives false and "!=" true
    // for a string beside a reference with the same text.
    if (l.Type == r.Type) {
      if (l.Type == pluginhost::ValueBool)
        eq = l.Bool == r.Bool;
      else if (l.Type == pluginhost::ValueNumber)
        eq = l.Number == r.Number;
      else
        eq = l.String == r.String;
    }
    return pluginhost::BoolValue(n->op == "==" ? eq : !eq);
  }
  int cmp = 0;
  if (l.Type == pluginhost::ValueNumber) {
    cmp = l.Number < r.Number ? -1 : (l.Number > r.Number ? 1 : 0);
  } else {
    // std::string compares by unsigned byte value, so "Z" sorts before "a".
    cmp = l.String < r.String ? -1 : (l.String > r.String ? 1 : 0);
  }
  if (n->op == "<") return pluginhost::BoolValue(cmp < 0);
  if (n->op == "<=") return pluginhost::BoolValue(cmp <= 0);
  if (n->op == ">") return pluginhost::BoolValue(cmp > 0);
  if (n->op == ">=") return pluginhost::BoolValue(cmp >= 0);
  return base::Error::New(fmt::format("unknown expression operator {}", base::Quote(n->op)));
}

std::optional<Value> lookup(const std::string& path, const pluginhost::Snapshot& snap,
                            const pluginhost::ValueMap* analysis) {
  if (isAnalysisPath(path)) {
    // No map at all and a map without the key look the same to the caller: no value.
    if (!analysis) return std::nullopt;
    auto it = analysis->find(path);
    if (it == analysis->end()) return std::nullopt;
    return it->second;
  }
  return snap.Value(path);
}

base::Result<Value> eval(const exprNode* n, const pluginhost::Snapshot& snap,
                         const pluginhost::ValueMap* analysis) {
  if (!n) return base::Error::New("invalid expression node");
  switch (n->kind) {
    case exprNodeKind::kLiteral:
      return n->literal;
    case exprNodeKind::kPath: {
      if (auto v = lookup(n->path, snap, analysis)) return *v;
      return base::Error::New(fmt::format("missing {} value {}",
                                          isAnalysisPath(n->path) ? "analysis" : "slow", n->path));
    }
    case exprNodeKind::kNot: {
      SONAVEL_ASSIGN_OR_RETURN(Value v, eval(n->left.get(), snap, analysis));
      return pluginhost::BoolValue(!v.Bool);
    }
    case exprNodeKind::kBinary:
      return evalBinary(n, snap, analysis);
    case exprNodeKind::kIf: {
      SONAVEL_ASSIGN_OR_RETURN(Value c, eval(n->left.get(), snap, analysis));
      // Only the chosen branch is evaluated, so a key missing in the other one causes no error.
      return eval(c.Bool ? n->right.get() : n->third.get(), snap, analysis);
    }
    case exprNodeKind::kPresent:
      return pluginhost::BoolValue(lookup(n->path, snap, analysis).has_value());
  }
  return base::Error::New("invalid expression node");
}

}  // namespace

base::Result<ExpressionPtr> CompileExpression(std::string_view source,
                                              const pluginhost::Registry& registry,
                                              bool allowAnalysis) {
  // The size is tested before the UTF-8 check, so an oversized source is not walked.
  if (source.empty() || source.size() > kMaxSource || !base::utf8::Valid(source)) {
    return scanError(
        fmt::format("invalid UTF-8, empty source, or source over {} bytes", kMaxSource));
  }
  parser p(source, registry, allowAnalysis);
  SONAVEL_RETURN_IF_ERROR(p.advance());
  SONAVEL_ASSIGN_OR_RETURN(nodePtr root, p.parseOr(0));
  // parseOr stops at the first token it cannot use. Anything but the end is left over, like the
  // ")" in "d.x)".
  if (p.cur_.kind != tokKind::kEnd)
    return p.errorf("unexpected token {}", base::Quote(p.cur_.text));
  auto e = std::make_shared<Expression>();
  // Must come before the move below, which leaves root null.
  e->typeOf_ = root->valueType;
  e->root_ = std::move(root);
  e->dependencies_.assign(p.paths_.begin(), p.paths_.end());
  e->analysis_ = p.analysis_;
  return ExpressionPtr(std::move(e));
}

base::Result<Value> Eval(const Expression* e, const pluginhost::Snapshot& snapshot,
                         const pluginhost::ValueMap* analysis) {
  // Covers a null pointer as well as an Expression without a tree, such as a default-constructed
  // one.
  if (!e || !e->Root()) return base::Error::New("invalid-expression: nil expression");
  return eval(e->Root(), snapshot, analysis);
}

}  // namespace sonavel::skin
