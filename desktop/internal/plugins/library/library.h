// The built-in plugin "sonavel.library": the user's library as the rest of
// the program sees it. Two faces:
//
// - As a registry plugin it contributes the commands "library.toggleFavorite",
//   "library.moveFavorite", "library.toggleCurrentFavorite" and
//   "library.recordSearch" (capability "library.control") and three group
//   widgets. A command touches no store itself: it asks the host for its
//   Commands port at each invocation and hands the call over.
// - As an object it keeps the favourites as the caller's catalog sees them
//   (a View with each call), and forwards custom stations, overrides and
//   saved tracks to its Port, which program start-up implements on the
//   library store (NewStorePort).
//
//   library::Plugin lib(library::NewStorePort(store));
//   registry.Register({library::Descriptor([&] { return commands; })});
//   std::vector<std::string> shown = lib.Favorites(view);
//   SONAVEL_ASSIGN_OR_RETURN(bool now, lib.ToggleFavorite(ref, view));
//
// Station origin: an identifier beginning "cs_" is a custom station, any
// other one a catalog station; only catalog stations can be taken down.
//
// Errors (by identity): ErrUnknownStation, ErrNotCustomStation,
// ErrUnsupported (the host's, turned into a CommandError by the commands);
// a reference's validation error; the store's errors unchanged. Command
// refusals are CommandError values: {"invalid-arguments", command, "station
// is not a station reference (KIND)" or "index is not an integer"} and
// {"unavailable", command, "the host does not support the command"}.
//
// Threads: the plugin adds no lock; every operation reads its arguments and
// calls the port, which serialises itself. Commands run on the command
// router's caller. The commands source is called on every invocation and may
// change its answer at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "contracts/stations/station_ref.h"
#include "library/records.h"
#include "library/store.h"
#include "pluginhost/plugin.h"

namespace sonavel::plugins::library {

namespace store = ::sonavel::library;

inline const base::ErrorId ErrUnknownStation{"library plugin: unknown station"};
inline const base::ErrorId ErrNotCustomStation{"library plugin: reference is not a custom station"};
// The host cannot run the command.
inline const base::ErrorId ErrUnsupported{"library plugin: the host does not support the command"};

using StationRef = contracts::stations::StationRef;
using AliasMap = std::unordered_map<std::string, std::string>;
// Station identifier to "taken down"; only entries holding true count.
using TakenDownMap = std::unordered_map<std::string, bool>;

// The caller's view of the catalog, given with each favourites call.
struct View {
  // Whether the caller's catalog knows the station; absent: it knows none.
  std::function<bool(const std::string& id)> Has;
  std::shared_ptr<const AliasMap> Aliases;        // former ID → current ID; null: none
  std::shared_ptr<const TakenDownMap> TakenDown;  // null: none

  // Has is set and says yes.
  bool has(const std::string& id) const;
  // A catalog-origin identifier the taken-down map holds with true.
  bool takenDown(const std::string& id) const;
};

// The library store. Thread-safe.
class Port {
 public:
  virtual ~Port() = default;
  virtual base::Result<void> AddFavorite(std::string_view id,
                                         const store::FavoriteSnapshot& snapshot) = 0;
  virtual std::vector<store::CustomStation> CustomStations() = 0;
  virtual base::Result<void> DeleteCustomStation(std::string_view id) = 0;
  // Stored identifiers in the user's order.
  virtual std::vector<std::string> Favorites() = 0;
  // To a position of the stored order.
  virtual base::Result<void> MoveFavorite(std::string_view id, int64_t index) = 0;
  virtual std::optional<store::Override> Override(std::string_view id) = 0;
  virtual std::vector<store::Override> Overrides() = 0;
  virtual base::Result<store::CustomStation> SaveCustomStation(const store::CustomStation& st) = 0;
  virtual std::vector<store::SavedTrack> SavedTracks() = 0;
  virtual base::Result<void> SetOverride(const store::Override& o) = 0;
  // Whether the station is a favourite afterwards.
  virtual base::Result<bool> ToggleFavorite(std::string_view id) = 0;
};

// The library store as the Port.
std::shared_ptr<Port> NewStorePort(std::shared_ptr<store::Store> s);

// The host's side of the commands. A host that cannot run one returns
// ErrUnsupported (or an error wrapping it).
class Commands {
 public:
  virtual ~Commands() = default;
  virtual base::Result<void> MoveFavorite(std::string_view id, int64_t index) = 0;
  virtual base::Result<void> RecordSearch(std::string_view query) = 0;
  virtual base::Result<void> ToggleFavorite(std::string_view id) = 0;
};

// Optional on the same Commands object, looked for at each invocation.
class CurrentFavoriteToggler {
 public:
  virtual ~CurrentFavoriteToggler() = default;
  virtual base::Result<void> ToggleCurrentFavorite() = 0;
};

// The host's Commands now, or null (every command then unavailable).
using CommandsSource = std::function<std::shared_ptr<Commands>()>;

// "sonavel.library" 1.0.0, active: the four commands in the order above
// (synchronous, not debounced, no generation, always available), with
// "station" a required station reference, "index" a required number from 0
// to 100000 and "query" a required string; the group widgets
// "sonavel.library.favoriteButton", ".stationList" and ".favoritesList". No
// data keys, no hooks.
pluginhost::Plugin Descriptor(CommandsSource commands);

class Plugin {
 public:
  explicit Plugin(std::shared_ptr<Port> port);

  // The stored favourites in order: each replaced by its alias, unknown ones
  // dropped, each once (the first wins), taken-down catalog stations dropped.
  std::vector<std::string> Favorites(const View& view) const;
  // Toggles a station the view knows (aliases not applied). Errors: the
  // reference's, ErrUnknownStation, the store's.
  base::Result<bool> ToggleFavorite(const StationRef& ref, const View& view) const;
  // Moves to a position of the visible list; an index outside it goes to the
  // store unchanged. Errors: the reference's, the store's.
  base::Result<void> MoveFavorite(const StationRef& ref, int64_t index, const View& view) const;

  base::Result<store::CustomStation> SaveCustomStation(const store::CustomStation& st) const;
  std::vector<store::CustomStation> CustomStations() const;
  // Errors: the reference's, ErrNotCustomStation (nothing deleted), the store's.
  base::Result<void> DeleteCustomStation(const StationRef& ref) const;

  // Stores the override under the reference's identifier, whatever its
  // StationID said. Errors: the reference's, the store's.
  base::Result<void> SetOverride(const StationRef& ref, store::Override o) const;
  // Nothing for an invalid reference.
  std::optional<store::Override> Override(const StationRef& ref) const;
  std::vector<store::Override> Overrides() const;
  std::vector<store::SavedTrack> SavedTracks() const;

 private:
  const std::shared_ptr<Port> port_;  // immutable
};

}  // namespace sonavel::plugins::library
