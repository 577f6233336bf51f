// Pieces of URL redaction shared with scrubbing and the report.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/regex/regex.h"

namespace sonavel::diag::internal {

inline constexpr std::string_view kEllipsis = "\u2026";
// The most code points a redacted URL has, its cut mark included.
inline constexpr size_t kMaxURL = 512;

// A URL taken apart and masked: the base (scheme, host or "<local-host>",
// ":" and port), then the masked path segments and the sorted query names,
// written out as far as needed. The places where it may be cut are its
// prefixes ending after the base, after each "/", after a whole last
// segment and after each query item; the last one is the whole URL.
//
// Parts are written only until the text passes the limit given to
// parseRedacted: no cut longer than that can ever be used, so a hostile
// address of a megabyte costs one scan, not one copy per prefix.
struct redactedURL {
  struct Cut {
    size_t bytes = 0;  // length of the prefix in bytes
    size_t runes = 0;  // and in code points
  };
  std::string text;       // base and every part written
  std::vector<Cut> cuts;  // shortest first
  bool complete = true;   // false when parts past the limit were left out

  // The longest cut of at most `max` code points; none when not even the
  // base fits.
  std::optional<std::string_view> LongestWithin(size_t max) const;
  // The text, cut to 512 code points (511 and "…") when needed or when
  // `truncated`; "<invalid-url>" when not even the base fits.
  std::string Render(bool truncated) const;
};

// The URL redacted, its parts written until the text passes `limit` code
// points; none when it does not parse.
std::optional<redactedURL> parseRedacted(std::string_view u, size_t limit);

// NFKC of each piece between cut marks, so "…" survives.
std::string nfkc(std::string_view s);
// IPv6 then IPv4 addresses become "<ip>".
std::string maskIPs(std::string_view s);

// The e-mail rule, shared by redaction, scrubbing and the report.
const base::regex::Regex& EmailPattern();

// The user's home folder, looked up once; empty when unknown.
const std::string& ProcessHome();

size_t RuneCount(std::string_view s);

// scrubText that always scrubs the whole text before it caps it: the
// reference its shortcut for long capped texts is checked against.
std::string scrubTextWhole(std::string_view text, std::string_view home, int max, bool addresses);

}  // namespace sonavel::diag::internal
