// The seam between the library store and the account-sync ledger.
//
// While an account-sync session is attached to a `Store`, the writes of
// synchronised records (favorites of catalog and custom stations, custom
// stations, synced preferences, import) do not go straight to their tables:
// the store hands them to the ledger, which changes the same rows and queues
// the matching intent in the same transaction. The account-sync ledger of
// this component (sync.h, ledger_seam.cpp) fills this interface and every
// new store installs it; `Store::SetSyncLedger` replaces it (tests put a
// recording stand-in there). The store's own code never queues an intent
// itself.
//
// Two kinds of operations:
//   * whole writes (`...WithIntent`): each runs one write transaction of the
//     store through `Write` below, checks the session inside it and queues
//     its intent. Called without the store mutex held.
//   * transaction-level writes (names ending in Tx, and CheckSyncSession):
//     called by the store inside its own write transaction, with the store
//     mutex held; they must use only the given `Tx` and never call back into
//     a `Store` operation (the mutex is not re-entrant).
//
// Errors: ErrStaleSession when the session is no longer the partition's
// active one; database errors unchanged. Any error rolls the caller's whole
// transaction back.
//
// Thread safety: the store calls these from whatever thread runs the store
// operation; implementations must be safe for that (the store serialises
// its own calls under its mutex).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "library/records.h"

namespace sonavel::library {

class Store;
struct Tx;

// The signed-in account's active synchronisation session of one partition.
struct SyncSession {
  std::string AccountID;
  std::string PartitionID;
  int64_t Generation = 0;
  bool operator==(const SyncSession&) const = default;
};

class SyncLedger {
 public:
  virtual ~SyncLedger() = default;

  // ---- Whole writes: one transaction each, run through Write ----
  virtual base::Result<void> SetPreferenceWithIntent(Store& s, const SyncSession& session,
                                                     std::string_view key,
                                                     std::string_view value) = 0;
  virtual base::Result<void> ResetPreferenceWithIntent(Store& s, const SyncSession& session,
                                                       std::string_view key) = 0;
  virtual base::Result<void> AddFavoriteWithIntent(Store& s, const SyncSession& session,
                                                   std::string_view stationID,
                                                   const FavoriteSnapshot& snapshot) = 0;
  virtual base::Result<void> RenameFavoriteWithIntent(Store& s, const SyncSession& session,
                                                      std::string_view stationID,
                                                      std::string_view name) = 0;
  virtual base::Result<CustomStation> SaveCustomStationWithIntent(Store& s,
                                                                  const SyncSession& session,
                                                                  const CustomStation& st) = 0;
  virtual base::Result<void> DeleteCustomStationWithIntents(Store& s, const SyncSession& session,
                                                            std::string_view id) = 0;

  // ---- Transaction level: inside the store's own write transaction ----

  // ErrStaleSession unless `session` is the partition's active session.
  virtual base::Result<void> CheckSyncSession(Tx& tx, const SyncSession& session) = 0;
  // Adds the favorite (insertFavoriteTx) when missing and queues its add.
  virtual base::Result<void> AddIntentTx(Tx& tx, const SyncSession& session,
                                         std::string_view stationID,
                                         const FavoriteSnapshot& snapshot) = 0;
  // Deletes the favorite row and queues its removal; ErrNotFavorite when
  // there was no row.
  virtual base::Result<void> RemoveIntentTx(Tx& tx, const SyncSession& session,
                                            std::string_view stationID) = 0;
  // Queues the move of a favorite the store has just moved.
  virtual base::Result<void> MoveIntentTx(Tx& tx, const SyncSession& session,
                                          std::string_view stationID) = 0;
  // Queues the add of an existing favorite row; false when the station may
  // not be synchronised (nothing queued).
  virtual base::Result<bool> FavoriteAddIntentTx(Tx& tx, const SyncSession& session,
                                                 std::string_view stationID,
                                                 const FavoriteSnapshot& snapshot) = 0;
  // Queues the save of a stored custom station, or marks it local-only;
  // returns the local-only flag.
  virtual base::Result<bool> StationSaveIntentTx(Tx& tx, const SyncSession& session,
                                                 const CustomStation& stored) = 0;
  // Queues the add of a stored saved track (nothing when its record fails
  // the ledger's record check).
  virtual base::Result<void> TrackAddIntentTx(Tx& tx, const SyncSession& session,
                                              const SavedTrack& stored) = 0;
  // Queues "pref.set" for a synced key whose value passes the registry;
  // otherwise queues nothing.
  virtual base::Result<void> PrefSetIntentTx(Tx& tx, const SyncSession& session,
                                             std::string_view key, std::string_view value) = 0;
  // Whether the ledger knows the custom station as synchronised.
  virtual base::Result<bool> StationSyncable(Tx& tx, const SyncSession& session,
                                             std::string_view customStationID) = 0;
  // Appends one intent row; `payloadJSON` is the payload's JSON text.
  virtual base::Result<void> InsertIntent(Tx& tx, const SyncSession& session,
                                          std::string_view recordID, std::string_view kind,
                                          std::string_view payloadJSON) = 0;

  // The store's route changed (attach, detach or partition switch). Called
  // after the store released its mutexes.
  virtual void RouteChanged(Store& s) { (void)s; }

 protected:
  // One write transaction of `s` under its mutex, as every store write runs
  // (refused with ErrReadOnly on a read-only or closed store).
  static base::Result<void> Write(Store& s, const std::function<base::Result<void>(Tx&)>& fn);
};

}  // namespace sonavel::library
