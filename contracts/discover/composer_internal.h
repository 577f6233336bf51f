// The working state of one composition, shared by compose.cpp (loading,
// ranking, the fixed shelves) and shelves.cpp (the personal and cold-start
// pages). Private to this component.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "contracts/discover/compose.h"

namespace sonavel::contracts::discover::internal {

// One candidate item.
struct cand {
  std::string ident;  // "station:st_1", "show:<key>", "genre:rock"
  Item item;
  std::vector<std::string> tags;  // genres of a station, categories of a show or episode
  std::string lang;
  std::string country;
  // The default of 1 is the smallest positive Q16.16 value, 1/65536, so a candidate that gets no
  // popularity of its own still lies inside the range; 65536 is 1.0.
  int64_t pop = 1;  // Q16.16, 1..65536
  bool healthy = true;
  std::string showKey;
};

using StrSet = std::set<std::string, std::less<>>;

// One candidate shelf.
struct shelfCand {
  std::string id;
  std::string tmpl;
  std::string chip;
  std::optional<Param> param;
  Title title;
  int64_t score = 0;
  int64_t interest = 0;
  bool forced = false, plain = false, explore = false;
  std::string kind;  // station, show, episode, tag
  // These pointers are borrowed: the shelf owns no candidate, so the containers that hold them
  // must outlive it and keep their elements in place. A push_back that makes a vector such as
  // stationCands grow would leave the pointers taken from it dangling.
  std::vector<const cand*> pool;
  // Borrowed as well, and null until set; the set it points at has to live as long as the shelf
  // does.
  const StrSet* langs = nullptr;
  StrSet groups;
  std::vector<const cand*> items;
  std::vector<bool> novel;
};

// Pass it by reference: a copy would hold its candidates at new addresses, while shelves built
// earlier would still point into the first composer.
struct composer {
  const ComposeInput& in;
  random rnd;
  std::vector<cand> stationCands, showCands, episodeCands;
  // Unordered containers iterate in an unspecified order. They suit lookups, but a result that
  // must be the same for the same seed cannot depend on walking them.
  std::unordered_map<std::string, const Station*> stationRecords;
  std::unordered_map<std::string, const Show*> showRecords;
  std::unordered_map<std::string, std::string> genreGroup, categoryGroup;
  // Ordered by bytes, so a walk over the weights is repeatable; the transparent std::less<> lets a
  // string_view be looked up without building a string.
  std::map<std::string, int64_t, std::less<>> genreWeight, categoryWeight;
  std::unordered_set<std::string> known;
  StrSet profileLangs, inputLangs;
  std::unordered_map<std::string, int64_t> shownCount;
  std::unordered_set<std::string> shownYesterday, played, shelvesYesterday;
  std::unordered_set<std::string> used;
  std::map<std::string, std::pair<bool, bool>> thinCache;  // key -> {stations, shows}
  std::deque<cand> tilePool;  // tag tiles made during the composition (stable addresses)

  // Only a reference to the input is kept, so the caller's ComposeInput must outlive the composer.
  // Draws from the generator do not advance it, so methods may ask for jitter in whatever order
  // suits them.
  explicit composer(const ComposeInput& i) : in(i), rnd(newRandom(i.DaySeed)) {}

  // compose.cpp
  base::Result<void> load();
  void profileMaps(const Profile& p);
  std::pair<bool, bool> thin(const StrSet& langs);
  bool allowed(const cand& c, const StrSet& langs);
  int64_t itemScore(const cand& c, const StrSet& langs) const;
  std::vector<const cand*> rank(const std::vector<const cand*>& list, const StrSet& langs);
  std::string genreName(const std::string& id) const;
  std::string categoryName(const std::string& id) const;
  std::optional<shelfCand> t7() const;
  shelfCand t8() const;
  int64_t jitterOf(std::string_view prefix, std::string_view id) const;

  // shelves.cpp
  bool isKnown(const cand& c) const;
  bool isNovel(const cand& c) const;
  std::vector<shelfCand> personal();
  std::vector<shelfCand> coldStart();
  bool fillNormal(shelfCand& s);
  bool fillPlain(shelfCand& s);
  bool fillExplore(shelfCand& s, int64_t n);
  const cand* pickNovelty(const shelfCand& s);
  std::vector<shelfCand> explorationCandidates();
  std::vector<const cand*> tagTiles(size_t n, const std::unordered_set<std::string>& excluded,
                                    bool personal);

 private:
  std::vector<shelfCand> personalCandidates();
  std::vector<shelfCand> chooseShelves(std::vector<shelfCand> all);
  std::vector<shelfCand> chooseExploration(int64_t budget, int slots);
  void novelty(std::vector<shelfCand>& kept, int64_t target);
  StrSet listenerGroups(const std::vector<Weight>& weights,
                        const std::unordered_map<std::string, std::string>& groupOf) const;
};

Title titleOf(std::string_view tmpl, std::string_view argName, std::string_view argValue);
void sortShelves(std::vector<shelfCand>& shelves);
void tileChip(shelfCand& s);

}  // namespace sonavel::contracts::discover::internal
