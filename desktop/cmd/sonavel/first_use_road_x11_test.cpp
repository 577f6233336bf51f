// The whole program's first start in a new home, as a person meets it, in
// English and in Russian: GStreamer has no registry cache yet (its first
// scan is part of the system check), the start page shows its consent card
// and footer, a search that finds nothing shows its card, and Escape with
// nothing to clear leaves the panel open. Screenshots go to
// $SONAVEL_TEST_SHOTS when it names a folder.

#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/cmd/sonavel/atspi_road.h"

namespace sonavel::startup {
namespace {

using namespace road;

struct Language {
  std::string name;  // the screenshots' prefix
  std::vector<std::pair<std::string, std::string>> env;
  std::string sysTitle, consentTitle, nothingFound, openFeed, notAllowed;
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
};

const Language kEnglish{"en",
                        {},
                        "For everything to work, install:",
                        "Share usage",
                        "Nothing found for \u201czzqqxv\u201d",
                        "Open podcast feed",
                        "This feed is on this computer or your local network, where podcasts are "
                        "not opened. Paste the feed's public address instead."};
const Language kRussian{"ru",
                        {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                        "Чтобы всё работало, установите:",
                        "Передавать данные об использовании",
                        "Ничего не найдено по \u00abzzqqxv\u00bb",
                        "Открыть ленту подкаста",
                        "Эта лента находится на этом компьютере или в вашей локальной сети, а "
                        "оттуда подкасты не открываются. Вставьте общедоступный адрес ленты."};

class FirstUseRoad : public AtspiRoad, public ::testing::WithParamInterface<Language> {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }

  // Whether this machine's GStreamer decodes AAC at all, asked of the
  // program's own check in a home of its own (so the test's home stays new).
  bool machineDecodesAAC() {
    ::sonavel::testing::TempDir home;
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {SONAVEL_PROGRAM, "--system-check"},
         .env = {{"HOME", home.Path().string()},
                 {"XDG_CACHE_HOME", (home.Path() / "cache").string()}}},
        kLimit);
    return r && r->exitCode == 0 && r->out.find("\"status\":0") != std::string::npos;
  }

  void waitStdout(Device& d, const std::string& line) {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (d.prog->Stdout().find(line) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling, not a bound
    }
    ADD_FAILURE() << "the program never said \"" << line << "\": " << d.prog->Stderr();
  }

  void shotAs(const std::string& what) { shot(GetParam().name + "-" + what); }

  // Types `text` into the panel's search field, clicked first.
  void search(Device& d, const std::string& text) {
    ASSERT_NO_FATAL_FAILURE(clickOn(d, "q"));
    auto r = xdo({"type", "--clearmodifiers", text});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    json typed = waitFor(
        d, [&](const json& n) { return n.value("id", "") == "q" && n.value("text", "") == text; },
        "the search text " + text);
    ASSERT_FALSE(typed.is_null());
  }
};

TEST_P(FirstUseRoad, ANewHomeMeetsNoFalseWarningAndEscapeKeepsThePanel) {
  if (!machineDecodesAAC()) GTEST_SKIP() << "this machine's GStreamer decodes no AAC";
  const Language& lang = GetParam();
  Device d{.name = "first-" + lang.name};
  ASSERT_FALSE(std::filesystem::exists(d.home.Path() / "cache" / "gstreamer-1.0"))
      << "the home is new: GStreamer has no registry cache in it";
  ASSERT_NO_FATAL_FAILURE(start(d));
  waitNamed(d, lang.consentTitle);
  // The check has put its findings into the model.
  waitStdout(d, "system checked");
  // Escape with nothing to clear does nothing: the panel stays and the keys
  // after it still reach its search field (each key is taken in order, so
  // the typed text also shows a frame drawn after the findings came).
  keys(Win{&d, "Sonavel"}, {"Escape"});
  ASSERT_NO_FATAL_FAILURE(search(d, "zzqqxv"));
  EXPECT_EQ(FindIn(tree(d), [&](const json& n) { return named(n, lang.sysTitle); }), nullptr)
      << "a decoder that is installed is not reported missing";
  waitNamed(d, lang.nothingFound);
  shotAs("search-no-hits");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A feed on a loopback address is refused before any request: the page
// says that the address is not allowed, not that the network is down.
TEST_P(FirstUseRoad, ALoopbackFeedIsRefusedForItsAddress) {
  const Language& lang = GetParam();
  Device d{.name = "feed-" + lang.name};
  ASSERT_NO_FATAL_FAILURE(start(d));
  waitNamed(d, lang.consentTitle);
  const std::string feed =
      "http://127.0.0.1:" + std::to_string(::sonavel::testing::FreePort()) + "/feed.xml";
  ASSERT_NO_FATAL_FAILURE(search(d, feed));
  ASSERT_NO_FATAL_FAILURE(press(d, lang.openFeed));
  json refused = waitNamed(d, lang.notAllowed);
  EXPECT_FALSE(refused.is_null());
  // The page has slid in when its text stands centred in the panel.
  json panel = waitFor(
      d,
      [](const json& n) {
        return n.value("role", "") == "frame" && named(n, "Sonavel") && n.contains("extents");
      },
      "the panel");
  const int mid =
      panel.is_null() ? 0 : panel["extents"].value("x", 0) + panel["extents"].value("width", 0) / 2;
  waitFor(
      d,
      [&](const json& n) {
        if (!named(n, lang.notAllowed) || !n.contains("extents")) return false;
        const json& e = n["extents"];
        const int centre = e.value("x", 0) + e.value("width", 0) / 2;
        return centre > mid - 4 && centre < mid + 4;
      },
      "the refused page in place");
  shotAs("podcast-refused");
  EXPECT_EQ(FindIn(tree(d),
                   [](const json& n) {
                     return n.value("name", "").find("No network") != std::string::npos ||
                            n.value("name", "").find("Нет сети") != std::string::npos;
                   }),
            nullptr);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

TEST_P(FirstUseRoad, TheStartPageOfANewHome) {
  const Language& lang = GetParam();
  Device d{.name = "start-" + lang.name};
  ASSERT_NO_FATAL_FAILURE(start(d));
  waitNamed(d, lang.consentTitle);
  waitStdout(d, "system checked");
  shotAs("first-start");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Languages, FirstUseRoad, ::testing::Values(kEnglish, kRussian),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sonavel::startup
