// Secret: the holder of a token, password, private key or session key.
//
//   base::Secret token(textFromSecretStore);       // copies the bytes
//   req.SetHeader("Authorization", "Bearer " + std::string(token.Reveal()));
//   fmt::format("token {}", token)                  // "token REDACTED"
//   nlohmann::json j = token;                       // does not compile
//   if (token.Matches(presented)) ...               // constant time
//
// A Secret prints as "REDACTED" through fmt and operator<< (so also in gtest
// failure messages and every log line built with fmt), and it cannot be
// turned into JSON: the JSON serializer for it is deleted, so the mistake is
// a compile error rather than a leaked credential. The bytes are reachable
// only through the explicit `Reveal()` / `RevealBytes()`, so every place that
// uses them in the clear is easy to find.
//
// The bytes are overwritten with zeros when a Secret is destroyed, assigned
// over or moved from. Copies made by the caller from `Reveal()` are the
// caller's to wipe (`SecureWipe`).
//
// Thread safety: a Secret is a value; const member functions may be called
// from any number of threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

namespace sonavel::base {

// Overwrites `n` bytes at `p` with zeros in a way the compiler may not drop.
void SecureWipe(void* p, size_t n) noexcept;
inline void SecureWipe(std::string& s) noexcept { SecureWipe(s.data(), s.size()); }
inline void SecureWipe(std::span<uint8_t> b) noexcept { SecureWipe(b.data(), b.size()); }

// Compares in time that depends only on the lengths, not on where the
// contents differ. Different lengths compare unequal at once (the length of
// a token is not treated as secret).
bool ConstantTimeEquals(std::span<const uint8_t> a, std::span<const uint8_t> b) noexcept;
bool ConstantTimeEquals(std::string_view a, std::string_view b) noexcept;

class Secret {
 public:
  // The text every Secret prints as.
  static constexpr std::string_view kRedacted = "REDACTED";

  Secret() = default;
  explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
  explicit Secret(std::span<const uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes the buffer without copying it.
  explicit Secret(std::vector<uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  // Copies `text` and then wipes it, for texts that must not outlive the call.
  static Secret Take(std::string&& text) {
    Secret s{std::string_view(text)};
    SecureWipe(text);
    text.clear();
    return s;
  }

  Secret(const Secret& o) : bytes_(o.bytes_) {}
  Secret(Secret&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  Secret& operator=(const Secret& o) {
    if (this != &o) {
      Wipe();
      bytes_ = o.bytes_;
    }
    return *this;
  }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      Wipe();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~Secret() { Wipe(); }

  bool Empty() const noexcept { return bytes_.empty(); }
  size_t Size() const noexcept { return bytes_.size(); }

  // The bytes in the clear. Valid until this Secret changes or ends.
  std::string_view Reveal() const noexcept {
    return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()};
  }
  std::span<const uint8_t> RevealBytes() const noexcept { return bytes_; }

  // Constant-time comparison with a presented value (see ConstantTimeEquals).
  bool Matches(std::string_view presented) const noexcept {
    return ConstantTimeEquals(Reveal(), presented);
  }
  friend bool operator==(const Secret& a, const Secret& b) noexcept {
    return ConstantTimeEquals(a.RevealBytes(), b.RevealBytes());
  }

  // Wipes and empties.
  void Wipe() noexcept {
    SecureWipe(bytes_.data(), bytes_.size());
    bytes_.clear();
  }

 private:
  // A vector, not a string: moving it hands over the heap buffer, whereas a
  // short string's move would leave the bytes behind in the source.
  std::vector<uint8_t> bytes_;
};

inline std::ostream& operator<<(std::ostream& os, const Secret&) { return os << Secret::kRedacted; }

}  // namespace sonavel::base

template <>
struct fmt::formatter<sonavel::base::Secret> : fmt::formatter<std::string_view> {
  auto format(const sonavel::base::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonavel::base::Secret::kRedacted, ctx);
  }
};

// A Secret is never written as JSON; reading one from JSON is not offered
// either (read the text, then wrap it).
template <>
struct nlohmann::adl_serializer<sonavel::base::Secret> {
  template <class Json>
  static void to_json(Json&, const sonavel::base::Secret&) = delete;
  template <class Json>
  static void from_json(const Json&, sonavel::base::Secret&) = delete;
};
