// The built-in plugin "sonavel.artwork": the track-cover search as a plugin
// with a lifecycle. A Service asks an ordered list of cover providers; the
// plugin's own Find serves only while it runs, so stopping the plugin stops
// every cover search; a per-station image Chain lives as long as the
// plugin; a running plugin has an Enricher that turns new tracks into
// covers, and may warm up its providers in one task when it starts.
//
//   plugins::artwork::Plugin art({.Providers = {plugins::artwork::FromFinder(finder)},
//                                 .Warm = [finder](const base::Context& c) { finder->Warm(c); }});
//   registry.SetLifecycle("sonavel.artwork", art.Lifecycle());
//   SONAVEL_ASSIGN_OR_RETURN(artwork::Cover c, art.Find(ctx, "Artist", "Title"));
//
// Errors of Find: "artwork plugin is not running" while stopped; the
// context's error when it ends before a provider is asked; when every
// provider fails, the first real failure, or the no-cover error
// (artwork::ErrNoCover) when no provider failed otherwise, and with no
// providers at all.
//
// Threads: Find may run on many threads at once. One mutex guards the run
// context, its cancel function and the Enricher, and is never held while a
// provider, the Enricher or the warm-up runs. Stop waits for the warm-up
// only as long as its context allows; a warm-up that outlives it finishes
// on its own. The Chain and the Enricher have their own locks.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artwork/chain.h"
#include "artwork/enricher.h"
#include "artwork/finder.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "metadata/tracker.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::artwork {

namespace art = ::sonavel::artwork;

// One source of covers.
class Provider {
 public:
  virtual ~Provider() = default;
  // Errors: art::ErrNoCover when it has none, or what the search met.
  virtual base::Result<art::Cover> Find(const base::Context& ctx, std::string_view artist,
                                        std::string_view title) = 0;
  virtual std::string Name() const = 0;
};

// A provider named "finder" over any cover finder.
std::shared_ptr<Provider> FromFinder(std::shared_ptr<art::CoverFinder> finder);

// The providers asked in order; the first cover wins.
class Service {
 public:
  explicit Service(std::vector<std::shared_ptr<Provider>> providers);
  base::Result<art::Cover> Find(const base::Context& ctx, std::string_view artist,
                                std::string_view title) const;

 private:
  const std::vector<std::shared_ptr<Provider>> providers_;  // a private copy
};

struct Config {
  std::vector<std::shared_ptr<Provider>> Providers;
  // Asked by the Enricher whether a found cover's track is still current;
  // absent: OnTrack ignores every track.
  std::shared_ptr<const metadata::Tracker> Tracker;
  base::Duration Debounce{0};  // 0 or less: 300 ms
  std::function<bool()> Enabled;
  std::function<void(const base::Context&)> Warm;  // run once per start, in its own task
  std::function<void(const art::Image&)> OnImage;  // the Chain's notification
  std::function<void(const base::Error&)> OnError;
  base::Clock* Clock = nullptr;  // the Enricher's debounce clock; null: the system's
};

// "sonavel.artwork": nothing but its ID, version and active flag.
pluginhost::Plugin Descriptor();

class Plugin final : public art::CoverFinder {
 public:
  explicit Plugin(Config cfg);
  // Stops: cancels the run and waits for a warm-up task.
  ~Plugin() override;
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  // {Start, no Ready, Stop}.
  pluginhost::Lifecycle Lifecycle();
  // A fresh run context and Enricher, and the warm-up task; a second Start
  // changes nothing. Never fails; its context is not used.
  base::Result<void> Start(const base::Context& ctx);
  // Ends the run (cutting short every search in flight), closes the
  // Enricher and waits for the warm-up until `ctx` ends: then the context's
  // error, the plugin stopped all the same.
  base::Result<void> Stop(const base::Context& ctx);

  // The search, while running.
  base::Result<art::Cover> Find(const base::Context& ctx, std::string_view artist,
                                std::string_view title) override;
  // Hands a track to the running Enricher.
  void OnTrack(const metadata::Track& track);

  // The Chain, whether or not the plugin runs.
  void Begin(std::string_view station, uint64_t generation, art::StationArt a);
  void SetArt(std::string_view station, uint64_t generation, art::StationArt a);
  bool ApplyCover(std::string_view station, uint64_t generation, uint64_t seq,
                  const art::Cover& cover);
  art::Image Image() const;

 private:
  struct Warmups {
    std::mutex mu;
    base::CondVar idle;  // with mu
    int running = 0;     // guarded by mu
  };

  const Config cfg_;
  const Service service_;
  const std::shared_ptr<art::Chain> chain_;
  const std::shared_ptr<Warmups> warm_;  // shared with the warm-up tasks

  std::mutex mu_;
  std::optional<base::Context> run_;         // guarded by mu_; present while running
  base::CancelFunc cancel_;                  // guarded by mu_
  std::shared_ptr<art::Enricher> enricher_;  // guarded by mu_; present while running
};

}  // namespace sonavel::plugins::artwork
