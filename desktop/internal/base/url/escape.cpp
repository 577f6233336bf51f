/*
 * Percent-encodes and decodes URL components under rules chosen by a mode. One predicate decides
 * which bytes must be escaped; the encoder, the decoder's host checks and the validity test all
 * consult it, so a change there moves all of them. The public path and query functions and the
 * user info text are thin layers over the encoder and decoder.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/format.h"
#include "base/url/internal.h"
#include "base/url/url.h"

namespace sonavel::base::url {
namespace internal {
namespace {

// The argument must already have passed IsHex; any other character falls to the last line and
// gives a meaningless number.
int Unhex(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

constexpr std::string_view kSubDelims = "!$&'()*+,;=";

bool In(std::string_view set, unsigned char c) noexcept {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsAlnum(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

Error EscapeError(std::string_view s, size_t at) {
  // Quotes the "%" and up to two characters after it, fewer at the end of the text.
  return Errorf("{} {}", ErrBadEscape, Q(s.substr(at, 3)));
}

}  // namespace

bool IsHex(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

size_t BadEscapeAt(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // Both digits must exist: in "a%2" the "%" is at 1 and 1 + 2 reaches the size 3, so 1 is
    // returned.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return i;
    i += 2;
  }
  return std::string_view::npos;
}

bool ShouldEscape(unsigned char c, Mode mode) noexcept {
  // Unreserved characters stand as they are in each mode.
  if (IsAlnum(c) || In("-_.~", c)) return false;
  // Sub-delimiters are part of a reg-name; ":" and the brackets belong to the
  // port and the IPv6 literal that the host field also holds.
  if ((mode == Mode::kHost || mode == Mode::kZone) && (In(kSubDelims, c) || In(":[]", c))) {
    return false;
  }
  if (In("$&+,/:;=?@", c)) {  // reserved characters that some components allow
    switch (mode) {
      case Mode::kPath:
        return c == '?';
      case Mode::kPathSegment:
        // Escaping "/" keeps a segment whole: "a/b" becomes "a%2Fb".
        return In("/;,?", c);
      case Mode::kUserPassword:
        // ":" must be escaped here, because the first one in the user info ends the user name.
        return In("@/?:", c);
      case Mode::kFragment:
        return false;
      default:
        return true;
    }
  }
  // "%" gets here in each mode and is escaped, so text that looks like an escape survives a round
  // trip. Non-ASCII bytes are escaped here too.
  return !(mode == Mode::kFragment && In("!()*", c));
}

std::string Escape(std::string_view s, Mode mode) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // A blank becomes "+", while a real "+" is escaped as "%2B", so decoding can tell them apart.
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out += '+';
    } else if (ShouldEscape(c, mode)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  const bool host = mode == Mode::kHost || mode == Mode::kZone;
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return EscapeError(s, i);
      const auto v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      // A host may escape only non-ASCII bytes; a zone may escape what it
      // could also hold unescaped.
      if (mode == Mode::kHost && v < 0x80) return EscapeError(s, i);
      // In a zone "%65" decodes to "e", but "%20" is refused because a blank could not stand there
      // unescaped.
      if (mode == Mode::kZone && (v == '%' || (v < 0x80 && ShouldEscape(v, Mode::kHost)))) {
        return EscapeError(s, i);
      }
      out += static_cast<char>(v);
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out += ' ';
    } else {
      if (host && c < 0x80 && ShouldEscape(c, mode)) {
        return Errorf("{}: invalid character {} in host name", ErrBadHost, Q(s.substr(i, 1)));
      }
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool ValidEncoded(std::string_view s, Mode mode) noexcept {
  return std::all_of(s.begin(), s.end(), [mode](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // "%" is let through on its own; its digits are not looked at here.
    return In(kSubDelims, c) || In(":@[]%", c) || !ShouldEscape(c, mode);
  });
}

}  // namespace internal

using internal::Mode;

std::string PathEscape(std::string_view s) { return internal::Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) {
  return internal::Unescape(s, Mode::kPathSegment);
}
std::string QueryEscape(std::string_view s) { return internal::Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) {
  return internal::Unescape(s, Mode::kQueryComponent);
}

std::string Userinfo::String() const {
  std::string out = internal::Escape(username, Mode::kUserPassword);
  // Tells an empty password from none: "u:" against "u".
  if (passwordSet) {
    out += ':';
    out += internal::Escape(password, Mode::kUserPassword);
  }
  return out;
}

}  // namespace sonavel::base::url
