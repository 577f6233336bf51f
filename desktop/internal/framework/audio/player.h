// The application framework's audio output player: pulls interleaved float
// samples from a `Source` and plays them through the desktop's sound server
// (PulseAudio, or PipeWire's PulseAudio server).
//
//   audio::Hooks hooks{.onEnd = [] { ... }, .onFailure = [](const base::Error& e) { ... }};
//   std::unique_ptr<audio::Player> p = audio::PulseBackend().NewPlayer(src, hooks);
//   p->SetVolume(0.2);
//   p->Play();                       // returns at once; connecting happens in the background
//   p->Seek(std::chrono::seconds(30));
//   auto heard = p->Position();      // what is heard now, in the source's time
//   p->Close();                      // stops the pulls, closes the source
//
// Inside: a feeder thread pulls `Read` (and calls `SetPosition` for seeks)
// and fills a short lock-free ring of 8192 frames (170 ms at 48 kHz); the
// sound server's write callback only copies from that ring and applies the
// volume. The server holds about 150 ms more and asks for 50 ms at a time
// (few wake-ups for a stream that is buffered well ahead), so what a source
// hands out is heard about a third of a second later; none of the controls
// waits for that: pause corks the server's stream, a seek flushes the ring
// and the server's buffer once the source has moved, and a volume change
// rewrites what the server still holds at the new volume. A source with a
// StartGate is not pulled, and its stream not started, until it has audio.
// At the end of the source the ring plays out, the stream is drained, and
// then `onEnd` runs.
//
// Thread safety: every Player method may be called from any thread and
// returns at once, except `Close` (which waits for the feeder to finish its
// current pull) and the destructor. Hooks run on the feeder thread, never
// under a lock of the player; they may block. The source's `Read` and
// `SetPosition` are called from the feeder thread only, never from two
// threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::framework::audio {

// No sound server could be reached, or it went away. Wrapped with detail:
// "audio: sound server unavailable: Connection refused".
inline const base::ErrorId ErrUnavailable{"audio: sound server unavailable"};

// What a player pulls. Format and length are read once, when the player is
// made.
class Source {
 public:
  virtual ~Source() = default;
  virtual int Channels() const = 0;
  virtual base::Error Close() = 0;
  // Frames of the whole source; negative when unknown.
  virtual int64_t Len() const = 0;
  // Interleaved float samples; base::io::ErrEOF (or any error) ends the pulls
  // after the samples that came with it.
  virtual base::io::ReadResult Read(std::span<float> buf) = 0;
  virtual int SampleRate() const = 0;
  // Repositions to a frame; may block (the feeder waits).
  virtual base::Error SetPosition(int64_t frame) = 0;
};

// Optional on a Source (found with dynamic_cast): whether the next Read
// would hand out real audio. Until it says so the player does not pull the
// source at all, so no silence is queued ahead of the first sound and the
// sound server starts with the first real block; it asks again every couple
// of milliseconds and after every seek. Once the answer was yes the player
// pulls as usual: a source that runs dry later pads with silence itself and
// the device ring rides out short gaps. Called on the feeder thread only,
// like Read; must not block.
class StartGate {
 public:
  virtual ~StartGate() = default;
  virtual bool AudioReady() noexcept = 0;
};

struct Hooks {
  // The source reported its end and everything it handed out has been played.
  std::function<void()> onEnd;
  // The output cannot play (no sound server, or it went away); called once.
  // Pulls stop.
  std::function<void(const base::Error&)> onFailure;
};

class Player {
 public:
  virtual ~Player() = default;
  // Starts or resumes playing. A new player is paused.
  virtual void Play() = 0;
  virtual void Pause() = 0;
  // 0 … 1 (clamped; NaN is 0), applied where samples leave for the device:
  // to what the server still holds (but its last few milliseconds) at once,
  // gliding over 5 ms, and to the following samples.
  virtual void SetVolume(double v) = 0;
  // Posts a seek: the feeder converts `d` to frames at the source's rate,
  // clamps them to Len when Len is known, and calls SetPosition.
  virtual void Seek(std::chrono::nanoseconds d) = 0;
  // The position being heard, in the source's time.
  virtual std::chrono::nanoseconds Position() = 0;
  // Stops the pulls, releases the device and closes the source. Idempotent.
  virtual void Close() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // A paused player over `src`; never fails: a device that cannot be opened
  // is reported through `hooks.onFailure`.
  virtual std::unique_ptr<Player> NewPlayer(std::shared_ptr<Source> src, Hooks hooks) = 0;
  // A player is wanted soon (its content is on the way): what opening the
  // device costs before any audio (loading the sound server's library,
  // connecting to the server) starts now on a task of its own, and the next
  // NewPlayer takes it. Returns at once; never fails (a failure shows on
  // that player, as it would have).
  virtual void Prepare() {}
};

// The PulseAudio backend, for the server that $PULSE_SERVER (or the user's
// runtime folder) names; it never starts a server itself.
Backend& PulseBackend();

}  // namespace sonavel::framework::audio
