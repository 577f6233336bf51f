/*
 * Builds the podcast service at start-up and supplies two playback helpers, one for the episode
 * cache folder and one for test-opening a download. The service is wired from the bottom up:
 * database, feed fetcher and directory client first, then the service, then the latch that
 * forwards feature reports to it. The returned close function undoes this in reverse, so it also
 * carries the ownership that the service itself lacks.
 */
#include "podcast_wiring.h"

#include <sys/stat.h>

#include <chrono>
#include <system_error>
#include <utility>

#include "base/context.h"
#include "buildinfo/buildinfo.h"
#include "feature_latches.h"
#include "features/features.h"
#include "podcasts/api/api.h"
#include "podcasts/feed/feed.h"
#include "podcasts/store/store.h"
#include "shell/podcasts/podsink.h"
#include "version_gate.h"

namespace sonavel::startup {

namespace fs = std::filesystem;

podcastsWired wirePodcasts(podcastWiring w) {
  podcastsWired out{.Close = [] {}};
  const bool on = w.Enabled ? w.Enabled() : features::Podcasts();
  if (!on || w.ConfigDir.empty()) return out;
  const fs::path prog = w.ConfigDir / "Sonavel";
  std::error_code ec;
  // The error is not checked here: if the folder is missing, opening the database inside it fails
  // and ends the wiring.
  fs::create_directories(prog, ec);
  auto db = podcasts::store::DB::Open((prog / "podcasts.db").string());
  if (!db) return out;

  auto fetcher = podcasts::feed::Fetcher::New({.UserAgent = "Sonavel/" + w.Version});
  std::string origin = w.APIOrigin.empty() ? std::string(buildinfo::kServiceOrigin) : w.APIOrigin;
  std::shared_ptr<podcasts::Searcher> directory;
  if (auto c = podcasts::api::NewClient(origin, w.Transport, serviceUserAgent())) {
    directory = *c;
  }
  podcasts::DownloadConfig dl = std::move(w.Downloads);
  if (dl.Dir.empty()) dl.Dir = prog.string();

  // The service gets only a raw pointer to the store. The shared owner lives in the close
  // function, so `Close` must be kept for as long as the service is in use.
  std::shared_ptr<podcasts::store::DB> store(std::move(*db));
  std::shared_ptr<podcasts::Service> svc = podcasts::Service::New({
      .Store = store.get(),
      .Fetcher = fetcher,
      .API = directory,
      .Tick = std::chrono::hours(1),
      .Downloads = std::move(dl),
      .NewFeedTries = (prog / "podcasts-new-feed-tries").string(),
  });
  // Downloads cut off by the last exit come back paused.
  (void)svc->RecoverDownloads(base::Context::Background());
  // The last podcast feature report, if one came already, reaches it now.
  podcastLatch().setSink([svc](bool on) { svc->SetServerFeature(on); });
  svc->Trigger(podcasts::ReasonStartup);
  out.Service = svc;
  out.Close = [svc, store] {
    // A late report must not reach a closed service.
    podcastLatch().setSink({});
    svc->Close();
    (void)store->Close();
  };
  return out;
}

std::string prepareEpisodeCache(const fs::path& cacheHome) {
  if (cacheHome.empty()) return {};
  const fs::path dir = cacheHome / "Sonavel" / "episodes";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // An existing folder keeps its old mode through create_directories, and a new one depends on the
  // umask, so chmod sets it either way: 0755 becomes 0700.
  if (ec || ::chmod(dir.c_str(), 0700) != 0) return {};
  shell::CleanEpisodeCache(dir);
  return dir.string();
}

std::function<base::Result<void>(const std::string& path)> episodeProbe(
    std::shared_ptr<playback::Pipeline> pipe) {
  return [pipe = std::move(pipe)](const std::string& path) -> base::Result<void> {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(),
                                           std::chrono::seconds(20));
    auto s = pipe->OpenEpisode(ctx, {.Gen = 0,
                                     .Episode = {.Key = "probe", .File = path},
                                     .Start = base::Duration(0),
                                     .Rate = 1.0});
    // Cancelled before the result is looked at, so both the failed and the successful path release
    // the timeout.
    cancel();
    if (!s) return s.error();
    if (base::Error err = (*s)->Close()) return err;
    return {};
  };
}

}  // namespace sonavel::startup
