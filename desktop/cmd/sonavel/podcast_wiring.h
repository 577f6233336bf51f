// Start-up's podcast wiring: opens the podcast database, builds the feed
// fetcher and the directory client, starts the podcast service with its
// download settings, and prepares the folder where playback keeps the
// partial files of streamed episodes.
//
//   auto pods = startup::wirePodcasts({.ConfigDir = cfg, .Version = v,
//                                      .Downloads = {.FreeSpace = ..., .Probe = probe}});
//   if (pods.Service) pipe->EpisodeCacheDir = startup::prepareEpisodeCache(cacheHome);
//   ...
//   pods.Close();   // on the way out: the service, then its database
//
// Without the podcast feature, a configuration folder or a database that
// opens, there is no service and the close does nothing; nothing is
// reported. A directory client that cannot be made only leaves podcast
// search unavailable.
//
// Threads: the start-up thread; the close function once, from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/http/transport.h"
#include "playback/pipeline.h"
#include "podcasts/service.h"

namespace sonavel::startup {

struct podcastWiring {
  // The user configuration folder; empty: unknown (no podcasts).
  std::filesystem::path ConfigDir;
  std::string Version;
  // The directory's origin; empty: the build's service origin.
  std::string APIOrigin;
  // Null: a copy of the process's default transport (gated).
  std::shared_ptr<base::http::RoundTripper> Transport;
  // `Dir` empty: <config>/Sonavel.
  podcasts::DownloadConfig Downloads;
  // Tests turn the feature off; empty: the process-wide switch.
  std::function<bool()> Enabled;
};

struct podcastsWired {
  std::shared_ptr<podcasts::Service> Service;  // null: no podcasts this run
  std::function<void()> Close;                 // never empty
};

podcastsWired wirePodcasts(podcastWiring w);

// <cacheHome>/Sonavel/episodes made with mode 0700 and rid of its ".part"
// files; empty when `cacheHome` is empty or the folder cannot be made.
std::string prepareEpisodeCache(const std::filesystem::path& cacheHome);

// Opens a finished download once through the pipeline as an episode (20 s at
// most) and closes it again: the open's error when the file does not play.
std::function<base::Result<void>(const std::string& path)> episodeProbe(
    std::shared_ptr<playback::Pipeline> pipe);

}  // namespace sonavel::startup
