// Custom stations, overrides and presets, equalizer presets, saved tracks
// and LAN stars.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/clock.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
namespace tu = testutil;

// Each test opens its own database file and a clock that moves only when the test advances it.
// Members are destroyed in reverse order, so the store goes first, while its folder and clock
// still exist.
class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = tu::MustOpen(dir_ / "lib.db", clock_); }
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> s_;
};

// ---- Custom stations ----

TEST_F(RecordsTest, CustomStationCreateAndUpdate) {
  auto c = s_->SaveCustomStation({.Name = "  Night  ",
                                  .InputURL = "https://r.example/live",
                                  .Endpoint = CustomEndpoint{.URL = "https://r.example/s.mp3"}});
  ASSERT_THAT(c, IsOk());
  EXPECT_TRUE(c->ID.starts_with("cs_"));
  EXPECT_EQ(c->Name, "Night");
  EXPECT_EQ(c->Revision, 1);
  EXPECT_EQ(c->CreatedAt, c->ModifiedAt);
  EXPECT_EQ(c->Endpoint, CustomEndpoint{.URL = "https://r.example/s.mp3"});
  {
    // Looks at the row itself: the empty codec hint and the zero bitrate must be absent from the
    // stored JSON. The inner block ends the statement and releases the lock on the shared
    // connection before the next store write, which needs that connection.
    auto conn = s_->StatsDB();
    auto g = conn->Lock();
    auto st = g.DB()->Prepare("SELECT endpoint_json FROM custom_station");
    ASSERT_TRUE(st && *st->Step());
    EXPECT_EQ(st->ColumnText(0), "{\"url\":\"https://r.example/s.mp3\"}");
  }
  // The fake clock stands still otherwise, and both saves would carry the same time, so the later
  // check that ModifiedAt grew would fail.
  clock_.Advance(std::chrono::hours(1));
  // Starts from the saved station, so the identifier is set and the save becomes an update.
  // Removing the endpoint must clear the stored one rather than leave it as it was.
  CustomStation upd = *c;
  upd.Name = "Day";
  upd.Endpoint.reset();
  auto u = s_->SaveCustomStation(upd);
  ASSERT_THAT(u, IsOk());
  EXPECT_EQ(u->Revision, 2);
  EXPECT_EQ(u->CreatedAt, c->CreatedAt);
  EXPECT_GT(u->ModifiedAt, c->ModifiedAt);
  EXPECT_FALSE(u->Endpoint);
  EXPECT_EQ(s_->CustomStations(), std::vector<CustomStation>{*u});
}

// The list is read in one query; each station comes back as saving it
// answered (the one-row read), in identifier order.
TEST_F(RecordsTest, CustomStationListMatchesEachSavedStation) {
  // Apart from the plain one, each station fills one different optional field, so the list query
  // is checked with every such field both present and absent.
  const CustomStation in[] = {
      {.Name = "Plain", .InputURL = "https://a.example/live"},
      {.Name = "Told", .InputURL = "https://b.example/live", .Description = "Night\nand day"},
      {.Name = "Checked", .InputURL = "https://c.example/live", .VerifiedAt = tu::StartTime()},
      {.Name = "Direct",
       .InputURL = "https://d.example/live",
       .Endpoint = CustomEndpoint{.URL = "https://d.example/s.aac"}},
  };
  std::vector<CustomStation> saved;
  for (const CustomStation& c : in) {
    clock_.Advance(std::chrono::minutes(1));
    auto got = s_->SaveCustomStation(c);
    ASSERT_THAT(got, IsOk()) << c.Name;
    saved.push_back(*got);
  }
  // Sorting the expected list here means the test need not assume that identifiers grow in the
  // order of saving.
  std::sort(saved.begin(), saved.end(),
            [](const CustomStation& a, const CustomStation& b) { return a.ID < b.ID; });
  EXPECT_EQ(s_->CustomStations(), saved);
}

// Every case breaks one rule and keeps the other fields acceptable, so the error can come from
// that rule alone. The last two differ in kind: "custom:1" has the wrong form for an identifier,
// while "cs_5" is well formed but names no stored station.
TEST_F(RecordsTest, CustomStationRefusals) {
  struct Case {
    CustomStation st;
    const base::ErrorId* err;
  };
  const std::string url = "https://r.example/live";
  const Case cases[] = {
      {{.Name = " ", .InputURL = url}, &ErrStationNameEmpty},
      {{.Name = std::string(201, 'n'), .InputURL = url}, &ErrNameTooLong},
      {{.Name = "a\x7f", .InputURL = url}, &ErrNameCharacter},
      {{.Name = "n", .InputURL = url, .Description = std::string(2001, 'd')},
       &ErrDescriptionTooLong},
      {{.Name = "n", .InputURL = "https://u:p@r.example/live"}, &ErrURLSecret},
      {{.Name = "n", .InputURL = url, .Endpoint = CustomEndpoint{.URL = "ftp://x/y"}},
       &ErrURLInvalid},
      {{.ID = "custom:1", .Name = "n", .InputURL = url}, &ErrBadCustomStationID},
      {{.ID = "cs_5", .Name = "n", .InputURL = url}, &ErrNoSuchCustomStation},
  };
  for (const Case& c : cases) {
    // The label is cut to ten characters, so a failure does not print the whole 201-character
    // name.
    EXPECT_THAT(s_->SaveCustomStation(c.st), ErrorIs(*c.err)) << c.st.Name.substr(0, 10);
  }
  // The accepting side of the description limit: 2000 characters pass where 2001 were refused
  // above.
  EXPECT_THAT(
      s_->SaveCustomStation({.Name = "n", .InputURL = url, .Description = std::string(2000, 'd')}),
      IsOk());
}

TEST_F(RecordsTest, DeletingACustomStationTakesItsFavoriteAndOverride) {
  auto c = s_->SaveCustomStation({.Name = "n", .InputURL = "https://r.example/live"});
  ASSERT_THAT(c, IsOk());
  ASSERT_THAT(s_->AddFavorite(c->ID, {}), IsOk());
  ASSERT_THAT(s_->SetOverride({.StationID = c->ID, .GenreID = "jazz"}), IsOk());
  ASSERT_THAT(s_->DeleteCustomStation(c->ID), IsOk());
  EXPECT_TRUE(s_->CustomStations().empty());
  EXPECT_FALSE(s_->IsFavorite(c->ID));
  EXPECT_FALSE(s_->Override(c->ID));
  // Deleting a station that is already gone succeeds, so a repeated delete needs no check
  // beforehand.
  EXPECT_THAT(s_->DeleteCustomStation(c->ID), IsOk());
}

// ---- Overrides and station presets ----

TEST_F(RecordsTest, OverrideRowsComeAndGo) {
  // An override with no setting at all is not stored, and writing one over an existing row removes
  // that row, as the end of the test shows.
  ASSERT_THAT(s_->SetOverride({.StationID = "st_1"}), IsOk());
  EXPECT_FALSE(s_->Override("st_1"));
  ASSERT_THAT(s_->SetOverride({.StationID = "st_1", .CustomName = "N"}), IsOk());
  // SetOverride replaces the whole row instead of merging into it: this call gives no CustomName,
  // so the name "N" from the call before is cleared. The revision still counts on from 1 to 2,
  // because the row itself stays.
  ASSERT_THAT(s_->SetOverride({.StationID = "st_1", .QualityPreference = "high"}), IsOk());
  auto o = s_->Override("st_1");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->CustomName, "");
  EXPECT_EQ(o->QualityPreference, "high");
  EXPECT_EQ(o->Revision, 2);
  ASSERT_THAT(s_->SetOverride({.StationID = "st_1"}), IsOk());
  EXPECT_FALSE(s_->Override("st_1"));
}

// A null err marks a case that must be accepted. Genre identifiers take inner hyphens but neither
// capitals nor a leading hyphen. After "eqf:" 64 characters pass and 65 do not, and an identifier
// of another kind such as "cs_1" is refused as a preset.
TEST_F(RecordsTest, OverrideChecks) {
  struct Case {
    library::Override o;
    const base::ErrorId* err;
  };
  const Case cases[] = {
      {{.CustomName = "x"}, &ErrOverrideNoStation},
      {{.StationID = "st_1", .CustomName = std::string(201, 'n')}, &ErrOverrideNameTooLong},
      {{.StationID = "st_1", .GenreID = "Jazz"}, &ErrBadGenreID},
      {{.StationID = "st_1", .GenreID = "-jazz"}, &ErrBadGenreID},
      {{.StationID = "st_1", .GenreID = "smooth-jazz"}, nullptr},
      {{.StationID = "st_1", .EQPresetID = "eqf:" + std::string(64, 'a')}, nullptr},
      {{.StationID = "st_1", .EQPresetID = "eqf:" + std::string(65, 'a')}, &ErrBadEQPresetID},
      {{.StationID = "st_1", .EQPresetID = "eqf:-rock"}, &ErrBadEQPresetID},
      {{.StationID = "st_1", .EQPresetID = "cs_1"}, &ErrBadEQPresetID},
      {{.StationID = "st_1", .QualityPreference = "best"}, &ErrBadQuality},
  };
  for (const Case& c : cases) {
    auto r = s_->SetOverride(c.o);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.o.GenreID << c.o.EQPresetID;
    } else {
      EXPECT_THAT(r, IsOk()) << c.o.GenreID << c.o.EQPresetID;
    }
  }
}

// SetStationPreset changes one field of the row, unlike SetOverride, which replaces them all.
// Clearing the preset keeps the row of st_1, which still has a name, but removes the row of st_2,
// where the preset was the only setting.
TEST_F(RecordsTest, StationPresetKeepsTheOtherSettings) {
  ASSERT_THAT(s_->SetOverride({.StationID = "st_1", .CustomName = "N"}), IsOk());
  ASSERT_THAT(s_->SetStationPreset("st_1", "eqf:rock"), IsOk());
  EXPECT_EQ(s_->Override("st_1")->CustomName, "N");
  EXPECT_EQ(s_->Override("st_1")->Revision, 2);
  ASSERT_THAT(s_->SetStationPreset("st_1", ""), IsOk());
  EXPECT_TRUE(s_->Override("st_1"));
  EXPECT_EQ(s_->StationPreset("st_1"), "");
  ASSERT_THAT(s_->SetStationPreset("st_2", "eqf:pop"), IsOk());
  EXPECT_EQ(s_->StationPreset("st_2"), "eqf:pop");
  ASSERT_THAT(s_->SetStationPreset("st_2", ""), IsOk());
  EXPECT_FALSE(s_->Override("st_2"));
  EXPECT_THAT(s_->SetStationPreset("", "eqf:pop"), ErrorIs(ErrOverrideNoStation));
}

// ---- Equalizer presets ----

TEST_F(RecordsTest, PresetRanges) {
  // The ends of the range belong to it: a preamp of -12 and gains of 12 are accepted, while
  // 12.000001 in a single band is enough to refuse the preset.
  EQPreset edge{.Name = "Edge", .PreampDB = -12};
  edge.GainsDB.fill(12);
  auto p = s_->SaveEQPreset(edge);
  ASSERT_THAT(p, IsOk());
  EXPECT_TRUE(p->ID.starts_with("eq_"));
  EXPECT_EQ(p->GainsDB, edge.GainsDB);
  EXPECT_EQ(p->Revision, 1);
  EQPreset over = edge;
  over.GainsDB[5] = 12.000001;
  EXPECT_THAT(s_->SaveEQPreset(over), ErrorIs(ErrGainRange));
  // NaN compares false with every number, so a check asking only whether the value is below the
  // minimum or above the maximum would let it through.
  EXPECT_THAT(s_->SaveEQPreset({.Name = "n", .PreampDB = std::nan("")}), ErrorIs(ErrPreampRange));
  EXPECT_THAT(s_->SaveEQPreset({.Name = ""}), ErrorIs(ErrPresetName));
  // Each of these letters takes two bytes in UTF-8, so the name has 200 characters but 400 bytes
  // and must still be accepted.
  std::string cyrillic;
  for (int i = 0; i < 200; ++i) cyrillic += "\u0436";
  EXPECT_THAT(s_->SaveEQPreset({.Name = cyrillic}), IsOk());
  // A preset name may be a single space, whereas the same name is refused for a custom station.
  EXPECT_THAT(s_->SaveEQPreset({.Name = " "}), IsOk());
  EXPECT_THAT(s_->SaveEQPreset({.ID = "eq_404", .Name = "n"}), ErrorIs(ErrNoSuchPreset));
  // Counts the edge preset, the Cyrillic one and the one named with a space; the refused saves
  // must leave no row behind.
  EXPECT_EQ(s_->EQPresets().size(), 3u);
}

// The override rows stay even though the preset was their only setting. This differs from
// SetStationPreset with an empty identifier, which removes such a row. Deleting an identifier that
// names no preset succeeds.
TEST_F(RecordsTest, DeletingAPresetClearsItsReferencesButKeepsTheRows) {
  auto p = s_->SaveEQPreset({.Name = "Mine"});
  ASSERT_THAT(p, IsOk());
  ASSERT_THAT(s_->SetStationPreset("st_1", p->ID), IsOk());
  ASSERT_THAT(s_->SetStationPreset("st_2", p->ID), IsOk());
  ASSERT_THAT(s_->DeleteEQPreset(p->ID), IsOk());
  EXPECT_TRUE(s_->EQPresets().empty());
  EXPECT_EQ(s_->Overrides().size(), 2u);
  EXPECT_EQ(s_->StationPreset("st_1"), "");
  EXPECT_EQ(s_->StationPreset("st_2"), "");
  EXPECT_THAT(s_->DeleteEQPreset("whatever"), IsOk());
}

TEST_F(RecordsTest, SavedTrackRows) {
  // The rows are written in SQL to leave out columns such as the observed time and to store a time
  // with a fraction. A missing observed time must read as the zero time.
  tu::StoreExec(*s_,
                "INSERT INTO saved_track(id, title, added_at, modified_at, links_json) VALUES "
                "('trk_1', 'A', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z', '[]'),"
                "('trk_2', 'B', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00.5Z', "
                "'[{\"provider\":\"itunes-store\",\"url\":\"https://x\"}]')");
  auto t = s_->SavedTracks();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_TRUE(t[0].StoreLinks.empty());
  EXPECT_TRUE(IsZero(t[0].ObservedAt));
  EXPECT_THAT(t[1].StoreLinks, ElementsAre(StoreLink{"itunes-store", "https://x"}));
  EXPECT_EQ(tstr(t[1].ModifiedAt), "2025-01-01T00:00:00Z");
}

// ---- LAN stars ----

TEST_F(RecordsTest, LANStars) {
  // Sits on the limits: a server key of 128 characters is accepted and 129 is refused below, a
  // title of 301 is cut to 300 instead of being refused, and a negative duration is stored as 0.
  LANStar star{.ServerKey = std::string(128, 'k'),
               .Kind = "album",
               .ID = "al_1",
               .Title = std::string(301, 't'),
               .DurationMs = -5,
               .HasCover = true};
  ASSERT_THAT(s_->AddLANStar(star), IsOk());
  clock_.Advance(std::chrono::seconds(1));
  // Same server key, kind and identifier, so the second add succeeds without adding a row. The
  // title stays at its 300 characters, which shows that the first star is kept and "changed" is
  // dropped.
  LANStar again = star;
  again.Title = "changed";
  ASSERT_THAT(s_->AddLANStar(again), IsOk());
  auto all = s_->LANStars();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Title.size(), 300u);
  EXPECT_EQ(all[0].DurationMs, 0);
  EXPECT_TRUE(all[0].HasCover);
  EXPECT_EQ(all[0].AddedAt, "2025-03-01T10:34:56Z");
  // Kinds are matched with their case, so "Album" is refused, as are a server key one character
  // too long and an empty identifier.
  for (LANStar bad : {LANStar{.ServerKey = "s", .Kind = "Album", .ID = "a"},
                      LANStar{.ServerKey = std::string(129, 's'), .Kind = "album", .ID = "a"},
                      LANStar{.ServerKey = "s", .Kind = "track", .ID = ""}}) {
    EXPECT_THAT(s_->AddLANStar(bad), ErrorIs(ErrInvalidLANStar));
  }
  EXPECT_TRUE(s_->IsLANStar(star.ServerKey, "album", "al_1"));
  ASSERT_THAT(s_->RemoveLANStar("nope", "album", "x"), IsOk());
}

TEST_F(RecordsTest, LANStarsOrderAndRekey) {
  ASSERT_THAT(s_->AddLANStar({.ServerKey = "srv:1", .Kind = "track", .ID = "t1"}), IsOk());
  ASSERT_THAT(
      s_->AddLANStar({.ServerKey = "srv:1", .Kind = "album", .ID = "a1", .Title = "old key copy"}),
      IsOk());
  ASSERT_THAT(
      s_->AddLANStar({.ServerKey = "sv_9", .Kind = "album", .ID = "a1", .Title = "new key copy"}),
      IsOk());
  auto all = s_->LANStars();  // same second: by server key, kind, id
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Kind, "album");
  EXPECT_EQ(all[1].Kind, "track");
  // Moving a key to itself must be harmless; a move that deleted the old key's rows after copying
  // them would lose both stars here.
  ASSERT_THAT(s_->RekeyLANStars("srv:1", "srv:1"), IsOk());
  // Both keys hold the album a1, so three stars become two: the copy already under sv_9 stays, the
  // one under srv:1 is dropped, and the track t1 moves over.
  ASSERT_THAT(s_->RekeyLANStars("srv:1", "sv_9"), IsOk());
  all = s_->LANStars();
  ASSERT_EQ(all.size(), 2u);
  for (const LANStar& s : all) EXPECT_EQ(s.ServerKey, "sv_9");
  EXPECT_EQ(all[0].Title, "new key copy");
  // Rekeying the stars does not record a server identifier. That link is made by SetLANServerID,
  // where a later call replaces the earlier value.
  EXPECT_FALSE(s_->LANServerID("srv:1"));
  ASSERT_THAT(s_->SetLANServerID("srv:1", "sv_1"), IsOk());
  ASSERT_THAT(s_->SetLANServerID("srv:1", "sv_9"), IsOk());
  EXPECT_EQ(s_->LANServerID("srv:1"), "sv_9");
  EXPECT_THAT(s_->SetLANServerID("", "x"), ErrorIs(ErrInvalidLANStar));
}

}  // namespace
}  // namespace sonavel::library
