// Podcasts of the whole program on a private X server, against the fake
// service on a test host outside loopback (the program refuses loopback
// feeds): the service's host name resolves to the namespace's address and
// its CA is the system's, both only in the program's own mount namespace.
// A followed show's cover shows in the My tab and on its page, its episodes'
// own images beside them, and "Show episode" opens the episode page with
// its notes. The fake's cover is one orange and its episode image one teal
// that nothing else in the panel is drawn in: the screen shows them inside
// the rectangles the accessibility tree gives their images.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/url/url.h"
#include "buildinfo/buildinfo.h"
#include "desktop/cmd/sonavel/atspi_road.h"
#include "localmedia/test_media.h"
#include "podcasts/store/store.h"
#include "testing/netns.h"
#include "testing/pulse.h"
#include "testing/tone.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/podcasts.h"

namespace sonavel::startup {
namespace {

namespace fs = std::filesystem;
namespace fake = tools::fakeservice;
using namespace std::chrono_literals;
using namespace road;

// The host of the build's service origin, which show covers are asked from.
std::string serviceHost() {
  auto u = base::url::Parse(buildinfo::kServiceOrigin);
  return u ? u->Hostname() : std::string();
}

class PodcastRoad : public FocusingRoad {
 protected:
  void SetUp() override {
    for (const char* p : {"unshare", "mount", "import"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    auto ns = ::sonavel::testing::NetNamespace::Create();
    if (!ns) GTEST_SKIP() << ns.error().Text();
    ns_ = std::move(*ns);
    host_ = serviceHost();
    ASSERT_FALSE(host_.empty());
    auto svc = ns_->Run([&]() -> base::Result<std::unique_ptr<fake::FakeService>> {
      return fake::FakeService::Start(
          {.port = 443, .host = ns_->Inside(), .names = {host_}, .origin = "https://" + host_});
    });
    ASSERT_TRUE(svc.has_value()) << svc.error().Text();
    ASSERT_NE(*svc, nullptr);
    svc_ = std::move(*svc);
    hosts_ = files_.Path() / "hosts";
    std::ofstream(hosts_) << "127.0.0.1 localhost\n" << ns_->Inside() << " " << host_ << "\n";
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    return {{"SONAVEL_TEST_SERVICE_ORIGIN", svc_->Origin()},
            {"SONAVEL_TEST_SERVICE_CA", svc_->CaFile().string()},
            {"SONAVEL_ACCOUNT_SYNC", accountSync_ ? "1" : "0"}};
  }

  // Keyboard sign-in in the account section with the PIN the fake sent.
  void signIn(Device& d, const std::string& email) {
    signInWith(d, email, [&] { return svc_->Accounts().Pin(email).value_or("000000"); });
  }

  // Clicks the panel's search field (an entry offers no action) with the
  // panel raised over any other window, and waits for its focus.
  void clickSearch(Device& d) {
    json field = waitFor(
        d,
        [](const json& n) {
          return named(n, "Radio and podcasts…") && n.value("role", "") == "entry" &&
                 n.contains("extents");
        },
        "the search field");
    ASSERT_TRUE(field.is_object());
    const std::string panel = window(d, "Sonavel");
    ASSERT_TRUE(xdo({"windowraise", panel}).has_value());
    const json& e = field["extents"];
    auto clicked = xdo({"mousemove", std::to_string(e.value("x", 0) + e.value("width", 0) / 2),
                        std::to_string(e.value("y", 0) + e.value("height", 0) / 2), "click", "1"});
    ASSERT_TRUE(clicked.has_value()) << clicked.error().Text();
    waitFor(
        d,
        [](const json& n) {
          return named(n, "Radio and podcasts…") && n.value("role", "") == "entry" &&
                 hasState(n, "focused");
        },
        "the search field with the focus");
  }

  // Types `text` into the clicked search field; returns once the field holds
  // it and the directory was asked.
  void search(Device& d, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(clickSearch(d));
    type(Win{&d, "Sonavel"}, text);
    const auto isField = [](const json& n) {
      return named(n, "Radio and podcasts…") && n.value("role", "") == "entry";
    };
    waitFor(
        d, [&](const json& n) { return isField(n) && n.value("text", "") == text; },
        "the search text " + text,
        [&](const json& tree) {
          const json* f = FindIn(tree, isField);
          return "the field holds \"" + (f ? f->value("text", "") : std::string()) + "\"";
        });
    waitRequest("podcasts.search");
  }

  // The program in a mount namespace of its own where the service's name
  // resolves to the test host and the fake's CA is the system's bundle.
  void wrap(::sonavel::testing::Command& cmd) override { inOwnHosts(cmd, hosts_, svc_->CaFile()); }

  // Follows the fake's GUID-keyed show in `d`'s podcast database, as a
  // follow made earlier leaves it; the start's refresh fetches its feed.
  void follow(Device& d) {
    fs::create_directories(d.config());
    auto db = podcasts::store::DB::Open((d.config() / "podcasts.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    const base::Context& ctx = base::Context::Background();
    const int64_t now = std::time(nullptr);
    showKey_ = svc_->Podcasts().ShowKey("guid");
    ASSERT_TRUE((*db)
                    ->PutShow(ctx,
                              {.ShowKey = showKey_,
                               .FeedURL = svc_->Podcasts().FeedURL("guid"),
                               .Title = "Tone Talk"},
                              now)
                    .has_value());
    ASSERT_TRUE((*db)->Subscribe(ctx, showKey_, now).has_value());
    ASSERT_TRUE((*db)->Close().has_value());
  }

  // `d`'s program started with the fake's show followed, once it has asked
  // the fake for the shows' feeds.
  void startFollowing(Device& d) {
    ASSERT_NO_FATAL_FAILURE(follow(d));
    ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
    waitRequest("feeds");
  }

  // Follows `n` shows in `d`'s podcast database ("Show 000" on), whose
  // feeds the fake does not serve.
  void followMany(Device& d, int n) {
    fs::create_directories(d.config());
    auto db = podcasts::store::DB::Open((d.config() / "podcasts.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    const base::Context& ctx = base::Context::Background();
    const int64_t now = std::time(nullptr);
    for (int i = 0; i < n; ++i) {
      const std::string key = fmt::format("2c3d4e5f-0000-4000-8000-{:012d}", i);
      ASSERT_TRUE((*db)
                      ->PutShow(ctx,
                                {.ShowKey = key,
                                 .FeedURL = fmt::format("https://{}/feeds/none-{}", host_, i),
                                 .Title = fmt::format("Show {:03d}", i)},
                                now)
                      .has_value());
      ASSERT_TRUE((*db)->Subscribe(ctx, key, now).has_value());
    }
    ASSERT_TRUE((*db)->Close().has_value());
  }

  // How often the fake was asked for each show's cover.
  std::map<std::string, int> coversAsked() {
    std::map<std::string, int> n;
    for (const fake::Exchange& x : svc_->Requests("podcasts.artwork")) {
      if (x.request.query.starts_with("show=")) ++n[x.request.query.substr(5)];
    }
    return n;
  }
  // Waits until the fake was asked for the cover of `key`.
  void waitCover(const std::string& key) {
    if (HasFailure()) return;
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (coversAsked().contains(key)) return;
      std::this_thread::sleep_for(50ms);  // polling the fake's record, not a bound
    }
    ADD_FAILURE() << "the cover of " << key << " was never asked for";
  }

  // A PulseAudio server with a null sink for the program's sound; the test
  // is skipped without one.
  void startPulse() {
    for (const char* p : {"pulseaudio", "parec"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
  }

  // The share of the screen inside `extents` drawn in `rgb` (a few levels
  // either way, for the scaler's rounding).
  double shareOf(const json& extents, std::array<int, 3> rgb) {
    const int w = extents.value("width", 0), h = extents.value("height", 0);
    if (w <= 0 || h <= 0) return 0;
    const std::string px = pixels(extents.value("x", 0), extents.value("y", 0), w, h);
    size_t n = 0;
    for (size_t i = 0; i + 2 < px.size(); i += 3) {
      bool near = true;
      for (size_t k = 0; k < 3; ++k) {
        near = near && std::abs(int(uint8_t(px[i + k])) - rgb[k]) <= 6;
      }
      n += near ? 1 : 0;
    }
    return double(n) / (double(w) * double(h));
  }
  // Waits until the element `pred` accepts shows `rgb` over at least half
  // of its rectangle: a fetched image drawn there. The place is read anew
  // each time (a page may still be gliding in).
  void waitPainted(Device& d, const std::function<bool(const json&)>& pred, std::array<int, 3> rgb,
                   const std::string& what) {
    if (HasFailure()) return;
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    json e;
    double share = 0;
    while (std::chrono::steady_clock::now() < giveUp) {
      e = waitFor(
          d, [&](const json& n) { return pred(n) && n.contains("extents"); }, what);
      if (e.is_null()) return;
      share = shareOf(e["extents"], rgb);
      if (share >= 0.5) return;
      std::this_thread::sleep_for(100ms);  // polling the screen, not a bound
    }
    ADD_FAILURE() << what << " never showed its image: " << share * 100
                  << " % of it in the image's colour; " << e.dump();
    shot(d.name + "-unpainted");
  }

  // Scrolls the panel's page with the wheel, then the shelf sideways,
  // until the element `pred` accepts stands wholly inside the panel's
  // window, where the screen shows it.
  void scrollIntoView(Device& d, const std::function<bool(const json&)>& pred,
                      const std::string& what) {
    if (HasFailure()) return;
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    std::string seen;
    while (std::chrono::steady_clock::now() < giveUp) {
      json panel = waitFor(
          d,
          [](const json& n) {
            return n.value("role", "") == "frame" && named(n, "Sonavel") && n.contains("extents");
          },
          "the panel");
      json e = waitFor(
          d, [&](const json& n) { return pred(n) && n.contains("extents"); }, what);
      if (panel.is_null() || e.is_null()) return;
      const json &pe = panel["extents"], &ee = e["extents"];
      const int top = pe.value("y", 0), bottom = top + pe.value("height", 0);
      const int left = pe.value("x", 0), right = left + pe.value("width", 0);
      const int x = ee.value("x", 0), y = ee.value("y", 0);
      const int w = ee.value("width", 0), h = ee.value("height", 0);
      seen = ee.dump() + " in the panel's " + pe.dump();
      std::vector<std::string> turn;
      if (y < top || y + h > bottom) {
        turn = {"mousemove", std::to_string((left + right) / 2), std::to_string((top + bottom) / 2),
                "click", y < top ? "4" : "5"};
      } else if (x < left || x + w > right) {
        // A few notches at once: the shelf snaps a short turn back to its
        // tile.
        turn = {"mousemove",
                std::to_string((left + right) / 2),
                std::to_string(y + h / 2),
                "click",
                "--repeat",
                "4",
                "--delay",
                "5",
                x < left ? "6" : "7"};
      } else {
        return;
      }
      auto r = xdo(turn);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      std::this_thread::sleep_for(100ms);  // polling the tree, not a bound
    }
    ADD_FAILURE() << what << " never came into the panel's view: at last " << seen;
  }

  // Waits until the fake answered `endpoint` at least once.
  void waitRequest(const std::string& endpoint) {
    auto r = svc_->WaitForRequests(endpoint, 1, kLimit);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
  }

  std::unique_ptr<::sonavel::testing::NetNamespace> ns_;
  std::unique_ptr<fake::FakeService> svc_;
  ::sonavel::testing::TempDir files_;
  fs::path hosts_;
  std::string host_, showKey_;
  bool accountSync_ = false;  // the account sync engine runs when signed in
};

TEST_F(PodcastRoad, TheCoverAndEpisodeImagesShowAndShowEpisodeOpensItsPage) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(startFollowing(d));

  // The start page lists the followed show among the directory's; each
  // tile draws the cover the service gives for its key.
  constexpr std::array<int, 3> kCover{0xf0, 0x78, 0x14}, kEpisode{0x14, 0xa0, 0x96};
  json tile = waitNamed(d, "Open show Tone Talk, Sonavel Test");
  ASSERT_FALSE(tile.is_null());
  const std::string tileID = tile.value("id", "");
  ASSERT_FALSE(tileID.empty()) << tile.dump();
  waitRequest("podcasts.artwork");
  auto askedFor = [&](const std::string& key) {
    for (const fake::Exchange& x : svc_->Requests("podcasts.artwork")) {
      if (x.request.query == "show=" + key && x.status == 200) return true;
    }
    return false;
  };
  EXPECT_TRUE(askedFor(showKey_)) << "no cover asked for the followed show";
  // The cover the service gave is what the tile draws (the tile's picture
  // is the image inside the tile), once the page shows the tile.
  auto tileImage = [&](const json& n) {
    return n.value("role", "") == "image" && n.value("id", "").starts_with(tileID + "/");
  };
  ASSERT_NO_FATAL_FAILURE(
      scrollIntoView(d, tileImage, "the picture of the start page's tile of the followed show"));
  waitPainted(d, tileImage, kCover, "the start page's tile of the followed show");
  shot("podcasts-start-tile");
  // The new episodes' rows draw each episode's own image.
  waitNamed(d, "Play Tone in mp3, Tone Talk, 0 min");
  shot("podcasts-start-rows");

  press(d, "Open show Tone Talk, Sonavel Test");
  waitNamed(d, "Show episode");
  // The show's page draws the cover large, and each episode row its
  // episode's own image (the row's picture is the first child of the row
  // that opens the episode).
  waitPainted(
      d, [](const json& n) { return n.value("id", "") == "sheroart/#0"; }, kCover,
      "the show page's cover");
  json row = waitFor(
      d,
      [](const json& n) {
        return named(n, "Tone in opus, Tone Talk") && n.value("id", "").ends_with(":open");
      },
      "the row of the episode Tone in opus");
  ASSERT_FALSE(row.is_null());
  const std::string rowKey = row.value("id", "").substr(0, row.value("id", "").rfind(':'));
  waitPainted(
      d,
      [&](const json& n) {
        return n.value("role", "") == "image" && n.value("id", "").starts_with(rowKey + "/");
      },
      kEpisode, "the image of the episode row Tone in opus");
  shot("podcasts-show-page");
  // The page reads as the screen shows it: the author and the episode
  // count as texts, each row's line under its title (date and state), and
  // the episode filters as a named tab list with the chosen one selected.
  waitFor(
      d, [](const json& n) { return n.value("role", "") == "label" && named(n, "Sonavel Test"); },
      "the show's author as a text");
  waitFor(
      d,
      [](const json& n) {
        return n.value("id", "") == "smeta" && n.value("role", "") == "label" &&
               n.value("name", "").find("episode") != std::string::npos;
      },
      "the show's episode count as a text");
  waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "label" && n.value("id", "").starts_with(rowKey + "/") &&
               !n.value("name", "").empty();
      },
      "the episode row's line as a text");
  json filters = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "page tab list" && named(n, "Episode filter");
      },
      "the episode filters as a named tab list");
  ASSERT_FALSE(filters.is_null());
  std::vector<std::string> tabs;
  for (const json& tab : filters.value("children", json::array())) {
    tabs.push_back(tab.value("role", "") + " " + tab.value("name", "") +
                   (hasState(tab, "selected") ? " selected" : ""));
  }
  EXPECT_THAT(tabs, ::testing::ElementsAre("page tab All selected", "page tab New and started",
                                           "page tab Downloaded"))
      << filters.dump(1);
  EXPECT_THAT(look(d), ::testing::IsEmpty()) << "the show page";
  press(d, "Show episode");
  // The episode page, with its notes once the shell loaded it, and the
  // episode's own image at its top.
  waitNamed(d, "Notes show without scripts and embedded content. Links open in the browser.");
  waitText(d, "one second of a 440 Hz tone");
  waitRequest("media");
  bool image = false;
  for (const fake::Exchange& x : svc_->Requests("media")) {
    image = image || x.request.path == "/media/episode.png";
  }
  EXPECT_TRUE(image) << "the episode image was never asked for";
  waitPainted(
      d,
      [](const json& n) {
        return n.value("role", "") == "image" && n.value("id", "").starts_with("epshow/");
      },
      kEpisode, "the episode page's image");
  EXPECT_THAT(look(d), ::testing::IsEmpty()) << "the episode page";
  shot("podcasts-episode-page");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A show whose feed names a new address that answers one byte a second,
// or takes the request and never answers, opened from a search hit: its
// page shows the episodes of the feed that answered, at each start, and
// that address is asked once, not again at the next start.
TEST_F(PodcastRoad, AShowWhoseNewAddressIsSlowOrDeadOpensAtOnce) {
  const std::pair<std::string, fake::BrokenFeed> cases[] = {{"slow", fake::BrokenFeed::kTrickle},
                                                            {"dead", fake::BrokenFeed::kSilent}};
  auto askedNew = [&] {
    size_t n = 0;
    for (const fake::Exchange& x : svc_->Requests("feeds")) {
      n += x.request.path == "/feeds/address" ? 1 : 0;
    }
    return n;
  };
  for (const auto& [name, how] : cases) {
    SCOPED_TRACE(name);
    Device d{.name = name};
    svc_->Podcasts().Break("address", how);
    const size_t before = askedNew();
    for (int run = 1; run <= 2; ++run) {
      SCOPED_TRACE("start " + std::to_string(run));
      // A new episode each time: the whole feed comes again, not "not
      // modified", new address and all.
      if (run > 1) svc_->Podcasts().AddEpisode("newurl", {.title = "Still here " + name});
      ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
      ASSERT_NO_FATAL_FAILURE(search(d, "old address"));
      press(d, "Old Address, Loopback Radio");
      json row = waitFor(
          d,
          [](const json& n) {
            return named(n, "Last one here, Old Address") && n.value("id", "").ends_with(":open");
          },
          "the episode of the feed that answered on the show's page",
          [](const json& tree) {
            return FindIn(tree, [](const json& n) { return named(n, "Show is not available"); })
                       ? std::string("the page says the show is not available")
                       : std::string("the page has no episode");
          });
      EXPECT_FALSE(row.is_null());
      if (run == 1) shot("podcasts-new-address-" + name);
      ASSERT_NO_FATAL_FAILURE(quit(d));
    }
    EXPECT_EQ(askedNew() - before, 1u) << "the new address is asked at every start";
  }
  svc_->Podcasts().Break("address", fake::BrokenFeed::kNone);
}

// An episode downloaded from its page: the page stays open and its button
// follows the download as the show page's row does, to the downloaded
// state, without leaving and opening the page again; the file is asked for
// once, and the next press deletes it without asking again.
TEST_F(PodcastRoad, TheEpisodePagesButtonFollowsItsDownload) {
  // The newest episode, the one the show page features, in MP3.
  svc_->Podcasts().AddEpisode("guid", {.title = "Fresh tone"});
  Device d{.name = "epdl"};
  ASSERT_NO_FATAL_FAILURE(startFollowing(d));
  press(d, "Open show Tone Talk, Sonavel Test");
  waitNamed(d, "Show episode");
  press(d, "Show episode");
  waitText(d, "one second of a 440 Hz tone");
  const auto button = [](std::string_view name) {
    return [name](const json& n) { return n.value("id", "") == "epdl" && named(n, name); };
  };
  const auto onTone = [&] {
    size_t n = 0;
    for (const fake::Exchange& x : svc_->Requests("media")) {
      n += x.request.path == "/media/tone.mp3";
    }
    return n;
  };
  ASSERT_FALSE(waitFor(d, button("Download"), "the page's Download button").is_null());
  ASSERT_EQ(onTone(), 0u);
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "epdl"));
  const json done = waitFor(d, button("Downloaded — delete"), "the page's button downloaded",
                            [](const json& t) { return elementByID(t, "epdl"); });
  ASSERT_FALSE(done.is_null());
  // The page is still the episode's, and the file came in one request.
  EXPECT_FALSE(waitText(d, "one second of a 440 Hz tone").is_null());
  EXPECT_EQ(onTone(), 1u);
  std::vector<uintmax_t> sizes;
  for (const auto& f : fs::directory_iterator(d.config() / "Downloads")) {
    if (f.path().extension() == ".mp3") sizes.push_back(f.file_size());
  }
  EXPECT_THAT(sizes, ::testing::ElementsAre(fake::Podcasts::Media("tone.mp3").size()));
  shot("podcasts-episode-downloaded");
  // A second press deletes the file it names, and asks for nothing again.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "epdl"));
  EXPECT_FALSE(
      waitFor(d, button("Download"), "the page's Download button again", [](const json& t) {
        return elementByID(t, "epdl");
      }).is_null());
  EXPECT_EQ(onTone(), 1u);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// An episode of a followed show, played from its row on the start page
// into a PulseAudio null sink, is the first entry of the last played list
// with its show's key and its feed's address.
TEST_F(PodcastRoad, APlayedEpisodeIsRememberedWithItsShowAndFeed) {
  ASSERT_NO_FATAL_FAILURE(startPulse());
  if (IsSkipped()) return;
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(startFollowing(d));
  press(d, "Play Tone in mp3, Tone Talk, 0 min");
  const std::string feed = svc_->Podcasts().FeedURL("guid");
  // The first entry, once it names the show it belongs to.
  auto first = [](const std::string& text) {
    json f = json::parse(text, nullptr, false);
    if (!f.is_object() || !f.contains("items") || !f["items"].is_array() || f["items"].empty()) {
      return json();
    }
    return f["items"][0];
  };
  const std::string text = waitFile(
      d.config() / "lastplayed.json",
      [&](const std::string& t) {
        json e = first(t);
        return e.is_object() && e.value("kind", "") == "episode" && e.contains("showKey");
      },
      "the episode with its show");
  json e = first(text);
  ASSERT_TRUE(e.is_object()) << text;
  EXPECT_EQ(e.value("kind", ""), "episode") << text;
  EXPECT_EQ(e.value("title", ""), "Tone in mp3") << text;
  EXPECT_EQ(e.value("sub", ""), "Tone Talk") << text;
  EXPECT_EQ(e.value("showKey", ""), showKey_) << text;
  EXPECT_EQ(e.value("feedURL", ""), feed) << text;
  // The show's feed names no cover of its own: the entry has no art address
  // (the episode's own image is not the show's).
  EXPECT_FALSE(e.contains("art")) << text;
  shot("podcasts-episode-last-played");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// An episode that starts is said by its title, as a notice (what a screen
// reader tells of a change that does not move the focus), not only by its
// badge ("Podcast").
TEST_F(PodcastRoad, AStartingEpisodeIsSaidByItsTitle) {
  ASSERT_NO_FATAL_FAILURE(startPulse());
  if (IsSkipped()) return;
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(startFollowing(d));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d, "object:state-changed:showing"));
  before();
  press(d, "Play Tone in mp3, Tone Talk, 0 min");
  EXPECT_EQ(said([](const std::string& t) { return t == "Tone in mp3"; }, "the episode's title"),
            "Tone in mp3");
  shot("podcasts-episode-said");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The fake's tone (440 Hz, one second; start-up sets the volume to 0.2, so
// it is quiet) over at least half a second of what the sink played.
bool toneHeard(const std::vector<float>& s) {
  constexpr int kRate = 48000;
  auto t = ::sonavel::testing::FindTone(s, kRate, 0.001);
  if (!t.found || t.last - t.first < kRate / 2) return false;
  double hz = ::sonavel::testing::Frequency(s, kRate, t.first + 480, t.last - 480);
  return hz > 430 && hz < 450;
}

// Episodes as podcast tools and feeds make them play from their rows to the
// null sink: an MP3 whose first tag is followed by kilobytes of zero padding
// or by a second tag holding a picture, and an item that lists a cover
// before its sound.
TEST_F(PodcastRoad, EpisodesPastTagsAndPaddingOrAfterACoverEnclosurePlay) {
  ASSERT_NO_FATAL_FAILURE(startPulse());
  if (IsSkipped()) return;
  namespace testmedia = localmedia::testmedia;
  const std::string tone(fake::Podcasts::Media("tone.mp3"));
  struct Case {
    std::string title;
    fake::EpisodeSpec spec;
  };
  std::vector<Case> cases = {
      {"Padded 8 KiB", {.media = testmedia::TaggedMP3(tone, std::string(8192, '\0'))}},
      {"Padded 16 KiB", {.media = testmedia::TaggedMP3(tone, std::string(16384, '\0'))}},
      {"Padded 128 KiB", {.media = testmedia::TaggedMP3(tone, std::string(131072, '\0'))}},
      {"Second tag",
       {.media = testmedia::TaggedMP3(tone, testmedia::TagV24(testmedia::CoverFrameV24(20000)))}},
      {"Cover first", {.coverFirst = true}},
  };
  for (Case& c : cases) {
    c.spec.title = c.title;
    svc_->Podcasts().AddEpisode("guid", c.spec);
  }
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(startFollowing(d));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto rec = pulse_->Record();
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    // Whatever played before has ended: a quarter second of silence.
    ::sonavel::testing::PulseServer::WaitForSamples(*rec, [](const std::vector<float>& s) {
      if (s.size() < 2 * 12000) return false;
      return !::sonavel::testing::FindTone(std::span(s).last(2 * 12000), 48000, 0.001).found;
    });
    press(d, "Play " + c.title + ", Tone Talk, 0 min");
    auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, toneHeard, kLimit);
    EXPECT_TRUE(toneHeard(heard)) << d.prog->Stderr();
    rec->Stop();
  }
  shot("podcasts-tagged-episodes-played");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The focused position slider of the player while an episode plays, as a
// screen reader hears it: the steps the playing makes are not
// told (neither the value nor the time its description holds), a seek by
// the keys is.
TEST_F(PodcastRoad, TheFocusedPositionIsQuietWhileItPlaysAndToldWhenSought) {
  ASSERT_NO_FATAL_FAILURE(startPulse());
  if (IsSkipped()) return;
  // A minute of tone: it plays on while the position is watched.
  ::sonavel::testing::TempDir media;
  const std::filesystem::path mp3 = media.Path() / "long.mp3";
  std::vector<std::string> enc = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y"};
  for (std::string& a : ::sonavel::testing::SineMP3Args(440, 60)) enc.push_back(std::move(a));
  enc.push_back(mp3.string());
  auto made = ::sonavel::testing::RunProgram({.argv = enc}, 60s);
  ASSERT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : made.error().Text());
  svc_->Podcasts().AddEpisode("guid", {.title = "Long tone", .media = readAll(mp3)});
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(startFollowing(d));
  json play = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "push button" &&
               n.value("name", "").starts_with("Play Long tone, Tone Talk");
      },
      "the long episode's play button");
  ASSERT_FALSE(play.is_null());
  press(d, play.value("name", ""));
  const Win panel{&d, "Sonavel"};
  auto seekAt = [](double from) {
    return [from](const json& n) {
      return n.value("id", "") == "cpl-seek" && hasState(n, "enabled") &&
             n.value("value", -1.0) >= from;
    };
  };
  ASSERT_FALSE(waitFor(d, seekAt(0), "the player's position").is_null());
  ASSERT_TRUE(tabTo(panel, "cpl-seek", 40)) << "Tab never reached the position";
  ASSERT_NO_FATAL_FAILURE(listenFocus(
      d, "object:property-change:accessible-value,object:property-change:accessible-description"));
  before();
  json first = waitFor(d, seekAt(0), "the position");
  ASSERT_FALSE(first.is_null());
  const double at = first.value("value", 0.0);
  ASSERT_FALSE(waitFor(d, seekAt(at + 3), "the position three seconds on").is_null());
  auto ofSlider = [&](size_t from) {
    std::vector<json> out;
    std::vector<json> ev = events();
    for (size_t i = from; i < ev.size(); ++i)
      if (text(ev[i], "id") == "cpl-seek") out.push_back(ev[i]);
    return out;
  };
  EXPECT_THAT(ofSlider(mark_), ::testing::IsEmpty()) << "told while it played";
  shot("position-playing");

  // A seek by the person: Right, the value told.
  const size_t seek = events().size();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Right"}));
  bool told = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !told && std::chrono::steady_clock::now() < giveUp;) {
    for (const json& e : ofSlider(seek))
      told = told || text(e, "type") == "object:property-change:accessible-value";
    if (!told) std::this_thread::sleep_for(50ms);  // polling, not a bound
  }
  EXPECT_TRUE(told) << "the seek by Right was not told\n" << json(events()).dump(1);
  ASSERT_NO_FATAL_FAILURE(quit(d));
  heard_->Stop();
}

// A search that finds a podcast and no station is told as the screen shows
// it: the podcast found, once its answer is in, and never that nothing or
// no station was found (the counts of the stations found on the way, as
// the text is typed, may be said).
TEST_F(PodcastRoad, ASearchFindingOnlyAPodcastSaysThePodcast) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d, "object:state-changed:showing"));
  before();
  ASSERT_NO_FATAL_FAILURE(search(d, "tone talk"));
  ASSERT_FALSE(waitFor(
                   d, [](const json& n) { return n.value("id", "").starts_with("pod:"); },
                   "the podcast's row")
                   .is_null());
  // The search found no station: its results hold no station's row.
  EXPECT_EQ(FindIn(tree(d), [](const json& n) { return n.value("id", "").starts_with("row:"); }),
            nullptr);
  EXPECT_EQ(said([](const std::string& t) { return t.find("podcast") != std::string::npos; },
                 "the podcast found"),
            "1 podcast");
  shot("podcasts-search-only-podcasts");
  for (const json& e : events()) {
    if (text(e, "role") != "notification") continue;
    const std::string name = text(e, "name");
    EXPECT_NE(name, "No stations found");
    EXPECT_FALSE(name.starts_with("Nothing found")) << name;
  }
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A search with a podcast category asks the directory within that category
// ("cat" of the request); without one it asks all categories.
TEST_F(PodcastRoad, ASearchUnderAPodcastCategorySendsTheCategory) {
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ASSERT_NO_FATAL_FAILURE(search(d, "tone"));
  // The answer is shown: no plain search is still on its way.
  waitText(d, "Tone Talk");
  for (const fake::Exchange& x : svc_->Requests("podcasts.search")) {
    EXPECT_THAT(x.request.query, ::testing::Not(::testing::HasSubstr("cat=10")));
  }
  const size_t plain = svc_->Requests("podcasts.search").size();
  press(d, "Add filter");
  press(d, "Podcast category…", "menu item");
  press(d, "Technology");
  // Only the filter changed: the same text is asked again, within it.
  auto r = svc_->WaitForRequests("podcasts.search", plain + 1, kLimit);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  const std::vector<fake::Exchange> all = svc_->Requests("podcasts.search");
  const fake::Exchange& asked = all.back();
  EXPECT_THAT(asked.request.query, ::testing::HasSubstr("cat=10"));
  EXPECT_THAT(asked.request.query, ::testing::HasSubstr("q=tone"));
  EXPECT_EQ(asked.status, 200);
  shot("podcasts-category-search");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Signed in where the account offers account sync and podcast sync, a
// follow made in the search reaches the service's sync endpoint.
TEST_F(PodcastRoad, AFollowReachesTheAccountsSyncEndpoint) {
  accountSync_ = true;
  Device d{.name = "A"};
  ASSERT_NO_FATAL_FAILURE(start(d));
  signIn(d, "follows@example.com");
  const std::string key = svc_->Podcasts().ShowKey("guid");
  ASSERT_NO_FATAL_FAILURE(search(d, "tone"));
  // The show's page from its hit, and its follow button.
  press(d, "Tone Talk, Sonavel Test");
  const size_t before = svc_->Requests("sync.push").size();
  press(d, "Subscribe");
  waitNamed(d, "Subscribed");
  // Pushes come as the engine runs; the one that carries the follow names
  // the show.
  bool carried = false;
  for (size_t n = before + 1; !carried && n < before + 20; ++n) {
    auto r = svc_->WaitForRequests("sync.push", n, kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    for (const fake::Exchange& x : svc_->Requests("sync.push")) {
      carried = carried || x.request.body.find(key) != std::string::npos;
    }
  }
  EXPECT_TRUE(carried) << "no push carried the follow of " << key;
  shot("podcasts-followed-signed-in");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// Signed in, the panel shown again asks the service for the personal
// Discover feed. Where the account keeps podcast state in step the service
// knows the follows itself and the request carries no listening hints;
// where it does not, the hints name the followed show.
TEST_F(PodcastRoad, TheDiscoverRequestCarriesHintsOnlyWithoutPodcastSync) {
  for (bool podcastSync : {true, false}) {
    SCOPED_TRACE(podcastSync ? "podcast sync" : "no podcast sync");
    accountSync_ = true;
    fake::Features f = svc_->Accounts().GetFeatures();
    f.podcastSync = podcastSync;
    svc_->Accounts().SetFeatures(f);
    const size_t asked = svc_->Requests("discover.feed").size();
    Device d{.name = podcastSync ? "A" : "B"};
    ASSERT_NO_FATAL_FAILURE(follow(d));
    ASSERT_NO_FATAL_FAILURE(start(d));
    signIn(d, std::string(podcastSync ? "synced" : "unsynced") + "@example.com");
    // A later start shows the running panel, which opens the feed's pass.
    ASSERT_NO_FATAL_FAILURE(handOver(d, ""));
    auto r = svc_->WaitForRequests("discover.feed", asked + 1, kLimit);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    const std::vector<fake::Exchange> all = svc_->Requests("discover.feed");
    json body = json::parse(all.back().request.body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << all.back().request.body;
    EXPECT_TRUE(body.value("personalize", false)) << body.dump();
    if (podcastSync) {
      EXPECT_FALSE(body.contains("hints")) << body.dump();
    } else {
      ASSERT_TRUE(body.contains("hints")) << body.dump();
      EXPECT_EQ(body["hints"].value("follows", json::array()), json::array({showKey_}))
          << body.dump();
    }
    ASSERT_NO_FATAL_FAILURE(quit(d));
  }
}

// Two hundred followed shows whose covers the service refuses with 400,
// which holds a show's cover back for a day. Every tile of the My tab's
// Subscriptions shelf is there, but the shelf asks for the covers of the
// tiles near its view only, so the cover cache keeps each answer: while the
// pointer moves over the shelf and while the wheel scrolls it to its end
// (where the last show's cover is asked for), no cover is asked for twice.
// Asking for all two hundred each frame, more than the cache keeps, evicted
// what the next frame asked for and sent every evicted cover again.
TEST_F(PodcastRoad, ALongSubscriptionShelfAsksForEachCoverOnce) {
  Device d{.name = "subs"};
  ASSERT_NO_FATAL_FAILURE(followMany(d, 200));
  ASSERT_THAT(svc_->Fail("podcasts.artwork", fake::Fault::Status(400), 100'000),
              ::sonavel::testing::IsOk());
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  // The usage question answered, the panel has its Discover and My tabs.
  ASSERT_NO_FATAL_FAILURE(press(d, "No, thanks"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "tab:fav"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:pod"));
  // The shelf's tiles in their order, the Find tile last.
  const json row = waitFor(
      d,
      [](const json& n) {
        for (const json& c : n.value("children", json::array())) {
          if (c.value("id", "") == "subt:find") return true;
        }
        return false;
      },
      "the Subscriptions shelf");
  ASSERT_FALSE(row.is_null());
  std::vector<std::string> tiles;
  for (const json& c : row["children"]) {
    const std::string id = c.value("id", "");
    if (id.starts_with("subt:") && id != "subt:find") tiles.push_back(id.substr(5));
  }
  ASSERT_EQ(tiles.size(), 200u);
  waitCover(tiles.front());
  const json first = waitFor(
      d,
      [&](const json& n) {
        return n.value("id", "") == "subt:" + tiles.front() && n.contains("extents");
      },
      "the first tile");
  ASSERT_FALSE(first.is_null());
  const json& e = first["extents"];
  const int x = e.value("x", 0) + e.value("width", 0) / 2, y = e.value("y", 0) + 30;
  // Frames over the shelf: the pointer goes to and fro between two tiles.
  auto toAndFro = [&] {
    for (int i = 0; i < 10; ++i) {
      auto r = xdo({"mousemove", std::to_string(x + (i % 2) * 84), std::to_string(y)});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
  };
  ASSERT_NO_FATAL_FAILURE(toAndFro());
  // The wheel scrolls the strip sideways to its end.
  auto wheel = xdo({"mousemove", std::to_string(x), std::to_string(y), "click", "--repeat", "600",
                    "--delay", "5", "7"});
  ASSERT_TRUE(wheel.has_value()) << wheel.error().Text();
  waitCover(tiles.back());
  shot("podcasts-subscriptions-end");
  ASSERT_NO_FATAL_FAILURE(toAndFro());
  waitNamed(d, "Find a podcast");
  const std::map<std::string, int> asked = coversAsked();
  std::vector<std::string> again;
  for (const auto& [key, n] : asked) {
    if (n > 1) again.push_back(fmt::format("{} ({} times)", key, n));
  }
  EXPECT_TRUE(again.empty()) << again.size() << " of " << asked.size()
                             << " covers were asked for more than once, such as " << again.front();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup
