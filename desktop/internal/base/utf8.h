// UTF-8 helpers with the usual decoding rules: an invalid or truncated
// sequence, a surrogate or a value above U+10FFFF decodes as U+FFFD with a
// width of one byte, so every byte of the input is accounted for.
//
//   for (auto [r, w] : base::utf8::Runes(s)) ...        // iterate code points
//   base::utf8::RuneCount("жёлтый") == 6
//   base::utf8::CutRunes(s, 10)     // the longest prefix of at most 10 code points
//
// All functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonavel::base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

struct Decoded {
  char32_t rune;  // kRuneError for an invalid byte
  size_t width;   // bytes consumed, 0 only for empty input
};

// Decodes the first code point of `s`.
Decoded DecodeRune(std::string_view s) noexcept;
// Decodes the last code point of `s`.
Decoded DecodeLastRune(std::string_view s) noexcept;
// Appends the encoding of `r` (U+FFFD for surrogates and values past U+10FFFF).
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);
// Bytes needed to encode `r`, 0 when `r` is not a valid scalar value.
size_t RuneLen(char32_t r) noexcept;
// A scalar value: not a surrogate, at most U+10FFFF.
bool ValidRune(char32_t r) noexcept;

// True when `s` is entirely well-formed UTF-8.
bool Valid(std::string_view s) noexcept;
// Replaces each run of invalid bytes with one U+FFFD.
std::string ToValid(std::string_view s);
// Number of code points (each invalid byte counts as one).
size_t RuneCount(std::string_view s) noexcept;
// The longest prefix holding at most `n` code points; never splits one.
std::string_view CutRunes(std::string_view s, size_t n) noexcept;
// The longest prefix of at most `maxBytes` bytes that ends on a code-point boundary.
std::string_view CutBytes(std::string_view s, size_t maxBytes) noexcept;

// Range over the code points of a text: `for (auto [rune, width] : Runes(s))`.
class Runes {
 public:
  explicit Runes(std::string_view s) noexcept : s_(s) {}
  class iterator {
   public:
    using value_type = Decoded;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(std::string_view rest) noexcept : rest_(rest), cur_(DecodeRune(rest)) {}
    Decoded operator*() const noexcept { return cur_; }
    iterator& operator++() noexcept {
      rest_.remove_prefix(cur_.width);
      cur_ = DecodeRune(rest_);
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator t = *this;
      ++*this;
      return t;
    }
    // Byte offset helpers: the bytes not yet consumed.
    std::string_view Rest() const noexcept { return rest_; }
    bool operator==(const iterator& o) const noexcept { return rest_.size() == o.rest_.size(); }

   private:
    std::string_view rest_;
    Decoded cur_{0, 0};
  };
  iterator begin() const noexcept { return iterator(s_); }
  iterator end() const noexcept { return iterator(s_.substr(s_.size())); }

 private:
  std::string_view s_;
};

}  // namespace sonavel::base::utf8
