// The panel's only way to act: the command object `Commands` (the shell
// implements it) and the small optional capability interfaces a view asks
// the same object for at the moment it needs one.
//
//   if (auto* h = ask<historyEditor>(panel.cmd)) h->RemoveSearch(q);   // drawn only then
//   panel.toggle(f.m.Playback.Gen);     // ToggleAt when offered, else Toggle
//
// Asking is a dynamic_cast on every use, never cached: the shell may gain or
// lose a capability between frames, and the skin engine and tests hand in
// smaller objects. A control whose capability is missing is left out, drawn
// disabled, falls back to a plainer command or does nothing, as each view
// says. Where two capabilities carry one action, views try them in this
// order: genToggler before Toggle; genRetrier, retrier, Toggle;
// stationEditorOpts before stationEditor; stationAdder before
// stationAdderNoError; appProblemReporter before diagnosticsCommands;
// favoriteBeforeMover before MoveFavorite while local favourites exist.
//
// Threads: the views call commands on the UI thread; every command returns
// at once (the shell queues its writes), and its effect reaches the view in
// a later frame's model, except the errors of AddStation, EditStation and
// EditStationWith, which the station forms show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/lan.h"
#include "app/list.h"
#include "base/clock.h"
#include "base/error.h"

namespace sonavel::ui {

// The required part. Methods in slot order.
class Commands {
 public:
  virtual ~Commands() = default;
  // Moves a favourite to a position of the favourites the user sees.
  virtual void MoveFavorite(const std::string& id, int index) = 0;
  // Records a query in the search history.
  virtual void RecordSearch(const std::string& query) = 0;
  // Plays the station, or toggles pause when it is already current.
  virtual void Select(const std::string& id) = 0;
  virtual void SetVolume(double volume) = 0;  // 0 .. 1
  virtual void Toggle() = 0;
  virtual void ToggleFavorite(const std::string& id) = 0;
  virtual void ToggleMute() = 0;
};

// The options of an edit of a custom station.
struct EditStationOpts {
  bool RemoveLogin = false;  // delete the station's saved login
};

// The capability of `T` of the command object, or null (also for a null
// object). Asked at each use.
template <class T>
T* ask(Commands* cmd) {
  return dynamic_cast<T*>(cmd);
}

// ---- optional capabilities, by name ----

class aboutOpener {
 public:
  virtual ~aboutOpener() = default;
  virtual void OpenAbout() = 0;
};
class addressChanger {
 public:
  virtual ~addressChanger() = default;
  virtual void ChangeAddress(const std::string& stationID) = 0;
};
class appProblemReporter {
 public:
  virtual ~appProblemReporter() = default;
  virtual void ReportAppProblem() = 0;
};
class diagnosticsCommands {
 public:
  virtual ~diagnosticsCommands() = default;
  virtual void DeleteLogs() = 0;
  virtual void OpenLogFolder() = 0;
  virtual void PrepareReport(const std::string& note) = 0;
};
class disconnector {
 public:
  virtual ~disconnector() = default;
  virtual void DisconnectNow() = 0;
};
class episodeBookmarker {
 public:
  virtual ~episodeBookmarker() = default;
  virtual void ToggleEpisodeBookmark(const std::string& episodeID) = 0;
};
class equalizerOpener {
 public:
  virtual ~equalizerOpener() = default;
  virtual void OpenEqualizer() = 0;
};
// Moves a favourite (a station or a local-file favourite) right before
// another one of the combined order; last when `before` is empty.
class favoriteBeforeMover {
 public:
  virtual ~favoriteBeforeMover() = default;
  virtual void MoveFavoriteBefore(const std::string& id, const std::string& before) = 0;
};
class favoriteRenamer {
 public:
  virtual ~favoriteRenamer() = default;
  virtual void RenameFavorite(const std::string& id, const std::string& name) = 0;
};
// Removes a favourite keeping an undo record (favoriteRestorer undoes it).
class favoriteRemover {
 public:
  virtual ~favoriteRemover() = default;
  virtual void RemoveFavorite(const std::string& id) = 0;
};
class favoriteRestorer {
 public:
  virtual ~favoriteRestorer() = default;
  virtual void UndoRemoveFavorite(const std::string& id) = 0;
};
class fileSkipper {
 public:
  virtual ~fileSkipper() = default;
  // Backward when negative, forward otherwise, with the playback generation.
  virtual void SkipBy(base::Duration d) = 0;
};
class genRetrier {
 public:
  virtual ~genRetrier() = default;
  virtual void RetryAt(uint64_t gen) = 0;
};
class genToggler {
 public:
  virtual ~genToggler() = default;
  virtual void ToggleAt(uint64_t gen) = 0;
};
class hintDismisser {
 public:
  virtual ~hintDismisser() = default;
  virtual void DismissShortcutHint() = 0;
};
class historyEditor {
 public:
  virtual ~historyEditor() = default;
  virtual void ClearSearches() = 0;
  virtual void RemoveSearch(const std::string& query) = 0;
};
class historyRestorer {
 public:
  virtual ~historyRestorer() = default;
  // The given queries back; an empty list restores those the last clear kept.
  virtual void RestoreSearches(const std::vector<std::string>& queries) = 0;
};
class liveSkipper {
 public:
  virtual ~liveSkipper() = default;
  virtual void SkipToLive() = 0;
};
class localFavActions {
 public:
  virtual ~localFavActions() = default;
  virtual void PlayLocalFavorite(const std::string& id) = 0;
  virtual void RemoveLocalFavorite(const std::string& id) = 0;
};
class localFavoriter {
 public:
  virtual ~localFavoriter() = default;
  virtual void ToggleLocalFavorite(int row) = 0;
};
class outputSettingsOpener {
 public:
  virtual ~outputSettingsOpener() = default;
  virtual void OpenOutputSettings() = 0;
  virtual bool OutputSettingsAvailable() = 0;
};
class panelCloser {
 public:
  virtual ~panelCloser() = default;
  virtual void ClosePanel() = 0;
};
class podCommands {
 public:
  virtual ~podCommands() = default;
  virtual void CancelDownload(const std::string& key) = 0;
  virtual void CloseEpisode() = 0;
  virtual void CloseShow() = 0;
  virtual void DeleteDownload(const std::string& key) = 0;
  virtual void Download(const std::string& key) = 0;
  virtual void MarkEpisodePlayed(const std::string& key, bool played) = 0;
  virtual void MarkShowPlayed(const std::string& key) = 0;
  virtual void OpenEpisode(const std::string& key) = 0;
  virtual void OpenFeedURL(const std::string& url) = 0;
  virtual void OpenShow(const std::string& key) = 0;
  virtual void PauseDownload(const std::string& key) = 0;
  virtual void PlayEpisode(const std::string& key) = 0;
  virtual void ResumeDownload(const std::string& key) = 0;
  virtual void SearchPodcasts(const std::string& query) = 0;
  virtual void SetSubscribed(const std::string& key, bool on) = 0;
  virtual void UndoDeleteDownload(const std::string& key) = 0;
  virtual void UnsubscribeAndDelete(const std::string& key) = 0;
};
class problemReporter {
 public:
  virtual ~problemReporter() = default;
  virtual void ReportProblem(const std::string& stationID, const std::string& code) = 0;
};
class queueCommands {
 public:
  virtual ~queueCommands() = default;
  virtual void ClearQueue() = 0;
  virtual void QueueEpisodeLast(const std::string& key) = 0;
  virtual void QueueEpisodeNext(const std::string& key) = 0;
  virtual void RemoveFromQueue(const std::string& key) = 0;
};
class requester {
 public:
  virtual ~requester() = default;
  virtual void RequestStation(const std::string& text) = 0;
};
class retrier {
 public:
  virtual ~retrier() = default;
  virtual void Retry() = 0;
};
class seekAter {
 public:
  virtual ~seekAter() = default;
  virtual void SeekAt(uint64_t gen, base::Duration position) = 0;
};
class settingsOpener {
 public:
  virtual ~settingsOpener() = default;
  // At that section when the id names one; empty keeps the last section.
  virtual void OpenSettings(const std::string& section) = 0;
};
class sleepEnder {
 public:
  virtual ~sleepEnder() = default;
  virtual void SetSleepAtEndOfEpisode(bool on) = 0;
};
class sleepSetter {
 public:
  virtual ~sleepSetter() = default;
  virtual void SetSleepTimer(base::Duration d) = 0;
};
class speedSetter {
 public:
  virtual ~speedSetter() = default;
  virtual void SetSpeed(double speed) = 0;
};
// Adds a custom station and makes it a favourite; `unchecked` is false only
// when the stream check passed for exactly this address. The error, when
// refused, is a form error (forms.h, FormErr).
class stationAdder {
 public:
  virtual ~stationAdder() = default;
  virtual base::Error AddStation(const std::string& url, const std::string& name,
                                 const std::string& description, bool unchecked) = 0;
};
class stationAdderNoError {
 public:
  virtual ~stationAdderNoError() = default;
  virtual void AddStation(const std::string& url, const std::string& name,
                          const std::string& description, bool unchecked) = 0;
};
class stationEditor {
 public:
  virtual ~stationEditor() = default;
  virtual base::Error EditStation(const std::string& id, const std::string& url,
                                  const std::string& name, const std::string& description) = 0;
};
class stationEditorOpts {
 public:
  virtual ~stationEditorOpts() = default;
  virtual base::Error EditStationWith(const std::string& id, const std::string& url,
                                      const std::string& name, const std::string& description,
                                      const EditStationOpts& opts) = 0;
};
class stationSharer {
 public:
  virtual ~stationSharer() = default;
  virtual void ShareStation(const std::string& text, const std::string& shareURL,
                            const std::string& coverPath) = 0;
};
class streamChecker {
 public:
  virtual ~streamChecker() = default;
  virtual void CheckStreamURL(const std::string& url) = 0;
};
class streamPicker {
 public:
  virtual ~streamPicker() = default;
  virtual void OtherStream(const std::string& stationID) = 0;
};
class subscriber {
 public:
  virtual ~subscriber() = default;
  virtual void ToggleSubscription(const std::string& episodeID) = 0;
};
class systemChecker {
 public:
  virtual ~systemChecker() = default;
  virtual void CheckSystem() = 0;
};
class toastCloser {
 public:
  virtual ~toastCloser() = default;
  virtual void ToastClosed(const std::string& toastID) = 0;
};
class visualizerOpener {
 public:
  virtual ~visualizerOpener() = default;
  virtual void OpenVisualizer() = 0;
  virtual bool VisualizerAvailable() = 0;
};

// Plays an item of the last-played list that is a local file.
class lastFilePlayer {
 public:
  virtual ~lastFilePlayer() = default;
  virtual void PlayLastFile(const std::string& id) = 0;
};

// The start page's usage-analytics consent answer.
class consenter {
 public:
  virtual ~consenter() = default;
  virtual void SetAnalyticsConsent(bool on) = 0;
};
// A boolean setting of the start page (the launch-at-login checkbox).
class boolSetter {
 public:
  virtual ~boolSetter() = default;
  virtual void SetBool(const std::string& key, bool on) = 0;
};
// Opens one of the product's named links ("privacy").
class linkOpener {
 public:
  virtual ~linkOpener() = default;
  virtual void OpenAboutLink(const std::string& name) = 0;
};

// ---- the LAN library screens and the LAN player ----

// The next part of the page on top of the LAN browse history.
class lanPageMoreCmds {
 public:
  virtual ~lanPageMoreCmds() = default;
  virtual void LANLoadMorePage() = 0;
};
// Plays a whole album, artist or folder, from a track or shuffled.
class lanContextCmds {
 public:
  virtual ~lanContextCmds() = default;
  virtual void PlayLANContext(const app::LANContextKind& kind, const std::string& id,
                              const std::string& trackID, bool shuffle) = 0;
};
class lanTrackCmds {
 public:
  virtual ~lanTrackCmds() = default;
  virtual void PlayLANTrack(const playback::TrackInfo& track) = 0;
};
class lanQueueCmds {
 public:
  virtual ~lanQueueCmds() = default;
  virtual void LANPlayNext(const playback::TrackInfo& track) = 0;
  virtual void LANAddToQueue(const playback::TrackInfo& track) = 0;
};
class lanStepCmds {
 public:
  virtual ~lanStepCmds() = default;
  virtual void LANNext() = 0;
  virtual void LANPrevious() = 0;
};
class lanUpNextCmds {
 public:
  virtual ~lanUpNextCmds() = default;
  virtual void LANRemoveUpNext(int index) = 0;
  virtual void LANClearUpNext() = 0;
};
class lanResumeCmd {
 public:
  virtual ~lanResumeCmd() = default;
  virtual void ResumeLANQueue() = 0;
};
class lanChannelCmds {
 public:
  virtual ~lanChannelCmds() = default;
  virtual void PlayLANChannel(const app::LANChannel& channel) = 0;
  virtual void StopLANChannel() = 0;
};

// ---- the local files list ----

struct localRow;
// The rows of the open music folder in play order; none without a local
// music component (an empty list is a component with no folder open).
// Asked on every frame: the same list comes back until a row changes.
class localLister {
 public:
  virtual ~localLister() = default;
  virtual std::optional<app::SharedList<localRow>> LocalRows() = 0;
};
class localFolderNamer {
 public:
  virtual ~localFolderNamer() = default;
  virtual std::string LocalFolderName() = 0;
};
class localFolderRevealer {
 public:
  virtual ~localFolderRevealer() = default;
  virtual void RevealLocalFolder() = 0;
};
class localShuffler {
 public:
  virtual ~localShuffler() = default;
  virtual bool LocalShuffle() = 0;
  virtual void SetLocalShuffle(bool on) = 0;
};
class localSelecter {
 public:
  virtual ~localSelecter() = default;
  virtual void LocalSelect(int index) = 0;
};
// The cover bytes of a row; empty while the shell still loads them.
class localCoverer {
 public:
  virtual ~localCoverer() = default;
  virtual std::string LocalCover(int index) = 0;
};
class musicFolderOpener {
 public:
  virtual ~musicFolderOpener() = default;
  virtual void OpenMusicFolder() = 0;
};

}  // namespace sonavel::ui
