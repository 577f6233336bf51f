// Custom station, saved track and preference intents; the operations of
// every record kind other than favorites, and their push results.

#include "base/json/decode.h"
#include "contracts/account-sync/checks.h"
#include "contracts/account-sync/records.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/records_json.h"
#include "library/settings.h"
#include "library/store.h"

namespace sonavel::library {

namespace json = base::json;
namespace as = contracts::accountsync;

// The text becomes the payload of a station.save intent, which stationSave decodes again later. An
// empty description is left out rather than written as an empty string.
std::string transferJSON(const StationTransferRecord& t) {
  json::Writer w = newWriter();
  w.BeginObject().Member("id", t.ID).Member("name", t.Name).Member("inputURL", t.InputURL);
  if (!t.Description.empty()) w.Member("description", t.Description);
  w.EndObject();
  return finished(w);
}

// Gives the raw JSON text of the member, not a decoded value, so prefSet can compare it as JSON
// and copy it into a payload unchanged. Text that does not parse, is not an object or lacks the
// member gives nullopt: a queued intent then goes to recovery, and a confirmed record gets null as
// its base.
std::optional<std::string> valueMember(std::string_view data) {
  auto doc = parseLenient(data);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  json::ReadOptions o = kLenient;
  o.nulls = json::Nulls::kRefuse;
  json::ObjectReader r(doc->Root(), o);
  auto v = r.Find("value");
  if (!r.Ok() || !v) return std::nullopt;
  return std::string(v->Raw());
}

namespace {

// {"<member>": <raw value>}
std::string oneMember(std::string_view name, std::string_view raw) {
  // raw goes in without quoting or escaping, so callers must pass text that is JSON already, such
  // as a quoteJSON result or a value's raw text.
  json::Writer w = newWriter();
  w.BeginObject().Key(name).Raw(raw).EndObject();
  return finished(w);
}

// {"fieldMask": [...], "values": {...}}
std::string patchPayload(const std::vector<std::string>& fields, const FieldMap& values) {
  json::Writer w = newWriter();
  w.BeginObject().Key("fieldMask").BeginArray();
  for (const std::string& f : fields) w.Value(f);
  w.EndArray().Key("values").BeginObject();
  for (const auto& [k, v] : values) w.Key(k).Raw(v);
  w.EndObject().EndObject();
  return finished(w);
}

// A server value in the ledger's own encoding.
std::string canonicalValue(std::string_view raw) {
  auto doc = parseLenient(raw);
  return doc ? canonicalJSON(doc->Root()) : std::string("null");
}

// Both sides of the diff in stationSave pass through here, which lets diffFields compare plain
// text. An empty description becomes null, so a station saved without one equals server data that
// lacks the member, and clearing one is sent as null.
FieldMap stationFields(const StationData& d) {
  return {{"name", quoteJSON(d.Name)},
          {"inputURL", quoteJSON(d.InputURL)},
          {"description", d.Description.empty() ? "null" : quoteJSON(d.Description)}};
}

// The rows up to and including the first later one of `kind`; empty when
// there is none.
std::vector<PendRow> throughLater(const std::vector<PendRow>& rows, std::string_view kind) {
  // Starts at 1 because the first row is the intent being handled and callers look for a later one
  // that undoes it. With the rows save, save, delete and the kind "station.delete", the match is
  // at i = 2 and all three rows come back.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i].Kind == kind) {
      return std::vector<PendRow>(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(i + 1));
    }
  }
  return {};
}

// kDone ends the loop in assignKindOp. kAgain makes it read the queue again, and is returned only
// after rows were dropped or moved to recovery.
enum class Step { kDone, kAgain };

struct KindCtx {
  Tx& tx;
  const SyncSession& s;
  std::string_view recordID;
  const OperationIDFunc& ids;
  std::optional<SyncRecord> confirmed;
  OpFrame op;

  // There are three states, not two: without a confirmed record both live() and tomb() are false.
  // That third state is the one in which creates are built and in which an add and its later
  // removal can cancel out.
  bool live() const { return confirmed && !confirmed->Deleted; }
  bool tomb() const { return confirmed && confirmed->Deleted; }

  base::Result<Step> drop(const std::vector<PendRow>& rows) {
    SONAVEL_RETURN_IF_ERROR(deleteIntents(tx, rows));
    return Step::kAgain;
  }
  base::Result<Step> recover(const std::vector<PendRow>& rows, std::string_view reason, Step then) {
    SONAVEL_RETURN_IF_ERROR(recoverTx(tx, s, recordID, reason, rows));
    return then;
  }
  // Completes the frame that kindStep prepared and stores it as an operation bound to its rows.
  // The intents stay in the table until the push result is applied, so a conflict can still free
  // them for another try.
  base::Result<Step> emit(std::string type, std::string payload, const std::vector<PendRow>& rows,
                          bool withBase, std::optional<std::string> baseName = std::nullopt) {
    op.Type = std::move(type);
    op.Payload = std::move(payload);
    op.BaseVersion = withBase && confirmed ? confirmed->Version : 0;
    op.BaseName = std::move(baseName);
    SONAVEL_RETURN_IF_ERROR(insertOp(tx, s, recordID, ids, op, rows));
    return Step::kDone;
  }
};

base::Result<Step> stationSave(KindCtx& c, const std::vector<PendRow>& rows) {
  // A station without a confirmed record that is saved and then deleted needs no operation, so the
  // rows through the delete go at once. With a confirmed record the save is judged against that
  // record, and the delete gets a step of its own.
  if (!c.confirmed) {
    if (auto through = throughLater(rows, "station.delete"); !through.empty()) {
      return c.drop(through);
    }
  }
  std::vector<PendRow> run = runOf(rows);
  auto next = decodeStationData(run.back().Payload);
  if (!next) return c.recover(run, "invalid_intent", Step::kDone);
  if (!c.confirmed) {
    json::Writer w = newWriter();
    w.BeginObject().Member("name", next->Name).Member("inputURL", next->InputURL);
    if (!next->Description.empty()) w.Member("description", next->Description);
    w.EndObject();
    return c.emit("create", finished(w), run, false);
  }
  if (c.confirmed->Deleted) return c.recover(run, "deleted", Step::kAgain);
  // Confirmed data that does not decode counts as a station with empty fields, so each field with
  // a new text then shows up as changed.
  StationData base = decodeStationData(c.confirmed->Data).value_or(StationData{});
  FieldDiff d = diffFields(stationFields(base), stationFields(*next));
  if (d.Fields.empty()) return c.drop(run);
  return c.emit("patch", patchPayload(d.Fields, d.Values), run, true, d.Base);
}

base::Result<Step> prefSet(KindCtx& c, const std::vector<PendRow>& rows) {
  std::vector<PendRow> run = runOf(rows);
  auto next = valueMember(run.back().Payload);
  if (!next) return c.recover(run, "invalid_intent", Step::kDone);
  if (c.live()) {
    auto current = valueMember(c.confirmed->Data);
    // Compared as JSON, not as text: a confirmed {"value": true } equals a queued true. If the
    // confirmed value cannot be read, the patch is sent with a null base.
    if (current && sameJSON(*current, *next)) return c.drop(run);
    return c.emit("patch", patchPayload({"value"}, {{"value", *next}}), run, true,
                  oneMember("value", current ? canonicalValue(*current) : "null"));
  }
  if (c.tomb()) return c.emit("restore", oneMember("value", *next), run, true);
  if (auto through = throughLater(rows, "pref.reset"); !through.empty()) return c.drop(through);
  return c.emit("create", oneMember("value", *next), run, false);
}

base::Result<Step> lastSet(KindCtx& c, const std::vector<PendRow>& rows) {
  std::vector<PendRow> run = runOf(rows);
  auto station = lastStationOf(run.back().Payload);
  if (!station) return c.recover(run, "invalid_intent", Step::kDone);
  // A custom station must be on the server before this record may name it. While its save is
  // pending the intent stays queued and a later call tries again. With no save pending either, the
  // run is dropped.
  if (station->starts_with("cs_")) {
    SONAVEL_ASSIGN_OR_RETURN(auto custom, confirmedRecord(c.tx, c.s, "customStation", *station));
    if (!custom || custom->Deleted) {
      SONAVEL_ASSIGN_OR_RETURN(bool pending, customStationPending(c.tx, c.s, *station));
      if (pending) return Step::kDone;  // waits for the station's own create
      return c.drop(run);
    }
  }
  const std::string next = oneMember("stationID", quoteJSON(*station));
  if (c.live()) {
    std::string current = lastStationOf(c.confirmed->Data).value_or("");
    if (current == *station) return c.drop(run);
    return c.emit("patch", patchPayload({"stationID"}, {{"stationID", quoteJSON(*station)}}), run,
                  true, oneMember("stationID", quoteJSON(current)));
  }
  // Unlike prefSet, this does not restore a tombstone: the run goes to recovery and the call ends.
  if (c.tomb()) return c.recover(run, "deleted", Step::kDone);
  return c.emit("create", next, run, false);
}

// Makes one decision about the head of the queue. Rows and confirmed record are read afresh, since
// the step before may have removed rows, and the first row's kind picks the branch. Later rows
// matter where they belong to the same run or cancel it.
base::Result<Step> kindStep(KindCtx& c, const RecordName& name) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> rows, pendingOf(c.tx, c.s, c.recordID, false));
  if (rows.empty()) return Step::kDone;
  SONAVEL_ASSIGN_OR_RETURN(c.confirmed, confirmedRecord(c.tx, c.s, name.Kind, name.Key));
  c.op = OpFrame{"", as::NamespaceOf(name.Kind, kDesktop), name.Kind, name.Key, 0, "", {}};
  const PendRow& first = rows.front();
  const std::vector<PendRow> one{first};
  const std::string& k = first.Kind;

  if (k == "station.save") return stationSave(c, rows);
  // Removals take one row and look only at the confirmed record. A live one is deleted with its
  // version as the base; if it is a tombstone or absent, the aim is already met and the row is
  // dropped.
  if (k == "station.delete" || k == "track.remove" || k == "pref.reset" || k == "pod.unfollow") {
    if (c.live()) return c.emit("delete", "{}", one, true);
    return c.drop(one);
  }
  if (k == "track.add") {
    // A live record ends the add even if its data differs, because there is no patch for tracks
    // here.
    if (c.live()) return c.drop(one);
    if (c.tomb()) return c.recover(one, "deleted", Step::kAgain);
    if (auto through = throughLater(rows, "track.remove"); !through.empty()) return c.drop(through);
    return c.emit("create", rawOrString(first.Payload), one, false);
  }
  if (k == "pref.set") return prefSet(c, rows);
  if (k == "last.set") return lastSet(c, rows);
  if (k == "pod.follow") {
    std::vector<PendRow> run = runOf(rows);
    if (c.live()) return c.drop(run);
    // A follow brings a tombstone back, where track.add in the same state goes to recovery.
    if (c.tomb()) return c.emit("restore", rawOrString(run.back().Payload), run, true);
    if (auto through = throughLater(rows, "pod.unfollow"); !through.empty()) return c.drop(through);
    return c.emit("create", rawOrString(run.back().Payload), run, false);
  }
  if (k == "continue.set" || k == "pod.speed" || k == "pod.state") {
    std::vector<PendRow> run = runOf(rows);
    Assign a = Assign::kWait;
    if (k == "continue.set") {
      SONAVEL_ASSIGN_OR_RETURN(a, assignContinue(c.tx, c.s, c.confirmed, c.op, run));
    } else if (k == "pod.speed") {
      SONAVEL_ASSIGN_OR_RETURN(a, assignPodcastSpeed(run, c.confirmed, c.op));
    } else {
      SONAVEL_ASSIGN_OR_RETURN(a, assignPodcastState(run, c.confirmed, c.op));
    }
    // For these kinds the assign function decides and works on the frame in c.op itself. Waiting
    // leaves the run queued, dropping removes it and looks at what follows, and otherwise the
    // operation is stored.
    if (a == Assign::kWait) return Step::kDone;
    if (a == Assign::kDropped) return c.drop(run);
    SONAVEL_RETURN_IF_ERROR(insertOp(c.tx, c.s, c.recordID, c.ids, c.op, run));
    return Step::kDone;
  }
  // A kind without a branch above would stay at the head and block the record's queue, so that one
  // row goes to recovery.
  return c.recover(one, "invalid_intent", Step::kDone);
}

}  // namespace

// ---- Intents ----

base::Result<TransferVerdict> stationSaveIntentTx(Tx& tx, const SyncSession& s,
                                                  const CustomStation& st) {
  // A refused station is no error: the verdict is returned, no intent is queued, and the library
  // change made in the same transaction can still commit. The second URL check runs only after an
  // accepted verdict, so it cannot hide an earlier refusal.
  TransferCheck t = StationTransfer(st);
  if (t.Verdict == TransferVerdict::kAccepted && !as::CheckStationURL(st.InputURL)) {
    t.Verdict = TransferVerdict::kSecret;
  }
  if (t.Verdict != TransferVerdict::kAccepted) {
    SONAVEL_RETURN_IF_ERROR(markLocalOnlyTx(tx, s, "customStation", st.ID));
    return t.Verdict;
  }
  SONAVEL_RETURN_IF_ERROR(clearLocalOnlyTx(tx, s, "customStation", st.ID));
  SONAVEL_RETURN_IF_ERROR(
      insertIntent(tx, s, "cs:" + st.ID, "station.save", transferJSON(t.Record)));
  return TransferVerdict::kAccepted;
}

base::Result<void> stationDeleteIntentTx(Tx& tx, const SyncSession& s, std::string_view id) {
  return insertIntent(tx, s, "cs:" + std::string(id), "station.delete", "{}");
}

base::Result<void> trackAddIntentTx(Tx& tx, const SyncSession& s, const SavedTrack& t) {
  std::string data = trackDataJSON(t);
  // The track is tested as a live record of version 1. If that is refused, as with the station ID
  // "radio:local", no intent is made and the caller's own write still goes through.
  SyncRecord r{"shared", "savedTrack", t.ID, 1, false, data};
  if (!CheckSyncRecord(kDesktop, r)) return base::Ok();  // stays a local track
  return insertIntent(tx, s, "trk:" + t.ID, "track.add", data);
}

base::Result<void> prefSetIntentTx(Tx& tx, const SyncSession& s, std::string_view key,
                                   std::string_view value) {
  auto entry = as::PreferenceRegistry().Syncable(kDesktop, key);
  if (!entry) return base::Ok();
  const std::string wire = prefWire(value, *entry);
  if (!entry->ValidateValue(wire)) return base::Ok();
  return insertIntent(tx, s, "pref:" + std::string(key), "pref.set", oneMember("value", wire));
}

base::Result<bool> customStationPending(Tx& tx, const SyncSession& s, std::string_view id) {
  // The query has no condition on op_id, so a save already bound to an operation still counts.
  // lastSet relies on that: it has to wait until the create is answered, not just until it is
  // assigned.
  SONAVEL_ASSIGN_OR_RETURN(auto n, TxInt(tx,
                                         "SELECT count(*) FROM sync_pending WHERE owner = ? AND "
                                         "partition_id = ? AND record_id = ? AND "
                                         "kind = 'station.save'",
                                         s.AccountID, s.PartitionID, "cs:" + std::string(id)));
  return n.value_or(0) > 0;
}

base::Result<bool> stationSyncable(Tx& tx, const SyncSession& s, std::string_view id) {
  SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, "customStation", id));
  if (confirmed && !confirmed->Deleted) return true;
  return customStationPending(tx, s, id);
}

// ---- Operations ----

base::Result<void> assignKindOp(Tx& tx, const SyncSession& s, std::string_view recordID,
                                const OperationIDFunc& ids) {
  std::optional<RecordName> name = splitRecord(recordID);
  if (!name) {
    SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> rows, pendingOf(tx, s, recordID, false));
    if (rows.empty()) return base::Ok();
    return recoverTx(tx, s, recordID, "invalid_intent", {rows.front()});
  }
  KindCtx c{tx, s, recordID, ids, std::nullopt, {}};
  // Each kAgain follows the removal of at least one row, so the loop ends, at the latest when
  // kindStep finds no rows.
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(Step step, kindStep(c, *name));
    if (step == Step::kDone) return base::Ok();
  }
}

bool sameValue(std::string_view a, std::string_view b) { return a == b; }

bool sameJSON(std::string_view a, std::string_view b) {
  auto da = parseLenient(a);
  auto db = parseLenient(b);
  // Text that does not parse equals nothing, not even itself, so prefSet sends a patch rather than
  // dropping the intent.
  if (!da || !db) return false;
  return sameValue(canonicalJSON(da->Root()), canonicalJSON(db->Root()));
}

// Walks next alone, so a member found only in base is not reported, while one missing from base
// counts as null. Base b = 1 against next b = 2 and a = "x" gives the fields a and b and the base
// {"a":null,"b":1}.
FieldDiff diffFields(const FieldMap& base, const FieldMap& next) {
  FieldDiff d;
  FieldMap baseValues;
  for (const auto& [member, value] : next) {  // a std::map: ascending already
    auto it = base.find(member);
    const std::string old = it == base.end() ? "null" : it->second;
    if (sameValue(value, old)) continue;
    d.Fields.push_back(member);
    d.Values[member] = value;
    baseValues[member] = old;
  }
  json::Writer w = newWriter();
  w.BeginObject();
  for (const auto& [k, v] : baseValues) w.Key(k).Raw(v);
  w.EndObject();
  d.Base = finished(w);
  return d;
}

bool fieldsUnchanged(std::string_view baseName, std::string_view confirmedData) {
  auto base = parseLenient(baseName);
  auto data = parseLenient(confirmedData);
  if (!base || !data || !base->Root().IsObject() || !data->Root().IsObject()) return false;
  for (json::Member m : base->Root().Members()) {
    std::optional<json::Value> v = data->Root().Find(m.Name());
    // A member the record lacks reads as null, the same rule as in diffFields, so the base
    // {"description":null} still holds for data without a description.
    std::string current = v ? canonicalJSON(*v) : "null";
    if (!sameValue(canonicalJSON(m.Val), current)) return false;
  }
  return true;
}

base::Result<Outcome> applyKindResult(Tx& tx, const SyncSession& s, const OpRow& op,
                                      const PushResult& r) {
  std::optional<RecordName> name = splitRecord(op.RecordID);
  if (!name) return ErrUnknownOperationRecord;
  if (r.Status != "applied" && r.Status != "conflict") return ErrUnknownPushStatus;
  if (r.Other) {
    // The attached record must be the operation's own, or an answer could overwrite an unrelated
    // one. It is stored before confirmed is read below, so a conflict is judged by what the server
    // just sent.
    if (r.Other->Kind != name->Kind || r.Other->Key != name->Key) return ErrResultMismatch;
    SONAVEL_RETURN_IF_ERROR(CheckSyncRecord(kDesktop, *r.Other));
    SONAVEL_RETURN_IF_ERROR(upsertRecord(tx, s, *r.Other));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::vector<PendRow> bound, consumedBy(tx, s, r.OperationID));
  const bool continueList = name->Kind == "continueList";

  auto applied = [&]() -> base::Result<Outcome> {
    SONAVEL_RETURN_IF_ERROR(deleteIntents(tx, bound));
    SONAVEL_RETURN_IF_ERROR(deleteOp(tx, s, r.OperationID));
    return Outcome::kApplied;
  };
  if (r.Status == "applied") {
    if (continueList) noteContinueSent(tx.store, bound);
    return applied();
  }

  SONAVEL_ASSIGN_OR_RETURN(std::optional<SyncRecord> confirmed,
                           confirmedRecord(tx, s, name->Kind, name->Key));
  // Ends the operation without sending the change. With a reason the intents are kept as a
  // recovery entry; with an empty one they are simply deleted.
  auto giveUp = [&](Outcome o, std::string_view reason) -> base::Result<Outcome> {
    if (!reason.empty() && !bound.empty()) {
      SONAVEL_RETURN_IF_ERROR(recoverTx(tx, s, op.RecordID, reason, bound));
    } else {
      SONAVEL_RETURN_IF_ERROR(deleteIntents(tx, bound));
    }
    if (confirmed) {
      // The local tables may still show the change that was given up, so the confirmed record is
      // projected over them. The changes collected in scratch are not passed on.
      RemoteChanges scratch;
      SONAVEL_RETURN_IF_ERROR(projectRecord(tx, s, scratch, *confirmed));
    }
    SONAVEL_RETURN_IF_ERROR(deleteOp(tx, s, r.OperationID));
    return o;
  };
  auto retry = [&]() -> base::Result<Outcome> {
    // The count is compared before it goes up. An ordinary intent is retried at 0 and given up at
    // 1; a continue list is retried at 0, 1 and 2 and dropped at 3.
    const int64_t limit = continueList ? 2 : 0;
    for (const PendRow& p : bound) {
      if (p.Retries > limit) {
        return continueList ? giveUp(Outcome::kDropped, "")
                            : giveUp(Outcome::kRecovery, "conflict");
      }
    }
    // All rows passed the limit before the first one changes here. Clearing op_id frees them, so a
    // later assignKindOp can build a new operation against the record as it is confirmed by then.
    for (const PendRow& p : bound) {
      SONAVEL_RETURN_IF_ERROR(TxExec(
          tx, "UPDATE sync_pending SET op_id = NULL, retries = retries + 1 WHERE id = ?", p.ID));
    }
    SONAVEL_RETURN_IF_ERROR(deleteOp(tx, s, r.OperationID));
    return Outcome::kRetry;
  };

  const std::string& kind = name->Kind;
  if (continueList) return retry();
  if (kind == "podcastEpisodeState" || kind == "podcastShowSpeed" || kind == "lastStation") {
    return giveUp(Outcome::kDropped, "");
  }
  // A conflict on a follow can mean that the show is followed already, and a live record in the
  // answer then counts as success. Otherwise the follow is tried again. An unfollow falls through
  // to the rules for deletes.
  if (kind == "podcastSubscription" && (op.Type == "create" || op.Type == "restore")) {
    if (r.Other && as::CreateConflictApplied(
                       op.Type, as::NamespaceOf(kind, kDesktop), kind, name->Key, r.Status,
                       {r.Other->Namespace, r.Other->Kind, r.Other->Key, r.Other->Deleted})) {
      return applied();
    }
    return retry();
  }
  const bool live = confirmed && !confirmed->Deleted;
  if (op.Type == "create") {
    // The retry need not be a create again: once a live station is confirmed, stationSave turns
    // the intent into a patch or drops it as equal. A live saved track has no patch to fall back
    // on, so it ends here.
    if (!confirmed) return retry();
    if (confirmed->Deleted) return giveUp(Outcome::kRecovery, "deleted");
    if (kind == "savedTrack") return giveUp(Outcome::kDropped, "");
    return retry();
  }
  if (op.Type == "delete") {
    // The record lives on in another version, so the delete is tried again with that version as
    // its base. If it is gone, nothing is left to do.
    if (live) return retry();
    return giveUp(Outcome::kDropped, "");
  }
  if (op.Type == "restore") {
    if (!confirmed) return giveUp(Outcome::kRecovery, "missing");
    return retry();
  }
  if (op.Type == "patch") {
    if (!live) return giveUp(Outcome::kRecovery, "deleted");
    // The patch may be repeated while the fields it changes still hold the values it was based on,
    // whatever happened to the others. If one of them changed, sending it would overwrite the
    // server's change, so the intents go to recovery.
    if (fieldsUnchanged(op.BaseName, confirmed->Data)) return retry();
    return giveUp(Outcome::kRecovery, "server_changed");
  }
  return giveUp(Outcome::kRecovery, "invalid_operation");
}

base::Result<void> reapplyKindIntent(Tx& tx, const SyncSession& s, std::string_view recordID,
                                     std::string_view kind, std::string_view payload) {
  // continue.set is not listed, so a recovery entry of that kind is refused. A kind added to
  // kindStep needs an entry here before it can be queued again.
  static constexpr std::string_view kReapplicable[] = {
      "last.set",   "pref.set",     "pod.speed",    "pod.state",    "track.add",     "pod.follow",
      "pref.reset", "pod.unfollow", "station.save", "track.remove", "station.delete"};
  for (std::string_view k : kReapplicable) {
    if (k == kind) return insertIntent(tx, s, recordID, kind, payload);
  }
  return ErrRecoveryNotReapplicable;
}

// ---- Store operations ----

CustomSave Store::SaveCustomStationWithIntent(const SyncSession& s, const CustomStation& st) {
  CustomSave out;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    auto saved = saveCustomTx(tx, st);
    if (!saved) {
      out.Verdict = base::Is(saved.error(), ErrURLSecret) ? TransferVerdict::kSecret
                                                          : TransferVerdict::kBadURL;
      return saved.error();
    }
    out.Station = std::move(*saved);
    SONAVEL_ASSIGN_OR_RETURN(out.Verdict, stationSaveIntentTx(tx, s, out.Station));
    return base::Ok();
  });
  if (!r) {
    // The lambda may have filled in the station before a later step failed, and a write that
    // failed must not return it as saved.
    out.Station = {};
    out.Err = r.error();
  }
  return out;
}

base::Result<void> Store::DeleteCustomStationWithIntents(const SyncSession& s,
                                                         std::string_view id) {
  if (!contracts::flakeid::Valid("cs", id)) return ErrInvalidCustomStationID;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(auto fav,
                             TxInt(tx, "SELECT count(*) FROM favorite WHERE station_id=?", id));
    // Queues the favorite's removal ahead of the station's own delete, and only if there is a
    // favorite.
    if (fav.value_or(0) > 0) SONAVEL_RETURN_IF_ERROR(removeIntentTx(tx, s, id));
    SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM station_override WHERE station_id = ?", id));
    SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM custom_station WHERE id = ?", id));
    SONAVEL_RETURN_IF_ERROR(clearLocalOnlyTx(tx, s, "customStation", id));
    return stationDeleteIntentTx(tx, s, id);
  });
}

base::Result<SavedTrack> Store::AddSavedTrackWithIntent(const SyncSession& s, const SavedTrack& t) {
  SavedTrack stored = t;
  auto r = write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(stored.ID, tx.NewID("trk"));
    const std::string now = tx.Stamp();
    if (IsZero(stored.AddedAt)) stored.AddedAt = parseTime(now);
    stored.ModifiedAt = parseTime(now);
    stored.Revision = 1;
    if (stored.Title.empty()) return ErrTrackNeedsTitle;
    SONAVEL_RETURN_IF_ERROR(upsertTrack(tx, now, stored));
    return trackAddIntentTx(tx, s, stored);
  });
  if (!r) return r.error();
  return stored;
}

base::Result<void> Store::RemoveSavedTrackWithIntent(const SyncSession& s, std::string_view id) {
  if (!contracts::flakeid::Valid("trk", id)) return ErrInvalidSavedTrackID;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_ASSIGN_OR_RETURN(int64_t n, TxChanges(tx, "DELETE FROM saved_track WHERE id = ?", id));
    // The error ends the write before a removal is queued for a track the library does not have.
    if (n == 0) return ErrNoRows;
    return insertIntent(tx, s, "trk:" + std::string(id), "track.remove", "{}");
  });
}

base::Result<void> Store::SetPreferenceWithIntent(const SyncSession& s, std::string_view key,
                                                  std::string_view value) {
  auto entry = as::PreferenceRegistry().Syncable(kDesktop, key);
  if (!entry) return ErrSettingKey;
  // Checked before the transaction opens, and on the wire form, which is what the entry validates.
  // prefSetIntentTx passes over a refused value without an error, so without this check the
  // setting would be stored but not synced.
  if (value.size() > kMaxSettingValueBytes || !entry->ValidateValue(prefWire(value, *entry))) {
    return ErrSettingValue;
  }
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_RETURN_IF_ERROR(upsertSettingTx(tx, key, value));
    return prefSetIntentTx(tx, s, key, value);
  });
}

base::Result<void> Store::ResetPreferenceWithIntent(const SyncSession& s, std::string_view key) {
  if (!as::PreferenceRegistry().Syncable(kDesktop, key)) return ErrSettingKey;
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, s));
    SONAVEL_RETURN_IF_ERROR(TxExec(tx, "DELETE FROM settings WHERE key = ?", key));
    return insertIntent(tx, s, "pref:" + std::string(key), "pref.reset", "{}");
  });
}

}  // namespace sonavel::library
