// The Discover page as a person uses it in a real window under Xvfb, over
// the real App with the seed stations and a favourite custom station on a
// loopback Icecast mount, played through the playback coordinator into a
// PulseAudio null sink: the consent card's "No, thanks", a tile click that
// tells TilePlayed and then plays (the sink hears the tone, the tile gets
// its ring), the station information sheet from the player's menu, a
// category page with its full station list and Escape back out, and a
// rename from the row menu with the toast's Undo, on the real library
// store. Screenshots with `import` at each step; openbox gives the window
// the keyboard focus as a desktop would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "app/adapters.h"
#include "app/app.h"
#include "contracts/sources/sources.h"
#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/harness.h"
#include "framework/testkit/xvfb.h"
#include "library/store.h"
#include "playback/approved_gate.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/pulse.h"
#include "testing/temp_dir.h"
#include "testing/tone.h"
#include "ui/discover_shelves.h"
#include "ui/test_support.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace fwapp = framework::app;
namespace src = contracts::sources;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// What the UI thread last showed, for the driver thread, which waits on
// its changes.
struct seen {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, framework::Rect> rects;  // on the screen
  std::set<std::string> present;
  int frames = 0;
  bool over = false;
  std::string step;

  template <class F>
  bool waitFor(F pred, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return over || pred(); }) && !over;
  }
  bool has(const std::string& key) { return present.contains(key); }
  std::vector<std::string> at(const std::string& key) {
    std::scoped_lock lock(mu);
    framework::Point p = rects.at(key).Center();
    return {std::to_string(int(p.x)), std::to_string(int(p.y))};
  }
  void poke() {
    std::scoped_lock lock(mu);
    cv.notify_all();
  }
};

// The panel's command object over the real App and library store; the
// category commands answer from a view counted over the seed stations.
struct roadCmds : testsupport::FakeCommands,
                  consenter,
                  boolSetter,
                  categoryCommands,
                  favoriteRenamer,
                  toastCloser {
  app::App* app = nullptr;
  library::Store* store = nullptr;
  seen* s = nullptr;
  std::vector<src::Station> pool;
  std::vector<std::string> members;
  CategoryView view;

  void log(const std::string& what) {
    std::scoped_lock lock(s->mu);
    calls.push_back(what);
    s->cv.notify_all();
  }
  void Select(const std::string& id) override {
    log("Select " + id);
    app->Select(id);
  }
  void SetAnalyticsConsent(bool on) override {
    log(std::string("SetAnalyticsConsent ") + (on ? "true" : "false"));
  }
  void SetBool(const std::string& key, bool on) override {
    log("SetBool " + key + (on ? " true" : " false"));
  }
  void RenameFavorite(const std::string& id, const std::string& name) override {
    log("RenameFavorite " + id + " " + name);
    base::Ignore(store->RenameFavorite(id, name));
    app->LibraryChanged();
  }
  void ToastClosed(const std::string& key) override { log("ToastClosed " + key); }

  void LoadCategories(const std::string& revision) override {
    log("LoadCategories " + revision);
    view.Revision = revision;
    view.Ready = true;
    for (const src::Category& c : src::CategoryList()) {
      view.Radio[c.ID] = int64_t(src::RadioMembers(c.ID, pool, "").size());
    }
  }
  void OpenCategory(const std::string& id, const std::string& country) override {
    log("OpenCategory " + id);
    members = src::RadioMembers(id, pool, country);
    auto page = std::make_shared<CategoryPage>();
    page->ID = id;
    page->Country = country;
    page->Total = int64_t(members.size());
    load(*page, 12);
    view.Page = page;
  }
  void MoreCategoryStations(const std::string& id, int64_t wanted) override {
    log("MoreCategoryStations " + id + " " + std::to_string(wanted));
    if (!view.Page || view.Page->ID != id) return;
    auto page = std::make_shared<CategoryPage>(*view.Page);
    load(*page, size_t(wanted));
    view.Page = page;
  }
  void CloseCategory() override {
    log("CloseCategory");
    view.Page.reset();
  }
  void LoadCategoryPodcasts(const std::string&, const std::string&, bool) override {}

  void load(CategoryPage& page, size_t n) {
    n = std::min(n, members.size());
    for (size_t i = page.Stations.size(); i < n; i++) {
      if (auto st = app->FullStation(members[i])) page.Stations.push_back(*st);
    }
  }
  bool called(const std::string& what) {
    return std::find(calls.begin(), calls.end(), what) != calls.end();
  }
};

constexpr size_t kRate = 48000;
// The loopback tone (440 Hz) over the last second of what the sink played.
bool toneAtEnd(const std::vector<float>& s) {
  const size_t n = kRate;
  if (s.size() < 2 * n) return false;
  std::span<const float> tail(s.data() + s.size() - 2 * n, 2 * n);
  auto t = ::sonavel::testing::FindTone(tail, kRate, 0.001);
  if (!t.found || t.last < t.first + 4800) return false;
  double hz = ::sonavel::testing::Frequency(tail, kRate, t.first + 480, t.last - 480);
  return hz > 430 && hz < 450;
}

class DiscoverX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_THAT(testkit::PinFonts(), IsOk());
    // A screen tall enough for the 620 px panel under a title bar.
    auto x = testkit::Xvfb::Start({.width = 1024, .height = 768});
    if (!x) GTEST_SKIP() << "cannot start Xvfb: " << x.error().Text();
    x_.emplace(std::move(*x));
    desk_.emplace(withWindowManager(&*x_));
    if (!desk_->error.empty()) GTEST_SKIP() << desk_->error;
    display_ = x_->Display();
    setenv("DISPLAY", display_.c_str(), 1);
    for (const char* p : {"xdotool", "import", "icecast2", "ffmpeg", "pulseaudio", "parec"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), IsOk()) << icecast_->Stderr();
    unsetenv("SONAVEL_SCALE");
    unsetenv("GDK_SCALE");
    setenv("NO_AT_BRIDGE", "1", 1);
  }
  base::Result<int> xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return testkit::Run(args, {"DISPLAY=" + display_}, 20s);
  }
  void save(const framework::image::Bitmap& b, const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(SONAVEL_BINARY_DIR) / "ui-window-shots";
    std::filesystem::create_directories(dir);
    base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  }
  std::optional<testkit::Xvfb> x_;
  std::optional<wmDesktop> desk_;
  std::string display_;
  ::sonavel::testing::TempDir dir_;
  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
};

TEST_F(DiscoverX11Test, TilesCardsCategoryPageAndRenameInARealWindow) {
  // The library with the favourite custom station on the loopback mount.
  library::Opened opened = library::Open(dir_ / "library.db");
  ASSERT_FALSE(opened.err) << opened.err.Text();
  std::shared_ptr<library::Store> store(std::move(opened.store));
  const std::string url = icecast_->Url("/tone.mp3");
  auto custom = store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
  ASSERT_THAT(custom, IsOk());
  const std::string cs = custom->ID;
  ASSERT_THAT(store->AddFavorite(cs, {.Name = "Loopback tone"}), IsOk());

  // Playback as start-up wires it, the custom station approved.
  seen s;
  std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
  std::shared_ptr<playback::Coordinator> coordinator = playback::New({
      .Open = pipe->Opener(),
      .Output = std::make_shared<playback::DeviceOutput>(),
      .Notify = [&s] { s.poke(); },
      .OpenEpisode = pipe->EpisodeOpener(),
      .OpenTrack = pipe->TrackOpener(),
      .OpenLive = pipe->LiveDecoder(),
  });
  coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(cs));
  const std::vector<catalog::Station>& seed = testsupport::SeedStations();
  std::unique_ptr<app::App> a =
      app::App::New(seed, std::make_shared<app::CoordinatorPlayer>(coordinator));
  a->SetLibrary(std::make_shared<app::StoreLibrary>(store));
  a->AddStation({.ID = cs, .Name = "Loopback tone", .StreamURL = url});

  roadCmds cmd;
  cmd.app = a.get();
  cmd.store = store.get();
  cmd.s = &s;
  for (const catalog::Station& st : seed) {
    cmd.pool.push_back({st.ID, st.GenreIDs, st.CountryCode, src::PopularityRank(st.Popularity)});
  }

  auto created = fwapp::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fwapp::Application& fw = **created;
  auto w = fw.CreateWindow(
      {.title = "Sonavel discover", .size = {360, 620}, .position = framework::Point{20, 20}});
  ASSERT_THAT(w, IsOk());

  Panel panel([&] { return a->Model(); }, &cmd);
  auto screens = std::make_unique<discoverScreens>();
  panel.screens = std::move(screens);
  panel.Podcasts = [] { return false; };
  panel.SourceCategories = [] { return true; };
  panel.tab = tabStart;
  bool consentAsked = false;
  panel.Welcome = [&] {
    return WelcomeState{.Seen = true, .ConsentAsked = consentAsked, .ShortcutHintSeen = true};
  };
  panel.Categories = [&] { return std::optional<CategoryView>(cmd.view); };
  DiscoverShelf shelf;
  shelf.ID = "t1";
  shelf.Template = "T1";
  shelf.Chip = "radio";
  shelf.Title = {.Key = "T1", .Args = {{"genre", "jazz"}}};
  shelf.Items.push_back({.Kind = "station", .Key = cs});
  for (size_t i = 0; i < 5; i++) shelf.Items.push_back({.Kind = "station", .Key = seed[i * 9].ID});
  panel.Feed = [&] { return DiscoverFeed{.Source = "device", .Shelves = {shelf}}; };
  panel.TilePlayed = [&](const std::string& kind, const std::string& key) {
    cmd.log("TilePlayed " + kind + " " + key);
  };
  panel.Redraw = [&] { (*w)->Invalidate(); };
  const std::string tileKey = "tile:feed:t1:station:" + cs;
  const std::vector<std::string> keys = {"consentno",    tileKey,        "more",
                                         "sfull-more",   "tm:info",      "infodlg",
                                         "infoname",     "ucat:news",    "cathead",
                                         "catall:catst", "catstend",     "tab:fav",
                                         "row:" + cs,    "smenu:rename", "renamefield",
                                         "renamedlg",    "toast:rename", "toast:rename:action"};
  std::string quality;
  std::string rowName;
  (*w)->SetView([&](framework::ui::Ctx& c) {
    panel.View(c);
    auto& in = (*w)->Store().Extension<framework::ui::Interaction>();
    framework::Point at = (*w)->Position();
    std::scoped_lock lock(s.mu);
    s.present.clear();
    for (const std::string& k : keys) {
      if (auto r = in.LastRect(k)) {
        s.rects[k] = {at.x + r->x, at.y + r->y, r->w, r->h};
        s.present.insert(k);
      }
    }
    ++s.frames;
    s.cv.notify_all();
  });
  (*w)->Show();

  std::jthread dog([&](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, st, 150s, [] { return false; }) && !st.stop_requested()) {
      {
        std::scoped_lock l(s.mu);
        s.over = true;
        s.cv.notify_all();
      }
      fw.Quit(99);
    }
  });
  auto step = [&](const char* what) {
    std::scoped_lock lock(s.mu);
    s.step = what;
  };
  auto fresh = [&] {
    int n = 0;
    {
      std::scoped_lock lock(s.mu);
      n = s.frames;
    }
    (*w)->Invalidate();
    return s.waitFor([&] { return s.frames > n; });
  };
  auto click = [&](const std::string& key, const char* button = "1") {
    auto p = s.at(key);
    base::Ignore(xdo({"mousemove", p[0], p[1], "click", button}));
  };
  auto customName = [&] {
    for (const library::Favorite& f : store->FavoriteRecords()) {
      if (f.StationID == cs) return f.CustomName;
    }
    return std::string("(no favourite)");
  };
  auto shot = [&] { return testkit::Screenshot(display_, (*w)->NativeHandle()); };
  // The key's place no longer moves from one frame to the next (a slide or
  // a scroll has ended).
  auto settled = [&](const std::string& key) {
    for (int i = 0; i < 300; i++) {
      framework::Rect before, after;
      {
        std::scoped_lock lock(s.mu);
        before = s.rects[key];
      }
      if (!fresh()) return false;
      {
        std::scoped_lock lock(s.mu);
        after = s.rects[key];
      }
      if (before.x == after.x && before.y == after.y && before.w == after.w) return true;
    }
    return false;
  };
  auto playing = [&] {
    app::Model m = a->Model();
    return m.Playback.State == playback::State::kPlaying && m.Playback.StationID == cs;
  };

  base::Result<framework::image::Bitmap> start, ringed, info, category, list, renamed, last;
  bool consentGone = false, heard = false, sheet = false, leftList = false, leftPage = false,
       undone = false;
  std::string renamedTo, undoneTo;
  std::thread driver([&] {
    auto quit = [&](int code) {
      if (code != 0) last = shot();
      fw.Post([&fw, code] { fw.Quit(code); });
    };
    auto rec = pulse_->Record();
    if (!rec) return quit(2);
    step("waiting for the window");
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Sonavel discover$"}));
    if (!s.waitFor([&] { return s.has("consentno") && s.has(tileKey) && s.has("ucat:news"); }))
      return quit(1);
    fresh();
    start = shot();

    step("No, thanks");
    click("consentno");
    consentGone = s.waitFor([&] { return !s.has("consentno"); });
    fw.Post([&] { consentAsked = true; });

    step("the custom station's tile");
    click(tileKey);
    if (!s.waitFor([&] { return playing(); }, 60s)) return quit(3);
    heard = toneAtEnd(::sonavel::testing::PulseServer::WaitForSamples(*rec, toneAtEnd, 60s));
    fresh();
    ringed = shot();

    step("the station information sheet");
    // Ctrl+L opens the player, whose menu has "Station info…".
    base::Ignore(xdo({"key", "ctrl+l"}));
    if (s.waitFor([&] { return s.has("sfull-more"); }, 10s) && settled("sfull-more")) {
      click("sfull-more");
      if (s.waitFor([&] { return s.has("tm:info"); }, 10s) && settled("tm:info")) {
        click("tm:info");
        sheet = s.waitFor([&] { return s.has("infodlg") && s.has("infoname"); }, 10s);
        settled("infodlg");
        info = shot();
        base::Ignore(xdo({"key", "Escape"}));
        s.waitFor([&] { return !s.has("infodlg"); }, 10s);
      }
    }
    base::Ignore(xdo({"key", "ctrl+l"}));
    s.waitFor([&] { return !s.has("sfull-more"); }, 10s);

    step("a category page");
    if (!s.waitFor([&] { return s.has("ucat:news"); }, 10s)) return quit(4);
    settled("ucat:news");
    click("ucat:news");
    if (!s.waitFor([&] { return s.has("cathead") && s.has("catall:catst"); })) return quit(5);
    settled("catall:catst");  // the page has slid in
    category = shot();
    click("catall:catst");
    s.waitFor([&] { return !s.has("catall:catst"); }, 10s);
    fresh();
    list = shot();
    base::Ignore(xdo({"key", "Escape"}));
    leftList = s.waitFor([&] { return s.has("catall:catst"); }, 10s);
    base::Ignore(xdo({"key", "Escape"}));
    leftPage = s.waitFor([&] { return cmd.called("CloseCategory"); }, 10s);

    step("rename from the row menu");
    settled("cathead");  // the page has slid out
    settled("tab:fav");
    click("tab:fav");
    if (!s.waitFor([&] { return s.has("row:" + cs); }) || !settled("row:" + cs)) return quit(6);
    click("row:" + cs, "3");
    if (!s.waitFor([&] { return s.has("smenu:rename"); }, 10s)) return quit(7);
    settled("smenu:rename");
    click("smenu:rename");
    if (!s.waitFor([&] { return s.has("renamefield"); }, 10s)) return quit(8);
    fresh();
    base::Ignore(xdo({"type", "--delay", "30", "Tone FM"}));
    fresh();
    base::Ignore(xdo({"key", "Return"}));
    if (!s.waitFor([&] { return !s.has("renamedlg") && s.has("toast:rename:action"); }))
      return quit(9);
    renamedTo = customName();
    fresh();
    renamed = shot();
    settled("toast:rename:action");
    click("toast:rename:action");
    undone = s.waitFor([&] { return cmd.called("RenameFavorite " + cs + " "); }, 10s);
    undoneTo = customName();
    quit(0);
  });
  int code = fw.Run();
  driver.join();
  dog.request_stop();
  app::Model endModel = a->Model();
  a->Quit();
  if (last) save(*last, "discover-cut-short.png");
  std::string trail;
  for (const std::string& c : cmd.calls) trail += c + "; ";
  for (const auto& [k, r] : s.rects) {
    trail += k + "@" + std::to_string(int(r.x)) + "," + std::to_string(int(r.y)) + " ";
  }
  ASSERT_EQ(code, 0) << "cut short while " << s.step << "; calls: " << trail << "state "
                     << playback::String(endModel.Playback.State) << " " << endModel.Playback.Code;
  if (start) save(*start, "discover-start.png");
  if (ringed) save(*ringed, "discover-tile-playing.png");
  if (info) save(*info, "discover-info-sheet.png");
  if (category) save(*category, "discover-category.png");
  if (list) save(*list, "discover-category-all.png");
  if (renamed) save(*renamed, "discover-renamed.png");

  EXPECT_TRUE(consentGone) << "No, thanks hid the consent card";
  EXPECT_TRUE(cmd.called("SetAnalyticsConsent false"));
  // The tile told the feed before it played.
  auto played = std::find(cmd.calls.begin(), cmd.calls.end(), "TilePlayed station " + cs);
  auto selected = std::find(cmd.calls.begin(), cmd.calls.end(), "Select " + cs);
  ASSERT_NE(played, cmd.calls.end());
  EXPECT_LT(played, selected);
  EXPECT_TRUE(heard) << "the sink heard the loopback tone";
  EXPECT_TRUE(sheet) << "Station info… opened the sheet";
  EXPECT_TRUE(cmd.called("OpenCategory news"));
  EXPECT_TRUE(leftList) << "Escape left the full list";
  EXPECT_TRUE(leftPage) << "a second Escape closed the page";
  EXPECT_EQ(renamedTo, "Tone FM") << trail;
  EXPECT_TRUE(undone) << "the toast's Undo renamed back";
  EXPECT_EQ(undoneTo, "") << "the first rename undone clears the custom name";
}

}  // namespace
}  // namespace sonavel::ui
