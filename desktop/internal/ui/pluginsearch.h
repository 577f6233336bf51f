// The station search the shell's search plugin answers, as the panel asks
// for it and keeps its answer: one background task per search key, a 3 s
// deadline, the answer of an older key dropped, the hits checked against
// the scope and the filters before they are stored.
//
//   panel.PluginSearch = [&](const base::Context& ctx, const ui::SearchQuery& q) {
//     return shellSearch(ctx, q);   // must return when ctx ends
//   };
//
// Threads: `pluginSearchState` is shared by the UI thread and the search
// tasks; every field is guarded by `mu`. A stored result is never changed
// in place, so the UI thread may keep reading the one it took.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "catalog/station.h"
#include "ui/genre_chips.h"
#include "ui/index.h"
#include "ui/searchrank.h"

namespace sonavel::ui {

// What the panel asks of the shell's station search.
struct SearchQuery {
  std::string Text;
  std::string Lang;
  // 0 all, 1 station names, 3 stations of a genre, 4 of a country, 5 of a
  // language.
  int Scope = 0;
  int Limit = 0;  // 0: the search chooses
  int Offset = 0;
  std::vector<std::string> Codes;  // the country or language code of scopes 4 and 5
  friend bool operator==(const SearchQuery&, const SearchQuery&) = default;
};

// One answer of the shell's station search: a station, or a genre when
// there is none.
struct SearchHit {
  std::shared_ptr<const catalog::Station> Station;
  std::string GenreID;
  int64_t GenreCount = 0;
  int Tier = 0;
  double DistanceKM = 0;
  bool Custom = false;
};

// The hits of one answered search. The stations and genre tags the hits
// point at live here.
struct pluginResult {
  std::vector<rankHit> hits;
  std::vector<std::shared_ptr<const catalog::Station>> stations;
  std::deque<tag> tags;
};

struct pluginSearchState {
  std::mutex mu;
  searchKey key;
  bool started = false;
  bool pending = false;
  bool failed = false;
  std::shared_ptr<const pluginResult> hits;  // the last successful search's
  base::CancelFunc cancel;
};

// The request of a search key: one filter at most goes to the shell (genre,
// then country, then language); otherwise the query with scope 1 for the
// Radio scope, else 0.
SearchQuery pluginQuery(const searchKey& key);
// The answer turned into hits in the shell's order and checked against the
// key's scope and filters.
std::shared_ptr<const pluginResult> pluginResultOf(std::vector<SearchHit> answer,
                                                   const searchKey& key);

}  // namespace sonavel::ui
