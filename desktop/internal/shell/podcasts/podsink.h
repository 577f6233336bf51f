// The receiver of the playback coordinator's episode position reports: it
// stores positions, marks an episode played at its end (deleting the
// download when asked), hands the end to the up-next queue, and reports a
// switch away from an episode so the screens can offer a way back.
//
//   EpisodeSink sink(svc.get());
//   coordinator.SetPositionSink(&sink);
//
// Threads: SaveEpisodePosition runs on the coordinator's saver task, one
// report after the other; the hooks run there. Hooks are set before the
// sink is installed and not changed afterwards.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "base/clock.h"
#include "playback/session.h"
#include "playback/types.h"
#include "podcasts/service.h"

namespace sonavel::shell {

// The episode that was left for other content.
struct SwitchSave {
  std::string Key, Show, Title;
  base::Duration Position{0};
};

class EpisodeSink final : public playback::EpisodePositionSink {
 public:
  explicit EpisodeSink(podcasts::Service* svc, base::Clock* clock = nullptr)
      : svc_(svc), clock_(clock ? clock : &base::SystemClock()) {}

  void SaveEpisodePosition(const playback::EpisodePosition& p) override;

  std::function<void(const SwitchSave&)> OnSwitch;
  std::function<bool()> DeleteWhenPlayed;
  std::function<void(const std::string& key, bool sleepStop)> OnEnded;
  std::function<void(const std::string& key, const std::string& showKey, int64_t posMS,
                     playback::SaveReason reason)>
      OnSaved;

  podcasts::Service* service() const { return svc_; }

 private:
  podcasts::Service* svc_;
  base::Clock* clock_;
};

// Removes the unfinished episode files (regular files ending in ".part") of
// the episode cache folder; how many went.
int CleanEpisodeCache(const std::filesystem::path& folder);

}  // namespace sonavel::shell
