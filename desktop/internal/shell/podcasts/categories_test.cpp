/*
 * Drives a categoryBridge over an App filled with made-up stations and a scripted podcast side,
 * and checks the snapshots that categoryView returns. Most tests put the bridge's background work
 * in a queue, so a result can be delivered late or out of order on purpose. The pool and wiring
 * tests run tasks inline instead, so a command has finished by the time it returns. The wiring
 * test enters through the panel's commands, and the last test is a table of error codes.
 */
#include "shell/podcasts/categories.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "shell/content_bridges.h"
#include "shell/fakes_test.h"
#include "shell/panel_commands.h"

namespace sonavel::shell {
namespace {

namespace api = podcasts::api;
namespace src = contracts::sources;

// Tasks wait until the test runs them, so their order is the test's.
class Tasks {
 public:
  std::function<void(std::function<void()>)> spawn() {
    // The returned function captures this object, so the queue has to outlive whatever spawns
    // through it; the fixture declares it ahead of the bridge for that reason.
    return [this](std::function<void()> fn) {
      std::scoped_lock lock(mu_);
      q_.push_back(std::move(fn));
    };
  }
  // Takes the task at position `at` out of the queue and runs it on the calling thread; false
  // means there was no such position. Later tasks move up by one, so after RunOne(1) the task at 0
  // is still the oldest.
  bool RunOne(size_t at = 0) {
    std::function<void()> fn;
    {
      std::scoped_lock lock(mu_);
      if (at >= q_.size()) return false;
      fn = std::move(q_[at]);
      q_.erase(q_.begin() + long(at));
    }
    // The task runs with the lock released, because it may spawn another task, which takes the
    // same non-recursive mutex.
    fn();
    return true;
  }
  void RunAll() {
    // Also runs tasks that were queued by the tasks it runs, since the queue is looked at afresh
    // after each one.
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
  // An empty pair means no category has a genre rule; callers assert on it before using the names.
  return {};
}

// IDs count from 1 and titles from 0: seed(g, 20, "st_a") gives st_a1 to st_a20, titled S0 to S19.
// The wiring test relies on st_a3 being among them.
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
    // Recorded before any answer is chosen, so a request refused for its cursor shows up in the
    // list too.
    queries.push_back(q.Cursor.empty() ? "first" : q.Cursor);
    // `expired` starts empty, as does a first request's cursor; without the emptiness test each
    // first page would be refused as a conflict.
    if (!q.Cursor.empty() && q.Cursor == expired) {
      return base::Error::Of(api::Error{.Kind = api::KindConflict, .Status = 409});
    }
    if (blockUntilCancel) {
      ctx.Wait();
      return ctx.Err();
    }
    api::BrowsePage p;
    // The listing has two pages: an empty cursor gives show "a" and the next cursor "c1", any
    // other cursor gives "b" and ends the listing.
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
    // Thirty stations can be played and a 31st of the same genre has no stream address, so an
    // expected count of 30 also proves that the last one was left out.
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
  // Reads through Page without a check, so it may be called only while a category is open.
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
  // Position 0 holds the r2 count, which now finishes under revision r3. The r3 count stays
  // queued, so the view reports r3 before that count has run.
  tasks_.RunOne(0);
  EXPECT_EQ(cats_->categoryView().Revision, "r3");
}

// Once the discover feed is wired its candidates are the pool: healthy
// ones only, taken-down ones left out; before that, the App's stations.
TEST_F(CategoriesTest, PoolFromTheFeedOnceWired) {
  bool wired = false;
  // One station passes and the others fail for one reason each: st_f2 is unhealthy, and st_gone is
  // healthy but on the takedown list set below.
  std::vector<contracts::discover::Station> feed = {
      {.ID = "st_f1", .Genres = {genre_}, .Popularity = 7, .Healthy = true},
      {.ID = "st_f2", .Genres = {genre_}, .Healthy = false},
      {.ID = "st_gone", .Genres = {genre_}, .Healthy = true},
  };
  app_->SetTakedown({{"st_gone", true}});
  auto cats = std::make_shared<categoryBridge>(
      categoryEnv{.app = app_.get(),
                  .stations = [&](const base::Context&)
                      -> base::Result<std::optional<std::vector<contracts::discover::Station>>> {
                    // An empty optional is a success that means "no feed yet", which differs from
                    // an error: readPool then falls back to the App's stations.
                    if (!wired) return std::nullopt;
                    return feed;
                  },
                  .spawn = [](std::function<void()> fn) { fn(); }});
  auto ctx = base::Context::Background();
  auto before = cats->readPool(ctx);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size(), 30u) << "the App's stations with an address";
  wired = true;
  auto after = cats->readPool(ctx);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].ID, "st_f1");
  EXPECT_EQ((*after)[0].Popularity, 7);
}

TEST_F(CategoriesTest, PagesLoadLazily) {
  cats_->OpenCategory(cat_, "");
  // The loading flag is set by the command itself, before its task has run, so the page can show
  // progress at once.
  EXPECT_TRUE(cats_->categoryView().Page->StationsLoading);
  tasks_.RunAll();
  auto p = cats_->categoryView().Page;
  EXPECT_EQ(p->Total, 30);
  EXPECT_EQ(p->Stations.size(), 12u);
  // Wanted 20 with 12 loaded: 8 more.
  cats_->MoreCategoryStations(cat_, 20);
  tasks_.RunAll();
  EXPECT_EQ(shown(), 20u);
  // With 20 loaded and 100 wanted, the cap of 50 would allow 50 more, but only 10 of the 30
  // members remain.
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
  EXPECT_EQ(p->Total, 0);
  EXPECT_TRUE(p->Stations.empty());
}

TEST_F(CategoriesTest, PodcastsStaleCursorAndClose) {
  cats_->SetSourceCategories(true);
  cats_->OpenCategory(cat_, "");
  // Finishes the station load first, so the Pending check further down sees podcast tasks alone.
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
  // The first load asked without a cursor, "more" sent c1 and got the conflict, and the restart
  // asked without a cursor again. The listing is then "a" once, not "a" twice or "a" with "b".
  EXPECT_EQ(pods_->queries, (std::vector<std::string>{"first", "c1", "first"}));
  ASSERT_EQ(shows.Shows.size(), 1u);
  EXPECT_EQ(shows.Shows[0].Key, "a");
  EXPECT_EQ(shows.Err, "");

  // Closing while podcasts load leaves no error behind.
  pods_->blockUntilCancel = true;
  cats_->LoadCategoryPodcasts(cat_, "en", false);
  // The task can block inside Browse until its context is cancelled, so it needs a thread of its
  // own; the join relies on CloseCategory cancelling that request.
  std::thread t([&] { tasks_.RunAll(); });
  cats_->CloseCategory();
  t.join();
  EXPECT_EQ(cats_->categoryView().Page, nullptr);
}

// The panel's category commands, asked for as the views ask, reach the
// content bridges' category bridge, whose view the panel's hook reads; the
// discover feed's candidates become the pool once start-up wires them.
TEST(CategoryWiring, PanelCommandsReachTheContentBridges) {
  auto [cat, genre] = categoryWithGenre();
  ASSERT_FALSE(cat.empty());
  auto a = app::App::New(seed(genre, 20, "st_a"), std::make_shared<testfakes::FakePlayer>());
  auto sh = New(*a, {});
  auto cb = std::make_shared<contentBridges>(
      *sh, *a, contentBridgesConfig{.categoryTasks = [](std::function<void()> fn) { fn(); }});
  PanelCommands cmds(*sh, {.app = a.get(), .categories = cb->categories});
  ui::Commands* c = &cmds;
  auto* cc = ui::ask<ui::categoryCommands>(c);
  ASSERT_NE(cc, nullptr);

  cc->LoadCategories("r1");
  ui::CategoryView v = cb->categories->categoryView();
  EXPECT_TRUE(v.Ready);
  EXPECT_EQ(v.Revision, "r1");
  EXPECT_EQ(v.Radio[cat], 20) << "before the feed is wired: the App's stations";

  // Set after the bridges were built, so they have to look the feed up at the time of a count
  // rather than copy it when constructed.
  sh->DiscoverFeed.Stations =
      [&](const base::Context&) -> base::Result<std::vector<contracts::discover::Station>> {
    return std::vector<contracts::discover::Station>{
        {.ID = "st_a3", .Genres = {genre}, .Healthy = true},
        {.ID = "st_a4", .Genres = {genre}, .Healthy = false}};
  };
  // A new revision is needed to count again, because a repeated one is ignored. Of the two feed
  // stations only st_a3 is healthy, hence the count of 1.
  cc->LoadCategories("r2");
  EXPECT_EQ(cb->categories->categoryView().Radio[cat], 1);

  cc->OpenCategory(cat, "");
  auto page = cb->categories->categoryView().Page;
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->Total, 1);
  ASSERT_EQ(page->Stations.size(), 1u);
  EXPECT_EQ(page->Stations[0].ID, "st_a3");
  cc->MoreCategoryStations(cat, -5);  // a negative count asks for nothing
  EXPECT_EQ(cb->categories->categoryView().Page->Stations.size(), 1u);
  cc->LoadCategoryPodcasts(cat, "en", false);  // no podcasts bridge: nothing
  EXPECT_FALSE(cb->categories->categoryView().Page->Podcasts.Loading);
  cc->CloseCategory();
  EXPECT_EQ(cb->categories->categoryView().Page, nullptr);
  // The bridges were built from the shell and the App, so they are released first, then the shell,
  // and the App quits last.
  cb.reset();
  sh.reset();
  a->Quit();
}

TEST(ListErrCode, Kinds) {
  // The empty error stands for success and gives no code. The last two rows carry plain text
  // without a directory kind, so the wording alone separates "notfound" from the general "down".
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
