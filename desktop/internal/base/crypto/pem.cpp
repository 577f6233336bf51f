#include "base/crypto/pem.h"

#include "base/encoding.h"
#include "base/secret.h"

namespace sonavel::base::crypto {

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";
constexpr size_t kLineLength = 64;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The text up to the end of the current line, and the rest after it.
std::string_view TakeLine(std::string_view& text) {
  size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  while (!line.empty() && IsBlank(line.back())) line.remove_suffix(1);
  return line;
}

// Parses one block whose BEGIN line starts `text`; on success moves `text`
// past the END line.
std::optional<PemBlock> ParseBlock(std::string_view& text) {
  std::string_view rest = text;
  std::string_view begin = TakeLine(rest);
  if (!begin.starts_with(kBegin) || !begin.ends_with(kDashes) ||
      begin.size() < kBegin.size() + kDashes.size()) {
    return std::nullopt;
  }
  std::string type(begin.substr(kBegin.size(), begin.size() - kBegin.size() - kDashes.size()));
  const std::string end = std::string(kEnd) + type + std::string(kDashes);
  std::string body;
  for (;;) {
    if (rest.empty()) return std::nullopt;
    std::string_view line = TakeLine(rest);
    if (line == end) break;
    if (line.find(':') != std::string_view::npos || line.starts_with(kDashes)) {
      SecureWipe(body);
      return std::nullopt;  // headers, or a stray BEGIN/END line
    }
    for (char c : line) {
      if (!IsBlank(c)) body += c;
    }
  }
  Result<std::vector<uint8_t>> bytes = Base64Decode(body, kBase64Std);
  SecureWipe(body);
  if (!bytes) return std::nullopt;
  text = rest;
  return PemBlock{std::move(type), std::move(*bytes)};
}

}  // namespace

std::string PemEncode(std::string_view type, std::span<const uint8_t> bytes) {
  std::string b64 = Base64Encode(bytes, kBase64Std);
  std::string out;
  out.reserve(b64.size() + b64.size() / kLineLength + 2 * type.size() + 40);
  out.append(kBegin).append(type).append(kDashes).append("\n");
  for (size_t i = 0; i < b64.size(); i += kLineLength) {
    out.append(b64, i, kLineLength).append("\n");
  }
  out.append(kEnd).append(type).append(kDashes).append("\n");
  SecureWipe(b64);
  return out;
}

std::optional<PemBlock> PemDecodeNext(std::string_view& text) {
  for (;;) {
    size_t at = text.find(kBegin);
    // A BEGIN marker counts only at the start of a line.
    while (at != std::string_view::npos && at > 0 && text[at - 1] != '\n') {
      at = text.find(kBegin, at + 1);
    }
    if (at == std::string_view::npos) {
      text = {};
      return std::nullopt;
    }
    text.remove_prefix(at);
    if (std::optional<PemBlock> block = ParseBlock(text)) return block;
    text.remove_prefix(kBegin.size());
  }
}

Result<std::vector<uint8_t>> PemFind(std::string_view text, std::string_view type) {
  while (std::optional<PemBlock> block = PemDecodeNext(text)) {
    if (block->type == type) return std::move(block->bytes);
    SecureWipe(block->bytes);
  }
  return Errorf("{}: no {} block", ErrBadPem, type);
}

}  // namespace sonavel::base::crypto
