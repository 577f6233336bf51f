// Unicode normalization of UTF-8 text (UAX #15), on ICU.
//
//   unicode::NFC("e\u0301") == "é"      // composed
//   unicode::NFD("é") == "e\u0301"
//   unicode::NFKC("ﬁ²") == "fi2"        // compatibility forms folded too
//
// Invalid UTF-8 is never passed on: each run of invalid bytes becomes one
// U+FFFD before normalizing (the rule of base/utf8.h `ToValid`).
//
// All functions are pure and safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::base::unicode {

enum class Form { kNFC, kNFD, kNFKC, kNFKD };

std::string Normalize(std::string_view s, Form form);
inline std::string NFC(std::string_view s) { return Normalize(s, Form::kNFC); }
inline std::string NFD(std::string_view s) { return Normalize(s, Form::kNFD); }
inline std::string NFKC(std::string_view s) { return Normalize(s, Form::kNFKC); }
inline std::string NFKD(std::string_view s) { return Normalize(s, Form::kNFKD); }

// True when `s` is valid UTF-8 and already in `form`, so that `Normalize`
// would give it back unchanged.
bool IsNormalized(std::string_view s, Form form);

}  // namespace sonavel::base::unicode
