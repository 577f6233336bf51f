/*
 * Formats a hex fingerprint for display, eight bytes to a line. lanFingerprintLines does the
 * parsing, and both the joined text and the view are built from its result, so the rows and the
 * label agree. Input that is not whole hex bytes passes through unchanged as a single line.
 */
#include "ui/lan_fingerprint.h"

#include <cctype>

namespace sonavel::ui {

namespace tk = framework::ui;

namespace {

bool isSpace(char ch) {
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v';
}

}  // namespace

std::vector<std::string> lanFingerprintLines(std::string_view fingerprint) {
  std::string_view t = fingerprint;
  while (!t.empty() && isSpace(t.front())) t.remove_prefix(1);
  while (!t.empty() && isSpace(t.back())) t.remove_suffix(1);
  std::string low(t);
  // The cast matters: std::tolower is undefined for a negative char.
  for (char& ch : low) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  std::string_view rest = low;
  // Lowering first lets SHA256: match too. The prefix must go before the digit loop, which would
  // reject its s.
  if (rest.size() >= 7 && rest.starts_with("sha256:")) rest.remove_prefix(7);
  std::string digits;
  for (char ch : rest) {
    if (ch == ' ' || ch == '-' || ch == ':') continue;
    bool hex = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f');
    if (!hex) return {std::string(fingerprint)};
    digits += char(std::toupper(static_cast<unsigned char>(ch)));
  }
  // Also catches a bare prefix, so the result always has at least one line.
  if (digits.empty() || digits.size() % 2 != 0) return {std::string(fingerprint)};
  std::vector<std::string> lines;
  // 16 digits make eight pairs: 64 digits give four lines of 23 characters, colons included.
  for (size_t at = 0; at < digits.size(); at += 16) {
    std::string line;
    for (size_t i = at; i < digits.size() && i < at + 16; i += 2) {
      if (!line.empty()) line += ':';
      line.append(digits, i, 2);
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string lanFingerprintText(std::string_view fingerprint) {
  std::vector<std::string> lines = lanFingerprintLines(fingerprint);
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += ':';
    out += l;
  }
  return out;
}

tk::El lanFingerprintView(tk::Ctx& c, std::string_view key, std::string_view fingerprint,
                          std::string_view label, float size, framework::Color color) {
  std::vector<std::string> lines = lanFingerprintLines(fingerprint);
  std::string name = std::string(label) + " " + lanFingerprintText(fingerprint);
  return c.Column(key).Gap(1).Label(name).Children([&] {
    for (const std::string& l : lines) c.Text(l).FontSize(size).TextColor(color);
  });
}

}  // namespace sonavel::ui
