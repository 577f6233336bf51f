/*
 * Wraps one library store in a single object that implements the shell's Store together with the
 * narrower interfaces other parts of the shell look for on it. Each call goes straight to the
 * wrapped store, and its result or error comes back unchanged. The wrapper keeps no data of its
 * own and takes no lock, so ordering and thread rules are those of the store beneath.
 */
#include "shell/library_store.h"

#include "accountsync/store.h"
#include "plugins/equalizer/equalizer.h"
#include "shell/content/lastcontent.h"
#include "shell/content/station_logins.h"
#include "shell/content/store_caps.h"
#include "shell/core/discoverfeed.h"
#include "shell/podcasts/podsync.h"

namespace sonavel::shell {
namespace {

// Forwards to a library store.
class libraryStore final : public Store,
                           public deviceLastStation,
                           public accountsync::LastStationStore,
                           public uiLibrary,
                           public favoriteStore,
                           public customStore,
                           public localFavStore,
                           public favoriteOrderStore,
                           public settingDeleter,
                           public continueObserverStore,
                           public StationIDMapSource,
                           public plugins::equalizer::PresetEditor,
                           public plugins::equalizer::StationAssignments,
                           public favoriteRecordsReader,
                           public historyStore,
                           public podSyncStore {
 public:
  // The store must not be null: the methods use it without a check.
  explicit libraryStore(std::shared_ptr<library::Store> s) : s_(std::move(s)) {}
  // Gives out a borrowed pointer for callers that need the store itself; it must not be deleted,
  // nor kept longer than the store lives.
  library::Store* Library() override { return s_.get(); }
  // The list in the result is the store's own answer. RestoreSearches takes a list of the same
  // type, so a caller can keep this one and hand it back to undo the clearing.
  base::Result<std::vector<std::string>> ClearSearches() override { return s_->ClearSearches(); }
  base::Result<void> RemoveSearch(std::string_view q) override { return s_->RemoveSearch(q); }
  base::Result<void> RestoreSearches(const std::vector<std::string>& qs) override {
    return s_->RestoreSearches(qs);
  }
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    return s_->SetSetting(key, value);
  }
  // The caller gets a map of its own; changing it does not touch the store, which takes changes
  // through SetSetting and DeleteSetting.
  std::map<std::string, std::string> Settings() override { return s_->Settings(); }
  std::vector<library::EQPreset> EQPresets() override { return s_->EQPresets(); }
  // No value and an empty string are different answers here and in ConfirmedLastStation, and both
  // are passed on as they are.
  std::optional<std::string> LastStation() override { return s_->LastStation(); }
  std::optional<std::string> ConfirmedLastStation() override { return s_->ConfirmedLastStation(); }
  // Queueing and setting stay separate calls down to the store; neither falls back on the other
  // here.
  base::Result<void> QueueLastStation(std::string_view station) override {
    return s_->QueueLastStation(station);
  }
  base::Result<void> SetLastStation(std::string_view station) override {
    return s_->SetLastStation(station);
  }
  // The content bridges' capabilities.
  std::unordered_map<std::string, std::string> GivenNames() override { return s_->GivenNames(); }
  // The removed record travels back in the result. It has the type RestoreFavorite takes, so a
  // caller that wants to offer undo must keep it.
  base::Result<library::Favorite> RemoveFavorite(std::string_view id) override {
    return s_->RemoveFavorite(id);
  }
  base::Result<void> RenameFavorite(std::string_view id, std::string_view name) override {
    return s_->RenameFavorite(id, name);
  }
  base::Result<void> RestoreFavorite(const library::Favorite& f) override {
    return s_->RestoreFavorite(f);
  }
  std::vector<library::CustomStation> CustomStations() override { return s_->CustomStations(); }
  // Callers should go on with the returned station and not with their argument, as the result is
  // the store's version of it.
  base::Result<library::CustomStation> SaveCustomStation(
      const library::CustomStation& st) override {
    return s_->SaveCustomStation(st);
  }
  // The string in the result comes from the store; removal takes an id, not the favourite itself.
  base::Result<std::string> AddLocalFavorite(const library::LocalFavorite& f) override {
    return s_->AddLocalFavorite(f);
  }
  std::vector<library::LocalFavorite> LocalFavorites() override { return s_->LocalFavorites(); }
  base::Result<void> RemoveLocalFavorite(std::string_view id) override {
    return s_->RemoveLocalFavorite(id);
  }
  std::vector<std::string> FavoriteOrder() override { return s_->FavoriteOrder(); }
  base::Result<void> MoveFavoriteBefore(std::string_view id, std::string_view before) override {
    return s_->MoveFavoriteBefore(id, before);
  }
  base::Result<void> DeleteSetting(std::string_view key) override { return s_->DeleteSetting(key); }
  std::optional<contracts::accountsync::ContinueList> ConfirmedContinue() override {
    return s_->ConfirmedContinue();
  }
  bool ContinueSyncing() override { return s_->ContinueSyncing(); }
  base::Result<void> QueueContinue(const contracts::accountsync::ContinueList& l) override {
    return s_->QueueContinue(l);
  }
  // Not a plain getter, so it is not const and should not be called merely to look: the name and
  // the store's call both speak of taking the entries.
  std::vector<contracts::accountsync::ContinueEntry> TakeContinueSent() override {
    return s_->TakeContinueSent();
  }
  // The observer is moved into the store and none is kept here, so replacing it is wholly the
  // store's affair.
  void SetContinueObserver(library::ContinueObserver o) override {
    s_->SetContinueObserver(std::move(o));
  }
  base::Result<std::map<std::string, std::string>> StationIDMap() override {
    return s_->StationIDMap();
  }
  base::Result<void> ClearStationIDMap() override { return s_->ClearStationIDMap(); }
  base::Result<void> DeleteEQPreset(std::string_view id) override { return s_->DeleteEQPreset(id); }
  // As with custom stations, the preset to use afterwards is the one in the result.
  base::Result<library::EQPreset> SaveEQPreset(const library::EQPreset& p) override {
    return s_->SaveEQPreset(p);
  }
  base::Result<void> SetStationPreset(std::string_view id, std::string_view ref) override {
    return s_->SetStationPreset(id, ref);
  }
  std::string StationPreset(std::string_view id) override { return s_->StationPreset(id); }
  std::vector<library::Favorite> FavoriteRecords() override { return s_->FavoriteRecords(); }
  base::Result<void> QueuePodcastFollow(const library::PodcastFollow& f) override {
    return s_->QueuePodcastFollow(f);
  }
  base::Result<void> QueuePodcastSpeed(std::string_view show,
                                       const contracts::accountsync::ShowSpeed& sp) override {
    return s_->QueuePodcastSpeed(show, sp);
  }
  base::Result<void> QueuePodcastState(std::string_view ep,
                                       const contracts::accountsync::EpisodeState& st) override {
    return s_->QueuePodcastState(ep, st);
  }
  base::Result<void> QueuePodcastUnfollow(std::string_view show) override {
    return s_->QueuePodcastUnfollow(show);
  }
  void SetPodcastPort(std::shared_ptr<library::PodcastPort> port) override {
    // Only this parameter is moved from; a caller that passed a copy of its pointer still shares
    // the port.
    s_->SetPodcastPort(std::move(port));
  }
  // The flag returned is the store's answer, not an echo of the argument.
  bool SetPodcastSync(bool open) override { return s_->SetPodcastSync(open); }

 private:
  // Holding a share keeps the store alive at least as long as the wrapper.
  std::shared_ptr<library::Store> s_;
};

}  // namespace

// The concrete class is local to this source file, so callers reach its further interfaces by
// casting from the returned Store. A new capability therefore needs both a base class and its
// forwarding methods above.
std::shared_ptr<Store> NewLibraryStore(std::shared_ptr<library::Store> store) {
  return std::make_shared<libraryStore>(std::move(store));
}

}  // namespace sonavel::shell
