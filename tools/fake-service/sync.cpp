/*
 * Keeps each account's sync records in memory and answers push, pull and snapshot requests over
 * them. A push is validated as a whole, then its operations run in order through ApplyFavorite or
 * ApplyKind, which compare the stored version with the client's base version and store changes
 * through Write. Write gives every change the next number of the account's sequence, and pull
 * cursors and conflict checks both rest on that number. The direct setters take the same path
 * without a push body. The state sits behind one mutex, which the public methods take, so the
 * helpers expect it to be held already.
 */
#include "tools/fake-service/sync.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <tuple>

#include "base/crypto/hash.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "contracts/account-sync/checks.h"
#include "contracts/account-sync/podcast.h"
#include "contracts/account-sync/push.h"
#include "contracts/account-sync/records.h"
#include "contracts/flakeid/flakeid.h"
#include "library/orderkeys.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/internal.h"

namespace sonavel::tools::fakeservice {

namespace as = contracts::accountsync;
using internal::CodeError;
using internal::Json;
using testing::Request;
using testing::Response;

namespace {

// Upper bound for the pull page size, and the most entries a snapshot page starts with.
constexpr int kMaxPage = 200;
// Limit in bytes on the serialised text of a snapshot page, reached by dropping entries from its
// end.
constexpr size_t kMaxPageBytes = 262144;

using RecordKey = std::tuple<std::string, std::string, std::string>;  // ns, kind, key

// Takes the whole text or nothing: "12x", "+12", " 12", the empty string and values beyond 64 bits
// give nullopt. "-3" is accepted, so callers check the range themselves.
std::optional<int64_t> ToInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool Family(std::string_view f) { return as::IsPlatformFamily(f); }

// Whether a namespace is visible to a device of `family`.
bool Visible(std::string_view ns, std::string_view family) {
  // For family "x" this admits "shared" and "platform/x" and no other namespace.
  return ns == "shared" || ns == "platform/" + std::string(family);
}

// These kinds are stored and use up sequence numbers, but pull and snapshot leave them out. The
// statsGeneration record is not among them, so devices do see a reset.
bool StatsHidden(std::string_view kind) {
  return kind == "statsSource" || kind == "statsComponent";
}

// An empty name is left out instead of written as "", and NameOf reads the missing member back as
// "".
std::string FavoriteData(std::string_view stationID, std::string_view pos, std::string_view name) {
  auto w = internal::NewWriter();
  w.BeginObject();
  if (!name.empty()) w.Member("customName", name);
  w.Member("positionKey", pos).Member("stationID", stationID).EndObject();
  return internal::Done(w);
}

// The number is written as a JSON string, as are versions and totals, so a reader that holds
// numbers as doubles loses no digits above 2^53.
std::string GenerationData(int64_t g) {
  auto w = internal::NewWriter();
  w.BeginObject().Member("generation", std::to_string(g)).EndObject();
  return internal::Done(w);
}

// Rebuilds the record from the parsed component, so what is stored does not depend on the member
// order or spacing of the payload.
std::string ComponentData(const as::StatsComponent& c) {
  auto w = internal::NewWriter();
  w.BeginObject().Member("generation", std::to_string(c.Generation)).Key("genres").BeginObject();
  for (const auto& [k, v] : c.Genres) w.Member(k, std::to_string(v));
  w.EndObject().Key("stations").BeginObject();
  for (const auto& [k, v] : c.Stations) w.Member(k, std::to_string(v));
  w.EndObject().Member("totalNanos", std::to_string(c.TotalNanos)).EndObject();
  return internal::Done(w);
}

// Epoch 1 and sequence 42 become the text "c1:1:42", which is then encoded. The epoch is carried
// so that a pull can tell a cursor from before BumpEpoch.
std::string Cursor(int64_t epoch, int64_t seq) {
  return internal::B64Url(fmt::format("c1:{}:{}", epoch, seq));
}

// (epoch, sequence) of a cursor this service made.
std::optional<std::pair<int64_t, int64_t>> ReadCursor(std::string_view c) {
  auto text = internal::UnB64Url(c);
  if (!text || !text->starts_with("c1:")) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(3);
  size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto e = ToInt(rest.substr(0, colon));
  auto s = ToInt(rest.substr(colon + 1));
  if (!e || !s || *e < 1 || *s < 0) return std::nullopt;
  return std::pair{*e, *s};
}

// Pull events carry the version under the name "sequence", snapshot entries and push results under
// "version"; it is the same number. The data is already JSON text and goes in raw, and a deleted
// record has no "record" member.
void WriteEntry(base::json::Writer& w, const SyncRecord& r, bool withSequence) {
  w.BeginObject();
  if (withSequence) w.Member("sequence", std::to_string(r.version));
  w.Member("namespace", r.ns).Member("kind", r.kind).Member("key", r.key);
  if (!withSequence) w.Member("version", std::to_string(r.version));
  w.Member("deleted", r.deleted);
  if (!r.deleted && !r.data.empty()) w.Key("record").Raw(r.data);
  w.EndObject();
}

}  // namespace

struct Sync::State {
  // The pages are kept as finished text, so later writes to the account do not alter them and the
  // bytes served are the ones that were hashed.
  struct Snapshot {
    std::string account, family;
    int64_t epoch = 0;
    base::WallTime expiresAt;
    std::vector<std::string> pages;
  };
  // Remembers an answered operation, so that sending it again returns the first result instead of
  // applying it twice.
  struct Done {
    std::string text;    // the operation as it was sent
    std::string result;  // its result object
  };
  struct Account {
    // The last version given out, shared by all kinds and namespaces of the account; 0 means
    // nothing was written yet.
    int64_t seq = 0;
    int64_t epoch = 1;
    int64_t statsGen = 1;
    std::map<RecordKey, SyncRecord> records;
    // WriteFavorite sets an entry together with its record, and deleting a favorite erases it.
    // Lookups use at(), which throws for a missing key, so the two have to change together.
    std::map<std::string, std::string> favPos;  // live favorites: key -> order key
    std::map<std::string, Done> ops;
  };

  int pageSize = kMaxPage;
  std::chrono::seconds snapshotLife{600};
  std::map<std::string, Account, std::less<>> accounts;
  // Keyed by snapshot ID over all accounts, which is why each snapshot names its account and the
  // page request compares it.
  std::map<std::string, Snapshot, std::less<>> snapshots;

  // Creates the account on first use. The reference stays valid while other accounts are added, as
  // map nodes do not move. The const getters search the map themselves, so asking about an unknown
  // account does not create it.
  Account& Acc(std::string_view id) {
    auto it = accounts.find(id);
    if (it == accounts.end()) it = accounts.emplace(std::string(id), Account{}).first;
    return it->second;
  }
};

namespace {

using Account = Sync::State::Account;

// Null means the record was never written. A deleted record is still found, so callers have to
// look at `deleted` as well. The pointer sees later writes to the same key, because Write changes
// the record in place.
const SyncRecord* Get(const Account& a, std::string_view ns, std::string_view kind,
                      std::string_view key) {
  auto it = a.records.find({std::string(ns), std::string(kind), std::string(key)});
  return it == a.records.end() ? nullptr : &it->second;
}

// Creates or overwrites a record without any check; conflicts and validation are the caller's
// part.
SyncRecord& Write(Account& a, std::string ns, std::string kind, std::string key, bool deleted,
                  std::string data) {
  // The map key is built from copies here, before the moves below empty the arguments.
  SyncRecord& r = a.records[{ns, kind, key}];
  r.ns = std::move(ns);
  r.kind = std::move(kind);
  r.key = std::move(key);
  // With seq at 7 the record gets version 8 and seq becomes 8. No two records of an account share
  // a version, so sorting by it gives the order of the last changes.
  r.version = ++a.seq;
  r.deleted = deleted;
  // A deleted record loses its data but keeps its new version, which pull reports and a restore
  // must name as its base.
  r.data = deleted ? "" : std::move(data);
  return r;
}

// ---- favorites ----

// Live favorites in list order (order key, then key).
std::vector<std::string> FavoriteOrder(const Account& a, std::string_view except = "") {
  // Pairs compare by order key first and by record key on a tie, so equal order keys still give a
  // stable order. `except` leaves out the favorite that is about to be placed.
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& [key, pos] : a.favPos) {
    if (key != except) v.emplace_back(pos, key);
  }
  std::sort(v.begin(), v.end());
  std::vector<std::string> out;
  for (auto& [pos, key] : v) out.push_back(key);
  return out;
}

std::string NameOf(const SyncRecord& r) {
  auto m = as::members(r.data);
  if (!m || !m->contains("customName")) return "";
  return as::str(m->at("customName")).value_or("");
}

// Updates the order index and the record in one step. `pos` may refer to the very favPos entry
// being assigned, as it does for a renaming, which leaves the string unchanged.
SyncRecord& WriteFavorite(Account& a, const std::string& key, const std::string& pos,
                          const std::string& name) {
  a.favPos[key] = pos;
  // Keys are "fav:" plus the station ID, so dropping four characters leaves the ID. A key shorter
  // than that would make substr throw.
  return Write(a, "shared", "favorite", key, false, FavoriteData(key.substr(4), pos, name));
}

// Gives every live favorite an evenly spread order key, `order` being the
// wanted order; those whose key changes get a new version. `placed` (in
// `order`) is written in any case, with `name`.
SyncRecord& Respread(Account& a, const std::vector<std::string>& order, const std::string& placed,
                     const std::string& name) {
  std::vector<std::string> keys = library::spreadKeys(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    // Tested before the position lookup below, because a favorite being created or restored has no
    // favPos entry yet and at() would throw.
    if (order[i] == placed) {
      WriteFavorite(a, placed, keys[i], name);
      continue;
    }
    // Rewriting an unchanged favorite would raise its version and turn a client's pending edit of
    // it into a conflict.
    if (a.favPos.at(order[i]) == keys[i]) continue;
    WriteFavorite(a, order[i], keys[i], NameOf(*Get(a, "shared", "favorite", order[i])));
  }
  return a.records.at({"shared", "favorite", placed});
}

// Places `key` (live or about to be) after the last live favorite.
SyncRecord& Append(Account& a, const std::string& key, const std::string& name) {
  // The favorite itself is left out, so its own old place cannot count as the last one.
  std::vector<std::string> order = FavoriteOrder(a, key);
  std::string last = order.empty() ? "" : a.favPos.at(order.back());
  // For the first favorite `last` is empty. When the plan asks for a respread, no single new key
  // is used and the whole list is renumbered with `key` at its end.
  library::Placement p = library::PlanAppend(last);
  if (!p.respread) return WriteFavorite(a, key, p.key, name);
  order.push_back(key);
  return Respread(a, order, key, name);
}

// ---- results ----

std::string Result(std::string_view opID, std::string_view status, const SyncRecord* current,
                   std::string_view code = "") {
  auto w = internal::NewWriter();
  w.BeginObject().Member("operationID", opID).Member("status", status);
  if (!code.empty()) w.Member("code", code);
  if (current) {
    w.Key("current");
    WriteEntry(w, *current, false);
  }
  w.EndObject();
  return internal::Done(w);
}

std::string Applied(std::string_view id, const SyncRecord& r) { return Result(id, "applied", &r); }
std::string Conflict(std::string_view id, const SyncRecord* r) { return Result(id, "conflict", r); }
std::string Rejected(std::string_view id, std::string_view code) {
  return Result(id, "rejected", nullptr, code);
}

struct Op {
  std::string id, type, ns, kind, key, payload;
  // Empty when the member is missing, not a string or not a whole number. An empty value compares
  // unequal to every version, so a required base that is absent ends as a conflict.
  std::optional<int64_t> base;
};

// Missing or non-string members become empty strings. The payload stays raw JSON, since each kind
// parses it in its own way.
Op ReadOp(const base::json::Value& v) {
  Op op;
  auto text = [&](std::string_view name) {
    auto m = v.Find(name);
    return m && m->IsString() ? std::string(m->String()) : std::string();
  };
  op.id = text("operationID");
  op.type = text("type");
  op.ns = text("namespace");
  op.kind = text("kind");
  op.key = text("key");
  if (auto p = v.Find("payload")) op.payload = std::string(p->Raw());
  if (auto b = v.Find("baseVersion"); b && b->IsString()) op.base = ToInt(b->String());
  return op;
}

// Tells three states apart: never written (null), deleted, and live. A create needs the first, a
// restore the second, and delete, patch and move the third.
std::string ApplyFavorite(Account& a, const Op& op) {
  const SyncRecord* cur = Get(a, "shared", "favorite", op.key);
  const bool live = cur && !cur->deleted;
  auto payload = as::members(op.payload).value_or(as::Members{});
  auto nameOf = [&](std::string_view member) -> std::string {
    auto it = payload.find(member);
    if (it == payload.end()) return "";
    return as::str(it->second).value_or("");  // null: no name
  };
  if (op.type == "create") {
    // A deleted favorite also blocks a create; the client gets the deleted record back and can
    // restore it by its version.
    if (cur) return Conflict(op.id, cur);
    return Applied(op.id, Append(a, op.key, nameOf("customName")));
  }
  if (op.type == "restore") {
    if (!cur) return Conflict(op.id, nullptr);
    // If the deletion got version 9, only a restore with base 9 goes through; it shows that the
    // client knows of that deletion.
    if (live || cur->version != op.base) return Conflict(op.id, cur);
    return Applied(op.id, Append(a, op.key, nameOf("customName")));
  }
  if (op.type == "delete") {
    if (!live || cur->version != op.base) return Conflict(op.id, cur);
    // The old position is forgotten, so a later restore puts the favorite at the end of the list.
    a.favPos.erase(op.key);
    return Applied(op.id, Write(a, "shared", "favorite", op.key, true, ""));
  }
  if (op.type == "patch") {
    if (!live || cur->version != op.base) return Conflict(op.id, cur);
    // Only the name can change here, and the position is kept. A null or missing customName gives
    // an empty name, which clears the stored one.
    auto values = as::members(payload["values"]).value_or(as::Members{});
    std::string name = as::str(values["customName"]).value_or("");
    return Applied(op.id, WriteFavorite(a, op.key, a.favPos.at(op.key), name));
  }
  if (op.type == "move") {
    // A move does not compare the base version, so a renaming in between does not block it. It
    // conflicts only when the favorite is not live or its neighbours no longer fit.
    if (!live) return Conflict(op.id, cur);
    std::string after = as::str(payload["after"]).value_or("");
    std::string before = as::str(payload["before"]).value_or("");
    // An empty key means an open end and gives "". A key that is no live favorite gives nullopt,
    // so a neighbour deleted meanwhile leads to a conflict rather than a guessed place.
    auto posOf = [&](const std::string& k) -> std::optional<std::string> {
      if (k.empty()) return std::string();
      auto it = a.favPos.find(k);
      if (it == a.favPos.end()) return std::nullopt;
      return it->second;
    };
    auto lo = posOf(after), hi = posOf(before);
    // With both neighbours given they must still stand in that order: `after` at "m" and `before`
    // at "f" conflicts, because no key lies between them. Equal keys conflict too.
    if (!lo || !hi || (!lo->empty() && !hi->empty() && *lo >= *hi)) return Conflict(op.id, cur);
    const std::string name = NameOf(*cur);
    library::Placement p = library::PlanBetween(*lo, *hi);
    if (!p.respread) return Applied(op.id, WriteFavorite(a, op.key, p.key, name));
    // Taken without the moved favorite, so inserting it below does not list it twice.
    std::vector<std::string> order = FavoriteOrder(a, op.key);
    auto at = !after.empty()    ? std::find(order.begin(), order.end(), after) + 1
              : !before.empty() ? std::find(order.begin(), order.end(), before)
                                : order.end();
    order.insert(at, op.key);
    return Applied(op.id, Respread(a, order, op.key, name));
  }
  return Rejected(op.id, "invalid_operation");
}

// Returns the record for the current generation and writes it only when the stored one is missing
// or differs. Repeated conflicts therefore use up no versions, though the first call for an
// account does write generation 1.
SyncRecord& GenerationRecord(Account& a) {
  if (const SyncRecord* r = Get(a, "shared", "statsGeneration", "generation")) {
    auto m = as::members(r->data);
    if (m && m->contains("generation") && as::generation(m->at("generation")) == a.statsGen) {
      return a.records.at({"shared", "statsGeneration", "generation"});
    }
  }
  return Write(a, "shared", "statsGeneration", "generation", false, GenerationData(a.statsGen));
}

std::string ApplyStats(Account& a, const Op& op) {
  auto p = as::members(op.payload).value_or(as::Members{});
  auto gen = p.contains("generation") ? as::generation(p.at("generation")) : std::nullopt;
  if (op.kind == "statsGeneration") {
    // A reset must name the generation it ends. If two devices both send 1, the first moves the
    // account to 2 and the second conflicts and is shown 2, so the statistics are reset once.
    if (gen != a.statsGen) return Conflict(op.id, &GenerationRecord(a));
    // Raised before GenerationRecord runs, which then finds the stored number outdated and writes
    // the new one.
    ++a.statsGen;
    return Applied(op.id, GenerationRecord(a));
  }
  // A missing or unreadable generation is nullopt and also differs, so `gen` holds a value from
  // here on.
  if (gen != a.statsGen) return Conflict(op.id, &GenerationRecord(a));
  if (op.kind == "statsSource") {
    // The first write of a source stands. Sending it again answers "applied" with the stored
    // record and gives no new version.
    if (const SyncRecord* cur = Get(a, "shared", "statsSource", op.key))
      return Applied(op.id, *cur);
    auto w = internal::NewWriter();
    w.BeginObject().Member("generation", std::to_string(*gen));
    if (auto o = p.find("originID"); o != p.end())
      w.Member("originID", as::str(o->second).value_or(""));
    w.EndObject();
    return Applied(op.id, Write(a, "shared", "statsSource", op.key, false, internal::Done(w)));
  }
  // statsComponent
  auto c = as::parseComponent(op.key, op.payload);
  // A component counts only if its source is already stored with the same generation, so within a
  // push the source has to come first.
  const SyncRecord* src = c ? Get(a, "shared", "statsSource", c->SourceID) : nullptr;
  if (!c || !src) return Rejected(op.id, "invalid_operation");
  auto srcData = as::members(src->data).value_or(as::Members{});
  if (as::generation(srcData["generation"]) != c->Generation) {
    return Rejected(op.id, "invalid_operation");
  }
  if (const SyncRecord* cur = Get(a, "shared", "statsComponent", op.key)) {
    auto m = as::members(cur->data).value_or(as::Members{});
    auto stored = as::nanos(m["totalNanos"]);
    // Totals do not go down: with 500 stored, a late 400 is answered with the stored record. An
    // equal or larger total replaces the whole component.
    if (stored && *stored > c->TotalNanos) return Applied(op.id, *cur);
  }
  return Applied(op.id, Write(a, "shared", "statsComponent", op.key, false, ComponentData(*c)));
}

// The merged data of a patch on a live record: the patched members replace
// the stored ones (null clears an optional one), then the whole is
// normalised again.
std::optional<std::string> Patched(const SyncRecord& cur, const Op& op, std::string_view family) {
  auto stored = as::members(cur.data);
  auto payload = as::members(op.payload);
  if (!stored || !payload || !payload->contains("values")) return std::nullopt;
  auto values = as::members(payload->at("values"));
  if (!values) return std::nullopt;
  as::Members merged = *stored;
  for (const auto& [name, raw] : *values) {
    // For a preference, null is kept as a value and handed to the normaliser instead of removing
    // the member.
    if (as::trimJSONSpace(raw) == "null" && op.kind != "preference") {
      merged.erase(name);
    } else {
      merged[name] = raw;
    }
  }
  // The text starts with "{", so a size above 1 means a member was already added and a comma is
  // due. The values are raw JSON and need no quoting.
  std::string text = "{";
  for (const auto& [name, raw] : merged) {
    if (text.size() > 1) text += ",";
    text += base::json::Quote(name, base::json::Escaping::kStandard) + ":" + raw;
  }
  text += "}";
  auto n = as::NormalizeRecordData(op.kind, family, op.key, text);
  if (!n) return std::nullopt;
  return *n;
}

std::string Text(const as::Members& m, std::string_view name) {
  auto it = m.find(name);
  return it == m.end() ? "" : as::str(it->second).value_or("");
}

// Episode states and show speeds patch without a base version: the newer
// time stamps win, as the apps merge them.
std::optional<std::string> Merged(const SyncRecord& cur, const Op& op, std::string_view family) {
  auto stored = as::members(cur.data);
  auto payload = as::members(op.payload);
  if (!stored || !payload || !payload->contains("values")) return std::nullopt;
  auto values = as::members(payload->at("values"));
  if (!values) return std::nullopt;
  std::string json;
  if (op.kind == "podcastEpisodeState") {
    // Sets only the members that are present and leaves the other fields of `s` as they were.
    auto read = [](const as::Members& m, as::EpisodeState& s) {
      if (m.contains("showKey")) s.ShowKey = Text(m, "showKey");
      if (m.contains("positionMs")) s.PositionMs = Text(m, "positionMs");
      if (m.contains("positionAt")) s.PositionAt = Text(m, "positionAt");
      if (m.contains("played")) s.Played = as::trimJSONSpace(m.at("played")) == "true";
      if (m.contains("playedAt")) s.PlayedAt = Text(m, "playedAt");
    };
    as::EpisodeState current, next;
    read(*stored, current);
    // Starting from the stored state means that a patch with only "played" carries the stored
    // position into the merge instead of an empty one.
    next = current;
    read(*values, next);
    json = as::EpisodeStateJSON(as::MergeEpisodeState(current, next));
  } else {
    as::ShowSpeed current{Text(*stored, "speed"), Text(*stored, "speedAt")};
    as::ShowSpeed next{Text(*values, "speed"), Text(*values, "speedAt")};
    json = as::ShowSpeedJSON(as::MergeShowSpeed(current, next));
  }
  // The merged text takes the same normal form as stored data, which lets ApplyKind compare the
  // two as plain strings.
  auto n = as::NormalizeRecordData(op.kind, family, op.key, json);
  if (!n) return std::nullopt;
  return *n;
}

// Handles every kind except favorites, which DoPush sends to ApplyFavorite for their order keys.
std::string ApplyKind(Account& a, const Op& op, std::string_view family, bool podcastSync) {
  // Checked before anything is read or written, so with the feature off a podcast operation has no
  // effect beyond its remembered result.
  if (as::IsPodcastKind(op.kind) && !podcastSync) return Rejected(op.id, "kind_disabled");
  if (op.kind.starts_with("stats")) return ApplyStats(a, op);
  const SyncRecord* cur = Get(a, op.ns, op.kind, op.key);
  const bool live = cur && !cur->deleted;
  if (op.type == "create" || op.type == "restore") {
    if (op.type == "create" && cur) return Conflict(op.id, cur);
    if (op.type == "restore" && !cur) return Conflict(op.id, nullptr);
    if (op.type == "restore" && (live || cur->version != op.base)) return Conflict(op.id, cur);
    auto data = as::NormalizeRecordData(op.kind, family, op.key, op.payload);
    if (!data) return Rejected(op.id, "invalid_operation");
    return Applied(op.id, Write(a, op.ns, op.kind, op.key, false, *data));
  }
  if (op.type == "delete") {
    if (!live || cur->version != op.base) return Conflict(op.id, cur);
    return Applied(op.id, Write(a, op.ns, op.kind, op.key, true, ""));
  }
  if (op.type == "patch") {
    const bool merge = op.kind == "podcastEpisodeState" || op.kind == "podcastShowSpeed";
    // The merging kinds skip the version check, because their time stamps settle which side wins.
    // They still need a live record.
    if (!live || (!merge && cur->version != op.base)) return Conflict(op.id, cur);
    auto data = merge ? Merged(*cur, op, family) : Patched(*cur, op, family);
    if (!data) return Rejected(op.id, "invalid_operation");
    // A patch that changes nothing keeps the old version, so other devices are sent no event and
    // their base versions stay good.
    if (*data == cur->data) return Applied(op.id, *cur);
    return Applied(op.id, Write(a, op.ns, op.kind, op.key, false, *data));
  }
  return Rejected(op.id, "invalid_operation");
}

// Whether a refused body failed in its envelope (as opposed to in one of
// its operations): the strict pass, the members and their forms.
bool EnvelopeValid(std::string_view body) {
  if (body.empty() || body.size() > as::kMaxPushBytes || !base::utf8::Valid(body) ||
      !as::validSurrogates(body)) {
    return false;
  }
  base::json::ParseOptions o;
  o.maxBytes = as::kMaxPushBytes;
  o.maxDepth = 64;
  // A value takes at least one byte, so with the byte limit as value limit the size check is the
  // one that binds.
  o.maxValues = as::kMaxPushBytes;
  o.duplicates = base::json::Duplicates::kRefuseFolded;
  if (!base::json::Validate(body, o)) return false;
  auto env = as::object(
      body, {"protocolVersion", "platformFamily", "operations", "streamEpoch", "analyticsConsent"});
  if (!env || !env->contains("protocolVersion") || !env->contains("platformFamily") ||
      !env->contains("operations") || env->at("protocolVersion") != "1") {
    return false;
  }
  if (auto e = env->find("streamEpoch"); e != env->end()) {
    auto v = as::str(e->second);
    if (!v || !as::positiveVersion(*v)) return false;
  }
  if (auto c = env->find("analyticsConsent"); c != env->end()) {
    if (c->second != "true" && c->second != "false") return false;
  }
  auto family = as::str(env->at("platformFamily"));
  auto ops = as::array(env->at("operations"));
  return family && Family(*family) && ops && !ops->empty() && ops->size() <= as::kMaxOperations;
}

// Joins the response parts into one body, for callers that push without going through HTTP.
PushAnswer Answer(const Response& r) {
  std::string body;
  for (const auto& p : r.parts) body += p.data;
  return {r.status, body};
}

Response DoPush(Account& a, std::string_view body, bool podcastSync) {
  // The size is checked before any parsing, and an oversized body gets its own status, 413.
  if (body.size() > as::kMaxPushBytes) return CodeError(413, "payload_too_large");
  if (auto v = as::ValidatePush(body); !v) {
    auto w = internal::NewWriter();
    w.BeginObject();
    // Only this error type carries the ID of the operation at fault; other refusals are sorted by
    // EnvelopeValid.
    if (const auto* op = base::As<as::OperationError>(v.error())) {
      w.Member("code", "invalid_operation").Member("operationID", op->OperationID);
    } else {
      w.Member("code", EnvelopeValid(body) ? "invalid_operation" : "bad_request");
    }
    w.EndObject();
    return Json(400, internal::Done(w));
  }
  auto doc =
      base::json::Parse(body, {.maxBytes = as::kMaxPushBytes, .maxValues = as::kMaxPushBytes});
  if (!doc) return CodeError(400, "bad_request");
  const base::json::Value root = doc->Root();
  // Compared before the first operation runs, so a 409 leaves the account unchanged. A push
  // without streamEpoch is not checked against the epoch.
  if (auto e = root.Find("streamEpoch"); e && ToInt(e->String()) != a.epoch) {
    return CodeError(409, "resync_required");
  }
  // The unchecked lookups here and below rely on ValidatePush having accepted the body.
  const std::string family(root.Find("platformFamily")->String());
  auto w = internal::NewWriter();
  w.BeginObject()
      .Member("protocolVersion", 1)
      .Member("platformFamily", family)
      .Member("streamEpoch", std::to_string(a.epoch))
      .Member("incomplete", false)
      .Key("results")
      .BeginArray();
  // Operations run one after another and each sees the effects of those before it. A conflict or
  // rejection goes into the results and undoes nothing.
  for (const base::json::Value& v : root.Find("operations")->Elements()) {
    Op op = ReadOp(v);
    std::string text(as::trimJSONSpace(v.Raw()));
    std::string result;
    // The same ID with the same text returns the stored result, even if the record has changed
    // since. Conflicts and rejections are remembered too, so a corrected retry needs a new ID.
    // Only outer space is trimmed, so a different member order counts as a different operation.
    if (auto seen = a.ops.find(op.id); seen != a.ops.end()) {
      result =
          seen->second.text == text ? seen->second.result : Rejected(op.id, "operation_id_reused");
    } else {
      result = op.kind == "favorite" ? ApplyFavorite(a, op) : ApplyKind(a, op, family, podcastSync);
      a.ops[op.id] = {text, result};
    }
    w.Raw(result);
  }
  w.EndArray().EndObject();
  return Json(200, internal::Done(w));
}

}  // namespace

Sync::Sync(base::Clock& clock, Accounts& accounts)
    : clock_(clock), accounts_(accounts), s_(std::make_unique<State>()) {}
// Defined here, where State is complete, as unique_ptr needs that to delete it.
Sync::~Sync() = default;

void Sync::SetPageSize(int n) {
  std::scoped_lock l(mu_);
  // 0 becomes 1 and 500 becomes 200. At least one event per page is needed, because a pull with
  // more to send takes its cursor from the last event kept.
  s_->pageSize = std::clamp(n, 1, kMaxPage);
}

void Sync::SetSnapshotLifetime(std::chrono::seconds d) {
  std::scoped_lock l(mu_);
  // Applies to snapshots made from now on; existing ones keep the expiry they were given.
  s_->snapshotLife = d;
}

PushAnswer Sync::Push(std::string_view accountID, std::string_view body) {
  // The features are read before mu_ is taken, as in Handle, so this lock is not held during the
  // call into Accounts.
  const bool podcastSync = accounts_.GetFeatures().podcastSync;
  std::scoped_lock l(mu_);
  return Answer(DoPush(s_->Acc(accountID), body, podcastSync));
}

base::Result<int64_t> Sync::PutFavorite(std::string_view accountID, std::string_view stationID,
                                        std::string_view customName) {
  if (!contracts::flakeid::Valid("st", stationID) && !contracts::flakeid::Valid("cs", stationID)) {
    return base::Errorf("fakeservice: {} is no station ID", base::Q(stationID));
  }
  // The check takes a raw JSON value, hence the quoting. An empty name means none and skips it.
  if (!customName.empty() &&
      !as::validName(base::json::Quote(customName, base::json::Escaping::kStandard))) {
    return base::Errorf("fakeservice: {} is no favorite name", base::Q(customName));
  }
  std::scoped_lock l(mu_);
  Account& a = s_->Acc(accountID);
  const std::string key = "fav:" + std::string(stationID);
  const SyncRecord* cur = Get(a, "shared", "favorite", key);
  if (cur && !cur->deleted) {
    // Setting the same name again returns the existing version and writes nothing.
    if (NameOf(*cur) == customName) return cur->version;
    return WriteFavorite(a, key, a.favPos.at(key), std::string(customName)).version;
  }
  // Reached for a new favorite and for a deleted one; the latter comes back at the end of the list
  // with no base version asked for.
  return Append(a, key, std::string(customName)).version;
}

base::Result<int64_t> Sync::PutRecord(std::string_view accountID, std::string_view kind,
                                      std::string_view key, std::string_view dataJSON,
                                      std::string_view family) {
  // Validated before the account is looked up, so refused data neither changes nor creates one.
  auto data = as::NormalizeRecordData(kind, family, key, dataJSON);
  if (!data) {
    return base::Errorf("fakeservice: the contract refuses this {} record {}", kind, base::Q(key));
  }
  std::scoped_lock l(mu_);
  Account& a = s_->Acc(accountID);
  // Unlike a pushed create, this overwrites a live or deleted record and gives a new version even
  // for equal data.
  return Write(a, as::NamespaceOf(kind, family), std::string(kind), std::string(key), false, *data)
      .version;
}

base::Result<int64_t> Sync::DeleteRecord(std::string_view accountID, std::string_view kind,
                                         std::string_view key, std::string_view family) {
  std::scoped_lock l(mu_);
  Account& a = s_->Acc(accountID);
  const std::string ns = kind == "favorite" ? "shared" : as::NamespaceOf(kind, family);
  const SyncRecord* cur = Get(a, ns, kind, key);
  if (!cur || cur->deleted)
    return base::Errorf("fakeservice: no live {} record {}", kind, base::Q(key));
  a.favPos.erase(std::string(key));
  return Write(a, ns, std::string(kind), std::string(key), true, "").version;
}

// Records and their versions stay as they are. Older cursors and pushes naming the old epoch then
// get 409, and older snapshots 410.
int64_t Sync::BumpEpoch(std::string_view accountID) {
  std::scoped_lock l(mu_);
  return ++s_->Acc(accountID).epoch;
}

// Has the effect of a pushed statsGeneration operation, but needs no matching generation.
int64_t Sync::ResetStatistics(std::string_view accountID) {
  std::scoped_lock l(mu_);
  Account& a = s_->Acc(accountID);
  ++a.statsGen;
  GenerationRecord(a);
  return a.statsGen;
}

// Returns copies, which stay usable after the lock is released. Deleted records and the statistics
// kinds hidden from pull are included.
std::vector<SyncRecord> Sync::Records(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  std::vector<SyncRecord> out;
  auto it = s_->accounts.find(accountID);
  if (it == s_->accounts.end()) return out;
  for (const auto& [k, r] : it->second.records) out.push_back(r);
  std::sort(out.begin(), out.end(),
            [](const auto& x, const auto& y) { return x.version < y.version; });
  return out;
}

std::optional<SyncRecord> Sync::Find(std::string_view accountID, std::string_view kind,
                                     std::string_view key) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(accountID);
  if (it == s_->accounts.end()) return std::nullopt;
  // The namespace is not compared. If a key exists in several, the first in map order is returned,
  // so "platform/..." comes before "shared". A deleted record can be returned too.
  for (const auto& [k, r] : it->second.records) {
    if (r.kind == kind && r.key == key) return r;
  }
  return std::nullopt;
}

int64_t Sync::Sequence(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(accountID);
  return it == s_->accounts.end() ? 0 : it->second.seq;
}

int64_t Sync::Epoch(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(accountID);
  // An unknown account reports 1, the value a new Account starts with.
  return it == s_->accounts.end() ? 1 : it->second.epoch;
}

int64_t Sync::StatsGeneration(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  auto it = s_->accounts.find(accountID);
  return it == s_->accounts.end() ? 1 : it->second.statsGen;
}

void Sync::DropAccount(const std::string& accountID) {
  std::scoped_lock l(mu_);
  s_->accounts.erase(accountID);
  // Snapshots lie outside the account and have to go separately. An account made again under the
  // same ID starts at epoch 1, and an old snapshot of epoch 1 would match it.
  std::erase_if(s_->snapshots, [&](const auto& kv) { return kv.second.account == accountID; });
}

// Authenticates first, then holds the lock until the answer is built, so the sequence, cursor and
// entries in one answer belong to the same state.
Response Sync::Handle(std::string_view endpoint, const Request& req) {
  auto who = accounts_.Authenticate(internal::BearerOf(req));
  if (!who) return CodeError(401, "unauthorized");
  const bool podcastSync = accounts_.GetFeatures().podcastSync;
  std::scoped_lock l(mu_);
  State& s = *s_;
  Account& a = s.Acc(who->accountID);
  const auto now = clock_.Now();

  if (endpoint == "sync.push") return DoPush(a, req.body, podcastSync);

  if (endpoint == "sync.pull") {
    auto q = internal::ParseQuery(req.query);
    const std::string family = q["platformFamily"];
    if (!Family(family) || q["protocolVersion"] != "1") return CodeError(400, "bad_request");
    // Without a cursor the pull starts at 0, which is below the first version and so covers all
    // visible records.
    int64_t after = 0;
    if (auto c = q.find("cursor"); c != q.end()) {
      auto cur = ReadCursor(c->second);
      if (!cur) return CodeError(400, "bad_request");
      if (cur->first != a.epoch) return CodeError(409, "resync_required");
      after = cur->second;
    }
    std::vector<const SyncRecord*> events;
    for (const auto& [k, r] : a.records) {
      // Each record appears at most once, with its latest version; earlier states are not kept.
      if (r.version > after && !StatsHidden(r.kind) && Visible(r.ns, family)) events.push_back(&r);
    }
    std::sort(events.begin(), events.end(),
              [](const auto* x, const auto* y) { return x->version < y->version; });
    const bool more = events.size() > static_cast<size_t>(s.pageSize);
    if (more) events.resize(s.pageSize);
    auto w = internal::NewWriter();
    // While more remains, the cursor stops at the last event sent; otherwise it jumps to the
    // account's sequence and so passes hidden records. With page size 2, visible versions 3, 5, 9
    // and sequence 10, the first pull returns 3 and 5 with cursor 5, the second returns 9 with
    // cursor 10.
    w.BeginObject()
        .Member("protocolVersion", 1)
        .Member("platformFamily", family)
        .Member("streamEpoch", std::to_string(a.epoch))
        .Member("upperSequence", std::to_string(a.seq))
        .Member("nextCursor", Cursor(a.epoch, more ? events.back()->version : a.seq))
        .Member("hasMore", more)
        .Key("events")
        .BeginArray();
    for (const SyncRecord* r : events) WriteEntry(w, *r, true);
    w.EndArray().EndObject();
    return Json(200, internal::Done(w));
  }

  if (endpoint == "sync.snapshot") {
    auto doc = internal::ParseBody(req.body, 4096);
    // Exactly two members, both looked up below, so an unknown extra member is refused.
    if (!doc || !doc->Root().IsObject() || doc->Root().Size() != 2)
      return CodeError(400, "bad_request");
    auto pv = doc->Root().Find("protocolVersion");
    auto fam = doc->Root().Find("platformFamily");
    // The raw text must be 1; a quoted "1" or 1.0 is refused.
    if (!pv || pv->Raw() != "1" || !fam || !fam->IsString() || !Family(fam->String())) {
      return CodeError(400, "bad_request");
    }
    State::Snapshot snap;
    snap.account = who->accountID;
    snap.family = std::string(fam->String());
    snap.epoch = a.epoch;
    // The clock is rounded down first: at 12:00:00.7 a life of 600 seconds ends at 12:10:00,
    // slightly early rather than late.
    snap.expiresAt = std::chrono::floor<std::chrono::seconds>(now) + s.snapshotLife;
    const std::string id = internal::RandomToken(16);
    std::vector<const SyncRecord*> entries;
    for (const auto& [k, r] : a.records) {
      if (!StatsHidden(r.kind) && Visible(r.ns, snap.family)) entries.push_back(&r);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto* x, const auto* y) { return x->version < y->version; });
    const std::string upper = std::to_string(a.seq);
    // Takes its page number from the count of finished pages, so each page must be stored before
    // the next one is built.
    auto page = [&](size_t from, size_t to) {
      auto pw = internal::NewWriter();
      pw.BeginObject()
          .Member("snapshotID", id)
          .Member("page", static_cast<int64_t>(snap.pages.size()))
          .Member("upperSequence", upper)
          .Key("entries")
          .BeginArray();
      for (size_t i = from; i < to; ++i) WriteEntry(pw, *entries[i], false);
      pw.EndArray().EndObject();
      return internal::Done(pw);
    };
    // Greedy pages: as many entries as fit both limits.
    for (size_t from = 0; from < entries.size();) {
      // Begins with up to 200 entries and drops the last one until the text fits the byte limit. A
      // single entry is kept even when it is too large, so every round moves forward. With no
      // entries there are no pages.
      size_t to = std::min(entries.size(), from + kMaxPage);
      std::string text = page(from, to);
      while (text.size() > kMaxPageBytes && to > from + 1) text = page(from, --to);
      snap.pages.push_back(std::move(text));
      from = to;
    }
    auto w = internal::NewWriter();
    w.BeginObject()
        .Member("protocolVersion", 1)
        .Member("platformFamily", snap.family)
        .Member("snapshotID", id)
        .Member("streamEpoch", std::to_string(a.epoch))
        .Member("upperSequence", upper)
        .Member("pageCount", static_cast<int64_t>(snap.pages.size()))
        .Key("pages")
        .BeginArray();
    for (size_t i = 0; i < snap.pages.size(); ++i) {
      w.BeginObject()
          .Member("page", static_cast<int64_t>(i))
          .Member("sha256", base::crypto::Sha256Hex(snap.pages[i]))
          .Member("bytes", static_cast<int64_t>(snap.pages[i].size()))
          .EndObject();
    }
    // The cursor is the sequence at the time of the snapshot, so a pull from it brings just the
    // changes made afterwards.
    w.EndArray()
        .Member("expiresAt", internal::Rfc3339(snap.expiresAt))
        .Member("nextCursor", Cursor(a.epoch, a.seq))
        .EndObject();
    // Moved only now, because the answer above still reads the pages and the expiry.
    s.snapshots[id] = std::move(snap);
    return Json(200, internal::Done(w));
  }

  if (endpoint == "sync.snapshotPage") {
    auto seg = internal::Segments(req.path, "/v1/account/sync/snapshots/");
    auto it = seg.size() == 3 ? s.snapshots.find(seg[0]) : s.snapshots.end();
    // A snapshot of another account gets the same answer as an unknown ID.
    if (it == s.snapshots.end() || it->second.account != who->accountID) {
      return CodeError(404, "not_found");
    }
    const State::Snapshot& snap = it->second;
    // The snapshot is already gone at the exact moment of expiry, and a new epoch ends it early.
    if (now >= snap.expiresAt || snap.epoch != a.epoch) return CodeError(410, "snapshot_expired");
    auto q = internal::ParseQuery(req.query);
    if (q["platformFamily"] != snap.family) return CodeError(400, "bad_request");
    auto n = ToInt(seg[2]);
    // Turning the number back into text refuses other spellings of a page, such as "01" or "-0".
    if (!n || *n < 0 || *n >= static_cast<int64_t>(snap.pages.size()) ||
        std::to_string(*n) != seg[2]) {
      return CodeError(404, "not_found");
    }
    return Json(200, snap.pages[*n]);
  }
  return CodeError(404, "not_found");
}

}  // namespace sonavel::tools::fakeservice
