#include "shell/categories.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/fakes_test.h"

namespace sonavel::shell {
namespace {

namespace api = podcasts::api;
namespace src = contracts::sources;

// Tasks wait until the test runs them, so their order is the test's.
class Tasks {
 public:
  std::function<void(std::function<void()>)> spawn() {
    return [this](std::function<void()> fn) {
      std::scoped_lock lock(mu_);
      q_.push_back(std::move(fn));
    };
  }
  bool RunOne(size_t at = 0) {
    std::function<void()> fn;
    {
      std::scoped_lock lock(mu_);
      if (at >= q_.size()) return false;
      fn = std::move(q_[at]);
      q_.erase(q_.begin() + long(at));
    }
    fn();
    return true;
  }
  void RunAll() {
    while (RunOne()) {
    }
  }
  size_t Pending() {
    std::scoped_lock lock(mu_);
    return q_.size();
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> q_;
};

// A category of the embedded list with a genre its rule maps.
std::pair<std::string, std::string> categoryWithGenre() {
  for (const src::Category& c : src::CategoryList()) {
    auto it = src::RadioMapping().Categories.find(c.ID);
    if (it != src::RadioMapping().Categories.end() && !it->second.Genres.empty()) {
      return {c.ID, it->second.Genres.front()};
    }
  }
  return {};
}

std::vector<catalog::Station> seed(const std::string& genre, int n, const std::string& prefix) {
  std::vector<catalog::Station> out;
  for (int i = 0; i < n; ++i) {
    catalog::Station s = testfakes::St(fmt::format("{}{}", prefix, i + 1), fmt::format("S{}", i));
    s.GenreIDs = {genre};
    s.Popularity = 0.5;
    out.push_back(std::move(s));
  }
  return out;
}

class FakePods final : public categoryPodcasts {
 public:
  bool hideExplicit() override { return false; }
  base::Result<api::BrowsePage> Browse(const base::Context& ctx,
                                       const api::BrowseQuery& q) override {
    queries.push_back(q.Cursor.empty() ? "first" : q.Cursor);
    if (!q.Cursor.empty() && q.Cursor == expired) {
      return base::Error::Of(api::Error{.Kind = api::KindConflict, .Status = 409});
    }
    if (blockUntilCancel) {
      ctx.Wait();
      return ctx.Err();
    }
    api::BrowsePage p;
    p.Shows = {{.ShowKey = (q.Cursor.empty() ? "a" : "b")}};
    p.Next = q.Cursor.empty() ? "c1" : "";
    return p;
  }
  base::Result<std::vector<PodShow>> resolveHits(const base::Context&,
                                                 const std::vector<api::Show>& shows) override {
    std::vector<PodShow> out;
    for (const api::Show& s : shows) out.push_back({.Key = s.ShowKey});
    return out;
  }
  std::vector<std::string> queries;
  std::string expired;
  bool blockUntilCancel = false;
};

class CategoriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(cat_, genre_) = categoryWithGenre();
    ASSERT_FALSE(cat_.empty()) << "the embedded radio mapping has no genre rule";
    auto stations = seed(genre_, 30, "st_a");
    catalog::Station noURL = testfakes::St("st_nourl", "x");
    noURL.StreamURL.clear();
    noURL.GenreIDs = {genre_};
    stations.push_back(noURL);
    app_ = app::App::New(stations, std::make_shared<testfakes::FakePlayer>());
    cats_ = std::make_shared<categoryBridge>(categoryEnv{.app = app_.get(),
                                                         .changed = [this] { ++changed_; },
                                                         .podcasts = pods_,
                                                         .spawn = tasks_.spawn()});
  }
  size_t shown() { return cats_->categoryView().Page->Stations.size(); }

  std::string cat_, genre_;
  Tasks tasks_;
  std::unique_ptr<app::App> app_;
  std::shared_ptr<FakePods> pods_ = std::make_shared<FakePods>();
  std::shared_ptr<categoryBridge> cats_;
  int changed_ = 0;
};

TEST_F(CategoriesTest, CountsOncePerRevision) {
  cats_->LoadCategories("r1");
  cats_->LoadCategories("r1");
  EXPECT_EQ(tasks_.Pending(), 1u);
  tasks_.RunAll();
  CategoryView v = cats_->categoryView();
  EXPECT_TRUE(v.Ready);
  EXPECT_EQ(v.Radio[cat_], 30) << "stations without an address never count";
  ASSERT_FALSE(v.Genres.empty());
  EXPECT_EQ(v.Genres[0], (CategoryGenre{genre_, 30}));

  // A count that finishes after the revision changed is dropped.
  cats_->LoadCategories("r2");
  cats_->LoadCategories("r3");
  tasks_.RunOne(0);
  EXPECT_EQ(cats_->categoryView().Revision, "r3");
}

TEST_F(CategoriesTest, PagesLoadLazily) {
  cats_->OpenCategory(cat_, "");
  EXPECT_TRUE(cats_->categoryView().Page->StationsLoading);
  tasks_.RunAll();
  auto p = cats_->categoryView().Page;
  EXPECT_EQ(p->Total, 30u);
  EXPECT_EQ(p->Stations.size(), 12u);
  // Wanted 20 with 12 loaded: 8 more.
  cats_->MoreCategoryStations(cat_, 20);
  tasks_.RunAll();
  EXPECT_EQ(shown(), 20u);
  cats_->MoreCategoryStations(cat_, 100);
  tasks_.RunAll();
  EXPECT_EQ(shown(), 30u);
  cats_->MoreCategoryStations(cat_, 100);
  EXPECT_EQ(tasks_.Pending(), 0u) << "asking again does nothing";
  // A snapshot handed out earlier never changes.
  EXPECT_EQ(p->Stations.size(), 12u);
}

TEST_F(CategoriesTest, OpeningBBeforeAArrivesShowsOnlyB) {
  cats_->OpenCategory(cat_, "");
  cats_->OpenCategory("no-such-category", "");
  tasks_.RunOne(1);  // B first
  tasks_.RunOne(0);  // then A's late result
  auto p = cats_->categoryView().Page;
  EXPECT_EQ(p->ID, "no-such-category");
  EXPECT_EQ(p->Total, 0u);
  EXPECT_TRUE(p->Stations.empty());
}

TEST_F(CategoriesTest, PodcastsStaleCursorAndClose) {
  cats_->SetSourceCategories(true);
  cats_->OpenCategory(cat_, "");
  tasks_.RunAll();
  cats_->LoadCategoryPodcasts(cat_, "en", false);
  tasks_.RunAll();
  auto shows = cats_->categoryView().Page->Podcasts;
  ASSERT_EQ(shows.Shows.size(), 1u);
  EXPECT_TRUE(shows.More);
  // Another language's "more" is ignored.
  cats_->LoadCategoryPodcasts(cat_, "de", true);
  EXPECT_EQ(tasks_.Pending(), 0u);
  // The cursor expired: a fresh first page replaces the listing.
  pods_->expired = "c1";
  cats_->LoadCategoryPodcasts(cat_, "en", true);
  tasks_.RunAll();
  shows = cats_->categoryView().Page->Podcasts;
  EXPECT_EQ(pods_->queries, (std::vector<std::string>{"first", "c1", "first"}));
  ASSERT_EQ(shows.Shows.size(), 1u);
  EXPECT_EQ(shows.Shows[0].Key, "a");
  EXPECT_EQ(shows.Err, "");

  // Closing while podcasts load leaves no error behind.
  pods_->blockUntilCancel = true;
  cats_->LoadCategoryPodcasts(cat_, "en", false);
  std::thread t([&] { tasks_.RunAll(); });
  cats_->CloseCategory();
  t.join();
  EXPECT_EQ(cats_->categoryView().Page, nullptr);
}

TEST(ListErrCode, Kinds) {
  struct Case {
    base::Error err;
    std::string code;
  } cases[] = {
      {{}, ""},
      {base::Error::Of(api::Error{.Kind = api::KindNotFound}), "notfound"},
      {base::Error::Of(api::Error{.Kind = api::KindRateLimited}), "rate"},
      {base::Error::Of(api::Error{.Kind = api::KindUnavailable}), "down"},
      {base::Error::Of(api::Error{.Kind = api::KindOffline}), "offline"},
      {base::Error::Of(api::Error{.Kind = api::KindBadAnswer}), "down"},
      {base::Error::New("podcasts: show search is not available"), "notfound"},
      {base::Error::New("anything"), "down"},
  };
  for (const Case& c : cases) EXPECT_EQ(listErrCode(c.err), c.code) << c.err.Text();
}

}  // namespace
}  // namespace sonavel::shell
