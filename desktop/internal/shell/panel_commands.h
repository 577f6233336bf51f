// The panel's command object: what the native panel and the skin widgets
// ask of the shell. Playback commands go to the shell's command facade at
// once (the sleep timer through the shell, which marks it for the reports);
// favourite and search-history writes, with their reports, go to the serial
// write queue, in the order the user acted, and each pokes the refresh when
// done. The optional capabilities the views ask for forward to the shell's
// own operations (podcasts, LAN, output, system check) and to the parts
// start-up made beside it (the content bridges, the stream check, sharing,
// the windows the desktop opens).
//
//   shell::PanelCommands cmds(*shell, {.app = app.get(), .favs = cb->favs, ...});
//   ui::Panel panel([&] { return shell->Model(); }, &cmds);
//
// A capability whose part start-up did not make does nothing: start-up
// makes every part of the running program, tests leave out what they do
// not use.
//
// Threads: the panel calls on the UI thread; the queued writes run on the
// write queue's task. The Shell and the parts must outlive the object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/lan.h"
#include "app/list.h"
#include "plugins/localmusic/queue.h"
#include "shell/core/shell.h"
#include "ui/category_view.h"
#include "ui/commands.h"
#include "ui/podview.h"
#include "ui/settings.h"
#include "ui/status.h"

namespace sonavel::app {
class App;
}
namespace sonavel::plugins::localmusic {
class Controller;
}

namespace sonavel::shell {

class favorites;
class customStations;
class localMusic;
class searchHistory;
class playerSeek;
class streamCheck;
class stationSharing;
class localThumbs;
class categoryBridge;

struct PanelCommandParts {
  app::App* app = nullptr;  // Retry and RetryAt
  std::shared_ptr<favorites> favs;
  std::shared_ptr<customStations> customs;
  std::shared_ptr<localMusic> local;
  std::shared_ptr<searchHistory> history;
  std::shared_ptr<playerSeek> seek;
  std::shared_ptr<streamCheck> check;
  std::shared_ptr<stationSharing> sharing;
  // The local files list's covers: the thumbnails over the controller.
  std::shared_ptr<localThumbs> thumbs;
  std::shared_ptr<plugins::localmusic::Controller> localController;
  // The desktop's windows (UI thread).
  std::function<void(const std::string& section)> openSettings;
  std::function<void()> openAbout;
  std::function<void()> openEqualizer;
  // The popular block's country and language (the plugin engine's, which
  // falls back to the App's block).
  std::function<base::Result<void>(const std::string&, const std::string&)> setPopularLocale;
  // The settings window's diagnostics commands; may be null.
  std::shared_ptr<ui::diagnosticsCommands> diagnostics;
  // The Discover page's categories (the content bridges'); may be null.
  std::shared_ptr<categoryBridge> categories;
  // Plays the local file of a Continue card (the content bridges'; UI
  // thread); may be empty.
  std::function<void(const std::string& key)> playLastFile;
};

class PanelCommands final : public ui::Commands,
                            public ui::genToggler,
                            public ui::liveSkipper,
                            public ui::sleepSetter,
                            public ui::genRetrier,
                            public ui::retrier,
                            public ui::favoriteRenamer,
                            public ui::favoriteRemover,
                            public ui::favoriteRestorer,
                            public ui::favoriteBeforeMover,
                            public ui::hintDismisser,
                            public ui::toastCloser,
                            public ui::localFavActions,
                            public ui::localFavoriter,
                            public ui::stationAdder,
                            public ui::stationEditor,
                            public ui::stationEditorOpts,
                            public ui::historyEditor,
                            public ui::historyRestorer,
                            public ui::seekAter,
                            public ui::streamChecker,
                            public ui::stationSharer,
                            public ui::settingsOpener,
                            public ui::aboutOpener,
                            public ui::equalizerOpener,
                            public ui::visualizerOpener,
                            public ui::outputSettingsOpener,
                            public ui::systemChecker,
                            public ui::diagnosticsCommands,
                            public ui::linkOpener,
                            public ui::podCommands,
                            public ui::queueCommands,
                            public ui::fileSkipper,
                            public ui::speedSetter,
                            public ui::sleepEnder,
                            public ui::subscriber,
                            public ui::lanPageMoreCmds,
                            public ui::lanContextCmds,
                            public ui::lanTrackCmds,
                            public ui::lanQueueCmds,
                            public ui::lanStepCmds,
                            public ui::lanUpNextCmds,
                            public ui::lanResumeCmd,
                            public ui::lanChannelCmds,
                            public app::LANBrowser,
                            public ui::localLister,
                            public ui::localFolderNamer,
                            public ui::localFolderRevealer,
                            public ui::localShuffler,
                            public ui::localSelecter,
                            public ui::localCoverer,
                            public ui::lastFilePlayer,
                            public ui::musicFolderOpener,
                            public ui::problemReporter,
                            public ui::requester,
                            public ui::appProblemReporter,
                            public ui::consenter,
                            public ui::boolSetter,
                            public ui::podDiscoverer,
                            public ui::podCategorySearcher,
                            public ui::popularLocaleSetter,
                            public ui::categoryCommands,
                            public ui::streamPicker,
                            public ui::addressChanger {
 public:
  explicit PanelCommands(Shell& s, PanelCommandParts parts = {}) : s_(s), p_(std::move(parts)) {}

  void Select(const std::string& id) override { s_.facade().Select(id); }
  void Toggle() override { s_.facade().Toggle(); }
  void ToggleAt(uint64_t gen) override { s_.ToggleAt(gen); }
  void SetVolume(double v) override { s_.facade().SetVolume(v); }
  void ToggleMute() override { s_.facade().ToggleMute(); }
  void SkipToLive() override { s_.facade().SkipToLive(); }
  void SetSleepTimer(base::Duration d) override { s_.SetSleepTimer(d); }
  // On the write queue, then the change notice.
  void ToggleFavorite(const std::string& id) override;
  void RecordSearch(const std::string& query) override;
  void MoveFavorite(const std::string& id, int index) override;

  void RetryAt(uint64_t gen) override;
  void Retry() override;
  // The error sheet's other actions: the App's next stream address of the
  // station; a catalog station's address is not the user's to change, so
  // that action only leaves a fault event.
  void OtherStream(const std::string& stationID) override;
  void ChangeAddress(const std::string& stationID) override;

  void RenameFavorite(const std::string& id, const std::string& name) override;
  void RemoveFavorite(const std::string& id) override;
  void UndoRemoveFavorite(const std::string& id) override;
  void MoveFavoriteBefore(const std::string& id, const std::string& before) override;
  void DismissShortcutHint() override;
  void ToastClosed(const std::string& toastID) override;
  void PlayLocalFavorite(const std::string& id) override;
  void RemoveLocalFavorite(const std::string& id) override;
  void ToggleLocalFavorite(int row) override;

  base::Error AddStation(const std::string& url, const std::string& name,
                         const std::string& description, bool unchecked) override;
  base::Error EditStation(const std::string& id, const std::string& url, const std::string& name,
                          const std::string& description) override;
  base::Error EditStationWith(const std::string& id, const std::string& url,
                              const std::string& name, const std::string& description,
                              const ui::EditStationOpts& opts) override;

  void ClearSearches() override;
  void RemoveSearch(const std::string& query) override;
  void RestoreSearches(const std::vector<std::string>& queries) override;
  void SeekAt(uint64_t gen, base::Duration position) override;
  void CheckStreamURL(const std::string& url) override;
  void ShareStation(const std::string& text, const std::string& shareURL,
                    const std::string& coverPath) override;

  void OpenSettings(const std::string& section) override;
  void OpenAbout() override;
  void OpenEqualizer() override;
  void PlayLastFile(const std::string& id) override;
  // The visualizer's item: shown while `visualizerAvailable` says so (the
  // desktop sets both once the plugin windows exist).
  void OpenVisualizer() override {
    if (openVisualizer) openVisualizer();
  }
  bool VisualizerAvailable() override { return visualizerAvailable && visualizerAvailable(); }
  std::function<bool()> visualizerAvailable;
  std::function<void()> openVisualizer;
  void OpenOutputSettings() override { s_.OpenOutputSettings(); }
  bool OutputSettingsAvailable() override { return s_.OutputSettingsAvailable(); }
  void CheckSystem() override { s_.CheckSystem(); }
  void DeleteLogs() override;
  void OpenLogFolder() override;
  void PrepareReport(const std::string& note) override;
  void OpenAboutLink(const std::string& name) override { s_.OpenAboutLink(name); }
  // The welcome card's answers: stored through the settings controller.
  void SetAnalyticsConsent(bool on) override;
  void SetBool(const std::string& key, bool on) override;
  // The podcast directory's categories and trending shows (nothing without
  // the podcast bridge).
  void LoadPodcastCategories() override { s_.LoadPodcastCategories(); }
  void LoadPodcastTrending(const std::string& lang, int category) override {
    s_.LoadPodcastTrending(lang, category);
  }

  // Podcasts.
  void CancelDownload(const std::string& key) override { s_.CancelDownload(key); }
  void CloseEpisode() override { s_.CloseEpisode(); }
  void CloseShow() override { s_.CloseShow(); }
  void DeleteDownload(const std::string& key) override { s_.DeleteDownload(key); }
  void Download(const std::string& key) override { s_.Download(key); }
  void MarkEpisodePlayed(const std::string& key, bool played) override {
    s_.MarkEpisodePlayed(key, played);
  }
  void MarkShowPlayed(const std::string& key) override { s_.MarkShowPlayed(key); }
  void OpenEpisode(const std::string& key) override { s_.OpenEpisode(key); }
  void OpenFeedURL(const std::string& url) override { s_.OpenFeedURL(url); }
  void OpenShow(const std::string& key) override { s_.OpenShow(key); }
  void PauseDownload(const std::string& key) override { s_.PauseDownload(key); }
  void PlayEpisode(const std::string& key) override { s_.PlayEpisode(key); }
  void ResumeDownload(const std::string& key) override { s_.ResumeDownload(key); }
  void SearchPodcasts(const std::string& query) override { s_.SearchPodcasts(query); }
  void SearchPodcastsIn(const std::string& query, int category) override {
    s_.SearchPodcastsIn(query, category);
  }
  void SetSubscribed(const std::string& key, bool on) override { s_.SetSubscribed(key, on); }
  void UndoDeleteDownload(const std::string& key) override { s_.UndoDeleteDownload(key); }
  void UnsubscribeAndDelete(const std::string& key) override { s_.UnsubscribeAndDelete(key); }
  void ClearQueue() override { s_.ClearQueue(); }
  void QueueEpisodeLast(const std::string& key) override { s_.QueueEpisodeLast(key); }
  void QueueEpisodeNext(const std::string& key) override { s_.QueueEpisodeNext(key); }
  void RemoveFromQueue(const std::string& key) override { s_.RemoveFromQueue(key); }
  void SkipBy(base::Duration d) override { s_.SkipBy(d); }
  void SetSpeed(double speed) override { s_.SetSpeed(speed); }
  void SetSleepAtEndOfEpisode(bool on) override { s_.SetSleepAtEndOfEpisode(on); }
  void ToggleSubscription(const std::string& episodeID) override {
    s_.ToggleSubscription(episodeID);
  }

  // LAN.
  void LANLoadMorePage() override { s_.LANLoadMorePage(); }
  void PlayLANContext(const app::LANContextKind& kind, const std::string& id,
                      const std::string& trackID, bool shuffle) override {
    s_.PlayLANContext(kind, id, trackID, shuffle);
  }
  void PlayLANTrack(const playback::TrackInfo& track) override { s_.PlayLANTrack(track); }
  void LANPlayNext(const playback::TrackInfo& track) override { s_.LANPlayNext(track); }
  void LANAddToQueue(const playback::TrackInfo& track) override { s_.LANAddToQueue(track); }
  void LANNext() override { s_.LANNext(); }
  void LANPrevious() override { s_.LANPrevious(); }
  void LANRemoveUpNext(int index) override { s_.LANRemoveUpNext(index); }
  void LANClearUpNext() override { s_.LANClearUpNext(); }
  void ResumeLANQueue() override { s_.ResumeLANQueue(); }
  void PlayLANChannel(const app::LANChannel& channel) override;
  void StopLANChannel() override { s_.StopLANChannel(); }
  void LANJump(const app::LANList& list, const std::string& letter) override {
    s_.LANJump(list, letter);
  }
  void LANLoadMore(const app::LANList& list) override { s_.LANLoadMore(list); }
  void LANOpenList(const app::LANList& list) override { s_.LANOpenList(list); }
  void LANPop() override { s_.LANPop(); }
  void LANPush(const app::LANContextKind& kind, const std::string& id) override {
    s_.LANPush(kind, id);
  }
  void LANRetry() override { s_.LANRetry(); }
  void LANSearch(const std::string& query) override { s_.LANSearch(query); }
  void LANToggleStar(const app::LANStarKind& kind, const std::string& id) override {
    s_.LANToggleStar(kind, id);
  }
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint) override {
    return s_.LANTrust(accept, address, fingerprint);
  }

  base::Result<void> SetPopularLocale(const std::string& country,
                                      const std::string& language) override {
    if (!p_.setPopularLocale) return base::Ok();
    return p_.setPopularLocale(country, language);
  }

  // Problem reports and station requests by mail.
  void ReportProblem(const std::string& stationID, const std::string& code) override {
    s_.ReportProblem(stationID, code);
  }
  void RequestStation(const std::string& text) override { s_.RequestStation(text); }
  void ReportAppProblem() override { s_.ReportAppProblem(); }

  // The local files list.
  // The same list on every frame while the local music's is the same.
  std::optional<app::SharedList<ui::localRow>> LocalRows() override;
  std::string LocalFolderName() override;
  void RevealLocalFolder() override;
  bool LocalShuffle() override;
  void SetLocalShuffle(bool on) override;
  void LocalSelect(int index) override;
  std::string LocalCover(int index) override;
  void OpenMusicFolder() override;

  // The Discover page's categories (nothing without the bridge).
  void CloseCategory() override;
  void LoadCategories(const std::string& revision) override;
  void LoadCategoryPodcasts(const std::string& id, const std::string& lang, bool more) override;
  void MoreCategoryStations(const std::string& id, int64_t wanted) override;
  void OpenCategory(const std::string& id, const std::string& country) override;

 private:
  Shell& s_;
  const PanelCommandParts p_;
  // The local music's rows last asked and the panel's rows made of them
  // (the UI thread's, as every query of the list).
  app::SharedList<plugins::localmusic::Row> localFrom_;
  app::SharedList<ui::localRow> localRows_;
};

}  // namespace sonavel::shell
