// Pages of the whole program as a person meets them, in English and in
// Russian at text scales 1 and 2: a station added from a search's
// "Nothing found" page shows in the My tab instead of the same page again;
// an own station's large player offers no Details page, which would be
// empty; "Check for Updates…" shows the check running and then its result;
// the large player's tooltip lies beside the pointer, not over the player.
// Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "atspi_road.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "tone_station.h"

namespace sonavel::startup::road {
namespace {

struct Look {
  std::string name;  // the screenshots' prefix
  std::vector<std::pair<std::string, std::string>> env;
  std::string nothingFound, checking, couldNotCheck, closePlayer, pause;
  friend void PrintTo(const Look& l, std::ostream* os) { *os << l.name; }
};

const std::vector<std::pair<std::string, std::string>> kRu = {{"LANG", "ru_RU.UTF-8"},
                                                              {"LANGUAGE", "ru"}};

std::vector<std::pair<std::string, std::string>> scaled(
    std::vector<std::pair<std::string, std::string>> env, const char* scale) {
  env.emplace_back("SONAVEL_SCALE", scale);
  return env;
}

const Look kEn{"en1",
               scaled({}, "1"),
               "Nothing found for",
               "Checking for updates…",
               "Could not check for updates.",
               "Close the player (Ctrl+L)",
               "Pause"};
const Look kEn2{"en2",           scaled({}, "2"), kEn.nothingFound, kEn.checking, kEn.couldNotCheck,
                kEn.closePlayer, kEn.pause};
const Look kRu1{"ru1",
                scaled(kRu, "1"),
                "Ничего не найдено по",
                "Проверка обновлений…",
                "Не удалось проверить обновления.",
                "Закрыть плеер (Ctrl+L)",
                "Пауза"};
const Look kRu2{"ru2",         scaled(kRu, "2"),   kRu1.nothingFound,
                kRu1.checking, kRu1.couldNotCheck, kRu1.closePlayer,
                kRu1.pause};

// A loopback HTTP origin that takes every connection and answers none
// until Release, which closes them: a check asked of it runs until then and
// fails.
class HeldOrigin {
 public:
  HeldOrigin() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    accepting_ = std::thread([this] {
      for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
        std::scoped_lock lock(mu_);
        if (released_) {
          ::close(c);
        } else {
          held_.push_back(c);
        }
      }
    });
  }
  ~HeldOrigin() {
    Release();
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    if (accepting_.joinable()) accepting_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return port_ != 0; }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    for (int c : held_) ::close(c);
    held_.clear();
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread accepting_;
  std::mutex mu_;
  bool released_ = false;  // guarded by mu_
  std::vector<int> held_;  // guarded by mu_
};

class PagesRoad : public AtspiRoad, public ::testing::WithParamInterface<Look> {
 protected:
  void SetUp() override {
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    // A screen the panel fits on whole at text scale 2, its menus too.
    x_.reset();
    auto x = framework::testkit::Xvfb::Start({.width = 1920, .height = 1440});
    if (!x) GTEST_SKIP() << "no X server: " << x.error().Text();
    x_.emplace(std::move(*x));
  }
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    if (!origin_.empty()) env = {{"SONAVEL_TEST_SERVICE_ORIGIN", origin_}};
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }
  std::string origin_;  // the service's origin; empty: one that refuses
  void shotAs(const std::string& what) { shot(GetParam().name + "-" + what); }
  static bool hasID(const json& n, const std::string& id) { return n.value("id", "") == id; }
  // A text holding `part` on the screen (not the notice that says it to a
  // screen reader, which takes no room).
  static bool shows(const json& n, const std::string& part) {
    auto e = n.find("extents");
    return n.value("name", "").find(part) != std::string::npos && e != n.end() &&
           e->value("width", 0) > 0 && e->value("height", 0) > 0;
  }
};

// A search that finds nothing, then "Add by URL" on its page and a save:
// the search ends and the My tab shows the new station's row.
TEST_P(PagesRoad, AStationAddedFromNothingFoundShowsInTheMyTab) {
  const Look& look = GetParam();
  Device d{.name = "added-" + look.name};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  const Win panel{&d, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "q"));
  // Typed once the field has the keyboard, and read back from it.
  ASSERT_FALSE(waitFor(
                   d, [](const json& n) { return hasID(n, "q") && hasState(n, "focused"); },
                   "the search field with the focus")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(type(panel, "zqxwv"));
  ASSERT_FALSE(waitFor(
                   d, [](const json& n) { return hasID(n, "q") && n.value("text", "") == "zqxwv"; },
                   "the search text")
                   .is_null());
  ASSERT_FALSE(waitText(d, look.nothingFound).is_null());
  shotAs("nothing-found");
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "addbyurl"));
  ASSERT_FALSE(waitFor(
                   d, [](const json& n) { return hasID(n, "addurl") && hasState(n, "focused"); },
                   "the form's address field with the focus")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(type(panel, refusedOrigin() + "/own.mp3"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "addname"));
  ASSERT_NO_FATAL_FAILURE(type(panel, "Own Corner"));
  // The check cannot reach the address: saved without it.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "addunchecked"));
  json row = waitFor(
      d,
      [](const json& n) {
        return n.value("id", "").starts_with("row:cs_") &&
               n.value("name", "").starts_with("Own Corner") && n.contains("extents");
      },
      "the new station's row",
      [&](const json& t) {
        const json* q = FindIn(t, [&](const json& n) { return shows(n, look.nothingFound); });
        return q ? "\"" + q->value("name", "") + "\" still shown" : std::string("no row");
      });
  shotAs("added-from-nothing-found");
  ASSERT_FALSE(row.is_null());
  EXPECT_EQ(FindIn(tree(d), [&](const json& n) { return shows(n, look.nothingFound); }), nullptr)
      << "the \"Nothing found\" page over the new station";
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// An own station plays alone (no tagline, no other recent station): its
// large player has no page dots to a Details page that would be empty.
// The pointer resting on the player's cover shows "Close the player"
// beside it, not over the player's middle.
TEST_P(PagesRoad, AnOwnStationsLargePlayerOffersNoEmptyDetailsPage) {
  const Look& look = GetParam();
  ASSERT_NO_FATAL_FAILURE(startStreamPeers());
  Device d{.name = "own-" + look.name};
  // A person past the welcome and the question about usage data: the
  // player expands only outside the welcome.
  const std::string id = seedToneStation(d.config(), icecast_->Url("/tone.mp3"),
                                         {{"welcomeSeen", "true"}, {"consentAsked", "true"}});
  ASSERT_FALSE(id.empty());
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ASSERT_NO_FATAL_FAILURE(handOver(d, "sonavel://station/" + id));
  // Ctrl+L opens the large player once the station plays.
  ASSERT_FALSE(waitFor(
                   d,
                   [&](const json& n) {
                     return named(n, look.pause) && n.value("role", "") == "push button";
                   },
                   "the player's Pause button")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(keys(Win{&d, "Sonavel"}, {"ctrl+l"}));
  json cover = waitFor(
      d, [&](const json& n) { return hasID(n, "hcover") && named(n, look.closePlayer); },
      "the large player");
  ASSERT_FALSE(cover.is_null());
  shotAs("own-station-player");
  EXPECT_EQ(FindIn(tree(d), [](const json& n) { return hasID(n, "pgdot1"); }), nullptr)
      << "a Details page offered for the own station";
  // The pointer rests near the top of the cover.
  const json& e = cover["extents"];
  const int x = e.value("x", 0) + e.value("width", 0) / 3, y = e.value("y", 0) + 40;
  auto moved = xdo({"mousemove", std::to_string(x), std::to_string(y)});
  ASSERT_TRUE(moved.has_value()) << moved.error().Text();
  json tip = waitFor(
      d, [&](const json& n) { return n.value("role", "") == "tool tip" && n.contains("extents"); },
      "the cover's tooltip");
  shotAs("own-station-tooltip");
  if (!tip.is_null()) {
    const json& te = tip["extents"];
    const int top = te.value("y", 0), bottom = top + te.value("height", 0);
    EXPECT_LE(top, y + 2) << "the tooltip lies below the pointer";
    EXPECT_GE(bottom, y - 2) << "the tooltip lies above the pointer";
  }
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// About's "Check for Updates…" with a version service that takes the
// question and answers only when the test lets it go (by closing): the
// check is seen running, then its failure.
TEST_P(PagesRoad, CheckForUpdatesShowsTheCheckAndThenItsResult) {
  const Look& look = GetParam();
  HeldOrigin service;
  ASSERT_TRUE(service.Ok());
  origin_ = service.Origin();
  Device d{.name = "update-" + look.name};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opts", "3"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opt:about"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "aboutcheck"));
  ASSERT_FALSE(waitText(d, look.checking).is_null());
  shotAs("update-checking");
  service.Release();
  ASSERT_FALSE(waitText(d, look.couldNotCheck).is_null());
  shotAs("update-result");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Looks, PagesRoad, ::testing::Values(kEn, kEn2, kRu1, kRu2),
                         [](const ::testing::TestParamInfo<Look>& i) { return i.param.name; });

}  // namespace
}  // namespace sonavel::startup::road
