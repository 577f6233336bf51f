// The sleep timer and the system monitor's events.
#include "playback/internal.h"

namespace sonavel::playback {

void Impl::cancelSleepTimer() {
  if (sleepEnd) {
    sleepEnd();
    sleepEnd = nullptr;
  }
  // Raised even when no timer was set. A callback that had already started when its timer was
  // cancelled then finds another number and does nothing.
  ++sleepID;
}

void Impl::setSleepTimer(Duration d) {
  cancelSleepTimer();
  sleepAtEnd = false;
  if (d <= Duration::zero()) return;
  // Read after cancelSleepTimer has raised sleepID, so it belongs to this timer alone. The weak
  // pointer below keeps a pending timer from holding the Impl alive.
  const uint64_t n = sleepID;
  sleepAt = now() + d;
  std::weak_ptr<Impl> weak = weak_from_this();
  sleepEnd = cfg.AfterFunc(d, [weak, n] {
    auto self = weak.lock();
    if (!self) return;
    self->update([&] {
      if (self->sleepID != n || !self->sleepEnd) return false;
      self->sleepEnd = nullptr;
      ++self->sleepID;
      self->capture();
      self->saveEpisode(SaveReason::kStop, false);
      self->halt(Stage::kIdle);
      return true;
    });
  });
}

void Impl::handleSystem(SystemEvent ev) {
  switch (ev) {
    case SystemEvent::kSystemSleep:
      asleep = true;
      if (isChannel()) episode->track->ch->forget();
      switch (stage) {
        case Stage::kConnecting:
        case Stage::kBuffering:
        case Stage::kPlaying:
        case Stage::kReconnecting:
          capture();
          saveEpisode(SaveReason::kSleep, false);
          retire();
          ++gen;
          setStage(Stage::kReconnecting);
          // Marks that only a wake may reconnect. Until then network events just update offline,
          // and no retry timer is set.
          onWake = true;
          waitNet = false;
          delay = Duration::zero();
          attempt = 0;
          return;
        case Stage::kPausedConnected:
          capture();
          saveEpisode(SaveReason::kSleep, false);
          halt(Stage::kPausedDisconnected);
          return;
        default:
          return;
      }
    case SystemEvent::kSystemWake:
      asleep = false;
      wakeUp();
      return;
    case SystemEvent::kNetworkUp:
    case SystemEvent::kNetworkChanged:
      offline = false;
      if (asleep || onWake) return;
      if (stage == Stage::kReconnecting && (waitNet || retry)) {
        broken = now();
        attempt = 0;
        retryNow();
      }
      return;
    case SystemEvent::kNetworkDown:
      offline = true;
      // Only a pending retry timer is cancelled and turned into a wait for the network. An attempt
      // already under way has no timer and is left to finish.
      if (stage == Stage::kReconnecting && retry) {
        retry();
        retry = nullptr;
        retryAt = {};
        waitNet = true;
        fail = {"networkUnavailable", true, 0, Duration::zero()};
      }
      return;
  }
}

void Impl::wakeUp() {
  if (onWake) {
    onWake = false;
    broken = now();
    // Local files and downloaded episodes need no network, so they reconnect even when offline.
    // Anything else sets waitNet, and the next network event starts the attempt.
    bool downloaded = episode && !episode->track && !episode->ep.File.empty();
    if (offline && !local && !downloaded) {
      waitNet = true;
    } else {
      connect();
    }
    return;
  }
  // Reached when no sleep had interrupted playback: a retry still waiting for its timer is made at
  // once.
  if (stage == Stage::kReconnecting && retry) retryNow();
}

}  // namespace sonavel::playback
