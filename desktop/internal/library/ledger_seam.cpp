// The account-sync ledger behind the store's seam (ledger.h): the routed
// writes of the library core land on the ledger's own operations.

#include "library/ledger_internal.h"
#include "library/store.h"

namespace sonavel::library {

// Stateless: one instance serves every store.
class StoreLedger final : public SyncLedger {
 public:
  // The store-level operations take their Store as an argument and call its member of the same
  // name. The result goes back unchanged, so an ErrStaleSession from the store reaches the routed
  // write that asked.
  base::Result<void> SetPreferenceWithIntent(Store& s, const SyncSession& session,
                                             std::string_view key,
                                             std::string_view value) override {
    return s.SetPreferenceWithIntent(session, key, value);
  }
  base::Result<void> ResetPreferenceWithIntent(Store& s, const SyncSession& session,
                                               std::string_view key) override {
    return s.ResetPreferenceWithIntent(session, key);
  }
  base::Result<void> AddFavoriteWithIntent(Store& s, const SyncSession& session,
                                           std::string_view stationID,
                                           const FavoriteSnapshot& snapshot) override {
    return s.AddFavoriteWithIntent(session, stationID, snapshot);
  }
  base::Result<void> RenameFavoriteWithIntent(Store& s, const SyncSession& session,
                                              std::string_view stationID,
                                              std::string_view name) override {
    return s.RenameFavoriteWithIntent(session, stationID, name);
  }
  // The library core's save does not use the verdict.
  base::Result<CustomStation> SaveCustomStationWithIntent(Store& s, const SyncSession& session,
                                                          const CustomStation& st) override {
    // CustomSave is a plain struct with its error in a field, not a Result. Err has to be tested
    // before Station is used, since nothing else forces the check.
    CustomSave saved = s.SaveCustomStationWithIntent(session, st);
    if (saved.Err) return saved.Err;
    return saved.Station;
  }
  base::Result<void> DeleteCustomStationWithIntents(Store& s, const SyncSession& session,
                                                    std::string_view id) override {
    return s.DeleteCustomStationWithIntents(session, id);
  }

  // From here down the operations take a Tx and open no transaction of their own. What they write
  // shares the outcome of the caller's transaction.
  base::Result<void> CheckSyncSession(Tx& tx, const SyncSession& session) override {
    // The free function differs from this method only in the case of its first letter. Spelled
    // with a capital, the call would resolve to the method itself and recurse without end.
    return checkSyncSession(tx, session);
  }
  base::Result<void> AddIntentTx(Tx& tx, const SyncSession& session, std::string_view stationID,
                                 const FavoriteSnapshot& snapshot) override {
    return addIntentTx(tx, session, stationID, snapshot);
  }
  base::Result<void> RemoveIntentTx(Tx& tx, const SyncSession& session,
                                    std::string_view stationID) override {
    return removeIntentTx(tx, session, stationID);
  }
  base::Result<void> MoveIntentTx(Tx& tx, const SyncSession& session,
                                  std::string_view stationID) override {
    return moveIntentTx(tx, session, stationID);
  }
  base::Result<bool> FavoriteAddIntentTx(Tx& tx, const SyncSession& session,
                                         std::string_view stationID,
                                         const FavoriteSnapshot& snapshot) override {
    return favoriteAddIntentTx(tx, session, stationID, snapshot);
  }
  base::Result<bool> StationSaveIntentTx(Tx& tx, const SyncSession& session,
                                         const CustomStation& stored) override {
    SONAVEL_ASSIGN_OR_RETURN(TransferVerdict v, stationSaveIntentTx(tx, session, stored));
    // The bool is turned round against the verdict: kAccepted gives false and any other verdict
    // gives true. A new enumerator would therefore count as true with no change here.
    return v != TransferVerdict::kAccepted;
  }
  base::Result<void> TrackAddIntentTx(Tx& tx, const SyncSession& session,
                                      const SavedTrack& stored) override {
    return trackAddIntentTx(tx, session, stored);
  }
  base::Result<void> PrefSetIntentTx(Tx& tx, const SyncSession& session, std::string_view key,
                                     std::string_view value) override {
    return prefSetIntentTx(tx, session, key, value);
  }
  base::Result<bool> StationSyncable(Tx& tx, const SyncSession& session,
                                     std::string_view customStationID) override {
    return stationSyncable(tx, session, customStationID);
  }
  // insertIntent does not check the session itself, so the caller must have run CheckSyncSession
  // in the same transaction. It also marks the Tx as having queued an intent.
  base::Result<void> InsertIntent(Tx& tx, const SyncSession& session, std::string_view recordID,
                                  std::string_view kind, std::string_view payloadJSON) override {
    return insertIntent(tx, session, recordID, kind, payloadJSON);
  }

  // Runs the store's continue observer synchronously on the calling thread, and does nothing when
  // none is set. Observers may read the store, so call this with its locks released.
  void RouteChanged(Store& s) override { s.fireContinue(ContinueRouteChanged); }
};

std::shared_ptr<SyncLedger> accountLedger() {
  // A function-local static is built on the first call, and C++ makes that initialization happen
  // once even when threads race. It also keeps the ledger alive until static destruction, whatever
  // callers do with their copies.
  static const std::shared_ptr<SyncLedger> ledger = std::make_shared<StoreLedger>();
  return ledger;
}

}  // namespace sonavel::library
