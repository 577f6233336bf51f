// Lenient reading of the catalog's own small JSON files: unknown members
// are ignored and member names match without regard to case (an exact
// match wins). Internal to the catalog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json/scan.h"
#include "base/unicode/case.h"

namespace sonavel::catalog::lenient {

namespace json = base::json;

inline base::Result<json::Document> Parse(std::string_view text) {
  return json::Parse(text, {.maxBytes = 1 << 20,
                            .duplicates = json::Duplicates::kAllow,
                            .strings = json::StringMode::kReplace});
}

inline std::optional<json::Value> Member(json::Value obj, std::string_view name) {
  if (!obj.IsObject()) return std::nullopt;
  if (auto v = obj.Find(name)) return v;
  std::optional<json::Value> found;
  for (json::Member m : obj.Members()) {
    if (base::unicode::EqualFold(m.Name(), name)) found = m.Val;
  }
  return found;
}

// The member's text; nullopt when absent, and `bad` set when present but not
// a string (a decode error for a typed reader).
inline std::optional<std::string> String(json::Value obj, std::string_view name, bool* bad) {
  auto v = Member(obj, name);
  if (!v || v->IsNull()) return std::nullopt;
  if (!v->IsString()) {
    if (bad != nullptr) *bad = true;
    return std::nullopt;
  }
  return std::string(v->String());
}

}  // namespace sonavel::catalog::lenient
