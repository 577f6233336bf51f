// Station favorites, the common order with local-file favorites, and the
// name rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "library/names.h"
#include "library/orderkeys.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using ::testing::ElementsAre;
namespace tu = testutil;

// Exercises the favorites of a real store, opened on a database file in a temporary directory with
// a fake clock that tests advance by hand. Tests act through the store's calls and then check
// order, position keys, revisions and whole records; states such as equal or very long keys are
// written straight into the tables with tu::StoreExec. keys() reads the stored keys by SQL, while
// revision() goes through FavoriteRecords and gives -1 for an unknown station. Station and
// local-file favorites share one order, by position key and then by ID.
class FavoritesTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = tu::MustOpen(dir_ / "lib.db", clock_); }

  // position_key of each item of the common order.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    auto c = s_->StatsDB();
    auto g = c->Lock();
    auto st = g.DB()->Prepare(
        "SELECT k FROM (SELECT position_key AS k, station_id AS id FROM favorite UNION ALL "
        "SELECT position_key, id FROM local_favorite) ORDER BY k, id");
    while (*st->Step()) out.push_back(st->ColumnText(0));
    return out;
  }
  int64_t revision(std::string_view id) {
    for (const Favorite& f : s_->FavoriteRecords()) {
      if (f.StationID == id) return f.Revision;
    }
    return -1;
  }

  // clock_ and dir_ are declared before s_, so the store is destroyed first, while its directory
  // and clock still exist.
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> s_;
};

// V to Z makes 5 keys and a to z another 26, so the 31 single-character keys fill indexes 0 to 30.
// The next append has to grow: zV sorts after z because z is its prefix. Index 37 is already zzV,
// only six keys later, so two-character keys are not stepped through one by one as V to z are.
TEST_F(FavoritesTest, AppendsGetTheListKeysInOrder) {
  for (int i = 0; i < 38; ++i)
    ASSERT_THAT(s_->AddFavorite("st_" + std::to_string(i + 1), {}), IsOk());
  auto k = keys();
  EXPECT_EQ(k[0], "V");
  EXPECT_EQ(k[1], "W");
  EXPECT_EQ(k[30], "z");
  EXPECT_EQ(k[31], "zV");
  EXPECT_EQ(k[37], "zzV");
}

TEST_F(FavoritesTest, AddingAgainChangesNothing) {
  ASSERT_THAT(s_->AddFavorite("st_1", {.Name = "One", .Genres = {"jazz"}}), IsOk());
  auto before = s_->FavoriteRecords();
  // Without this hour, a second add that rewrote the modification time could go unnoticed in the
  // comparison of the records.
  clock_.Advance(std::chrono::hours(1));
  ASSERT_THAT(s_->AddFavorite("st_1", {.Name = "Other"}), IsOk());
  EXPECT_EQ(s_->FavoriteRecords(), before);
  EXPECT_EQ(before[0].Snapshot.Genres, std::vector<std::string>{"jazz"});
  EXPECT_EQ(before[0].ID, "fav:st_1");
  EXPECT_EQ(before[0].Revision, 1);
}

TEST_F(FavoritesTest, ToggleOffAndOnAppendsAFreshFavorite) {
  ASSERT_THAT(s_->AddFavorite("st_1", {.Name = "One"}), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_2", {}), IsOk());
  // The rename raises the revision to 2 and sets a custom name, so the revision of 1 and the empty
  // name further down prove a new record, not a revived one.
  ASSERT_THAT(s_->RenameFavorite("st_1", "Mine"), IsOk());
  EXPECT_THAT(s_->ToggleFavorite("st_1"), IsOkAndHolds(false));
  EXPECT_FALSE(s_->IsFavorite("st_1"));
  EXPECT_THAT(s_->ToggleFavorite("st_1"), IsOkAndHolds(true));
  auto f = s_->FavoriteRecords();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[1].StationID, "st_1");
  EXPECT_EQ(f[1].Revision, 1);
  EXPECT_EQ(f[1].Snapshot, FavoriteSnapshot{});
  EXPECT_EQ(f[1].CustomName, "");
  EXPECT_THAT(s_->AddFavorite("", {}), ErrorIs(ErrBadStationID));
  EXPECT_THAT(s_->AddFavorite(std::string(161, 'x'), {}), ErrorIs(ErrBadStationID));
}

TEST_F(FavoritesTest, RenameRules) {
  ASSERT_THAT(s_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(s_->RenameFavorite("st_1", "  Morning  "), IsOk());
  EXPECT_EQ(s_->FavoriteRecords()[0].CustomName, "Morning");
  EXPECT_EQ(revision("st_1"), 2);
  ASSERT_THAT(s_->RenameFavorite("st_1", "Morning"), IsOk());
  EXPECT_EQ(revision("st_1"), 2);  // unchanged name: no new revision
  ASSERT_THAT(s_->RenameFavorite("st_1", "   "), IsOk());
  EXPECT_EQ(s_->FavoriteRecords()[0].CustomName, "");
  EXPECT_EQ(revision("st_1"), 3);
  EXPECT_THAT(s_->RenameFavorite("st_9", "x"), ErrorIs(ErrNotFavorite));
  EXPECT_THAT(s_->RenameFavorite("st_1", "a\u2028b"), ErrorIs(ErrNameCharacter));
}

TEST_F(FavoritesTest, NameRuleTable) {
  struct Case {
    std::string name;
    const base::ErrorId* err;
    std::string want;
  };
  const std::string hundred(100, 'a');
  // The limit is 100: a hundred letters pass and 101 fail. The entry with \x01 is 202 characters
  // long, so it breaks both rules; it expects the character error, which therefore has to win over
  // the length error. A lone 0xFF byte is not valid UTF-8.
  const Case cases[] = {
      {hundred, nullptr, hundred},
      {hundred + "a", &ErrNameTooLong, ""},
      {"a\u2066b", &ErrNameCharacter, ""},
      {"a\u00A0b", nullptr, "a\u00A0b"},
      {std::string("a\x01") + std::string(200, 'b'), &ErrNameCharacter, ""},
      {"\xff", &ErrNameCharacter, ""},
      {" \t ", nullptr, ""},
  };
  for (const Case& c : cases) {
    auto r = NormalizeFavoriteName(c.name);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.name;
    } else {
      EXPECT_THAT(r, IsOkAndHolds(c.want)) << c.name;
    }
  }
  // Unlike a favorite's name, where blank simply means no name, a custom station must have one,
  // and its limit is 200 instead of 100.
  EXPECT_THAT(NormalizeCustomStationName("  "), ErrorIs(ErrStationNameEmpty));
  EXPECT_THAT(NormalizeCustomStationName(std::string(200, 'x')), IsOk());
  EXPECT_THAT(NormalizeCustomStationName(std::string(201, 'x')), ErrorIs(ErrNameTooLong));
}

TEST_F(FavoritesTest, RemoveThenRestoreBringsTheSamePlaceBack) {
  ASSERT_THAT(s_->AddFavorite("st_1", {.Name = "One"}), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_2", {}), IsOk());
  ASSERT_THAT(s_->RenameFavorite("st_1", "Mine"), IsOk());
  auto removed = s_->RemoveFavorite("st_1");
  ASSERT_THAT(removed, IsOk());
  EXPECT_THAT(s_->RemoveFavorite("st_1"), ErrorIs(ErrNotFavorite));
  clock_.Advance(std::chrono::hours(2));
  ASSERT_THAT(s_->RestoreFavorite(*removed), IsOk());
  auto f = s_->FavoriteRecords();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].StationID, "st_1");
  EXPECT_EQ(f[0].PositionKey, removed->PositionKey);
  EXPECT_EQ(f[0].CreatedAt, removed->CreatedAt);
  // The add gives 1, the rename 2 and the restore 3: the count goes on from the removed record,
  // where toggling off and on begins again at 1.
  EXPECT_EQ(f[0].Revision, removed->Revision + 1);
  EXPECT_EQ(f[0].CustomName, "Mine");
  EXPECT_GT(f[0].ModifiedAt, removed->ModifiedAt);
  // Restoring what is already there changes nothing.
  ASSERT_THAT(s_->RestoreFavorite(*removed), IsOk());
  EXPECT_EQ(s_->FavoriteRecords(), f);
}

TEST_F(FavoritesTest, DisplayPrefersTheFavoriteName) {
  ASSERT_THAT(s_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(s_->SetOverride({.StationID = "st_1", .CustomName = "Override"}), IsOk());
  // DisplayName holds the name to show, the catalog name, and whether the shown name was given by
  // the user. The favorite's own name comes first, then the override; with neither, the catalog
  // name appears twice, with false.
  EXPECT_EQ(s_->FavoriteDisplay("st_1", "Catalog"), (DisplayName{"Override", "Catalog", true}));
  ASSERT_THAT(s_->RenameFavorite("st_1", "Favorite"), IsOk());
  EXPECT_EQ(s_->FavoriteDisplay("st_1", "Catalog"), (DisplayName{"Favorite", "Catalog", true}));
  EXPECT_EQ(s_->FavoriteDisplay("st_2", "Catalog"), (DisplayName{"Catalog", "Catalog", false}));
}

// The names of a whole list, read at once, are those FavoriteDisplay gives
// one station at a time.
TEST_F(FavoritesTest, GivenNamesAgreeWithEachDisplay) {
  ASSERT_THAT(s_->AddFavorite("st_both", {}), IsOk());
  ASSERT_THAT(s_->RenameFavorite("st_both", "Favorite"), IsOk());
  ASSERT_THAT(s_->SetOverride({.StationID = "st_both", .CustomName = "Override"}), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_ovr", {}), IsOk());
  ASSERT_THAT(s_->SetOverride({.StationID = "st_ovr", .CustomName = "Override"}), IsOk());
  ASSERT_THAT(s_->SetOverride({.StationID = "st_notfav", .CustomName = "Loose"}), IsOk());
  // This override carries a quality preference but no name, so it must not put an empty entry into
  // the map.
  ASSERT_THAT(s_->SetOverride({.StationID = "st_eq", .QualityPreference = "high"}), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_plain", {}), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_cleared", {}), IsOk());
  ASSERT_THAT(s_->RenameFavorite("st_cleared", "Gone"), IsOk());
  ASSERT_THAT(s_->RenameFavorite("st_cleared", ""), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_fav", {}), IsOk());
  ASSERT_THAT(s_->RenameFavorite("st_fav", "Mine"), IsOk());
  const auto given = s_->GivenNames();
  EXPECT_EQ(given, (std::unordered_map<std::string, std::string>{{"st_both", "Favorite"},
                                                                 {"st_ovr", "Override"},
                                                                 {"st_notfav", "Loose"},
                                                                 {"st_fav", "Mine"}}));
  for (const char* id :
       {"st_both", "st_ovr", "st_notfav", "st_eq", "st_plain", "st_cleared", "st_fav", "st_no"}) {
    auto it = given.find(id);
    const DisplayName batched = it == given.end() ? DisplayName{"Catalog", "Catalog", false}
                                                  : DisplayName{it->second, "Catalog", true};
    EXPECT_EQ(batched, s_->FavoriteDisplay(id, "Catalog")) << id;
  }
}

TEST_F(FavoritesTest, MoveAmongStationFavorites) {
  for (const char* id : {"st_1", "st_2", "st_3"}) ASSERT_THAT(s_->AddFavorite(id, {}), IsOk());
  ASSERT_THAT(s_->AddLocalFavorite({.Dir = "/m", .Name = "a.mp3"}), IsOk());
  const std::string local = LocalFavoriteID("/m", "a.mp3");
  ASSERT_THAT(s_->MoveFavorite("st_3", -5), IsOk());
  EXPECT_THAT(s_->Favorites(), ElementsAre("st_3", "st_1", "st_2"));
  // 99 is clamped to 2, the last place among the three stations. That place lies before the local
  // file, not at the end of the common order.
  ASSERT_THAT(s_->MoveFavorite("st_3", 99), IsOk());  // behind the last station favorite
  EXPECT_THAT(s_->FavoriteOrder(), ElementsAre("st_1", "st_2", "st_3", local));
  EXPECT_EQ(revision("st_3"), 3);
  ASSERT_THAT(s_->MoveFavorite("st_3", 2), IsOk());  // already there
  EXPECT_EQ(revision("st_3"), 3);
  ASSERT_THAT(s_->MoveFavorite("st_9", 0), IsOk());
}

// The first page of a long library: the first favourites in the stored
// order (a move included) and the custom stations among them.
TEST_F(FavoritesTest, TheFirstPageIsReadAlone) {
  std::vector<std::string> customs;
  for (int i = 0; i < 4; ++i) {
    auto c = s_->SaveCustomStation({.Name = "Station " + std::to_string(i),
                                    .InputURL = "http://radio.example/" + std::to_string(i)});
    ASSERT_TRUE(c.has_value());
    customs.push_back(c->ID);
  }
  for (const std::string& id : {customs[2], std::string("st_1"), customs[0], customs[1]})
    ASSERT_THAT(s_->AddFavorite(id, {}), IsOk());
  ASSERT_THAT(s_->MoveFavorite(customs[1], 0), IsOk());
  const std::vector<std::string> all = s_->Favorites();
  ASSERT_THAT(all, ElementsAre(customs[1], customs[2], "st_1", customs[0]));
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{9}}) {
    EXPECT_EQ(s_->FavoritesHead(n),
              std::vector<std::string>(all.begin(), all.begin() + std::min(n, all.size())))
        << n;
  }
  std::vector<std::string> got;
  // The request repeats customs[2] and includes st_1, which is no custom station. Each custom
  // station has to come back once, in ID order and not in request order.
  for (const CustomStation& c : s_->CustomStationsOf({customs[2], "st_1", customs[1], customs[2]}))
    got.push_back(c.ID);
  std::vector<std::string> want = {customs[1], customs[2]};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(FavoritesTest, MovesThatChangeNothingWriteNothing) {
  for (const char* id : {"st_1", "st_2", "st_3"}) ASSERT_THAT(s_->AddFavorite(id, {}), IsOk());
  // Comparing dumps of the file also shows a write that leaves the order alone, such as a raised
  // revision.
  const std::string before = tu::LogicalDump(dir_ / "lib.db");
  ASSERT_THAT(s_->MoveFavoriteBefore("st_1", "st_2"), IsOk());  // before its right neighbour
  ASSERT_THAT(s_->MoveFavoriteBefore("st_3", ""), IsOk());      // the last to the end
  ASSERT_THAT(s_->MoveFavoriteBefore("st_2", "st_2"), IsOk());
  ASSERT_THAT(s_->MoveFavoriteBefore("st_9", "st_1"), IsOk());
  EXPECT_EQ(tu::LogicalDump(dir_ / "lib.db"), before);
}

TEST_F(FavoritesTest, MovingBetweenEqualKeysRespreadsEverything) {
  for (const char* id : {"st_1", "st_2", "st_3"}) ASSERT_THAT(s_->AddFavorite(id, {}), IsOk());
  tu::StoreExec(*s_,
                "INSERT INTO local_favorite(id, dir, name, added_at) VALUES "
                "('local:x', '/m', 'x.mp3', 't'), ('local:y', '/m', 'y.mp3', 't')");
  // The two unkeyed local favorites both sort as "zzzzzzzz".
  ASSERT_THAT(s_->MoveFavoriteBefore("st_1", "local:y"), IsOk());
  // Equal keys are ordered by ID, so local:x comes before local:y and st_1 has to land between
  // them. No key lies between two equal ones, so all five items get new keys.
  EXPECT_THAT(s_->FavoriteOrder(), ElementsAre("st_2", "st_3", "local:x", "st_1", "local:y"));
  EXPECT_EQ(keys(), spreadKeys(5));  // every item keyed, local favorites included
}

TEST_F(FavoritesTest, RespreadOfTenKeepsUnchangedRevisions) {
  // The last item already has the key that a respread of ten gives to the tenth place, so it can
  // show that an unchanged key costs no revision.
  const char* start[] = {"A", "A", "B", "C", "D", "E", "F", "G", "H", "SBG"};
  for (int i = 1; i <= 10; ++i) {
    std::string id = "st_" + std::to_string(i);
    ASSERT_THAT(s_->AddFavorite(id, {}), IsOk());
    tu::StoreExec(*s_, "UPDATE favorite SET position_key = '" + std::string(start[i - 1]) +
                           "' WHERE station_id = '" + id + "'");
  }
  // Between the two equal keys no key fits.
  ASSERT_THAT(s_->MoveFavoriteBefore("st_3", "st_2"), IsOk());
  EXPECT_THAT(s_->Favorites(), ElementsAre("st_1", "st_3", "st_2", "st_4", "st_5", "st_6", "st_7",
                                           "st_8", "st_9", "st_10"));
  auto k = keys();
  // Read as base-62 numbers with the digits 0-9, A-Z, a-z, 2oj is 2*3844 + 50*62 + 45 = 10833 and
  // SBG is 28*3844 + 11*62 + 16 = 108330. That is exactly ten times as much, which fits an even
  // step of 10833 over ten places.
  EXPECT_EQ(k.front(), "2oj");
  EXPECT_EQ(k.back(), "SBG");
  EXPECT_EQ(revision("st_10"), 1);  // its key was already right
  EXPECT_EQ(revision("st_2"), 2);
  EXPECT_EQ(revision("st_3"), 2);
}

TEST_F(FavoritesTest, ALongNewKeyRespreadsInstead) {
  ASSERT_THAT(s_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(s_->AddFavorite("st_2", {}), IsOk());
  tu::StoreExec(*s_, "UPDATE favorite SET position_key = 'A' WHERE station_id = 'st_1'");
  // Read as fractions, where trailing zeros add nothing, these two keys leave room between them
  // only for keys of 26 characters or more. The three-character keys expected at the end show that
  // the whole list was respread instead.
  tu::StoreExec(*s_, "UPDATE favorite SET position_key = 'A" + std::string(23, '0') +
                         "1' WHERE station_id = 'st_2'");
  ASSERT_THAT(s_->AddFavorite("st_3", {}), IsOk());
  ASSERT_THAT(s_->MoveFavoriteBefore("st_3", "st_2"), IsOk());
  EXPECT_THAT(s_->Favorites(), ElementsAre("st_1", "st_3", "st_2"));
  for (const std::string& k : keys()) EXPECT_EQ(k.size(), 3u) << k;
}

// The moves read only the neighbours of the old and new places through the
// order indexes; a plain list that moves the same way must agree with them
// after every step, respreads and local-file favorites included.
TEST_F(FavoritesTest, MovesAgreeWithAPlainList) {
  std::vector<std::string> model;  // the common order
  auto moveBefore = [&](const std::string& id, const std::string& before) {
    auto at = std::find(model.begin(), model.end(), id);
    if (id == before || at == model.end()) return;
    // The erase comes first, so before is looked up in the shortened list. If it is empty or
    // unknown, find returns the end and the item goes last.
    model.erase(at);
    model.insert(std::find(model.begin(), model.end(), before), id);
  };
  auto isStation = [](const std::string& id) { return id.starts_with("st_"); };
  auto moveToIndex = [&](const std::string& id, int64_t target) {
    // others holds the station favorites without id, so the number of stations ahead of id is its
    // index. For stations a, b, c and id c, others is a, b and current is 2.
    std::vector<std::string> others;
    int64_t current = -1;
    for (const std::string& x : model) {
      if (!isStation(x)) continue;
      if (x == id) {
        current = static_cast<int64_t>(others.size());
      } else {
        others.push_back(x);
      }
    }
    if (current < 0) return;
    target = std::clamp<int64_t>(target, 0, static_cast<int64_t>(others.size()));
    // This return also covers a sole station: others is empty, target and current are both 0, and
    // others.back() below is not reached.
    if (target == current) return;
    std::string before;
    if (target < static_cast<int64_t>(others.size())) {
      before = others[static_cast<size_t>(target)];
    } else {
      // Behind the last station means before whatever follows it. In st_a, st_b, local:x, moving
      // st_a to 1 finds local:x after st_b, so st_a lands between the two. If nothing follows,
      // before stays empty and the item goes to the end.
      auto last = std::find(model.begin(), model.end(), others.back());
      for (auto it = last + 1; it != model.end(); ++it) {
        if (*it != id) {
          before = *it;
          break;
        }
      }
    }
    moveBefore(id, before);
  };

  std::mt19937 rng(45);
  auto pick = [&]() -> std::string {
    // About one pick in eight names no favorite: as the item to move it is ignored, as the place
    // it means the end. An empty list always returns here, which keeps the modulo below from
    // dividing by zero.
    if (model.empty() || rng() % 8 == 0) return rng() % 2 ? "" : "st_unknown";
    return model[rng() % model.size()];
  };
  for (int step = 0; step < 400; ++step) {
    SCOPED_TRACE(step);
    unsigned what = rng() % 10;
    // With fewer than three items a station is added whatever was drawn, so the branches below
    // never meet an empty list.
    if (what == 0 || model.size() < 3) {
      std::string id = "st_" + std::to_string(step);
      ASSERT_THAT(s_->AddFavorite(id, {}), IsOk());
      model.push_back(id);
    } else if (what == 1) {
      auto id = s_->AddLocalFavorite({.Dir = "/m", .Name = std::to_string(step) + ".mp3"});
      ASSERT_THAT(id, IsOk());
      model.push_back(*id);
    } else if (what == 2) {
      std::string id = model[rng() % model.size()];
      if (isStation(id)) {
        ASSERT_THAT(s_->RemoveFavorite(id), IsOk());
      } else {
        ASSERT_THAT(s_->RemoveLocalFavorite(id), IsOk());
      }
      model.erase(std::find(model.begin(), model.end(), id));
    } else if (what <= 5) {
      // Over and over into the same gap: keys grow until a respread.
      std::string first = model.front(), id = pick();
      // Each round moves the last item before the one just placed, so placements pile up at the
      // front and each needs a smaller key. An empty pick skips the loop, and an unknown one
      // changes nothing.
      for (int i = 0; i < 30 && !id.empty(); ++i) {
        ASSERT_THAT(s_->MoveFavoriteBefore(id, first), IsOk());
        moveBefore(id, first);
        first = id;
        id = model.back();
      }
    } else if (what <= 7) {
      std::string id = pick(), before = pick();
      ASSERT_THAT(s_->MoveFavoriteBefore(id, before), IsOk());
      moveBefore(id, before);
    } else {
      std::string id = pick();
      // Ranges from -2 to size + 1, so that both ends of the clamping are tried. The cast comes
      // before the subtraction, which would wrap around below zero in unsigned arithmetic.
      int64_t target = static_cast<int64_t>(rng() % (model.size() + 4)) - 2;
      ASSERT_THAT(s_->MoveFavorite(id, target), IsOk());
      moveToIndex(id, target);
    }
    ASSERT_EQ(s_->FavoriteOrder(), model);
  }
  for (const std::string& k : keys()) EXPECT_LE(k.size(), kMaxPlacedKeyLength) << k;
}

TEST_F(FavoritesTest, LocalFavorites) {
  LocalFavorite f{
      .Dir = "/music", .Name = "song.mp3", .Title = std::string(301, 't'), .AddedAt = "ignored"};
  auto id = s_->AddLocalFavorite(f);
  ASSERT_THAT(id, IsOkAndHolds(LocalFavoriteID("/music", "song.mp3")));
  EXPECT_EQ(id->size(), 6u + 32u);
  ASSERT_THAT(s_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(s_->AddLocalFavorite(f), IsOk());  // again: not moved
  EXPECT_THAT(s_->FavoriteOrder(), ElementsAre(*id, "st_1"));
  auto all = s_->LocalFavorites();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Title.size(), 300u);
  // The caller's AddedAt is replaced by the time of the store's clock.
  EXPECT_EQ(all[0].AddedAt, "2025-03-01T10:34:56Z");
  EXPECT_TRUE(s_->IsLocalFavorite("/music", "song.mp3"));
  // Name has to be a plain file name, so a slash, "." and ".." are refused. 256 characters in Name
  // or 1025 in Dir are too many, and neither may be empty.
  for (LocalFavorite bad :
       {LocalFavorite{.Dir = "/m", .Name = "a/b.mp3"}, LocalFavorite{.Dir = "/m", .Name = ".."},
        LocalFavorite{.Dir = "/m", .Name = "."},
        LocalFavorite{.Dir = "/m", .Name = std::string(256, 'n')},
        LocalFavorite{.Dir = std::string(1025, 'd'), .Name = "a"},
        LocalFavorite{.Dir = "", .Name = "a"}, LocalFavorite{.Dir = "/m", .Name = ""}}) {
    EXPECT_THAT(s_->AddLocalFavorite(bad), ErrorIs(ErrInvalidLocalFavorite)) << bad.Name;
  }
  ASSERT_THAT(s_->RemoveLocalFavorite(*id), IsOk());
  ASSERT_THAT(s_->RemoveLocalFavorite(*id), IsOk());
  EXPECT_FALSE(s_->IsLocalFavorite("/music", "song.mp3"));
}

TEST(LocalFavoriteTexts, DisplayAndSortTitle) {
  // Without a title the file name is shown minus its last extension, and an artist alone changes
  // nothing. archive.tar.gz loses just .gz.
  EXPECT_EQ((LocalFavorite{.Name = "song.mp3"}).Display(), "song");
  EXPECT_EQ((LocalFavorite{.Name = "song.mp3", .Title = "T", .Artist = "A"}).Display(),
            "A \u2014 T");
  EXPECT_EQ((LocalFavorite{.Name = "song.mp3", .Artist = "A"}).Display(), "song");
  EXPECT_EQ((LocalFavorite{.Name = "archive.tar.gz"}).SortTitle(), "archive.tar");
  EXPECT_EQ((LocalFavorite{.Name = "x", .Title = " T "}).SortTitle(), "T");
}

}  // namespace
}  // namespace sonavel::library
