// The relay of an "icy" channel: one endless MP3 stream that follows the
// channel's timeline in real time, the way an internet radio station
// streams. A listener who connects at any moment hears the track the
// timeline places there, from the first whole frame at or after its offset,
// then every following track; with ICY metadata on, a block with the current
// title follows every `metaint` audio bytes, counted over the whole stream.
//
//   channels::StreamOptions o{.open = OpenForRelay, .now = Now, .metaint = 16000,
//                             .flush = Flush, .pool = &pool};
//   base::Error e = co_await channels::Stream(ctx, Write, *channel, o);   // ends with ctx or a
//   write
//
// Whole MP3 frames are copied straight from the files (no decoding), so an
// icy channel holds MP3 files of one rate and channel count only. A slot
// whose file cannot be opened, ends early or breaks on junk is filled with
// silent frames of the channel's format, paced like audio and counted for
// the metadata interval, so players that drop a stalled stream stay; the
// next track starts when the timeline says. Falling more than 10 s behind
// the timeline (a slow client, a clock jump) jumps to where it stands now.
//
// The relay sends at most `lead` ahead of real time. Files are read in
// pieces on the blocking pool; waits are timers: a listener costs no thread.
//
// Thread safety: one Stream per listener, on that request's coroutine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/httpserver/httpserver.h"
#include "base/io/io.h"
#include "lanserver/channels/channels.h"

namespace sonavel::lanserver::channels {

namespace hs = base::httpserver;

// What a write of the listener's bytes, a flush or a wait may fail with.
inline const base::ErrorId ErrResync{"channels: relay resync"};

// One track opened for the relay; `close`, when set, runs when it is done.
struct OpenedTrack {
  std::shared_ptr<const base::io::ReaderAt> reader;
  int64_t size = 0;
  std::string title;  // "Artist - Title" or the title
  std::function<void()> close;
};

using OpenFn =
    std::function<hs::Task<base::Result<OpenedTrack>>(const base::Context&, const std::string&)>;
using WriteFn = std::function<hs::Task<base::Error>(std::string_view)>;
using FlushFn = std::function<hs::Task<base::Error>()>;
using SleepFn = std::function<hs::Task<base::Error>(const base::Context&, base::Duration)>;
using NowFn = std::function<base::WallTime()>;

struct StreamOptions {
  OpenFn open;
  NowFn now;
  SleepFn sleep;                     // empty: an Asio timer, ended early by the context
  base::Duration lead{};             // 0 or less: 3 s
  int64_t metaint = 0;               // above 0: ICY metadata every metaint audio bytes
  FlushFn flush;                     // may be empty
  hs::BlockingPool* pool = nullptr;  // file reads; null: on the calling thread
};

// Runs until `ctx` ends (then its error) or a write or a wait fails (then
// that error).
hs::Task<base::Error> Stream(const base::Context& ctx, WriteFn write, const Channel& ch,
                             StreamOptions o);

// Waits `d` on an Asio timer of the calling coroutine's executor, or until
// `ctx` ends (then its error).
hs::Task<base::Error> sleep(const base::Context& ctx, base::Duration d);

// ICY interleaving: a metadata block after every `metaint` audio bytes.
class IcyWriter {
 public:
  IcyWriter(WriteFn w, int64_t metaint) : w_(std::move(w)), metaint_(metaint) {}
  // Writes audio bytes; the blocks go in between. The first error ends it.
  hs::Task<base::Error> Write(std::string_view audio);
  // The next metadata block: the title once after it changed, else one zero byte.
  std::string block();
  std::string title;

 private:
  WriteFn w_;
  int64_t metaint_;
  int64_t count_ = 0;
  std::string sent_;
};

// A title for a StreamTitle: valid UTF-8, "'" as U+2019, ";" as ",",
// control characters as blanks, at most `maxBytes` bytes without splitting
// a character.
std::string cleanTitle(std::string_view text, size_t maxBytes);

// One MPEG audio frame of digital silence (zeroed side information) for a
// rate and channel count; empty for a rate MPEG audio does not have.
std::string silentFrame(int rate, int channels);

}  // namespace sonavel::lanserver::channels
