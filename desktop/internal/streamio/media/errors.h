// The error values of stream input, shared by its parts and by the callers
// that classify failures (playback, the shell, episode downloads).
//
//   return base::Errorf("{}: {}", media::ErrUnsupportedFormat, FormatName(f));   // "%w: %v"
//   return media::Derived(media::errLoop);                                          // a derived
//   value if (base::Is(err, media::ErrInvalidPlaylist)) ...                               //
//   errLoop tests so too if (const media::HTTPError* h = base::As<media::HTTPError>(err)) ...
//   h->Status ...
//
// Every value is a distinct sentinel recognised by identity through any
// wrapping. The derived values (`errLoop` and its kind) carry their own text
// and also test as the value they are made from; raise them through
// `Derived`, never as the bare sentinel, or the base value is lost.
//
// Pure values; any thread.
#pragma once

#include <string>

#include "base/error.h"

namespace sonavel::streamio::media {

inline const base::ErrorId ErrUnsupportedFormat{"streamio: unsupported stream format"};
inline const base::ErrorId ErrStalled{"streamio: stream stalled"};
inline const base::ErrorId ErrRedirectRefused{"streamio: redirect refused"};
inline const base::ErrorId ErrInvalidURL{"streamio: invalid URL"};
inline const base::ErrorId ErrInvalidPlaylist{"streamio: invalid playlist"};
inline const base::ErrorId ErrProtocolViolation{"streamio: protocol violation"};
// A signal from the M3U parser to the stream walker; it never leaves stream input.
inline const base::ErrorId ErrHLSDocument{"streamio: document is an HLS playlist"};
inline const base::ErrorId ErrEpisodeClosed{"streamio: episode source closed"};
inline const base::ErrorId ErrEpisodeSizeUnknown{"streamio: episode size unknown"};
inline const base::ErrorId ErrEpisodeChanged{"streamio: episode changed on the server"};
inline const base::ErrorId ErrEpisodeTooLarge{"streamio: episode too large"};
inline const base::ErrorId ErrClosed{"streamio: closed"};
inline const base::ErrorId ErrStaleGeneration{"streamio: stale generation"};
// The connect time-out: no response headers within the connect timeout. It
// counts as a network time-out.
inline const base::ErrorId ErrConnectTimeout{"streamio: no response within the connect timeout"};

// Derived values: each reads as its base value's text, ": " and its own words.
inline const base::ErrorId errUnsupportedScheme{
    "streamio: unsupported stream format: unsupported URL scheme"};
inline const base::ErrorId errDocumentTimeout{
    "streamio: stream stalled: document read over the time limit"};
inline const base::ErrorId errLoop{"streamio: invalid playlist: loop"};
inline const base::ErrorId errTooDeep{"streamio: invalid playlist: nested too deep"};
inline const base::ErrorId errDocumentTooLarge{"streamio: invalid playlist: document too large"};

// The derived value `d` (one of the five above) as an error that is both `d`
// and the value it is made from. Any other id comes back as itself.
base::Error Derived(const base::ErrorId& d);

// The failure of a response whose status was not 200 (or 206 for episode
// ranges). Text: "streamio: HTTP status 404".
struct HTTPError {
  int Status = 0;
  std::string Text() const;
};
// An error holding HTTPError{status}.
base::Error MakeHTTPError(int status);

}  // namespace sonavel::streamio::media
