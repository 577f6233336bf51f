// Plugins against test hosts outside loopback, as the program runs them: the
// real plugin host program runs signed test plugins and the bundled artwork
// module; their network requests go through their run's broker on the
// system resolver and the system roots, and a plugin's video plays in a
// real plugin window through the program's own opener (OpenVideoURL). The
// test program has a private network (testing/private_net.h): its host
// table names the test hosts, which live in a network namespace at a
// documentation address, and its one root is the test CA. Online every
// request and video reaches its peer; in offline mode each fails, and the
// peer's own count shows that no connection came.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "artwork/itunes.h"
#include "artwork/musicbrainz.h"
#include "base/url/url.h"
#include "buildinfo/buildinfo.h"
#include "framework/app/application.h"
#include "framework/paint/png.h"
#include "framework/testkit/xvfb.h"
#include "framework/ui/interact.h"
#include "netgate/netgate.h"
#include "shell/plugins/ext_desktop.h"
#include "shell/plugins/ext_host_adapters.h"
#include "shell/exthost/test_host.h"
#include "shell/exthost/test_packages.h"
#include "shell/rolehost/rolehost.h"
#include "testing/matchers.h"
#include "testing/netns.h"
#include "testing/nginx.h"
#include "testing/peers.h"
#include "testing/private_net.h"
#include "testing/pulse.h"
#include "testing/test_server.h"
#include "testing/tls.h"
#include "testing/video_clip.h"
#include "ui/x11_desktop_test.h"

namespace sonavel::shell {
namespace {

namespace app = framework::app;
namespace fw = framework;
namespace testkit = framework::testkit;
using namespace std::chrono_literals;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The real external host with one package installed, and the log its
// plugin publishes under "events".
struct hostRig : testutil::hostRig {
  using testutil::hostRig::hostRig;
  // Until the log holds `n` entries.
  bool await(size_t n) {
    return until([n](const auto& l) { return l.size() >= n; });
  }
  // Until the log's last entry is `what`.
  bool awaitLast(const std::string& what) {
    return until([&](const auto& l) { return !l.empty() && l.back() == what; });
  }
  // The entries from `from` on.
  std::vector<std::string> from(size_t from) {
    std::vector<std::string> l = log().value_or(std::vector<std::string>{});
    return {l.begin() + std::min(from, l.size()), l.end()};
  }
  std::string text() { return ::testing::PrintToString(log()); }
};

class PluginsNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // First: the namespaces are entered while the process has one thread.
    auto net = sonavel::testing::PrivateNet::Enter();
    if (!net) GTEST_SKIP() << net.error().Text();
    net_ = *net;
    auto ns = sonavel::testing::NetNamespace::Create();
    if (!ns) GTEST_SKIP() << "no network namespace here: " << ns.error().Text();
    ns_ = std::move(*ns);
    SONAVEL_ASSERT_OK_AND_ASSIGN(ca_, sonavel::testing::TestCa::Create());
    ASSERT_THAT(net_->SetRoots(ca_->CertPem()), IsOk());
  }
  void TearDown() override { netgate::ProcessGate().SetOffline(false); }

  // An HTTPS server for `names` at the namespace's address, port 443.
  std::unique_ptr<sonavel::testing::TestServer> peer(std::vector<std::string> names) {
    auto s = ns_->Run([&] {
      return std::make_unique<sonavel::testing::TestServer>(sonavel::testing::TestServerOptions{
          .tls = true, .host = ns_->Inside(), .port = 443, .ca = ca_, .certNames = names});
    });
    EXPECT_TRUE(s && s->Running());
    return s;
  }
  // Each name at the namespace's address.
  base::Result<void> inside(const std::vector<std::string>& names) {
    std::vector<std::pair<std::string, std::string>> table;
    for (const std::string& n : names) table.emplace_back(n, ns_->Inside());
    return net_->SetHosts(table);
  }

  sonavel::testing::PrivateNet* net_ = nullptr;
  std::unique_ptr<sonavel::testing::NetNamespace> ns_;
  std::shared_ptr<const sonavel::testing::TestCa> ca_;
};

// A plugin's granted request reaches the namespace's peer through its run's
// broker; the endpoint whose name the resolver answers with a loopback
// address is refused before a connection. In offline mode both fail and
// neither peer sees a connection; online again, the same run asks again.
TEST_F(PluginsNetns, APluginsRequestsReachThePeerOnlyOnline) {
  auto api = peer({"api.example.org"});
  ASSERT_TRUE(api);
  api->Handle("GET", "/v1/hello", [](const sonavel::testing::Request&) {
    return sonavel::testing::Response::Data(200, "application/json", R"({"hello":1})");
  });
  // "inside.example.org" names this machine's loopback, where a server
  // with a good certificate for it waits.
  sonavel::testing::TestServer local({.tls = true,
                                      .host = "127.0.0.1",
                                      .port = 443,
                                      .ca = ca_,
                                      .certNames = {"inside.example.org"}});
  ASSERT_TRUE(local.Running());
  ASSERT_THAT(
      net_->SetHosts({{"api.example.org", ns_->Inside()}, {"inside.example.org", "127.0.0.1"}}),
      IsOk());

  hostRig rig(testutil::fetchPackage("org.example.fetch"));
  ASSERT_TRUE(rig.host);
  ASSERT_TRUE(rig.await(2)) << rig.text();
  EXPECT_THAT(rig.from(0), UnorderedElementsAre("hello:200", "inside:permission_denied"));
  auto got = api->Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].target, "/v1/hello");
  EXPECT_EQ(got[0].Get("User-Agent"), "Sonavel/1 ( " + std::string(buildinfo::kProductURL) + " )");
  EXPECT_EQ(local.ConnectionCount(), 0u);

  // Offline: the window's opening asks again, and nothing leaves.
  const size_t connections = api->ConnectionCount();
  netgate::ProcessGate().SetOffline(true);
  ASSERT_THAT(rig.host->PostWindow(rig.pkg, true), IsOk());
  ASSERT_TRUE(rig.await(5)) << rig.text();
  EXPECT_EQ(rig.from(2).front(), "open");
  EXPECT_THAT(rig.from(3), UnorderedElementsAre("hello:dependency_unavailable",
                                                "inside:dependency_unavailable"));
  EXPECT_EQ(api->ConnectionCount(), connections);
  EXPECT_EQ(api->RequestCount(), 1u);

  // Online again: the next opening reaches the peer.
  netgate::ProcessGate().SetOffline(false);
  ASSERT_THAT(rig.host->PostWindow(rig.pkg, false), IsOk());
  ASSERT_THAT(rig.host->PostWindow(rig.pkg, true), IsOk());
  ASSERT_TRUE(rig.await(9)) << rig.text();
  EXPECT_THAT(rig.from(5), ElementsAre("closed", "open", ::testing::_, ::testing::_));
  EXPECT_THAT(rig.from(7), UnorderedElementsAre("hello:200", "inside:permission_denied"));
  EXPECT_EQ(api->RequestCount(), 2u);
  EXPECT_EQ(local.ConnectionCount(), 0u);
}

// Waits until `cond` holds. The role host offers no event for a process
// becoming ready, so this looks again after each short pause; the guard
// only turns a hang into a failure.
bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 60000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// The role host on the shared pool with the program's own broker: the
// artwork module's lookups reach the providers' hosts, here the namespace's
// peer; in offline mode they fail with no connection at the peer.
TEST_F(PluginsNetns, TheRoleHostsArtworkLookupsReachTheProvidersOnlyOnline) {
  auto service = base::url::Parse(buildinfo::kServiceOrigin);
  ASSERT_TRUE(service);
  const std::vector<std::string> names = {"itunes.apple.com", "musicbrainz.org",
                                          service->Hostname()};
  auto web = peer(names);
  ASSERT_TRUE(web);
  ASSERT_THAT(inside(names), IsOk());
  web->Handle("GET", "/search", [](const sonavel::testing::Request&) {
    return sonavel::testing::Response::Data(
        200, "application/json",
        R"({"resultCount":1,"results":[{"trackId":123,"artistName":"Daft Punk",)"
        R"("trackName":"One More Time","collectionName":"Discovery",)"
        R"("artworkUrl100":"https://is1-ssl.mzstatic.com/image/thumb/Music/aa/100x100bb.jpg",)"
        R"("trackViewUrl":"https://music.apple.com/album/discovery/1?i=123"}]})");
  });
  web->Handle("GET", "/ws/2/recording", [](const sonavel::testing::Request&) {
    return sonavel::testing::Response::Data(
        200, "application/json",
        R"({"recordings":[{"title":"One More Time","artist-credit":[{"name":"Daft Punk",)"
        R"("joinphrase":"","artist":{"name":"Daft Punk"}}],"releases":[{"id":)"
        R"("66666666-7777-8888-9999-000000000000","status":"Official",)"
        R"("release-group":{"secondary-types":[]}}]}]})");
  });

  auto pool = pluginsupervisor::Pool::New(SONAVEL_PLUGIN_HOST);
  // As the program makes it: lazy, on the shared pool, the default broker.
  auto roles = NewRoleHost({.HelperPath = SONAVEL_PLUGIN_HOST, .Pool = pool, .Lazy = true});
  roles->startAll();
  std::unique_ptr<artwork::Remote> remote = roles->ArtworkRemote();
  auto ctx = base::Context::Background();
  // The first call finds no process: it fails without a request and starts
  // one (the finders then take their own HTTP path).
  EXPECT_FALSE(remote->Invoke(
      ctx, R"({"op":"itunes.search","artist":"Daft Punk","title":"One More Time"})"));
  ASSERT_TRUE(eventually([&] { return roles->Live("artwork"); }));
  EXPECT_EQ(web->ConnectionCount(), 0u);
  struct lookups {
    base::Result<artwork::lookup::Match> song;
    base::Result<artwork::lookup::MBMatch> recording;
  };
  // Fresh finders each time: nothing comes from their caches.
  auto look = [&] {
    artwork::ITunes itunes({.Remote = remote.get()});
    artwork::MusicBrainz mb({.Remote = remote.get()});
    return lookups{itunes.Search(ctx, "Daft Punk", "One More Time"),
                   mb.Search(ctx, "Daft Punk", "One More Time")};
  };

  lookups online = look();
  ASSERT_THAT(online.song, IsOk());
  EXPECT_EQ(online.song->TrackID, 123);
  EXPECT_EQ(online.song->ArtworkURL,
            "https://is1-ssl.mzstatic.com/image/thumb/Music/aa/600x600bb.jpg");
  ASSERT_THAT(online.recording, IsOk());
  EXPECT_THAT(online.recording->Releases, ElementsAre("66666666-7777-8888-9999-000000000000"));
  const size_t connections = web->ConnectionCount();
  const size_t requests = web->RequestCount();
  EXPECT_EQ(requests, 2u);
  EXPECT_EQ(roles->Handled("artwork"), 2u);

  netgate::ProcessGate().SetOffline(true);
  lookups offline = look();
  netgate::ProcessGate().SetOffline(false);
  EXPECT_FALSE(offline.song);
  EXPECT_FALSE(offline.recording);
  EXPECT_EQ(web->ConnectionCount(), connections);
  EXPECT_EQ(web->RequestCount(), requests);
  EXPECT_FALSE(roles->Quarantined("artwork"));

  lookups again = look();
  EXPECT_THAT(again.song, IsOk()) << "online again";
  EXPECT_THAT(again.recording, IsOk()) << "online again";
  EXPECT_EQ(web->RequestCount(), 2 * requests);
  roles->stopAsync()->wait();
  pool->Close();
}

// A plugin's video in its real window under Xvfb, from nginx on the
// namespace's host over HTTPS, opened by the program's own opener with
// sound on a PulseAudio null sink.
class PluginVideoNetns : public PluginsNetns {
 protected:
  void SetUp() override {
    PluginsNetns::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    SONAVEL_SKIP_UNLESS_PROGRAM("nginx");
    SONAVEL_SKIP_UNLESS_PROGRAM("pulseaudio");
    SONAVEL_SKIP_UNLESS_PROGRAM("xdotool");
    SONAVEL_SKIP_UNLESS_PROGRAM("import");
    if (!sonavel::testing::TheVideoClip().error.empty()) {
      GTEST_SKIP() << "cannot make the clip: " << sonavel::testing::TheVideoClip().error;
    }
    ui::wmDesktop& d = ui::theDesktop();
    if (!d.error.empty()) GTEST_SKIP() << d.error;
    display_ = d.x->Display();
    setenv("NO_AT_BRIDGE", "1", 1);
    auto pulse = sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
    SONAVEL_ASSERT_OK_AND_ASSIGN(sonavel::testing::CertAndKey leaf,
                                 ca_->Issue({"media.example.org"}));
    SONAVEL_ASSERT_OK_AND_ASSIGN(
        sonavel::testing::Nginx web,
        sonavel::testing::Nginx::Start(
            {.root = sonavel::testing::TheVideoClip().dir.Path(), .ns = ns_.get(), .tls = leaf}));
    web_.emplace(std::move(web));
    ASSERT_THAT(inside({"media.example.org"}), IsOk());
  }

  // What the driver saw of the window, read on the UI thread.
  struct seen {
    unsigned long xid = 0;
    std::optional<fw::Rect> stage;  // in the window
    ui::PluginVideoState video;
  };

  // Runs `drive` on its own thread while the application runs, with the
  // plugin's window opened from its tray entry; `look` reads the window.
  void run(hostRig& rig, const std::function<void(const std::function<seen()>&,
                                                  const std::function<void(std::function<void()>)>&,
                                                  extDesktop&)>& drive) {
    auto created = app::Application::Create({.scale = 1, .persistPlacements = false});
    ASSERT_THAT(created, IsOk());
    app::Application& a = **created;
    std::shared_ptr<extDesktop> ed = newExtDesktop(rig.host, {.App = &a});
    std::function<void()> openIt = [&] {
      std::vector<menuEntry> e = ed->extWindowMenuEntries();
      if (e.size() == 1) e[0].Click();
    };
    a.Post([&] {
      ed->prepareExtWindows();
      openIt();
    });
    auto look = [&] {
      seen s;
      base::Ignore(a.PostAndWait([&] {
        app::Window* w = ed->frameworkWindow(rig.pkg);
        if (!w) return;
        w->Invalidate();
        s.xid = w->NativeHandle();
        if (auto r = w->Store().Extension<fw::ui::Interaction>().LastRect("pvstage")) s.stage = *r;
        if (extWin* ew = ed->windows()->window(rig.pkg)) s.video = ew->Video().State();
      }));
      return s;
    };
    auto onUI = [&](std::function<void()> fn) { base::Ignore(a.PostAndWait(fn)); };
    std::thread driver([&] {
      drive(look, onUI, *ed);
      base::Ignore(a.PostAndWait([&] { ed->quit(); }));
      a.Post([&] { a.Quit(0); });
    });
    a.Run();
    driver.join();
    ed.reset();
  }

  // Whether the window shows a picture of the clip at the stage's centre,
  // of the second playing (or one next to it).
  bool showsTheClip(const std::function<seen()>& look) {
    // Each look is one UI pass; the deadline only ends a broken run.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      seen s = look();
      if (!s.stage || s.xid == 0 || s.video.Position < 1s) continue;
      auto shot = testkit::Screenshot(display_, s.xid);
      if (!shot) return false;
      if (const char* dir = std::getenv("SONAVEL_SHOT_DIR")) {  // for looking at it
        base::Ignore(fw::paint::WritePng(
            *shot, std::string(dir) + "/" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".png"));
      }
      const int x = int(s.stage->x + s.stage->w / 2), y = int(s.stage->y + s.stage->h / 2);
      if (x >= shot->Width() || y >= shot->Height()) return false;
      fw::Color c = shot->Pixel(x, y);
      const int at =
          int(std::chrono::duration_cast<std::chrono::seconds>(s.video.Position).count());
      for (int sec = std::max(0, at - 1); sec <= std::min(9, at + 1); ++sec) {
        uint32_t want = sonavel::testing::VideoClip::Colour(sec);
        auto near = [](int a, int b) { return std::abs(a - b) <= 24; };
        if (near(c.r, int(want >> 16 & 0xFF)) && near(c.g, int(want >> 8 & 0xFF)) &&
            near(c.b, int(want & 0xFF))) {
          return true;
        }
      }
    }
    return false;
  }

  std::string display_;
  std::optional<sonavel::testing::PulseServer> pulse_;
  std::optional<sonavel::testing::Nginx> web_;
};

bool playingOrFailed(const std::vector<std::string>& log) {
  return std::ranges::count(log, "playing") + std::ranges::count(log, "failed") > 0;
}

// The entries after the last `what`, without "paused" (which a loading or
// seeking player reports while it does not play).
std::vector<std::string> after(const std::vector<std::string>& log, const std::string& what) {
  auto it = std::find(log.rbegin(), log.rend(), what);
  std::vector<std::string> out;
  for (auto i = it.base(); i != log.end(); ++i) {
    if (*i != "paused") out.push_back(*i);
  }
  return out;
}

// The MP4 copy plays in the plugin's window and the plugin hears it. With
// offline mode on, opening the window again fails once and nginx accepts
// no connection; so it does when the host's name points at this machine's
// loopback, where a server with the same files waits and sees nothing.
TEST_F(PluginVideoNetns, TheClipPlaysInAPluginWindowAndFailsOnceOfflineOrOnLoopback) {
  sonavel::testing::TestServer local({.tls = true,
                                      .host = "127.0.0.1",
                                      .port = 443,
                                      .ca = ca_,
                                      .certNames = {"media.example.org"}});
  ASSERT_TRUE(local.Running());
  local.ServeDir("/", sonavel::testing::TheVideoClip().dir.Path());
  hostRig rig(testutil::mediaPackage("org.example.tv", "clip"));
  ASSERT_TRUE(rig.host);
  ASSERT_TRUE(rig.await(0)) << "the plugin never published";
  // What the plugin heard from an opening to its closing, and what nginx
  // had accepted by then.
  struct phase {
    std::vector<std::string> heard;
    ui::PluginVideoState video;
    size_t accepted = 0;
    bool closed = false;
  };
  phase online, offline, loopback;
  bool shown = false;
  run(rig, [&](auto& look, auto& onUI, extDesktop& ed) {
    size_t mark = 0, closes = 0;
    auto finish = [&](phase& p) {
      p.video = look().video;
      p.accepted = web_->Accepted().value_or(0);
      onUI([&] { ed.windows()->close(rig.pkg); });
      ++closes;
      p.closed = rig.until(
          [&](const auto& l) { return size_t(std::ranges::count(l, "closed")) == closes; });
      p.heard = rig.from(mark);
      mark += p.heard.size();
    };
    auto reopen = [&] {
      onUI([&] {
        std::vector<menuEntry> e = ed.extWindowMenuEntries();
        if (e.size() == 1) e[0].Click();
      });
    };
    // Opened from the tray by run().
    if (!rig.until(playingOrFailed)) return;
    shown = showsTheClip(look);
    finish(online);

    netgate::ProcessGate().SetOffline(true);
    reopen();
    rig.awaitLast("failed");
    finish(offline);
    netgate::ProcessGate().SetOffline(false);

    if (!net_->SetHosts({{"media.example.org", "127.0.0.1"}})) return;
    reopen();
    rig.awaitLast("failed");
    finish(loopback);
  });
  ASSERT_TRUE(online.closed) << rig.text();
  EXPECT_THAT(online.heard, ::testing::Contains("playing")) << rig.text();
  EXPECT_THAT(online.heard, ::testing::Not(::testing::Contains("failed"))) << rig.text();
  EXPECT_TRUE(shown) << "no picture of the clip on the stage";
  EXPECT_GE(online.accepted, 1u);
  EXPECT_GE(web_->Count("/clip.mp4"), 1u);
  // In offline mode the video fails at once, exactly once, with nothing sent.
  ASSERT_TRUE(offline.closed) << rig.text();
  EXPECT_THAT(offline.heard, ElementsAre("open", "failed", "closed"));
  EXPECT_TRUE(offline.video.Unavailable);
  EXPECT_EQ(offline.accepted, online.accepted) << "no connection in offline mode";
  // A name that leads to loopback: refused before a connection is made.
  ASSERT_TRUE(loopback.closed) << rig.text();
  EXPECT_THAT(after(loopback.heard, "open"), ElementsAre("failed", "closed"));
  EXPECT_EQ(local.ConnectionCount(), 0u);
  EXPECT_EQ(loopback.accepted, online.accepted);
}

// The HLS copy plays in the plugin's window; offline mode switched on while
// it plays stops every further request before nginx sees it: the seek back
// to the start needs the first segment again, which never leaves.
TEST_F(PluginVideoNetns, OfflineModeDuringTheHLSCopyStopsTheNextRequest) {
  hostRig rig(testutil::mediaPackage("org.example.hls", "stream"));
  ASSERT_TRUE(rig.host);
  ASSERT_TRUE(rig.await(0)) << "the plugin never published";
  struct results {
    bool playing = false, shown = false, firstSegment = false, failed = false, closed = false;
    size_t accepted = 0, acceptedAfter = 0, firstSegments = 0;
  } got;
  run(rig, [&](auto& look, auto& onUI, extDesktop& ed) {
    got.playing = rig.until(playingOrFailed) && std::ranges::count(rig.from(0), "failed") == 0;
    if (!got.playing) return;
    got.shown = showsTheClip(look);
    // A loaded machine may have the player ask for it again before the
    // switch; what counts is that no request follows the switch.
    got.firstSegment = web_->WaitFor([&](const auto&) { return web_->Count("/hls/seg0.ts") >= 1; });
    netgate::ProcessGate().SetOffline(true);
    got.firstSegments = web_->Count("/hls/seg0.ts");
    got.accepted = web_->Accepted().value_or(0);
    onUI([&] {
      if (extWin* w = ed.windows()->window(rig.pkg)) w->Video().Seek(0s);
    });
    got.failed = rig.awaitLast("failed");
    got.acceptedAfter = web_->Accepted().value_or(0);
    onUI([&] { ed.windows()->close(rig.pkg); });
    got.closed = rig.awaitLast("closed");
    netgate::ProcessGate().SetOffline(false);
  });
  ASSERT_TRUE(got.playing) << rig.text() << ::testing::PrintToString(web_->Requests());
  EXPECT_TRUE(got.shown) << "no picture of the clip on the stage";
  ASSERT_TRUE(got.firstSegment) << ::testing::PrintToString(web_->Requests());
  ASSERT_TRUE(got.closed) << rig.text();
  EXPECT_THAT(after(rig.from(0), "playing"), ElementsAre("failed", "closed")) << rig.text();
  EXPECT_EQ(web_->Count("/hls/seg0.ts"), got.firstSegments)
      << ::testing::PrintToString(web_->Requests());
  EXPECT_EQ(web_->Count("/hls/index.m3u8"), 1u);
  EXPECT_EQ(got.acceptedAfter, got.accepted) << "no connection after offline mode came on";
  for (const std::string& line : web_->Requests()) {
    EXPECT_THAT(line, ::testing::AnyOf(::testing::EndsWith(" 200"), ::testing::EndsWith(" 206")));
  }
}

}  // namespace
}  // namespace sonavel::shell
