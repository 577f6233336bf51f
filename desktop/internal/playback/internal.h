// The coordinator's state and its unexported operations, shared by the .cpp
// files of the coordinator (internal to playback).
//
// Every field from `gen` on is guarded by `mu`, except where noted. Methods
// whose names end in Locked, and every operation named after the stage
// machine (connect, restart, halt, retire, failed, setStage…), run with `mu`
// held. Tasks and timers hold a shared_ptr to the Impl.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>

#include "base/context.h"
#include "playback/coordinator.h"
#include "playback/throttle.h"

namespace sonavel::playback {

// ---- the episode-position saver ----

class positionSaver : public std::enable_shared_from_this<positionSaver> {
 public:
  void setSink(EpisodePositionSink* sink);
  void push(EpisodePosition p);
  void close();
  // Waits until the queue is delivered or giveUp is called.
  void wait();
  // Ends a wait (from a timer on the coordinator's clock, so that tests
  // move it).
  void giveUp();

 private:
  void drain();

  std::mutex mu_;
  EpisodePositionSink* sink_ = nullptr;  // guarded by mu_
  std::deque<EpisodePosition> queue_;    // guarded by mu_
  bool running_ = false;                 // guarded by mu_
  bool closed_ = false;                  // guarded by mu_
  bool gaveUp_ = false;                  // guarded by mu_
  std::condition_variable done_;         // notified when a drain task ends, and by giveUp
};

// ---- LAN channels ----

struct schedule {
  Instant at;
  Duration offset{0};
  std::vector<TrackInfo> items;
  Duration clockOffset{0};

  struct Place {
    int index = -1;
    Duration offset{0};
    bool found = false;
  };
  Place resolve(Instant t) const;
  Instant endOf(int n) const;
};

class channelState {
 public:
  channelState(ChannelInfo info, std::shared_ptr<ChannelSource> src)
      : info_(std::move(info)), src_(std::move(src)) {
    info_.Next.clear();
  }

  struct Resolved {
    TrackInfo track;
    Duration offset{0};
  };
  // The track to play now and the offset into it. Connect task; no
  // coordinator lock.
  base::Result<Resolved> resolve(const base::Context& ctx, uint64_t gen,
                                 const std::function<Instant()>& now);
  base::Result<schedule> fetch(const base::Context& ctx, const std::function<Instant()>& now);
  // Coordinator mutex held.
  void ended(Instant t);
  void forget();
  std::pair<ChannelInfo, TrackInfo> snapshot();

  const ChannelInfo& info() const { return info_; }
  ChannelSource& source() { return *src_; }

  bool played = false;  // guarded by the coordinator's mutex

 private:
  ChannelInfo info_;                    // immutable
  std::shared_ptr<ChannelSource> src_;  // immutable
  std::mutex mu_;
  std::optional<schedule> sched_;    // guarded by mu_
  Instant fetched_;                  // guarded by mu_
  Instant after_;                    // guarded by mu_; zero when unset
  std::optional<schedule> playing_;  // guarded by mu_
  int playingIdx_ = -1;              // guarded by mu_
  TrackInfo cur_;                    // guarded by mu_
  std::vector<TrackInfo> next_;      // guarded by mu_
  uint64_t curGen_ = 0;              // guarded by mu_
  std::string endedID_;              // guarded by mu_
};

// ---- requests ----

struct localRequest {
  OpenFunc open;
  EndedFunc ended;
  std::string title;
  std::optional<base::Error> pending;  // an end that arrived while paused
};

struct liveRequest {
  ChannelInfo info;
  OpenFunc open;
};

struct trackRequest {
  std::optional<Track> t;  // absent for a channel
  EndedFunc ended;
  std::shared_ptr<channelState> ch;  // set for a channel
};

struct episodeRequest {
  Episode ep;
  bool rewind = false;
  std::optional<trackRequest> track;
};

class watched;

// ---- the coordinator ----

struct Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(Config c) : cfg(std::move(c)) {}

  Config cfg;  // defaults filled; PauseDeadline guarded by mu
  std::shared_ptr<throttle> notifier;
  std::function<void()> unwatch;

  std::mutex mu;
  uint64_t gen = 0;
  Stage stage = Stage::kIdle;
  std::string station, url;
  std::optional<localRequest> local;
  std::optional<liveRequest> live;
  std::string title;
  failure fail;
  double volume = 1.0;
  Duration delay{0};
  int attempt = 0;
  bool closed = false;
  std::optional<base::CancelFunc> cancel;
  std::shared_ptr<Session> sess;
  StreamFacts facts;
  std::shared_ptr<Voice> voice;
  StopFunc retry;
  Instant retryAt;
  bool waitNet = false;
  bool offline = false;
  bool asleep = false;
  bool onWake = false;
  std::optional<Instant> broken;
  Instant playedAt;
  Instant sleepAt;
  StopFunc sleepEnd;
  uint64_t sleepID = 0;
  Instant stageAt;
  uint64_t stageGen = 0;
  std::shared_ptr<sampler> sampler_;
  std::optional<episodeRequest> episode;
  Duration epPos{0}, epDur{0}, openStart{0};
  bool stalled = false;
  double rate = 1.0;
  Duration seekTarget{0};
  uint64_t seekEpoch = 0;
  bool seekPending = false;
  StopFunc saveTimer;
  uint64_t saveSeq = 0;
  std::shared_ptr<positionSaver> saver = std::make_shared<positionSaver>();  // its own lock
  bool sleepAtEnd = false;

  // Replaced at any time; read at connect time. Guarded by hooksMu.
  std::mutex hooksMu;
  std::function<bool(const std::string&)> admit;
  std::shared_ptr<CredentialSource> creds;
  std::shared_ptr<LocalNetworkGate> gate;

  // ---- running changes (update / updateAt) ----
  // Runs `fn` under mu unless closed, then pokes the throttle (forced when
  // fn returns true or the stage changed).
  template <class F>
  void update(F&& fn) {
    bool force;
    {
      std::scoped_lock lock(mu);
      if (closed) return;
      Stage before = stage;
      force = fn();
      force = force || stage != before;
    }
    notifier->poke(force);
  }
  // As update, for generation `g`: ErrStaleGeneration without running fn when
  // g is not current; no error after Close. fn returns (force, error).
  template <class F>
  base::Error updateAt(uint64_t g, F&& fn) {
    bool force;
    base::Error err;
    {
      std::scoped_lock lock(mu);
      if (closed) return {};
      if (g != gen) return ErrStaleGeneration;
      Stage before = stage;
      std::pair<bool, base::Error> r = fn();
      force = r.first || stage != before;
      err = std::move(r.second);
    }
    notifier->poke(force);
    return err;
  }

  Instant now() const { return cfg.Now(); }
  void emit(diag::Event e) const { cfg.Emit(std::move(e)); }
  void startTask(const char* name, std::function<void()> fn);

  // ---- core (coordinator.cpp) ----
  void restart();
  void halt(Stage s);
  void retire();
  void play(const std::string& id, const std::string& u);
  void playLocal(const std::string& id, const std::string& t, OpenFunc open, EndedFunc ended);
  void stop();
  void pause();
  void resume();
  bool skipToLive();
  base::Error seek(Duration target);
  base::Error moveEpisode(Duration target, bool save);
  std::optional<Duration> duration();
  bool admitted();
  void refuse();
  void setVolume(double v);
  playback::Snapshot snapshot();
  void close();

  // ---- connecting, watching, retrying (connect.cpp) ----
  void connect();
  void opened(const base::Context& ctx, uint64_t g, std::shared_ptr<Session> s, base::Error err);
  void started(uint64_t g);
  bool ended(uint64_t g, base::Error err);
  void localFinished(const base::Error& err);
  void openFailed(const base::Error& err);
  void scheduleRetry(failure f);
  void retryNow();
  void failed(failure f);
  void setStage(Stage s);
  void emitError(const failure& f, std::string_view component, const base::Error& err);
  void stall(uint64_t g, bool v);
  void titled(uint64_t g, const std::string& text);
  void disconnected(uint64_t g);

  // ---- episodes (episode_control.cpp) ----
  void playEpisode(const Episode& ep, Duration start);
  bool restoreEpisode(const Episode& ep, Duration pos);
  void failEpisode(const Episode& ep, const std::string& code);
  base::Error skip(Duration delta);
  void setRate(double r);
  void setSleepAtEnd(bool on);
  void leaveEpisode();
  // Before other content takes the slot: the episode saved and left, and
  // the station, local file and live channel forgotten.
  void leaveContent();
  void capture();
  Duration episodePosition();
  Duration episodeDuration();
  void saveEpisode(SaveReason r, bool ended);
  void startSaveTimer();
  void stopSaveTimer();
  void episodeEnded();
  bool isChannel() const { return episode && episode->track && episode->track->ch; }
  bool isTrack() const { return episode && episode->track.has_value(); }

  // ---- LAN (lan_track.cpp, lan_channel.cpp, station live entry points) ----
  void playTrack(const Track& t, Duration start, EndedFunc ended);
  void trackFinished(const base::Error& err);
  OpenFunc trackOpener();
  OpenFunc channelOpener(std::shared_ptr<channelState> ch);
  void playChannel(const ChannelInfo& info, std::shared_ptr<ChannelSource> src);
  void playLive(const ChannelInfo& info, OpenFunc open);
  OpenFunc icyOpener(LiveConnectFunc connect);

  // ---- sleep timer and system events (system.cpp) ----
  void setSleepTimer(Duration d);
  void cancelSleepTimer();
  void handleSystem(SystemEvent ev);
  void wakeUp();
};

// Whether `err` is, or wraps, the end of input.
inline bool isEnd(const base::Error& err) { return base::Is(err, base::io::ErrEOF); }

}  // namespace sonavel::playback
