// What plays in the whole program, seen from outside: the music folder
// dialog asked for by the panel's local files (its title in the panel's
// language), the position of a playing file moving on in the open panel
// with no input, and the desktop's media session naming a favourite as the
// user renamed it. Screenshots go to $SONAVEL_TEST_SHOTS when it names a
// folder.

#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "desktop/cmd/sonavel/atspi_road.h"
#include "library/partition.h"

namespace sonavel::startup {
namespace {

using namespace road;
namespace fs = std::filesystem;

struct Language {
  std::string name;  // the screenshots' prefix
  std::vector<std::pair<std::string, std::string>> env;
  std::string locale;  // a locale of the C library the desktop has; empty: C.UTF-8
  std::string chooserTitle;
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
};

const Language kEnglish{"en", {}, "", "Choose music folder"};
const Language kRussian{
    "ru", {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}}, "ru_RU", "Выберите папку с музыкой"};

class PlayingRoad : public AtspiRoad {
 protected:
  void SetUp() override {
    AtspiRoad::SetUp();
    if (IsSkipped()) return;
    for (const char* p : {"ffmpeg", "pulseaudio"}) {
      if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
    }
    auto pulse = ::sonavel::testing::PulseServer::Start();
    if (!pulse) GTEST_SKIP() << "pulseaudio did not start: " << pulse.error().Text();
    pulse_.emplace(*std::move(pulse));
    pulse_->SetEnv();
  }

  // A favourite of the user's own, `name` on `url`, in the library of `d`
  // (which then opens the panel on its My tab); its identifier.
  std::string favourite(Device& d, const std::string& name, const std::string& url) {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    EXPECT_TRUE(store.has_value()) << store.error().Text();
    if (!store) return "";
    auto cs = (*store)->SaveCustomStation({.Name = name, .InputURL = url});
    EXPECT_TRUE(cs.has_value()) << cs.error().Text();
    if (!cs) return "";
    EXPECT_TRUE((*store)->AddFavorite(cs->ID, {.Name = name}).has_value());
    EXPECT_TRUE((*store)->Close().has_value());
    return cs->ID;
  }

  // A two-minute tone as an MP3 file in `dir`.
  void toneFile(const fs::path& dir) {
    fs::create_directories(dir);
    auto made = ::sonavel::testing::RunProgram(
        {.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
                  "-c:a", "libmp3lame", "-b:a", "128k", (dir / "tone.mp3").string()}},
        kLimit);
    ASSERT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : "");
  }
};

class PlayingLanguageRoad : public PlayingRoad, public ::testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    PlayingRoad::SetUp();
    if (IsSkipped()) return;
    if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
    // A Russian desktop has its locale: without it GTK falls back to ASCII
    // and zenity refuses a Russian title. The test's own copy serves when
    // this machine has none installed.
    if (const std::string& l = GetParam().locale; !l.empty()) {
      if (!::sonavel::testing::RequireProgram("localedef")) GTEST_SKIP() << "no localedef";
      auto made =
          ::sonavel::testing::RunProgram({.argv = {"localedef", "-i", l, "-f", "UTF-8",
                                                   (locales_.Path() / (l + ".UTF-8")).string()}},
                                         kLimit);
      if (!made || made->exitCode != 0) {
        GTEST_SKIP() << "no " << l << " locale: " << (made ? made->err : made.error().Text());
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    if (!GetParam().locale.empty()) env.emplace_back("LOCPATH", locales_.Path().string());
    return env;
  }

  ::sonavel::testing::TempDir locales_;

  void shotAs(const std::string& what) { shot(GetParam().name + "-" + what); }
};

// The local files' "Open MP3 folder…" asks through the desktop's folder
// dialog titled in the panel's language.
TEST_P(PlayingLanguageRoad, TheMusicFolderDialogIsTitledInThePanelsLanguage) {
  const Language& lang = GetParam();
  Device d{.name = "folder-" + lang.name};
  ASSERT_FALSE(favourite(d, "Near", refusedOrigin() + "/near.mp3").empty());
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:files"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "local:open"));

  auto chooser = ::sonavel::testing::XdoSearch(
      x_->Display(), {"--sync", "--onlyvisible", "--class", "zenity"}, kLimit);
  if (!chooser || chooser->empty()) shotAs("no-folder-dialog");
  ASSERT_TRUE(chooser.has_value() && !chooser->empty()) << d.prog->Stderr();
  auto title = xdo({"getwindowname", chooser->front()});
  ASSERT_TRUE(title.has_value()) << title.error().Text();
  EXPECT_EQ(title->out, lang.chooserTitle + "\n");
  shotAs("folder-dialog");
  // Cancelled, the dialog leaves the files as they were.
  auto esc = xdo({"windowfocus", "--sync", chooser->front(), "key", "--clearmodifiers", "Escape"});
  ASSERT_TRUE(esc.has_value()) << esc.error().Text();
  EXPECT_FALSE(waitFor(
                   d, [](const json& n) { return n.value("id", "") == "local:open"; },
                   "the files still asking for a folder")
                   .is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Languages, PlayingLanguageRoad, ::testing::Values(kEnglish, kRussian),
                         [](const ::testing::TestParamInfo<Language>& i) { return i.param.name; });

// The first file of the music folder plays; while the panel stays open its
// position moves on by itself (nothing else changes: no stream title, no
// input, no playing row whose animation redraws the panel).
TEST_F(PlayingRoad, APlayingFilesPositionMovesOnInTheOpenPanel) {
  Device d{.name = "position"};
  const fs::path music = d.home.Path() / "Music";
  ASSERT_NO_FATAL_FAILURE(toneFile(music));
  ASSERT_FALSE(favourite(d, "Near", refusedOrigin() + "/near.mp3").empty());
  {
    // The folder chosen in an earlier run: it opens again at start.
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_TRUE((*store)
                    ->SetSetting("localMusic", R"({"v":1,"dir":")" + music.string() + R"("})")
                    .has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:files"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "lrow:0"));
  json moving = waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "slider" && named(n, "Position") &&
               n.value("value", 0.0) >= 1;
      },
      "the file playing past its first second");
  ASSERT_FALSE(moving.is_null());
  shot("position-playing");
  // The radio favourites instead of the files: the player at the top stays.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:st"));
  json radio = waitFor(
      d, [](const json& n) { return n.value("id", "") == "myseg:st" && hasState(n, "selected"); },
      "the radio favourites");
  ASSERT_FALSE(radio.is_null());
  json shown = waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "slider" && named(n, "Position") && n.contains("extents");
      },
      "the player's position");
  ASSERT_FALSE(shown.is_null());
  const json& e = shown["extents"];
  const std::string area = std::to_string(e.value("width", 0)) + "x" +
                           std::to_string(e.value("height", 0)) + "+" +
                           std::to_string(e.value("x", 0)) + "+" + std::to_string(e.value("y", 0));
  // Nothing is pressed, typed or read through the accessibility tree from
  // here on: only the program's own refresh can move the slider's knob on
  // the screen.
  auto slider = [&] {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"import", "-window", "root", "-crop", area, "rgb:-"},
         .env = {{"DISPLAY", x_->Display()}}},
        kLimit);
    return r && r->exitCode == 0 ? r->out : std::string();
  };
  const std::string before = slider();
  ASSERT_FALSE(before.empty());
  bool moved = false;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       !moved && std::chrono::steady_clock::now() < giveUp;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling, not a bound
    const std::string now = slider();
    moved = !now.empty() && now != before;
  }
  EXPECT_TRUE(moved) << "the position never moved on";
  shot("position-moved-on");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The media session (MPRIS) names the favourite asked to play as the panel
// does, from its first connection on: by the name the user gave it, not the
// station's own.
TEST_F(PlayingRoad, TheMediaSessionNamesAFavouriteAsTheUserRenamedIt) {
  if (!::sonavel::testing::RequireProgram("icecast2")) GTEST_SKIP() << "no icecast2";
  if (!::sonavel::testing::RequireProgram("dbus-send")) GTEST_SKIP() << "no dbus-send";
  auto ice = ::sonavel::testing::Icecast::Start({});
  if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
  icecast_ = *std::move(ice);
  ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();

  Device d{.name = "renamed"};
  const std::string id = favourite(d, "Tone", icecast_->Url("/tone.mp3"));
  ASSERT_FALSE(id.empty());
  {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_TRUE((*store)->RenameFavorite(id, "Evening Tone").has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ASSERT_NO_FATAL_FAILURE(start(d));
  // The panel shows the user's name on the row; a click plays it.
  waitText(d, "Evening Tone");
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "row:" + id));

  auto metadata = [&]() -> std::string {
    auto r = ::sonavel::testing::RunProgram(
        {.argv = {"dbus-send", "--session", "--print-reply",
                  "--dest=org.mpris.MediaPlayer2.sonavel", "/org/mpris/MediaPlayer2",
                  "org.freedesktop.DBus.Properties.Get", "string:org.mpris.MediaPlayer2.Player",
                  "string:Metadata"},
         .env = {{"DBUS_SESSION_BUS_ADDRESS", d.bus()}}},
        kLimit);
    return r && r->exitCode == 0 ? r->out : std::string();
  };
  std::string seen;
  for (const auto giveUp = std::chrono::steady_clock::now() + kLimit;
       std::chrono::steady_clock::now() < giveUp;) {
    seen = metadata();
    if (seen.find("\"Evening Tone\"") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // polling, not a bound
  }
  shot("renamed-playing");
  EXPECT_NE(seen.find("\"Evening Tone\""), std::string::npos) << seen << d.prog->Stderr();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

}  // namespace
}  // namespace sonavel::startup
