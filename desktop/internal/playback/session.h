// What the coordinator consumes: opened sessions and their optional
// capabilities, the audio output and its voices, the system monitor, the
// shell's credential source, local-network gate and position sink, the open
// functions with their requests, and the `Config` that builds a Coordinator.
//
// A backend (a pipeline, an output, a fake in a test) implements these; the
// coordinator owns every session an open function returns (it closes it, or
// hands it to the output, which closes it).
//
// Threads: a session's Read and SetPosition come from the output's feeder
// thread; every other method from the coordinator, under its mutex, so none
// may call back into the coordinator. Open functions run on the connect task
// without the coordinator's mutex. Capability interfaces are found with
// dynamic_cast.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audioanalysis/tap.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"
#include "base/netaddr/netaddr.h"
#include "diag/event.h"
#include "diag/rtstats/rtstats.h"
#include "framework/audio/player.h"
#include "playback/types.h"
#include "streamio/stream.h"

namespace sonavel::playback {

using Credentials = streamio::Credentials;

// A clock reading: the wall clock with a monotonic component. Differences
// use the monotonic part.
struct Instant {
  base::WallTime Wall{};
  base::MonoTime Mono{};
  bool IsZero() const { return Mono == base::MonoTime{}; }
};
inline Duration operator-(const Instant& a, const Instant& b) { return a.Mono - b.Mono; }
inline Instant operator+(const Instant& a, Duration d) {
  return {a.Wall + std::chrono::duration_cast<base::WallTime::duration>(d), a.Mono + d};
}

// Cancels a scheduled callback; true when it was still pending.
using StopFunc = std::function<bool()>;
// Runs the callback once after the duration on a background task.
using AfterFuncType = std::function<StopFunc(Duration, std::function<void()>)>;
// AfterFunc and Now over a base::Clock (the clock must outlive their use).
AfterFuncType ClockAfterFunc(base::Clock& clock);
std::function<Instant()> ClockNow(base::Clock& clock);

// What the output pulls.
using Source = framework::audio::Source;

// An opened playable.
class Session : public Source {
 public:
  // The session's analysis tap, or null.
  virtual std::shared_ptr<audioanalysis::Tap> AnalysisTap() = 0;
  // Stops consuming input; a live stream keeps receiving until the pause
  // deadline.
  virtual void Pause() = 0;
  // Whether the session can continue, and how far behind live it plays.
  virtual std::pair<bool, Duration> Resume() = 0;
  // Ends once, when the first audio was handed to the output.
  virtual base::Context Started() = 0;
};

// Optional on a session: what plays.
class factsReporter {
 public:
  virtual ~factsReporter() = default;
  virtual StreamFacts Facts() = 0;
};

// Optional on a session (episodes and LAN tracks).
class episodeSession {
 public:
  virtual ~episodeSession() = default;
  virtual Duration ContentDuration() = 0;
  // The content position of an output position, and the seek epoch that the
  // output path advances with every applied seek.
  virtual std::pair<Duration, uint64_t> ContentPosition(Duration outputPos) = 0;
  virtual bool Seekable() = 0;
  virtual void SetRate(double speed) = 0;
};

// Optional on a session: waits until its source has finished and returns
// the error that ended it (none for a clean end).
class endErrorReporter {
 public:
  virtual ~endErrorReporter() = default;
  virtual base::Error EndError() = 0;
};

// A started output. Every method returns at once, also under a lock.
class Voice {
 public:
  virtual ~Voice() = default;
  virtual void Close() = 0;
  virtual void Pause() = 0;
  virtual void Play() = 0;
  virtual void SetVolume(double v) = 0;
};

// Optional on a voice.
class seekVoice {
 public:
  virtual ~seekVoice() = default;
  // Where the output is in the content.
  virtual Duration Position() = 0;
  virtual void Seek(Duration d) = 0;
};

class Output {
 public:
  virtual ~Output() = default;
  // Starts playing `src` at `volume` (0 … 1). Returns at once.
  virtual std::shared_ptr<Voice> Start(std::shared_ptr<Source> src, double volume) = 0;
};

// Optional on an output: told when content starts connecting, so that it
// opens its device meanwhile instead of after the content's first audio.
// Returns at once.
class preparedOutput {
 public:
  virtual ~preparedOutput() = default;
  virtual void Prepare() = 0;
};

// Optional on an output: `end` runs once the output has played everything
// the source delivered.
class endAwareOutput {
 public:
  virtual ~endAwareOutput() = default;
  virtual std::shared_ptr<Voice> StartWithEnd(std::shared_ptr<Source> src, double volume,
                                              std::function<void()> end) = 0;
};

class SystemMonitor {
 public:
  virtual ~SystemMonitor() = default;
  // Subscribes; returns the unwatch function.
  virtual std::function<void()> Watch(std::function<void(SystemEvent)> fn) = 0;
};

class CredentialSource {
 public:
  virtual ~CredentialSource() = default;
  virtual std::optional<Credentials> StationCredentials(const std::string& stationID,
                                                        const std::string& url) = 0;
};

struct LocalNetworkRequest {
  uint64_t Gen = 0;
  std::string StationID, URL, Host;
};

class LocalNetworkGate {
 public:
  virtual ~LocalNetworkGate() = default;
  // The user approved this station before.
  virtual bool Approved(const std::string& stationID, const std::string& url) = 0;
  // Asks the user now; blocks until answered or the context ends.
  virtual bool Confirm(const base::Context& ctx, const LocalNetworkRequest& req) = 0;
};

// Receives saved episode positions, one at a time, in order, on the saver's
// task with no lock held (it may call back into the coordinator).
class EpisodePositionSink {
 public:
  virtual ~EpisodePositionSink() = default;
  virtual void SaveEpisodePosition(const EpisodePosition& p) = 0;
};

// ---- open functions ----

using SessionResult = base::Result<std::shared_ptr<Session>>;

struct OpenRequest {
  std::string URL;  // a station's stream address; empty for other content
  uint64_t Gen = 0;
  std::function<void(const std::string&)> OnTitle;
  std::function<void()> OnDisconnect;  // the paused connection was dropped
  Duration PauseDeadline{0};
  std::optional<Credentials> Basic;
  bool TrustOrigin = false;  // the user approved this custom station's local address
};
using OpenFunc = std::function<SessionResult(const base::Context&, const OpenRequest&)>;

struct EpisodeOpenRequest {
  uint64_t Gen = 0;
  playback::Episode Episode;
  Duration Start{0};
  double Rate = 1.0;
  std::function<void(bool stalled)> OnStall;
};
using EpisodeOpenFunc =
    std::function<SessionResult(const base::Context&, const EpisodeOpenRequest&)>;

// The input of a LAN track: readable, seekable, closable, and its size.
struct TrackInput {
  std::shared_ptr<base::io::ReadSeekCloser> In;
  int64_t Size = -1;
};
using TrackInputFunc = std::function<base::Result<TrackInput>(const base::Context&)>;

// A LAN track to play.
struct Track {
  TrackInfo Info;
  TrackInputFunc Open;
  bool AlbumOrder = false;  // album ReplayGain applies in the automatic mode
};

struct TrackOpenRequest {
  uint64_t Gen = 0;
  playback::Track Track;
  Duration Start{0};
  std::function<void(bool stalled)> OnStall;
};
using TrackOpenFunc = std::function<SessionResult(const base::Context&, const TrackOpenRequest&)>;

// An ICY body of a live LAN channel and its metadata interval.
struct LiveBody {
  std::unique_ptr<base::io::ReadCloser> Body;
  int64_t MetaInt = 0;
};
using LiveConnectFunc = std::function<base::Result<LiveBody>(const base::Context&)>;
using LiveOpenFunc =
    std::function<SessionResult(const base::Context&, const OpenRequest&,
                                std::unique_ptr<base::io::ReadCloser> body, int64_t metaInt)>;

// What the server says a channel plays now.
struct ChannelNow {
  int64_t ServerTimeMs = 0;
  TrackInfo Track;
  base::Duration Offset{0};
  std::vector<TrackInfo> Next;
};

// A LAN channel's server (the shell's LAN library).
class ChannelSource {
 public:
  virtual ~ChannelSource() = default;
  virtual base::Result<playback::ChannelNow> ChannelNow(const base::Context& ctx,
                                                        const std::string& channelID) = 0;
  virtual base::Result<TrackInput> OpenTrack(const base::Context& ctx,
                                             const std::string& trackID) = 0;
};

using LookupIPFunc = std::function<base::Result<std::vector<base::netaddr::Addr>>(
    const base::Context&, const std::string& host)>;

// Starts a station's open ahead of Open (the pipeline's Prefetch), which
// takes it over when it asks for the same address, trust and generation
// with no login.
using PrefetchFunc = std::function<void(const OpenRequest&)>;

// The construction record of a Coordinator; New fills zero fields.
struct Config {
  OpenFunc Open;                             // required: opens a station stream
  std::shared_ptr<playback::Output> Output;  // required
  AfterFuncType AfterFunc;                   // default: the system clock's timers
  std::function<Instant()> Now;              // default: the system clock
  std::function<double()> Jitter;            // uniform in [0, 1); default: a PRNG
  std::function<void()> Notify;              // through the change throttle; must not block
  Duration NotifyInterval{0};                // default 100 ms
  Duration PauseDeadline{0};                 // default 15 min
  SystemMonitor* System = nullptr;           // optional; must outlive the coordinator
  std::function<void(diag::Event)> Emit;     // default: diag::Emit
  diag::rtstats::Counters* Stats = nullptr;  // optional; no sampler without
  EpisodeOpenFunc OpenEpisode;               // optional: episodes fail to open without
  TrackOpenFunc OpenTrack;                   // optional
  LiveOpenFunc OpenLive;                     // optional
  EpisodePositionSink* Positions = nullptr;  // optional; must outlive the coordinator
  LookupIPFunc LookupIP;                     // default: the system resolver, both families
  PrefetchFunc Prefetch;                     // optional: a station's open starts ahead
};

}  // namespace sonavel::playback
