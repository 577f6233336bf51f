// Settings, search history and the kept station ID map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/sqlite/sqlite.h"
#include "library/leaving.h"
#include "library/partition.h"
#include "library/settings.h"
#include "library/sqlutil.h"
#include "library/testutil.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::library {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
namespace tu = testutil;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override { s_ = tu::MustOpen(dir_ / "lib.db", clock_); }
  base::FakeClock clock_{tu::StartTime()};
  sonavel::testing::TempDir dir_;
  std::unique_ptr<Store> s_;
};

TEST_F(SettingsTest, KeyAndValueRules) {
  struct Case {
    std::string key, value;
    const base::ErrorId* err;
  };
  const Case cases[] = {
      {"popular.country", "DE", nullptr},
      {"popular.country", "auto", nullptr},
      {"popular.country", "de", &ErrSettingValue},
      {"popular.country", "DEU", &ErrSettingValue},
      {"popular.country", "", &ErrSettingValue},
      {"popular.language", "en", nullptr},
      {"popular.language", "fil", nullptr},
      {"popular.language", "auto", nullptr},
      {"popular.language", "EN", &ErrSettingValue},
      {"popular.language", "", &ErrSettingValue},
      {"apiKey", "x", &ErrSettingKey},
      {"myTokenCount", "x", &ErrSettingKey},
      {"Private.flag", "x", &ErrSettingKey},
      {"9lives", "x", &ErrSettingKey},
      {std::string(65, 'a'), "x", &ErrSettingKey},
      {std::string(64, 'a'), "x", nullptr},
      {"note", std::string(4096, 'v'), nullptr},
      {"note", std::string(4097, 'v'), &ErrSettingValue},
  };
  for (const Case& c : cases) {
    auto r = s_->SetSetting(c.key, c.value);
    if (c.err) {
      EXPECT_THAT(r, ErrorIs(*c.err)) << c.key << "=" << c.value;
      if (c.err == &ErrSettingValue) {
        EXPECT_EQ(r.error().Text(), "library: setting value too long");
      }
    } else {
      EXPECT_THAT(r, IsOk()) << c.key << "=" << c.value;
    }
  }
  EXPECT_FALSE(s_->Setting("apiKey"));
}

TEST_F(SettingsTest, WritingTwiceKeepsOneRowWithTheSecondTime) {
  EXPECT_TRUE(s_->Settings().empty());
  ASSERT_THAT(s_->SetSetting("language", "en"), IsOk());
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_THAT(s_->SetSetting("language", "de"), IsOk());
  EXPECT_EQ(s_->Settings(), (std::map<std::string, std::string>{{"language", "de"}}));
  tu::StoreExec(*s_, "UPDATE settings SET value = modified_at");
  EXPECT_EQ(s_->Setting("language"), "2025-03-01T10:39:56Z");
  ASSERT_THAT(s_->DeleteSetting("language"), IsOk());
  ASSERT_THAT(s_->DeleteSetting("has blank"), IsOk());
  EXPECT_FALSE(s_->Setting("language"));
}

TEST_F(SettingsTest, KeySets) {
  EXPECT_TRUE(importableSetting("popular.country"));
  EXPECT_FALSE(importableSetting("windowMode"));
  EXPECT_FALSE(importableSetting("lan.pin"));
  EXPECT_TRUE(localOnlySetting("lan.pin"));
  EXPECT_FALSE(localOnlySetting("compactList"));
}

TEST_F(SettingsTest, HistoryFoldsTrimsAndKeepsFifteen) {
  ASSERT_THAT(s_->AddSearch("Jazz"), IsOk());
  ASSERT_THAT(s_->AddSearch("  jazz  "), IsOk());
  ASSERT_THAT(s_->AddSearch("j"), IsOk());
  ASSERT_THAT(s_->AddSearch("   "), IsOk());
  EXPECT_THAT(s_->History(), ElementsAre("jazz"));
  for (int i = 1; i <= 16; ++i) ASSERT_THAT(s_->AddSearch("q" + std::to_string(i)), IsOk());
  auto h = s_->History();
  ASSERT_EQ(h.size(), 15u);
  EXPECT_EQ(h.front(), "q16");
  EXPECT_EQ(h.back(), "q2");
  ASSERT_THAT(s_->RemoveSearch("Q16"), IsOk());
  EXPECT_EQ(s_->History().front(), "q15");
}

TEST_F(SettingsTest, ClearAndRestoreKeepsTheOrder) {
  for (const char* q : {"rock", "pop", "jazz"}) ASSERT_THAT(s_->AddSearch(q), IsOk());
  auto cleared = s_->ClearSearches();
  ASSERT_THAT(cleared, IsOk());
  EXPECT_TRUE(s_->History().empty());
  ASSERT_THAT(s_->RestoreSearches(*cleared), IsOk());
  EXPECT_THAT(s_->History(), ElementsAre("jazz", "pop", "rock"));

  ASSERT_THAT(s_->ClearSearches(), IsOk());
  ASSERT_THAT(s_->RestoreSearches({"Rock", "rock", "Pop"}), IsOk());
  EXPECT_THAT(s_->History(), ElementsAre("Rock", "Pop"));

  std::vector<std::string> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back("t" + std::to_string(i));
  ASSERT_THAT(s_->ClearSearches(), IsOk());
  ASSERT_THAT(s_->RestoreSearches(twenty), IsOk());
  auto h = s_->History();
  ASSERT_EQ(h.size(), 15u);
  EXPECT_EQ(h.front(), "t1");
  EXPECT_EQ(h.back(), "t15");
}

TEST_F(SettingsTest, ClearHistoryAlsoForgetsTwoCachedSettings) {
  ASSERT_THAT(s_->AddSearch("jazz"), IsOk());
  ASSERT_THAT(s_->SetSetting("geo.auto", "DE"), IsOk());
  ASSERT_THAT(s_->SetSetting("recentStations", "[]"), IsOk());
  ASSERT_THAT(s_->SetSetting("language", "en"), IsOk());
  ASSERT_THAT(s_->ClearHistory(), IsOk());
  EXPECT_TRUE(s_->History().empty());
  EXPECT_EQ(s_->Settings(), (std::map<std::string, std::string>{{"language", "en"}}));
}

TEST_F(SettingsTest, StationIDMapReadsAndClears) {
  EXPECT_THAT(s_->StationIDMap(), IsOk());
  EXPECT_TRUE(s_->StationIDMap()->empty());
  tu::StoreExec(*s_,
                "INSERT INTO library_meta(key, value) VALUES ('stationIDMap', "
                "'{\"custom:a\":\"cs_1\"}')");
  EXPECT_EQ(*s_->StationIDMap(), (std::map<std::string, std::string>{{"custom:a", "cs_1"}}));
  // What was decoded before a member that does not decode.
  tu::StoreExec(*s_,
                "UPDATE library_meta SET value = '{\"custom:a\":\"cs_1\",\"custom:b\":5,"
                "\"custom:c\":\"cs_3\"}' WHERE key = 'stationIDMap'");
  EXPECT_EQ(*s_->StationIDMap(), (std::map<std::string, std::string>{{"custom:a", "cs_1"}}));
  tu::StoreExec(*s_, "UPDATE library_meta SET value = 'not json' WHERE key = 'stationIDMap'");
  EXPECT_THAT(s_->StationIDMap(), IsOk());
  EXPECT_TRUE(s_->StationIDMap()->empty());
  ASSERT_THAT(s_->ClearStationIDMap(), IsOk());
  ASSERT_THAT(s_->Close(), IsOk());
  EXPECT_THAT(s_->StationIDMap(), IsOk());
}

// Setting writes that a quit cut short while another connection held the
// file wait in the side file beside it: the next open writes them at once
// when the file is free; when it is still locked the open does not wait,
// reads see them, and the first write that lands takes them with it (its
// own value winning).
TEST_F(SettingsTest, WhatTheLastQuitLeftUnsavedLandsAtTheNextOpenOrWithTheNextWrite) {
  const auto path = dir_ / "lib.db";
  const auto side = unsavedSettingsPath(path);
  ASSERT_THAT(s_->SetSetting("playbackVolume", "0.4"), IsOk());
  ASSERT_THAT(s_->SetSetting("compactList", "true"), IsOk());
  s_.reset();
  auto raw = base::sqlite::Database::Open(path.string());
  ASSERT_TRUE(raw.has_value());
  // The rows in the file itself, as another program reads them.
  auto stored = [&](const std::string& key) {
    auto v = QueryText(*raw, "SELECT value FROM settings WHERE key = ?", key);
    return v ? *v : std::optional<std::string>("(unreadable)");
  };
  auto kept = [&](const std::string& json) { std::ofstream(side) << json; };

  kept(R"({"playbackVolume":"0.7","compactList":null})");
  s_ = tu::MustOpen(path, clock_);
  EXPECT_EQ(stored("playbackVolume"), "0.7");
  EXPECT_EQ(stored("compactList"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(side));
  s_.reset();

  kept(R"({"playbackVolume":"0.9","showLogos":"false","compactList":"false"})");
  ASSERT_THAT(raw->Exec("BEGIN IMMEDIATE"), IsOk());
  s_ = tu::MustOpen(path, clock_);
  EXPECT_EQ(s_->Setting("playbackVolume"), "0.9");
  EXPECT_EQ(s_->Settings(),
            (std::map<std::string, std::string>{
                {"playbackVolume", "0.9"}, {"showLogos", "false"}, {"compactList", "false"}}));
  EXPECT_EQ(stored("playbackVolume"), "0.7");
  EXPECT_TRUE(std::filesystem::exists(side));
  ASSERT_THAT(raw->Exec("COMMIT"), IsOk());
  ASSERT_THAT(s_->SetSetting("showLogos", "true"), IsOk());
  EXPECT_EQ(stored("playbackVolume"), "0.9");
  EXPECT_EQ(stored("showLogos"), "true");
  EXPECT_EQ(stored("compactList"), "false");
  EXPECT_FALSE(std::filesystem::exists(side));
  EXPECT_EQ(s_->Setting("showLogos"), "true");

  // A side file that is no such record changes nothing.
  s_.reset();
  kept(R"({"playbackVolume":)");
  s_ = tu::MustOpen(path, clock_);
  EXPECT_EQ(s_->Setting("playbackVolume"), "0.9");
  EXPECT_EQ(stored("playbackVolume"), "0.9");
}

// A partition opened while another connection held its file keeps what the
// last quit left unsaved in memory: switching to it carries those settings
// into the live store, so that reads see them and the next write lands them
// (and removes the side file, which would otherwise overwrite newer values
// at the next start).
TEST_F(SettingsTest, WhatTheLastQuitLeftUnsavedInAnotherPartitionComesAlongWithTheSwitch) {
  const auto other = dir_ / "b.db";
  const auto side = unsavedSettingsPath(other);
  {
    auto b = tu::MustOpen(other, clock_);
    ASSERT_THAT(b->SetSetting("playbackVolume", "0.4"), IsOk());
  }
  std::ofstream(side) << R"({"playbackVolume":"0.8","compactList":"true"})";
  auto raw = base::sqlite::Database::Open(other.string());
  ASSERT_TRUE(raw.has_value());
  auto stored = [&](const std::string& key) {
    auto v = QueryText(*raw, "SELECT value FROM settings WHERE key = ?", key);
    return v ? *v : std::optional<std::string>("(unreadable)");
  };
  ASSERT_THAT(raw->Exec("BEGIN IMMEDIATE"), IsOk());
  auto b = tu::MustOpen(other, clock_);
  ASSERT_THAT(raw->Exec("COMMIT"), IsOk());
  ASSERT_TRUE(std::filesystem::exists(side));

  auto closer = s_->SwitchPartition(*b);
  ASSERT_THAT(closer, IsOk());
  EXPECT_EQ(s_->Setting("playbackVolume"), "0.8");
  EXPECT_EQ(s_->Setting("compactList"), "true");
  ASSERT_THAT(s_->SetSetting("showLogos", "false"), IsOk());
  EXPECT_EQ(stored("playbackVolume"), "0.8");
  EXPECT_EQ(stored("compactList"), "true");
  EXPECT_FALSE(std::filesystem::exists(side));

  // A newer value set after the switch survives the next start.
  ASSERT_THAT(s_->SetSetting("playbackVolume", "0.5"), IsOk());
  ASSERT_THAT((*closer)(), IsOk());
  s_.reset();
  s_ = tu::MustOpen(other, clock_);
  EXPECT_EQ(s_->Setting("playbackVolume"), "0.5");
  EXPECT_EQ(stored("playbackVolume"), "0.5");
}

// Once the quit began, a setting write that another connection's lock
// refuses is kept in the side file and reported as done; when the side file
// cannot be written either, the busy error comes back (the write is lost and
// the caller must know). The quit state is the process's, so each case runs
// in a child process.
TEST(SettingsQuitDeathTest, AWriteTheQuitCutsShortIsKeptOrReportedLost) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool deletion;
    bool blockSide;
    bool wantOk;
    const char* wantSide;  // the side file's text when kept
  };
  const Case cases[] = {
      {"set", false, false, true, R"({"playbackVolume":"0.9"})"},
      {"delete", true, false, true, R"({"playbackVolume":null})"},
      {"set, side file unwritable", false, true, false, nullptr},
      {"delete, side file unwritable", true, true, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case runs in a scope of its own, so that its folder is gone
    // before the child ends.
    auto run = [&c]() -> int {
      base::FakeClock clock{tu::StartTime()};
      sonavel::testing::TempDir dir;
      const auto path = dir / "lib.db";
      const auto side = unsavedSettingsPath(path);
      auto s = tu::MustOpen(path, clock);
      if (!s->SetSetting("playbackVolume", "0.4")) return 10;
      if (c.blockSide) std::filesystem::create_directory(side);
      auto raw = base::sqlite::Database::Open(path.string());
      if (!raw || !raw->Exec("BEGIN IMMEDIATE")) return 11;
      Leaving();
      base::Result<void> r =
          c.deletion ? s->DeleteSetting("playbackVolume") : s->SetSetting("playbackVolume", "0.9");
      if (c.wantOk != static_cast<bool>(r)) return 12;
      if (!c.wantOk && !base::Is(r.error(), base::sqlite::ErrBusy)) return 13;
      if (c.wantSide) {
        std::ifstream in(side);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        if (text != c.wantSide) return 14;
        // Reads see the kept value meanwhile.
        auto want = c.deletion ? std::nullopt : std::optional<std::string>("0.9");
        if (s->Setting("playbackVolume") != want) return 15;
      }
      return 0;
    };
    EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0), "");
  }
}

// The file itself keeps only the 15 newest searches: one pushed out never
// comes back when a newer one is removed, whichever way the history was
// filled.
TEST_F(SettingsTest, ASearchPushedOutOfTheFifteenStaysGone) {
  struct Case {
    const char* name;
    std::function<void(Store&)> fill;  // leaves "q16" newest, "q1" pushed out
  };
  const Case cases[] = {
      {"sixteen additions",
       [](Store& s) {
         for (int i = 1; i <= 16; ++i) ASSERT_THAT(s.AddSearch("q" + std::to_string(i)), IsOk());
       }},
      {"a restore of sixteen",
       [](Store& s) {
         std::vector<std::string> list;
         for (int i = 16; i >= 1; --i) list.push_back("q" + std::to_string(i));
         ASSERT_THAT(s.RestoreSearches(list), IsOk());
       }},
      {"fifteen restored, one added",
       [](Store& s) {
         std::vector<std::string> list;
         for (int i = 15; i >= 1; --i) list.push_back("q" + std::to_string(i));
         ASSERT_THAT(s.RestoreSearches(list), IsOk());
         ASSERT_THAT(s.AddSearch("q16"), IsOk());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_THAT(s_->ClearSearches(), IsOk());
    c.fill(*s_);
    ASSERT_EQ(s_->History().size(), 15u);
    ASSERT_THAT(s_->RemoveSearch("q16"), IsOk());
    std::vector<std::string> want;
    for (int i = 15; i >= 2; --i) want.push_back("q" + std::to_string(i));
    EXPECT_EQ(s_->History(), want);
  }
}

}  // namespace
}  // namespace sonavel::library
