// The pipelines that turn opened content into sessions the coordinator
// plays: station streams and live LAN bodies (through a time-shift ring),
// podcast episodes and LAN tracks (seekable, at any speed), and local MP3
// files; and `DeviceOutput`, the output over the desktop's sound server.
//
//   std::shared_ptr<playback::Pipeline> p = playback::DefaultPipeline();
//   p->Stats = &counters;  p->EpisodeCacheDir = cache;   // start-up completes it
//   auto c = playback::New({.Open = p->Opener(), .Output = std::make_shared<DeviceOutput>(),
//                           .OpenEpisode = p->EpisodeOpener(), .OpenTrack = p->TrackOpener(),
//                           .OpenLive = p->LiveDecoder()});
//
// Every session decodes to 48 kHz stereo float through an audio source with
// its own clone of the shared equaliser. A station's first sound is held
// back until its start buffer (1.5 s by default, never more than the 2 s
// queue) is decoded; its titles are released when the audio behind them is
// heard.
//
// After start-up has filled a Pipeline, nothing changes it; the openers hold
// a reference to it (it is managed by shared_ptr). Openers run on the
// coordinator's connect task; a session's Read runs on the output's feeder
// thread and takes no lock while audio flows; the other session methods come
// from the coordinator.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audioout/output.h"
#include "audioout/source.h"
#include "decode/registry.h"
#include "decode/retention.h"
#include "dsp/eq.h"
#include "playback/session.h"
#include "streamio/stream.h"

namespace sonavel::playback {

class Stream;
class EarlyStream;
class EpisodeSession;
class LocalSession;
class trackInput;

// Hands an opened session to the coordinator as its base type.
template <class S>
SessionResult asSession(base::Result<std::shared_ptr<S>> s) {
  if (!s) return s.error();
  return std::shared_ptr<Session>(std::move(*s));
}

struct Pipeline : std::enable_shared_from_this<Pipeline> {
  // Codec name to live and seekable openers, and the track-file openers.
  decode::Decoders Decoders;
  // The shared equaliser; each session plays through its own Clone. May be null.
  std::shared_ptr<dsp::EQ> EQ;
  // What stream input may accept for a station.
  std::vector<streamio::Format> Formats;
  // Decoded audio a station must hold before its first sound; 0 or less:
  // 1.5 s; more than the queue holds: the queue's size.
  Duration StartBuffer{0};
  // Base settings of each stream's ring (Deadline and OnDisconnect are set
  // per stream).
  decode::RetentionConfig Retention;
  // Handed to every audio source; may be null.
  diag::rtstats::Writer* Stats = nullptr;
  // Told of every chunk read from the network (generation, bytes); may be empty.
  std::function<void(uint64_t, size_t)> OnReadBytes;
  // Folder for temporary episode downloads; empty: the system's.
  std::string EpisodeCacheDir;
  // Lets episode addresses reach private networks (tests, never the program).
  bool EpisodeAllowPrivate = false;
  // The platform's M4A decoder; failing with the unsupported-media error
  // falls back to the built-in MP4 AAC decoder.
  std::function<decode::DecoderResult(std::shared_ptr<base::io::ReadSeeker>, int64_t)> OpenM4A;

  // ---- stations and live bodies ----
  OpenFunc Opener();
  // Opens a station address into a Stream. Errors: stream input's errors
  // unchanged; "streamio: unsupported stream format: <format>" for a format
  // without a codec; the decoder's codec-missing error; an unsupported
  // format wrapping the decoder's error; the context's error.
  base::Result<std::shared_ptr<Stream>> Open(const base::Context& ctx, const OpenRequest& req);
  // Starts opening the stream of `req` (its address, trust and generation;
  // no login) before the coordinator asks for it: a link given on the
  // command line plays only once the window exists, and the server's answer
  // takes longer than that. The Open of the same address, trust and
  // generation takes this stream; any other Open drops it, and so does
  // kPrefetchKeep without an Open. One at a time: a later call replaces it,
  // unless it asks for the same address, trust and generation, which keeps
  // the one under way.
  // With `early`, its open is taken over instead when it opens the address
  // of `req` with the same trust and generation, for this pipeline's
  // formats (kPrefetchKeep counts from now); otherwise `early` is given up
  // and the stream opened anew.
  void Prefetch(const OpenRequest& req, std::shared_ptr<EarlyStream> early = nullptr);
  static constexpr Duration kPrefetchKeep = std::chrono::seconds(10);
  LiveOpenFunc LiveDecoder();
  // Plays a live ICY body as MP3. Errors: as Open.
  base::Result<std::shared_ptr<Stream>> OpenLive(const base::Context& ctx, const OpenRequest& req,
                                                 std::unique_ptr<base::io::ReadCloser> body,
                                                 int64_t metaInt);

  // The common start of both: the codec, the feed task, the decoder over
  // the ring, the source and the title task. `announced` is the bit rate
  // the server gave (kbit/s, 0: none); without one, the decoder's.
  base::Result<std::shared_ptr<Stream>> openRetained(
      const base::Context& ctx, const OpenRequest& req, std::shared_ptr<base::io::ReadCloser> body,
      streamio::Format format, std::shared_ptr<decode::Retention> ring, int64_t announced);

  // The stream opened ahead, while it waits for its Open.
  struct prefetched;
  std::shared_ptr<prefetched> takePrefetched(const OpenRequest& req);
  std::mutex prefetchMu_;
  std::shared_ptr<prefetched> prefetch_;  // guarded by prefetchMu_

  // ---- episodes and LAN tracks ----
  EpisodeOpenFunc EpisodeOpener();
  // Errors: the episode-file-missing error ("streamio: invalid URL:
  // episode file missing"), stream input's download errors, the
  // no-audio-container error, the unsupported-media error, decoder
  // failures joined behind the unsupported-format error, the context's.
  base::Result<std::shared_ptr<EpisodeSession>> OpenEpisode(const base::Context& ctx,
                                                            const EpisodeOpenRequest& req);
  TrackOpenFunc TrackOpener();
  // Errors: the unsupported-media error (no Open); the input's; the
  // decoder's (the input's first read error first); the context's.
  base::Result<std::shared_ptr<EpisodeSession>> OpenTrack(const base::Context& ctx,
                                                          const TrackOpenRequest& req);
  // Recognises the container and opens its decoder ("mp3", "m4a", "aac",
  // "vorbis", "flac"). Shared by episodes (seekable false) and tracks.
  struct FileDecoder {
    std::unique_ptr<decode::PCMDecoder> decoder;
    std::string codec;
  };
  base::Result<FileDecoder> fileDecoder(std::shared_ptr<base::io::ReadSeekCloser> in, int64_t size,
                                        bool seekable);
  // The decoder over an episode's or a track's input, and where it starts in
  // output frames (found by `startAt`). `in` is closed when the context ends
  // meanwhile, and with the decoder on every failure. Errors: the context's
  // once it has ended; a LAN track input's first read error; the decoder's or
  // the start's.
  struct decodedFile {
    FileDecoder file;
    int64_t startFrame = 0;
  };
  using StartFunc = base::Result<int64_t> (*)(decode::PCMDecoder&, Duration);
  base::Result<decodedFile> decodeFile(const base::Context& ctx,
                                       std::shared_ptr<base::io::ReadSeekCloser> in, int64_t size,
                                       bool seekable, StartFunc startAt, Duration start);
  // The episode-mode session over a decoded file, at `rate` when given; a LAN
  // track's input stays reachable for its read errors.
  std::shared_ptr<EpisodeSession> fileSession(const base::Context& ctx, uint64_t gen, decodedFile f,
                                              std::shared_ptr<base::io::ReadSeekCloser> in,
                                              std::unique_ptr<dsp::EQ> eq,
                                              std::optional<double> rate,
                                              std::function<void(bool)> onStall);

  // ---- local files ----
  // Plays an opened MP3 file; `in` is owned from now on (closed on every
  // failure and by the session). Errors: "…: incomplete MP3" over
  // decode::ErrCorrupt for a file that ends before its first frame; the
  // decoder's errors; the context's.
  base::Result<std::shared_ptr<LocalSession>> OpenLocal(const base::Context& ctx, uint64_t gen,
                                                        std::shared_ptr<base::io::ReadCloser> in);
};

// The program's decoder registry: the engine's codecs.
decode::Decoders DefaultDecoders();
// The station formats of the default pipeline: mp3, aac, ogg, flac and
// ogg-flac.
std::vector<streamio::Format> DefaultStationFormats();
// Starts opening the stream of `req` (its address, trust and generation; no
// login) before any pipeline exists: start-up knows a custom station's
// address as soon as the library is read, and builds the pipeline only
// after the catalog has loaded. The open is the one Prefetch starts, for
// the default station formats; Prefetch of a pipeline with those formats
// takes it over. Dropped untaken (the last reference gone), the open ends
// and what it opened is closed.
std::shared_ptr<EarlyStream> OpenEarly(const OpenRequest& req);
// A pipeline with the default decoders, a 48 kHz stereo equaliser and the
// station formats mp3, aac, ogg, flac and ogg-flac.
std::shared_ptr<Pipeline> DefaultPipeline();

// The episode-recognition result of the first bytes (exposed for tests).
// `audioAt`, when given, receives the offset of the bytes that told the
// container: past the leading ID3v2 tags and padding, 0 without them.
enum class episodeContainer { kNone = 0, kMPEG = 1, kMP4 = 2, kADTS = 3, kOgg = 4, kFLAC = 5 };
base::Result<episodeContainer> sniffEpisode(base::io::ReadSeeker& in, int64_t* audioAt = nullptr);
// A count of 48 kHz output frames as a duration (any length of content).
Duration outputFrames(int64_t frames);
// Positions a seekable decoder at `start`; the start in output frames.
base::Result<int64_t> seekStart(decode::PCMDecoder& d, Duration start);

// ---- sessions ----

// What every session shares: its own context, whose end closes it, and the
// started signal, fired once the first of its audio is heard.
class sessionLife {
 protected:
  // From now on the end of `sctx` (made with `cancel` by the opener) closes
  // `self`; when it has ended already, that happens before this returns.
  void live(const base::Context& sctx, base::CancelFunc cancel, std::weak_ptr<Session> self);
  // Reads `src` and fires the started signal once `src` has played something.
  base::io::ReadResult readHeard(audioout::Source& src, std::span<float> buf);
  // True for the first call only, which also ends the session's own context.
  bool closing();

  base::Context started_;

 private:
  base::CancelFunc fireStarted_;
  std::atomic<bool> isStarted_{false};
  base::CancelFunc cancel_;
  std::atomic<bool> closed_{false};
};

// A station stream or a live body: a time-shift ring, a live decoder and the
// held-back start.
class Stream final : public Session,
                     public framework::audio::StartGate,
                     public factsReporter,
                     private sessionLife {
 public:
  ~Stream() override;
  // False while the start buffer fills: the output then waits instead of
  // playing the warming silence ahead of the first sound.
  bool AudioReady() noexcept override;
  int SampleRate() const override { return 48000; }
  int Channels() const override { return 2; }
  int64_t Len() const override { return -1; }
  base::Error SetPosition(int64_t) override { return audioout::ErrCannotSeek; }
  base::io::ReadResult Read(std::span<float> buf) override;
  base::Error Close() override;
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override;
  void Pause() override;
  std::pair<bool, Duration> Resume() override;
  base::Context Started() override { return started_; }
  StreamFacts Facts() override { return facts_; }

  uint64_t Generation() const { return gen_; }
  base::Context Done() const { return src_->Done(); }
  int64_t Buffered() const { return src_->Buffered(); }
  uint64_t Underruns() const { return src_->Underruns(); }

 private:
  friend struct Pipeline;
  Stream() = default;

  std::shared_ptr<audioout::Source> src_;
  std::shared_ptr<decode::Retention> ret_;
  std::shared_ptr<base::io::Closer> st_;  // the network stream
  uint64_t gen_ = 0;
  StreamFacts facts_;
  int64_t watermark_ = 0;
  std::atomic<bool> warm_{false};
};

// An episode, a LAN track or a local file: its decoder plays at once, with
// no held-back start and no pause of its own.
class seekableSession : public Session,
                        public framework::audio::StartGate,
                        public endErrorReporter,
                        protected sessionLife {
 public:
  bool AudioReady() noexcept override { return src_->AudioReady(); }
  int SampleRate() const override { return 48000; }
  int Channels() const override { return 2; }
  int64_t Len() const override { return src_->Len(); }
  base::Error SetPosition(int64_t frame) override { return src_->SetPosition(frame); }
  base::io::ReadResult Read(std::span<float> buf) override;
  base::Error Close() override;
  std::shared_ptr<audioanalysis::Tap> AnalysisTap() override { return src_->AnalysisTap(); }
  void Pause() override {}
  std::pair<bool, Duration> Resume() override { return {true, Duration::zero()}; }
  base::Context Started() override { return started_; }
  base::Error EndError() override;

 protected:
  base::Error inputError() const;

  std::shared_ptr<audioout::Source> src_;
  std::shared_ptr<trackInput> in_;  // LAN tracks only
};

// An episode or a LAN track: a seekable decoder in episode mode (time
// stretch, content positions).
class EpisodeSession final : public seekableSession, public factsReporter, public episodeSession {
 public:
  ~EpisodeSession() override;
  StreamFacts Facts() override { return facts_; }
  Duration ContentDuration() override;
  std::pair<Duration, uint64_t> ContentPosition(Duration outputPos) override;
  bool Seekable() override { return src_->ContentFrames() > 0; }
  void SetRate(double speed) override { src_->SetRate(ClampRate(speed)); }

  // The stall watcher: every 100 ms, `fn` hears of a change of the starving
  // state (half a second of underrun silence in a row).
  void watchStall(const base::Context& ctx, std::function<void(bool)> fn);

 private:
  friend struct Pipeline;
  EpisodeSession() = default;

  StreamFacts facts_;
};

// A local MP3 file.
class LocalSession final : public seekableSession {
 public:
  ~LocalSession() override;

 private:
  friend struct Pipeline;
  LocalSession() = default;
};

// The output over the framework's audio player (PulseAudio).
class DeviceOutput final : public Output, public endAwareOutput, public preparedOutput {
 public:
  DeviceOutput() = default;
  DeviceOutput(framework::audio::Backend& backend, base::Clock& clock) : out_(backend, clock) {}
  void Prepare() override { out_.Prepare(); }
  std::shared_ptr<Voice> Start(std::shared_ptr<Source> src, double volume) override {
    return StartWithEnd(std::move(src), volume, nullptr);
  }
  std::shared_ptr<Voice> StartWithEnd(std::shared_ptr<Source> src, double volume,
                                      std::function<void()> end) override;

 private:
  audioout::Output out_;
};

}  // namespace sonavel::playback
