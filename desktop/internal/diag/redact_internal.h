// Pieces of URL redaction shared with scrubbing and the report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"

namespace sonavel::diag::internal {

inline constexpr std::string_view kEllipsis = "\u2026";

// A URL taken apart and masked: the base (scheme, host or "<local-host>",
// ":" and port), the masked path segments, the query names.
struct redactedURL {
  std::string base;
  std::vector<std::string> path;
  std::vector<std::string> query;

  // The places where a redacted URL may be cut, shortest first; the last
  // is the whole URL.
  std::vector<std::string> Candidates() const;
  // The text, cut to 512 code points (511 and "…") when needed or when
  // `truncated`; "<invalid-url>" when not even the base fits.
  std::string Render(bool truncated) const;
};

std::optional<redactedURL> parseRedacted(std::string_view u);

// NFKC of each piece between cut marks, so "…" survives.
std::string nfkc(std::string_view s);
// IPv6 then IPv4 addresses become "<ip>".
std::string maskIPs(std::string_view s);

// The e-mail rule, shared by redaction, scrubbing and the report.
const base::regex::Regex& EmailPattern();

// The user's home folder, looked up once; empty when unknown.
const std::string& ProcessHome();

size_t RuneCount(std::string_view s);

}  // namespace sonavel::diag::internal
