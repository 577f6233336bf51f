#include "base/json/number.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace sonavel::base::json {

namespace {

__extension__ typedef unsigned __int128 U128;

bool IsDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The parts of a number text: sign, the digits of the integer and fraction
// parts, and the exponent as written.
struct Parts {
  bool negative = false;
  std::string_view intDigits, fracDigits;
  bool hasFrac = false, hasExp = false;
  int64_t exp = 0;  // saturated at ±1e12, far past anything that matters
};

bool Split(std::string_view s, Parts& p) noexcept {
  size_t i = 0, n = s.size();
  if (i < n && s[i] == '-') {
    p.negative = true;
    ++i;
  }
  size_t start = i;
  if (i >= n || !IsDigit(s[i])) return false;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < n && IsDigit(s[i])) ++i;
  }
  p.intDigits = s.substr(start, i - start);
  if (i < n && s[i] == '.') {
    p.hasFrac = true;
    start = ++i;
    while (i < n && IsDigit(s[i])) ++i;
    if (i == start) return false;
    p.fracDigits = s.substr(start, i - start);
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    p.hasExp = true;
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    start = i;
    while (i < n && IsDigit(s[i])) {
      if (p.exp < 1'000'000'000'000) p.exp = p.exp * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (neg) p.exp = -p.exp;
  }
  return i == n;
}

enum class Whole { kYes, kFraction, kTooBig };

// The magnitude of a whole number as an unsigned 128-bit value; kTooBig from
// 10^21 on, well past 2^64.
Whole Magnitude(const Parts& p, U128& out) noexcept {
  // value = digits * 10^(exp - len(frac)), with digits = int part + frac part.
  std::string_view a = p.intDigits, b = p.fracDigits;
  int64_t scale = p.exp - static_cast<int64_t>(b.size());
  auto digitAt = [&](size_t k) { return k < a.size() ? a[k] : b[k - a.size()]; };
  size_t len = a.size() + b.size();
  // Trailing zeros of the digit string only move the scale.
  while (len > 0 && digitAt(len - 1) == '0') {
    --len;
    ++scale;
  }
  size_t first = 0;
  while (first < len && digitAt(first) == '0') ++first;
  out = 0;
  if (first == len) return Whole::kYes;  // zero, whatever the exponent
  if (scale < 0) return Whole::kFraction;
  if (static_cast<int64_t>(len - first) + scale > 21) return Whole::kTooBig;
  for (size_t k = first; k < len; ++k) out = out * 10 + static_cast<unsigned>(digitAt(k) - '0');
  for (int64_t k = 0; k < scale; ++k) out *= 10;
  return Whole::kYes;
}

Error NumberError(const ErrorId& id, std::string_view raw) { return Errorf("{}: {}", id, raw); }

template <class T>
Result<T> ParseInteger(std::string_view raw, IntForm form) {
  Parts p;
  if (!Split(raw, p)) return NumberError(ErrNumberSyntax, raw);
  if (form == IntForm::kPlain && (p.hasFrac || p.hasExp)) return NumberError(ErrNotInteger, raw);
  U128 mag = 0;
  switch (Magnitude(p, mag)) {
    case Whole::kYes:
      break;
    case Whole::kFraction:
      return NumberError(ErrNotInteger, raw);
    case Whole::kTooBig:
      return NumberError(ErrNumberRange, raw);
  }
  if constexpr (std::is_signed_v<T>) {
    U128 max = static_cast<U128>(std::numeric_limits<T>::max());
    if (mag > (p.negative ? max + 1 : max)) return NumberError(ErrNumberRange, raw);
    if (p.negative) return mag == max + 1 ? std::numeric_limits<T>::min() : -static_cast<T>(mag);
    return static_cast<T>(mag);
  } else {
    if (p.negative && (mag != 0 || form == IntForm::kPlain)) {
      return NumberError(ErrNumberRange, raw);
    }
    if (mag > std::numeric_limits<T>::max()) return NumberError(ErrNumberRange, raw);
    return static_cast<T>(mag);
  }
}

// Go's cut-over points between plain and exponent form for float64.
bool UseExponent(double v) {
  double a = std::fabs(v);
  return a != 0 && (a < 1e-6 || a >= 1e21);
}

// Appends the shortest round-trip form in exponent notation, as Go writes
// it: "1e+21", "1.5e-7" (a negative exponent loses its leading zero).
void AppendExponent(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  size_t e = s.find('e');
  if (e + 3 < s.size() && s[e + 1] == '-' && s[e + 2] == '0') {
    out.append(s.substr(0, e + 2));
    out.append(s.substr(e + 3));
    return;
  }
  out.append(s);
}

// Appends the shortest round-trip digits laid out in plain decimal. The
// standard library's fixed form would print the exact binary value of large
// doubles (999999999999999868928); Go pads the shortest digits with zeros
// (999999999999999900000), and so do we.
void AppendPlain(std::string& out, double v) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(end - buf));
  if (s.front() == '-') {
    out += '-';
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = s.substr(e + 1);
  bool negExp = es.front() == '-';
  for (char c : es.substr(1)) exp = exp * 10 + (c - '0');
  if (negExp) exp = -exp;
  int point = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out += '.';
    out.append(digits, static_cast<size_t>(point));
  }
}

std::string_view NonFiniteName(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

}  // namespace

bool IsNumberText(std::string_view raw) noexcept {
  Parts p;
  return Split(raw, p);
}

Result<int64_t> ParseInt64(std::string_view raw, IntForm form) {
  return ParseInteger<int64_t>(raw, form);
}

Result<uint64_t> ParseUint64(std::string_view raw, IntForm form) {
  return ParseInteger<uint64_t>(raw, form);
}

Result<double> ParseDouble(std::string_view raw) {
  Parts p;
  if (!Split(raw, p)) return NumberError(ErrNumberSyntax, raw);
  double v = 0;
  auto [end, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  if (ec == std::errc() && end == raw.data() + raw.size()) return v;
  if (ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit.
    std::string_view digits = p.intDigits;
    int64_t pointExp = static_cast<int64_t>(p.intDigits.size());
    size_t lead = 0;
    while (lead < digits.size() && digits[lead] == '0') ++lead;
    int64_t magnitude = pointExp - static_cast<int64_t>(lead);
    if (lead == digits.size()) {
      size_t f = 0;
      while (f < p.fracDigits.size() && p.fracDigits[f] == '0') ++f;
      magnitude = -static_cast<int64_t>(f);
    }
    if (magnitude + p.exp < 0) return p.negative ? -0.0 : 0.0;
  }
  return NumberError(ErrNumberRange, raw);
}

Result<std::string> FormatDouble(double v) {
  std::string s;
  if (!AppendDouble(s, v)) return NumberError(ErrNotFinite, NonFiniteName(v));
  return s;
}

Result<std::string> FormatDoubleFixed(double v) {
  std::string s;
  if (!AppendDoubleFixed(s, v)) return NumberError(ErrNotFinite, NonFiniteName(v));
  return s;
}

bool AppendDouble(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  if (UseExponent(v)) {
    AppendExponent(out, v);
  } else {
    AppendPlain(out, v);
  }
  return true;
}

bool AppendDoubleFixed(std::string& out, double v) {
  if (!std::isfinite(v)) return false;
  AppendPlain(out, v);
  return true;
}

}  // namespace sonavel::base::json
