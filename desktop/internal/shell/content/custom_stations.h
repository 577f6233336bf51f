// Custom stations: the add and edit forms of the panel, checked, stored in
// the library and put into the App's station list, with the login typed
// into the address kept out of the library (station_logins.h).
//
//   customStations cs({.app = &app, .store = shell.Store, .writes = &shell.writes(),
//                      .changed = [&] { names.namesChanged(); shell.Changed(); }},
//                     logins);
//   base::Error err = cs.AddStation("http://dj:pw@host:8000/live", "", "", false);
//   if (auto* f = base::As<ui::FormErr>(err)) showKind(f->Kind);
//   cs.LoadCustomStations(store.CustomStations());     // start-up and partition switch
//
// Form errors (ui::FormErr kinds): "too_long" (address over 2048 bytes,
// description over 2000 characters, a name over 200 characters), "invalid"
// (not a checkable http(s) address, a name the library refuses), "duplicate"
// (another custom station with the same address, the host compared without
// letter case), "secret" (the library found a credential in the address),
// "other" (no custom-station store, an unknown identifier to edit, any
// other storage error, which is also the fault "station.add" or
// "station.edit"). Once quit closed the write queue, AddStation and
// EditStationWith return ErrWriteQueueClosed and store nothing.
//
// Threads: AddStation and EditStationWith on the UI thread; they wait for
// their job on the serial write queue (the queue's jobs never post to the
// UI thread and wait, so this cannot deadlock). All library and secret-store
// work runs on the queue.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "base/error.h"
#include "library/records.h"
#include "shell/content/station_logins.h"
#include "shell/content/store_caps.h"
#include "shell/core/settings.h"
#include "shell/core/write_queue.h"

namespace sonavel::shell {

inline constexpr size_t kMaxStationDescription = 2000;

// A checked form.
struct stationForm {
  std::string url;  // trimmed, without credentials
  std::string name;
  std::string description;
  stationLoginParts login;  // from the typed address
};

// The library's refusal as a form error kind: ErrNameTooLong and
// ErrDescriptionTooLong "too_long"; ErrNameCharacter and
// ErrStationNameEmpty "invalid"; ErrURLSecret "secret"; else "other".
base::Error formError(const base::Error& libErr);
// The form error value of a kind.
base::Error formErr(std::string kind);

// The form rules in order; `editing` ("" when adding) is left out of the
// duplicate test. `store` may be null (no duplicates known).
base::Result<stationForm> checkStationForm(customStore* store, std::string_view editing,
                                           std::string_view address, std::string_view name,
                                           std::string_view description);

struct EditStationOpts {
  bool RemoveLogin = false;
};

struct customStationsEnv {
  app::App* app = nullptr;
  std::shared_ptr<Store> store;
  writeQueue* writes = nullptr;
  // After a successful add or edit (display names changed, refresh, wake).
  std::function<void()> changed;
  // After the loading job rebuilt the login flags (refresh, wake): no name
  // changed, so the favourites and their names stay as they were built.
  std::function<void()> loaded;
  // The favourite-changed usage event (added).
  std::function<void(const std::string& id, bool added)> favoriteChanged;
  base::Clock* clock = nullptr;  // VerifiedAt; the system clock when null
  // Makes what the shell derives from a model (display names, custom data)
  // for the model a start's load ends with, before it shows (may be empty).
  std::function<void(const app::Model&)> prepare;
};

class customStations {
 public:
  customStations(customStationsEnv env, std::shared_ptr<stationLogins> logins);

  base::Error AddStation(const std::string& address, const std::string& name,
                         const std::string& description, bool unchecked);
  base::Error EditStation(const std::string& id, const std::string& address,
                          const std::string& name, const std::string& description);
  base::Error EditStationWith(const std::string& id, const std::string& address,
                              const std::string& name, const std::string& description,
                              EditStationOpts opts);
  // Adds them to the App; with a secret store, queues one job that rebuilds
  // the login flags (stale logins deleted) and then refreshes.
  void LoadCustomStations(const std::vector<library::CustomStation>& recs);
  // A count that LoadCustomStations moves: a later load (another library)
  // tells the end of an earlier start's load that its stations are stale.
  uint64_t loadGeneration() const;
  // The end of the App's station load of a long library's start
  // (App::BeginStationLoad), with all of its custom stations read on a
  // task: unless LoadCustomStations ran since generation `gen`, those the
  // App lacks join it and their login flags are rebuilt as
  // LoadCustomStations does; the App's load ends either way, and the
  // loaded callback runs. What the shell derives from the whole list is
  // made here too (the prepare callback), so the frames after it show the
  // list without making anything of it. Any thread.
  void EndStartLoad(const std::vector<library::CustomStation>& recs, uint64_t gen);

  stationLogins& logins() { return *logins_; }

 private:
  base::Error add(const std::string& address, const std::string& name,
                  const std::string& description, bool unchecked);
  base::Error edit(const std::string& id, const std::string& address, const std::string& name,
                   const std::string& description, EditStationOpts opts);
  void putInApp(const library::CustomStation& rec);
  // Queues the login flags' rebuild of the stations; false without a secret
  // store or a write queue.
  bool queueLogins(const std::vector<library::CustomStation>& recs);

  const customStationsEnv env_;
  const std::shared_ptr<stationLogins> logins_;
  // Held across a load's adds to the App (then the App's mutex), so an end
  // of a start's load and a later load do not cross.
  mutable std::mutex loadMu_;
  uint64_t loadGen_ = 0;  // guarded by loadMu_
};

// The App's station for a stored custom station (the endpoint's address
// when InputURL is empty).
catalog::Station customCatalogStation(const library::CustomStation& rec);

}  // namespace sonavel::shell
