// Fixtures shared by the podcast database's tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "podcasts/store/store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::podcasts::store::testutil {

inline const base::Context kCtx = base::Context::Background();

// A valid show key of the hash form, and an episode key, from a number.
inline std::string ShowKeyN(int n) { return fmt::format("{:064x}", 0xA000 + n); }
inline std::string EpisodeKeyN(int n) { return fmt::format("{:064x}", n); }

inline Show MakeShow(const std::string& key, std::string title = "A show") {
  Show s;
  s.ShowKey = key;
  s.FeedURL = "https://feeds.example/" + key.substr(0, 8);
  s.Title = std::move(title);
  s.Author = "Someone";
  return s;
}

inline Episode MakeEpisode(int n, std::optional<int64_t> publishedAt, int64_t feedOrder = 0) {
  Episode e;
  e.EpisodeKey = EpisodeKeyN(n);
  e.GUID = fmt::format("guid-{}", n);
  e.Title = fmt::format("Episode {}", n);
  e.PublishedAt = publishedAt;
  e.EnclosureURL = fmt::format("https://media.example/{}.mp3", n);
  e.EpisodeType = "full";
  e.FeedOrder = feedOrder;
  return e;
}

class DBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = DB::Open((dir_.Path() / "podcasts.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::move(*db);
  }
  // Stores a show (never fetched) under `key`.
  void Put(const std::string& key, int64_t now = 1000) {
    ASSERT_THAT(db_->PutShow(kCtx, MakeShow(key), now), testing::IsOk());
  }

  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
};

}  // namespace sonavel::podcasts::store::testutil
