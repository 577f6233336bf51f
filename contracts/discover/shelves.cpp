// The personal and the cold-start page.
#include <algorithm>

#include "contracts/discover/composer_internal.h"
#include "contracts/discover/shelf_rules.h"

namespace sonavel::contracts::discover {

int explorationSlots(int pageSize) noexcept { return pageSize < 8 ? 1 : 2; }

// The floor of 4 equals the smallest shelf fillExplore accepts, so a page with few items can still
// try one exploration shelf. 40 items give 10; 9 items give 2, raised to 4.
int64_t explorationBudget(int64_t plainlessItems) noexcept {
  return std::max<int64_t>(plainlessItems / 4, 4);
}

// The target is one fifth of all counted items, rounded to nearest, less those exploration already
// supplies. With T = 40 and X = 8: 50 / 5 - 8 = 2.
int64_t noveltyTarget(int64_t plainlessItems, int64_t explorationItems) noexcept {
  return (plainlessItems + explorationItems + 2) / 5 - explorationItems;
}

// Merges two ascending index lists, forced and normal, in input order until the remaining forced
// shelves would just fill the first five places; from there the forced ones go first. With 6 and 7
// forced out of eight, the result is 0, 1, 2, 6, 7, 3, 4, 5. The five-place promise needs at most
// five forced shelves.
std::vector<size_t> forcedUp(const std::vector<bool>& forced) {
  std::vector<size_t> f, n, out;
  for (size_t i = 0; i < forced.size(); ++i) (forced[i] ? f : n).push_back(i);
  size_t fi = 0, ni = 0;
  out.reserve(forced.size());
  while (true) {
    const size_t forcedLeft = f.size() - fi;
    const bool plainLeft = ni < n.size();
    if (forcedLeft == 0) {
      if (!plainLeft) break;
      out.push_back(n[ni++]);
    } else if (!plainLeft || out.size() + forcedLeft >= 5 || f[fi] < n[ni]) {
      out.push_back(f[fi++]);
    } else {
      out.push_back(n[ni++]);
    }
  }
  return out;
}

// Being played outranks being shown, however often. An unplayed item shown three times weighs 4 /
// 2 = 2 eighths, or 2 / 2 = 1 if yesterday was among them.
int64_t historyEighths(bool played, int64_t shownCount, bool shownYesterday) noexcept {
  if (played || shownCount == 0) return 8;
  const int64_t h = shownYesterday ? 2 : 4;
  return shownCount >= 3 ? h / 2 : h;
}

namespace internal {

namespace {

// False when either list is empty, so a station or show without tags finds no similar items and
// its shelf stays unfilled.
bool SharesAny(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& x : a) {
    if (std::find(b.begin(), b.end(), x) != b.end()) return true;
  }
  return false;
}

bool Tagged(const cand& c, const std::string& tag) {
  return std::find(c.tags.begin(), c.tags.end(), tag) != c.tags.end();
}

int64_t WeightOf(const std::map<std::string, int64_t, std::less<>>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// With skipPlain, plain shelves are left out, which gives the T of the budget and novelty
// formulas.
int64_t ItemCount(const std::vector<shelfCand>& shelves, bool skipPlain) {
  int64_t n = 0;
  for (const shelfCand& s : shelves) {
    if (!(skipPlain && s.plain)) n += static_cast<int64_t>(s.items.size());
  }
  return n;
}

}  // namespace

// An item also counts as known through its show, so episodes of a known show are kept out even if
// the episode itself was never recorded. The prefix matches the entries of Profile::Known.
bool composer::isKnown(const cand& c) const {
  return known.contains(c.ident) || (!c.showKey.empty() && known.contains("show:" + c.showKey));
}

// Novel means unknown, tagged, and without a single tag the listener has weight in. If rock is
// weighted, a station tagged rock and jazz is not novel, while one tagged jazz alone is. Without
// weights on the item's side (genres for stations, categories otherwise) there is nothing to
// differ from, so nothing is novel.
bool composer::isNovel(const cand& c) const {
  if (isKnown(c) || c.tags.empty()) return false;
  const auto& weights = c.item.Kind == "station" ? genreWeight : categoryWeight;
  if (weights.empty()) return false;
  for (const auto& t : c.tags) {
    if (WeightOf(weights, t) > 0) return false;
  }
  return true;
}

// Tags without a group are left out, so the empty string is never in the set and ungrouped tags
// cannot appear related to each other.
StrSet composer::listenerGroups(const std::vector<Weight>& weights,
                                const std::unordered_map<std::string, std::string>& groupOf) const {
  StrSet groups;
  for (const Weight& w : weights) {
    auto it = groupOf.find(w.ID);
    if (it != groupOf.end() && !it->second.empty()) groups.insert(it->second);
  }
  return groups;
}

// Builds one shelf per weighted genre, station and show and two per category, then adds the forced
// shelves. Pools are unranked and may overlap; the fill methods settle ranking and duplicates
// later. They hold pointers into the candidate vectors, which therefore must not change while the
// shelves are in use.
std::vector<shelfCand> composer::personalCandidates() {
  const Profile& p = in.Profile;
  std::vector<shelfCand> out;
  auto add = [&](shelfCand s, int64_t interest) {
    s.interest = interest;
    s.langs = &profileLangs;
    // Adding kOne keeps a jitter of 0 from wiping out the score. The jitter is looked up by shelf
    // ID, so the ID must be final before add() is called.
    s.score = interest * templateWeight(s.tmpl) * (jitterOf("shelf", s.id) + kOne);
    out.push_back(std::move(s));
  };
  auto groupsOf = [](const std::vector<std::string>& tags,
                     const std::unordered_map<std::string, std::string>& groupOf) {
    StrSet g;
    for (const auto& t : tags) {
      auto it = groupOf.find(t);
      if (it != groupOf.end() && !it->second.empty()) g.insert(it->second);
    }
    return g;
  };
  for (const Weight& w : p.Genres) {
    shelfCand s{.id = "T1:genre:" + w.ID,
                .tmpl = "T1",
                .chip = "radio",
                .param = Param{"genre", w.ID},
                .title = titleOf("T1", "genre", genreName(w.ID)),
                .kind = "station"};
    s.groups = groupsOf({w.ID}, genreGroup);
    for (const cand& c : stationCands) {
      if (c.healthy && Tagged(c, w.ID) && !isKnown(c)) s.pool.push_back(&c);
    }
    add(std::move(s), w.Weight);
  }
  for (const Weight& w : p.Stations) {
    auto rec = stationRecords.find(w.ID);
    // The profile can name stations that have no record here; without name, genres and language no
    // shelf can be made.
    if (rec == stationRecords.end()) continue;
    const Station& st = *rec->second;
    shelfCand s{.id = "T2:station:" + w.ID,
                .tmpl = "T2",
                .chip = "radio",
                .param = Param{"station", w.ID},
                .title = titleOf("T2", "station", st.Name),
                .kind = "station"};
    s.groups = groupsOf(st.Genres, genreGroup);
    for (const cand& c : stationCands) {
      // Leaves out the seed station itself. If the seed has no language, candidates of any
      // language qualify.
      if (c.healthy && c.item.Key != st.ID && SharesAny(c.tags, st.Genres) &&
          (st.Language.empty() || c.lang == st.Language) && !isKnown(c)) {
        s.pool.push_back(&c);
      }
    }
    add(std::move(s), w.Weight);
  }
  for (const Weight& w : p.Categories) {
    for (const char* t : {"T3", "T4"}) {
      const bool shows = std::string_view(t) == "T3";
      shelfCand s{.id = std::string(t) + ":category:" + w.ID,
                  .tmpl = t,
                  .chip = "podcasts",
                  .param = Param{"category", w.ID},
                  .title = titleOf(t, "category", categoryName(w.ID)),
                  .kind = shows ? "show" : "episode"};
      s.groups = groupsOf({w.ID}, categoryGroup);
      // Both operands are member vectors of the same type, so c refers to the stored element.
      // Choosing from a temporary copy would leave dangling pointers in the pool.
      for (const cand& c : shows ? showCands : episodeCands) {
        if (Tagged(c, w.ID) && !isKnown(c)) s.pool.push_back(&c);
      }
      add(std::move(s), w.Weight);
    }
  }
  for (const Weight& w : p.Shows) {
    auto rec = showRecords.find(w.ID);
    if (rec == showRecords.end()) continue;
    const Show& sh = *rec->second;
    shelfCand s{.id = "T5:show:" + w.ID,
                .tmpl = "T5",
                .chip = "podcasts",
                .param = Param{"show", w.ID},
                .title = titleOf("T5", "show", sh.Name),
                .kind = "show"};
    s.groups = groupsOf(sh.Categories, categoryGroup);
    for (const cand& c : showCands) {
      if (c.item.Key != sh.Key && SharesAny(c.tags, sh.Categories) &&
          (sh.Language.empty() || c.lang == sh.Language) && !isKnown(c)) {
        s.pool.push_back(&c);
      }
    }
    add(std::move(s), w.Weight);
  }
  // Uses the same product as add(), with full interest kOne. It does not set langs, which the fill
  // methods dereference, so t7 and t8 must deliver shelves that already have it.
  auto forced = [&](shelfCand s) {
    s.interest = kOne;
    s.score = templateWeight(s.tmpl) * (jitterOf("shelf", s.id) + kOne) * kOne;
    out.push_back(std::move(s));
  };
  if (auto s = t7()) forced(std::move(*s));
  forced(t8());
  return out;
}

// Takes up to 15 ranked items not yet on the page, or fails below 4. Novel items are passed over
// on non-plain shelves, because novelty() places those in a controlled number; plain shelves keep
// them and flag them. Since `used` is shared by the whole page, the order in which shelves are
// filled decides who gets a contested item.
bool composer::fillNormal(shelfCand& s) {
  std::vector<const cand*> items;
  std::vector<bool> novel;
  for (const cand* c : rank(s.pool, *s.langs)) {
    if (items.size() >= 15) break;
    if (used.contains(c->ident)) continue;
    const bool nov = isNovel(*c);
    if (!s.plain && nov) continue;
    items.push_back(c);
    novel.push_back(nov);
  }
  if (items.size() < 4) return false;
  // Items are claimed after the size check, so a failed shelf leaves them available to the next
  // one.
  for (const cand* c : items) used.insert(c->ident);
  s.items = std::move(items);
  s.novel = std::move(novel);
  return true;
}

// T7, T8 and the genre shelves of the cold-start page: up to 15 unused ranked
// items, no novelty.
bool composer::fillPlain(shelfCand& s) {
  std::vector<const cand*> items;
  for (const cand* c : rank(s.pool, *s.langs)) {
    if (items.size() >= 15) break;
    if (!used.contains(c->ident)) items.push_back(c);
  }
  if (items.size() < 4) return false;
  for (const cand* c : items) used.insert(c->ident);
  // The flags run parallel to items and must have the same length, because later steps index both
  // with one position.
  s.novel.assign(items.size(), false);
  s.items = std::move(items);
  return true;
}

// Selects and fills the page's regular shelves: lower the scores of repeated shelves, sort, fill
// within the budget, then move forced shelves up. Filling follows score order, so stronger shelves
// claim items first.
std::vector<shelfCand> composer::chooseShelves(std::vector<shelfCand> all) {
  // The top shelf keeps its score even when it was shown yesterday.
  const shelfCand* top = nullptr;
  int64_t topValue = 0;
  for (const shelfCand& s : all) {
    if (s.forced) continue;
    // Jitter is left out here, so the top shelf depends on interest and template weight alone;
    // equal values go to the smaller ID.
    const int64_t v = s.interest * templateWeight(s.tmpl);
    if (!top || v > topValue || (v == topValue && s.id < top->id)) {
      top = &s;
      topValue = v;
    }
  }
  for (shelfCand& s : all) {
    // `top` is compared by address, so this must run before sortShelves moves the elements.
    // Multiplying first keeps the truncation small: a score of 1000 becomes 600.
    if (&s != top && shelvesYesterday.contains(s.id)) s.score = s.score * 60 / 100;
  }
  sortShelves(all);

  const int slots = explorationSlots(in.PageSize);
  // Places left after the exploration slots: a page of 10 has 2 slots and 8 regular shelves.
  // PageSize must be at least 1, because a negative difference would turn into a huge size_t.
  const size_t budget = static_cast<size_t>(in.PageSize - slots);
  size_t forcedCount = 0;
  for (const shelfCand& s : all) forcedCount += s.forced ? 1 : 0;
  std::vector<bool> tried(all.size(), false), kept(all.size(), false);
  size_t keptCount = 0, normalKept = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    // Reserves a place for each forced shelf, wherever it sorts: with a budget of 8 and two
    // forced, normal shelves stop at 6. The loop continues instead of breaking because a forced
    // shelf may still follow.
    if (!all[i].forced && normalKept + forcedCount >= budget) continue;
    tried[i] = true;
    if (fillNormal(all[i])) {
      kept[i] = true;
      ++keptCount;
      if (!all[i].forced) ++normalKept;
    }
  }
  // Places reserved for forced shelves that could not be filled go to normal shelves skipped
  // above. Shelves that failed are not retried, since `used` has only grown in the meantime.
  for (size_t i = 0; i < all.size() && keptCount < budget; ++i) {
    if (tried[i]) continue;
    if (fillNormal(all[i])) {
      kept[i] = true;
      ++keptCount;
    }
  }
  std::vector<shelfCand> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (kept[i]) out.push_back(std::move(all[i]));
  }
  sortShelves(out);
  std::vector<bool> forced;
  for (const shelfCand& s : out) forced.push_back(s.forced);
  std::vector<shelfCand> ordered;
  for (size_t i : forcedUp(forced)) ordered.push_back(std::move(out[i]));
  return ordered;
}

// Offers a shelf for each genre and category without listener weight, plus the tag shelf T6. Pools
// are not filtered for novelty here; fillExplore does that when it fills them.
std::vector<shelfCand> composer::explorationCandidates() {
  const StrSet genreGroups = listenerGroups(in.Profile.Genres, genreGroup);
  const StrSet categoryGroups = listenerGroups(in.Profile.Categories, categoryGroup);
  std::vector<shelfCand> out;
  for (const Genre& g : in.Candidates.Genres) {
    if (WeightOf(genreWeight, g.ID) >= 1) continue;
    shelfCand s{.id = "T9:genre:" + g.ID,
                .tmpl = "T9",
                .chip = "radio",
                .param = Param{"genre", g.ID},
                .title = titleOf("T9", "genre", genreName(g.ID)),
                .kind = "station"};
    s.langs = &profileLangs;
    for (const cand& c : stationCands) {
      if (c.healthy && Tagged(c, g.ID)) s.pool.push_back(&c);
    }
    // Related groups count 100 and others 50, with T6 at 75 in between, so before jitter the tag
    // shelf ranks after related tags and ahead of unrelated ones.
    s.score = (jitterOf("shelf", s.id) + kOne) * (genreGroups.contains(g.Group) ? 100 : 50);
    out.push_back(std::move(s));
  }
  for (const Category& g : in.Candidates.Categories) {
    if (WeightOf(categoryWeight, g.ID) >= 1) continue;
    shelfCand s{.id = "T9:category:" + g.ID,
                .tmpl = "T9",
                .chip = "podcasts",
                .param = Param{"category", g.ID},
                .title = titleOf("T9", "genre", categoryName(g.ID)),
                .kind = "show"};
    s.langs = &profileLangs;
    for (const cand& c : showCands) {
      if (Tagged(c, g.ID)) s.pool.push_back(&c);
    }
    const bool related = !g.Group.empty() && categoryGroups.contains(g.Group);
    s.score = (jitterOf("shelf", s.id) + kOne) * (related ? 100 : 50);
    out.push_back(std::move(s));
  }
  // The pool stays empty: fillExplore recognises the template and gets its items from tagTiles.
  shelfCand t6{.id = "T6", .tmpl = "T6", .title = titleOf("T6", "", ""), .kind = "tag"};
  t6.langs = &profileLangs;
  t6.score = 75 * (jitterOf("shelf", "T6") + kOne);
  out.push_back(std::move(t6));
  for (shelfCand& s : out) {
    // Unlike in chooseShelves, no shelf is exempt from the reduction for having been shown
    // yesterday.
    if (shelvesYesterday.contains(s.id)) s.score = s.score * 60 / 100;
    s.explore = true;
  }
  sortShelves(out);
  return out;
}

void tileChip(shelfCand& s) {
  bool genres = false, categories = false;
  for (const cand* c : s.items) (c->item.Kind == "genre" ? genres : categories) = true;
  s.chip = genres && categories ? "all" : genres ? "radio" : "podcasts";
}

// Returns the best n unweighted tags that are neither used nor excluded, possibly fewer, so
// callers check the size themselves. Nothing is marked as used here.
std::vector<const cand*> composer::tagTiles(size_t n,
                                            const std::unordered_set<std::string>& excluded,
                                            bool personalMode) {
  std::vector<std::pair<int64_t, const cand*>> tiles;
  auto addAll = [&](const std::vector<Genre>& catalogue,
                    const std::map<std::string, int64_t, std::less<>>& weights,
                    const std::vector<Weight>& profileWeights,
                    const std::unordered_map<std::string, std::string>& groupOf, const char* kind) {
    // On a personal page a side the listener has no weights in is skipped, in line with isNovel,
    // which finds nothing novel there either.
    if (personalMode && profileWeights.empty()) return;
    const StrSet groups = listenerGroups(profileWeights, groupOf);
    for (const Genre& g : catalogue) {
      if (WeightOf(weights, g.ID) != 0) continue;
      std::string ident = std::string(kind) + ":" + g.ID;
      if (used.contains(ident) || excluded.contains(ident)) continue;
      const bool related = personalMode && !g.Group.empty() && groups.contains(g.Group);
      const int64_t score = jitterOf("item", ident) + (related ? 196608 : kOne);
      // Pointers to these entries go into tiles and on into shelf items, so tilePool must keep its
      // elements in place as it grows and must outlive the shelves.
      cand& c = tilePool.emplace_back();
      c.ident = std::move(ident);
      c.item =
          Item{.Kind = kind,
               .Key = g.ID,
               .Name = std::string_view(kind) == "genre" ? genreName(g.ID) : categoryName(g.ID)};
      tiles.emplace_back(score, &c);
    }
  };
  addAll(in.Candidates.Genres, genreWeight, in.Profile.Genres, genreGroup, "genre");
  addAll(in.Candidates.Categories, categoryWeight, in.Profile.Categories, categoryGroup,
         "category");
  // The ident breaks ties, so equal scores still give a repeatable order.
  std::sort(tiles.begin(), tiles.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second->ident < b.second->ident;
  });
  std::vector<const cand*> out;
  for (size_t i = 0; i < tiles.size() && i < n; ++i) out.push_back(tiles[i].second);
  return out;
}

// Accepts novel items exclusively, hence the flags are all true. A shelf with fewer than 4 fails
// and claims nothing.
bool composer::fillExplore(shelfCand& s, int64_t n) {
  std::vector<const cand*> items;
  if (s.tmpl == "T6") {
    items = tagTiles(static_cast<size_t>(n), {}, true);
  } else {
    for (const cand* c : rank(s.pool, *s.langs)) {
      if (static_cast<int64_t>(items.size()) >= n) break;
      if (!used.contains(c->ident) && isNovel(*c)) items.push_back(c);
    }
  }
  if (items.size() < 4) return false;
  for (const cand* c : items) used.insert(c->ident);
  s.novel.assign(items.size(), true);
  s.items = std::move(items);
  if (s.tmpl == "T6") tileChip(s);
  return true;
}

// Looks for a replacement of the shelf's own kind. The first candidate in rank order with a tag
// group in common with the shelf wins; if none has one, the best ranked is taken, and null means
// no novel item is left.
const cand* composer::pickNovelty(const shelfCand& s) {
  const std::vector<cand>* source = &stationCands;
  const auto* groupOf = &genreGroup;
  if (s.kind == "show") {
    source = &showCands;
    groupOf = &categoryGroup;
  } else if (s.kind == "episode") {
    source = &episodeCands;
    groupOf = &categoryGroup;
  }
  std::vector<const cand*> pool;
  for (const cand& c : *source) {
    if (c.healthy && !used.contains(c.ident) && !isKnown(c) && isNovel(c)) pool.push_back(&c);
  }
  const std::vector<const cand*> ranked = rank(pool, *s.langs);
  for (const cand* c : ranked) {
    for (const auto& t : c->tags) {
      auto it = groupOf->find(t);
      if (it != groupOf->end() && !it->second.empty() && s.groups.contains(it->second)) return c;
    }
  }
  return ranked.empty() ? nullptr : ranked.front();
}

std::vector<shelfCand> composer::chooseExploration(int64_t budget, int slots) {
  std::vector<shelfCand> chosen;
  for (shelfCand& s : explorationCandidates()) {
    if (static_cast<int>(chosen.size()) >= slots) break;
    // A shelf takes at most 8 items. With a budget of 10, a full first shelf leaves 2, too few for
    // another, and the loop ends; a budget of 12 allows 8 and then 4.
    const int64_t n = std::min<int64_t>(budget, 8);
    if (n < 4) break;
    if (fillExplore(s, n)) {
      budget -= static_cast<int64_t>(s.items.size());
      chosen.push_back(std::move(s));
    }
  }
  return chosen;
}

void composer::novelty(std::vector<shelfCand>& kept, int64_t target) {
  // Positions count from 1. Going through positions before shelves spreads the picks: with a
  // target of 5 and four long enough shelves, all four get a pick in third place before the first
  // gets one in eighth.
  for (size_t p : {3u, 8u, 13u}) {
    for (shelfCand& s : kept) {
      if (target <= 0) return;
      if (s.plain || s.items.size() < p || s.novel[p - 1]) continue;
      const cand* pick = pickNovelty(s);
      if (!pick) continue;
      s.items[p - 1] = pick;
      s.novel[p - 1] = true;
      // The displaced item stays in `used` as well, so it does not return elsewhere on the page.
      used.insert(pick->ident);
      --target;
    }
  }
}

// The order matters: regular shelves claim items first, their count sets the exploration budget,
// and what exploration delivers lowers the novelty target. With 40 counted items the budget is 10,
// one shelf of 8 fits, and 2 picks remain owed. Exploration shelves are inserted last, so
// novelty() does not touch them and forcedUp has already run.
std::vector<shelfCand> composer::personal() {
  std::vector<shelfCand> kept = chooseShelves(personalCandidates());
  const int64_t plainless = ItemCount(kept, true);
  std::vector<shelfCand> explore =
      chooseExploration(explorationBudget(plainless), explorationSlots(in.PageSize));
  const int64_t x = ItemCount(explore, false);
  novelty(kept, noveltyTarget(plainless, x));
  insertExploration(kept, std::move(explore));
  return kept;
}

// Composes the page without listener weights: t7 and t8 if they fill, up to three genre shelves,
// then tag tiles. Sections that cannot reach 4 items are left out.
std::vector<shelfCand> composer::coldStart() {
  std::vector<shelfCand> out;
  if (auto s = t7(); s && fillPlain(*s)) out.push_back(std::move(*s));
  if (shelfCand s = t8(); fillPlain(s)) out.push_back(std::move(s));

  std::vector<std::pair<uint64_t, std::string>> order;
  for (const std::string& g : in.ColdGenres) order.emplace_back(rnd.draw("cold\n" + g), g);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::unordered_set<std::string> excluded;
  int genreShelves = 0;
  for (const auto& [draw, g] : order) {
    // Counts shelves that were filled, so a genre with too few stations gives way to the next in
    // the drawn order.
    if (genreShelves >= 3) break;
    shelfCand s{.id = "T9:genre:" + g,
                .tmpl = "T9",
                .chip = "radio",
                .param = Param{"genre", g},
                .title = titleOf("T9", "genre", genreName(g)),
                .kind = "station"};
    s.langs = &inputLangs;
    for (const cand& c : stationCands) {
      if (c.healthy && Tagged(c, g)) s.pool.push_back(&c);
    }
    if (!fillPlain(s)) continue;
    // fillPlain marks the stations as used but not the genre itself; this keeps the tiles from
    // offering a genre that already has a shelf.
    excluded.insert("genre:" + g);
    out.push_back(std::move(s));
    ++genreShelves;
  }
  shelfCand t6{.id = "T6", .tmpl = "T6", .title = titleOf("T6", "", ""), .kind = "tag"};
  std::vector<const cand*> tiles = tagTiles(15, excluded, false);
  if (tiles.size() >= 4) {
    // Sized before the move on the next line empties tiles. The tiles are not added to `used`, as
    // no later shelf draws on it.
    t6.novel.assign(tiles.size(), false);
    t6.items = std::move(tiles);
    tileChip(t6);
    out.push_back(std::move(t6));
  }
  return out;
}

}  // namespace internal
}  // namespace sonavel::contracts::discover
