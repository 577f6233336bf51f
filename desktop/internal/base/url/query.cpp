#include <algorithm>

#include "base/format.h"
#include "base/url/internal.h"
#include "base/url/url.h"

namespace sonavel::base::url {

bool Values::Has(std::string_view key) const {
  return std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
}

std::string Values::Get(std::string_view key) const {
  for (const auto& [k, v] : pairs_) {
    if (k == key) return v;
  }
  return {};
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : pairs_) {
    if (k == key) out.push_back(v);
  }
  return out;
}

void Values::Add(std::string key, std::string value) {
  pairs_.emplace_back(std::move(key), std::move(value));
}

void Values::Set(std::string key, std::string value) {
  auto first =
      std::find_if(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == key; });
  if (first == pairs_.end()) {
    Add(std::move(key), std::move(value));
    return;
  }
  first->second = std::move(value);
  const auto rest =
      std::remove_if(first + 1, pairs_.end(), [&](const auto& p) { return p.first == key; });
  pairs_.erase(rest, pairs_.end());
}

void Values::Del(std::string_view key) {
  std::erase_if(pairs_, [&](const auto& p) { return p.first == key; });
}

namespace {

std::string EncodePairs(const std::vector<const std::pair<std::string, std::string>*>& pairs) {
  std::string out;
  for (const auto* p : pairs) {
    if (!out.empty()) out += '&';
    out += QueryEscape(p->first);
    out += '=';
    out += QueryEscape(p->second);
  }
  return out;
}

}  // namespace

std::string Values::Encode() const {
  std::vector<const std::pair<std::string, std::string>*> order;
  for (const auto& p : pairs_) order.push_back(&p);
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->first < b->first; });
  return EncodePairs(order);
}

std::string Values::EncodeInOrder() const {
  std::vector<const std::pair<std::string, std::string>*> order;
  for (const auto& p : pairs_) order.push_back(&p);
  return EncodePairs(order);
}

Result<Values> ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    if (piece.find(';') != std::string_view::npos) {
      return Errorf("{}: invalid semicolon separator in query", ErrInvalidURL);
    }
    const size_t eq = piece.find('=');
    SONAVEL_ASSIGN_OR_RETURN(std::string key, QueryUnescape(piece.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      SONAVEL_ASSIGN_OR_RETURN(value, QueryUnescape(piece.substr(eq + 1)));
    }
    out.Add(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace sonavel::base::url
