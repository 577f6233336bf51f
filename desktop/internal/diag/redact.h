// Privacy for what the diagnostics keep: addresses and free text lose
// local machines, credentials and personal identifiers before they reach a
// log line, a crash record or a report.
//
//   diag::RedactURL("rtsp://me:pw@192.168.1.20:554/live?token=x#t")
//       == "rtsp://<local-host>:554/live?token=REDACTED"
//   diag::Scrub("open /home/al/a.mp3: Authorization: Bearer abc", 300)
//       == "open ~/a.mp3: Authorization: Bearer REDACTED"
//
// Placeholders: "<local-host>", "<token>", "<email>", "<ip>", "REDACTED",
// "<invalid-url>", "<removed>" and "~" (a home folder); the cut mark "…"
// (U+2026). Lengths count code points. Scrubbing a scrubbed text again
// changes nothing.
//
// Both functions are pure (the home folder is looked up once per process),
// never fail, and may run on any thread at the same time.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::diag {

// An address fit for the log: scheme, a public host and the port survive;
// a local host becomes "<local-host>"; user information, fragment, path
// parameters and every query value go (names stay, sorted, "=REDACTED");
// path segments that look like identifiers, keys, e-mail or IP addresses
// become "<token>", "<email>" or "<ip>"; the result has at most 512 code
// points, a cut ending in "…". What does not parse is "<invalid-url>";
// "<removed>" and "<invalid-url>" come back unchanged.
std::string RedactURL(std::string_view u);

// Free text fit for the log, at most `max` code points (no cap when max is
// 0 or less): secrets become "REDACTED" or "<token>", e-mail addresses
// "<email>", IP addresses "<ip>", the user's home folder and any
// /home/<name> or C:\Users\<name> "~", URLs their RedactURL form; invalid
// UTF-8 becomes U+FFFD and compatibility characters are folded (NFKC). A
// cut ends after a blank, a whole URL part or before a placeholder, marked
// with "…".
std::string Scrub(std::string_view text, int max);

// Scrub with a given home folder and, when `addresses` is false, every URL
// and the host names of dial, lookup and request-line errors replaced by
// "<removed>". For the diagnostic report.
std::string scrubText(std::string_view text, std::string_view home, int max, bool addresses);

}  // namespace sonavel::diag
