// The native video player: a media address played by GStreamer, its
// pictures drawn by the toolkit's video element.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<video::Player> p,
//                            video::Player::Open("https://cdn.example/ep1.mp4",
//                                                {.onChange = [&] { app.InvalidateAll(); }}));
//   p->Pause();                      // before it has loaded: it loads and stays paused
//   p->Seek(std::chrono::seconds(90));
//   c.Video(p).Grow(1);              // in a view: the current picture, letterboxed
//   if (p->Failed()) ShowNotice(p->Error());
//   p->Close();
//
// The pipeline: GStreamer's playbin over an application source, with an
// application sink that takes the decoded pictures as BGRA words (the
// painter's own layout, so no conversion) at square pixels, at most
// 4096 × 4096. Every byte of the media comes through the program's one HTTP
// client, behind the network gate and the destination filter, with ranged
// requests for seeks; redirects are followed (at most 5), each hop checked
// again. GStreamer itself can fetch nothing: every element that opens an
// address on its own is taken out of its registry when the player first
// loads it, and a pipeline that still makes one fails.
//
// HLS (an address whose path ends in ".m3u8", or an answer of an M3U type)
// is followed by the player itself (hls_feed.h): playlists and MPEG-TS
// segments come through the same client and checks, and the pipeline reads
// the segments as one transport stream. GStreamer's adaptive
// demultiplexers, which download on their own, are taken out of the
// registry too. A finished list has the length of its segments and seeks
// to the start of the segment that holds the position (the stream starts
// again there, as it does for a new speed); a live list starts near its
// end, cannot seek or change speed, and has no length. Fragmented-MP4 and
// encrypted lists fail.
//
// States: `Ready` once the first picture (or sound) is ready to show;
// `Playing` while it plays (not paused, ended, failed or closed); `Ended`
// at the end of the media (Play starts again from the beginning, a seek
// leaves the end); `Failed` once anything went wrong (the address answered
// with an error status, the media could not be decoded, the connection
// broke), with the reason in `Error`. A Pause, a Seek or a rate asked for
// before the media has loaded is kept and applied when it loads.
//
// Threads: every method may be called from any thread and returns at once:
// the commands go to the player's own thread, which runs GStreamer, and
// the readings are kept up to date by it (position every 50 ms while
// playing). `onChange` runs on the player's threads whenever a picture or
// a state arrives; it must not block (it wakes the UI). Destruction closes
// and waits for the player's threads (a few milliseconds).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/transport.h"
#include "base/netaddr/netaddr.h"
#include "framework/image/bitmap.h"
#include "framework/ui/video.h"

namespace sonavel::framework::video {

// GStreamer (or one of its parts the player needs) cannot be loaded.
inline const base::ErrorId ErrUnavailable{"video: GStreamer is not available"};
// The address is not an absolute http or https URL.
inline const base::ErrorId ErrAddress{"video: not an http or https address"};

using Duration = std::chrono::nanoseconds;

struct PlayerOptions {
  // Destinations refused: by default the program's destination filter
  // (streamio/destfilter). Tests that serve on loopback pass their own.
  std::function<bool(const base::netaddr::Addr&)> blocked;
  // Trust for https (tests); default: the system's roots.
  base::http::TlsConfig tls;
  // Sound: false leaves it out (decoded, not played).
  bool audio = true;
  // Runs on the player's threads when a picture or a state arrives.
  std::function<void()> onChange;
};

class Player : public ui::VideoSurface {
 public:
  // Checks the address (ErrAddress) and the network gate (its ErrOffline,
  // before anything is resolved or sent) and GStreamer (ErrUnavailable),
  // then starts loading on the player's thread and returns at once; what
  // the address answers shows later as Ready or Failed.
  static base::Result<std::shared_ptr<Player>> Open(std::string_view address, PlayerOptions o = {});
  ~Player() override;
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;

  void Play();
  void Pause();
  // To a position (clamped to 0 and the duration when known).
  void Seek(Duration position);
  // Stops and releases the media; every reading then says closed. Idempotent.
  void Close();

  bool Playing() const override;
  bool Ended() const;
  bool Failed() const;
  bool Ready() const;
  bool Closed() const;
  // Why it failed ("" while it has not).
  std::string Error() const;
  Duration Position() const;
  Duration Length() const;  // 0 or less until known
  double Volume() const;
  // Clamped to 0..1.
  void SetVolume(double v);
  // The speed asked for (1 until SetRate).
  double Rate() const;
  // Playback speed, 0.25 to 4 (others ignored); sound keeps its pitch.
  void SetRate(double r);
  // The speed it plays at, measured: media time over the pipeline's running
  // time across the last 200 ms or more of playing (0 before it has played
  // that long): a rate asked for shows here once it took effect.
  double PlayingRate() const;
  // The system player object (the GStreamer pipeline), 0 once closed.
  uintptr_t NativePlayer() const;

  // ---- the surface the video element draws ----
  image::Bitmap CurrentFrame() const override;
  double FrameRate() const override;
  // The picture's size in pixels (0 × 0 before the first).
  Size VideoSize() const;

  struct Impl;

 private:
  explicit Player(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace sonavel::framework::video
