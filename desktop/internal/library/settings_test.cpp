// Settings, search history and the kept station ID map.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "library/settings.h"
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

}  // namespace
}  // namespace sonavel::library
