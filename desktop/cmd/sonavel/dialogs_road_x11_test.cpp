// What the whole program's own questions to the desktop show a person, in
// English and in Russian: each file chooser of the settings window (the
// Plugins page's "Add Plugin…" and "Install UI Package…", the Advanced
// page's "Export settings…" and "Import settings…") is a real zenity window
// titled in the program's language, not "zenity"; and About's link, where
// no browser opens it (BROWSER names a program that fails, and the real
// xdg-open finds no other), says so and offers its address for the
// clipboard. Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "atspi_road.h"
#include "shell/core/fault.h"

namespace sonavel::startup::road {
namespace {

using namespace std::chrono_literals;

struct Language {
  std::string name;
  std::vector<std::pair<std::string, std::string>> env;
  std::string locale;  // a locale of the C library the desktop has; empty: C.UTF-8
  std::string tag;     // the program's language tag for the About links
  std::string settings, plugins;
  // The buttons and the titles of the choosers they open.
  std::vector<std::pair<std::string, std::string>> choosers;
  std::string licenses, notOpened, copy;
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
};

const Language kEnglish{"en",
                        {},
                        "",
                        "en",
                        "Settings",
                        "Plugins",
                        {{"Add Plugin…", "Add Plugin"},
                         {"Install UI Package…", "Install UI Package"},
                         {"Export settings…", "Export settings"},
                         {"Import settings…", "Import settings"}},
                        "Licenses",
                        "The link did not open",
                        "Copy address"};
const Language kRussian{"ru",
                        {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                        "ru_RU",
                        "ru",
                        "Настройки",
                        "Плагины",
                        {{"Добавить плагин…", "Добавить плагин"},
                         {"Установить UI-пакет…", "Установить UI-пакет"},
                         {"Экспортировать настройки…", "Экспортировать настройки"},
                         {"Импортировать настройки…", "Импортировать настройки"}},
                        "Лицензии",
                        "Ссылка не открылась",
                        "Скопировать адрес"};

class DialogsRoad : public AtspiRoad, public ::testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    // A Russian desktop has its locale, so that zenity's own buttons speak
    // it too; the test's own copy serves when this machine has none.
    if (const std::string& l = GetParam().locale; !l.empty()) makeLocale(l, locales_.Path());
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    env.push_back({"BROWSER", "false"});
    for (const auto& e : GetParam().env) env.push_back(e);
    if (!GetParam().locale.empty()) env.emplace_back("LOCPATH", locales_.Path().string());
    return env;
  }

  // Presses `button` and reads the title of the zenity window it opens,
  // which Escape then closes; empty when none opened.
  std::string chooserTitle(Device& d, const std::string& button) {
    press(d, button);
    if (HasFailure()) return "";
    auto chooser = ::sonavel::testing::XdoSearch(
        x_->Display(), {"--sync", "--onlyvisible", "--class", "zenity"}, kLimit);
    if (!chooser || chooser->empty()) {
      ADD_FAILURE() << "no chooser from " << button << "\n" << d.prog->Stderr();
      return "";
    }
    auto title = xdo({"getwindowname", chooser->front()});
    EXPECT_TRUE(title.has_value()) << title.error().Text();
    shot(GetParam().name + "-chooser-" + std::to_string(shots_++));
    // Closed, the chooser answers nothing, and the next button is free.
    auto esc =
        xdo({"windowfocus", "--sync", chooser->front(), "key", "--clearmodifiers", "Escape"});
    EXPECT_TRUE(esc.has_value()) << esc.error().Text();
    const std::string id = chooser->front();
    for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
         std::chrono::steady_clock::now() < giveUp;) {
      auto r = ::sonavel::testing::XdoSearch(x_->Display(), {"--onlyvisible", "--class", "zenity"});
      if (r && std::find(r->begin(), r->end(), id) == r->end()) break;
      std::this_thread::sleep_for(50ms);  // polling, not a bound
    }
    std::string t = title ? title->out : "";
    if (!t.empty() && t.back() == '\n') t.pop_back();
    return t;
  }

  ::sonavel::testing::TempDir locales_;
  int shots_ = 0;
};

// Each chooser of the settings window is titled in the program's language
// after the button that opened it.
TEST_P(DialogsRoad, EveryFileChooserOfTheSettingsIsTitledInTheProgramsLanguage) {
  if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
  const Language& lang = GetParam();
  Device d{.name = "choosers-" + lang.name};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  const Win win = openSection(d, lang.plugins, lang.settings);
  for (size_t i = 0; i < lang.choosers.size(); ++i) {
    const auto& [button, title] = lang.choosers[i];
    if (i == 2) {
      ASSERT_NO_FATAL_FAILURE(clickOn(d, "sec:advanced"));
    }
    EXPECT_EQ(chooserTitle(d, button), title) << "the chooser of " << button;
    if (HasFailure()) break;
  }
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// About's "Licenses" where no browser takes the address: a notice says the
// link did not open and shows the address; its offer puts it on the
// clipboard.
TEST_P(DialogsRoad, ALinkNoBrowserOpensOffersItsAddress) {
  if (!::sonavel::testing::RequireProgram("xdg-open")) GTEST_SKIP() << "no xdg-open";
  if (!::sonavel::testing::RequireProgram("xclip")) GTEST_SKIP() << "no xclip";
  const Language& lang = GetParam();
  const auto url = shell::aboutLinkURL("licenses", lang.tag);
  ASSERT_TRUE(url.has_value());
  Device d{.name = "link-" + lang.name};
  ASSERT_NO_FATAL_FAILURE(start(d, /*secretService=*/false));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opts", "3"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "opt:about"));
  ASSERT_NO_FATAL_FAILURE(press(d, lang.licenses, "link"));
  ASSERT_FALSE(waitText(d, lang.notOpened).is_null()) << d.prog->Stderr();
  ASSERT_FALSE(waitText(d, *url).is_null());
  shot(d.name + "-not-opened");
  ASSERT_NO_FATAL_FAILURE(press(d, lang.copy));
  waitGone(d, lang.copy);
  std::string copied;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       copied != *url && std::chrono::steady_clock::now() < giveUp;) {
    copied = clipboard();
    if (copied != *url) std::this_thread::sleep_for(50ms);  // polling, not a bound
  }
  EXPECT_EQ(copied, *url);
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogsRoad, ::testing::Values(kEnglish, kRussian),
                         [](const ::testing::TestParamInfo<Language>& i) { return i.param.name; });

}  // namespace
}  // namespace sonavel::startup::road
