// The Library tab over the real LAN music server on loopback (its own
// certificate, a music daemon over ffmpeg-made tracks with covers), through
// the real LAN controller and browse state: the trust sheet shows the
// server's fingerprint, "Trust" pins it and the lists load, the chips open
// their lists, the covers decode into the rows, and an album page opens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "lanserver/testmusic/testmusic.h"
#include "shell/lan/e2e/lan_server_peer.h"
#include "shell/lan/lan_fakes_test.h"
#include "shell/lan/lanbrowsestate.h"
#include "shell/lan/lansettings.h"
#include "testing/temp_dir.h"
#include "ui/lan_fingerprint.h"
#include "ui/lan_library.h"
#include "ui/lan_test_support.h"

namespace sonavel::ui {
namespace {

using namespace std::chrono_literals;

// The panel's LAN capabilities, straight to the browse state.
struct BrowseCommands : testsupport::FakeCommands, app::LANBrowser {
  std::shared_ptr<shell::LANBrowseState> b;
  void LANJump(const app::LANList& l, const std::string& x) override { b->LANJump(l, x); }
  void LANLoadMore(const app::LANList& l) override { b->LANLoadMore(l); }
  void LANOpenList(const app::LANList& l) override { b->LANOpenList(l); }
  void LANPop() override { b->LANPop(); }
  void LANPush(const app::LANContextKind& k, const std::string& id) override { b->LANPush(k, id); }
  void LANRetry() override { b->LANRetry(); }
  void LANSearch(const std::string& q) override { b->LANSearch(q); }
  void LANToggleStar(const app::LANStarKind& k, const std::string& id) override {
    b->LANToggleStar(k, id);
  }
  base::Result<void> LANTrust(bool accept, const std::string& address,
                              const std::string& fingerprint) override {
    return b->LANTrust(accept, address, fingerprint);
  }
};

// Counts the browse state's publications and wakes waiters.
struct Changes {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t n = 0;
  void Hit() {
    std::lock_guard l(mu);
    ++n;
    cv.notify_all();
  }
  // Waits until `pred` holds, re-checking at each publication; false after
  // a minute, which only a broken peer takes.
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 60s, [&] {
      l.unlock();
      bool ok = pred();
      l.lock();
      return ok;
    });
  }
};

// Three albums with folder covers of distinct flat colours, one of them a
// 2048 × 2049 PNG that the cover cache refuses, and a Cyrillic artist.
struct CoverMusic {
  std::unique_ptr<shell::e2e::Music> m = std::make_unique<shell::e2e::Music>();
  struct album {
    std::string folder, artist, title, colour;
    int w = 16, h = 16;
  };
  std::vector<album> albums = {{"Red", "Band", "Red album", "#ff0000"},
                               {"Blue", "Кино", "Синий альбом", "#0000ff"},
                               {"Tall", "Band", "Tall album", "#00ff00", 2048, 2049}};
  CoverMusic() {
    for (const char* p : {"mpd", "ffmpeg"}) {
      if (auto r = sonavel::testing::RequireProgram(p); !r) {
        m->skip = r.error().Text();
        return;
      }
    }
    namespace testmusic = lanserver::testmusic;
    for (const album& a : albums) {
      std::filesystem::create_directories(m->Root() / a.folder);
      for (int t = 0; t < 2; ++t) {
        auto r = testmusic::Run({"ffmpeg",
                                 "-hide_banner",
                                 "-loglevel",
                                 "error",
                                 "-y",
                                 "-f",
                                 "lavfi",
                                 "-i",
                                 "sine=f=440:d=2:r=44100",
                                 "-ac",
                                 "2",
                                 "-c:a",
                                 "libmp3lame",
                                 "-b:a",
                                 "64k",
                                 "-metadata",
                                 "artist=" + a.artist,
                                 "-metadata",
                                 "album=" + a.title,
                                 "-metadata",
                                 "title=Song " + std::to_string(t),
                                 "-metadata",
                                 "track=" + std::to_string(t + 1),
                                 (m->Root() / a.folder / (std::to_string(t) + ".mp3")).string()});
        if (!r) {
          m->skip = r.error().Text();
          return;
        }
      }
      auto r = testmusic::Run(
          {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
           "color=c=" + a.colour + ":s=" + std::to_string(a.w) + "x" + std::to_string(a.h),
           "-frames:v", "1", (m->Root() / a.folder / "cover.png").string()});
      if (!r) {
        m->skip = r.error().Text();
        return;
      }
    }
    auto d = testmusic::Mpd::Start(m->Root(), m->dir / "mpd", {});
    if (!d) {
      m->skip = "mpd did not start: " + d.error().Text();
      return;
    }
    m->mpd.emplace(std::move(*d));
  }
};

TEST(LanServerScreensTest, TrustListsCoversAndAnAlbumPage) {
  CoverMusic music;
  if (!music.m->skip.empty()) GTEST_SKIP() << music.m->skip;
  sonavel::testing::TempDir dir;
  auto srv = shell::e2e::ServerPeer::Start(
      {.state = dir / "state", .token = false, .music = music.m.get()});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();

  Changes changes;
  auto app = std::make_shared<shell::testfakes::FakeApp>();
  auto store = std::make_shared<shell::testfakes::FakeStore>();
  shell::testfakes::FakeSecrets secrets;
  auto browse = shell::NewLANBrowseState({.Changed = [&] { changes.Hit(); }});
  auto ctl = shell::NewLANController({.Store = store,
                                      .Secrets = &secrets,
                                      .Gate = netgate::Gate::New(),
                                      .App = app,
                                      .Browse = browse});
  ctl->Load();
  auto stop = ctl->StartConnection(base::Context::Background(), {});
  ASSERT_TRUE(ctl->SetLANServer((*srv)->Address()).has_value());
  ASSERT_TRUE(changes.WaitFor([&] { return browse->View() && browse->View()->Trust; }));

  BrowseCommands cmd;
  cmd.b = browse;
  testsupport::PanelRig r(&cmd);
  r.panel.Welcome = [] {
    return WelcomeState{.Seen = true, .ConsentAsked = true, .ShortcutHintSeen = true};
  };
  r.panel.LAN = [&] { return browse->View(); };
  r.panel.LANCover = [&](const std::string& key) -> std::optional<artwork::Bytes> {
    auto got = browse->Cover(key);
    if (!got || !*got) return std::nullopt;
    return artwork::Bytes(**got);
  };
  auto& ls = static_cast<lanScreens&>(*r.panel.screens);
  ls.lan.syncDecode = true;
  r.panel.Redraw = [&] { changes.Hit(); };  // a decoded cover asks for a frame
  auto frameNow = [&] {
    auto m = std::make_shared<app::LANModel>();
    m->Server = app->State();
    r.model.LAN = m;
    r.Build();
  };
  frameNow();
  frameNow();
  ASSERT_TRUE(r.Has("lantrustdlg"));
  std::vector<std::string> lines = lanFingerprintLines((*srv)->Fingerprint());
  ASSERT_EQ(lines.size(), 4u);
  auto shown = r.Find("lantrustfp").Children();
  ASSERT_EQ(shown.size(), 4u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(shown[i].Text(), lines[i]);

  r.h.Click("lantrustyes");
  ASSERT_TRUE(app->WaitFor(
      [](shell::testfakes::FakeApp& a) { return !a.states.empty() && a.states.back() == "ok"; }));
  ASSERT_TRUE(changes.WaitFor([&] { return browse->View() && !browse->View()->Trust; }));
  r.panel.tab = tabLibrary;
  frameNow();
  EXPECT_FALSE(r.Has("lantrustdlg"));
  ASSERT_TRUE(r.Has("libhead"));

  // Albums: the chip opens the list; rows and covers come from the server.
  r.h.Click("libchip:albums");
  ASSERT_TRUE(changes.WaitFor([&] {
    auto v = browse->View();
    return v && !v->Albums.Items.empty() && !v->Albums.Loading;
  }));
  frameNow();
  std::shared_ptr<const app::LANView> v = browse->View();
  ASSERT_EQ(v->Albums.Items.size(), 3u);
  std::map<std::string, std::string> byTitle;  // title -> album id
  for (const app::LANItem& it : v->Albums.Items) {
    byTitle[it.Title] = it.ID;
    EXPECT_TRUE(r.Has("lanit:albums:" + it.ID)) << it.Title;
    EXPECT_FALSE(it.CoverKey.empty()) << it.Title;
  }
  // The covers fill in, each tile of its fixture's colour; the tall one
  // keeps its glyph.
  auto coverOf = [&](const std::string& title) {
    for (const app::LANItem& it : browse->View()->Albums.Items) {
      if (it.Title == title) return it.CoverKey;
    }
    return std::string();
  };
  ASSERT_TRUE(changes.WaitFor([&] {
    frameNow();
    return r.Has("lancover:" + coverOf("Red album")) &&
           r.Has("lancover:" + coverOf("Синий альбом"));
  }));
  // The PNGs pass through the server's colour handling: a channel may move
  // by a step or two.
  auto near = [](framework::Color a, framework::Color b) {
    return std::abs(a.r - b.r) <= 4 && std::abs(a.g - b.g) <= 4 && std::abs(a.b - b.b) <= 4;
  };
  auto img = r.h.Render();
  for (auto [title, colour] : {std::pair{"Red album", framework::Color::Rgb(255, 0, 0)},
                               std::pair{"Синий альбом", framework::Color::Rgb(0, 0, 255)}}) {
    framework::Rect b = r.Find("lancover:" + coverOf(title)).Bounds();
    framework::Color got = img.Pixel(int(b.x + b.w / 2), int(b.y + b.h / 2));
    EXPECT_TRUE(near(got, colour)) << title;
  }

  // An album page: its tracks with the album's numbers, "Play all" enabled
  // only with the context capability (absent here).
  std::string albumID = byTitle["Red album"];
  r.h.Click("lanit:albums:" + albumID);
  ASSERT_TRUE(changes.WaitFor([&] {
    auto pv = browse->View();
    return pv && !pv->Pages.empty() && !pv->Pages.back().Loading &&
           !pv->Pages.back().Tracks.empty();
  }));
  r.h.Advance(1s);
  frameNow();
  ASSERT_TRUE(r.Has("lanhero"));
  EXPECT_TRUE(r.Find("lanplayall").Disabled());
  const app::LANPageView& page = browse->View()->Pages.back();
  EXPECT_TRUE(r.Has("lantr:" + albumID + ":" + page.Tracks[0].Track.ID + ":0"));
  stop();
}

}  // namespace
}  // namespace sonavel::ui
