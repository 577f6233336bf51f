// The panel's station search over the real search plugin: the seed
// catalog's database and full-text index behind the App, the plugin built
// as the shell builds its own, and the panel's search hook mapping scopes
// as the shell's does. The panel shows the plugin's genre row and station
// hits; a genre filter sends the genre scope with a limit of 100 and keeps
// only the hits that match the typed text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/adapters.h"
#include "catalog/folder.h"
#include "catalog/repository.h"
#include "plugins/search/search.h"
#include "shell/composition/app_bridge.h"
#include "shell/composition/facades.h"
#include "shell/fakes_test.h"
#include "shell/libplugins/libplugins.h"
#include "testing/matchers.h"
#include "ui/discover_shelves.h"
#include "ui/fold.h"
#include "ui/test_support.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

struct searchRoad {
  testing::TempDir dir;
  std::unique_ptr<app::App> app;
  std::shared_ptr<composition::SearchPlugin> plugin;
  std::mutex mu;
  std::condition_variable cv;
  int answers = 0;
  std::vector<ui::SearchQuery> asked;

  base::Result<std::vector<ui::SearchHit>> search(const base::Context& ctx,
                                                  const ui::SearchQuery& q) {
    SONAVEL_ASSIGN_OR_RETURN(
        auto hits, panelSearch(ctx, *plugin, q.Text, q.Lang, q.Scope, q.Limit, q.Offset, q.Codes));
    std::vector<ui::SearchHit> out;
    for (PanelSearchHit& h : hits) {
      out.push_back({.Station = std::move(h.Station),
                     .GenreID = std::move(h.GenreID),
                     .GenreCount = h.GenreCount,
                     .Tier = h.Tier,
                     .DistanceKM = h.DistanceKM,
                     .Custom = h.Custom});
    }
    return out;
  }
};

TEST(PanelSearchRoad, TheSeedCatalogsSearchPluginAnswersThePanel) {
  searchRoad s;
  catalog::Store store = catalog::NewStore(s.dir / "catalog");
  ASSERT_THAT(store.EnsureSeed(), IsOk());
  auto active = store.OpenActive();
  ASSERT_THAT(active, IsOk());
  auto loaded = catalog::LoadOnDemand(s.dir / "catalog");
  ASSERT_THAT(loaded, IsOk());
  s.app = app::App::New({}, std::make_shared<testfakes::FakePlayer>());
  s.app->SetRepository(std::make_shared<app::RepositoryReader>(loaded->Repository), {}, {});
  s.app->SetSearchIndex(app::NewSearchIndex((*active)->Handle()));
  auto source = composition::NewSearchSource(composition::NewAppBridge(*s.app));
  std::shared_ptr<app::SearchIndex> index(std::shared_ptr<void>(), s.app.get());
  s.plugin = std::make_shared<composition::SearchPlugin>(std::make_shared<plugins::search::Plugin>(
      composition::NewIndexAdapter(index, source), source, nullptr));

  // What the plugin itself answers, to compare the panel with.
  auto ctx = base::Context::Background();
  auto direct = s.search(ctx, {.Text = "jazz", .Lang = "en"});
  ASSERT_THAT(direct, IsOk());
  auto genreRow = std::find_if(direct->begin(), direct->end(),
                               [](const ui::SearchHit& h) { return h.GenreID == "jazz"; });
  ASSERT_NE(genreRow, direct->end()) << "the seed catalog names the genre jazz";
  auto firstStation = std::find_if(direct->begin(), direct->end(),
                                   [](const ui::SearchHit& h) { return h.Station != nullptr; });
  ASSERT_NE(firstStation, direct->end());

  ui::testsupport::PanelRig r(nullptr);
  r.panel.screens = std::make_unique<ui::discoverScreens>();
  r.panel.Welcome = [] {
    return ui::WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  r.model = s.app->Model();
  r.panel.PluginSearch = [&s](const base::Context& c, const ui::SearchQuery& q) {
    {
      std::scoped_lock lock(s.mu);
      s.asked.push_back(q);
    }
    return s.search(c, q);
  };
  r.panel.Redraw = [&s] {
    std::scoped_lock lock(s.mu);
    ++s.answers;
    s.cv.notify_all();
  };
  // The answer comes from the search's own task, which asks for a frame.
  auto answered = [&](const std::function<void()>& act) {
    int n = 0;
    {
      std::scoped_lock lock(s.mu);
      n = s.answers;
    }
    act();
    r.Build();
    std::unique_lock lock(s.mu);
    bool ok = s.cv.wait_for(lock, 60s, [&] { return s.answers > n; });
    lock.unlock();
    r.Build();
    return ok;
  };

  ASSERT_TRUE(answered([&] { r.panel.query = "jazz"; }));
  EXPECT_TRUE(r.Has("grow:jazz")) << "the plugin's genre row heads the results";
  EXPECT_TRUE(r.Has("row:" + firstStation->Station->ID)) << "its best station shows";
  {
    std::scoped_lock lock(s.mu);
    ASSERT_FALSE(s.asked.empty());
    EXPECT_EQ(s.asked.back().Text, "jazz");
    EXPECT_EQ(s.asked.back().Scope, 0);
  }

  // A genre filter with a text: the genre scope, 100 stations, and only the
  // genre's stations whose names hold the text.
  ASSERT_TRUE(answered([&] {
    r.panel.filters = ui::filterSet{}.with(ui::filterGenre, "jazz");
    r.panel.query = "fm";
  }));
  ui::SearchQuery sent;
  {
    std::scoped_lock lock(s.mu);
    sent = s.asked.back();
  }
  EXPECT_EQ(sent.Scope, 3);
  EXPECT_EQ(sent.Limit, 100);
  auto inGenre = s.search(ctx, sent);
  ASSERT_THAT(inGenre, IsOk());
  const catalog::Station *with = nullptr, *without = nullptr;
  for (const ui::SearchHit& h : *inGenre) {
    if (!h.Station) continue;
    bool fm = ui::fold(h.Station->Name).find("fm") != std::string::npos;
    if (fm && !with) with = h.Station.get();
    if (!fm && !without) without = h.Station.get();
  }
  ASSERT_NE(without, nullptr) << "the genre has stations without \"fm\" in the name";
  if (with) {
    EXPECT_TRUE(r.Has("row:" + with->ID)) << with->Name;
  }
  EXPECT_FALSE(r.Has("row:" + without->ID)) << without->Name;
  s.app->Quit();
}

}  // namespace
}  // namespace sonavel::shell
