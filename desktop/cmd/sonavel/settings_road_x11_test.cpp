// The settings window of the whole program as a person uses it, with what
// each page reads or changes in the running program: the equalizer page
// turns the engine's filter on and its preamp quietens the tone a loopback
// Icecast station plays into a PulseAudio null sink; "Clear history and
// cache" empties the stored search history; the statistics page counts
// the listening, shares it as a picture and its reset starts it anew; the
// inline questions take the keyboard focus and give it back; the
// diagnostic report's Cancel closes its window; the login box writes the
// autostart entry; an imported file reaches the equalizer at once; the
// system check lists the AAC decoder.
// Pages are reached by the
// keyboard, controls clicked where a screen reader places them; screenshots
// go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <cmath>
#include <fstream>
#include <functional>
#include <span>
#include <sstream>
#include <thread>

#include "atspi_road.h"
#include "library/partition.h"
#include "testing/icecast.h"
#include "testing/matchers.h"
#include "testing/pulse.h"
#include "testing/tone.h"
#include "tone_station.h"

namespace sonavel::startup::road {
namespace {

namespace fs = std::filesystem;
using ::sonavel::testing::PulseServer;

constexpr size_t kRate = 48000;

// The RMS of the left channel over the last quarter second recorded.
double tailLevel(const std::vector<float>& s) {
  const size_t frames = kRate / 4;
  if (s.size() < 2 * frames) return 0;
  double sum = 0;
  for (size_t i = s.size() - 2 * frames; i < s.size(); i += 2) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(frames));
}

// The 440 Hz tone over the last second the sink played.
bool toneAtEnd(const std::vector<float>& s) { return ::sonavel::testing::ToneAtEnd(s, kRate, 440); }

// What the sink played, as a failure tells it: how long, the level of its
// last quarter second and whether its end is the tone.
std::string played(const std::vector<float>& s) {
  std::ostringstream out;
  out << "the sink played " << double(s.size()) / (2 * kRate) << " s, its end at level "
      << tailLevel(s) << (toneAtEnd(s) ? ", the tone" : ", not the tone");
  return out.str();
}

// The tone is still playing at the end, between `lo` and `hi` times `full`.
std::function<bool(const std::vector<float>&)> levelBetween(double full, double lo, double hi) {
  return [full, lo, hi](const std::vector<float>& s) {
    const double l = tailLevel(s);
    return toneAtEnd(s) && l > full * lo && l < full * hi;
  };
}

class SettingsRoad : public FocusingRoad {
 protected:
  void SetUp() override {
    FocusingRoad::SetUp();
    if (IsSkipped()) return;
    for (const char* p : {"icecast2", "ffmpeg", "pulseaudio", "parec", "sqlite3", "xclip"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto pulse = PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
  }

  // The station "Tone" on a loopback Icecast mount, a favourite in the
  // guest library, approved for the local network.
  void seedTone() {
    auto ice = ::sonavel::testing::Icecast::Start({});
    if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
    icecast_ = *std::move(ice);
    ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();
    toneID_ = seedToneFavorite(d_.config(), icecast_->Url("/tone.mp3"));
    ASSERT_FALSE(toneID_.empty());
  }

  // Plays the favourite from the panel by the keyboard (Down from the
  // search field, Enter) and waits until the sink plays its tone.
  void playTone(const ::sonavel::testing::ChildPeer& rec) {
    const Win panel{&d_, "Sonavel"};
    ASSERT_FALSE(waitID("row:" + toneID_).is_null());
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Down"}));
    ASSERT_FALSE(waitFor(
                     d_,
                     [&](const json& n) {
                       return n.value("id", "") == "row:" + toneID_ &&
                              (hasState(n, "focused") || hasState(n, "selected"));
                     },
                     "the favourite's row chosen")
                     .is_null());
    ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
    auto heard = PulseServer::WaitForSamples(rec, toneAtEnd, kLimit);
    ASSERT_TRUE(toneAtEnd(heard)) << played(heard) << "\n" << d_.prog->Stderr();
  }

  // The statistics page (its section and the settings window's title in
  // the program's language) counts one station, with `word` under the 1.
  void oneStationCounted(const std::string& section, const std::string& title,
                         const std::string& word) {
    openSection(d_, section, title);
    json one = waitFor(
        d_,
        [](const json& n) {
          return n.value("id", "") == "usageSmall:stations:value" && named(n, "1");
        },
        "one station counted");
    ASSERT_FALSE(one.is_null());
    EXPECT_FALSE(waitFor(
                     d_,
                     [&](const json& n) {
                       return n.value("id", "") == "usageSmall:stations:label" && named(n, word);
                     },
                     "\"" + word + "\" under the count")
                     .is_null());
  }

  // Paused first (Space in the panel), so that nothing is counted after
  // the reset; the statistics page's reset is asked for before it is done.
  // The settings window is titled `title`; screenshots are named with
  // `suffix`.
  void pauseAndReset(const ::sonavel::testing::ChildPeer& rec, const std::string& title,
                     const std::string& suffix) {
    ASSERT_NO_FATAL_FAILURE(keys(Win{&d_, "Sonavel"}, {"space"}));
    auto silent = [](const std::vector<float>& s) {
      return s.size() >= kRate && tailLevel(s) < 0.0002;
    };
    const auto heard = PulseServer::WaitForSamples(rec, silent, kLimit);
    ASSERT_TRUE(silent(heard)) << "never silent; " << played(heard) << "\n" << d_.prog->Stderr();
    // The panel took the keyboard for the Space and, without a tray, came up
    // over the settings window: the settings window takes the keyboard back
    // and the page is clicked only once the panel has stepped under it.
    const std::string settings = window(d_, title);
    ASSERT_FALSE(settings.empty());
    ASSERT_TRUE(xdo({"windowfocus", "--sync", settings}).has_value());
    ASSERT_TRUE(waitAbove(settings, window(d_, "Sonavel"))) << "the settings under the panel";
    json reset = waitID("usageReset");
    ASSERT_FALSE(reset.is_null());
    ASSERT_NO_FATAL_FAILURE(click(reset));
    json yes = waitID("usageResetYes");
    ASSERT_FALSE(yes.is_null());
    shot("settings-statistics-reset-ask" + suffix);
    ASSERT_NO_FATAL_FAILURE(click(yes));
    ASSERT_FALSE(waitID("usageEmpty").is_null());
    shot("settings-statistics-reset" + suffix);
  }

  // A click in the middle of an element where the tree places it.
  void click(const json& el) {
    ASSERT_TRUE(el.contains("extents")) << el.dump();
    const json& e = el["extents"];
    auto r = xdo({"mousemove", std::to_string(e.value("x", 0) + e.value("width", 0) / 2),
                  std::to_string(e.value("y", 0) + e.value("height", 0) / 2), "click", "1"});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
  }

  // The equalizer page's preamp brought to its end, −12 dB, by the
  // keyboard: its slider takes the keys when clicked, Page Down moves it
  // by 3 dB. A click read from a page still settling after its section
  // changed can miss the slider, and the keys would then reach the section
  // list: the slider is clicked again, as a person would, until it holds
  // the focus.
  void lowerPreamp(const Win& win) {
    ASSERT_TRUE(clickUntil(d_, "eqs0", "focused")) << "the preamp never took the focus";
    ASSERT_NO_FATAL_FAILURE(
        keys(win, {"Page_Down", "Page_Down", "Page_Down", "Page_Down", "Page_Down"}));
    ASSERT_FALSE(waitFor(
                     d_,
                     [](const json& n) {
                       return n.value("id", "") == "eqs0" && n.value("value", 0.0) == -12.0;
                     },
                     "the preamp at -12 dB", [](const json& t) { return elementByID(t, "eqs0"); })
                     .is_null());
  }
  json waitID(const std::string& id) {
    return waitFor(
        d_, [&](const json& n) { return n.value("id", "") == id; }, "id " + id);
  }
  // The check box `id` once it reads ticked (`on`) or unticked.
  json waitChecked(const std::string& id, bool on) {
    return waitFor(
        d_, [&](const json& n) { return n.value("id", "") == id && hasState(n, "checked") == on; },
        id + (on ? " ticked" : " unticked"), [&](const json& t) { return elementByID(t, id); });
  }

  // The element `id` once it lies inside the settings window's visible
  // part: the page scrolls down under the wheel until it does.
  json scrolledTo(const Win& win, const std::string& id) {
    const std::string w = window(d_, win.title);
    auto g = xdo({"getwindowgeometry", "--shell", w});
    if (!g) return json();
    int top = 0, height = 0;
    std::istringstream in(g->out);
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Y=")) top = std::stoi(line.substr(2));
      if (line.starts_with("HEIGHT=")) height = std::stoi(line.substr(7));
    }
    const auto giveUp = std::chrono::steady_clock::now() + kLimit;
    bool seen = false;  // in view at the last reading, with its top at `was`
    int was = 0;
    for (;;) {
      json el = waitID(id);
      if (el.is_null() || !el.contains("extents")) return el;
      const json& e = el["extents"];
      const int y = e.value("y", 0), h = e.value("height", 0);
      if (std::chrono::steady_clock::now() > giveUp) return el;
      if (y >= top && y + h <= top + height) {
        // In view and still: the scroll's glide has ended, so a click at
        // these extents lands on the element (under load the tree the
        // reader sees can trail a gliding page).
        if (seen && was == y) return el;
        seen = true;
        was = y;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        continue;
      }
      seen = false;
      auto r = xdo({"mousemove", "--window", w, "450", "300", "click", "--repeat", "5", "5"});
      if (!r) return json();
    }
  }

  // One value of the guest library's database, read beside the running
  // program.
  std::string query(const std::string& sql) {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"sqlite3", "-readonly", (d_.config() / "partitions" / "guest.db").string(), sql}},
        kLimit);
    return r ? r->out : std::string();
  }

  Device d_{.name = "settings"};
  std::optional<PulseServer> pulse_;
  std::unique_ptr<::sonavel::testing::Icecast> icecast_;
  std::string toneID_;
};

// The equalizer page of the real program holds the equalizer: with the
// preamp brought down to −12 dB by the keyboard, "Enable equalizer" makes
// the station's tone a quarter as loud in the sink; off again, it is back.
TEST_F(SettingsRoad, TheEqualizerPageChangesWhatThePlayerSends) {
  ASSERT_NO_FATAL_FAILURE(seedTone());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_NO_FATAL_FAILURE(playTone(*rec));
  const double full = tailLevel(PulseServer::Samples(*rec));
  ASSERT_GT(full, 0.001);

  const Win win = openSection(d_, "Equalizer");
  ASSERT_FALSE(waitID("eqs0").is_null());
  shot("settings-equalizer");
  // The equalizer is off: the lowered preamp is only the curve.
  ASSERT_NO_FATAL_FAILURE(lowerPreamp(win));

  // "Enable equalizer" ticked: the tone is a quarter as loud; unticked, the
  // filter steps aside and it is as loud as before.
  auto toggle = [&](bool on) {
    json box = waitID("eqEnabled");
    EXPECT_EQ(box.value("name", ""), "Enable equalizer");
    ASSERT_NO_FATAL_FAILURE(click(box));
    ASSERT_FALSE(waitChecked("eqEnabled", on).is_null());
  };
  const auto quiet = levelBetween(full, 0.15, 0.35), loud = levelBetween(full, 0.8, 1.25);
  ASSERT_NO_FATAL_FAILURE(toggle(true));
  shot("settings-equalizer-on");
  auto heard = PulseServer::WaitForSamples(*rec, quiet, kLimit);
  EXPECT_TRUE(quiet(heard)) << played(heard) << ", the tone at first at " << full;
  ASSERT_NO_FATAL_FAILURE(toggle(false));
  heard = PulseServer::WaitForSamples(*rec, loud, kLimit);
  EXPECT_TRUE(loud(heard)) << played(heard) << ", the tone at first at " << full;
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// "Clear history and cache" on the advanced page, confirmed, empties the
// library's stored search history; "Cancel" keeps it.
TEST_F(SettingsRoad, ClearHistoryEmptiesTheStoredSearches) {
  {
    auto store = library::OpenGuestPartition(d_.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    for (const char* q : {"jazz", "rock", "news"}) ASSERT_TRUE((*store)->AddSearch(q).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  const std::string count = "SELECT count(*) FROM search_history";
  ASSERT_EQ(query(count), "3\n");
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  const Win win = openSection(d_, "Advanced");

  // Asked once and cancelled: nothing goes.
  json clear = scrolledTo(win, "clearhistory");
  ASSERT_FALSE(clear.is_null());
  ASSERT_NO_FATAL_FAILURE(click(clear));
  json cancel = waitID("clearno");
  ASSERT_FALSE(cancel.is_null());
  ASSERT_NO_FATAL_FAILURE(click(cancel));
  clear = scrolledTo(win, "clearhistory");
  ASSERT_FALSE(clear.is_null());
  EXPECT_EQ(query(count), "3\n");

  ASSERT_NO_FATAL_FAILURE(click(clear));
  json yes = waitID("clearyes");
  ASSERT_FALSE(yes.is_null());
  EXPECT_EQ(yes.value("name", ""), "Clear");
  shot("settings-clear-history-ask");
  ASSERT_NO_FATAL_FAILURE(click(yes));
  const auto giveUp = std::chrono::steady_clock::now() + kLimit;
  while (query(count) != "0\n" && std::chrono::steady_clock::now() < giveUp) {
  }
  EXPECT_EQ(query(count), "0\n") << d_.prog->Stderr();
  ASSERT_FALSE(waitID("clearhistory").is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// The keyboard alone through the inline questions of the advanced and the
// statistics pages, a screen reader told where the focus is: each opener
// asked by Return gives the focus to its question's Cancel, which says what
// it answers; Return on Cancel gives it back to the opener (hidden while it
// asked, so without that the next Tab would start over and nothing would be
// heard).
TEST_F(SettingsRoad, EachQuestionTakesTheFocusAndGivesItBackToItsButton) {
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_NO_FATAL_FAILURE(listenFocus(d_));
  struct question {
    std::string section, opener, openerName, cancel, says;
  };
  std::string at;
  Win win{&d_, "Settings"};
  for (const question& q :
       {question{"Advanced", "diagdelete", "Delete Logs", "diagdeleteno",
                 "Delete the log files and the crash records?"},
        question{"Advanced", "clearhistory", "Clear history and cache", "clearno",
                 "Clear the search history, the cover cache, and the logs?"},
        question{"Statistics", "usageReset", "Reset statistics", "usageResetNo",
                 "Delete all local usage statistics?"}}) {
    SCOPED_TRACE(q.opener);
    // The next question on the same page is reached by Tab from the last.
    if (q.section != at) win = openSection(d_, q.section);
    at = q.section;
    ASSERT_TRUE(tabTo(win, q.opener, 60)) << "Tab never reached " << q.opener;
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    json no = landed(d_, q.cancel, "the Cancel of " + q.openerName);
    ASSERT_FALSE(no.is_null());
    EXPECT_EQ(no.value("name", ""), "Cancel");
    // What it answers is what a screen reader says of it, once.
    EXPECT_EQ(no.value("description", ""), q.says);
    shot("settings-focus-" + q.cancel);
    before();
    ASSERT_NO_FATAL_FAILURE(keys(win, {"Return"}));
    json back = landed(d_, q.opener, q.openerName + " after its Cancel");
    ASSERT_FALSE(back.is_null());
    EXPECT_EQ(back.value("name", ""), q.openerName);
  }
  heard_->Stop();
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// The statistics page counts what was played in the real program: one
// station and some traffic; "Reset statistics", confirmed, starts over.
TEST_F(SettingsRoad, TheStatisticsPageShowsTheListeningAndItsReset) {
  ASSERT_NO_FATAL_FAILURE(seedTone());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_NO_FATAL_FAILURE(playTone(*rec));

  ASSERT_NO_FATAL_FAILURE(oneStationCounted("Statistics", "Settings", "Station"));
  json traffic = waitID("usageTraffic:value");
  EXPECT_NE(traffic.value("name", ""), "0 B") << traffic.dump();
  shot("settings-statistics");

  // "Share", the numbers card's preview, "Copy image": the clipboard holds
  // the picture as PNG.
  ASSERT_NO_FATAL_FAILURE(click(waitID("usageShare")));
  ASSERT_FALSE(waitID("sharePreview:info").is_null());
  shot("settings-statistics-share");
  ASSERT_NO_FATAL_FAILURE(click(waitID("shareConfirm")));
  std::string png;
  const auto giveUp = std::chrono::steady_clock::now() + kLimit;
  while (!png.starts_with("\x89PNG") && std::chrono::steady_clock::now() < giveUp) {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"xclip", "-selection", "clipboard", "-t", "image/png", "-o"},
         .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
    if (r && r->exitCode == 0) png = r->out;
  }
  EXPECT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n")) << png.size() << " bytes";

  ASSERT_NO_FATAL_FAILURE(pauseAndReset(*rec, "Settings", ""));
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// The program in Russian, its language taken from the locale.
class SettingsRoadRu : public SettingsRoad {
 protected:
  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = SettingsRoad::serviceEnv();
    env.push_back({"LANG", "ru_RU.UTF-8"});
    env.push_back({"LC_ALL", "ru_RU.UTF-8"});
    return env;
  }
};

// The statistics page as a Russian speaker reads it: the section, the
// window's title and the word under the count in Russian, and the reset
// asked for and done on the same page.
TEST_F(SettingsRoadRu, TheStatisticsPageReadsInRussian) {
  ASSERT_NO_FATAL_FAILURE(seedTone());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_NO_FATAL_FAILURE(playTone(*rec));
  ASSERT_NO_FATAL_FAILURE(oneStationCounted("Статистика", "Настройки", "Станция"));
  ASSERT_FALSE(waitID("usageTraffic:value").is_null());
  shot("settings-statistics-ru");
  // Its tab lists are named in Russian too.
  for (const auto& [id, name] :
       {std::pair<std::string, std::string>{"sections", "Разделы настроек"},
        {"usagePeriodTabs", "Период"},
        {"usageMetrics", "Показатель"}}) {
    EXPECT_FALSE(waitFor(
                     d_,
                     [&](const json& n) {
                       return n.value("id", "") == id && n.value("role", "") == "page tab list" &&
                              named(n, name);
                     },
                     "the tab list " + id + " named " + name)
                     .is_null());
  }

  ASSERT_NO_FATAL_FAILURE(pauseAndReset(*rec, "Настройки", "-ru"));
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// "Prepare Report…" on the advanced page opens the diagnostic report of
// this run; its own "Cancel" closes the report and the window with it,
// as the title bar's close does.
TEST_F(SettingsRoad, TheReportWindowsCancelClosesIt) {
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  const Win win = openSection(d_, "Advanced");
  json prepare = scrolledTo(win, "diagprepare");
  ASSERT_FALSE(prepare.is_null());
  ASSERT_NO_FATAL_FAILURE(click(prepare));
  ASSERT_TRUE(::sonavel::testing::WaitForWindows(x_->Display(), "Diagnostic Report", 1, kLimit))
      << d_.prog->Stderr();
  json summary = waitText(d_, "Events: ");
  ASSERT_FALSE(summary.is_null());
  EXPECT_THAT(summary.value("name", ""), ::testing::Not(::testing::HasSubstr("Size: 0 B")));
  shot("settings-report");
  json cancel = waitFor(
      d_, [](const json& n) { return n.value("id", "") == "cancel" && named(n, "Cancel"); },
      "the report's Cancel");
  ASSERT_FALSE(cancel.is_null());
  ASSERT_NO_FATAL_FAILURE(click(cancel));
  // The window is unmapped (a hidden window keeps its accessible tree);
  // the limit is a safety net for a broken run.
  auto shown = [&] {
    auto r = xdo({"search", "--onlyvisible", "--name", "^Diagnostic Report$"});
    return !r || r->exitCode == 0;
  };
  const auto giveUp = std::chrono::steady_clock::now() + kLimit;
  while (shown() && std::chrono::steady_clock::now() < giveUp) {
  }
  EXPECT_FALSE(shown()) << "the report window is still shown";
  shot("settings-report-cancelled");
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// "Launch Sonavel at login" on the general page writes the desktop's
// autostart entry for this program; unticked, the entry goes.
TEST_F(SettingsRoad, LaunchAtLoginWritesTheAutostartEntry) {
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  // The settings window opens on its general page.
  ASSERT_NO_FATAL_FAILURE(keys(Win{&d_, "Sonavel"}, {"ctrl+comma"}));
  const fs::path entry = d_.home.Path() / "config" / "autostart" / "sonavel.desktop";
  // Without a tray the panel stays open in the middle of the screen, over
  // the check box, until the settings window has taken the keyboard from it
  // and it stepped under: a click before that would reach the panel.
  const std::string settings = window(d_, "Settings");
  ASSERT_FALSE(settings.empty());
  ASSERT_TRUE(waitAbove(settings, window(d_, "Sonavel"))) << "the settings under the panel";
  auto toggle = [&](bool on) {
    ASSERT_NO_FATAL_FAILURE(click(waitID("launchAtLogin")));
    ASSERT_FALSE(waitChecked("launchAtLogin", on).is_null());
  };
  ASSERT_NO_FATAL_FAILURE(toggle(true));
  shot("settings-launch-at-login");
  const std::string text = readAll(entry);
  EXPECT_THAT(text, ::testing::HasSubstr("Exec=" SONAVEL_PROGRAM));
  EXPECT_THAT(text, ::testing::HasSubstr("Type=Application"));
  ASSERT_NO_FATAL_FAILURE(toggle(false));
  EXPECT_FALSE(fs::exists(entry));
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// A settings file imported on the advanced page reaches the sound at once:
// with the preamp at −12 dB and the equalizer off, a file that turns it on
// makes the tone a quarter as loud, and the equalizer page shows it ticked.
TEST_F(SettingsRoad, AnImportedFileTurnsTheEqualizerOnAtOnce) {
  if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
  ASSERT_NO_FATAL_FAILURE(seedTone());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  ASSERT_NO_FATAL_FAILURE(playTone(*rec));
  const double full = tailLevel(PulseServer::Samples(*rec));
  ASSERT_GT(full, 0.001);

  const Win win = openSection(d_, "Equalizer");
  ASSERT_NO_FATAL_FAILURE(lowerPreamp(win));

  const fs::path file = d_.home.Path() / "equalizer-on.sonavel.json";
  std::ofstream(file) << R"({"format": "sonavel.library-export", "schemaVersion": 4,
    "exportedAt": "2026-01-01T00:00:00Z",
    "app": {"name": "Sonavel", "version": "1.0.0", "platform": "linux"},
    "catalogRevision": "2026-01-01.9",
    "favorites": [], "customStations": [], "overrides": [], "eqPresets": [],
    "savedTracks": [], "settings": {"eqEnabled": "true"}})";
  ASSERT_NO_FATAL_FAILURE(click(waitID("sec:advanced")));
  json import = scrolledTo(win, "backupimport");
  ASSERT_FALSE(import.is_null());
  ASSERT_NO_FATAL_FAILURE(click(import));
  ASSERT_NO_FATAL_FAILURE(pickFile(file));
  json yes = waitFor(
      d_, [](const json& n) { return named(n, "Import") && n.value("role", "") == "push button"; },
      "the question's Import");
  ASSERT_FALSE(yes.is_null());
  shot("settings-import-ask");
  ASSERT_NO_FATAL_FAILURE(click(yes));
  ASSERT_FALSE(waitText(d_, "Import finished").is_null());
  shot("settings-import-done");

  // "OK" on the notice ends the import; the file's settings apply then.
  json ok = waitID("msgbox-button:0");
  EXPECT_EQ(ok.value("name", ""), "OK");
  ASSERT_NO_FATAL_FAILURE(click(ok));
  const auto quiet = levelBetween(full, 0.15, 0.35);
  auto heard = PulseServer::WaitForSamples(*rec, quiet, kLimit);
  EXPECT_TRUE(quiet(heard)) << played(heard) << ", the tone at first at " << full;
  ASSERT_NO_FATAL_FAILURE(click(waitID("sec:equalizer")));
  EXPECT_FALSE(waitChecked("eqEnabled", true).is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

// The system check runs when the program is ready: the advanced page lists
// the AAC decoder with its state, and "Check again" asks anew.
TEST_F(SettingsRoad, TheSystemCheckListsTheAACDecoder) {
  ASSERT_NO_FATAL_FAILURE(start(d_, false));
  const Win win = openSection(d_, "Advanced");
  json again = scrolledTo(win, "sysagain");
  ASSERT_FALSE(again.is_null());
  json status = waitID("syschkstatus:AAC decoder");
  ASSERT_FALSE(status.is_null());
  EXPECT_THAT(status.value("name", ""),
              ::testing::AnyOf("OK", "IMPORTANT", "RECOMMENDED", "NOT CHECKED"));
  shot("settings-system-check");
  ASSERT_NO_FATAL_FAILURE(click(again));
  EXPECT_FALSE(waitID("syschkstatus:AAC decoder").is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d_));
}

}  // namespace
}  // namespace sonavel::startup::road
