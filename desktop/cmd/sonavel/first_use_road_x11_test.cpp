// The whole program's first start in a new home, as a person meets it, in
// English and in Russian: GStreamer has no registry cache yet (its first
// scan is part of the system check), the start page shows its consent card
// and footer, a search that finds nothing shows its card, and Escape with
// nothing to clear leaves the panel open. Screenshots go to
// $SONAVEL_TEST_SHOTS when it names a folder.

#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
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
  // The consent card's other texts: its body, its two answers, its link.
  std::string consentText, consentYes, consentNo, privacy;
  // Which processor the load takes, counted from the last one, so that the
  // two languages, run at the same time, each load a processor of their own.
  int fromLast = 0;
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
};

const Language kEnglish{"en",
                        {},
                        "For everything to work, install:",
                        "Share usage",
                        "Nothing found for \u201czzqqxv\u201d",
                        "Open podcast feed",
                        "This feed is on this computer or your local network, where podcasts are "
                        "not opened. Paste the feed's public address instead.",
                        "Sonavel sends Amplitude, an analytics service in the EU, the stations, "
                        "genres, and tracks you play, and your search text. This can show "
                        "religious or political views. Amplitude stores your IP address and finds "
                        "your country and city. While you are signed in, the data links to your "
                        "account. It keeps the data one year. You can turn this off at any time in "
                        "Settings. Sonavel never sends your own stations, stream addresses, file "
                        "names, or local music.",
                        "Share usage",
                        "No, thanks",
                        "Privacy policy"};
const Language kRussian{"ru",
                        {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                        "Чтобы всё работало, установите:",
                        "Передавать данные об использовании",
                        "Ничего не найдено по \u00abzzqqxv\u00bb",
                        "Открыть ленту подкаста",
                        "Эта лента находится на этом компьютере или в вашей локальной сети, а "
                        "оттуда подкасты не открываются. Вставьте общедоступный адрес ленты.",
                        "Sonavel передаёт в Amplitude, сервис аналитики в ЕС, станции, жанры и "
                        "треки, которые вы слушаете, и текст вашего поиска. Это может показывать "
                        "религиозные или политические взгляды. Amplitude хранит ваш IP-адрес и "
                        "определяет страну и город. Пока вы вошли, данные связаны с аккаунтом. "
                        "Данные хранятся один год. Вы можете отключить передачу в любой момент в "
                        "Настройках. Sonavel не передаёт ваши станции, адреса потоков, имена "
                        "файлов и локальную музыку.",
                        "Передавать данные",
                        "Нет, спасибо",
                        "Политика конфиденциальности",
                        1};

class FirstUseRoad : public AtspiRoad, public ::testing::WithParamInterface<Language> {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    if (!slowScanner_.empty()) {
      env.emplace_back("GST_PLUGIN_SCANNER_1_0", slowScanner_.string());
      env.emplace_back("GST_PLUGIN_SCANNER", slowScanner_.string());
    }
    return env;
  }

  // GStreamer's plugin scanner, which a start in a new home runs to build
  // its registry, made slow for the program alone: it waits a second before
  // it scans, so the first scan outlasts the decoder check's own limit
  // (500 ms) on any machine, as it does on a busy one.
  void slowScan() {
    auto dir = ::sonavel::testing::RunProgram(
        {.argv = {"pkg-config", "--variable=pluginscannerdir", "gstreamer-1.0"}}, kLimit);
    std::string scanner;
    if (dir && dir->exitCode == 0) {
      scanner = dir->out.substr(0, dir->out.find('\n')) + "/gst-plugin-scanner";
    }
    ASSERT_TRUE(std::filesystem::exists(scanner))
        << "GStreamer's plugin scanner is not where pkg-config says: " << scanner;
    slowScanner_ = scannerDir_.Path() / "gst-plugin-scanner";
    { std::ofstream(slowScanner_) << "#!/bin/sh\nsleep 1\nexec '" << scanner << "' \"$@\"\n"; }
    std::filesystem::permissions(slowScanner_, std::filesystem::perms::owner_all);
  }
  ::sonavel::testing::TempDir scannerDir_;
  std::filesystem::path slowScanner_;

  void waitStdout(Device& d, const std::string& line) {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (d.prog->Stdout().find(line) != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling, not a bound
    }
    ADD_FAILURE() << "the program never said \"" << line << "\": " << d.prog->Stderr();
  }

  // Waits until GStreamer's registry cache is in the program's new home
  // (written under a temporary name, then renamed), or the check is over
  // without one.
  void waitScanned(Device& d) {
    const std::filesystem::path dir = d.home.Path() / "cache" / "gstreamer-1.0";
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("registry.") && name.ends_with(".bin")) return;
      }
      if (d.prog->Stdout().find("system checked") != std::string::npos) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling, not a bound
    }
    FAIL() << "GStreamer wrote no registry cache into " << dir
           << " and the check never ended: " << d.prog->Stderr();
  }

  void shotAs(const std::string& what) { shot(GetParam().name + "-" + what); }

  // A loaded machine, made for the program alone: the program (and every
  // child it starts) is held to one processor, where two busy loops take
  // two thirds of its time, so GStreamer's first registry scan in a new
  // home takes seconds, as it does on a busy machine. Ended by unload().
  void load() {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> last;  // the processors this test may use, the last first
    for (int c = CPU_SETSIZE - 1; c >= 0; --c)
      if (CPU_ISSET(c, &set)) last.push_back(c);
    ASSERT_FALSE(last.empty());
    cpu_ = last[std::min<size_t>(GetParam().fromLast, last.size() - 1)];
    for (int i = 0; i < 2; ++i) {
      auto loop = ::sonavel::testing::ChildPeer::Start(
          {.argv = {"taskset", "-c", std::to_string(cpu_), "sh", "-c", "while :; do :; done"}});
      ASSERT_TRUE(loop.has_value()) << loop.error().Text();
      loops_.push_back(std::move(*loop));
    }
  }
  void unload() { loops_.clear(); }
  void wrap(::sonavel::testing::Command& cmd) override {
    if (cpu_ >= 0) cmd.argv.insert(cmd.argv.begin(), {"taskset", "-c", std::to_string(cpu_)});
  }

  int cpu_ = -1;
  std::vector<::sonavel::testing::ChildPeer> loops_;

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
  const Language& lang = GetParam();
  Device d{.name = "first-" + lang.name};
  ASSERT_FALSE(std::filesystem::exists(d.home.Path() / "cache" / "gstreamer-1.0"))
      << "the home is new: GStreamer has no registry cache in it";
  // The start and its check on a busy machine: the scan is slow, and only
  // the decoder's own answer may count.
  ASSERT_NO_FATAL_FAILURE(slowScan());
  ASSERT_NO_FATAL_FAILURE(load());
  ASSERT_NO_FATAL_FAILURE(start(d));
  // The load lasts as long as the scan: GStreamer writes its registry cache
  // once the scan is over, and only then does the decoder's own check begin,
  // under its limit, on a processor the test no longer keeps busy.
  ASSERT_NO_FATAL_FAILURE(waitScanned(d));
  unload();
  waitNamed(d, lang.consentTitle);
  // The check has put its findings into the model.
  waitStdout(d, "system checked");
  // Escape with nothing to clear does nothing: the panel stays and the keys
  // after it still reach its search field.
  keys(Win{&d, "Sonavel"}, {"Escape"});
  ASSERT_NO_FATAL_FAILURE(search(d, "zzqqxv"));
  waitNamed(d, lang.nothingFound);
  shotAs("search-no-hits");
  // Escape now clears the search: the start page again, drawn after the
  // findings came, and the place where the system check's card would stand
  // (a search page shows none).
  keys(Win{&d, "Sonavel"}, {"Escape"});
  json home = waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "application" &&
               FindIn(n,
                      [](const json& m) {
                        return m.value("id", "") == "q" && m.value("text", "").empty();
                      }) != nullptr &&
               FindIn(n, [&](const json& m) { return named(m, lang.consentTitle); }) != nullptr;
      },
      "the start page again, its search cleared");
  ASSERT_FALSE(home.is_null());
  // The card, by its title or by its own controls ("Later", "Check
  // again"): a decoder check that only ran out of time shows it as well,
  // as a component not checked.
  const json* card = FindIn(home, [&](const json& n) {
    const std::string id = n.value("id", "");
    return named(n, lang.sysTitle) || id == "syscard" || id == "syslater" ||
           id.starts_with("sysagain");
  });
  EXPECT_EQ(card, nullptr) << "the system check's card shows: a decoder that is installed is "
                              "reported missing or not checked\n"
                           << (card ? card->dump() : "");
  shotAs("start-after-check");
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

// The start page of a new home shows the consent card whole: its title,
// its full text, both answers and the privacy link, each laid out inside the
// panel.
TEST_P(FirstUseRoad, TheStartPageOfANewHome) {
  const Language& lang = GetParam();
  Device d{.name = "start-" + lang.name};
  ASSERT_NO_FATAL_FAILURE(start(d));
  waitNamed(d, lang.consentTitle);
  waitStdout(d, "system checked");
  struct Part {
    std::string what, id, role, name;
  };
  // The card's texts are its own children ("consent/…"); its controls have
  // keys of their own.
  const std::vector<Part> parts = {
      {"the title", "consent/", "label", lang.consentTitle},
      {"the text", "consent/", "label", lang.consentText},
      {"the yes", "consentyes", "push button", lang.consentYes},
      {"the no", "consentno", "push button", lang.consentNo},
      {"the privacy link", "consentprivacy", "link", lang.privacy},
  };
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
  };
  auto box = [](const json& n) {
    const json& e = n["extents"];
    return Box{e.value("x", 0), e.value("y", 0), e.value("width", 0), e.value("height", 0)};
  };
  auto inside = [](const Box& in, const Box& out) {
    return in.w > 0 && in.h > 0 && in.x >= out.x && in.y >= out.y && in.x + in.w <= out.x + out.w &&
           in.y + in.h <= out.y + out.h;
  };
  // Every part named in full (a text cut short is not) and laid out
  // inside the panel; what is amiss.
  auto amiss = [&](const json& frame) {
    if (!frame.contains("extents")) return std::string("the panel has no place");
    for (const Part& p : parts) {
      const json* el = FindIn(frame, [&](const json& n) {
        return named(n, p.name) && n.contains("extents") && n.value("role", "") == p.role &&
               n.value("id", "").starts_with(p.id);
      });
      if (el == nullptr) return "no " + p.what + " \"" + p.name + "\"";
      if (!inside(box(*el), box(frame))) return p.what + " outside the panel";
    }
    return std::string();
  };
  std::string last;
  json frame = waitFor(
      d,
      [&](const json& n) {
        if (n.value("role", "") != "frame" || !named(n, "Sonavel")) return false;
        last = amiss(n);
        return last.empty();
      },
      "the whole consent card in the panel", [&](const json&) { return last; });
  EXPECT_FALSE(frame.is_null());
  shotAs("first-start");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Languages, FirstUseRoad, ::testing::Values(kEnglish, kRussian),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sonavel::startup
