// Stream input: a station address becomes a checked audio byte stream of a
// known format, with in-band titles reported as they pass.
//
//   streamio::Options o;
//   o.Generation = gen;
//   o.Formats = {streamio::Format::kMP3, streamio::Format::kAAC};
//   o.UntrustedOrigin = !request.trusted;
//   o.OnMeta = [&](const streamio::Metadata& m) { ring.MarkTitle(m.Title); };  // reading task
//   SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<streamio::Stream> s, streamio::Open(ctx, url, o));
//   for (;;) {
//     base::io::ReadResult r = s->Read(buf);   // 16 KiB reads
//     ring.Write(buf.first(r.n));
//     if (r.err) break;                       // io::ErrEOF, ErrStalled, ErrClosed, …
//   }
//   // from any task, any number of times: ends a blocked Read
//   s->Close();
//   auto [code, retry] = streamio::Classify(err);
//
// What Open does, in order: parses the address (http or https only); pins
// the origin's addresses (one lookup, reused for every connection to that
// host); requests it with "Icy-MetaData: 1" and follows redirects hop by hop
// (at most 10; never https to http; credentials and the caller's headers
// only to the origin, and never again once a chain has left it); checks
// every connection's numeric address with IsBlockedAddr unless the origin is
// a private station the user vouched for (or AllowPrivate); falls back to a
// hand-written HTTP/1.0 request when a Shoutcast server answers "ICY 200 OK";
// sniffs the first 2048 bytes; opens audio, or reads a playlist (PLS, M3U,
// ASX, .url, .webloc; at most 5 levels deep and 100 entries in all) and
// opens its entries in order, or hands an HLS playlist to the HLS reader.
// Time limits: the response headers within ConnectTimeout (10 s), body
// bytes at most StallTimeout (15 s) apart, each playlist document within
// 15 s, the whole Open within 60 s.
//
// Errors of Open (the values of streamio/media/errors.h, each with a detail
// after ": "): ErrInvalidURL ("…: no host"), errUnsupportedScheme,
// ErrDestinationNotAllowed (the refused host or address), ErrRedirectRefused
// ("…: more than 10", "…: https to http", "…: scheme \"x\""), HTTPError (any
// status but 200), ErrConnectTimeout, ErrStalled, errDocumentTimeout,
// ErrProtocolViolation (a bad icy-metaint, a broken ICY answer),
// ErrUnsupportedFormat ("…: empty body", "…: HTML page", "…: aac" for a
// format not in Formats, "…: ICY status line through a proxy", the HLS
// refusals), ErrInvalidPlaylist (errLoop, errTooDeep, errDocumentTooLarge,
// "…: no playable entry", parse failures), the network gate's ErrOffline,
// the http client's request errors (addresses redacted), and the context's
// errors. `Classify` turns any of them into an ErrorCode.
//
// Threads: Open blocks its caller. Read belongs to one reading task; the
// OnMeta and OnTitle hooks and the metadata events run on that task inside
// Read (or inside Open for titles in the first bytes), before the audio
// bytes that follow the title. Close may be called from any task. No lock
// of the caller may be held across the hooks' own locks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/message.h"
#include "base/http/transport.h"
#include "base/io/io.h"
#include "diag/event.h"
#include "streamio/classify.h"
#include "streamio/destfilter/destfilter.h"
#include "streamio/media/errors.h"
#include "streamio/media/format.h"
#include "streamio/media/text.h"

namespace sonavel::streamio {

// The vocabulary of stream input, under its own name.
using destfilter::ErrDestinationNotAllowed;
using destfilter::IsBlockedAddr;
using media::ContentKind;
using media::ErrClosed;
using media::ErrConnectTimeout;
using media::ErrEpisodeChanged;
using media::ErrEpisodeClosed;
using media::ErrEpisodeSizeUnknown;
using media::ErrEpisodeTooLarge;
using media::ErrHLSDocument;
using media::ErrInvalidPlaylist;
using media::ErrInvalidURL;
using media::ErrProtocolViolation;
using media::ErrRedirectRefused;
using media::ErrStaleGeneration;
using media::ErrStalled;
using media::ErrUnsupportedFormat;
using media::Format;
using media::FormatName;
using media::HTTPError;
using media::Metadata;

// The product's request identity, sent with every stream and episode
// request. "Sonavel/0.1" is a fixed text that stations may know us by, not
// the program's version; the product's web address is a build setting.
inline constexpr std::string_view kUserAgent = "Sonavel/0.1 (+" SONAVEL_PRODUCT_URL ")";

// A station's Basic authentication pair. Every text form of it is redacted.
struct Credentials {
  std::string User;
  std::string Password;
  std::string Text() const { return "streamio.Credentials{redacted}"; }
};
inline std::ostream& operator<<(std::ostream& os, const Credentials& c) { return os << c.Text(); }

// What the caller asks of Open. Zero values take the defaults shown.
struct Options {
  // Each new stream title of ICY metadata.
  std::function<void(const std::string& title)> OnTitle;
  // Each changed ICY metadata block, and each new title of an HLS stream.
  std::function<void(const Metadata&)> OnMeta;
  // Charset hint for ICY metadata ("" detects it).
  std::string MetadataCharset;
  // Longest wait for the next body bytes (0: 15 s).
  base::Duration StallTimeout{0};
  // Longest wait for response headers; also the dial and lookup limit (0: 10 s).
  base::Duration ConnectTimeout{0};
  // When given, requests go through it (its own dialing applies; the
  // destination checks then guard only the ICY fallback). Null: a transport
  // of this open's own.
  std::shared_ptr<base::http::RoundTripper> Client;
  // Extra request headers, sent only to the origin.
  base::http::Headers Header;
  // Basic authentication, sent only to the origin.
  std::optional<Credentials> Basic;
  // Stamped on the Stream, every Metadata and every diagnostic event.
  uint64_t Generation = 0;
  // Formats the caller decodes; empty accepts mp3 only.
  std::vector<Format> Formats;
  // Bandwidth limit of the HLS variant choice, bit/s (0: none).
  int64_t MaxBandwidth = 0;
  // Switches the destination address filter off for this open.
  bool AllowPrivate = false;
  // The address was not vouched for by the user: private destinations are
  // refused even when the station itself is on one.
  bool UntrustedOrigin = false;
  // Receives this open's diagnostic events instead of the process-wide log.
  std::function<void(diag::Event)> OnEvent;

  // Whether `f` is in Formats (mp3 alone when Formats is empty).
  bool Accepts(Format f) const;
  // Passes `e` to OnEvent, or to the process-wide log.
  void Event(diag::Event e) const;
};

// Facts of the response that produced the audio.
struct OpenInfo {
  std::string finalURL;  // after redirects
  int status = 0;
  int redirects = 0;  // in the last request
  std::string contentType;
  int64_t bitrate = 0;  // bit/s; 0 when not announced
  int64_t sampleRate = 0;
  int64_t channels = 0;
  bool icy = false;  // the server announced ICY metadata
};

namespace internal {
class StreamBody;
}

// An opened stream, owned by the caller. Destroying it closes it and waits
// for its background work (the HLS session) to end.
class Stream final : public base::io::ReadCloser {
 public:
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Audio bytes (never metadata). Errors: io::ErrEOF at the end; ErrStalled;
  // ErrClosed after Close; io::ErrUnexpectedEOF inside a metadata block;
  // the connection's errors. The reading task only.
  base::io::ReadResult Read(std::span<std::byte> buf) override;
  // Releases everything once and ends a blocked Read; later calls do
  // nothing. Never fails. Any task.
  base::Error Close() override;

  // Announced bitrate in kbit/s, rounded half up; 0 when unknown.
  int64_t Bitrate() const;
  const OpenInfo& Info() const { return info_; }

  // The station name from icy-name, cleaned like a title ("" when absent).
  std::string Name;
  // The detected audio format.
  media::Format Format = media::Format::kUnknown;
  // Produced by the HLS reader.
  bool HLS = false;
  uint64_t Generation = 0;
  // The address of the hop that produced the audio, as requested (before
  // redirects; without user information when Basic was given). For HLS,
  // the first playlist's address.
  std::string URL;

 private:
  friend class internal::StreamBody;
  Stream(std::unique_ptr<base::io::Reader> reader, std::function<void()> close,
         std::function<void()> wait, OpenInfo info);

  std::mutex readMu_;                         // held by Read; Close releases the reader when free
  std::unique_ptr<base::io::Reader> reader_;  // guarded by readMu_
  std::function<void()> close_;               // run once by Close (any task)
  std::function<void()> wait_;                // waits for background work; run by the destructor
  std::atomic<bool> closed_{false};
  std::once_flag closeOnce_;
  OpenInfo info_;  // immutable after Open
};

// Opens `address` (see the top of this file). Errors: see the top.
base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx, std::string_view address,
                                           const Options& options);

// A reader of the audio bytes of an ICY body whose metadata block (one
// length byte, then 16 times that many bytes of text) follows every
// `metaint` audio bytes; `onMeta` runs inside Read when a block's title or
// URL differs from the last one. 0 or less reads the body unchanged. A
// block cut short by the end of the body fails with io::ErrUnexpectedEOF.
std::unique_ptr<base::io::Reader> NewICYMetaReader(std::unique_ptr<base::io::Reader> body,
                                                   int64_t metaint,
                                                   std::function<void(const Metadata&)> onMeta);

}  // namespace sonavel::streamio

template <>
struct fmt::formatter<sonavel::streamio::Credentials> : fmt::formatter<std::string_view> {
  auto format(const sonavel::streamio::Credentials& c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(c.Text(), ctx);
  }
};
