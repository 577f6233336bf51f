// The access token of a LAN music server, carried through the program without
// ever being printed.
//
//   lanclient::Token t(textFromStore);
//   req.headers.Set("Authorization", "Bearer " + std::string(t.Reveal()));
//   fmt::format("{}", t)          // "[redacted]"
//   nlohmann::json j = t;         // "[redacted]"
//
// Reveal is the only way to the text. A Token is a value; const methods may
// be called from any thread.
#pragma once

#include <ostream>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/secret.h"

namespace sonavel::lanclient {

class Token {
 public:
  // What every print and every JSON or text form of a token shows.
  static constexpr std::string_view kRedacted = "[redacted]";
  static constexpr std::string_view kRedactedJSON = "\"[redacted]\"";

  Token() = default;
  explicit Token(std::string_view text) : s_(text) {}
  explicit Token(base::Secret s) : s_(std::move(s)) {}

  std::string_view Reveal() const noexcept { return s_.Reveal(); }
  bool IsZero() const noexcept { return s_.Empty(); }
  std::string String() const { return std::string(kRedacted); }
  // The JSON string "[redacted]", quotes included.
  std::string MarshalJSON() const { return std::string(kRedactedJSON); }
  std::string MarshalText() const { return std::string(kRedacted); }

  friend bool operator==(const Token& a, const Token& b) noexcept { return a.s_ == b.s_; }

 private:
  base::Secret s_;
};

inline std::ostream& operator<<(std::ostream& os, const Token&) { return os << Token::kRedacted; }

// Encoding a record that holds a Token writes "[redacted]".
inline void to_json(nlohmann::json& j, const Token&) { j = std::string(Token::kRedacted); }

// True for 32 to 128 of A-Z, a-z, 0-9, "_", "-".
bool ValidToken(std::string_view text);

}  // namespace sonavel::lanclient

template <>
struct fmt::formatter<sonavel::lanclient::Token> : fmt::formatter<std::string_view> {
  auto format(const sonavel::lanclient::Token&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(sonavel::lanclient::Token::kRedacted, ctx);
  }
};
