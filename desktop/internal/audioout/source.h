// A playing item (a station stream, an episode, a local file, a network
// track): its decoder and input, a PCM queue sized for a buffer duration, the
// decode pump, and the real-time reader that the audio player pulls.
//
//   std::shared_ptr<audioout::Source> src = audioout::NewSource({
//       .Gen = gen, .Decoder = std::move(decoder), .Input = ring,
//       .Pos = [ring] { return ring->ReadOffset(); }, .EQ = tmpl.Clone(),
//       .Stats = counters});
//   auto voice = output.StartWithEnd(src, onEnd, volume);
//   ... control threads: src->Done(), src->Err(), src->Stalled(), src->Buffered(),
//       src->PlayedPos(), src->ContentAt(voicePositionFrames)
//
// The reader (`Read`) copies blocks out of the queue, fills gaps with silence
// and counts them, fades in for 5 ms after a seek, applies the equaliser,
// feeds the analysis tap, drives the time stretch of episodes and records a
// timeline from played output frames to content frames.
//
// Threads:
// - the pump thread (the producer), started by NewSource and by every seek;
// - the player's playback thread: Read, ReadAudio, SetPosition (never two at
//   once). Read and ReadAudio take no lock, allocate nothing and never wait;
// - control threads: Done, Err, Buffered, Stalled, Underruns, PlayedPos,
//   ContentAt, SeekEpoch, SetRate, Rate, AnalysisTap, SetGeneration, Close.
// `mu_` guards the running pump, the done signal, the final error and the
// closed flag; SetPosition holds it for its whole run except while it waits
// for the replaced pump's thread to finish (that thread takes `mu_` for its
// final store when the pump ended on its own). Lock order: `tapMu_` before
// `mu_` (SetGeneration); callbacks never run under either.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "audioanalysis/tap.h"
#include "audioout/pump.h"
#include "audioout/queue.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "decode/decoder.h"
#include "diag/rtstats/rtstats.h"
#include "dsp/eq.h"
#include "dsp/stretch.h"
#include "framework/audio/player.h"

namespace sonavel::audioout {

// What the framework's audio player pulls.
using PlayerSource = framework::audio::Source;

// SetPosition on a source that cannot seek (a live stream, or a decoder that
// cannot seek or does not know its length).
inline const base::ErrorId ErrCannotSeek{"audioout: live stream cannot seek"};
// SetPosition after the end was reported.
inline const base::ErrorId ErrSourceEnded{"audioout: source ended"};

struct SourceConfig {
  uint64_t Gen = 0;  // the playback generation stamped on every block
  // Owned by the source and closed by its Close.
  std::unique_ptr<decode::PCMDecoder> Decoder;
  // The input under the decoder, closed by the source's Close (so a decoder
  // blocked in a network read returns), or null.
  std::shared_ptr<base::io::Closer> Input;
  // The input position stamped on each block; null gives 0.
  std::function<uint64_t()> Pos;
  // The session's own equaliser clone, or null.
  std::unique_ptr<dsp::EQ> EQ;
  // Duration of the queue; zero or less gives 2 s.
  base::Duration Buffer{0};
  // Real-time counters (a `Counters` gets a shard of its own; it must outlive
  // the source), or null.
  diag::rtstats::Writer* Stats = nullptr;
  // The item can play at another rate: it gets a time stretch and a timeline.
  bool Episode = false;
  // The content frame an episode starts at.
  int64_t StartFrame = 0;
  // Times the pump's waits and the seek's wait; null gives the system clock.
  base::Clock* Clock = nullptr;
};

// Maps played output frames to content frames: a sequence lock over the 256
// most recent entries (one writer, readers retry; every slot is atomic).
class Timeline {
 public:
  void Append(int64_t out, int64_t content) noexcept;
  void Reset(int64_t out, int64_t content) noexcept;
  // The content frame for output frame `x` (see source.cpp for the rule).
  int64_t At(int64_t x) const noexcept;

 private:
  int64_t Lookup(int64_t x) const noexcept;
  std::atomic<uint64_t> seq_{0};
  std::atomic<int64_t> n_{0};
  std::array<std::atomic<int64_t>, 256> m_{};
  std::array<std::atomic<int64_t>, 256> c_{};
};

class Source final : public PlayerSource,
                     public framework::audio::StartGate,
                     public dsp::FrameSource {
 public:
  ~Source() override;

  // ---- the player's playback thread ----
  // Whether Read would hand out decoded audio now (or the end): a block is
  // queued or playing, or the source has ended. Until then a player that
  // asks leaves the source alone instead of pulling silence.
  bool AudioReady() noexcept override;
  // The real-time pull: whole frames; silence (counted) on underrun; at the
  // end the remaining samples without padding, then 0 and base::io::ErrEOF
  // for ever.
  base::io::ReadResult Read(std::span<float> buf) noexcept override;
  // The time stretch's frame source: queued frames only; ErrEOF when nothing
  // was copied and the queue has ended.
  base::io::ReadResult ReadAudio(std::span<float> buf) noexcept override;
  int SampleRate() const override { return 48000; }
  int Channels() const override { return 2; }
  // -1 for an episode (positions are in stretched output time), else the
  // content's length in output frames (-1 when unknown).
  int64_t Len() const override;
  // Seeks to an output frame (clamped to the length). Holds the playback
  // thread for up to 250 ms plus the decoder's seek, until 8 blocks (170 ms,
  // the player's device ring) are queued or the new pump has ended, so the reads
  // that refill the player find audio. Errors: ErrCannotSeek, ErrSourceEnded,
  // base::io::ErrClosedPipe after Close, the decoder's seek error (which also ends the source).
  base::Error SetPosition(int64_t frame) override;

  // ---- control threads ----
  // Once: disables the analysis tap, stops the pump, closes the input, waits
  // for the pump, closes the decoder (its error is returned) and stops the
  // reader's counting (its counters shard is released when the source goes).
  // Later calls return no error.
  base::Error Close() override;
  // Ends when the current pump has ended on its own (each successful seek
  // starts a new pump with a new one).
  base::Context Done() const;
  // The pump's final error once Done has ended, else none.
  base::Error Err() const;
  // Frames queued and not yet taken by the reader.
  int64_t Buffered() const noexcept;
  // Half a second of uninterrupted underrun silence.
  bool Stalled() const noexcept;
  uint64_t Underruns() const noexcept;
  // The stream position stamped on the block now playing (0 before any).
  uint64_t PlayedPos() const noexcept;
  // The content's length in output frames, -1 when unknown.
  int64_t ContentFrames() const { return frames_; }
  // The content frame for an output frame: itself without a stretch, else
  // the timeline's answer.
  int64_t ContentAt(int64_t outFrame) const noexcept;
  // Completed seeks of a stretched source.
  uint64_t SeekEpoch() const noexcept;
  // The episode speed (NaN → 1.0, clamped to 0.5 … 3.0); nothing without a
  // stretch. Rate is 1.0 without a stretch.
  void SetRate(double speed) noexcept;
  double Rate() const noexcept;
  // The current analysis tap.
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() const;
  // A new generation: the current tap is disabled and a new one for `gen`
  // takes its place (enabled as the old one was); queued blocks of the old
  // generation then count as stale.
  void SetGeneration(uint64_t gen);

 private:
  friend std::shared_ptr<Source> NewSource(SourceConfig cfg);
  struct Run {
    std::unique_ptr<Pump> pump;
    base::CancelFunc cancel;
    base::Context stopped;              // ends when the pump's thread has finished
    std::atomic<bool> returned{false};  // Run has returned (set before the final store)
  };
  explicit Source(SourceConfig cfg);
  void SetStats(diag::rtstats::Writer* w);
  void StartPump();  // mu_ held
  size_t CopyBlocks(std::span<float> buf, uint64_t gen, size_t copiedBefore) noexcept;
  bool NextBlock(uint64_t gen, size_t copied) noexcept;
  void Flush() noexcept;
  void SeekTo(int64_t frame) noexcept;
  base::Error CloseOnce();

  SourceConfig cfg_;  // immutable after construction (the decoder is used by one thread at a time)
  base::Clock& clock_;
  Queue q_;
  decode::FrameSeeker* seeker_ = nullptr;  // the decoder's, or null
  int64_t frames_ = -1;
  std::unique_ptr<dsp::Stretch> stretch_;  // or null

  // Guarded by mu_.
  mutable std::mutex mu_;
  std::shared_ptr<Run> run_;
  base::Context done_;
  base::CancelFunc doneCancel_;
  base::Error err_;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<bool> closeDone_{false};

  // Analysis taps: the current one is read by the audio thread; every tap
  // ever installed stays alive with the source. Guarded by tapMu_.
  mutable std::mutex tapMu_;
  std::vector<std::shared_ptr<audioanalysis::Tap>> taps_;
  std::atomic<audioanalysis::Tap*> tap_{nullptr};

  // Counters: set before the source is handed out; Close points the audio
  // thread at the discarding writer, and the shard is released only when the
  // source goes (a Read that began before Close may still write to it).
  std::atomic<diag::rtstats::Writer*> stats_{&diag::rtstats::Discard()};
  diag::rtstats::Shard* shard_ = nullptr;

  // Play state: the playback thread only.
  Block* cur_ = nullptr;
  size_t off_ = 0;
  bool started_ = false;
  std::atomic<bool> ended_{false};  // also read by SetPosition under mu_
  int fadePos_ = 240;
  uint64_t framesOut_ = 0;
  int64_t m_ = 0;

  // Shared counters.
  std::atomic<uint64_t> gen_;
  std::atomic<uint64_t> underruns_{0};
  std::atomic<uint64_t> played_{0};
  std::atomic<int64_t> silentRun_{0};
  std::atomic<uint64_t> epoch_{0};

  Timeline tl_;
};

// Builds the source and starts its pump: a queue of ceil(48000 × buffer ÷
// 1024) blocks of 1024 frames (94 for 2 s); a length when the decoder can
// seek by frame and knows its frame count; an analysis tap for `Gen`
// (disabled until the analysis feed enables it); with `Episode` a time
// stretch positioned at `StartFrame`.
std::shared_ptr<Source> NewSource(SourceConfig cfg);

}  // namespace sonavel::audioout
