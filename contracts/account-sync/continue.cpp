#include "contracts/account-sync/continue.h"

#include <algorithm>
#include <unordered_map>

#include "base/json/write.h"
#include "base/regex/regex.h"
#include "contracts/account-sync/checks.h"

namespace sonavel::contracts::accountsync {

namespace {

bool IsEpisodeKey(std::string_view s) {
  if (s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Normal order: later playedAt first, then kind, then id.
bool Before(const ContinueEntry& a, const ContinueEntry& b) {
  if (a.PlayedAt != b.PlayedAt) return a.PlayedAt > b.PlayedAt;
  if (a.Kind != b.Kind) return a.Kind < b.Kind;
  return a.ID < b.ID;
}

// Reads an optional member with `check`; false when present and refused.
template <class Check>
bool OptionalText(const Members& m, const char* name, std::string& out, Check check) {
  auto it = m.find(name);
  if (it == m.end()) return true;
  auto v = check(it->second);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

std::optional<std::string> Line(std::string_view raw, size_t n) {
  auto v = lineText(raw, n);
  if (!v) return std::nullopt;
  return v->text;
}

bool EpisodeFields(const Members& m, ContinueEntry& e) {
  if (!IsEpisodeKey(e.ID) || !m.contains("showKey") || !m.contains("feedURL") ||
      !m.contains("title")) {
    return false;
  }
  auto showKey = str(m.at("showKey"));
  auto feed = str(m.at("feedURL"));
  auto title = Line(m.at("title"), 300);
  if (!showKey || !isShowKey(*showKey) || !feed || !CheckStationURL(*feed) || !title) return false;
  e.ShowKey = *showKey;
  e.FeedURL = *feed;
  e.Title = *title;
  auto https = [](std::string_view raw) -> std::optional<std::string> {
    auto v = urlText(raw, true);
    if (!v) return std::nullopt;
    return v->text;
  };
  if (!OptionalText(m, "showTitle", e.ShowTitle, [](auto r) { return Line(r, 200); }) ||
      !OptionalText(m, "artworkURL", e.ArtworkURL, https) ||
      !OptionalText(m, "durationMs", e.DurationMs, continueMs) ||
      m.contains("positionMs") != m.contains("positionAt") ||
      !OptionalText(m, "positionMs", e.PositionMs, continueMs) ||
      !OptionalText(m, "positionAt", e.PositionAt, continueStamp)) {
    return false;
  }
  return true;
}

}  // namespace

std::optional<ContinueEntry> continueEntry(std::string_view raw) {
  auto m = object(raw, {"kind", "id", "playedAt", "showKey", "feedURL", "title", "showTitle",
                        "artworkURL", "durationMs", "positionMs", "positionAt"});
  if (!m || !m->contains("kind") || !m->contains("id") || !m->contains("playedAt")) {
    return std::nullopt;
  }
  auto kind = str(m->at("kind"));
  auto id = str(m->at("id"));
  auto played = continueStamp(m->at("playedAt"));
  if (!kind || !id || !played) return std::nullopt;
  ContinueEntry e{.Kind = *kind, .ID = *id, .PlayedAt = *played};
  if (e.Kind == "station") {
    if (!(validFlake("st", e.ID) || validFlake("cs", e.ID)) || m->size() != 3) return std::nullopt;
    return e;
  }
  if (e.Kind == "episode" && EpisodeFields(*m, e)) return e;
  return std::nullopt;
}

std::optional<std::vector<std::map<std::string, std::string>>> continueEntries(
    std::string_view raw) {
  auto elems = array(raw);
  if (!elems || elems->size() > kMaxContinueEntries) return std::nullopt;
  std::vector<std::map<std::string, std::string>> out;
  std::optional<ContinueEntry> prev;
  for (const std::string& el : *elems) {
    auto e = continueEntry(el);
    if (!e || (prev && !Before(*prev, *e))) return std::nullopt;
    std::map<std::string, std::string> t;
    const std::pair<const char*, const std::string*> fields[] = {{"kind", &e->Kind},
                                                                 {"id", &e->ID},
                                                                 {"playedAt", &e->PlayedAt},
                                                                 {"showKey", &e->ShowKey},
                                                                 {"feedURL", &e->FeedURL},
                                                                 {"title", &e->Title},
                                                                 {"showTitle", &e->ShowTitle},
                                                                 {"artworkURL", &e->ArtworkURL},
                                                                 {"durationMs", &e->DurationMs},
                                                                 {"positionMs", &e->PositionMs},
                                                                 {"positionAt", &e->PositionAt}};
    for (const auto& [name, value] : fields) {
      if (!value->empty()) t.emplace(name, *value);
    }
    out.push_back(std::move(t));
    prev = std::move(e);
  }
  return out;
}

ContinueList NormalizeContinue(std::string_view clearedAt, std::vector<ContinueEntry> entries) {
  ContinueList out;
  out.ClearedAt = std::string(clearedAt);
  for (ContinueEntry& e : entries) {
    if (clearedAt.empty() || e.PlayedAt > clearedAt) out.Entries.push_back(std::move(e));
  }
  std::stable_sort(out.Entries.begin(), out.Entries.end(), Before);
  if (out.Entries.size() > kMaxContinueEntries) out.Entries.resize(kMaxContinueEntries);
  return out;
}

ContinueList MergeContinue(const std::optional<ContinueList>& base, std::string_view clearedAt,
                           const std::vector<ContinueEntry>& entries) {
  std::vector<ContinueEntry> result;
  // The held entry's own position: the whole-entry winner may change while
  // the position winner stays, and the other way round.
  std::vector<ContinueEntry> positionOf;
  std::unordered_map<std::string, size_t> index;
  auto take = [&](const ContinueEntry& in, bool fromBase) {
    auto [it, fresh] = index.try_emplace(in.Kind + '\x00' + in.ID, result.size());
    if (fresh) {
      result.push_back(in);
      positionOf.push_back(in);
      return;
    }
    ContinueEntry& held = result[it->second];
    ContinueEntry& pos = positionOf[it->second];
    if (fromBase ? in.PlayedAt >= held.PlayedAt : in.PlayedAt > held.PlayedAt) held = in;
    if (fromBase ? in.PositionAt >= pos.PositionAt : in.PositionAt > pos.PositionAt) pos = in;
  };
  if (base) {
    for (const ContinueEntry& e : base->Entries) take(e, true);
  }
  for (const ContinueEntry& e : entries) take(e, false);
  for (size_t i = 0; i < result.size(); ++i) {
    result[i].PositionMs = positionOf[i].PositionMs;
    result[i].PositionAt = positionOf[i].PositionAt;
  }
  const std::string_view baseCleared = base ? std::string_view(base->ClearedAt) : "";
  return NormalizeContinue(std::max(baseCleared, clearedAt), std::move(result));
}

void WriteContinueEntry(base::json::Writer& w, const ContinueEntry& e) {
  w.BeginObject().Member("kind", e.Kind).Member("id", e.ID).Member("playedAt", e.PlayedAt);
  const std::pair<std::string_view, const std::string*> rest[] = {
      {"showKey", &e.ShowKey},       {"feedURL", &e.FeedURL},       {"title", &e.Title},
      {"showTitle", &e.ShowTitle},   {"artworkURL", &e.ArtworkURL}, {"durationMs", &e.DurationMs},
      {"positionMs", &e.PositionMs}, {"positionAt", &e.PositionAt}};
  for (const auto& [name, value] : rest) {
    if (!value->empty()) w.Member(name, *value);
  }
  w.EndObject();
}

std::string ContinueListJSON(const ContinueList& list) {
  base::json::Writer w(base::json::Escaping::kStandard);
  w.BeginObject();
  if (!list.ClearedAt.empty()) w.Member("clearedAt", list.ClearedAt);
  w.Key("entries").BeginArray();
  for (const ContinueEntry& e : list.Entries) {
    WriteContinueEntry(w, e);
  }
  w.EndArray().EndObject();
  return w.Finish().value_or(std::string());
}

}  // namespace sonavel::contracts::accountsync
