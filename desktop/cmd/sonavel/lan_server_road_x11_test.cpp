// The server page of the whole program's settings window as a person sets
// up a music server from a fresh home: the name, the loopback address, a
// music folder chosen in the folder dialog, the database and a channel are
// typed and clicked one after another; every one of them stays, the server's
// file is written once the library is complete, and the server switched on
// runs. Read by a screen reader; screenshots go to
// $SONAVEL_TEST_SHOTS when it names a folder.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include "atspi_road.h"
#include "base/files/files.h"
#include "lanserver/config/config.h"
#include "testing/matchers.h"
#include "testing/peers.h"

namespace sonavel::startup::road {
namespace {

namespace fs = std::filesystem;

struct Language {
  std::string name;  // the screenshots' prefix
  std::vector<std::pair<std::string, std::string>> env;
  std::string running, saveChannel;
  std::string settings;  // the settings window's title
  std::string server;    // its server section
  std::string resetSays, removeSays;  // the token questions
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
};

const Language kEnglish{"en",
                        {},
                        "Running",
                        "Save channel",
                        "Settings",
                        "Server",
                        "Clients need the new token after a reset.",
                        "Clients can read the library with no token after this."};
const Language kRussian{"ru",
                        {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                        "Работает",
                        "Сохранить канал",
                        "Настройки",
                        "Сервер",
                        "После сброса клиентам нужен новый токен.",
                        "После этого клиенты смогут читать фонотеку без токена."};

class LANServerRoad : public FocusingRoad, public ::testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    FocusingRoad::SetUp();
    if (IsSkipped()) return;
    if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = FocusingRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }

  fs::path serverDir() const { return d_.config() / "lan-server"; }

  // The record in the server's folder under `name`, read as the page's
  // draft form (the whole file reads so as well); none while it is missing
  // or unreadable.
  std::optional<lanserver::config::Config> stored(const std::string& name) {
    auto text = base::files::ReadFile(serverDir() / name, 1 << 16);
    if (!text) return std::nullopt;
    auto c = lanserver::config::ParseDraft(*text);
    if (!c) return std::nullopt;
    return *c;
  }

  std::string text(const std::string& name) {
    return base::files::ReadFile(serverDir() / name, 1 << 16).value_or("(none)");
  }

  // Until the record under `name` passes `done`; the saves end in a file
  // written before their answer reaches the page. The limit is a safety
  // net for a broken run.
  bool waitStored(const std::string& name,
                  const std::function<bool(const lanserver::config::Config&)>& done) {
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      if (auto c = stored(name); c && done(*c)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling, not a bound
    }
    auto c = stored(name);
    return c && done(*c);
  }

  // The field's text replaced by `text` and handed over with Return.
  void enter(const Win& win, const std::string& field, const std::string& text) {
    // A click read from a page still settling after its section changed can
    // miss the field; a person would click it again.
    auto focusedField = [&](const json& n) {
      return n.value("id", "") == "lan-in-" + field && hasState(n, "focused");
    };
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    bool focused = false;
    while (!focused && std::chrono::steady_clock::now() < giveUp) {
      // The settings window brought to the front with the keyboard first, as
      // a person would before clicking in it: a window shown since may lie
      // over the field, and only the active window has a focused element
      // (the test's server has no window manager to give a clicked window
      // the keyboard, nor to activate one).
      auto up = ::sonavel::testing::XdoOnWindow(
          x_->Display(), [&] { return window(*win.d, win.title); },
          [](const std::string& id) {
            return std::vector<std::string>{"windowraise", id, "windowfocus", "--sync", id};
          },
          kLimit);
      ASSERT_TRUE(up.has_value()) << up.error().Text();
      ASSERT_NO_FATAL_FAILURE(clickOn(d_, "lan-in-" + field));
      for (int i = 0; i < 10 && !focused; ++i) focused = FindIn(tree(d_), focusedField) != nullptr;
    }
    ASSERT_TRUE(focused) << field << " never took the focus";
    ASSERT_NO_FATAL_FAILURE(keys(win, {"ctrl+a", "BackSpace"}));
    ASSERT_NO_FATAL_FAILURE(type(win, text));
    ASSERT_FALSE(waitFor(
                     d_,
                     [&](const json& n) {
                       return n.value("id", "") == "lan-in-" + field && n.value("text", "") == text;
                     },
                     field + " reading " + text)
                     .is_null());
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
  }

  // The server page's tab `n` chosen by a click, clicked again while it does
  // not read selected: the status card above the tabs grows as the server
  // starts, so a click at extents read a moment before can miss the tab.
  void chooseTab(int n) {
    ASSERT_TRUE(clickUntil(d_, "lan-seg-srv-tab" + std::to_string(n), "selected"));
  }

  // zenity's folder chooser as a person answers it: a "/" opens the
  // location field (keys typed while it opens may be lost, so its text is
  // then replaced whole), the path with a final "/", so that Return goes
  // into the folder; a Return there chooses it. Return is pressed again,
  // on the chooser only, for as long as it shows (it may still be reading
  // the folder when one comes).
  void pickFolder(const fs::path& folder) {
    auto found = ::sonavel::testing::XdoSearch(x_->Display(),
                                               {"--sync", "--onlyvisible", "--class", "zenity"});
    ASSERT_TRUE(found.has_value()) << found.error().Text();
    ASSERT_FALSE(found->empty());
    const std::string id = found->front();
    for (std::vector<std::string> step : {std::vector<std::string>{"windowfocus", "--sync", id},
                                          {"type", "--clearmodifiers", "/"},
                                          {"key", "--clearmodifiers", "ctrl+a"},
                                          {"type", "--clearmodifiers", folder.string() + "/"},
                                          {"key", "--clearmodifiers", "Return"}}) {
      auto r = xdo(step);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      ASSERT_EQ(r->exitCode, 0) << r->err;
    }
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    while (std::chrono::steady_clock::now() < giveUp) {
      auto shown =
          ::sonavel::testing::XdoSearch(x_->Display(), {"--onlyvisible", "--class", "zenity"});
      if (!shown || std::find(shown->begin(), shown->end(), id) == shown->end()) return;
      auto r = xdo({"windowfocus", "--sync", id, "key", "--clearmodifiers", "Return"});
      if (!r || r->exitCode != 0) return;                           // gone already
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // polling, not a bound
    }
    ADD_FAILURE() << "zenity never took the folder " << folder;
  }

  // A control's error line or the save error: its key, without the "/#n"
  // the toolkit adds to a key drawn more than once.
  static bool isRefusal(const json& n) {
    std::string id = n.value("id", "");
    id = id.substr(0, id.find("/#"));
    return id == "lan-save-err" || (id.starts_with("srv-") && id.ends_with("-err"));
  }

  // The page shows no refusal: no control's error line and no save error.
  void noRefusal() {
    json t = tree(d_);
    const json* err = FindIn(t, [](const json& n) { return isRefusal(n); });
    EXPECT_EQ(err, nullptr) << (err ? err->dump() : "");
  }

  void shotAs(const std::string& what) { shot(GetParam().name + "-" + what); }

  Device d_{.name = "server-" + GetParam().name};
};

// The keyboard alone through the access token's questions, a screen reader
// told where the focus is: each asked by Return gives the focus to its
// Cancel, which says what it answers; Tab goes on to the confirming button
// and Shift+Tab back (a Cancel that took the focus back would leave the
// question without a way to say yes); Return on Cancel gives the focus back
// to the button that asked.
TEST_P(LANServerRoad, TheTokenQuestionsTakeTheFocusLetTabOnAndGiveItBack) {
  const Language& lang = GetParam();
  ASSERT_NO_FATAL_FAILURE(start(d_));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d_));
  const Win win = openSection(d_, lang.server, lang.settings);
  ASSERT_TRUE(tabTo(win, "lan-seg-srv-tab2", 30)) << "Tab never reached the security tab";
  ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
  ASSERT_TRUE(waitFor(
                  d_,
                  [](const json& n) {
                    return n.value("id", "") == "lan-seg-srv-tab2" && hasState(n, "selected");
                  },
                  "the security tab chosen")
                  .is_object());
  ASSERT_TRUE(tabTo(win, "lan-tok-gen", 30)) << "Tab never reached Generate token";
  ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return n.value("id", "") == "lan-tok-reset"; }, "the token on")
          .is_null())
      << d_.prog->Stderr();
  struct question {
    std::string opener, cancel, yes, says;
  };
  for (const question& q :
       {question{"lan-tok-reset", "lan-tok-cancel", "lan-tok-resetnow", lang.resetSays},
        question{"lan-tok-remove", "lan-tok-rmcancel", "lan-tok-rmnow", lang.removeSays}}) {
    SCOPED_TRACE(q.opener);
    ASSERT_TRUE(tabTo(win, q.opener, 30)) << "Tab never reached " << q.opener;
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    json no = landed(d_, q.cancel, "the Cancel of " + q.opener);
    ASSERT_FALSE(no.is_null());
    EXPECT_EQ(no.value("description", ""), q.says);
    shotAs("token-focus-" + q.cancel);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Tab"}));
    ASSERT_FALSE(landed(d_, q.yes, "the confirming button after Tab").is_null());
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"shift+Tab"}));
    ASSERT_FALSE(landed(d_, q.cancel, "Cancel after Shift+Tab").is_null());
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    ASSERT_FALSE(landed(d_, q.opener, q.opener + " after its Cancel").is_null());
  }
  heard_->Stop();
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

TEST_P(LANServerRoad, AServerIsSetUpFieldByFieldFromNothing) {
  const Language& lang = GetParam();
  const fs::path music = d_.home.Path() / "Music";
  fs::create_directories(music);
  const std::string db = (d_.home.Path() / "mpd" / "database").string();
  const std::string listen = "127.0.0.1:" + std::to_string(::sonavel::testing::FreePort());
  const std::string draft = "sonavel-server-draft.toml", file = "sonavel-server.toml";

  ASSERT_NO_FATAL_FAILURE(start(d_));
  // Ctrl+, opens the settings window; its section list takes the click.
  ASSERT_NO_FATAL_FAILURE(keys(Win{&d_, "Sonavel"}, {"ctrl+comma"}));
  const Win win{&d_, lang.settings};
  // Without a tray the panel stays open in the middle of the screen until
  // the settings window has taken the keyboard from it and it stepped
  // under: a click before that would reach the panel.
  const std::string settings = window(d_, lang.settings);
  ASSERT_FALSE(settings.empty());
  ASSERT_TRUE(waitAbove(settings, window(d_, "Sonavel"))) << "the settings under the panel";
  ASSERT_NO_FATAL_FAILURE(clickOn(d_, "sec:server"));
  ASSERT_FALSE(
      waitFor(
          d_, [](const json& n) { return n.value("id", "") == "lan-in-srv-name"; }, "the name")
          .is_null());

  // Each field alone names no library yet: each is kept as it comes.
  ASSERT_NO_FATAL_FAILURE(enter(win, "srv-name", "Home Music"));
  ASSERT_TRUE(waitStored(draft, [](const auto& c) { return c.ServerName == "Home Music"; }))
      << d_.prog->Stderr();
  ASSERT_NO_FATAL_FAILURE(chooseTab(1));
  ASSERT_NO_FATAL_FAILURE(enter(win, "srv-listen", listen));
  ASSERT_TRUE(waitStored(
      draft, [&](const auto& c) { return c.Listen == listen && c.ServerName == "Home Music"; }));
  ASSERT_NO_FATAL_FAILURE(chooseTab(0));
  ASSERT_NO_FATAL_FAILURE(clickOn(d_, "lan-pick-srv-music"));
  ASSERT_NO_FATAL_FAILURE(pickFolder(music));
  ASSERT_TRUE(waitStored(draft,
                         [&](const auto& c) {
                           return c.MusicRoot == std::vector<std::string>{music.string()} &&
                                  c.Listen == listen;
                         }))
      << text(draft) << d_.prog->Stderr();
  EXPECT_FALSE(fs::exists(serverDir() / file)) << "no server file before the library is named";
  ASSERT_FALSE(waitFor(
                   d_,
                   [&](const json& n) {
                     return n.value("id", "") == "lan-in-srv-name" &&
                            n.value("text", "") == "Home Music";
                   },
                   "the name kept", [](const json& t) { return elementByID(t, "lan-in-srv-name"); })
                   .is_null());
  noRefusal();
  shotAs("server-draft");

  // The database completes the library: the server's file holds it all.
  ASSERT_NO_FATAL_FAILURE(enter(win, "srv-db", db));
  ASSERT_TRUE(waitStored(file, [&](const auto& c) { return c.MPDDatabase == db; }))
      << d_.prog->Stderr();
  // The server's file is written before the draft goes: the draft is
  // waited out, not caught between the two.
  waitFile(
      serverDir() / draft, [](const std::string& text) { return text.empty(); }, "the draft gone");
  EXPECT_FALSE(fs::exists(serverDir() / draft)) << "the draft left beside the server's file";

  // A channel whose folder is an absolute path is refused.
  ASSERT_NO_FATAL_FAILURE(chooseTab(3));
  ASSERT_NO_FATAL_FAILURE(clickOn(d_, "lan-ch-add"));
  ASSERT_NO_FATAL_FAILURE(enter(win, "ch-name", "Outside"));
  ASSERT_NO_FATAL_FAILURE(enter(win, "ch-value", "/srv/elsewhere"));
  ASSERT_NO_FATAL_FAILURE(press(d_, lang.saveChannel));
  ASSERT_FALSE(waitFor(
                   d_, [](const json& n) { return isRefusal(n); }, "the refusal")
                   .is_null());
  shotAs("server-channel-refused");
  // A channel over a folder of the library.
  ASSERT_NO_FATAL_FAILURE(clickOn(d_, "lan-ch-add"));
  ASSERT_NO_FATAL_FAILURE(enter(win, "ch-name", "All albums"));
  ASSERT_NO_FATAL_FAILURE(enter(win, "ch-value", "Albums"));
  // The editor runs below the window's edge: pressed as a screen reader does.
  ASSERT_NO_FATAL_FAILURE(press(d_, lang.saveChannel));
  ASSERT_TRUE(waitStored(file, [](const auto& c) {
    return c.Channels.size() == 1 && c.Channels[0].Name == "All albums" &&
           c.Channels[0].Folder == "Albums";
  })) << d_.prog->Stderr();
  auto whole = stored(file);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->ServerName, "Home Music");
  EXPECT_EQ(whole->Listen, listen);
  EXPECT_EQ(whole->MusicRoot, std::vector<std::string>{music.string()});
  EXPECT_TRUE(lanserver::config::Complete(*whole).has_value());
  ASSERT_FALSE(waitNamed(d_, "All albums").is_null());
  noRefusal();
  shotAs("server-channel");

  // Switched on, the server runs on the address given.
  ASSERT_NO_FATAL_FAILURE(clickOn(d_, "lan-srv-enabled"));
  ASSERT_FALSE(waitNamed(d_, lang.running).is_null()) << d_.prog->Stderr();
  ASSERT_FALSE(waitText(d_, listen).is_null());
  ASSERT_NO_FATAL_FAILURE(chooseTab(0));
  ASSERT_FALSE(waitFor(
                   d_,
                   [&](const json& n) {
                     return n.value("id", "") == "lan-in-srv-db" && n.value("text", "") == db;
                   },
                   "the database kept",
                   [](const json& t) { return elementByID(t, "lan-in-srv-db"); })
                   .is_null());
  noRefusal();
  shotAs("server-running");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

INSTANTIATE_TEST_SUITE_P(Languages, LANServerRoad, ::testing::Values(kEnglish, kRussian),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sonavel::startup::road
