// A PodcastPort over a real podcast Service for the ledger's tests, with
// the shell's conversions: times as whole-second UTC texts, episode states
// derived from the stored listening state, speeds rounded to one decimal
// within 0.5 and 3.0, and the podcast store's "invalid value" and "show not
// cached" (and a speed that does not parse) returned as the ledger's skip
// error.
//
// The ledger calls most of the port with the library store's mutex held, so
// the port must never lead back into the store. The shell's glue forwards
// every local (not Remote) change event of the Service into the store; the
// adapter watches the Service's events and fails the running test when a
// local change happens inside one of its calls, the point where the shell
// would re-enter the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "library/sync.h"
#include "podcasts/service.h"

namespace sonavel::library::testutil {

// "2024-05-01T12:30:00Z" for a count of Unix seconds.
std::string StampOf(int64_t seconds);
// The record form of a stored listening state.
contracts::accountsync::EpisodeState DeriveEpisodeState(std::string_view showKey,
                                                        const podcasts::store::State& st);
// The record form of a stored speed; nullopt for a rate or time of 0 or less.
std::optional<contracts::accountsync::ShowSpeed> SpeedWire(int64_t atMS, double rate);

class ServicePort : public PodcastPort {
 public:
  // Listens to the Service's events until destroyed. `clock` limits every
  // call to 10 s, as the shell does.
  ServicePort(podcasts::Service& svc, base::Clock& clock);
  ~ServicePort() override;

  // Called at the start of the backfill's reads (SyncOwner, ClaimSyncOwner,
  // Follows, States, Speeds), which the ledger makes without its mutex.
  void SetOutsideProbe(std::function<void()> probe) { probe_ = std::move(probe); }
  // Port calls so far.
  int64_t Calls() const { return calls_.load(); }

  base::Result<void> ClaimSyncOwner(std::string_view accountID) override;
  base::Result<void> Follow(const PodcastFollow& f) override;
  base::Result<std::vector<PodcastFollow>> Follows() override;
  base::Result<std::optional<contracts::accountsync::ShowSpeed>> Speed(
      std::string_view showKey) override;
  base::Result<std::vector<PodcastSpeed>> Speeds() override;
  base::Result<std::optional<contracts::accountsync::EpisodeState>> State(
      std::string_view episodeKey) override;
  base::Result<std::vector<PodcastState>> States() override;
  base::Result<std::string> SyncOwner() override;
  base::Result<void> Unfollow(std::string_view showKey) override;
  base::Result<void> WriteSpeed(std::string_view showKey,
                                const contracts::accountsync::ShowSpeed& s) override;
  base::Result<void> WriteState(std::string_view episodeKey, const PodcastWrite& w) override;

 private:
  struct Call;  // marks the running thread as inside a port call
  void outside();

  podcasts::Service& svc_;
  base::Clock& clock_;
  std::function<void()> probe_;
  std::function<void()> stopListening_;
  std::atomic<int64_t> calls_{0};
};

}  // namespace sonavel::library::testutil
