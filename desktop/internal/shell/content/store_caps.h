// The optional capabilities of the shell's Store that the content bridges
// test for at run time (dynamic_cast): the library store offers all of
// them; a store without one switches that feature off.
//
//   if (auto* fs = dynamic_cast<favoriteStore*>(shell.Store.get())) fs->RenameFavorite(id, name);
//
// Errors are the library's, by identity (library/errors.h). Every method
// may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "contracts/account-sync/continue.h"
#include "library/records.h"
#include "library/sync.h"

namespace sonavel::shell {

class favoriteStore {
 public:
  virtual ~favoriteStore() = default;
  // Every name the user gave a station, by identifier (library::Store::GivenNames).
  virtual std::unordered_map<std::string, std::string> GivenNames() = 0;
  virtual base::Result<library::Favorite> RemoveFavorite(std::string_view stationID) = 0;
  virtual base::Result<void> RenameFavorite(std::string_view stationID, std::string_view name) = 0;
  virtual base::Result<void> RestoreFavorite(const library::Favorite& f) = 0;
};

class customStore {
 public:
  virtual ~customStore() = default;
  virtual std::vector<library::CustomStation> CustomStations() = 0;
  virtual base::Result<library::CustomStation> SaveCustomStation(
      const library::CustomStation& st) = 0;
};

class localFavStore {
 public:
  virtual ~localFavStore() = default;
  virtual base::Result<std::string> AddLocalFavorite(const library::LocalFavorite& f) = 0;
  virtual std::vector<library::LocalFavorite> LocalFavorites() = 0;
  virtual base::Result<void> RemoveLocalFavorite(std::string_view id) = 0;
};

class favoriteOrderStore {
 public:
  virtual ~favoriteOrderStore() = default;
  virtual std::vector<std::string> FavoriteOrder() = 0;
  virtual base::Result<void> MoveFavoriteBefore(std::string_view id, std::string_view beforeID) = 0;
};

class settingDeleter {
 public:
  virtual ~settingDeleter() = default;
  virtual base::Result<void> DeleteSetting(std::string_view key) = 0;
};

// The continue-listening side of the account-sync ledger.
class continueStore {
 public:
  virtual ~continueStore() = default;
  virtual std::optional<contracts::accountsync::ContinueList> ConfirmedContinue() = 0;
  virtual bool ContinueSyncing() = 0;
  virtual base::Result<void> QueueContinue(const contracts::accountsync::ContinueList& list) = 0;
  virtual std::vector<contracts::accountsync::ContinueEntry> TakeContinueSent() = 0;
};

class continueObserverStore : public continueStore {
 public:
  virtual void SetContinueObserver(library::ContinueObserver observer) = 0;
};

// The search history's edits.
class historyStore {
 public:
  virtual ~historyStore() = default;
  // Deletes every query; gives what was there.
  virtual base::Result<std::vector<std::string>> ClearSearches() = 0;
  virtual base::Result<void> RemoveSearch(std::string_view query) = 0;
  virtual base::Result<void> RestoreSearches(const std::vector<std::string>& queries) = 0;
};

}  // namespace sonavel::shell
