/*
 * Decodes the sync service's JSON answers into checked values: pull pages, push answers, snapshot
 * manifests and snapshot pages. A decoder parses the body under a size limit, reads the members
 * leniently into raw strings and optionals, then checks them strictly. A breach refuses the whole
 * document with that document's one error, except that pulls and snapshot pages skip records of
 * unknown kinds. Entries pass through readEntry and decodeItem, which yields a favorite or a
 * generic record. CheckPage needs the manifest first, since it holds a page's bytes and contents
 * against it.
 */
#include "accountsync/records.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/crypto/hash.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/timeutil/timeutil.h"
#include "base/unicode/case.h"
#include "base/utf8.h"
#include "contracts/flakeid/flakeid.h"
#include "library/names.h"

namespace sonavel::accountsync {

namespace json = base::json;

namespace {

// Reasons decodeItem gives for a bad favorite. The document decoders replace them with their own
// error; the one reason they tell apart is ErrUnknownKind.
const base::ErrorId kBadFavorite{"bad favorite"};
const base::ErrorId kTombstoneWithRecord{"tombstone with record"};
const base::ErrorId kBadFavoriteRecord{"bad favorite record"};
const base::ErrorId kBadFavoriteName{"bad favorite name"};

// kMaxItems bounds the events of a pull and the entries of a snapshot page, kMaxResults the
// results of a push. kMaxSnapshotBytes (64 MiB) bounds the sum of the page sizes a manifest
// declares.
constexpr size_t kMaxItems = 200;
constexpr size_t kMaxResults = 100;
constexpr int64_t kMaxPages = 4096;
constexpr int64_t kMaxSnapshotBytes = int64_t{64} << 20;
constexpr size_t kMaxCursor = 2048;

// The reader's lenient defaults: unknown members ignored, names folded, a
// null counted as absent (a decoder leaves the field as it was).
const json::ReadOptions kLenient{.unknown = json::Unknown::kIgnore,
                                 .match = json::Match::kFold,
                                 .repeated = json::Repeated::kLastWins,
                                 .nulls = json::Nulls::kAsAbsent};

// Steps 1 and 2 of every document: size, UTF-8, duplicates; then the tree.
std::optional<json::Document> parseDocument(std::string_view body, size_t limit) {
  // The parser refuses only names repeated in the same spelling. Names that differ in case alone
  // get through to the lenient reader, where the last one wins.
  if (body.empty() || body.size() > limit || !base::utf8::Valid(body)) return std::nullopt;
  json::ParseOptions o{.maxBytes = limit,
                       .maxDepth = 512,
                       .maxValues = limit,
                       .duplicates = json::Duplicates::kRefuseExact,
                       .strings = json::StringMode::kReplace};
  auto doc = json::Parse(body, o);
  if (!doc) return std::nullopt;
  return std::move(*doc);
}

// Whether a record's raw text says "no record": nothing, blanks, or the literal null, as in " null
// ". An empty object {} does count as a record.
bool emptyRecord(std::string_view record) {
  size_t b = record.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return true;
  size_t e = record.find_last_not_of(" \t\r\n");
  return record.substr(b, e - b + 1) == "null";
}

// An entry or event object, read leniently.
struct RawEntry {
  // An event fills `sequence`, an entry `version`; the other stays empty. `deleted` is optional so
  // that a missing member can be told from false, which the decoders need in order to refuse it.
  std::string ns, kind, key, version, sequence;
  std::optional<bool> deleted;
  std::optional<json::Value> record;
};

// `event` picks the member that holds the number. Problems with members come out at Finish, so the
// fields must not be used before it has passed.
base::Result<RawEntry> readEntry(json::Value v, bool event) {
  RawEntry e;
  json::ObjectReader r(v, kLenient);
  if (event) {
    r.Required("sequence", e.sequence);
  } else {
    r.Required("version", e.version);
  }
  r.Required("namespace", e.ns).Required("kind", e.kind).Required("key", e.key);
  r.Optional("deleted", e.deleted);
  e.record = r.Find("record");
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return e;
}

// A missing record becomes an empty view, which emptyRecord treats like null. decodeItem copies
// what it keeps of the text.
std::string_view recordText(const RawEntry& e) {
  return e.record ? e.record->Raw() : std::string_view{};
}

// Kinds that must not come down in a pull or a snapshot page; one of them refuses the whole
// document.
bool statsKind(std::string_view kind) { return kind == "statsSource" || kind == "statsComponent"; }

// A checked entry (push "current" or snapshot entry) decoded into an item.
base::Result<Item> decodeEntryItem(std::string_view family, const RawEntry& e) {
  // Unlike a snapshot's upper sequence, an entry's version must be at least 1. The error here is
  // the same for every kind, as callers only look for ErrUnknownKind.
  auto version = parseSeq(e.version, false);
  if (!version || !e.deleted) return base::Error(kBadFavoriteRecord);
  return decodeItem(family, e.ns, e.kind, e.key, *version, *e.deleted, recordText(e));
}

}  // namespace

// ---- patterns ----

bool validPositionKey(std::string_view s) noexcept {
  // Compares with ASCII ranges, so the result does not depend on the locale and other UTF-8
  // letters are refused.
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

bool validSnapshotID(std::string_view s) noexcept {
  // Exactly 22 characters of the URL-safe base64 alphabet, without padding.
  return s.size() == 22 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                  c == '_' || c == '-';
         });
}

bool validDigest(std::string_view s) noexcept {
  // Lower-case hex only: CheckPage compares digests as text, so one digest must have one spelling.
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool validGenre(std::string_view s) noexcept {
  if (s.empty() || s.size() > 64) return false;
  auto ok = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // A dash may follow but not lead: "indie-rock" passes, "-rock" and "Rock" do not.
  if (!ok(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return ok(c) || c == '-'; });
}

// Codes for a single rejected operation, as opposed to pushErrorCode's, which belong to the push
// as a whole. "resync_required" is in both sets.
bool rejectionCode(std::string_view s) noexcept {
  return s == "operation_id_reused" || s == "quota_exceeded" || s == "invalid_operation" ||
         s == "upgrade_required" || s == "resync_required" || s == "kind_disabled";
}

bool pushErrorCode(std::string_view s) noexcept {
  return s == "unauthorized" || s == "unavailable" || s == "rate_limited" || s == "resync_required";
}

// Reads a decimal in its one canonical form: no sign, no leading zero, and "0" only with
// allowZero. So "7" passes and "007" does not. That lets CheckPage compare two sequences as text.
std::optional<int64_t> parseSeq(std::string_view text, bool allowZero) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  if (text[0] == '0') {
    if (text.size() == 1 && allowZero) return 0;
    return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // 19 digits can still be too large for int64: 9223372036854775807 fits, 9999999999999999999
  // fails here as out of range. from_chars also takes a minus sign, which the test for v <= 0
  // turns away.
  if (ec != std::errc() || p != text.data() + text.size() || v <= 0) return std::nullopt;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return v;
}

// True for whatever makes Validate fail, so malformed text or nesting deeper than 512 answers true
// as well as a repeated name. Text after the first value is allowed.
bool hasDuplicateMembers(std::string_view body) {
  json::ParseOptions o{.maxBytes = std::numeric_limits<size_t>::max(),
                       .maxDepth = 512,
                       .maxValues = std::numeric_limits<size_t>::max(),
                       .duplicates = json::Duplicates::kRefuseExact,
                       .strings = json::StringMode::kReplace,
                       .allowTrailing = true};
  return !json::Validate(body, o).has_value();
}

// Favorites are checked in full here; other kinds go to library::CheckSyncRecord, the only user of
// `family`. `version` is taken as given, so the caller must have parsed and checked it.
base::Result<Item> decodeItem(std::string_view family, std::string_view ns, std::string_view kind,
                              std::string_view key, int64_t version, bool deleted,
                              std::string_view record) {
  namespace flakeid = contracts::flakeid;
  if (kind == "favorite") {
    // "fav:" alone is 4 characters long, so a key needs more than that to name a station.
    if (!key.starts_with("fav:") || key.size() <= 4 || ns != "shared")
      return base::Error(kBadFavorite);
    std::string_view station = key.substr(4);
    if (!flakeid::Valid("st", station) && !flakeid::Valid("cs", station))
      return base::Error(kBadFavorite);
    SyncFavorite f{std::string(station), version, "", "", deleted};
    if (deleted) {
      // A deleted favorite must come without a record; its position key and custom name stay
      // empty.
      if (!emptyRecord(record)) return base::Error(kTombstoneWithRecord);
      return Item(std::move(f));
    }
    if (emptyRecord(record)) return base::Error(kBadFavoriteRecord);
    auto doc = json::Parse(record, {.strings = json::StringMode::kReplace});
    if (!doc || !doc->Root().IsObject()) return base::Error(kBadFavoriteRecord);
    std::string stationID, positionKey;
    std::optional<json::Value> name;
    json::ObjectReader r(doc->Root(), kLenient);
    r.Required("stationID", stationID).Required("positionKey", positionKey);
    name = r.Find("customName");
    // The record repeats the station ID, and it must be the one in the key, or the item would
    // describe two stations.
    if (!r.Finish() || stationID != station || !validPositionKey(positionKey))
      return base::Error(kBadFavoriteRecord);
    if (name && !name->IsString()) return base::Error(kBadFavoriteRecord);
    f.PositionKey = std::move(positionKey);
    if (name) {
      auto n = library::NormalizeFavoriteName(name->String());
      // An empty CustomName is what a favorite without a name has, so a name that normalizes to
      // nothing is refused. The normalized form is kept, not the text sent.
      if (!n || n->empty()) return base::Error(kBadFavoriteName);
      f.CustomName = std::move(*n);
    }
    return Item(std::move(f));
  }
  SyncRecord rec{std::string(ns), std::string(kind), std::string(key), version, deleted, {}};
  // Data keeps the record's raw text; a blank or null record leaves it empty.
  if (!emptyRecord(record)) rec.Data = std::string(record);
  if (auto ok = library::CheckSyncRecord(family, rec); !ok) {
    // Translated so that the decoders below can skip kinds the ledger does not know; other errors
    // pass unchanged.
    if (base::Is(ok.error(), library::ErrUnknownRecordKind)) return base::Error(ErrUnknownKind);
    return ok.error();
  }
  return Item(std::move(rec));
}

// ---- pull ----

base::Result<Page> DecodePull(std::string_view body, std::string_view family) {
  const base::Error bad = ErrInvalidPull;
  auto doc = parseDocument(body, kMaxDocument);
  if (!doc || !doc->Root().IsObject()) return bad;
  int64_t protocol = 0;
  std::string platform, upper;
  std::optional<std::string> epoch, cursor;
  std::optional<bool> hasMore;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Required("protocolVersion", protocol).Required("platformFamily", platform);
  r.Optional("streamEpoch", epoch).Required("upperSequence", upper);
  r.Optional("nextCursor", cursor).Optional("hasMore", hasMore);
  std::vector<RawEntry> events;
  r.OptionalArray("events", [&](json::Value v, const std::string&) -> base::Result<void> {
    // Stops at the 201st event instead of gathering the rest first.
    if (events.size() >= kMaxItems) return bad;
    SONAVEL_ASSIGN_OR_RETURN(RawEntry e, readEntry(v, true));
    events.push_back(std::move(e));
    return base::Ok();
  });
  if (!r.Finish() || protocol != 1 || platform != family) return bad;
  // A pull may leave out the epoch, but one that is given must be valid. A push answer must have
  // it.
  if (epoch && !parseSeq(*epoch, false)) return bad;
  auto upperSeq = parseSeq(upper, true);
  // The cursor and hasMore are optionals so that a missing member is refused rather than read as
  // empty or false.
  if (!upperSeq || !cursor || cursor->empty() || cursor->size() > kMaxCursor || !hasMore)
    return bad;
  Page p;
  p.NextCursor = std::move(*cursor);
  p.HasMore = *hasMore;
  if (epoch) p.StreamEpoch = std::move(*epoch);
  int64_t prev = 0;
  for (const RawEntry& e : events) {
    auto seq = parseSeq(e.sequence, false);
    // Sequences must rise strictly and end at or below the upper one; gaps are fine. With an upper
    // sequence of 9, the run 3, 5, 9 passes, while 3, 3 or a 10 refuses the page.
    if (!seq || *seq <= prev || *seq > *upperSeq || !e.deleted) return bad;
    prev = *seq;
    // Stands before decodeItem, so the refusal does not hang on whether the ledger knows the kind.
    if (statsKind(e.kind)) return bad;
    auto item = decodeItem(family, e.ns, e.kind, e.key, *seq, *e.deleted, recordText(e));
    if (!item) {
      // Skipped only after its sequence was checked and taken into `prev`, so an unknown kind
      // cannot hide a break in the order.
      if (base::Is(item.error(), ErrUnknownKind)) continue;
      return bad;
    }
    // Favorites and other records go into separate lists. Each item has its sequence as version,
    // which still tells the order between the two.
    if (auto* f = std::get_if<SyncFavorite>(&*item)) {
      p.Events.push_back(std::move(*f));
    } else {
      p.Records.push_back(std::get<SyncRecord>(std::move(*item)));
    }
  }
  return p;
}

// ---- push ----

base::Result<PushResponse> DecodePush(std::string_view body, std::string_view family) {
  const base::Error bad = ErrInvalidPush;
  auto doc = parseDocument(body, kMaxDocument);
  if (!doc || !doc->Root().IsObject()) return bad;
  int64_t protocol = 0;
  std::string platform, epoch;
  std::optional<bool> incomplete;
  struct RawErr {
    std::string code;
    std::optional<bool> retryable;
    int64_t retryAfter = 0;
  };
  std::optional<RawErr> err;
  struct RawResult {
    std::string id, status, code;
    std::optional<RawEntry> current;
  };
  std::vector<RawResult> results;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Required("protocolVersion", protocol).Required("platformFamily", platform);
  r.Required("streamEpoch", epoch).Optional("incomplete", incomplete);
  r.OptionalObject("error", [&](json::ObjectReader& x) {
    RawErr e;
    x.Required("code", e.code).Optional("retryable", e.retryable);
    x.Optional("retryAfterSeconds", e.retryAfter);
    err = std::move(e);
  });
  r.OptionalArray("results", [&](json::Value v, const std::string&) -> base::Result<void> {
    if (results.size() >= kMaxResults) return bad;
    RawResult res;
    json::ObjectReader x(v, kLenient);
    x.Required("operationID", res.id).Required("status", res.status);
    x.Optional("code", res.code);
    std::optional<json::Value> cur = x.Find("current");
    SONAVEL_RETURN_IF_ERROR(x.Finish());
    if (cur) {
      if (!cur->IsObject()) return bad;
      SONAVEL_ASSIGN_OR_RETURN(RawEntry e, readEntry(*cur, false));
      res.current = std::move(e);
    }
    results.push_back(std::move(res));
    return base::Ok();
  });
  if (!r.Finish() || protocol != 1 || platform != family || !parseSeq(epoch, false) || !incomplete)
    return bad;
  // An incomplete answer has to say why. The reverse is allowed: an error may come with
  // `incomplete` false.
  if (*incomplete && !err) return bad;
  PushResponse out;
  out.StreamEpoch = std::move(epoch);
  out.Incomplete = *incomplete;
  if (err) {
    // `retryable` must be present, though its value is not passed on. The wait is limited to an
    // hour, and 0 means that none was given.
    if (!pushErrorCode(err->code) || !err->retryable || err->retryAfter < 0 ||
        err->retryAfter > 3600)
      return bad;
    out.Err = Error{err->code, std::chrono::seconds(err->retryAfter), {}};
  }
  // What each status allows: "applied" needs `current` and no code; "conflict" has no code and may
  // lack `current`; "rejected" needs a known code and no `current`. Anything else refuses the
  // answer.
  for (RawResult& res : results) {
    if (!contracts::flakeid::Valid("sop", res.id)) return bad;
    if (res.status == "applied" || res.status == "conflict") {
      if (!res.code.empty()) return bad;
      if (res.status == "applied" && !res.current) return bad;
      PushResult pr{res.id, res.status, {}, std::nullopt};
      if (res.current) {
        auto item = decodeEntryItem(family, *res.current);
        // No exception for ErrUnknownKind here: unlike in a pull, an entry of an unknown kind
        // refuses the whole push answer.
        if (!item) return bad;
        // A favorite goes into Record, another kind into Other; a conflict without `current` sets
        // neither.
        if (auto* f = std::get_if<SyncFavorite>(&*item)) {
          pr.Record = std::move(*f);
        } else {
          pr.Other = std::get<SyncRecord>(std::move(*item));
        }
      }
      out.Results.push_back(std::move(pr));
    } else if (res.status == "rejected") {
      if (!rejectionCode(res.code) || res.current) return bad;
      out.Rejected.push_back({res.id, res.code});
    } else {
      return bad;
    }
  }
  return out;
}

// ---- snapshots ----

base::Result<Manifest> DecodeManifest(std::string_view body, std::string_view family) {
  const base::Error bad = ErrInvalidSnapshot;
  auto doc = parseDocument(body, kMaxDocument);
  if (!doc || !doc->Root().IsObject()) return bad;
  // A null cursor is refused, where a lenient reader would take it as absent.
  for (json::Member m : doc->Root().Members()) {
    // The name is compared without case because the reader folds names too; "NextCursor": null
    // must not slip past.
    if (base::unicode::EqualFold(m.Name(), "nextCursor") && m.Val.IsNull()) return bad;
  }
  int64_t protocol = 0;
  std::string platform, expires;
  std::optional<int64_t> pageCount;
  std::optional<std::string> cursor;
  Manifest m;
  bool pagesSeen = false;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Required("protocolVersion", protocol).Required("platformFamily", platform);
  r.Required("snapshotID", m.SnapshotID).Required("streamEpoch", m.StreamEpoch);
  r.Required("upperSequence", m.Upper).Optional("pageCount", pageCount);
  r.Required("expiresAt", expires).Optional("nextCursor", cursor);
  int64_t total = 0;
  // Tells a missing "pages" from an empty one: an empty array with a pageCount of 0 is accepted, a
  // missing array is not.
  pagesSeen =
      r.OptionalArray("pages", [&](json::Value v, const std::string&) -> base::Result<void> {
        if (static_cast<int64_t>(m.Pages.size()) >= kMaxPages) return bad;
        ManifestPage p;
        std::optional<int64_t> index;
        json::ObjectReader x(v, kLenient);
        x.Optional("page", index).Required("sha256", p.SHA256).Required("bytes", p.Bytes);
        SONAVEL_RETURN_IF_ERROR(x.Finish());
        // Pages must be listed in order as 0, 1, 2 and so on, so that a page's number is its place
        // in m.Pages. CheckPage relies on this when it looks up a page by index.
        if (!index || *index != static_cast<int64_t>(m.Pages.size()) || !validDigest(p.SHA256) ||
            p.Bytes < 1 || p.Bytes > static_cast<int64_t>(kMaxPageBytes))
          return bad;
        // Each size was limited just above and the sum is checked on every step, so the addition
        // cannot overflow.
        total += p.Bytes;
        if (total > kMaxSnapshotBytes) return bad;
        p.Page = *index;
        m.Pages.push_back(std::move(p));
        return base::Ok();
      });
  if (!r.Finish() || protocol != 1 || platform != family || !validSnapshotID(m.SnapshotID) ||
      !parseSeq(m.StreamEpoch, false) || !parseSeq(m.Upper, true) || !pageCount || *pageCount < 0 ||
      *pageCount > kMaxPages || !pagesSeen || *pageCount != static_cast<int64_t>(m.Pages.size()))
    return bad;
  // Checked for its form only; the manifest returned does not carry the expiry.
  if (!base::timeutil::ParseRFC3339(expires)) return bad;
  if (cursor) {
    if (cursor->empty() || cursor->size() > kMaxCursor) return bad;
    m.NextCursor = std::move(*cursor);
  }
  m.PageCount = *pageCount;
  return m;
}

// Checks a page on its own. Whether it belongs to a given snapshot is for CheckPage to say.
base::Result<SnapshotPageData> DecodeSnapshotPage(std::string_view body, std::string_view family) {
  const base::Error bad = ErrInvalidSnapshot;
  // The limit is the largest page size a manifest may declare.
  auto doc = parseDocument(body, kMaxPageBytes);
  if (!doc || !doc->Root().IsObject()) return bad;
  SnapshotPageData out;
  std::optional<int64_t> page;
  std::vector<RawEntry> entries;
  json::ObjectReader r(doc->Root(), kLenient);
  r.Required("snapshotID", out.SnapshotID).Optional("page", page);
  r.Required("upperSequence", out.Upper);
  bool seen =
      r.OptionalArray("entries", [&](json::Value v, const std::string&) -> base::Result<void> {
        if (entries.size() >= kMaxItems || !v.IsObject()) return bad;
        SONAVEL_ASSIGN_OR_RETURN(RawEntry e, readEntry(v, false));
        entries.push_back(std::move(e));
        return base::Ok();
      });
  // `seen` refuses a page without "entries", while an empty array gives a page with no items.
  if (!r.Finish() || !seen || !validSnapshotID(out.SnapshotID) || !page || *page < 0 ||
      !parseSeq(out.Upper, true))
    return bad;
  out.Page = *page;
  for (const RawEntry& e : entries) {
    auto item = decodeEntryItem(family, e);
    if (!item) {
      // The entry is left out and the rest of the page still counts.
      if (base::Is(item.error(), ErrUnknownKind)) continue;
      return bad;
    }
    if (auto* f = std::get_if<SyncFavorite>(&*item)) {
      out.Favorites.push_back(std::move(*f));
    } else {
      SyncRecord rec = std::get<SyncRecord>(std::move(*item));
      if (statsKind(rec.Kind)) return bad;
      out.Records.push_back(std::move(rec));
    }
  }
  return out;
}

base::Result<SnapshotPageData> CheckPage(int64_t index, std::string_view body,
                                         std::string_view family, const Manifest& m) {
  const base::Error bad = ErrInvalidSnapshot;
  // Must come before the lookup: the index is the caller's and may lie outside the manifest.
  if (index < 0 || index >= static_cast<int64_t>(m.Pages.size())) return bad;
  const ManifestPage& mp = m.Pages[static_cast<size_t>(index)];
  // The size is compared before the hash, so a body of the wrong length costs no hashing, and both
  // come before any parsing.
  if (mp.Page != index || static_cast<int64_t>(body.size()) != mp.Bytes ||
      base::crypto::Sha256Hex(body) != mp.SHA256)
    return bad;
  SONAVEL_ASSIGN_OR_RETURN(SnapshotPageData page, DecodeSnapshotPage(body, family));
  // The bytes match the digest, but the page must also name the same snapshot, its own index and
  // the same upper sequence; otherwise pages of different states could be mixed.
  if (page.SnapshotID != m.SnapshotID || page.Page != index || page.Upper != m.Upper) return bad;
  return page;
}

}  // namespace sonavel::accountsync
