// Episode downloads: a podcast episode plays from its address while it is
// downloaded into a cache file with HTTP range requests.
//
//   streamio::EpisodeOptions o{.Generation = gen, .CacheDir = cacheDir, .AllowPrivate = false};
//   SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<streamio::Episode> ep,
//                            streamio::OpenEpisode(ctx, enclosureURL, o));
//   decoder.Open(*ep, ep->Size());          // reads and seeks like a file
//   ep->Close();                            // stops the download, removes the temporary file
//
// The cache file is a byte-for-byte image of the episode; a list of covered
// spans says which parts hold data. A read waits until its bytes have
// arrived. The download resumes after a dropped connection from the last
// byte written (retries after 1, 2, 4, 8, then 15 s, for at most 120 s of
// failures in a row; any progress starts the count again). A read more than
// 256 KiB ahead of the running download, or before where it started,
// abandons it and starts a new one at the read's position when the server
// honours ranges. Requests go through the stream opener's walker: redirect
// policy (https to http allowed here), destination checks, time-outs, stall
// watchdog.
//
// Threads: Read and Seek serve one reader at a time; ReadAt, Size, Covered,
// Complete, ContentType, Err and Close may be called from any task. One
// download task runs per current download. Destroying the Episode closes it
// and waits for its tasks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/transport.h"
#include "base/io/io.h"

namespace sonavel::streamio {

struct EpisodeOptions {
  uint64_t Generation = 0;
  // The file to download into (created or truncated, mode 0600; kept after
  // Close). Empty: a temporary "sonavel-episode-*.part" in CacheDir (the
  // system's temporary folder when empty), created exclusively with mode
  // 0600 and removed by Close.
  std::string CachePath;
  std::string CacheDir;
  base::Duration ConnectTimeout{0};  // 0: 10 s
  base::Duration StallTimeout{0};    // 0: 15 s
  // Requests go through it when set; null: the walker's own transport.
  std::shared_ptr<base::http::RoundTripper> Client;
  // Allow destinations in private ranges.
  bool AllowPrivate = false;
  // The wait before retry `attempt` (1 for the first); empty: 1, 2, 4, 8 s, then 15 s.
  std::function<base::Duration(int attempt)> RetryDelay;
  base::Duration ResumeBudget{0};  // a run of failures may last this long (0: 120 s)
  int64_t MaxBytes = 0;            // the largest episode accepted (0: 2 GiB)
};

class Episode;
namespace internal {
struct EpisodeState;
struct Tuning;
}  // namespace internal
base::Result<std::unique_ptr<Episode>> OpenEpisodeTuned(const base::Context& ctx,
                                                        std::string_view address,
                                                        const EpisodeOptions& options,
                                                        internal::Tuning t);

class Episode final : public base::io::ReadSeekCloser {
 public:
  ~Episode() override;
  Episode(const Episode&) = delete;
  Episode& operator=(const Episode&) = delete;

  // Bytes at the current position, waiting for them to arrive. Errors:
  // io::ErrEOF at the end; ErrEpisodeClosed after Close or when the caller's
  // context ended; the failure that ended the download (ErrEpisodeTooLarge,
  // ErrEpisodeChanged, ErrProtocolViolation, HTTPError, ErrStalled, the
  // cache file's write error, …) for bytes that never arrived.
  base::io::ReadResult Read(std::span<std::byte> buf) override;
  // Fills `buf` from `offset` unless an error comes first (the errors of Read).
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t offset);
  // Moves the position; starts nothing (the next read does). Errors:
  // ErrEpisodeSizeUnknown (from the end while the size is unknown),
  // "streamio: negative position", "streamio: invalid whence".
  base::Result<int64_t> Seek(int64_t offset, base::io::Whence whence) override;
  // Releases everything once; waiting reads return ErrEpisodeClosed. Never fails.
  base::Error Close() override;

  // The total size in bytes; -1 while unknown.
  int64_t Size() const;
  std::string ContentType() const;
  // Bytes on disk (the sum of the covered spans).
  int64_t Covered() const;
  // The size is known and one span covers it.
  bool Complete() const;
  // The recorded failure, if any.
  base::Error Err() const;
  // The cache file's path.
  std::string Path() const;

 private:
  friend base::Result<std::unique_ptr<Episode>> OpenEpisodeTuned(const base::Context&,
                                                                 std::string_view,
                                                                 const EpisodeOptions&,
                                                                 internal::Tuning);
  explicit Episode(std::shared_ptr<internal::EpisodeState> s) : s_(std::move(s)) {}
  std::shared_ptr<internal::EpisodeState> s_;
  int64_t pos_ = 0;  // the sequential reader's only
};

// Opens an episode download: makes the first request (for the whole file)
// before returning. Errors: the stream opener's address and request errors
// (ErrInvalidURL, ErrDestinationNotAllowed, HTTPError, ErrConnectTimeout,
// redacted request errors, the context's), ErrEpisodeTooLarge, the cache
// file's creation error.
base::Result<std::unique_ptr<Episode>> OpenEpisode(const base::Context& ctx,
                                                   std::string_view address,
                                                   const EpisodeOptions& options);

}  // namespace sonavel::streamio
