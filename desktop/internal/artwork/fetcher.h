// The guarded fetcher: every request of the artwork package goes through it.
//
// An HTTPS-only GET client that refuses hosts outside its allow test,
// refuses destinations in private and special-purpose address ranges at
// connect time (every resolved address is checked before its socket
// connects; addresses of proxies the proxy choice handed out are exempt),
// follows at most a few redirects (each target checked again, no Referer),
// caps the bytes it reads, and accepts only PNG, JPEG, WebP and ICO images
// under a pixel cap, reading image headers only. Its transport is tracked by
// the process's network gate and every request passes the gate's check.
//
//   artwork::Fetcher f = artwork::NewFetcher({.Timeout = 3s, .AllowHost = imageHostOK});
//   SONAVEL_ASSIGN_OR_RETURN(artwork::FetchedImage img, f.Fetch(ctx, address));
//   lookup::ITunesResponse doc;
//   SONAVEL_RETURN_IF_ERROR(f.GetJSONLimit(ctx, searchURL, doc, 1 << 20));
//
// Thread safety: a Fetcher is a cheap handle; any number of threads may use
// one (and its copies) at once. `Sniff`, `Check` and `isBlockedAddr` are pure.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "artwork/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/netaddr/netaddr.h"

namespace sonavel::artwork {

// ---- Errors (tested by identity) ----
inline const base::ErrorId ErrHTTPSOnly{"artwork: only https is allowed"};
inline const base::ErrorId ErrHostNotAllowed{"artwork: host not allowed"};
inline const base::ErrorId ErrBlockedAddress{"artwork: destination address not allowed"};
inline const base::ErrorId ErrTooManyRedirects{"artwork: too many redirects"};
// Also for JSON answers over their cap.
inline const base::ErrorId ErrTooLarge{"artwork: image too large"};
inline const base::ErrorId ErrUnexpectedStatus{"artwork: unexpected HTTP status"};
inline const base::ErrorId ErrNotAccepted{"artwork: not an accepted image type"};
inline const base::ErrorId ErrTooManyPixels{"artwork: image has too many pixels"};

// A non-200 answer. Text "artwork: unexpected HTTP status: 404"; it wraps
// ErrUnexpectedStatus, so callers test either the kind or (through
// `StatusOf`) the exact code.
struct StatusError {
  int Code = 0;
  std::string Text() const;
  base::Error Unwrap() const { return ErrUnexpectedStatus; }
};
base::Error NewStatusError(int code);
// The status of the first StatusError in `err`'s chain, or 0.
int StatusOf(const base::Error& err);

// ---- Images ----
enum class ImageType { None = 0, Png = 1, Jpeg = 2, Webp = 3, Ico = 4 };
// "none", "png", "jpeg", "webp", "ico".
std::string_view String(ImageType t);

struct FetchedImage {
  std::string URL;  // the address asked for, not the one reached after redirects
  Bytes Data;
  ImageType Type = ImageType::None;
  int Width = 0, Height = 0;
  std::string Hash;  // lower-case hexadecimal SHA-256 of Data
};

// The type by signature only: PNG needs its 8-byte signature, JPEG FF D8 FF,
// WebP "RIFF" and "WEBP" at 8, ICO 00 00 01 00 and a non-zero image count.
ImageType Sniff(std::span<const uint8_t> data);
// Accepts image bytes, reading only their header (the ICO directory for
// ICO): the type, width, height and hash; URL stays empty. A `maxPixels` of 0
// or less means no pixel cap; width × height equal to the cap is accepted.
// Errors: ErrNotAccepted (unknown type, a header that does not decode, a
// side below 1), ErrTooManyPixels.
base::Result<FetchedImage> Check(Bytes data, int64_t maxPixels);

// The package's default blocked-address test: the program's one destination
// filter (loopback, private, link-local, multicast, unspecified and the
// special-purpose ranges, also when embedded in IPv4-mapped, NAT64, 6to4 or
// Teredo addresses).
bool isBlockedAddr(const base::netaddr::Addr& addr);

// ---- The fetcher ----

struct FetchOptions {
  // The whole-request limit, redirects included (0 or less: 5 s).
  base::Duration Timeout{0};
  // Byte cap of a response body (0 or less: 5 MiB).
  int64_t MaxBytes = 0;
  // Pixel cap of an accepted image (0 or less: 16777216).
  int64_t MaxPixels = 0;
  // Redirects followed (0 or less: 3).
  int MaxRedirects = 0;
  // Host names (without port) that may be asked; absent: none at all.
  std::function<bool(std::string_view host)> AllowHost;
  // Addresses refused at connect time; absent: isBlockedAddr.
  std::function<bool(const base::netaddr::Addr&)> BlockedAddr;
  // TLS roots; absent: the system's.
  std::optional<base::http::TlsConfig> TLS;

  // Test hooks; the program leaves them empty.
  base::http::ResolveFunc Resolve;  // name resolution (empty: the system's)
  base::http::ProxyFunc Proxies;    // the proxy choice (empty: the environment's when built)
  base::Clock* Clock = nullptr;     // the clock of Timeout (null: SystemClock())
};

class Fetcher {
 public:
  // An empty handle: every request fails with ErrHostNotAllowed. Use NewFetcher.
  Fetcher() = default;

  // One guarded GET for an image, then Check with MaxPixels; URL is set to
  // `address`. Errors: "artwork: bad URL: …" (wrapping ErrHostNotAllowed),
  // ErrHTTPSOnly, ErrHostNotAllowed, ErrTooManyRedirects, ErrBlockedAddress
  // (inside the client's request error), the network gate's ErrOffline,
  // http errors and the context's (time-outs as ErrDeadlineExceeded),
  // StatusError, ErrTooLarge, ErrNotAccepted, ErrTooManyPixels.
  base::Result<FetchedImage> Fetch(const base::Context& ctx, std::string_view address) const;

  // One guarded GET for JSON with `maxBytes` as cap, parsed leniently (see
  // LenientRead): the document. Errors: those of Fetch up to ErrTooLarge,
  // then the JSON reader's.
  base::Result<base::json::Document> GetJSONDocument(const base::Context& ctx,
                                                     std::string_view address,
                                                     int64_t maxBytes) const;
  // The same, decoded into `dest` by `DecodeLenient(json::Value, T&)` (found
  // by argument-dependent lookup).
  template <class T>
  base::Result<void> GetJSONLimit(const base::Context& ctx, std::string_view address, T& dest,
                                  int64_t maxBytes) const {
    SONAVEL_ASSIGN_OR_RETURN(base::json::Document doc, GetJSONDocument(ctx, address, maxBytes));
    return DecodeLenient(doc.Root(), dest);
  }
  // GetJSONLimit with 1 MiB.
  template <class T>
  base::Result<void> GetJSON(const base::Context& ctx, std::string_view address, T& dest) const {
    return GetJSONLimit(ctx, address, dest, 1 << 20);
  }

  // The effective options (defaults filled in).
  const FetchOptions& Options() const;

 private:
  friend Fetcher NewFetcher(FetchOptions options);
  struct State;
  base::Result<std::string> Get(const base::Context& ctx, std::string_view address,
                                std::string_view accept, int64_t cap) const;
  std::shared_ptr<State> s_;
};

// Never fails.
Fetcher NewFetcher(FetchOptions options);

// The reading rules of answers from outside services: unknown members are
// ignored, names match without regard to letter case, a repeated member
// takes the last value, null reads as absent.
const base::json::ReadOptions& LenientRead();

}  // namespace sonavel::artwork
