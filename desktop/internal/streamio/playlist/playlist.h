// Playlist documents: PLS, M3U (M3U8 without HLS tags), ASX (WAX, WVX),
// Internet shortcuts (.url) and web locations (.webloc, .inetloc; XML and
// binary property lists), each read into the ordered addresses it lists.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto entries, playlist::ParsePlaylist(kind, doc, &finalURL));
//   for (const playlist::Entry& e : entries) ... e.URL ...
//
// Relative addresses are resolved against the document's final address
// (RFC 3986) and written in their serialised form; nothing else is checked
// here: schemes, hosts and destinations are the opener's to check. An entry
// whose address is empty, longer than 8192 bytes (as written or resolved)
// or does not parse is skipped silently; an ASX base that would resolve to
// more than 8192 bytes is passed over. Work is linear in the document's
// size. Every result holds 1 to 100 entries.
//
// Errors (the media errors, with a detail after ": "):
//   errDocumentTooLarge — a document over 1 MiB;
//   ErrInvalidPlaylist "…: line over 8192 bytes" (PLS, M3U, shortcut),
//     "…: no entries", "…: no URL key", "…: binary plist: REASON",
//     "…: XML-ERROR" (ASX only when no entry came before it);
//   ErrHLSDocument — an M3U document holding "#EXT-X-" (hand it to HLS);
//   ErrUnsupportedFormat "…: kind NAME is not a playlist".
//
// Pure functions (but for the context); any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url/url.h"
#include "streamio/media/format.h"

namespace sonavel::streamio::playlist {

inline constexpr size_t kMaxDocument = 1 << 20;
inline constexpr size_t kMaxLine = 8192;
inline constexpr size_t kMaxEntries = 100;

struct Entry {
  std::string URL;    // resolved, serialised; never empty
  std::string Title;  // cleaned as a title; may be empty
  bool operator==(const Entry&) const = default;
};

// Dispatches on `kind` (pls, m3u, asx, webloc, url). `base` may be null.
// The reading ends with the context's error once `ctx` ends.
base::Result<std::vector<Entry>> ParsePlaylist(
    media::ContentKind kind, std::string_view data, const base::url::URL* base,
    const base::Context& ctx = base::Context::Background());
base::Result<std::vector<Entry>> ParsePLS(std::string_view data, const base::url::URL* base);
base::Result<std::vector<Entry>> ParseM3U(std::string_view data, const base::url::URL* base);
base::Result<std::vector<Entry>> ParseASX(std::string_view data, const base::url::URL* base,
                                          const base::Context& ctx = base::Context::Background());
base::Result<std::vector<Entry>> ParseURLShortcut(std::string_view data,
                                                  const base::url::URL* base);
base::Result<std::vector<Entry>> ParseWebloc(std::string_view data, const base::url::URL* base);

// ---- Shared with the HLS playlist reader ----

// The document's lines: a leading UTF-8 byte-order mark dropped, split at
// LF (a last line without LF counts when not empty), each trimmed of white
// space; empty lines stay. Errors: ErrInvalidPlaylist "…: line over 8192
// bytes" (measured before trimming).
base::Result<std::vector<std::string_view>> Lines(std::string_view data);

// `text` trimmed, parsed as a URL reference, resolved against `base` (when
// given) and serialised; nullopt when empty, over 8192 bytes as written or
// resolved (then not built), or when it or its serialised form does not parse.
std::optional<std::string> ResolveRef(const base::url::URL* base, std::string_view text);

// ErrInvalidPlaylist "…: no entries" when `entries` is empty, else them.
base::Result<std::vector<Entry>> NoEntries(std::vector<Entry> entries);

}  // namespace sonavel::streamio::playlist
