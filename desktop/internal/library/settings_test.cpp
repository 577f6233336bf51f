// Settings, search history and the kept station ID map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/sqlite/sqlite.h"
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

}  // namespace
}  // namespace sonavel::library
