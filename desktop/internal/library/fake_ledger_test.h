// A recording stand-in for the account-sync ledger (tests only). Whole
// writes and transaction-level calls are recorded by name; the ones that
// change rows do what the ledger would do to the library tables, so the
// store's routed paths can be followed end to end.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "library/internal.h"
#include "library/ledger.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

// An override records its call first and stops there if the call is refused. After that it changes
// rows, or returns a fixed answer. Methods given a Store open their own transaction with Write,
// while those given a Tx work inside the caller's.
class FakeLedger : public SyncLedger {
 public:
  // Called inside CheckSyncSession; its error fails the caller's transaction.
  std::function<base::Result<void>()> onCheck = [] { return base::Ok(); };
  // Names of calls whose error should be this one.
  std::string failCall;

  // Returns a copy made under the lock, so the result stays valid while other threads go on
  // recording.
  std::vector<std::string> Calls() const {
    std::scoped_lock l(mu_);
    return calls_;
  }
  void Clear() {
    std::scoped_lock l(mu_);
    calls_.clear();
  }

  // Only the key is recorded, not the value; a test checks the value through the stored setting. A
  // refused call returns before Write, so the setting stays as it was.
  base::Result<void> SetPreferenceWithIntent(Store& s, const SyncSession&, std::string_view key,
                                             std::string_view value) override {
    SONAVEL_RETURN_IF_ERROR(record("SetPreferenceWithIntent " + std::string(key)));
    return Write(s, [&](Tx& tx) { return upsertSettingTx(tx, key, value); });
  }
  // The stored setting is left alone, so after a reset a test can check the recorded call but not
  // a changed row.
  base::Result<void> ResetPreferenceWithIntent(Store&, const SyncSession&,
                                               std::string_view key) override {
    return record("ResetPreferenceWithIntent " + std::string(key));
  }
  base::Result<void> AddFavoriteWithIntent(Store& s, const SyncSession&, std::string_view id,
                                           const FavoriteSnapshot& snap) override {
    SONAVEL_RETURN_IF_ERROR(record("AddFavoriteWithIntent " + std::string(id)));
    return Write(s, [&](Tx& tx) -> base::Result<void> {
      // This is the insert the store's local path uses, so the row gets the same kind of id,
      // position key and first revision. The returned key is dropped to fit the void result.
      SONAVEL_RETURN_IF_ERROR(insertFavoriteTx(tx, id, snap));
      return base::Ok();
    });
  }
  // Neither the new name nor a row change is kept: custom_name stays as it was.
  base::Result<void> RenameFavoriteWithIntent(Store&, const SyncSession&, std::string_view id,
                                              std::string_view) override {
    return record("RenameFavoriteWithIntent " + std::string(id));
  }
  // The station comes back exactly as given, and no row is written for it.
  base::Result<CustomStation> SaveCustomStationWithIntent(Store&, const SyncSession&,
                                                          const CustomStation& st) override {
    SONAVEL_RETURN_IF_ERROR(record("SaveCustomStationWithIntent " + st.ID));
    return st;
  }
  base::Result<void> DeleteCustomStationWithIntents(Store&, const SyncSession&,
                                                    std::string_view id) override {
    return record("DeleteCustomStationWithIntents " + std::string(id));
  }
  // The call is recorded before onCheck runs, so a refusal through failCall means onCheck is not
  // called.
  base::Result<void> CheckSyncSession(Tx&, const SyncSession&) override {
    SONAVEL_RETURN_IF_ERROR(record("CheckSyncSession"));
    return onCheck();
  }
  base::Result<void> AddIntentTx(Tx& tx, const SyncSession&, std::string_view id,
                                 const FavoriteSnapshot& snap) override {
    SONAVEL_RETURN_IF_ERROR(record("AddIntentTx " + std::string(id)));
    // The insert uses the caller's transaction, so it belongs to the same unit of work as the
    // caller's other changes.
    SONAVEL_RETURN_IF_ERROR(insertFavoriteTx(tx, id, snap));
    return base::Ok();
  }
  base::Result<void> RemoveIntentTx(Tx& tx, const SyncSession&, std::string_view id) override {
    SONAVEL_RETURN_IF_ERROR(record("RemoveIntentTx " + std::string(id)));
    return Exec(tx.db, "DELETE FROM favorite WHERE station_id = ?", id);
  }
  base::Result<void> MoveIntentTx(Tx&, const SyncSession&, std::string_view id) override {
    return record("MoveIntentTx " + std::string(id));
  }
  // The fixed answer is true, and no favorite is inserted here, unlike in AddIntentTx.
  base::Result<bool> FavoriteAddIntentTx(Tx&, const SyncSession&, std::string_view id,
                                         const FavoriteSnapshot&) override {
    SONAVEL_RETURN_IF_ERROR(record("FavoriteAddIntentTx " + std::string(id)));
    return true;
  }
  base::Result<bool> StationSaveIntentTx(Tx&, const SyncSession&,
                                         const CustomStation& st) override {
    SONAVEL_RETURN_IF_ERROR(record("StationSaveIntentTx " + st.ID));
    // The fixed answer is false, so a caller that branches on this result takes its false path
    // whenever the call is not refused.
    return false;
  }
  base::Result<void> TrackAddIntentTx(Tx&, const SyncSession&, const SavedTrack& t) override {
    return record("TrackAddIntentTx " + t.ID);
  }
  base::Result<void> PrefSetIntentTx(Tx&, const SyncSession&, std::string_view key,
                                     std::string_view) override {
    return record("PrefSetIntentTx " + std::string(key));
  }
  base::Result<bool> StationSyncable(Tx&, const SyncSession&, std::string_view id) override {
    SONAVEL_RETURN_IF_ERROR(record("StationSyncable " + std::string(id)));
    return true;
  }
  base::Result<void> InsertIntent(Tx&, const SyncSession&, std::string_view recordID,
                                  std::string_view kind, std::string_view payload) override {
    // The text is kind, record id and payload, in that order although the parameters start with
    // the id. Kind "k", id "a" and payload "{}" are recorded as "InsertIntent k a {}".
    return record("InsertIntent " + std::string(kind) + " " + std::string(recordID) + " " +
                  std::string(payload));
  }

 private:
  // failCall is matched as a prefix: "AddIntentTx" refuses that call for every station, and
  // "AddIntentTx s1" refuses it for s1 but also for s10. The test for empty is needed because
  // every string starts with the empty one. Refused calls are recorded too.
  base::Result<void> record(std::string call) {
    std::scoped_lock l(mu_);
    // This must be worked out before the next line moves the text out of `call`.
    bool fail = !failCall.empty() && call.starts_with(failCall);
    calls_.push_back(std::move(call));
    if (fail) return base::Error::New("fake ledger: refused");
    return base::Ok();
  }
  // Mutable so that the const Calls can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

}  // namespace sonavel::library
