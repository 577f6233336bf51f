/*
 * Builds JSON text in one string, with Writer keeping a stack of open containers to place commas,
 * line breaks and indentation. Each value passes through BeforeValue, which checks that a value
 * may stand there, and Key does the same for member names. The first failure is kept, later calls
 * then write nothing, and Finish returns it. Strings go through AppendString, whose escapes depend
 * on the chosen profile.
 */
#include "base/json/write.h"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/json/number.h"
#include "base/utf8.h"

namespace sonavel::base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Per profile, the ASCII bytes that are not copied as they are.
using Table = std::array<bool, 128>;

// Marks the control bytes, the quote and the backslash. The byte 0x7F stays unmarked and is
// copied.
constexpr Table MakeTable(bool html) {
  Table t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  t['"'] = t['\\'] = true;
  if (html) t['<'] = t['>'] = t['&'] = true;
  return t;
}

constexpr Table kPlainTable = MakeTable(false);
constexpr Table kHtmlTable = MakeTable(true);

bool GoStyle(Escaping e) { return e == Escaping::kStandard || e == Escaping::kHtmlSafe; }

// Writes exactly four hex digits, so v must fit in 16 bits; higher bits would be dropped.
void AppendUnicodeEscape(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

void AppendASCIIEscape(std::string& out, unsigned char b, bool go) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      if (!go) {
        out += "\\b";
        return;
      }
      break;
    case '\f':
      if (!go) {
        out += "\\f";
        return;
      }
      break;
    default:
      break;
  }
  AppendUnicodeEscape(out, b);
}

}  // namespace

// Copies unchanged stretches in one go: start marks the first byte not yet written, and each
// escape flushes up to i and moves start past the replaced bytes.
void AppendString(std::string& out, std::string_view s, Escaping escaping) {
  const bool go = GoStyle(escaping);
  const Table& special = escaping == Escaping::kHtmlSafe ? kHtmlTable : kPlainTable;
  // Room for the two quotes and an unescaped copy; escapes may still make the string grow.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  size_t i = 0, start = 0;
  bool inBad = false;  // the last thing written was the U+FFFD of an invalid run
  auto flush = [&](size_t upTo) { out.append(s.data() + start, upTo - start); };
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      inBad = false;
      if (special[b]) {
        flush(i);
        AppendASCIIEscape(out, b, go);
        start = i + 1;
      }
      ++i;
      continue;
    }
    utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    // The width tells an invalid byte from a genuine U+FFFD in the input, which is three bytes
    // wide and gets copied.
    if (d.rune == utf8::kRuneError && d.width == 1) {
      flush(i);
      if (go) {
        out += "\\ufffd";  // Go writes one escape per invalid byte
      } else if (!inBad) {
        // A run of invalid bytes becomes one U+FFFD: "a", 0xFF, 0xFE, "b" gives a single mark
        // between a and b. A valid character ends the run.
        out += "\xEF\xBF\xBD";
      }
      inBad = true;
      start = ++i;
      continue;
    }
    inBad = false;
    if (go && (d.rune == 0x2028 || d.rune == 0x2029)) {
      flush(i);
      AppendUnicodeEscape(out, d.rune);
      start = i + d.width;
    }
    i += d.width;
  }
  flush(i);
  out += '"';
}

std::string Quote(std::string_view s, Escaping escaping) {
  std::string out;
  AppendString(out, s, escaping);
  return out;
}

// Unlike AppendString, this does no UTF-8 decoding: bytes from 0x80 up are copied as they come,
// valid or not.
std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += '"';
  return out;
}

Writer::Writer(Escaping escaping, Layout layout) : escaping_(escaping), layout_(layout) {}

// Keeps the first error, since later ones would only follow from it.
Writer& Writer::Fail(Error e) {
  if (!err_) err_ = std::move(e);
  return *this;
}

// Writes what goes before an item (a member name or an array element) of the
// innermost container, or before its closing bracket.
void Writer::Separator(bool closing) {
  // Needs an open container; callers check the stack first.
  Level& l = stack_.back();
  if (!closing && l.items > 0) {
    out_ += ',';
    if (layout_ == Layout::kSpaced) out_ += ' ';
  }
  // An empty container gets no line break before its closing bracket and stays "{}" or "[]".
  if (layout_ == Layout::kIndented && (!closing || l.items > 0)) {
    out_ += '\n';
    // Two spaces per open level, with the closing bracket one level further out: in a single open
    // object members get two spaces and the brace none.
    out_.append(2 * (stack_.size() - (closing ? 1 : 0)), ' ');
  }
}

bool Writer::BeforeValue() {
  if (err_) return false;
  if (done_) {
    Fail(Errorf("{}: a second top-level value", ErrWriterState));
    return false;
  }
  if (stack_.empty()) return true;
  Level& l = stack_.back();
  if (l.object) {
    if (!l.keyed) {
      Fail(Errorf("{}: a value where a member name is due", ErrWriterState));
      return false;
    }
    // Key has already written the separator and counted the item, so the value only uses up the
    // name.
    l.keyed = false;
    return true;
  }
  Separator(false);
  ++l.items;
  return true;
}

Writer& Writer::Key(std::string_view name) {
  if (err_) return *this;
  if (stack_.empty() || !stack_.back().object || stack_.back().keyed) {
    return Fail(Errorf("{}: a member name outside an object or after another", ErrWriterState));
  }
  Separator(false);
  Level& l = stack_.back();
  ++l.items;
  l.keyed = true;
  AppendString(out_, name, escaping_);
  out_ += layout_ == Layout::kCompact ? ":" : ": ";
  return *this;
}

Writer& Writer::Open(bool object) {
  if (!BeforeValue()) return *this;
  out_ += object ? '{' : '[';
  // Pushed after BeforeValue, so the separator is laid out for the parent and not for the new
  // level.
  stack_.push_back(Level{object});
  return *this;
}

Writer& Writer::CloseLevel(bool object) {
  if (err_) return *this;
  // The keyed test also refuses to close an object whose last name has no value yet.
  if (stack_.empty() || stack_.back().object != object || stack_.back().keyed) {
    return Fail(Errorf("{}: unbalanced {}", ErrWriterState, object ? "EndObject" : "EndArray"));
  }
  Separator(true);
  out_ += object ? '}' : ']';
  stack_.pop_back();
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::BeginObject() { return Open(true); }
Writer& Writer::EndObject() { return CloseLevel(true); }
Writer& Writer::BeginArray() { return Open(false); }
Writer& Writer::EndArray() { return CloseLevel(false); }

// The text is appended unchecked and is not laid out again, so the caller must pass exactly one
// complete JSON value.
Writer& Writer::Raw(std::string_view json) {
  if (!BeforeValue()) return *this;
  out_.append(json);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  if (!BeforeValue()) return *this;
  AppendString(out_, s, escaping_);
  if (stack_.empty()) done_ = true;
  return *this;
}

Writer& Writer::Int(int64_t v) {
  // The digits live inside f, which must outlast the view passed to Raw.
  fmt::format_int f(v);
  return Raw(std::string_view(f.data(), f.size()));
}

Writer& Writer::Uint(uint64_t v) {
  fmt::format_int f(v);
  return Raw(std::string_view(f.data(), f.size()));
}

Writer& Writer::Bool(bool v) { return Raw(v ? "true" : "false"); }
Writer& Writer::Null() { return Raw("null"); }

Writer& Writer::Double(double v) {
  if (err_) return *this;
  std::string text;
  // Formats into a local string first, so a value that cannot be written leaves the output
  // untouched. FormatDouble is called again only for its error.
  if (!AppendDouble(text, v)) return Fail(FormatDouble(v).error());
  return Raw(text);
}

Writer& Writer::DoubleFixed(double v) {
  if (err_) return *this;
  std::string text;
  if (!AppendDoubleFixed(text, v)) return Fail(FormatDoubleFixed(v).error());
  return Raw(text);
}

// Returns a copy, so the writer keeps its text. With nothing written or a container still open,
// done_ is false and the call fails.
Result<std::string> Writer::Finish() {
  if (err_) return err_;
  if (!done_) return Errorf("{}: Finish before one complete value", ErrWriterState);
  return out_;
}

}  // namespace sonavel::base::json
