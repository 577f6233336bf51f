// Export, and import preview and apply against real libraries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "library/fake_ledger_test.h"
#include "library/orderkeys.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace tu = testutil;

class TransferTest : public ::testing::Test {
 protected:
  void SetUp() override { a_ = tu::MustOpen(dir_ / "a.db", clock_); }

  std::unique_ptr<Store> fresh(std::string_view name) { return tu::MustOpen(dir_ / name, clock_); }

  ImportPlan exportPlan(Store& s, ExportOptions opts = {.AppVersion = "1.4.0"}) {
    auto bytes = s.Export(opts);
    EXPECT_THAT(bytes, IsOk());
    auto plan = ParseImport(bytes ? *bytes : "");
    EXPECT_THAT(plan, IsOk());
    return plan ? *plan : ImportPlan{};
  }

  // A library with a record of every kind the export carries, and some it
  // does not carry.
  void fill(Store& s) {
    ASSERT_THAT(s.AddFavorite("st_1", {.Name = "One", .Country = "DE", .Genres = {"jazz"}}),
                IsOk());
    ASSERT_THAT(s.RenameFavorite("st_1", "Mine"), IsOk());
    ASSERT_THAT(s.AddFavorite("st_2", {}), IsOk());
    auto cs =
        s.SaveCustomStation({.Name = "Night",
                             .InputURL = "https://r.example/%41live",
                             .Description = "late",
                             .VerifiedAt = parseTime("2025-02-01T00:00:00Z"),
                             .Endpoint = CustomEndpoint{"https://r.example/live.mp3", "mp3", 128}});
    ASSERT_THAT(cs, IsOk());
    custom_ = cs->ID;
    ASSERT_THAT(s.AddFavorite(custom_, {.Name = "Night"}), IsOk());
    auto eq =
        s.SaveEQPreset({.Name = "Warm", .PreampDB = -1.5, .GainsDB = {1, 2, 3, 4, 5, 6, 7, 8}});
    ASSERT_THAT(eq, IsOk());
    ASSERT_THAT(s.SetOverride({.StationID = "st_1",
                               .CustomName = "Über",
                               .GenreID = "jazz",
                               .EQPresetID = eq->ID,
                               .QualityPreference = "high"}),
                IsOk());
    tu::StoreExec(s,
                  "INSERT INTO saved_track(id, artist, title, album, station_id, station_name, "
                  "observed_at, added_at, modified_at, revision, links_json) VALUES "
                  "('trk_1', 'A', 'T', 'B', 'st_1', 'One', '2025-02-02T00:00:00Z', "
                  "'2025-02-02T00:00:00Z', '2025-02-03T00:00:00Z', 2, "
                  "'[{\"provider\":\"apple-music\",\"url\":\"https://music.example/t/1\"}]')");
    for (auto [k, v] : {std::pair{"compactList", "true"},
                        {"popular.country", "DE"},
                        {"windowMode", "popup"},
                        {"lan.pin", "1234"},
                        {"customThing", "x"}}) {
      ASSERT_THAT(s.SetSetting(k, v), IsOk());
    }
    ASSERT_THAT(s.AddLocalFavorite({.Dir = "/m", .Name = "a.mp3"}), IsOk());
    ASSERT_THAT(s.AddSearch("jazz"), IsOk());
  }

  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> a_;
  std::string custom_;
};

TEST_F(TransferTest, EmptyLibrary) {
  auto bytes = a_->Export({.AppVersion = "1.4.0", .Platform = "darwin"});
  ASSERT_THAT(bytes, IsOk());
  EXPECT_THAT(*bytes, HasSubstr("\"catalogRevision\": null"));
  EXPECT_THAT(*bytes, HasSubstr("\"favorites\": [],\n"));
  EXPECT_THAT(*bytes, HasSubstr("\"platform\": \"macos\""));
  EXPECT_THAT(*bytes, ::testing::Not(HasSubstr("settings")));
  EXPECT_EQ(bytes->back(), '\n');
  for (auto [in, out] : {std::pair{"", "linux"}, {"windows", "windows"}}) {
    auto b = a_->Export({.AppVersion = "1.4.0", .Platform = in});
    ASSERT_THAT(b, IsOk());
    EXPECT_THAT(*b, HasSubstr(std::string("\"platform\": \"") + out + "\""));
  }
  auto bad = a_->Export({.AppVersion = "1.2"});
  EXPECT_THAT(bad, ErrorIs(ErrExportSelfCheck));
  ASSERT_NE(base::As<Failure>(bad.error()), nullptr);
  EXPECT_EQ(bad.error().Text(),
            "library: export does not pass its own checks: schema: app is not valid");
  EXPECT_EQ(ExportFileName(parseTime("2025-03-05T21:30:00Z")),
            "Sonavel Settings 2025-03-05.sonavel.json");

  // A plan that did not come from ParseImport carries nothing.
  EXPECT_EQ(a_->PreviewImport(ImportPlan{}), Preview{});
  auto none = a_->ApplyImport(ImportPlan{});
  ASSERT_THAT(none, IsOk());
  EXPECT_EQ(*none, Preview{});
}

// Everything the document carries comes back; the documented differences:
// the snapshot lookup's fresher snapshot, the scrubbed and normalised
// address, and only the importable settings.
TEST_F(TransferTest, RoundTripKeepsEveryRecordItCarries) {
  ASSERT_NO_FATAL_FAILURE(fill(*a_));
  ASSERT_THAT(a_->AddFavorite("radio:x", {}), IsOk());  // not a station identifier
  ExportReport rep;
  ImportPlan plan =
      exportPlan(*a_, {.AppVersion = "1.4.0",
                       .CatalogRevision = "2025-03-01.2",
                       .Snapshot = [](std::string_view id) -> std::optional<FavoriteSnapshot> {
                         if (id == "st_2") return FavoriteSnapshot{.Name = "Two (catalog)"};
                         return std::nullopt;
                       },
                       .Report = &rep});
  EXPECT_EQ(rep.Skipped, 1);
  EXPECT_EQ(rep.Dropped, 0);
  EXPECT_EQ(plan.CatalogRevision(), "2025-03-01.2");

  auto b = fresh("b.db");
  Preview p = b->PreviewImport(plan);
  EXPECT_EQ(p.Favorites, (Counts{3, 0, 0}));
  EXPECT_EQ(p.Settings, (Counts{2, 0, 0}));
  EXPECT_THAT(p.SettingsIgnored, ElementsAre("customThing"));
  auto applied = b->ApplyImport(plan);
  ASSERT_THAT(applied, IsOk());
  EXPECT_EQ(*applied, p);

  auto want = a_->FavoriteRecords();
  want.erase(want.begin() + 3);  // radio:x
  want[1].Snapshot = {.Name = "Two (catalog)"};
  EXPECT_EQ(b->FavoriteRecords(), want);
  auto customs = a_->CustomStations();
  customs[0].InputURL = "https://r.example/Alive";
  EXPECT_EQ(b->CustomStations(), customs);
  EXPECT_EQ(b->Overrides(), a_->Overrides());
  EXPECT_EQ(b->EQPresets(), a_->EQPresets());
  EXPECT_EQ(b->SavedTracks(), a_->SavedTracks());
  EXPECT_EQ(b->Settings(), (std::map<std::string, std::string>{{"compactList", "true"},
                                                               {"popular.country", "DE"}}));
  EXPECT_TRUE(b->LocalFavorites().empty());
  EXPECT_TRUE(b->History().empty());

  // Importing again, or into the library it came from, keeps everything.
  for (Store* s : {b.get(), a_.get()}) {
    const std::string before = tu::LogicalDump(s->Path());
    auto again = s->ApplyImport(plan);
    ASSERT_THAT(again, IsOk());
    EXPECT_EQ(again->Favorites, (Counts{0, 0, 3}));
    EXPECT_EQ(again->CustomStations, (Counts{0, 0, 1}));
    EXPECT_THAT(again->SettingChanges, IsEmpty());
    if (s == b.get()) {
      EXPECT_EQ(tu::LogicalDump(s->Path()), before);
    }
  }
}

TEST_F(TransferTest, ClassificationTies) {
  ASSERT_THAT(a_->AddFavorite("st_1", {}), IsOk());
  tu::StoreExec(*a_, "UPDATE favorite SET revision = 3, modified_at = '2025-01-01T00:00:00Z'");
  ImportPlan plan = exportPlan(*a_);
  auto doc = plan.Doc();
  struct Case {
    int64_t rev;
    std::string modified;
    Counts want;
  };
  const Case cases[] = {
      {2, "2025-06-01T00:00:00Z", {0, 0, 1}},
      {3, "2025-01-01T00:00:01Z", {0, 1, 0}},
      {3, "2025-01-01T00:00:00Z", {0, 0, 1}},
      // The library keeps whole seconds: a fraction alone is no later time,
      // or a record imported once would count as updated on every import.
      {3, "2025-01-01T00:00:00.900Z", {0, 0, 1}},
      {4, "2024-01-01T00:00:00Z", {0, 1, 0}},
  };
  for (const Case& c : cases) {
    ExportDoc d = doc;
    d.Favorites[0].Revision = c.rev;
    d.Favorites[0].CreatedAt = "2024-01-01T00:00:00Z";
    d.Favorites[0].ModifiedAt = c.modified;
    auto p = ParseImport(*EncodeExport(d));
    ASSERT_THAT(p, IsOk());
    EXPECT_EQ(a_->PreviewImport(*p).Favorites, c.want) << c.rev << " " << c.modified;
  }
}

TEST_F(TransferTest, AddedFavoritesFollowTheLibrarysOwnOrder) {
  ASSERT_THAT(a_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(a_->AddFavorite("st_2", {}), IsOk());
  ImportPlan plan = exportPlan(*a_);
  auto b = fresh("b.db");
  ASSERT_THAT(b->AddLocalFavorite({.Dir = "/m", .Name = "a.mp3"}), IsOk());
  ASSERT_THAT(b->AddFavorite("st_2", {}), IsOk());
  tu::StoreExec(*b, "UPDATE favorite SET revision = 0 + 1, modified_at = '2000-01-01T00:00:00Z'");
  ASSERT_THAT(b->ApplyImport(plan), IsOk());
  const std::string local = LocalFavoriteID("/m", "a.mp3");
  EXPECT_THAT(b->FavoriteOrder(), ElementsAre(local, "st_2", "st_1"));

  // Into an empty library the document's keys are kept.
  auto c = fresh("c.db");
  ASSERT_THAT(c->ApplyImport(plan), IsOk());
  auto want = a_->FavoriteRecords();
  for (Favorite& f : want) f.Snapshot.Name = f.StationID;  // an empty name is exported as the ID
  EXPECT_EQ(c->FavoriteRecords(), want);
}

// Keys from a document that end in "0" would break later moves in front of
// them; an empty library then gets spread keys in the document's order.
TEST_F(TransferTest, ImportedKeysEndingInZeroAreSpread) {
  ASSERT_THAT(a_->AddFavorite("st_1", {}), IsOk());
  ASSERT_THAT(a_->AddFavorite("st_2", {}), IsOk());
  ExportDoc d = exportPlan(*a_).Doc();
  d.Favorites[0].PositionKey = "0";
  d.Favorites[1].PositionKey = "00";
  auto plan = ParseImport(*EncodeExport(d));
  ASSERT_THAT(plan, IsOk());
  auto b = fresh("b.db");
  ASSERT_THAT(b->ApplyImport(*plan), IsOk());
  EXPECT_THAT(b->Favorites(), ElementsAre("st_1", "st_2"));
  for (const Favorite& f : b->FavoriteRecords()) EXPECT_NE(f.PositionKey.back(), '0');
  ASSERT_THAT(b->AddFavorite("st_3", {}), IsOk());
  ASSERT_THAT(b->MoveFavoriteBefore("st_3", "st_1"), IsOk());
  EXPECT_THAT(b->Favorites(), ElementsAre("st_3", "st_1", "st_2"));
}

// A long run of "z" at the end of the library's order made every imported
// key one character longer, past the schema's limit.
TEST_F(TransferTest, ImportAfterALongKeyDoesNotOverflow) {
  for (int i = 1; i <= 300; ++i)
    ASSERT_THAT(a_->AddFavorite("st_" + std::to_string(i), {}), IsOk());
  ImportPlan plan = exportPlan(*a_);
  auto b = fresh("b.db");
  ASSERT_THAT(b->AddFavorite("st_9999", {}), IsOk());
  tu::StoreExec(*b, "UPDATE favorite SET position_key = '" + std::string(64, 'z') + "'");
  auto r = b->ApplyImport(plan);
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(r->Favorites.Add, 300);
  auto order = b->Favorites();
  ASSERT_EQ(order.size(), 301u);
  EXPECT_EQ(order.front(), "st_9999");
  EXPECT_EQ(order[1], "st_1");
  EXPECT_EQ(order.back(), "st_300");
}

// Records that would fail the document's own check are mended or left out,
// so one bad record cannot make every backup fail.
TEST_F(TransferTest, ExportMendsWhatWouldFailItsOwnCheck) {
  ASSERT_NO_FATAL_FAILURE(fill(*a_));
  // The clock stepped back between creation and the last change.
  tu::StoreExec(*a_,
                "UPDATE favorite SET modified_at = '2020-01-01T00:00:00Z' "
                "WHERE station_id = 'st_1'");
  // A free-text genre and a bad country in a stored snapshot.
  tu::StoreExec(*a_,
                "UPDATE favorite SET snapshot_json = "
                "'{\"name\":\"Two\",\"country\":\"Germany\",\"genres\":[\"Hip Hop\",\"rock\"]}' "
                "WHERE station_id = 'st_2'");
  // A token-like text the scrubber keeps but the import refuses.
  auto bad = a_->SaveCustomStation({.Name = "Odd", .InputURL = "https://r.example/l?q=a/token=b"});
  ASSERT_THAT(bad, IsOk());
  ASSERT_THAT(a_->AddFavorite(bad->ID, {}), IsOk());
  ASSERT_THAT(a_->SetOverride({.StationID = bad->ID, .GenreID = "rock"}), IsOk());
  // An override naming a preset that is not there.
  ASSERT_THAT(a_->SetStationPreset("st_2", "eq_404"), IsOk());
  // Two favorites restored onto one key.
  tu::StoreExec(*a_, "UPDATE favorite SET position_key = 'K' WHERE station_id IN ('st_1', 'st_2')");

  ExportReport rep;
  ImportPlan plan = exportPlan(*a_, {.AppVersion = "1.4.0", .Report = &rep});
  EXPECT_EQ(rep.Skipped, 0);
  EXPECT_EQ(rep.Dropped, 3);  // the custom station, its favorite, its override
  EXPECT_GE(rep.Repaired, 3);
  const ExportDoc& d = plan.Doc();
  ASSERT_EQ(d.Favorites.size(), 3u);
  const ExportFav& one = d.Favorites[0].StationID == "st_1" ? d.Favorites[0] : d.Favorites[1];
  EXPECT_EQ(one.ModifiedAt, one.CreatedAt);
  const ExportFav& two = d.Favorites[0].StationID == "st_2" ? d.Favorites[0] : d.Favorites[1];
  EXPECT_EQ(two.Snapshot.Genres, std::vector<std::string>{"rock"});
  EXPECT_EQ(two.Snapshot.Country, "");
  EXPECT_EQ(d.CustomStations.size(), 1u);
  for (const ExportOver& o : d.Overrides) {
    EXPECT_NE(o.StationID, bad->ID);
    if (o.StationID == "st_2") {
      EXPECT_FALSE(o.EQPresetID);
    }
  }
}

// A failure anywhere in an import leaves the library exactly as it was,
// including what the earlier steps of the same import wrote.
TEST_F(TransferTest, RefusedImportChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(fill(*a_));
  ImportPlan plan = exportPlan(*a_);
  auto b = fresh("b.db");
  ASSERT_THAT(b->AddFavorite("st_77", {}), IsOk());
  auto ledger = std::make_shared<FakeLedger>();
  ledger->failCall = "FavoriteAddIntentTx";
  b->SetSyncLedger(ledger);
  b->AttachSyncSession({"acc_1", "p", 1});
  const std::string before = tu::LogicalDump(dir_ / "b.db");
  EXPECT_FALSE(b->ApplyImport(plan));
  EXPECT_EQ(tu::LogicalDump(dir_ / "b.db"), before);

  ledger->failCall.clear();
  ledger->onCheck = []() -> base::Result<void> { return ErrStaleSession; };
  EXPECT_THAT(b->ApplyImport(plan), ErrorIs(ErrStaleSession));
  EXPECT_EQ(tu::LogicalDump(dir_ / "b.db"), before);

  ASSERT_THAT(b->Close(), IsOk());
  EXPECT_THAT(b->ApplyImport(plan), ErrorIs(ErrReadOnly));
}

TEST_F(TransferTest, RoutedImportQueuesTheIntents) {
  ASSERT_NO_FATAL_FAILURE(fill(*a_));
  ImportPlan plan = exportPlan(*a_);
  auto b = fresh("b.db");
  auto ledger = std::make_shared<FakeLedger>();
  b->SetSyncLedger(ledger);
  b->AttachSyncSession({"acc_1", "p", 1});
  ASSERT_THAT(b->ApplyImport(plan), IsOk());
  auto calls = ledger->Calls();
  EXPECT_THAT(calls, ::testing::Contains("StationSaveIntentTx " + custom_));
  EXPECT_THAT(calls, ::testing::Contains("TrackAddIntentTx trk_1"));
  EXPECT_THAT(calls, ::testing::Contains("PrefSetIntentTx compactList"));
  auto add = std::find(calls.begin(), calls.end(), "FavoriteAddIntentTx st_1");
  ASSERT_NE(add, calls.end());
  EXPECT_EQ(*(add + 1), "InsertIntent favorite.rename fav:st_1 {\"customName\":\"Mine\"}");

  // Updates: a changed custom station queues its save; an updated track and
  // a favorite whose name stayed queue nothing.
  ExportDoc d = plan.Doc();
  for (auto& c : d.CustomStations) ++c.Revision;
  for (auto& t : d.SavedTracks) ++t.Revision;
  for (auto& f : d.Favorites) ++f.Revision;
  auto next = ParseImport(*EncodeExport(d));
  ASSERT_THAT(next, IsOk());
  ledger->Clear();
  ASSERT_THAT(b->ApplyImport(*next), IsOk());
  EXPECT_THAT(ledger->Calls(), ElementsAre("CheckSyncSession", "StationSaveIntentTx " + custom_));
}

}  // namespace
}  // namespace sonavel::library
