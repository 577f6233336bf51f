/*
 * Converts bytes to hex or base64 text and back. Base64Decode first has Base64DataLength settle
 * the length and the trailing padding, then looks up each remaining character in a table built at
 * compile time and gathers the values six bits at a time into bytes. Refusals wrap ErrInvalidHex
 * or ErrInvalidBase64, so callers can test them with Is whatever the message says.
 */
#include "base/encoding.h"

#include <array>

namespace sonavel::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr uint8_t kInvalid = 0xFF;

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

using DecodeTable = std::array<uint8_t, 256>;

// Inverts an alphabet: the entry for 'A' is 0, for 'B' 1, and characters outside it hold kInvalid,
// which no 6-bit value can equal. The unsigned char index keeps bytes above 0x7F from turning
// negative.
constexpr DecodeTable MakeDecodeTable(const char* alphabet) {
  DecodeTable t{};
  for (auto& v : t) v = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

constexpr DecodeTable kStdTable = MakeDecodeTable(kStdAlphabet);
constexpr DecodeTable kUrlTable = MakeDecodeTable(kUrlAlphabet);

Error BadBase64(std::string_view why, size_t offset) {
  return Errorf("{}: {} at byte {}", ErrInvalidBase64, why, offset);
}

// Splits `text` into data characters and padding, checking the padding rules
// of `format`; returns the number of data characters.
Result<size_t> Base64DataLength(std::string_view text, Base64Format format) {
  size_t n = text.size();
  if (format.padded) {
    if (n % 4 != 0) return BadBase64("length not a multiple of 4", n);
    size_t pad = 0;
    while (pad < n && text[n - 1 - pad] == '=') ++pad;
    // "Z===" has three, so the error points at 4 - 3 = 1, the first of them. An "=" further
    // forward stays among the data characters and fails in the decoding loop.
    if (pad > 2) return BadBase64("too much padding", n - pad);
    n -= pad;
  } else if (n % 4 == 1) {
    // One character past a full group holds six bits, too few for a byte.
    return BadBase64("truncated", n - 1);
  }
  return n;
}

}  // namespace

std::string HexEncode(std::span<const uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kHexDigits[bytes[i] >> 4];
    out[2 * i + 1] = kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

std::string HexEncode(std::string_view bytes) { return HexEncode(AsBytes(bytes)); }

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  // The loop reads digits in pairs, so an even length is what keeps text[i + 1] in range.
  if (text.size() % 2 != 0) return Errorf("{}: odd length {}", ErrInvalidHex, text.size());
  std::vector<uint8_t> out(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexValue(text[i]);
    int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("{} at byte {}", ErrInvalidHex, hi < 0 ? i : i + 1);
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string Base64Encode(std::span<const uint8_t> bytes, Base64Format format) {
  const char* alphabet = format.url ? kUrlAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // One byte left over gives two characters, two bytes give three. The low bits not filled stay
  // zero, as strict decoding requires: 0x66 becomes "Zg", plus "==" when padded.
  uint32_t v = uint32_t{bytes[i]} << 16;
  if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
  out += alphabet[v >> 18];
  out += alphabet[(v >> 12) & 63];
  if (rest == 2) out += alphabet[(v >> 6) & 63];
  if (format.padded) out.append(3 - rest, '=');
  return out;
}

std::string Base64Encode(std::string_view bytes, Base64Format format) {
  return Base64Encode(AsBytes(bytes), format);
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text, Base64Format format) {
  SONAVEL_ASSIGN_OR_RETURN(size_t n, Base64DataLength(text, format));
  const DecodeTable& table = format.url ? kUrlTable : kStdTable;
  std::vector<uint8_t> out;
  out.reserve(n / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t v = table[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      return BadBase64(text[i] == '=' ? "misplaced padding" : "character outside the alphabet", i);
    }
    // At most 12 bits are still unwritten here, so the mask drops only bits already turned into
    // bytes.
    acc = (acc << 6 | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "QR==", 16 and 17 make 1041 and bits falls from 12 to 4; 1041 >> 4 is 65, 'A'. The low
      // four bits, 0001, are what the strict check then refuses.
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // 2 or 4 bits are left over after a partial group; they carry no data.
  if (format.strict && bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    // n no longer counts the padding, so n - 1 is the last data character.
    return BadBase64("non-zero padding bits", n - 1);
  }
  return out;
}

}  // namespace sonavel::base
