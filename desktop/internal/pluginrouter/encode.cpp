/*
 * Builds the JSON events an actor receives and reduces errors to codes the plugin protocol knows.
 * Events are put together as text: strings pass through appendString for escaping, while results
 * and number tokens are inserted as they are and must already be valid JSON. Parsed values are
 * written by recursion over their members. The functions share no state and can be called in any
 * order.
 */
#include "pluginrouter/encode.h"

#include <charconv>

#include <fmt/format.h>

#include "base/utf8.h"
#include "pluginauthority/grants.h"
#include "pluginbroker/request.h"
#include "pluginrouter/router.h"
#include "pluginruntime/protocol.h"

namespace sonavel::pluginrouter {

bool WireCode(std::string_view code) {
  for (std::string_view c : pluginruntime::kWireErrorCodes) {
    if (c == code) return true;
  }
  return false;
}

std::string errorEvent(uint64_t id, std::string_view code, std::string_view path) {
  std::string out =
      fmt::format(R"({{"kind":"request.completed","requestID":"{}","error":{{"code":)", id);
  // An unknown code does not reach the actor; it is replaced here, so callers may pass internal
  // codes unchecked.
  appendString(out, WireCode(code) ? code : "dependency_unavailable");
  if (!path.empty()) {
    out += R"(,"path":)";
    appendString(out, path);
  }
  // Closes the error object and the event. This literal is not a format string, so its braces are
  // not doubled.
  return out + "}}";
}

std::string resultEvent(uint64_t id, std::string_view result) {
  // The result is not checked or escaped; a broken text here makes the whole event unreadable.
  return fmt::format(R"({{"kind":"request.completed","requestID":"{}","result":{}}})", id, result);
}

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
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
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    base::utf8::Decoded d = base::utf8::DecodeRune(s.substr(i));
    // Width 1 marks a byte that could not be decoded. A genuine U+FFFD in the input takes three
    // bytes and is copied by the last branch.
    if (d.rune == base::utf8::kRuneError && d.width == 1) {
      out += "\xEF\xBF\xBD";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out += '"';
}

void appendValue(std::string& out, const pluginruntime::Value& v) {
  if (const pluginruntime::Number* n = v.Num()) {
    // The number keeps its original token, so large integers and forms such as 1.0 are not rounded
    // or rewritten.
    out += n->Text;
  } else if (const bool* b = v.Bool()) {
    out += *b ? "true" : "false";
  } else if (const std::string* s = v.String()) {
    appendString(out, *s);
  } else if (const pluginruntime::Object* o = v.Obj()) {
    out += '{';
    bool first = true;
    // Members are written in their stored order, without sorting.
    for (const pluginruntime::Member& m : o->Members) {
      if (!first) out += ',';
      first = false;
      appendString(out, m.Key);
      out += ':';
      appendValue(out, m.Val);
    }
    out += '}';
  } else if (const pluginruntime::Array* a = v.List()) {
    out += '[';
    bool first = true;
    for (const pluginruntime::Value& x : *a) {
      if (!first) out += ',';
      first = false;
      appendValue(out, x);
    }
    out += ']';
  } else {
    out += "null";
  }
}

bool stateValue(std::string_view bytes) {
  base::Result<pluginruntime::Value> v = pluginruntime::ParseBounded(bytes);
  if (!v) return false;
  if (const pluginruntime::Number* n = v->Num()) {
    const std::string& t = n->Text;
    // Fractions and exponents are refused by their spelling, so 1.0 and 1e3 fail although both are
    // whole numbers.
    if (t.find_first_of(".eE") != std::string::npos) return false;
    int64_t x;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    // 9223372036854775807 passes; one more is out of range and fails.
    return ec == std::errc() && p == t.data() + t.size();
  }
  // These are pointers, so a stored false or empty string passes. Only null gets this far and
  // fails.
  return v->Bool() || v->Obj() || v->List() || v->String();
}

std::string portCode(const base::Error& err) {
  if (const Error* e = AsError(err); e && WireCode(e->Code)) return e->Code;
  return "dependency_unavailable";
}

std::string fetchCode(const base::Error& err) {
  // The broker's code is returned without the WireCode check; an authority code is checked.
  if (const pluginbroker::Error* b = pluginbroker::AsError(err)) return b->Code();
  if (const pluginauthority::Error* a = pluginauthority::AsError(err)) {
    return WireCode(a->Code) ? a->Code : "dependency_unavailable";
  }
  return "dependency_unavailable";
}

}  // namespace sonavel::pluginrouter
