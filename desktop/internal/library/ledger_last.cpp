// The last station: the device's own value (every partition has one) and,
// with an account, the "lastStation" record that carries it to the other
// devices.

#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/store.h"

namespace sonavel::library {

namespace {

// Intents for this record are inserted under this ID and hasPending looks them up by it, so both
// calls in QueueLastStation must use the same value.
constexpr std::string_view kLastRecord = "last:current";
// Counted in bytes, not characters: a seven-letter Cyrillic name already takes 14.
constexpr size_t kMaxDeviceStation = 256;

std::string lastPayload(std::string_view station) {
  base::json::Writer w = newWriter();
  w.BeginObject().Member("stationID", station).EndObject();
  return finished(w);
}

}  // namespace

// This is the looser of two checks. It admits whatever the device may remember, such as
// "lan:server/track/1", while validStationRefID decides in QueueLastStation whether the value may
// also go to the account.
bool validDeviceStation(std::string_view station) {
  if (station.empty() || station.size() > kMaxDeviceStation) return false;
  // Must come before the loop, so that Runes walks only well-formed text.
  if (!base::utf8::Valid(station)) return false;
  for (auto [r, w] : base::utf8::Runes(station)) {
    (void)w;
    // Compares decoded runes, not bytes: the bytes C2 85 are the single rune 0x85 and are refused,
    // while the same byte values inside ordinary letters pass.
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F)) return false;
  }
  return true;
}

// The constant singleton key keeps the table at one row, because a second call hits the conflict
// and updates in place. Nothing is validated here, so callers must check the station first.
base::Result<void> setLastStationTx(Tx& tx, std::string_view station, std::string_view stamp) {
  return TxExec(tx,
                "INSERT INTO last_station(singleton, station_id, modified_at) VALUES (1, ?, ?)\n"
                "ON CONFLICT(singleton) DO UPDATE SET station_id = excluded.station_id, "
                "modified_at = excluded.modified_at",
                station, stamp);
}

base::Result<void> projectLastStation(Tx& tx, const SyncSession& s, RemoteChanges& changes,
                                      const SyncRecord& r) {
  (void)s;
  // A deleted record does not clear the device value.
  if (r.Deleted) return base::Ok();
  SONAVEL_ASSIGN_OR_RETURN(std::string station, lastStationOf(r.Data));
  // Only IDs of the "cs" form are looked up; other stations go on without a check that the device
  // knows them.
  if (contracts::flakeid::Valid("cs", station)) {
    // A custom station this device does not have cannot be prepared here.
    if (auto c = readCustom(tx.db, station); !c) {
      // A missing row ends the projection without an error and the device keeps its value. Other
      // read errors go to the caller.
      if (base::Is(c.error(), ErrNoRows)) return base::Ok();
      return c.error();
    }
  }
  SONAVEL_ASSIGN_OR_RETURN(auto device,
                           TxText(tx, "SELECT station_id FROM last_station WHERE singleton = 1"));
  // Returning before the write keeps modified_at as it was and leaves changes.LastStation unset.
  if (device && *device == station) return base::Ok();
  // The stamp is the time of this transaction, not a time taken from the record.
  SONAVEL_RETURN_IF_ERROR(setLastStationTx(tx, station, tx.Stamp()));
  changes.LastStation = true;
  return base::Ok();
}

// ---- Store operations ----

std::optional<std::string> Store::LastStation() const {
  return readDB(std::optional<std::string>(),
                [](base::sqlite::Database& db) -> std::optional<std::string> {
                  auto v = QueryText(db, "SELECT station_id FROM last_station WHERE singleton = 1");
                  // A failed read and an empty table look the same to the caller.
                  if (!v) return std::nullopt;
                  return *v;
                });
}

// Writes the device row only. QueueLastStation is the variant that also tells the account.
base::Result<void> Store::SetLastStation(std::string_view station) {
  if (!validDeviceStation(station)) return ErrInvalidRecord;
  return write([&](Tx& tx) { return setLastStationTx(tx, station, tx.Stamp()); });
}

base::Result<void> Store::QueueLastStation(std::string_view station) {
  if (!validDeviceStation(station)) return ErrInvalidRecord;
  std::shared_ptr<const SyncSession> s = routed();
  return write([&](Tx& tx) -> base::Result<void> {
    // Comes before the row is written, so a session that has ended changes neither the device
    // value nor the queue.
    if (s) SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, *s));
    SONAVEL_RETURN_IF_ERROR(setLastStationTx(tx, station, tx.Stamp()));
    // The device row is already set here, so a value like "local:abc" is remembered but never
    // queued.
    if (!s || !validStationRefID(station)) return base::Ok();
    // The confirmed record is worth comparing only when nothing is queued. With st1 confirmed and
    // st2 queued, going back to st1 must add an intent, or st2 would be the last change sent.
    SONAVEL_ASSIGN_OR_RETURN(bool pending, hasPending(tx, *s, kLastRecord));
    if (!pending) {
      SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, *s, "lastStation", "current"));
      if (confirmed && !confirmed->Deleted) {
        auto named = lastStationOf(confirmed->Data);
        if (named && *named == station) return base::Ok();  // the server has it already
      }
    }
    return insertIntent(tx, *s, kLastRecord, "last.set", lastPayload(station));
  });
}

// Gives what the server's record names, which can differ from LastStation, for example when it is
// a custom station the device does not have.
std::optional<std::string> Store::ConfirmedLastStation() const {
  std::shared_ptr<const SyncSession> s = route_.load();
  if (!s) return std::nullopt;
  return readDB(std::optional<std::string>(),
                [&](base::sqlite::Database& db) -> std::optional<std::string> {
                  auto data = QueryText(db,
                                        "SELECT data FROM sync_confirmed_record WHERE owner=? AND "
                                        "partition_id=? AND kind=? AND key=? AND deleted=0",
                                        s->AccountID, s->PartitionID, "lastStation", "current");
                  // No row, a failed read and data that lastStationOf refuses all end as nullopt.
                  if (!data || !*data) return std::nullopt;
                  auto station = lastStationOf(**data);
                  if (!station) return std::nullopt;
                  return *station;
                });
}

}  // namespace sonavel::library
