// The continue-listening record: the shell's list queued as "continue.set"
// intents, merged with the server's list into one create or patch, the
// confirmed list read back, and the entries of applied operations kept for
// the shell.

#include "contracts/account-sync/checks.h"
#include "contracts/account-sync/continue.h"
#include "contracts/account-sync/records.h"
#include "library/ledger_internal.h"
#include "library/store.h"

namespace sonavel::library {

namespace as = contracts::accountsync;

namespace {

// QueueContinue files each list under this one fixed ID, so lists queued one after another belong
// to the same record and assignContinue can merge them as one run.
constexpr std::string_view kContinueRecord = "cont:current";

void writeEntries(base::json::Writer& w, const std::vector<as::ContinueEntry>& entries) {
  w.BeginArray();
  for (const as::ContinueEntry& e : entries) as::WriteContinueEntry(w, e);
  w.EndArray();
}

// Checks the same JSON text that would be queued or sent. Just success matters here; the
// normalized form is thrown away.
bool normalizes(const as::ContinueList& list) {
  return as::NormalizeRecordData("continueList", kDesktop, "current", continueJSON(list))
      .has_value();
}

bool usableArtwork(std::string_view url) {
  return url.size() > 7 && url.starts_with("https://") && as::CheckStationURL(url).has_value();
}

// The merged entries without custom stations the server does not know:
// nullopt while one of them still waits for its own "station.save".
base::Result<std::optional<std::vector<as::ContinueEntry>>> knownStations(
    Tx& tx, const SyncSession& s, const std::vector<as::ContinueEntry>& entries) {
  std::vector<as::ContinueEntry> out;
  for (const as::ContinueEntry& e : entries) {
    // Episodes and catalog stations pass through unchecked. A custom station needs a confirmed
    // record that is not deleted.
    if (e.Kind == "station" && e.ID.starts_with("cs_")) {
      SONAVEL_ASSIGN_OR_RETURN(auto confirmed, confirmedRecord(tx, s, "customStation", e.ID));
      if (!confirmed || confirmed->Deleted) {
        SONAVEL_ASSIGN_OR_RETURN(bool pending, customStationPending(tx, s, e.ID));
        // One pending save holds back the whole list, not just its own entry. With no save pending
        // the entry is skipped and the others stay.
        if (pending) return std::optional<std::vector<as::ContinueEntry>>();
        continue;
      }
    }
    out.push_back(e);
  }
  return std::optional<std::vector<as::ContinueEntry>>(std::move(out));
}

std::string patchPayload(const as::ContinueList& base, const as::ContinueList& result) {
  const bool cleared = result.ClearedAt != base.ClearedAt;
  // Blank clearing times on both sides make this compare the entries alone, so a moved clearedAt
  // does not put an unchanged entry list into the mask.
  const bool entries = !sameContinue({"", result.Entries}, {"", base.Entries});
  base::json::Writer w = newWriter();
  w.BeginObject().Key("fieldMask").BeginArray();
  if (cleared) w.Value("clearedAt");
  if (entries) w.Value("entries");
  w.EndArray().Key("values").BeginObject();
  if (cleared) w.Member("clearedAt", result.ClearedAt);
  if (entries) {
    w.Key("entries");
    writeEntries(w, result.Entries);
  }
  w.EndObject().EndObject();
  return finished(w);
}

}  // namespace

// ---- Forms ----

std::string continueJSON(const as::ContinueList& list) {
  // An empty clearedAt is left out, while entries is written even when empty, as in
  // {"entries":[]}. sameContinue relies on this text being the same for equal lists.
  base::json::Writer w = newWriter();
  w.BeginObject();
  if (!list.ClearedAt.empty()) w.Member("clearedAt", list.ClearedAt);
  w.Key("entries");
  writeEntries(w, list.Entries);
  w.EndObject();
  return finished(w);
}

// Wrapped as a list of one without a clearing time, so an entry is judged apart from its
// neighbours and one bad entry cannot cost the others their place.
bool continueEntryOK(const as::ContinueEntry& e) { return normalizes({"", {e}}); }

std::vector<as::ContinueEntry> syncableContinue(const std::vector<as::ContinueEntry>& entries) {
  std::vector<as::ContinueEntry> out;
  for (const as::ContinueEntry& in : entries) {
    as::ContinueEntry e;
    if (in.Kind == "episode") {
      if (in.FeedURL.empty() || !as::CheckStationURL(in.FeedURL)) continue;
      e = in;
      // Unusable artwork costs the episode its picture, whereas a missing or refused feed address
      // above drops the whole entry.
      if (!usableArtwork(e.ArtworkURL)) e.ArtworkURL.clear();
    } else if (in.Kind == "station") {
      if (!validStationRefID(in.ID)) continue;
      // Copies three fields into a fresh entry, so a station's title and artwork are never queued.
      e.Kind = in.Kind;
      e.ID = in.ID;
      e.PlayedAt = in.PlayedAt;
    } else {
      continue;
    }
    // The full record check comes last and catches what the tests above do not look at, such as a
    // position without its time.
    if (continueEntryOK(e)) out.push_back(std::move(e));
  }
  return out;
}

// Compares the serialized text, so the order of entries counts as well as their content.
bool sameContinue(const as::ContinueList& a, const as::ContinueList& b) {
  return continueJSON(a) == continueJSON(b);
}

// ---- Push preparation and results ----

base::Result<Assign> assignContinue(Tx& tx, const SyncSession& s,
                                    const std::optional<SyncRecord>& confirmed, OpFrame& op,
                                    const std::vector<PendRow>& run) {
  as::ContinueList merged;
  for (const PendRow& row : run) {
    auto p = decodeContinue(row.Payload);
    if (!p) continue;  // still one of the run: it goes with it
    merged = as::MergeContinue(merged, p->List.ClearedAt, p->List.Entries);
  }
  // Filtering follows the merge, so a waiting custom station that newer entries have already
  // pushed out of the list does not hold the push.
  SONAVEL_ASSIGN_OR_RETURN(auto filtered, knownStations(tx, s, merged.Entries));
  if (!filtered) return Assign::kWait;

  // A confirmed list that is deleted or cannot be read counts as none, which leads to a create
  // with base version 0 below.
  std::optional<as::ContinueList> base;
  if (confirmed && !confirmed->Deleted) {
    if (auto l = continueListOf(confirmed->Data)) base = std::move(*l);
  }
  // Merging into the server's list keeps its entries in the result; a patch built from the queued
  // lists alone would replace them.
  as::ContinueList result = as::MergeContinue(base, merged.ClearedAt, *filtered);
  if (!base && result.Entries.empty() && result.ClearedAt.empty()) return Assign::kDropped;
  // The server already holds this result. Returning here also means patchPayload is never called
  // with an empty field mask.
  if (base && sameContinue(result, *base)) return Assign::kDropped;
  if (!normalizes(result)) return Assign::kDropped;

  op.BaseName.reset();
  if (base) {
    op.Type = "patch";
    op.BaseVersion = confirmed->Version;
    op.Payload = patchPayload(*base, result);
  } else {
    op.Type = "create";
    op.BaseVersion = 0;
    op.Payload = continueJSON(result);
  }
  return Assign::kBuilt;
}

// Collects the entries of each decodable row, including those the merge cut from the operation.
// Decoding happens before contMu_ is taken, so the lock covers just the moves into sent_.
void noteContinueSent(const Store& store, const std::vector<PendRow>& rows) {
  std::vector<as::ContinueEntry> sent;
  for (const PendRow& row : rows) {
    auto p = decodeContinue(row.Payload);
    if (!p) continue;
    for (as::ContinueEntry& e : p->List.Entries) sent.push_back(std::move(e));
  }
  if (sent.empty()) return;
  std::scoped_lock lock(store.contMu_);
  for (as::ContinueEntry& e : sent) store.sent_.push_back(std::move(e));
}

// ---- Store operations ----

base::Result<void> Store::QueueContinue(const as::ContinueList& list) {
  std::shared_ptr<const SyncSession> s = routed();
  // Without a session the list is not kept for later, so it has to be queued again after an
  // attach.
  if (!s) return base::Ok();
  as::ContinueList payload{list.ClearedAt, syncableContinue(list.Entries)};
  // A list whose entries were all filtered out is still queued when it carries a clearing time.
  if (payload.Entries.empty() && payload.ClearedAt.empty()) return base::Ok();
  return write([&](Tx& tx) -> base::Result<void> {
    // The session was loaded before the transaction began and may have been replaced since;
    // checking inside it rolls a stale write back.
    SONAVEL_RETURN_IF_ERROR(checkSyncSession(tx, *s));
    return insertIntent(tx, *s, kContinueRecord, "continue.set", continueJSON(payload));
  });
}

std::optional<as::ContinueList> Store::ConfirmedContinue() const {
  std::shared_ptr<const SyncSession> s = route_.load();
  if (!s) return std::nullopt;
  return readDB(std::optional<as::ContinueList>(),
                [&](base::sqlite::Database& db) -> std::optional<as::ContinueList> {
                  auto data = QueryText(db,
                                        "SELECT data FROM sync_confirmed_record WHERE owner=? AND "
                                        "partition_id=? AND kind=? AND key=? AND deleted=0",
                                        s->AccountID, s->PartitionID, "continueList", "current");
                  // A failed query and a missing row both read as no confirmed list, so callers
                  // cannot tell them apart.
                  if (!data || !*data) return std::nullopt;
                  auto list = continueListOf(**data);
                  if (!list) return std::nullopt;
                  return std::move(*list);
                });
}

bool Store::ContinueSyncing() const { return route_.load() != nullptr; }

std::vector<as::ContinueEntry> Store::TakeContinueSent() {
  std::scoped_lock lock(contMu_);
  std::vector<as::ContinueEntry> out;
  // The swap under the lock empties sent_ in the same step, so an entry is handed out once.
  out.swap(sent_);
  return out;
}

}  // namespace sonavel::library
