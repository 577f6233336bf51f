/*
 * Turns the Discover state into JSON and back, and keeps it in one file. Loading runs from the
 * file through decodeState to a check of the install identifier, and a failure on that path ends
 * in a fresh state instead of an error. Saving encodes the whole state first and then replaces the
 * file in one step. recordShown and trimMeta work in memory only; their results reach the disk
 * with the next saveState.
 */
#include "discoverfeed/state.h"

#include <algorithm>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/json/decode.h"
#include "base/json/write.h"
#include "discoverfeed/lenient.h"

namespace sonavel::discoverfeed {

namespace json = base::json;

namespace {

constexpr std::string_view kFileName = "discover.json";
// More than any state this component writes (30 days, 500 shows, one feed
// of at most 1 MiB); a larger file counts as unreadable.
constexpr size_t kMaxFile = 16 << 20;

// An empty list writes no key at all. Reading back then leaves the vector empty, so nothing is
// lost.
void writeList(json::Writer& w, std::string_view name, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.Key(name).BeginArray();
  for (const std::string& s : list) w.Value(s);
  w.EndArray();
}

base::Result<void> readShownDay(json::Value v, const std::string& path, dc::ShownDay& d) {
  json::ObjectReader r(v, lenientRead(), path);
  r.Optional("day", d.Day);
  readStringList(r, "shelves", d.Shelves);
  readStringList(r, "items", d.Items);
  readStringList(r, "played", d.Played);
  return r.Finish();
}

// Leaves `out` empty when "feed" is absent or null.
base::Result<void> readStored(json::ObjectReader& r, std::optional<StoredFeed>& out) {
  std::optional<json::Value> v = r.Find("feed");
  if (!v || v->IsNull()) return base::Ok();
  if (!v->IsObject()) {
    // The mismatch is handed to the outer reader and Ok returned; decodeState then meets it at its
    // own Finish().
    r.Fail("feed", json::internal::WrongType("object", *v));
    return base::Ok();
  }
  StoredFeed sf;
  json::ObjectReader fr(*v, lenientRead(), "feed");
  fr.Optional("key", sf.Key);
  std::optional<json::Value> inner = fr.Find("feed");
  // Checked before the nested feed is decoded, so a bad "key" is the error that gets reported.
  SONAVEL_RETURN_IF_ERROR(fr.Finish());
  if (inner && !inner->IsNull()) {
    // The stored feed is the wire form: the answer reader reads it.
    SONAVEL_ASSIGN_OR_RETURN(sf.Feed, decodeFeed(inner->Raw()));
  }
  out = std::move(sf);
  return base::Ok();
}

}  // namespace

// Returns "" when the random source fails. loadState passes that on; if such a state is saved, the
// next load finds a length other than 32 and draws again.
std::string newInstallID() {
  auto bytes = base::crypto::RandomBytes(16);
  if (!bytes) return "";
  return base::HexEncode(*bytes);
}

// Changes the caller's map, unlike encodeState, which only skips the same entries while writing.
// The map is sorted, so begin() is the smallest key.
void trimMeta(std::map<std::string, ShowMeta>& meta) {
  while (meta.size() > kMaxShowMeta) meta.erase(meta.begin());
}

base::Result<std::string> encodeState(const State& st) {
  json::Writer w(json::Escaping::kHtmlSafe);
  w.BeginObject().Member("installID", st.InstallID);
  if (!st.Shown.empty()) {
    w.Key("shown").BeginArray();
    for (const dc::ShownDay& d : st.Shown) {
      w.BeginObject().Member("day", d.Day);
      writeList(w, "shelves", d.Shelves);
      writeList(w, "items", d.Items);
      writeList(w, "played", d.Played);
      w.EndObject();
    }
    w.EndArray();
  }
  if (!st.Meta.empty()) {
    w.Key("showMeta").BeginObject();
    // Only the greatest keys are written; the map is in ascending order.
    auto it = st.Meta.begin();
    // With 501 entries this skips one, the smallest key. The size check comes first because the
    // subtraction is unsigned and would wrap for a smaller map.
    if (st.Meta.size() > kMaxShowMeta) std::advance(it, st.Meta.size() - kMaxShowMeta);
    for (; it != st.Meta.end(); ++it) {
      w.Key(it->first).BeginObject();
      writeList(w, "cats", it->second.Cats);
      if (!it->second.Lang.empty()) w.Member("lang", it->second.Lang);
      w.EndObject();
    }
    w.EndObject();
  }
  if (st.Feed) {
    w.Key("feed").BeginObject().Member("key", st.Feed->Key).Key("feed");
    writeFeed(w, st.Feed->Feed);
    w.EndObject();
  }
  // Zero is also what a missing key reads back as, so leaving it out keeps the value.
  if (st.RetryAt != 0) w.Member("retryAt", st.RetryAt);
  if (!st.Account.empty()) w.Member("account", st.Account);
  if (!st.NoRemoteDay.empty()) w.Member("noRemoteDay", st.NoRemoteDay);
  w.EndObject();
  return w.Finish();
}

base::Result<State> decodeState(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, parseLenient(text));
  State st;
  // A file holding just null decodes to an empty state; its empty identifier then makes loadState
  // start afresh.
  if (doc.Root().IsNull()) return st;
  json::ObjectReader r(doc.Root(), lenientRead());
  r.Optional("installID", st.InstallID);
  r.OptionalArray("shown", [&](json::Value el, const std::string& at) -> base::Result<void> {
    dc::ShownDay d;
    // A null element still adds an entry, with an empty day and empty lists.
    if (!el.IsNull()) SONAVEL_RETURN_IF_ERROR(readShownDay(el, at, d));
    st.Shown.push_back(std::move(d));
    return base::Ok();
  });
  // Every member of "showMeta" is a show key, so the members are walked by hand.
  if (std::optional<json::Value> meta = r.Find("showMeta"); meta && !meta->IsNull()) {
    if (!meta->IsObject()) return json::internal::WrongType("object", *meta);
    for (const json::Member& mem : meta->Members()) {
      ShowMeta sm;
      if (!mem.Val.IsNull()) {
        json::ObjectReader mr(mem.Val, lenientRead(), "showMeta." + std::string(mem.Name()));
        readStringList(mr, "cats", sm.Cats);
        mr.Optional("lang", sm.Lang);
        SONAVEL_RETURN_IF_ERROR(mr.Finish());
      }
      // Assignment through operator[], not insert, lets a repeated show key take its last value.
      st.Meta[std::string(mem.Name())] = std::move(sm);
    }
  }
  SONAVEL_RETURN_IF_ERROR(readStored(r, st.Feed));
  r.Optional("retryAt", st.RetryAt).Optional("account", st.Account);
  r.Optional("noRemoteDay", st.NoRemoteDay);
  // One field of the wrong type fails the whole decoding: "retryAt":"soon" also discards a good
  // identifier in the same file.
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return st;
}

State loadState(const std::filesystem::path& dir) {
  State st;
  if (!dir.empty()) {
    if (auto text = base::files::ReadFile(dir / kFileName, kMaxFile)) {
      if (auto decoded = decodeState(*text)) st = std::move(*decoded);
    }
  }
  if (st.InstallID.size() != 32) {
    // The rest of the state goes with the identifier: with one of 31 characters, the retry time,
    // account and history are dropped too.
    st = State{};
    st.InstallID = newInstallID();
  }
  return st;
}

base::Result<void> saveState(const std::filesystem::path& dir, const State& st,
                             const base::files::Ops* ops) {
  if (dir.empty()) return base::Ok();
  // Encoding comes before any change on disk, so an encoding error creates no folder and touches
  // no file.
  SONAVEL_ASSIGN_OR_RETURN(std::string text, encodeState(st));
  SONAVEL_RETURN_IF_ERROR(base::files::MkdirAll(dir, 0700));
  base::files::WriteOptions o;
  o.mode = 0600;
  o.tempPrefix = std::string(kFileName) + ".";
  o.ops = ops;
  return base::files::WriteAtomic(dir / kFileName, text, o);
}

// Builds a new list and leaves `history` as it was, so a caller has to store the result.
std::vector<dc::ShownDay> recordShown(const std::vector<dc::ShownDay>& history,
                                      std::string_view day, std::vector<std::string> shelves,
                                      std::vector<std::string> items,
                                      std::vector<std::string> played) {
  std::vector<dc::ShownDay> out;
  out.reserve(history.size() + 1);
  for (const dc::ShownDay& d : history) {
    if (d.Day == day) {
      played = d.Played;  // a rebuilt page keeps the day's played notes
      continue;
    }
    out.push_back(d);
  }
  out.push_back({.Day = std::string(day),
                 .Shelves = std::move(shelves),
                 .Items = std::move(items),
                 .Played = std::move(played)});
  // The recorded day can be earlier than days already held, so appending is not enough. Days
  // written as "2025-03-01" sort by date when compared as text.
  std::stable_sort(out.begin(), out.end(),
                   [](const dc::ShownDay& a, const dc::ShownDay& b) { return a.Day < b.Day; });
  // With 31 entries, end() - 30 is the second one and the oldest goes, even if that is the day
  // just recorded. The size check keeps the iterator from pointing before begin().
  if (out.size() > kMaxShownDays) out.erase(out.begin(), out.end() - kMaxShownDays);
  return out;
}

}  // namespace sonavel::discoverfeed
