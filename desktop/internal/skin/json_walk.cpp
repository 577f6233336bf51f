// Steps 1 to 5 of the strict reader: size, UTF-8, escapes, and one walk over
// the value with its depth, count, number and duplicate-name rules. The walk
// reads tokens itself rather than building a tree, so that the first fault
// in document order is the one reported, whatever kind it is.
#include <cmath>
#include <set>

#include "base/format.h"
#include "base/json/number.h"
#include "base/json/scan.h"
#include "base/utf8.h"
#include "skin/json.h"

namespace sonavel::skin {

namespace {

// The limits are inclusive: a document of exactly this size passes.
constexpr size_t kMaxDocument = 2097152;
// The outermost value has depth 0, so 33 nested arrays pass if the innermost is empty, while a
// number inside it would be at depth 33 and fail. The limit also bounds the recursion of walk,
// array and object.
constexpr int kMaxDepth = 32;
// Counts containers as well as scalars, but not member names: {"a":[1]} is three values.
constexpr size_t kMaxValues = 250000;

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Call only after allHex has passed: the last branch takes whatever is left for A to F. "D83D"
// gives 0xD83D.
int hex4(std::string_view s) {
  int v = 0;
  for (char c : s) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else
      v |= c - 'A' + 10;
  }
  return v;
}

bool allHex(std::string_view s) {
  for (char c : s) {
    if (!isHex(c)) return false;
  }
  return true;
}

// A token reader over the document: the first fault ends the walk.
class walker {
 public:
  explicit walker(std::string_view s) : s_(s) {}

  // Use a walker for one call only, since the position and the count are never reset.
  base::Result<void> Document() {
    SONAVEL_RETURN_IF_ERROR(walk(0));
    skipSpace();
    if (pos_ != s_.size()) return base::Error::New("trailing JSON content");
    return base::Ok();
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  // At the end of input the context is dropped. Otherwise the message names one byte, so a
  // multi-byte character is shown by its first byte.
  base::Error unexpected(std::string_view context) {
    if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
    return base::Error::New(fmt::format(
        "invalid character {} {}", base::QuoteRune(static_cast<unsigned char>(s_[pos_])), context));
  }

  // On success pos_ is just past the value. Depth and count are tested before the input is looked
  // at, so 33 opening brackets with nothing after them report the nesting, not the end of input.
  base::Result<void> walk(int depth) {
    if (depth > kMaxDepth)
      return base::Error::New(fmt::format("JSON nesting exceeds {}", kMaxDepth));
    if (++count_ > kMaxValues) return base::Error::New("JSON value visit budget exhausted");
    skipSpace();
    if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
    const char c = s_[pos_];
    switch (c) {
      case '{':
        ++pos_;
        return object(depth);
      case '[':
        ++pos_;
        return array(depth);
      case '"':
        return string(nullptr);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      // Reached when a comma or colon is followed by a closing bracket, as in "[1,]"; empty
      // containers never get here because array and object take their own closing bracket first.
      case ']':
      case '}':
        return base::Error::New(
            fmt::format("unexpected JSON delimiter {}", base::Quote(std::string(1, c))));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return unexpected("looking for beginning of value");
    }
  }

  // What follows the word is left to the caller: "[truex]" fails in array at the x.
  base::Result<void> literal(std::string_view word) {
    for (char want : word) {
      if (pos_ >= s_.size() || s_[pos_] != want) {
        return unexpected(fmt::format("in literal {}", word));
      }
      ++pos_;
    }
    return base::Ok();
  }

  base::Result<void> number() {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    auto digits = [&] {
      size_t n = 0;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_, ++n;
      return n;
    };
    // A leading zero stands alone. In "[01]" the number ends after the 0, and array then refuses
    // the 1.
    if (pos_ < s_.size() && s_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return unexpected("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (digits() == 0) return unexpected("after decimal point in numeric literal");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (digits() == 0) return unexpected("in exponent of numeric literal");
    }
    // The grammar is settled by now, so what can still go wrong is the range, as with 1e400.
    auto d = base::json::ParseDouble(s_.substr(start, pos_ - start));
    if (!d || !std::isfinite(*d)) return base::Error::New("non-finite JSON number");
    return base::Ok();
  }

  // Reads a string at pos_ (its escapes were checked before the walk);
  // `decoded` receives its text when given.
  base::Result<void> string(std::string* decoded) {
    // The opening quote is kept because Unquote is given the whole literal, quotes included.
    const size_t start = pos_;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') {
        if (pos_ + 1 >= s_.size()) return base::Error::New("unexpected end of JSON input");
        const char e = s_[pos_ + 1];
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' &&
            e != 't' && e != 'u') {
          // Moves onto the escape letter so that the message names it and not the backslash.
          ++pos_;
          return unexpected("in string escape code");
        }
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
    ++pos_;
    if (decoded) {
      auto u = base::json::Unquote(s_.substr(start, pos_ - start));
      if (!u) return u.error();
      *decoded = std::move(*u);
    }
    return base::Ok();
  }

  base::Result<void> array(int depth) {
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return base::Ok();
    }
    for (;;) {
      SONAVEL_RETURN_IF_ERROR(walk(depth + 1));
      skipSpace();
      if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return base::Ok();
      }
      return unexpected("after array element");
    }
  }

  base::Result<void> object(int depth) {
    // Each object has its own set, so the same name may recur in nested or sibling objects.
    std::set<std::string, std::less<>> seen;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return base::Ok();
    }
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
      // Also what refuses a comma before the closing brace, as in {"a":1,}.
      if (s_[pos_] != '"') return base::Error::New("object key is not a string");
      std::string name;
      SONAVEL_RETURN_IF_ERROR(string(&name));
      // Names are compared in decoded form, and a repeat is reported before its value is read.
      if (!seen.insert(name).second) {
        return base::Error::New(fmt::format("duplicate object member {}", base::Quote(name)));
      }
      skipSpace();
      if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
      if (s_[pos_] != ':') return unexpected("after object key");
      ++pos_;
      SONAVEL_RETURN_IF_ERROR(walk(depth + 1));
      skipSpace();
      if (pos_ >= s_.size()) return base::Error::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return base::Ok();
      }
      return unexpected("after object key:value pair");
    }
  }

  // A view only: the document's bytes must outlive the walker.
  std::string_view s_;
  size_t pos_ = 0;
  // Runs across the whole document and does not go down when a container closes.
  size_t count_ = 0;
};

}  // namespace

std::string ValidationError::Text() const {
  if (Path.empty()) return Class + ": " + Err.Text();
  return Class + ": " + Path + ": " + Err.Text();
}

base::Error Invalid(std::string_view cls, std::string_view path, base::Error cause) {
  // Class and path are copied into the record, so the caller's views need not outlive the call.
  return base::Error::Of(ValidationError{
      .Class = std::string(cls), .Path = std::string(path), .Err = std::move(cause)});
}

base::Error Invalid(std::string_view cls, std::string_view path, std::string message) {
  return Invalid(cls, path, base::Error::New(std::move(message)));
}

// Needs no parser, because a quote met outside a string can only open one. It scans the whole
// document before the walk starts, so a bad escape near the end is reported ahead of a syntax
// error near the beginning.
base::Result<void> ValidateJSONStringEscapes(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    if (s[i] != '"') {
      ++i;
      continue;
    }
    ++i;  // inside a string
    for (;;) {
      if (i >= n) return base::Error::New("unterminated JSON string");
      const unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        break;
      }
      // The byte is compared unsigned; as a signed char, the bytes of non-ASCII text would be
      // negative and look like control characters.
      if (c < 0x20) return base::Error::New("control character in JSON string");
      if (c != '\\') {
        ++i;
        continue;
      }
      if (i + 1 >= n) return base::Error::New("unterminated JSON escape");
      // Only the length of other escapes matters here, so that \" does not close the string;
      // unknown letters are refused later by the walker.
      if (s[i + 1] != 'u') {
        i += 2;
        continue;
      }
      if (i + 6 > n) return base::Error::New("short Unicode escape");
      const std::string_view code = s.substr(i + 2, 4);
      if (!allHex(code)) return base::Error::New("invalid Unicode escape");
      const int v = hex4(code);
      if (v >= 0xD800 && v <= 0xDBFF) {
        // The bounds test comes first so that the two reads stay inside the data. A second escape
        // cut off by the end of the data also counts as a lone high surrogate.
        if (i + 8 > n || s[i + 6] != '\\' || s[i + 7] != 'u' || i + 12 > n) {
          return base::Error::New("lone high surrogate");
        }
        const std::string_view low = s.substr(i + 8, 4);
        if (!allHex(low) || hex4(low) < 0xDC00 || hex4(low) > 0xDFFF) {
          return base::Error::New("invalid surrogate pair");
        }
        // Steps over both halves, six bytes each, so the low half of a valid pair never reaches
        // the test below.
        i += 12;
        continue;
      }
      if (v >= 0xDC00 && v <= 0xDFFF) return base::Error::New("lone low surrogate");
      i += 6;
    }
  }
  return base::Ok();
}

base::Result<void> CheckJSONDocument(std::string_view data, std::string_view path) {
  if (data.size() > kMaxDocument) {
    return Invalid(kResourceLimit, path,
                   fmt::format("JSON document exceeds {} bytes", kMaxDocument));
  }
  if (!base::utf8::Valid(data)) return Invalid(kInvalidPackage, path, "invalid UTF-8");
  // Must run before the walk, whose string reader does not look for control characters, bad hex
  // digits or unpaired surrogates.
  if (auto r = ValidateJSONStringEscapes(data); !r)
    return Invalid(kInvalidPackage, path, r.error());
  walker w(data);
  if (auto r = w.Document(); !r) return Invalid(kInvalidPackage, path, r.error());
  return base::Ok();
}

}  // namespace sonavel::skin
