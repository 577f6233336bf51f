/*
 * Turns playback position reports into stored podcast state and clears unfinished files out of the
 * episode cache. A report first looks up its episode, and an unknown one is dropped. An ended
 * report marks the episode played, any other saves the position; OnEnded, OnSaved and OnSwitch run
 * only after those service calls.
 */
#include "shell/podcasts/podsink.h"

#include <chrono>
#include <system_error>

namespace sonavel::shell {

using namespace std::chrono_literals;

void EpisodeSink::SaveEpisodePosition(const playback::EpisodePosition& p) {
  if (svc_ == nullptr || p.Key.empty()) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), *clock_, 5s);
  auto row = svc_->Episode(ctx, p.Key);
  if (!row || !row->has_value()) return;
  const podcasts::store::EpisodeRow& r = **row;
  if (p.Ended) {
    (void)svc_->MarkPlayed(ctx, p.Key, r.Ep.ShowKey);
    if (DeleteWhenPlayed && DeleteWhenPlayed()) (void)svc_->DeleteDownload(ctx, p.Key);
    cancel();
    if (OnEnded) OnEnded(p.Key, p.SleepStop);
    return;
  }
  auto ms = [](base::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  };
  int64_t pos = ms(p.Position);
  auto saved = svc_->SavePosition(ctx, p.Key, r.Ep.ShowKey, pos, ms(p.Duration));
  cancel();
  // A failed save ends here, so OnSaved and OnSwitch hear only of positions that were stored.
  if (!saved) return;
  if (OnSaved) OnSaved(p.Key, r.Ep.ShowKey, pos, p.Reason);
  if (p.Reason == playback::SaveReason::kSwitch && OnSwitch && pos > 0) {
    OnSwitch({.Key = p.Key, .Show = r.ShowTitle, .Title = r.Ep.Title, .Position = p.Position});
  }
}

int CleanEpisodeCache(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  int n = 0;
  for (const auto& entry : it) {
    std::error_code e2;
    // symlink_status does not follow links: a link named "x.part" is itself removed, even when it
    // points to a folder.
    if (entry.symlink_status(e2).type() == std::filesystem::file_type::directory ||
        !entry.path().filename().string().ends_with(".part")) {
      continue;
    }
    if (std::filesystem::remove(entry.path(), e2) && !e2) ++n;
  }
  return n;
}

}  // namespace sonavel::shell
