// The Discover page as a person uses it in a real window under Xvfb, over
// the real App with the seed stations and a favourite custom station on a
// loopback Icecast mount, played through the playback coordinator into a
// PulseAudio null sink: the consent card's "No, thanks", a tile click that
// tells TilePlayed and then plays (the sink hears the tone, the tile gets
// its ring), the station information sheet from the player's menu, a
// category page with its full station list paged in by the wheel and
// Escape back out, a rename from the row menu and the player's star, each
// with the toast's Undo, on the real library store; then the keyboard
// alone: along a shelf, the popular pickers, podcast search over a
// scripted podcast view. Screenshots with `import` at each step; openbox
// gives the window the keyboard focus as a desktop would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
#include "testing/xwindows.h"
#include "ui/discover_shelves.h"
#include "ui/podview.h"
#include "ui/settings.h"
#include "ui/test_support.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::ui {
namespace {

namespace testkit = framework::testkit;
namespace fwapp = framework::app;
namespace src = contracts::sources;
using ::sonavel::testing::IsOk;
using namespace std::chrono_literals;

// Shift, Ctrl, Alt and Super, left and right (SDL's keycodes for them).
bool modifier(int32_t key) {
  const int32_t code = key & ~framework::ui::key::kScancodeBit;
  return (key & framework::ui::key::kScancodeBit) != 0 && code >= 224 && code <= 231;
}

// What the UI thread last showed, for the driver thread, which waits on
// its changes.
struct seen {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, framework::Rect> rects;  // on the screen
  std::set<std::string> present;
  std::string focused;  // the element with the keyboard focus
  int frames = 0;
  // Keys (other than modifiers) and typed characters the frames have taken
  // in: a key xdotool sent has reached the window once these count it.
  int keys = 0;
  size_t typed = 0;
  int wheels = 0;  // wheel notches, likewise
  // The shelves' strips as the program keeps them: a glide runs or waits
  // to start, and where they stand (the sum of their offsets); the frame's
  // own time, the clock the strip's pause before a snap is measured by (a
  // frame stalled while it was built still counts from its start).
  bool stripMoving = false;
  float stripAt = 0;
  framework::ui::Time frameAt;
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
                  favoriteRemover,
                  favoriteRestorer,
                  toastCloser,
                  popularLocaleSetter,
                  podCommands,
                  podDiscoverer {
  app::App* app = nullptr;
  library::Store* store = nullptr;
  seen* s = nullptr;
  std::vector<src::Station> pool;
  std::vector<std::string> members;
  CategoryView view;
  std::optional<library::Favorite> removed;
  // The scripted podcast view: a search is answered on the frame after it
  // was asked (the Pod hook's next call); categories and trending shows at
  // once.
  PodView pod;
  std::string podAsked;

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
  void RemoveFavorite(const std::string& id) override {
    log("RemoveFavorite " + id);
    if (auto f = store->RemoveFavorite(id)) removed = *f;
    app->LibraryChanged();
  }
  void UndoRemoveFavorite(const std::string& id) override {
    log("UndoRemoveFavorite " + id);
    if (removed && removed->StationID == id) base::Ignore(store->RestoreFavorite(*removed));
    app->LibraryChanged();
  }
  base::Result<void> SetPopularLocale(const std::string& c, const std::string& l) override {
    log("SetPopularLocale " + c + " " + l);
    return {};
  }

  // ---- podcasts ----
  void SearchPodcasts(const std::string& q) override {
    log("SearchPodcasts " + q);
    podAsked = q;
  }
  void OpenShow(const std::string& k) override { log("OpenShow " + k); }
  void OpenFeedURL(const std::string& u) override { log("OpenFeedURL " + u); }
  void CloseShow() override { log("CloseShow"); }
  void LoadPodcastCategories() override {
    log("LoadPodcastCategories");
    pod.Categories = {.Items = {{.ID = 26, .Name = "Music"}, {.ID = 55, .Name = "News"}}};
  }
  void LoadPodcastTrending(const std::string& lang, int cat) override {
    log("LoadPodcastTrending " + lang);
    pod.Trending = {.Lang = lang,
                    .Cat = cat,
                    .Shows = {{.Key = "t1", .Title = "Morning Brief"},
                              {.Key = "t2", .Title = "World Desk"},
                              {.Key = "t3", .Title = "Long Reads"},
                              {.Key = "t4", .Title = "Night Music"}}};
  }
  void CancelDownload(const std::string&) override {}
  void CloseEpisode() override {}
  void DeleteDownload(const std::string&) override {}
  void Download(const std::string&) override {}
  void MarkEpisodePlayed(const std::string&, bool) override {}
  void MarkShowPlayed(const std::string&) override {}
  void OpenEpisode(const std::string&) override {}
  void PauseDownload(const std::string&) override {}
  void PlayEpisode(const std::string&) override {}
  void ResumeDownload(const std::string&) override {}
  void SetSubscribed(const std::string&, bool) override {}
  void UndoDeleteDownload(const std::string&) override {}
  void UnsubscribeAndDelete(const std::string&) override {}
  // The view as the UI thread reads it each frame: an asked search is
  // answered now, a frame after the command.
  PodView podView() {
    if (!podAsked.empty()) {
      pod.Search = {.Query = podAsked,
                    .Available = true,
                    .Hits = {{.Key = "s1", .Title = "Jazz Tales", .Author = "Ann Lee"},
                             {.Key = "s2", .Title = "The Jazz Hour", .Author = "WBGO"}}};
      podAsked.clear();
    }
    return pod;
  }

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
    wmDesktop& d = tallDesktop();
    if (!d.error.empty()) GTEST_SKIP() << d.error;
    display_ = d.x->Display();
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
  base::Result<sonavel::testing::ProgramResult> xdo(std::vector<std::string> args) {
    return sonavel::testing::Xdo(display_, std::move(args), 20s);
  }
  // The library with the favourite custom station on the loopback mount,
  // and the real App over playback as start-up wires it (the custom
  // station approved for the local network).
  struct road {
    std::shared_ptr<library::Store> store;
    std::string cs;
    std::shared_ptr<playback::Coordinator> coordinator;
    std::unique_ptr<app::App> a;
  };
  void makeRoad(road& r, seen& s) {
    library::Opened opened = library::Open(dir_ / "library.db");
    ASSERT_FALSE(opened.err) << opened.err.Text();
    r.store = std::shared_ptr<library::Store>(std::move(opened.store));
    const std::string url = icecast_->Url("/tone.mp3");
    auto custom = r.store->SaveCustomStation({.Name = "Loopback tone", .InputURL = url});
    ASSERT_THAT(custom, IsOk());
    r.cs = custom->ID;
    ASSERT_THAT(r.store->AddFavorite(r.cs, {.Name = "Loopback tone"}), IsOk());
    std::shared_ptr<playback::Pipeline> pipe = playback::DefaultPipeline();
    r.coordinator = playback::New({
        .Open = pipe->Opener(),
        .Output = std::make_shared<playback::DeviceOutput>(),
        .Notify = [&s] { s.poke(); },
        .OpenEpisode = pipe->EpisodeOpener(),
        .OpenTrack = pipe->TrackOpener(),
        .OpenLive = pipe->LiveDecoder(),
    });
    r.coordinator->SetLocalNetworkGate(std::make_shared<playback::ApprovedStations>(r.cs));
    r.a = app::App::New(testsupport::SeedStations(),
                        std::make_shared<app::CoordinatorPlayer>(r.coordinator));
    r.a->SetLibrary(std::make_shared<app::StoreLibrary>(r.store));
    r.a->AddStation({.ID = r.cs, .Name = "Loopback tone", .StreamURL = url});
  }
  void save(const framework::image::Bitmap& b, const std::string& name) {
    std::filesystem::path dir = std::filesystem::path(SONAVEL_BINARY_DIR) / "ui-window-shots";
    std::filesystem::create_directories(dir);
    base::Ignore(framework::paint::WritePng(b, (dir / name).string()));
  }
  // One screen for the whole run (the toolkit's display connection
  // outlives each test), tall enough for the 620 px panel under a title bar.
  static wmDesktop& tallDesktop() {
    static std::optional<testkit::Xvfb> x;
    static wmDesktop d = [] {
      auto started = testkit::Xvfb::Start({.width = 1024, .height = 768});
      if (!started) return wmDesktop{.error = "cannot start Xvfb: " + started.error().Text()};
      x.emplace(std::move(*started));
      return withWindowManager(&*x);
    }();
    return d;
  }
  std::string display_;
  ::sonavel::testing::TempDir dir_;
  std::optional<::sonavel::testing::PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
};

TEST_F(DiscoverX11Test, TilesCardsCategoryPageAndRenameInARealWindow) {
  seen s;
  road rd;
  ASSERT_NO_FATAL_FAILURE(makeRoad(rd, s));
  std::shared_ptr<library::Store> store = rd.store;
  const std::string cs = rd.cs;
  const std::vector<catalog::Station>& seed = testsupport::SeedStations();
  std::unique_ptr<app::App>& a = rd.a;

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
  // A category with more than 112 stations: its full list pages twice.
  const std::string catID = "music";
  ASSERT_GT(src::RadioMembers(catID, cmd.pool, "").size(), 112u);
  const std::vector<std::string> keys = {"consentno",    tileKey,
                                         "more",         "sfull-more",
                                         "tm:info",      "infodlg",
                                         "infoname",     "ucat:" + catID,
                                         "cathead",      "catall:catst",
                                         "catstend",     "tab:fav",
                                         "row:" + cs,    "smenu:rename",
                                         "renamefield",  "renamedlg",
                                         "toast:rename", "toast:rename:action",
                                         "sfull-star",   "toast:unfav:action"};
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
  auto isFavourite = [&] {
    for (const library::Favorite& f : store->FavoriteRecords()) {
      if (f.StationID == cs) return true;
    }
    return false;
  };
  auto customName = [&] {
    for (const library::Favorite& f : store->FavoriteRecords()) {
      if (f.StationID == cs) return f.CustomName;
    }
    return std::string("(no favourite)");
  };
  auto shot = [&] { return testkit::Screenshot(display_, (*w)->NativeHandle()); };
  // The key's place no longer moves from one frame to the next (a slide or
  // a scroll has ended). Bounded in time, not in frames: a machine that
  // draws fast gives more frames within a 400 ms slide than any fixed
  // count, and the wait ran out while the player was still opening.
  auto settled = [&](const std::string& key) {
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < giveUp;) {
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
       undone = false, paged = false, removedFav = false, restored = false;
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
    if (!s.waitFor([&] { return s.has("consentno") && s.has(tileKey) && s.has("ucat:" + catID); }))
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
    if (!s.waitFor([&] { return s.has("ucat:" + catID); }, 10s)) return quit(4);
    settled("ucat:" + catID);
    click("ucat:" + catID);
    if (!s.waitFor([&] { return s.has("cathead") && s.has("catall:catst"); })) return quit(5);
    settled("catall:catst");  // the page has slid in
    category = shot();
    click("catall:catst");
    s.waitFor([&] { return !s.has("catall:catst"); }, 10s);
    fresh();
    list = shot();
    // The wheel down the full list asks for the next stations near its end.
    step("scrolling the full list");
    const std::string more = "MoreCategoryStations " + catID + " 112";
    for (int i = 0; i < 400 && !cmd.called(more); i++) {
      base::Ignore(xdo({"mousemove", "--window", std::to_string((*w)->NativeHandle()), "180", "400",
                        "click", "5"}));
      fresh();
    }
    paged = cmd.called("MoreCategoryStations " + catID + " 62") && cmd.called(more);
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

    step("the player's star and its Undo");
    // Ctrl+L opens the expanded player; pressed again only while it has not
    // opened (a key that came while the machine was slow to draw may be
    // lost, and a second one on an open player would close it).
    bool expanded = false;
    for (int i = 0; i < 3 && !expanded; i++) {
      base::Ignore(xdo({"key", "ctrl+l"}));
      expanded = s.waitFor([&] { return s.has("sfull-star"); }, 20s);
    }
    if (!expanded || !settled("sfull-star")) return quit(10);
    click("sfull-star");
    if (!s.waitFor([&] { return s.has("toast:unfav:action"); })) return quit(11);
    removedFav = !isFavourite();
    settled("toast:unfav:action");
    click("toast:unfav:action");
    restored =
        s.waitFor([&] { return cmd.called("UndoRemoveFavorite " + cs); }, 10s) && isFavourite();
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
  EXPECT_TRUE(cmd.called("OpenCategory " + catID));
  EXPECT_TRUE(paged) << "All asked 62 at once, the wheel 112 near the end";
  EXPECT_TRUE(leftList) << "Escape left the full list";
  EXPECT_TRUE(leftPage) << "a second Escape closed the page";
  EXPECT_EQ(renamedTo, "Tone FM") << trail;
  EXPECT_TRUE(undone) << "the toast's Undo renamed back";
  EXPECT_EQ(undoneTo, "") << "the first rename undone clears the custom name";
  EXPECT_TRUE(removedFav) << "the player's star removed the favourite from the store";
  EXPECT_TRUE(restored) << "the toast's Undo restored it";
}

// The keyboard alone in the same window: Tab into a shelf, the arrows walk
// it (each newly focused tile scrolled into view, once: the wheel then takes
// the strip back from the focused tile and it stays), Enter plays; the
// popular pill's popover sends a typed choice; "Podcasts" swaps the
// shelves; a podcast search over a scripted view (answers a frame after
// the ask) opens the best match's show page, and a feed address's row a
// keyless one.
TEST_F(DiscoverX11Test, KeyboardAlongAShelfThePopularPickersAndPodcastSearch) {
  seen s;
  road rd;
  ASSERT_NO_FATAL_FAILURE(makeRoad(rd, s));
  const std::string cs = rd.cs;
  const std::vector<catalog::Station>& seed = testsupport::SeedStations();
  app::App& a = *rd.a;

  roadCmds cmd;
  cmd.app = &a;
  cmd.store = rd.store.get();
  cmd.s = &s;
  cmd.pod.Search.Available = true;  // the podcast service answers

  auto created = fwapp::Application::Create({.scale = 1, .persistPlacements = false});
  ASSERT_THAT(created, IsOk());
  fwapp::Application& fw = **created;
  auto w = fw.CreateWindow(
      {.title = "Sonavel keys", .size = {360, 620}, .position = framework::Point{20, 20}});
  ASSERT_THAT(w, IsOk());

  // The popular block as the catalog's server gives it for Germany.
  std::vector<catalog::Station> popular;
  for (size_t i = 0; i < 6; i++) popular.push_back(seed[i * 7]);
  app::PopularBlock block{.Stations = app::SharedList<catalog::Station>(std::move(popular)),
                          .Header = 2,
                          .Country = "DE",
                          .Source = "server"};
  Panel panel(
      [&] {
        app::Model m = a.Model();
        m.Popular = block;
        return m;
      },
      &cmd);
  panel.screens = std::make_unique<discoverScreens>();
  bool podcasts = false;
  panel.Podcasts = [&] { return podcasts; };
  panel.SourceCategories = [] { return false; };
  panel.tab = tabStart;
  panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  panel.Pod = [&] { return std::optional<PodView>(cmd.podView()); };
  // Eleven catalog tiles, then the custom station: the strip scrolls.
  DiscoverShelf shelf;
  shelf.ID = "t1";
  shelf.Template = "T1";
  shelf.Chip = "radio";
  shelf.Title = {.Key = "T1", .Args = {{"genre", "jazz"}}};
  std::vector<std::string> tiles;
  for (size_t i = 0; i < 11; i++) tiles.push_back(seed[i * 9 + 3].ID);
  tiles.push_back(cs);
  for (const std::string& id : tiles) shelf.Items.push_back({.Kind = "station", .Key = id});
  panel.Feed = [&] { return DiscoverFeed{.Source = "device", .Shelves = {shelf}}; };
  panel.TilePlayed = [&](const std::string& kind, const std::string& key) {
    cmd.log("TilePlayed " + kind + " " + key);
  };
  panel.Redraw = [&] { (*w)->Invalidate(); };
  const std::string prefix = "tile:feed:t1:station:";
  std::vector<std::string> keys = {"popular", "popularpop", "popcountry:field", "disc:pods",
                                   "podpill", "podbest",    "feedrow",          "pgback"};
  for (const std::string& id : tiles) keys.push_back(prefix + id);
  (*w)->SetView([&](framework::ui::Ctx& c) {
    panel.View(c);
    auto& in = (*w)->Store().Extension<framework::ui::Interaction>();
    std::scoped_lock lock(s.mu);
    s.focused = c.FocusedKey();
    s.present.clear();
    for (const std::string& k : keys) {
      if (auto r = in.LastRect(k)) {
        s.rects[k] = *r;  // in the window
        s.present.insert(k);
      }
    }
    for (const framework::ui::InputEvent& e : c.Events()) {
      if (e.kind == framework::ui::InputEvent::Kind::KeyDown && !modifier(e.key)) ++s.keys;
      if (e.kind == framework::ui::InputEvent::Kind::TextInput) s.typed += e.text.size();
      if (e.kind == framework::ui::InputEvent::Kind::Wheel) ++s.wheels;
    }
    s.stripMoving = false;
    s.stripAt = 0;
    for (const auto& [key, st] : panel.shelves) {
      s.stripMoving = s.stripMoving || st->gliding || st->pending_;
      s.stripAt += st->offset.x;
    }
    s.frameAt = c.Now();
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
  auto focused = [&] {
    std::scoped_lock lock(s.mu);
    return s.focused;
  };
  auto rect = [&](const std::string& k) {
    std::scoped_lock lock(s.mu);
    return s.rects[k];
  };
  // Presses `key` and waits for the frame that takes it in, then for the
  // frames it causes. The key is on its way to the window when xdotool
  // ends, but a busy X server may deliver it only after frames drawn
  // meanwhile: those still show the focus it is to move.
  auto press = [&](const std::string& key) {
    int n = 0;
    {
      std::scoped_lock lock(s.mu);
      n = s.keys;
    }
    base::Ignore(xdo({"key", key}));
    s.waitFor([&] { return s.keys > n; }, 60s);
    fresh();
    fresh();
  };
  // Types `text` (ASCII) and waits for the frames that take all of it in.
  auto typeIn = [&](const std::string& text, const char* delay) {
    size_t n = 0;
    {
      std::scoped_lock lock(s.mu);
      n = s.typed;
    }
    base::Ignore(xdo({"type", "--delay", delay, text}));
    s.waitFor([&] { return s.typed >= n + text.size(); }, 60s);
    fresh();
  };
  // Tab (or Shift+Tab) until `pred` holds for the focused key.
  auto tabUntil = [&](const std::function<bool(const std::string&)>& pred,
                      const char* key = "Tab") {
    for (int i = 0; i < 80; i++) {
      if (pred(focused())) return true;
      press(key);
    }
    return pred(focused());
  };
  // The key's place no longer moves from one frame to the next (bounded in
  // time, as `settled` in the test above).
  auto settledAt = [&](const std::string& k) {
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < giveUp;) {
      framework::Rect before = rect(k);
      if (!fresh()) return false;
      framework::Rect after = rect(k);
      if (before.x == after.x && before.y == after.y && before.w == after.w) return true;
    }
    return false;
  };
  // The shelves' strips come to rest by the program's own account: no
  // glide runs or waits to start, and they have stood still in frames drawn
  // over longer than the pause after which a strip resting between two
  // tiles snaps to one (so a snap has had its frame too). Bounded in time:
  // a fast machine draws a snap and its glide in more frames than any fixed
  // count.
  auto stripRests = [&] {
    std::optional<framework::ui::Time> restFrom;
    float restAt = 0;
    const auto giveUp = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < giveUp && fresh()) {
      std::scoped_lock lock(s.mu);
      if (s.stripMoving || !restFrom || s.stripAt != restAt) {
        restFrom = s.stripMoving ? std::nullopt : std::optional(s.frameAt);
        restAt = s.stripAt;
      } else if (s.frameAt - *restFrom > 400ms) {
        return true;
      }
    }
    return false;
  };
  // Frames until `k` is no longer shown (what a frame sees is the last
  // frame's layout, so one more frame is drawn after it went).
  auto gone = [&](const std::string& k) {
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < giveUp;) {
      {
        std::scoped_lock lock(s.mu);
        if (!s.present.contains(k)) return true;
      }
      if (!fresh()) return false;
    }
    return false;
  };
  auto shown = [&](const std::string& k) {
    for (const auto giveUp = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < giveUp;) {
      {
        std::scoped_lock lock(s.mu);
        if (s.present.contains(k)) return true;
      }
      if (!fresh()) return false;
    }
    return false;
  };
  auto shot = [&] { return testkit::Screenshot(display_, (*w)->NativeHandle()); };
  auto playing = [&] {
    app::Model m = a.Model();
    return m.Playback.State == playback::State::kPlaying && m.Playback.StationID == cs;
  };

  base::Result<framework::image::Bitmap> walked, popover, swappedShot, podHits, showPage, last;
  std::vector<std::string> walk;  // the tiles focused, in order
  bool inView = true, strip = false, still = true, popped = false, swapped = false, hits = false,
       bestPage = false, feedPage = false, wheeledBack = false;
  std::thread driver([&] {
    auto quit = [&](int code) {
      if (code != 0) last = shot();
      fw.Post([&fw, code] { fw.Quit(code); });
    };
    step("waiting for the window");
    base::Ignore(xdo({"search", "--sync", "--onlyvisible", "--name", "^Sonavel keys$"}));
    if (!s.waitFor([&] { return s.has(prefix + tiles[0]) && s.has("popular"); })) return quit(1);
    fresh();

    step("Tab into the shelf");
    auto onTile = [&](const std::string& k) { return k.starts_with(prefix); };
    if (!tabUntil(onTile)) return quit(2);
    walk.push_back(focused());
    const float firstX = rect(prefix + tiles[0]).x;
    step("the arrows along the shelf");
    for (size_t i = 1; i < tiles.size(); i++) {
      press("Right");
      // Once the strip rests, the tile lies inside the window and stays
      // where it is.
      const std::string k = focused();
      walk.push_back(k);
      if (!stripRests()) return quit(20);
      const framework::Rect after = rect(k);
      if (after.x < 0 || after.x + after.w > 360) inView = false;
      fresh();
      fresh();
      if (rect(k).x != after.x) still = false;
    }
    strip = rect(prefix + tiles[0]).x < firstX;
    walked = shot();
    step("the wheel back along the shelf");
    // The wheel takes the strip back towards its start while the last tile
    // keeps the focus: the strip stays where the wheel left it, the tile is
    // not brought into view again.
    float endAt = 0;
    int notches = 0;
    {
      std::scoped_lock lock(s.mu);
      endAt = s.stripAt;
      notches = s.wheels;
    }
    const std::string rowY = std::to_string(int(rect(walk.back()).Center().y));
    for (int i = 0; i < 6; i++) {
      base::Ignore(xdo({"mousemove", "--window", std::to_string((*w)->NativeHandle()), "180", rowY,
                        "click", "6"}));
    }
    if (!s.waitFor([&] { return s.wheels >= notches + 6; }, 60s)) return quit(22);
    if (!stripRests()) return quit(21);
    {
      std::scoped_lock lock(s.mu);
      wheeledBack = s.stripAt < endAt - 100 && s.focused == walk.back();
    }
    step("Enter on the custom station's tile");
    press("Return");
    if (!s.waitFor([&] { return playing(); }, 60s)) return quit(3);

    step("the popular pill's popover");
    if (!tabUntil([](const std::string& k) { return k == "popular"; }, "shift+Tab")) return quit(4);
    press("Return");
    if (!s.waitFor([&] { return s.has("popularpop"); }, 10s)) return quit(5);
    if (!tabUntil([](const std::string& k) { return k == "popcountry:field"; })) return quit(6);
    typeIn("Fran", "40");
    popover = shot();
    press("Down");
    press("Return");
    popped = s.waitFor([&] { return cmd.called("SetPopularLocale FR auto"); }, 10s);
    press("Escape");
    if (!gone("popularpop")) return quit(19);

    step("Podcasts swaps the shelves");
    fw.Post([&] { podcasts = true; });
    // Back up along the page to the chips; Enter picks "Podcasts".
    if (!tabUntil([](const std::string& k) { return k == "disc:pods"; }, "shift+Tab"))
      return quit(7);
    press("Return");
    swapped = s.waitFor([&] { return s.has("podpill") && !s.has(prefix + tiles[0]); }, 10s);
    fresh();
    swappedShot = shot();
    if (!swapped) return quit(17);

    step("a podcast search");
    auto onField = [](const std::string& k) { return k == "q"; };
    if (!tabUntil(onField, "shift+Tab")) return quit(8);
    typeIn("jazz", "40");
    // The scope menu beside the field: All, Radio, Podcasts.
    if (!tabUntil([](const std::string& k) { return k == "scope"; })) return quit(14);
    press("Return");
    press("Down");
    press("Down");
    press("Return");
    if (!s.waitFor([&] { return panel.scope == scopePodcasts; }, 10s)) return quit(15);
    // The search goes out once typing rests; the scripted view answers it.
    hits = s.waitFor([&] { return cmd.called("SearchPodcasts jazz"); }, 20s) && shown("podbest");
    podHits = shot();
    if (!tabUntil([](const std::string& k) { return k == "podbestopen"; })) return quit(9);
    press("Return");
    bestPage = s.waitFor([&] { return cmd.called("OpenShow s1") && s.has("pgback"); }, 10s);
    // Until the page has slid in, the keys are still the panel's (Escape
    // would clear the search under it).
    if (!settledAt("pgback")) return quit(18);
    showPage = shot();
    press("Escape");
    if (!gone("pgback")) return quit(10);

    step("a feed address");
    if (!tabUntil(onField, "shift+Tab")) return quit(11);
    press("ctrl+a");
    typeIn("https://example.com/feed.xml", "20");
    if (!s.waitFor([&] { return s.has("feedrow"); }, 10s)) return quit(12);
    if (!tabUntil([](const std::string& k) { return k == "feedrow"; })) return quit(13);
    press("Return");
    feedPage = s.waitFor(
        [&] { return cmd.called("OpenFeedURL https://example.com/feed.xml") && s.has("pgback"); },
        10s);
    quit(0);
  });
  int code = fw.Run();
  driver.join();
  dog.request_stop();
  a.Quit();
  if (last) save(*last, "keys-cut-short.png");
  std::string trail;
  for (const std::string& c : cmd.calls) trail += c + "; ";
  ASSERT_EQ(code, 0) << "cut short while " << s.step << " (focus on " << s.focused
                     << "); calls: " << trail;
  if (walked) save(*walked, "keys-shelf-walked.png");
  if (popover) save(*popover, "keys-popular-popover.png");
  if (swappedShot) save(*swappedShot, "keys-podcasts-chip.png");
  if (podHits) save(*podHits, "keys-podcast-hits.png");
  if (showPage) save(*showPage, "keys-show-page.png");

  std::vector<std::string> want;
  for (const std::string& id : tiles) want.push_back(prefix + id);
  EXPECT_EQ(walk, want) << "Tab entered at the first tile, each Right went one on";
  EXPECT_TRUE(strip) << "the strip scrolled";
  EXPECT_TRUE(inView) << "every newly focused tile was brought into view";
  EXPECT_TRUE(still) << "a tile that kept the focus was not scrolled again";
  EXPECT_TRUE(wheeledBack)
      << "the wheel took the strip back from the focused last tile and it stayed there";
  auto played = std::find(cmd.calls.begin(), cmd.calls.end(), "TilePlayed station " + cs);
  auto selected = std::find(cmd.calls.begin(), cmd.calls.end(), "Select " + cs);
  ASSERT_NE(played, cmd.calls.end()) << trail;
  EXPECT_LT(played, selected);
  EXPECT_TRUE(popped) << "typing and Enter in the popover sent the country: " << trail;
  EXPECT_TRUE(swapped) << "Podcasts showed the language pill instead of the station shelf";
  EXPECT_TRUE(hits) << trail;
  EXPECT_TRUE(bestPage) << "Enter on the best match opened its show page: " << trail;
  EXPECT_TRUE(feedPage) << "the feed row pushed a keyless show page: " << trail;
}

}  // namespace
}  // namespace sonavel::ui
