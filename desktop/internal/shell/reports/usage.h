// The shell's usage events besides playback: which settings change (by a
// fixed analytics name, never the value), favorites added and removed,
// searches with their result count, the account's sign-in and sign-out,
// and the user's analytics consent and account code.
//
//   UsageEvents usage(telemetry, ports, clock);
//   if (auto name = settingEventFor(key)) usage.settingChanged(*name);
//   usage.applyConsent(true);
//   usage.AccountEvent(1, accountID, "AB12-CD34", /*restored=*/false);
//   usage.searchPerformed("jazz");
//
// Every operation does nothing without a Telemetry, apart from telling the
// guest statistics uploader of a sign-in.
//
// Threads: `accountCode` is guarded by its own mutex (the account observer,
// the settings controller and consent changes run on different tasks);
// `lastSearch` is written only by the search command's task.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "catalog/station.h"
#include "shell/reports/telemetry.h"

namespace sonavel::shell {

// The analytics name of a setting key, or none for keys not reported.
std::optional<std::string_view> settingEventFor(std::string_view key);

// Where the usage events look things up; every port may be empty.
struct UsagePorts {
  // The shell's station lookup port (station ID to station).
  std::function<std::optional<catalog::Station>(std::string_view id)> station;
  // The application model's full-station lookup.
  std::function<std::optional<catalog::Station>(std::string_view id)> modelStation;
  // The usage port's favorite test.
  std::function<bool(std::string_view id)> isFavorite;
  // The settings store's favorite test, when it offers one.
  std::function<bool(std::string_view id)> storeIsFavorite;
  // Whether the ID is in the application model's favorites list.
  std::function<bool(std::string_view id)> modelIsFavorite;
  // The usage port's result count for a query.
  std::function<base::Result<int64_t>(const base::Context&, std::string_view query)> searchCount;
  // The number of stations the application model's search returns.
  std::function<base::Result<int64_t>(const base::Context&, std::string_view query)> modelSearch;
  // The guest statistics uploader's sign-in note.
  std::function<void()> noteSignedIn;
};

// Kinds of the account session events.
enum AccountEventKind : int {
  kAccountSignedIn = 1,
  kAccountSignedOut = 2,
  kAccountEnded = 3,
  kAccountDeleted = 4,
  kAccountCodeChanged = 6,
};

class UsageEvents {
 public:
  static constexpr base::Duration kSearchCountLimit = std::chrono::seconds(3);

  // `t` may be null. `clock` (for the search count's limit) must outlive this.
  UsageEvents(std::shared_ptr<Telemetry> t, UsagePorts ports, base::Clock& clock);

  void settingChanged(std::string_view name);
  // The analytics consent; turning it on again re-sends the account code.
  void applyConsent(bool on);
  // A session event of the account controller.
  void AccountEvent(int kind, std::string_view accountID, std::string_view code, bool restored);
  // Whether the station is a favorite now.
  bool favoriteNow(std::string_view stationID) const;
  void favoriteChanged(std::string_view stationID, bool added);
  // After a toggle: one event when the state changed.
  void favoriteToggled(std::string_view stationID, bool before);
  // A search; repeated or empty texts and searches without results are not
  // reported.
  void searchPerformed(std::string_view query);

  // The station of a station ID: the lookup port, else the model's lookup;
  // a custom-station ID not found there is found with an empty info.
  std::optional<StationInfo> stationInfoByID(std::string_view stationID) const;

  std::string AccountCode() const;

 private:
  const std::shared_ptr<Telemetry> t_;  // immutable
  const UsagePorts ports_;              // immutable
  base::Clock& clock_;

  mutable std::mutex acctMu_;  // guards accountCode_
  std::string accountCode_;
  std::string lastSearch_;  // the search command's task only
};

}  // namespace sonavel::shell
