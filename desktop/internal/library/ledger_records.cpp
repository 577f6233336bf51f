// Record kinds: identifiers, the confirmed record table, the check of every
// server record, and the data forms of custom stations, saved tracks,
// preferences, the last station and the continue list.

#include <array>

#include "base/json/decode.h"
#include "base/timeutil/timeutil.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "contracts/account-sync/checks.h"
#include "contracts/account-sync/records.h"
#include "contracts/flakeid/flakeid.h"
#include "library/ledger_internal.h"
#include "library/names.h"
#include "library/records_json.h"
#include "library/streamurl.h"

namespace sonavel::library {

namespace json = base::json;
namespace as = contracts::accountsync;

namespace {

// The prefix followed by the key forms the record id used in the local queue. The deletable flag
// decides whether CheckSyncRecord accepts a deletion of that kind from the server.
struct KindInfo {
  std::string_view kind;
  std::string_view prefix;  // empty: never queued here
  bool deletable;
};

// No prefix here is the start of another, so the order of the rows does not affect splitRecord.
// Keep it that way when adding a kind. Favourites are absent on purpose of the lookup: their fav:
// ids match no row, and ReapplyRecovery uses that to tell them apart.
constexpr std::array<KindInfo, 13> kKinds = {{
    {"customStation", "cs:", true},
    {"savedTrack", "trk:", true},
    {"preference", "pref:", true},
    {"lastStation", "last:", false},
    {"continueList", "cont:", false},
    {"podcastSubscription", "pfol:", true},
    {"podcastEpisodeState", "pst:", false},
    {"podcastShowSpeed", "pspd:", false},
    {"podcastShowBookmark", "", true},
    {"podcastEpisodeBookmark", "", true},
    {"statsSource", "", false},
    {"statsComponent", "", false},
    {"statsGeneration", "", false},
}};

// The pointer leads into the constant table and stays valid for the whole run. Null means the kind
// has no row.
const KindInfo* kindInfo(std::string_view kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return &k;
  }
  return nullptr;
}

// Counted in bytes and checked before any parsing. Exactly 65,536 still passes.
constexpr size_t kMaxRecordData = 65536;

// ^[1-9][0-9]{0,18}$
bool generationText(std::string_view t) {
  // The empty test must come first, because t[0] is read right after it. A leading zero fails, so
  // neither 0 nor 012 is a generation, while 1 and 120 are.
  if (t.empty() || t.size() > 19 || t[0] < '1' || t[0] > '9') return false;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ^(0|[1-9][0-9]{0,18})$
bool nanosText(std::string_view t) { return t == "0" || generationText(t); }

// Reads string members of an object leniently; nullopt when the data is
// not an object or one of the members is not a string.
std::optional<std::vector<std::string>> stringMembers(std::string_view data,
                                                      std::initializer_list<std::string_view> names,
                                                      bool allowTrailing = false) {
  // Repeated members and ill-formed strings are tolerated. Text after the object is accepted only
  // if the caller asks for it, as lastStationOf does.
  auto doc = json::Parse(data, {.duplicates = json::Duplicates::kAllow,
                                .strings = json::StringMode::kReplace,
                                .allowTrailing = allowTrailing});
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  json::ObjectReader r(doc->Root(), kLenient);
  std::vector<std::string> out(names.size());
  size_t i = 0;
  // Values are stored in the order of the names, not of the JSON text. A missing member leaves an
  // empty string, so callers that need one must refuse the empty value themselves.
  for (std::string_view n : names) r.Optional(n, out[i++]);
  if (!r.Ok()) return std::nullopt;
  return out;
}

// The registry decides by platform and key which preferences may travel, and its entry then judges
// the value. A key without an entry is refused before its data is parsed.
base::Result<void> checkPreference(std::string_view platform, const SyncRecord& r) {
  auto entry = as::PreferenceRegistry().Syncable(platform, r.Key);
  if (!entry) return ErrInvalidRecord;
  auto doc = parseLenient(r.Data);
  if (!doc || !doc->Root().IsObject()) return ErrInvalidRecord;
  json::ReadOptions o = kLenient;
  o.nulls = json::Nulls::kRefuse;  // null is a value here
  json::ObjectReader rd(doc->Root(), o);
  // A missing member and an explicit null must stay distinct: the first is refused here, the
  // second goes on to ValidateValue as raw JSON text.
  auto value = rd.Find("value");
  if (!rd.Ok() || !value) return ErrInvalidRecord;
  if (!entry->ValidateValue(value->Raw())) return ErrInvalidRecord;
  return base::Ok();
}

// Saved tracks, custom stations, the last station and the continue list are run through the
// converters that produce their local form, and the result is thrown away. A record of these kinds
// passes only if it can be converted, so tightening a converter also narrows what is accepted from
// the server.
base::Result<void> checkData(std::string_view platform, const SyncRecord& r) {
  const std::string_view k = r.Kind;
  if (k == "preference") return checkPreference(platform, r);
  if (k == "savedTrack") {
    auto d = decodeTrackData(r.Data);
    if (!d) return ErrInvalidRecord;
    // The macro passes on the error alone; the converted track is not used here.
    SONAVEL_RETURN_IF_ERROR(trackFromData(r.Key, *d));
    return base::Ok();
  }
  if (k == "customStation") {
    auto d = decodeStationData(r.Data);
    if (!d) return ErrInvalidRecord;
    SONAVEL_RETURN_IF_ERROR(stationFromData(r.Key, *d));
    return base::Ok();
  }
  if (k == "lastStation") {
    SONAVEL_RETURN_IF_ERROR(lastStationOf(r.Data));
    return base::Ok();
  }
  if (k == "continueList") {
    SONAVEL_RETURN_IF_ERROR(continueListOf(r.Data));
    return base::Ok();
  }
  if (k == "statsSource") {
    auto m = stringMembers(r.Data, {"generation", "originID"});
    // The generation is required, since an absent one reads as empty and fails generationText. The
    // origin may be absent or empty, but if given it must have the full org_ form.
    if (!m || !generationText((*m)[0]) || (!(*m)[1].empty() && !validOrigin((*m)[1]))) {
      return ErrInvalidRecord;
    }
    return base::Ok();
  }
  if (k == "statsComponent") {
    auto m = stringMembers(r.Data, {"generation", "totalNanos"});
    // A total of 0 is valid while a generation of 0 is not, hence the two different checks.
    if (!m || !generationText((*m)[0]) || !nanosText((*m)[1])) return ErrInvalidRecord;
    return base::Ok();
  }
  if (k == "statsGeneration") {
    auto m = stringMembers(r.Data, {"generation"});
    if (!m || !generationText((*m)[0])) return ErrInvalidRecord;
    return base::Ok();
  }
  // The five podcast kinds: the contract's own field rules.
  if (!as::NormalizeRecordData(r.Kind, platform, r.Key, r.Data)) return ErrInvalidRecord;
  return base::Ok();
}

}  // namespace

// ---- Identifiers ----

// ^org_[0-9a-f]{32}$
bool validOrigin(std::string_view t) {
  // Four characters of prefix and 32 hex digits make 36. Upper-case digits are refused, so an
  // origin has a single spelling.
  if (t.size() != 36 || !t.starts_with("org_")) return false;
  for (char c : t.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// For example, trk:abc becomes the kind savedTrack with the key abc. The key is neither checked
// nor required to be non-empty. Favourite ids and ids with an unknown prefix give nullopt.
std::optional<RecordName> splitRecord(std::string_view id) {
  for (const KindInfo& k : kKinds) {
    // Any text starts with the empty prefix. Without the first test, an id that matched no earlier
    // row, such as a favourite's, would be taken for a podcastShowBookmark.
    if (!k.prefix.empty() && id.starts_with(k.prefix)) {
      return RecordName{std::string(k.kind), std::string(id.substr(k.prefix.size()))};
    }
  }
  return std::nullopt;
}

// The reverse of splitRecord. An empty result means the kind is unknown or has no local queue
// prefix, so test for it before using the id.
std::string recordID(std::string_view kind, std::string_view key) {
  const KindInfo* k = kindInfo(kind);
  if (!k || k->prefix.empty()) return "";
  return std::string(k->prefix) + std::string(key);
}

// ---- The check of server records ----

base::Result<void> CheckSyncRecord(std::string_view platform, const SyncRecord& r) {
  const KindInfo* k = kindInfo(r.Kind);
  // An unknown kind has an error of its own, so callers can tell it from a malformed record of a
  // known kind.
  if (!k) return ErrUnknownRecordKind;
  // The key is settled before the data, because the converters behind checkData copy it into the
  // station or track without checking it in every case.
  if (!as::ValidRecordKey(r.Kind, platform, r.Key)) return ErrInvalidRecord;
  if (r.Namespace != as::NamespaceOf(r.Kind, platform)) return ErrInvalidRecord;
  if (r.Deleted) {
    // A deletion must come without data, and only for a kind marked deletable. A deleted
    // lastStation, for instance, is refused even when it is otherwise well formed.
    if (!r.Data.empty() || !k->deletable) return ErrInvalidRecord;
    return base::Ok();
  }
  if (r.Data.empty() || r.Data.size() > kMaxRecordData) return ErrInvalidRecord;
  return checkData(platform, r);
}

// ---- Confirmed records ----

base::Result<std::optional<SyncRecord>> confirmedRecord(Tx& tx, const SyncSession& s,
                                                        std::string_view kind,
                                                        std::string_view key) {
  // Deleted records are returned too, with Deleted set. Only a record that was not stored at all
  // gives nullopt, so callers must look at both.
  SONAVEL_ASSIGN_OR_RETURN(auto st, TxQuery(tx,
                                            "SELECT namespace, version, deleted, data FROM "
                                            "sync_confirmed_record WHERE owner = ? AND "
                                            "partition_id = ? AND kind = ? AND key = ?",
                                            s.AccountID, s.PartitionID, kind, key));
  SONAVEL_ASSIGN_OR_RETURN(bool row, st->Step());
  std::optional<SyncRecord> out;
  if (row) {
    out = SyncRecord{st->ColumnText(0),  std::string(kind),       std::string(key),
                     st->ColumnInt64(1), st->ColumnInt64(2) != 0, st->ColumnBlob(3)};
  }
  // The columns were copied into the result above; after the reset they can no longer be read from
  // the statement.
  SONAVEL_RETURN_IF_ERROR(st->Reset());
  return out;
}

// Returns whether the table changed, so false is a normal answer and not a failure.
base::Result<bool> upsertRecord(Tx& tx, const SyncSession& s, const SyncRecord& r) {
  if (r.Version <= 0) return false;
  // Stays unset for a deletion, so whatever data came with a deleted record is not stored.
  std::optional<std::string> data;
  if (!r.Deleted) data = r.Data;
  // The WHERE clause lets only a strictly newer version replace a row. With version 5 stored, an
  // incoming 4 or 5 changes nothing and gives false, while 6 replaces the row and gives true.
  // Records may therefore arrive twice or out of order without turning the table back.
  SONAVEL_ASSIGN_OR_RETURN(
      int64_t n,
      TxChanges(tx,
                "INSERT INTO sync_confirmed_record(owner, partition_id, kind, key, namespace, "
                "version, deleted, data) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
                "ON CONFLICT(owner, partition_id, kind, key) DO UPDATE SET "
                "namespace = excluded.namespace, version = excluded.version, "
                "deleted = excluded.deleted, data = excluded.data "
                "WHERE excluded.version > sync_confirmed_record.version",
                s.AccountID, s.PartitionID, r.Kind, r.Key, r.Namespace, r.Version,
                r.Deleted ? 1 : 0, data));
  return n > 0;
}

// The statement must take the owner and the partition as its two parameters, in that order, and
// have the wanted text in its first column. All rows are read before the function returns.
base::Result<std::vector<std::string>> stringsOf(Tx& tx, std::string_view sql,
                                                 const SyncSession& s) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, Query(tx.db, sql, s.AccountID, s.PartitionID));
  std::vector<std::string> out;
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    out.push_back(st.ColumnText(0));
  }
  return out;
}

// Counts changes already carried by an operation as well as those still waiting, because op_id is
// not part of the condition.
base::Result<bool> hasPending(Tx& tx, const SyncSession& s, std::string_view recordID) {
  SONAVEL_ASSIGN_OR_RETURN(auto n, TxInt(tx,
                                         "SELECT count(*) FROM sync_pending WHERE owner = ? AND "
                                         "partition_id = ? AND record_id = ?",
                                         s.AccountID, s.PartitionID, recordID));
  return n.value_or(0) > 0;
}

// ---- Text rules ----

bool plainText(std::string_view text) {
  // Validity comes first, so the loop below looks at real characters only. Empty text passes;
  // callers that need content test for it themselves.
  if (!base::utf8::Valid(text)) return false;
  for (auto [r, w] : base::utf8::Runes(text)) {
    (void)w;
    // Tab and newline are the only control characters allowed below U+0020; a carriage return is
    // refused.
    if (r < 0x20 && r != '\t' && r != '\n') return false;
    // These ranges hold DEL and the C1 controls, the line and paragraph separators, and the marks
    // that embed, override or isolate text direction. Such characters could change how a name is
    // shown without being visible themselves.
    if ((r >= 0x7F && r <= 0x9F) || (r >= 0x2028 && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069)) {
      return false;
    }
  }
  return true;
}

// The limit counts characters, not bytes: 300 letters of two bytes each fit a limit of 300. Empty
// text fails, so optional fields must be tested for emptiness before the call.
bool validLine(std::string_view text, size_t maxRunes) {
  if (text.empty() || base::utf8::RuneCount(text) > maxRunes) return false;
  // Surrounding white space is refused, not trimmed, so an accepted line can be stored exactly as
  // it came.
  if (base::unicode::TrimWhiteSpace(text) != text) return false;
  // plainText lets tabs and newlines through for descriptions, so a single line has to exclude
  // them here.
  if (text.find('\n') != std::string_view::npos || text.find('\t') != std::string_view::npos) {
    return false;
  }
  return plainText(text);
}

std::optional<Time> parseStamp(std::string_view text) {
  auto t = base::timeutil::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

// ---- Custom stations ----

TransferCheck StationTransfer(const CustomStation& st) {
  // The checks run in a fixed order and the first failure decides the verdict. A refusal carries
  // an empty record, so use Record only after seeing kAccepted.
  auto refuse = [](TransferVerdict v) { return TransferCheck{{}, v}; };
  if (!contracts::flakeid::Valid("cs", st.ID)) return refuse(TransferVerdict::kNotCustom);
  auto name = NormalizeCustomStationName(st.Name);
  if (!name) return refuse(TransferVerdict::kBadName);
  // An empty description is fine, and so are line breaks and tabs. The limit of 2000 is in
  // characters.
  if (!plainText(st.Description) || base::utf8::RuneCount(st.Description) > 2000) {
    return refuse(TransferVerdict::kBadDescription);
  }
  // A URL refused for carrying a secret gets a verdict of its own, apart from one that is refused
  // for another reason.
  if (auto r = checkStreamURL(st.InputURL); !r) {
    return refuse(base::Is(r.error(), ErrURLSecret) ? TransferVerdict::kSecret
                                                    : TransferVerdict::kBadURL);
  }
  // A fragment may carry a token the parameter rules cannot name
  // ("#access=…"): any "=" there keeps the station on the device.
  if (size_t hash = st.InputURL.find('#');
      hash != std::string::npos && st.InputURL.find('=', hash) != std::string::npos) {
    // Only the part from the first # on counts: a fragment of t=1 is refused, while one of news
    // passes. An equals sign before the # is left to checkStreamURL.
    return refuse(TransferVerdict::kSecret);
  }
  // Carries the normalised name, not the one passed in. The URL and the description go along
  // unchanged.
  return {{st.ID, std::move(*name), st.InputURL, st.Description}, TransferVerdict::kAccepted};
}

// Checks only that the data is an object with string members. Absent members come back empty, and
// judging them is left to stationFromData.
std::optional<StationData> decodeStationData(std::string_view data) {
  auto m = stringMembers(data, {"name", "inputURL", "description"});
  if (!m) return std::nullopt;
  return StationData{(*m)[0], (*m)[1], (*m)[2]};
}

// Runs a station from the server through the same rules as one leaving the device. Each refusal,
// whatever the verdict, becomes ErrInvalidRecord.
base::Result<CustomStation> stationFromData(std::string_view key, const StationData& d) {
  CustomStation st;
  st.ID = std::string(key);
  st.Name = d.Name;
  st.InputURL = d.InputURL;
  st.Description = d.Description;
  TransferCheck t = StationTransfer(st);
  if (t.Verdict != TransferVerdict::kAccepted) return ErrInvalidRecord;
  // The contract's own URL rule applies on top of those in StationTransfer; both must pass.
  if (!as::CheckStationURL(st.InputURL)) return ErrInvalidRecord;
  // The check worked on the name as received, so its normalised form has to be copied back.
  st.Name = t.Record.Name;
  return st;
}

// ---- Saved tracks ----

std::optional<TrackData> decodeTrackData(std::string_view data) {
  // Looks at shape only: types must fit, but lengths, dates and link providers are left to
  // trackFromData. Absent members stay empty.
  auto doc = parseLenient(data);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  TrackData d;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("title", d.Title)
      .Optional("addedAt", d.AddedAt)
      .Optional("artist", d.Artist)
      .Optional("album", d.Album)
      .Optional("stationID", d.StationID)
      .Optional("stationName", d.StationName)
      .Optional("observedAt", d.ObservedAt);
  r.OptionalArray("storeLinks", [&](json::Value v, const std::string&) -> base::Result<void> {
    // An error from one link makes the reader fail, and with it the whole track. A bad link is not
    // silently skipped.
    if (!v.IsObject()) return base::Error::New("not an object");
    StoreLink l;
    json::ObjectReader lr(v, kLenient);
    lr.Optional("provider", l.Provider).Optional("url", l.URL);
    SONAVEL_RETURN_IF_ERROR(lr.Finish());
    d.StoreLinks.push_back(std::move(l));
    return base::Ok();
  });
  if (!r.Ok()) return std::nullopt;
  return d;
}

base::Result<SavedTrack> trackFromData(std::string_view key, const TrackData& d) {
  auto added = parseStamp(d.AddedAt);
  // The title and the time added are the only required fields. In the others an empty string means
  // absent, so each is tested for emptiness before its rule applies.
  if (!added || !validLine(d.Title, 300)) return ErrInvalidRecord;
  if (!d.Artist.empty() && !validLine(d.Artist, 300)) return ErrInvalidRecord;
  if (!d.Album.empty() && !validLine(d.Album, 300)) return ErrInvalidRecord;
  if (!d.StationName.empty() && !validLine(d.StationName, 200)) return ErrInvalidRecord;
  if (!d.StationID.empty() && !validStationRefID(d.StationID)) return ErrInvalidRecord;
  if (d.StoreLinks.size() > 4) return ErrInvalidRecord;
  std::optional<Time> observed;
  // Without a time the optional stays unset and the track keeps its default ObservedAt, whereas a
  // time that cannot be parsed refuses the record.
  if (!d.ObservedAt.empty()) {
    observed = parseStamp(d.ObservedAt);
    if (!observed) return ErrInvalidRecord;
  }
  for (const StoreLink& l : d.StoreLinks) {
    if (l.Provider != "apple-music" && l.Provider != "itunes-store") return ErrInvalidRecord;
    // The length is in bytes and includes the scheme.
    if (!l.URL.starts_with("https://") || l.URL.size() > 2048) return ErrInvalidRecord;
    if (!as::CheckStationURL(l.URL)) return ErrInvalidRecord;
  }
  SavedTrack t;
  t.ID = std::string(key);
  t.Title = d.Title;
  t.Artist = d.Artist;
  t.Album = d.Album;
  t.StationID = d.StationID;
  t.StationName = d.StationName;
  if (observed) t.ObservedAt = *observed;
  t.AddedAt = *added;
  // The data carries neither a modification time nor a revision, so a track built from it starts
  // at revision 1, last modified when it was added.
  t.ModifiedAt = *added;
  t.Revision = 1;
  t.StoreLinks = d.StoreLinks;
  return t;
}

// Writes the form that decodeTrackData reads. Title and addedAt are always present; the other
// members are left out when empty, which reads back the same. Times keep milliseconds only, so
// finer digits do not survive the round trip.
std::string trackDataJSON(const SavedTrack& t) {
  using base::timeutil::FormatRFC3339;
  using base::timeutil::Fraction;
  json::Writer w = newWriter();
  w.BeginObject()
      .Member("title", t.Title)
      .Member("addedAt", FormatRFC3339(t.AddedAt, Fraction::kMillis));
  if (!t.Artist.empty()) w.Member("artist", t.Artist);
  if (!t.Album.empty()) w.Member("album", t.Album);
  if (!t.StationID.empty()) w.Member("stationID", t.StationID);
  if (!t.StationName.empty()) w.Member("stationName", t.StationName);
  if (!IsZero(t.ObservedAt)) w.Member("observedAt", FormatRFC3339(t.ObservedAt, Fraction::kMillis));
  if (!t.StoreLinks.empty()) {
    w.Key("storeLinks").BeginArray();
    for (const StoreLink& l : t.StoreLinks) {
      w.BeginObject().Member("provider", l.Provider).Member("url", l.URL).EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return finished(w);
}

// ---- Preferences ----

std::string prefWire(std::string_view local, const as::Entry& entry) {
  // A boolean is written bare, and any local text other than true counts as false, the empty one
  // included.
  if (entry.Type == "boolean") return local == "true" ? "true" : "false";
  // For these two types the empty local value means no choice and travels as null. For the
  // remaining types an empty value is sent as an empty JSON string.
  if (local.empty() && (entry.Type == "country-or-null" || entry.Type == "language-or-null")) {
    return "null";
  }
  return quoteJSON(local);
}

// Turns a wire value back into local text. Null is handled before the type is looked at and gives
// an empty text with the flag set, which sets it apart from an empty string. Other boolean values
// are passed on as they stand, so the value should have been validated before.
PrefLocal prefLocal(std::string_view value, const as::Entry& entry) {
  std::string_view v = as::trimJSONSpace(value);
  if (v == "null") return {"", true};
  if (entry.Type == "boolean") return {std::string(v), false};
  auto s = json::Unquote(v, json::StringMode::kReplace);
  // Text that is not a JSON string becomes an empty value, not an error.
  return {s ? std::move(*s) : std::string(), false};
}

// ---- The last station and the continue list ----

base::Result<std::string> lastStationOf(std::string_view data) {
  // Trailing text after the object is tolerated for this kind. A missing stationID reads as empty
  // and is then put to the station id check like any other value.
  auto m = stringMembers(data, {"stationID"}, /*allowTrailing=*/true);
  if (!m || !validStationRefID((*m)[0])) return ErrInvalidRecord;
  return std::move((*m)[0]);
}

std::optional<DecodedContinue> decodeContinue(std::string_view data) {
  auto doc = parseLenient(data);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  DecodedContinue out;
  as::ContinueList& list = out.List;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Optional("clearedAt", list.ClearedAt);
  // Keeps the reader's answer about the array next to the list itself. continueListOf needs it,
  // since a missing array and an empty one both leave the list without entries.
  out.Entries =
      r.OptionalArray("entries", [&](json::Value v, const std::string&) -> base::Result<void> {
        if (!v.IsObject()) return base::Error::New("not an object");
        as::ContinueEntry e;
        json::ObjectReader er(v, kLenient);
        er.Optional("kind", e.Kind)
            .Optional("id", e.ID)
            .Optional("playedAt", e.PlayedAt)
            .Optional("showKey", e.ShowKey)
            .Optional("feedURL", e.FeedURL)
            .Optional("title", e.Title)
            .Optional("showTitle", e.ShowTitle)
            .Optional("artworkURL", e.ArtworkURL)
            .Optional("durationMs", e.DurationMs)
            .Optional("positionMs", e.PositionMs)
            .Optional("positionAt", e.PositionAt);
        // One entry with a member of the wrong type makes the whole list undecodable.
        SONAVEL_RETURN_IF_ERROR(er.Finish());
        list.Entries.push_back(std::move(e));
        return base::Ok();
      });
  if (!r.Ok()) return std::nullopt;
  return out;
}

base::Result<as::ContinueList> continueListOf(std::string_view data) {
  auto d = decodeContinue(data);
  // The count is tested before the list is written out again for the contract's check, so an
  // overlong list costs no further work.
  if (!d || !d->Entries || d->List.Entries.size() > as::kMaxContinueEntries) {
    return ErrInvalidRecord;
  }
  // The contract judges JSON rebuilt from the decoded list, not the received text. Members that
  // decodeContinue does not read therefore play no part in the result.
  if (!as::NormalizeRecordData("continueList", kDesktop, "current", continueJSON(d->List))) {
    return ErrInvalidRecord;
  }
  return std::move(d->List);
}

}  // namespace sonavel::library
