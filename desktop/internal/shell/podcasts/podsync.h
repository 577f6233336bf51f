// The podcast sync port: joins the podcast service to the account-sync
// ledger of the library store. Outward, every local follow, unfollow,
// played mark, speed and saved position becomes a sync intent of the
// ledger, and account sync is told that something changed. Inward, it is
// the ledger's PodcastPort: the backfill reads the podcast library through
// it and pulled records are written into the podcast service.
//
//   auto port = newPodSync({.Svc = &svc, .Store = store, .Notify = wake, .Do = queue});
//   sink.OnSaved = [port](auto& ep, auto& show, int64_t pos, auto why) {
//     port->onPosition(ep, show, pos, why);
//   };
//   port->setGate(true);                 // the account offers podcast sync
//
// Remote changes (those the ledger applied through the port) never echo
// back. Queue failures are dropped: the next change or the next backfill
// carries the state again.
//
// Threads: the service calls onEvent on whatever task made the change; it
// only hands a job to Do (the shell's write queue), where every read and
// queue call runs in the order of the events. onPosition runs on the
// playback save path. The ledger calls the port's methods from its own
// tasks, some with the library store's lock held: nothing here calls back
// into the library store from a port method.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "contracts/account-sync/podcast.h"
#include "library/sync.h"
#include "playback/types.h"
#include "podcasts/service.h"

namespace sonavel::shell {

// The ledger's podcast operations, as the shell's store offers them.
class podSyncStore {
 public:
  virtual ~podSyncStore() = default;
  virtual base::Result<void> QueuePodcastFollow(const library::PodcastFollow& f) = 0;
  virtual base::Result<void> QueuePodcastSpeed(std::string_view showKey,
                                               const contracts::accountsync::ShowSpeed& speed) = 0;
  virtual base::Result<void> QueuePodcastState(
      std::string_view episodeKey, const contracts::accountsync::EpisodeState& state) = 0;
  virtual base::Result<void> QueuePodcastUnfollow(std::string_view showKey) = 0;
  virtual void SetPodcastPort(std::shared_ptr<library::PodcastPort> port) = 0;
  // Whether the gate changed.
  virtual bool SetPodcastSync(bool open) = 0;
};

struct podSyncConfig {
  podcasts::Service* Svc = nullptr;
  std::shared_ptr<podSyncStore> Store;
  // Tells account sync that a local change waits; may be empty.
  std::function<void()> Notify;
  // Runs a job; empty: at once on the caller's thread.
  std::function<void(std::function<void()>)> Do;
  // The time of queued records and the 10 s deadlines; null: the system clock.
  base::Clock* Clock = nullptr;
};

// The record form of a stored listening state: the played mark with its
// time, and the position with the update time unless the mark is newer
// than the position. The duration is never sent.
contracts::accountsync::EpisodeState deriveEpisodeState(std::string_view showKey,
                                                        const podcasts::store::State& st);
// The record form of a speed: the rate within 0.5 and 3.0 with one
// fraction digit; none for a rate or a change time not above 0.
std::optional<contracts::accountsync::ShowSpeed> speedWire(int64_t atMS, double rate);

class podSync : public std::enable_shared_from_this<podSync> {
 public:
  // Use newPodSync.
  explicit podSync(podSyncConfig cfg);
  ~podSync();
  podSync(const podSync&) = delete;
  podSync& operator=(const podSync&) = delete;

  // The podcast service's change listener.
  void onEvent(const podcasts::Event& e);
  // A position the podcast service stored: queued at once, except that a
  // periodic save waits 5 minutes after the last one queued for the episode.
  void onPosition(const std::string& episodeKey, const std::string& showKey, int64_t posMS,
                  playback::SaveReason reason);
  // Gives the gate to the store; opening it tells account sync.
  void setGate(bool open);
  // Stops listening and takes the port back from the ledger.
  void close();

  // ---- the ledger's side (each service call has its own 10 s deadline) ----
  base::Result<std::vector<library::PodcastFollow>> Follows();
  base::Result<std::vector<library::PodcastState>> States();
  base::Result<std::vector<library::PodcastSpeed>> Speeds();
  base::Result<std::optional<contracts::accountsync::EpisodeState>> State(
      std::string_view episodeKey);
  base::Result<std::optional<contracts::accountsync::ShowSpeed>> Speed(std::string_view showKey);
  base::Result<void> Follow(const library::PodcastFollow& f);
  base::Result<void> Unfollow(std::string_view showKey);
  base::Result<void> WriteState(std::string_view episodeKey, const library::PodcastWrite& w);
  base::Result<void> WriteSpeed(std::string_view showKey,
                                const contracts::accountsync::ShowSpeed& s);
  base::Result<std::string> SyncOwner();
  base::Result<void> ClaimSyncOwner(std::string_view owner);

 private:
  friend std::shared_ptr<podSync> newPodSync(podSyncConfig cfg);
  void run(std::function<void()> job);
  void notify();
  void queueFollow(const std::string& showKey);
  void queueMark(const podcasts::Event& e);
  void queueSpeed(const std::string& showKey);

  podSyncConfig cfg_;
  base::Clock& clock_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::map<std::string, base::WallTime> lastPos_;  // guarded by mu_
};

// Fills the defaults, hands the port to the ledger and listens to the
// service. Null without a service or a store.
std::shared_ptr<podSync> newPodSync(podSyncConfig cfg);

}  // namespace sonavel::shell
