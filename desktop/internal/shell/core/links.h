// The deep links of the "sonavel" URL scheme: a station link, which plays a
// station, and an import link, which offers to import a library export file
// from an HTTPS address after the user confirms.
//
//   sonavel://station/st_abc
//   sonavel://import?url=https%3A%2F%2Fexample.org%2Flib.json
//
//   auto link = shell::ParseLink(text);       // refused: ErrInvalidLink, no reason given
//   if (link && link->NeedsConfirm()) ...     // import links only
//   std::string shown = *shell::importDetail(link->URL);   // host in Punycode
//
// The scheme and the host word match in any letter case; the rest as
// written. A link has 1 to 2048 bytes of valid UTF-8 with no character
// below U+0021, no U+007F and none of the categories Cc, Cf, Zl and Zp, no
// user information, no port and no fragment. A station id has 1 to 64
// bytes, the first an ASCII letter or digit, the others also "-", ".",
// "_" or "~"; nothing may follow it in the path, and a query is ignored. An
// import link has an empty path or "/" and exactly one "url" parameter: an
// https address of 1 to 1024 bytes with a host, no user information (a port
// is allowed), kept in its normal written form.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace sonavel::shell {

// The only refusal of ParseLink.
inline const base::ErrorId ErrInvalidLink{"invalid sonavel link"};

struct Link {
  enum LinkKind : int { kNone = 0, kStation = 1, kImport = 2 };
  int Kind = kNone;
  std::string ID;   // station links
  std::string URL;  // import links: the normalised address
  bool NeedsConfirm() const { return Kind == kImport; }
  bool operator==(const Link&) const = default;
};

base::Result<Link> ParseLink(std::string_view text);

bool validStationID(std::string_view id) noexcept;
// The normalised address, or ErrInvalidLink.
base::Result<std::string> validImportURL(std::string_view value);

// The address as the user is shown it: its host in ASCII by the IDNA rules
// (Punycode for non-ASCII labels), the port put back (an IPv6 literal in
// brackets). ErrInvalidLink when the conversion fails or leaves no host.
base::Result<std::string> importDetail(std::string_view address);

}  // namespace sonavel::shell
