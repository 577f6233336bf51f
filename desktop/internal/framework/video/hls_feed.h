// HLS for the video player: the playlists followed and the MPEG-TS
// segments handed on as one continuous byte stream, which GStreamer's
// transport-stream demultiplexer reads like a single file. Every playlist
// and segment is fetched through the caller's getter (the player's own
// HTTP client, behind the network gate and the destination filter):
// GStreamer's adaptive demultiplexers, which fetch on their own, never see
// an HLS document.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::unique_ptr<HlsFeed> feed,
//                            HlsFeed::Open(ctx, get, clock, doc, finalAddress));
//   bool discont = false;
//   for (;;) {
//     SONAVEL_ASSIGN_OR_RETURN(size_t n, feed->Read(ctx, buf, &discont));
//     if (n == 0) break;  // the end of a finished list
//     ... hand n bytes on (marked as a break in the stream when discont) ...
//   }
//
// Where it starts: a finished list (one with "#EXT-X-ENDLIST") at its
// first segment; a live list at its third segment from the end (its first
// when it holds three or fewer). A live list is reloaded after one target
// duration when the pass fetched a segment, after half of one when it
// brought nothing new; when the server's window has moved past segments
// not yet fetched, the feed goes on at the window's first segment and
// marks the break. Two failed reloads in a row are survived; the third
// ends the feed with its error. A segment is never retried: its failure
// ends the feed. Encrypted lists and fragmented MP4 are refused when the
// list is read (streamio/hls).
//
// Threads: one reader at a time (the player's source thread); Seek and
// Read must not run at once. The waits run on the given clock and end
// with the context.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "streamio/hls/hls.h"

namespace sonavel::framework::video {

// A segment that is not MPEG-TS (packed audio, fragmented MP4 without its
// tag, an error page served as 200).
inline const base::ErrorId ErrHlsSegment{"video: HLS segment without an MPEG-TS packet grid"};
// A master playlist whose chosen variant is another master playlist, or a
// master playlist with no variant the player can show.
inline const base::ErrorId ErrHlsVariant{"video: no playable HLS variant"};
// A playlist of more than 1 MiB.
inline const base::ErrorId ErrHlsTooLarge{"video: HLS playlist too large"};

// One answered GET: the address of its last hop (the base that a
// playlist's relative addresses resolve against) and its body.
struct HlsBody {
  std::string address;
  // Up to out.size() bytes; 0 at the end of the body.
  std::function<base::Result<size_t>(std::span<char> out)> read;
};

// Fetches an address (status 200 or 206, redirects followed and checked),
// or fails with the reason; the body is read before the next call.
using HlsGet = std::function<base::Result<HlsBody>(const base::Context&, const std::string&)>;

// The variant a video player shows: variants with a video codec (and no
// codec it cannot name) first, then those that declare no codecs, then
// audio-only ones; within the first group that has one, the highest
// bandwidth, the earlier variant on a tie. nullopt when none qualifies.
std::optional<streamio::hls::Variant> ChooseVideoVariant(
    const std::vector<streamio::hls::Variant>& variants);

class HlsFeed {
 public:
  // `doc` is the document fetched from `address` (its last hop). A master
  // playlist has its variant chosen and that variant's media playlist
  // fetched. Errors: the playlist parser's (streamio/hls), ErrHlsVariant,
  // ErrHlsTooLarge, the getter's.
  static base::Result<std::unique_ptr<HlsFeed>> Open(const base::Context& ctx, HlsGet get,
                                                     base::Clock& clock, std::string_view doc,
                                                     const std::string& address);
  ~HlsFeed();
  HlsFeed(const HlsFeed&) = delete;
  HlsFeed& operator=(const HlsFeed&) = delete;

  // A finished list: its segments' durations added up. -1 for a live list.
  // Both as the list was when opened: any thread may ask.
  std::chrono::nanoseconds Length() const;
  bool Live() const;

  // The next bytes of the stream; 0 at the end of a finished list. Waits
  // for a live list's next segment. `discont` becomes true on the first
  // read of a segment after a break (a marked discontinuity, a gap in a
  // live window, a seek), else false. Errors: ErrHlsSegment, ErrHlsTooLarge,
  // the playlist parser's, the getter's and the body's, the context's.
  base::Result<size_t> Read(const base::Context& ctx, std::span<char> out, bool* discont);

  // A finished list only: the next read starts the segment that holds
  // `at` (the last one past the end) and the start of that segment is
  // returned. A live list stays where it is and 0 is returned.
  std::chrono::nanoseconds Seek(std::chrono::nanoseconds at);

  // Requests made so far (playlists and segments), for tests.
  int Requests() const { return requests_; }

 private:
  HlsFeed(HlsGet get, base::Clock& clock) : get_(std::move(get)), clock_(clock) {}
  base::Error NextSegment(const base::Context& ctx);
  base::Error Reload(const base::Context& ctx);
  base::Result<HlsBody> Get(const base::Context& ctx, const std::string& address);

  // All of it belongs to the one reader.
  HlsGet get_;
  base::Clock& clock_;
  std::string media_;  // the media playlist's address (last hop)
  streamio::hls::Playlist pl_;
  int64_t next_ = -1;  // sequence number of the next segment
  int failures_ = 0;   // reloads failed in a row
  bool fetchedThisPass_ = false;
  bool pendingBreak_ = false;  // the next segment starts after a break
  bool ended_ = false;
  std::chrono::nanoseconds length_{-1};  // immutable after Open
  bool live_ = true;                     // immutable after Open
  // The segment being read: its body and the bytes checked for the grid.
  std::optional<HlsBody> seg_;
  std::string head_;  // read but not yet handed out
  bool headChecked_ = false;
  int requests_ = 0;
};

}  // namespace sonavel::framework::video
