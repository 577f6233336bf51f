// The program's one player: a station, a podcast episode, a local file, a
// LAN track or a LAN channel, driven through one stage machine with
// generations, jittered reconnects, a pause deadline and a sleep timer, and
// seen through one `Snapshot`.
//
//   auto pipe = playback::DefaultPipeline();              // pipeline.h
//   std::unique_ptr<playback::Coordinator> c = playback::New({
//       .Open = pipe->Opener(), .Output = std::make_shared<playback::DeviceOutput>(),
//       .Notify = [&] { shell.Refresh(); }, .OpenEpisode = pipe->EpisodeOpener(),
//       .OpenTrack = pipe->TrackOpener(), .OpenLive = pipe->LiveDecoder()});
//   c->Play("cs_2j4k9x0a1b", "http://radio.example/stream");
//   playback::Snapshot s = c->Snapshot();                // every frame
//   if (auto e = c->PauseAt(s.Gen); base::Is(e, playback::ErrStaleGeneration)) ...
//   c->Close();
//
// Generations: every restart and halt takes a new generation, and every
// result that comes back from a background task (an open, the first audio,
// the end of a session, a title, a timer) carries the generation that asked
// for it; an older one changes nothing. The forms ending in At refuse a
// generation that is not the current one with ErrStaleGeneration and change
// nothing. After Close every command does nothing and the At forms return no
// error.
//
// Threads: every method may be called from any thread. One mutex guards the
// coordinator; commands hold it briefly and never wait for input or output
// under it (opens, name lookups, credential lookups and the local-network
// confirmation run on a connect task). The owner's Notify runs outside the
// mutex through the change throttle; the end callbacks of local files and
// LAN tracks run on tasks of their own with the generation the next
// generation-checked command must carry. Lock order: the caller's locks (the
// App's LAN mutex, the local-music controller's mutex) before the
// coordinator's; the coordinator's before the position saver's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audioanalysis/tap.h"
#include "base/error.h"
#include "playback/session.h"
#include "playback/types.h"

namespace sonavel::playback {

struct Impl;

// Called once per play of a local file or a LAN track when it ends: with the
// generation current after the player stopped, and base::io::ErrEOF when the
// content played to its end, otherwise the error that ended it (for a LAN
// track a SourceError with the failure's code, status and retry fields).
using EndedFunc = std::function<void(uint64_t gen, base::Error err)>;

class Coordinator {
 public:
  ~Coordinator();  // Close()
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // ---- the Player ----
  void Play(const std::string& stationID, const std::string& url);
  void Pause();
  // Resumes, reconnects, or retries at once (reconnecting).
  void Resume();
  void Stop();
  // 0 … 1 (clamped).
  void SetVolume(double v);
  // The current session's analysis tap, or null.
  std::shared_ptr<audioanalysis::Tap> AnalysisTap();
  // Stops for good: saves an episode's position ("stop"), halts to idle,
  // waits up to 2 s for the position saver, stops the timers.
  void Close();
  playback::Snapshot Snapshot();

  // ---- generation-checked forms (ErrStaleGeneration) ----
  base::Error PlayAt(uint64_t gen, const std::string& stationID, const std::string& url);
  base::Error PauseAt(uint64_t gen);
  base::Error ResumeAt(uint64_t gen);
  base::Error StopAt(uint64_t gen);
  // Reconnects a paused or delayed live stream at the live edge (a local file
  // starts again).
  void SkipToLive();
  base::Error SkipToLiveAt(uint64_t gen);
  // Seeks an episode, a LAN track or a local file. Errors: ErrStaleGeneration,
  // ErrNotSeekable.
  base::Error SeekAt(uint64_t gen, Duration pos);

  // ---- the last station ----
  // Prepares the station paused without connecting, when nothing is loaded:
  // (the new generation, true); else (0, false).
  std::pair<uint64_t, bool> Restore(const std::string& stationID, const std::string& url);
  // Replaces the prepared station. Errors: ErrStaleGeneration,
  // ErrNoRestoredStation.
  base::Result<uint64_t> RestoreAt(uint64_t gen, const std::string& stationID,
                                   const std::string& url);

  // ---- local files ----
  // `open` opens the file (OpenRequest.URL is empty); `title` is shown.
  void PlayLocal(const std::string& id, const std::string& title, OpenFunc open, EndedFunc ended);
  base::Error PlayLocalAt(uint64_t gen, const std::string& id, const std::string& title,
                          OpenFunc open, EndedFunc ended);

  // ---- episodes ----
  // Plays from `start` less 3 s (the last seconds are heard again).
  void PlayEpisode(const Episode& ep, Duration start);
  base::Error PlayEpisodeAt(uint64_t gen, const Episode& ep, Duration start);
  // When nothing at all is loaded: prepared paused at `pos` without
  // connecting; (new generation, true). Else (0, false).
  std::pair<uint64_t, bool> RestoreEpisode(const Episode& ep, Duration pos);
  // Shows the episode as failed with `code`, without opening it.
  void FailEpisode(const Episode& ep, const std::string& code);
  // Skips by `delta` from the current position. Errors: ErrStaleGeneration,
  // ErrNotSeekable.
  base::Error SkipAt(uint64_t gen, Duration delta);
  // The episode speed (NaN → 1, clamped to 0.5 … 3); LAN tracks play at 1.
  void SetRate(double speed);
  void SetSleepAtEnd(bool on);
  // Sets or replaces the position sink (takes only the saver's lock).
  void SetPositionSink(EpisodePositionSink* sink);

  // ---- LAN tracks and channels ----
  void PlayTrack(const Track& t, Duration start, EndedFunc ended);
  base::Error PlayTrackAt(uint64_t gen, const Track& t, Duration start, EndedFunc ended);
  // `src` must outlive the channel's playback.
  void PlayChannel(const ChannelInfo& info, std::shared_ptr<ChannelSource> src);
  base::Error PlayChannelAt(uint64_t gen, const ChannelInfo& info,
                            std::shared_ptr<ChannelSource> src);
  // A live body opened by `open` (a LAN radio channel).
  void PlayLive(const ChannelInfo& info, OpenFunc open);
  base::Error PlayLiveAt(uint64_t gen, const ChannelInfo& info, OpenFunc open);
  // A LAN radio channel whose ICY body `connect` opens, decoded by the
  // configured OpenLive.
  void PlayICY(const ChannelInfo& info, LiveConnectFunc connect);
  base::Error PlayICYAt(uint64_t gen, const ChannelInfo& info, LiveConnectFunc connect);

  // ---- timers, the system, settings ----
  // Stops after `d`; 0 or less cancels.
  void SetSleepTimer(Duration d);
  void HandleSystem(SystemEvent ev);
  // Whether a station may play (null: every station). Consulted before each
  // connect and when an open succeeds.
  void SetAdmission(std::function<bool(const std::string& stationID)> admit);
  void SetCredentials(std::shared_ptr<CredentialSource> creds);
  void SetLocalNetworkGate(std::shared_ptr<LocalNetworkGate> gate);
  // How long a paused live stream stays connected (0: 15 min); applies to
  // the next connect.
  void SetPauseDeadline(Duration d);

 private:
  friend std::unique_ptr<Coordinator> New(Config cfg);
  explicit Coordinator(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;  // shared with the coordinator's tasks and timers
};

// Builds a coordinator: fills the defaults, starts the statistics sampler
// (with Stats) and subscribes to the system monitor (with System).
std::unique_ptr<Coordinator> New(Config cfg);

}  // namespace sonavel::playback
