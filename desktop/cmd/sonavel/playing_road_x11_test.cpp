// What plays in the whole program, seen from outside: the music folder
// dialog asked for by the panel's local files (its title in the panel's
// language), a playing catalog station's hero and the Details page of the
// expanded player with its long tagline wrapped whole inside the panel,
// the position of a playing file moving on in the open panel with no
// input, a file of the music folder without an album named on its error
// sheet and no speed control for a local file, the desktop's media
// session naming a favourite as the user
// renamed it, an Ogg Vorbis station playing in a program that started
// without the library of its decoder, an AAC station playing through the
// desktop's GStreamer, and a station on a Cyrillic domain added through the
// add form, played and refused as already saved when typed again in
// capitals. Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/files/files.h"
#include "catalog/folder.h"
#include "catalog/seed.h"
#include "catalog/stationlist.h"
#include "desktop/cmd/sonavel/atspi_road.h"
#include "library/partition.h"
#include "shell/content/localnet_gate.h"
#include "testing/netns.h"
#include "testing/nginx.h"
#include "testing/tone.h"

namespace sonavel::startup {
namespace {

using namespace road;
namespace fs = std::filesystem;

struct Language {
  std::string name;  // the screenshots' prefix
  std::vector<std::pair<std::string, std::string>> env;
  std::string locale;  // a locale of the C library the desktop has; empty: C.UTF-8
  std::string chooserTitle;
  // The playing station's description: the catalog holds one, in the
  // language of the station's listeners.
  std::string tagline;
  std::string closePlayer;
  std::string position;      // the seek slider's name
  std::string couldNotPlay;  // the error sheet's title before the item's name
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
};

const Language kEnglish{
    "en",
    {},
    "",
    "Choose music folder",
    "A quiet tone for long evenings: one clear note at 440 hertz, broadcast around the clock "
    "from a small studio by the river, with no adverts, no talk and no surprises, for reading, "
    "for work and for falling asleep.",
    "Close the player (Ctrl+L)",
    "Position",
    "Could not play "};
const Language kRussian{
    "ru",
    {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
    "ru_RU",
    "Выберите папку с музыкой",
    "Тихий тон для долгих вечеров: одна чистая нота в 440 герц круглые сутки из маленькой "
    "студии у реки, без рекламы, без разговоров и без неожиданностей, для чтения, для работы "
    "и для сна.",
    "Закрыть плеер (Ctrl+L)",
    "Позиция",
    "Не удалось воспроизвести: "};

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

  // Clicks the favourite `id` of `d` and listens: its 440 Hz tone must reach
  // the sound server within the limit, played through the library `decoder`.
  void clickAndHearTheTone(Device& d, const std::string& id, const char* decoder) {
    auto rec = pulse_->Record();
    ASSERT_TRUE(rec.has_value()) << rec.error().Text();
    ASSERT_NO_FATAL_FAILURE(clickOn(d, "row:" + id));
    // The 440 Hz tone over the last second the sink played.
    auto tone = [](const std::vector<float>& s) {
      return ::sonavel::testing::ToneAtEnd(s, 48000, 440);
    };
    const auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, tone, kLimit);
    EXPECT_TRUE(tone(heard)) << "no tone in " << heard.size() / 2 << " frames; "
                             << d.prog->Stderr();
    EXPECT_TRUE(::sonavel::testing::Mapped(decoder, d.prog->Pid())) << "played without " << decoder;
    rec->Stop();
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

  // `music` as the folder chosen in an earlier run: it opens again at start.
  void musicFolderChosen(Device& d, const fs::path& music) {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    ASSERT_TRUE((*store)
                    ->SetSetting("localMusic", R"({"v":1,"dir":")" + music.string() + R"("})")
                    .has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
};

class PlayingLanguageRoad : public PlayingRoad, public ::testing::WithParamInterface<Language> {
 protected:
  void SetUp() override {
    PlayingRoad::SetUp();
    if (IsSkipped()) return;
    // A Russian desktop has its locale: without it GTK falls back to ASCII
    // and zenity refuses a Russian title. The test's own copy serves when
    // this machine has none installed.
    if (const std::string& l = GetParam().locale; !l.empty()) makeLocale(l, locales_.Path());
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

// The catalog station that plays on the Details page.
constexpr char kToneStation[] = "st_evening0tone";

// A catalog revision in `d`'s catalog folder, as an installed update leaves
// it: the station "Evening Tone" (kToneStation) on `url` with `tagline` as
// its description, beside the first three stations of the built-in list
// without their logos and pages (nothing is asked of the world outside).
// Those three stations' identifiers.
std::vector<std::string> installCatalog(Device& d, const std::string& url,
                                        const std::string& tagline) {
  auto all = catalog::Parse(catalog::BuiltinStationList());
  EXPECT_TRUE(all.has_value()) << all.error().Text();
  if (!all || all->size() < 3) return {};
  std::vector<catalog::Station> stations(all->begin(), all->begin() + 3);
  std::vector<std::string> ids;
  for (catalog::Station& s : stations) {
    s.LogoURL.clear();
    s.Homepage.clear();
    s.SourceURL.clear();
    ids.push_back(s.ID);
  }
  // A real row's genre, country and languages, under a name and address of
  // its own.
  catalog::Station tone = stations.front();
  tone.ID = kToneStation;
  tone.ExternalID.clear();
  tone.Name = "Evening Tone";
  tone.Names.clear();
  tone.Quality.clear();
  tone.Taglines = {{"en", tagline}};
  tone.StreamURL = url;
  tone.Streams.clear();
  stations.push_back(std::move(tone));
  const catalog::Store store = catalog::NewStore(d.config() / "catalog");
  const std::string revision = "2026-03-01.1";
  auto made = base::files::MkdirAll(store.revisionDir(revision), 0700);
  EXPECT_TRUE(made.has_value()) << made.error().Text();
  auto built = catalog::buildSnapshot(store.DBPath(revision).string(), stations,
                                      {.Revision = revision, .SourceNote = "road test"});
  EXPECT_TRUE(built.has_value()) << built.error().Text();
  auto active = store.setActive(revision, "");
  EXPECT_TRUE(active.has_value()) << active.error().Text();
  return built && active ? ids : std::vector<std::string>{};
}

// What a person would see wrong with the texts under `root` (the panel's
// window): a text outside the element that holds it or outside the window,
// or two texts over each other. One line for each.
std::vector<std::string> textFaults(const json& root) {
  struct box {
    int x, y, w, h;
  };
  auto boxOf = [](const json& n) -> std::optional<box> {
    auto e = n.find("extents");
    if (e == n.end()) return std::nullopt;
    box b{e->value("x", 0), e->value("y", 0), e->value("width", 0), e->value("height", 0)};
    if (b.w <= 0 || b.h <= 0) return std::nullopt;
    return b;
  };
  // A pixel of rounding either way.
  auto inside = [](const box& a, const box& in) {
    return a.x >= in.x - 1 && a.y >= in.y - 1 && a.x + a.w <= in.x + in.w + 1 &&
           a.y + a.h <= in.y + in.h + 1;
  };
  auto text = [](const box& b) {
    return std::to_string(b.w) + "x" + std::to_string(b.h) + "+" + std::to_string(b.x) + "+" +
           std::to_string(b.y);
  };
  std::vector<std::string> faults;
  std::vector<std::pair<std::string, box>> labels;
  const std::optional<box> window = boxOf(root);
  if (!window) return {"the window has no extents"};
  std::function<void(const json&, const box&, const std::string&)> walk =
      [&](const json& n, const box& holder, const std::string& holderName) {
        std::optional<box> b = boxOf(n);
        const std::string name = n.value("role", "") + " \"" + n.value("name", "") + "\"";
        if (b && n.value("role", "") == "label") {
          if (!inside(*b, *window)) faults.push_back(name + " " + text(*b) + " leaves the window");
          if (!inside(*b, holder)) {
            faults.push_back(name + " " + text(*b) + " leaves " + holderName + " " + text(holder));
          }
          labels.emplace_back(name, *b);
        }
        for (const json& c : n.value("children", json::array())) {
          if (b) {
            walk(c, *b, name);
          } else {
            walk(c, holder, holderName);
          }
        }
      };
  walk(root, *window, "the window");
  for (size_t i = 0; i < labels.size(); ++i) {
    for (size_t j = i + 1; j < labels.size(); ++j) {
      const box &a = labels[i].second, &b = labels[j].second;
      // Overlaps of more than a pixel of rounding.
      if (std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x) > 1 &&
          std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y) > 1) {
        faults.push_back(labels[i].first + " " + text(a) + " lies over " + labels[j].first + " " +
                         text(b));
      }
    }
  }
  return faults;
}

// The local files' "Open MP3 folder…" asks through the desktop's folder
// dialog titled in the panel's language.
TEST_P(PlayingLanguageRoad, TheMusicFolderDialogIsTitledInThePanelsLanguage) {
  if (!::sonavel::testing::RequireProgram("zenity")) GTEST_SKIP() << "no zenity";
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

// The music folder's files have no album. The tone plays, and its
// expanded player offers no speed control: a local file plays at normal
// speed only. A file that is not audio fails, and the error sheet names it
// by its file's name: the stand-in station of a local file is named after
// the album, which it lacks.
TEST_P(PlayingLanguageRoad, AFailedFileWithoutAnAlbumIsNamedOnItsErrorSheet) {
  const Language& lang = GetParam();
  Device d{.name = "failed-file-" + lang.name};
  const fs::path music = d.home.Path() / "Music";
  ASSERT_NO_FATAL_FAILURE(toneFile(music));
  {
    std::ofstream words(music / "words.mp3", std::ios::binary);
    for (int i = 0; i < 400; ++i) words << "only words, no sound. ";
  }
  ASSERT_FALSE(favourite(d, "Near", refusedOrigin() + "/near.mp3").empty());
  ASSERT_NO_FATAL_FAILURE(musicFolderChosen(d, music));
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:files"));
  auto rowNamed = [&](const std::string& name) {
    json row = waitFor(
        d,
        [&](const json& n) {
          return n.value("id", "").starts_with("lrow:") && n.value("name", "").starts_with(name);
        },
        "the row of " + name);
    return row.is_null() ? std::string() : row.value("id", "");
  };
  const std::string tone = rowNamed("tone");
  ASSERT_FALSE(tone.empty());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, tone));
  ASSERT_FALSE(waitFor(
                   d,
                   [&](const json& n) {
                     return n.value("role", "") == "slider" && named(n, lang.position) &&
                            n.value("value", 0.0) >= 1;
                   },
                   "the tone playing past its first second")
                   .is_null());
  const Win panel{&d, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  ASSERT_FALSE(
      waitFor(
          d, [](const json& n) { return n.value("id", "") == "ffull-play"; }, "the full player")
          .is_null());
  // The speed control would stand in the same row as the play button.
  const json expanded = tree(d);
  EXPECT_EQ(FindIn(expanded, [](const json& n) { return n.value("id", "") == "ffull-speed"; }),
            nullptr)
      << "a speed control for a local file";
  shotAs("local-file-player");
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  const std::string words = rowNamed("words");
  ASSERT_FALSE(words.empty());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, words));
  const std::string title = lang.couldNotPlay + "words";
  auto isSheet = [](const json& n) { return n.value("role", "") == "dialog"; };
  json sheet = waitFor(
      d, [&](const json& n) { return isSheet(n) && named(n, title); },
      "the error sheet titled \"" + title + "\"",
      [&](const json& t) {
        const json* shown = FindIn(t, isSheet);
        return shown ? "a sheet titled \"" + shown->value("name", "") + "\"" : "no sheet";
      });
  shotAs("failed-file-sheet");
  ASSERT_FALSE(sheet.is_null());
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// A catalog station with a long description plays: the collapsed hero
// shows it; Ctrl+L expands the player, and the keyboard reaches its Details
// page (Tab to the second page dot, Enter), where the description, under
// "About the station", wraps on several lines inside the panel, between
// the page's compact player and the recently played stations, and no text
// of the page is cut or laid over another.
TEST_P(PlayingLanguageRoad, TheDetailsPageWrapsTheStationsTaglineWhole) {
  const Language& lang = GetParam();
  if (!::sonavel::testing::RequireProgram("icecast2")) GTEST_SKIP() << "no icecast2";
  // A catalog station plays from a public address without a question: the
  // stream is on a test host outside loopback.
  auto ns = ::sonavel::testing::NetNamespace::Create();
  if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
  auto started =
      ::sonavel::testing::Icecast::Start({.netns = (*ns)->Name(), .host = (*ns)->Inside()});
  if (!started) GTEST_SKIP() << "icecast2 did not start: " << started.error().Text();
  // Stopped before the namespace goes.
  const std::unique_ptr<::sonavel::testing::Icecast> ice = std::move(*started);
  ASSERT_THAT(ice->Feed(), ::sonavel::testing::IsOk()) << ice->Stderr();
  ASSERT_THAT(ice->SetTitle("Quiet Artist - Sine Song"), ::sonavel::testing::IsOk());

  Device d{.name = "details-" + lang.name};
  const std::vector<std::string> earlier = installCatalog(d, ice->Url("/tone.mp3"), lang.tagline);
  ASSERT_EQ(earlier.size(), 3u);
  {
    // A person who has used the program: the welcome and the question
    // about usage data are behind them (the player expands only outside
    // the welcome), and the three stations were played before, the first
    // of them most recently.
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    for (const char* seen : {"welcomeSeen", "consentAsked"}) {
      ASSERT_TRUE((*store)->SetSetting(seen, "true").has_value()) << seen;
    }
    ASSERT_TRUE((*store)->SetSetting("recentStations", json(earlier).dump()).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(handOver(d, std::string("sonavel://station/") + kToneStation));
  ASSERT_FALSE(
      waitFor(
          d, [](const json& n) { return named(n, "Sine Song") && n.value("role", "") == "label"; },
          "the stream's title in the player")
          .is_null());
  shotAs("collapsed-hero");

  const Win panel{&d, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+l"}));
  ASSERT_FALSE(waitFor(
                   d,
                   [&](const json& n) {
                     return n.value("id", "") == "hcover" && named(n, lang.closePlayer) &&
                            hasState(n, "focused");
                   },
                   "the expanded player's cover button with the focus")
                   .is_null());
  ASSERT_TRUE(tabTo(panel, "pgdot1", 40)) << "Tab never reached the Details page dot";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  // The page has slid in when the player's page has gone from the window
  // (it is hidden once the slide ends) and the description and the page's
  // compact player show.
  json page = waitFor(
      d,
      [&](const json& n) {
        return n.value("role", "") == "frame" && named(n, "Sonavel") && n.contains("extents") &&
               FindIn(n, [&](const json& m) { return named(m, lang.tagline); }) != nullptr &&
               FindIn(n, [](const json& m) { return m.value("id", "") == "sidecpl:title"; }) !=
                   nullptr &&
               FindIn(n, [](const json& m) { return m.value("id", "") == "hcover"; }) == nullptr;
      },
      "the Details page in place");
  ASSERT_FALSE(page.is_null());
  shotAs("details");
  if (const char* out = std::getenv("SONAVEL_TEST_SHOTS"); out && *out) {
    std::ofstream(fs::path(out) / (lang.name + "-details-tree.json")) << page.dump(1);
  }

  // The description is a text of its own (the section titles are not in
  // the tree: a screen reader reads the page by its texts and buttons).
  const json* tag = FindIn(page, [&](const json& n) { return named(n, lang.tagline); });
  const json* line =
      FindIn(page, [](const json& n) { return n.value("id", "") == "sidecpl:title"; });
  ASSERT_NE(tag, nullptr);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(tag->value("role", ""), "label");
  const json &w = page["extents"], &t = (*tag)["extents"];
  const int top = t.value("y", 0), bottom = top + t.value("height", 0);
  // Inside the panel, and wrapped: taller than two lines of the player's
  // title, which is one line of a larger size.
  EXPECT_GE(t.value("x", 0), w.value("x", 0)) << tag->dump();
  EXPECT_LE(t.value("x", 0) + t.value("width", 0), w.value("x", 0) + w.value("width", 0))
      << tag->dump();
  EXPECT_GE(top, w.value("y", 0)) << tag->dump();
  EXPECT_LE(bottom, w.value("y", 0) + w.value("height", 0)) << tag->dump();
  EXPECT_GT(t.value("height", 0), 2 * (*line)["extents"].value("height", 0)) << tag->dump();
  // Below the page's compact player, above the recently played stations.
  const json* sub = FindIn(page, [](const json& n) { return n.value("id", "") == "sidecpl:sub"; });
  ASSERT_NE(sub, nullptr) << "no second line in the page's compact player";
  EXPECT_LE((*sub)["extents"].value("y", 0) + (*sub)["extents"].value("height", 0), top);
  for (const std::string& id : earlier) {
    const json* row =
        FindIn(page, [&](const json& n) { return n.value("id", "") == "siderow:" + id; });
    EXPECT_NE(row, nullptr) << "no recently played row for " << id;
    if (row) {
      EXPECT_GE((*row)["extents"].value("y", 0), bottom) << row->dump();
    }
  }
  EXPECT_THAT(textFaults(page), ::testing::IsEmpty());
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
  ASSERT_NO_FATAL_FAILURE(musicFolderChosen(d, music));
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

// The folder plays to its end: the first file gives way to the last by
// itself, and once the last has ended the player still names it, stopped,
// with ▶, which plays it again.
TEST_F(PlayingRoad, AfterTheFoldersLastTrackThePlayerNamesItAndPlaysItAgain) {
  Device d{.name = "last-track"};
  const fs::path music = d.home.Path() / "Music";
  fs::create_directories(music);
  for (const auto& [name, seconds] : {std::pair{"a-dawn", "1"}, std::pair{"b-dusk", "3"}}) {
    auto made = ::sonavel::testing::RunProgram(
        {.argv = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                  std::string("sine=frequency=440:duration=") + seconds, "-c:a", "libmp3lame",
                  "-b:a", "128k", (music / (std::string(name) + ".mp3")).string()}},
        kLimit);
    ASSERT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : "");
  }
  ASSERT_FALSE(favourite(d, "Near", refusedOrigin() + "/near.mp3").empty());
  ASSERT_NO_FATAL_FAILURE(musicFolderChosen(d, music));
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "myseg:files"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "lrow:0"));
  // The compact player: its title and its play button, as a screen reader
  // reads them.
  auto player = [&](const std::string& button, const std::string& what) {
    return waitFor(
        d,
        [&](const json& n) {
          const json* title =
              FindIn(n, [](const json& e) { return e.value("id", "") == "cpl:title"; });
          const json* play =
              FindIn(n, [](const json& e) { return e.value("id", "") == "cpl-play"; });
          return n.value("role", "") == "frame" && title && named(*title, "b-dusk") && play &&
                 named(*play, button);
        },
        what,
        [](const json& t) {
          const json* title =
              FindIn(t, [](const json& e) { return e.value("id", "") == "cpl:title"; });
          const json* play =
              FindIn(t, [](const json& e) { return e.value("id", "") == "cpl-play"; });
          return "the player titled \"" + (title ? title->value("name", "") : "-") +
                 "\" with its button \"" + (play ? play->value("name", "") : "-") + "\"";
        });
  };
  ASSERT_FALSE(player("Pause", "the last track playing").is_null());
  ASSERT_FALSE(player("Play", "the last track named after its end, stopped").is_null());
  shot("last-track-ended");
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "cpl-play"));
  ASSERT_FALSE(player("Pause", "the last track playing again").is_null());
  shot("last-track-again");
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The started program does not hold the Vorbis decoder's library (some
// thirty codec libraries of resident memory); an Ogg Vorbis station still
// plays on the first click, the library opened then.
TEST_F(PlayingRoad, AnOggStationPlaysInAProgramStartedWithoutItsDecoderLibrary) {
  for (const char* p : {"oggenc", "nginx"}) {
    if (!::sonavel::testing::RequireProgram(p)) GTEST_SKIP() << "no " << p;
  }
  Device d{.name = "vorbis"};
  const fs::path web = d.home.Path() / "web";
  fs::create_directories(web);
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=120",
            (web / "tone.wav").string()},
           {"oggenc", "-Q", "-q", "3", "-o", (web / "tone.ogg").string(),
            (web / "tone.wav").string()}}) {
    auto made = ::sonavel::testing::RunProgram({.argv = argv}, kLimit);
    ASSERT_TRUE(made.has_value() && made->exitCode == 0) << (made ? made->err : "");
  }
  fs::remove(web / "tone.wav");
  auto server = ::sonavel::testing::Nginx::Start({.root = web});
  ASSERT_TRUE(server.has_value()) << server.error().Text();
  const std::string url = server->Url("/tone.ogg");
  const std::string id = favourite(d, "Vorbis Tone", url);
  ASSERT_FALSE(id.empty());
  shell::LocalNetworkGate(d.config(), {}).approve(id, url);
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_FALSE(::sonavel::testing::Mapped("libavcodec", d.prog->Pid()))
      << "libavcodec loaded with the program";

  ASSERT_NO_FATAL_FAILURE(clickAndHearTheTone(d, id, "libavcodec"));
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// An AAC station (ADTS from Icecast) plays on the first click, decoded by
// the desktop's GStreamer: its tone reaches the sound server.
TEST_F(PlayingRoad, AnAACStationPlaysThroughGStreamer) {
  if (!::sonavel::testing::RequireProgram("icecast2")) GTEST_SKIP() << "no icecast2";
  auto ice = ::sonavel::testing::Icecast::Start({.aac = true});
  if (!ice) GTEST_SKIP() << "icecast2 did not start: " << ice.error().Text();
  icecast_ = *std::move(ice);
  ASSERT_THAT(icecast_->Feed(), ::sonavel::testing::IsOk()) << icecast_->Stderr();

  Device d{.name = "aac"};
  const std::string url = icecast_->Url("/tone.aac");
  const std::string id = favourite(d, "AAC Tone", url);
  ASSERT_FALSE(id.empty());
  shell::LocalNetworkGate(d.config(), {}).approve(id, url);
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(clickAndHearTheTone(d, id, "libgstlibav"));
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

// The user's own station on a domain written in Cyrillic, its stream on a
// test host outside loopback that the domain's ASCII (punycode) form names
// in the program's /etc/hosts, as the DNS names it for everyone.
class PlayingDomainRoad : public PlayingRoad {
 protected:
  void wrap(::sonavel::testing::Command& cmd) override {
    inOwnHosts(cmd, hosts_, "/etc/ssl/certs/ca-certificates.crt");
  }

  ::sonavel::testing::TempDir files_;
  fs::path hosts_;
};

// A station on "радио.рф", typed into the add form by the keyboard as a
// person types it, passes the address check and plays once added: the
// program asks the network for the name's ASCII form. (It once refused
// every name outside ASCII: "The address is not valid", and a station
// saved anyway could never play.) Typed again as "РАДИО.РФ", it is the
// station already saved.
TEST_F(PlayingDomainRoad, AStationOnACyrillicDomainPassesTheCheckAndPlays) {
  if (!::sonavel::testing::RequireProgram("icecast2")) GTEST_SKIP() << "no icecast2";
  auto ns = ::sonavel::testing::NetNamespace::Create();
  if (!ns) GTEST_SKIP() << "no network namespace: " << ns.error().Text();
  auto started =
      ::sonavel::testing::Icecast::Start({.netns = (*ns)->Name(), .host = (*ns)->Inside()});
  if (!started) GTEST_SKIP() << "icecast2 did not start: " << started.error().Text();
  // Stopped before the namespace goes.
  const std::unique_ptr<::sonavel::testing::Icecast> ice = std::move(*started);
  ASSERT_THAT(ice->Feed(), ::sonavel::testing::IsOk()) << ice->Stderr();
  hosts_ = files_.Path() / "hosts";
  std::ofstream(hosts_) << "127.0.0.1 localhost\n" << (*ns)->Inside() << " xn--80aimyg.xn--p1ai\n";

  Device d{.name = "domain"};
  ASSERT_NO_FATAL_FAILURE(start(d));
  const Win panel{&d, "Sonavel"};
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+n"}));
  ASSERT_FALSE(waitFocused(d, "Stream address").is_null());
  ASSERT_NO_FATAL_FAILURE(
      type(panel, "http://радио.рф:" + std::to_string(ice->Port()) + "/tone.mp3"));
  // The check's answer, a mark and what it found, under the field.
  json answer = waitFor(
      d,
      [](const json& n) {
        const std::string t = n.value("name", "");
        return n.value("role", "") == "label" && (t.starts_with("✓ ") || t.starts_with("✕ "));
      },
      "the address check's answer");
  shot("domain-checked");
  ASSERT_FALSE(answer.is_null());
  EXPECT_TRUE(answer.value("name", "").starts_with("✓ MP3")) << answer.dump();
  ASSERT_FALSE(
      waitFor(
          d, [](const json& n) { return n.value("id", "") == "addgo" && hasState(n, "enabled"); },
          "the add button enabled by the check")
          .is_null());
  ASSERT_TRUE(tabTo(panel, "addgo", 20)) << "Tab never reached the add button";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  // The new favourite, named after its domain, has the keyboard: Enter
  // plays it, and its tone reaches the sound server.
  json row = waitFor(
      d,
      [](const json& n) {
        return n.value("id", "").starts_with("row:cs_") &&
               n.value("name", "").starts_with("радио.рф") && hasState(n, "focused");
      },
      "the new station's row with the keyboard");
  ASSERT_FALSE(row.is_null());
  auto rec = pulse_->Record();
  ASSERT_TRUE(rec.has_value()) << rec.error().Text();
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  auto tone = [](const std::vector<float>& s) {
    return ::sonavel::testing::ToneAtEnd(s, 48000, 440);
  };
  const auto heard = ::sonavel::testing::PulseServer::WaitForSamples(*rec, tone, kLimit);
  shot("domain-playing");
  EXPECT_TRUE(tone(heard)) << "no tone in " << heard.size() / 2 << " frames; " << d.prog->Stderr();
  rec->Stop();

  // The same station typed again with the domain in capitals is the one
  // already saved, as a DNS name in any case is.
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"ctrl+n"}));
  ASSERT_FALSE(waitFocused(d, "Stream address").is_null());
  ASSERT_NO_FATAL_FAILURE(
      type(panel, "http://РАДИО.РФ:" + std::to_string(ice->Port()) + "/tone.mp3"));
  ASSERT_FALSE(
      waitFor(
          d, [](const json& n) { return n.value("id", "") == "addgo" && hasState(n, "enabled"); },
          "the add button enabled by the check")
          .is_null());
  ASSERT_TRUE(tabTo(panel, "addgo", 20)) << "Tab never reached the add button";
  ASSERT_NO_FATAL_FAILURE(keys(panel, {"Return"}));
  EXPECT_FALSE(waitText(d, "This address is already in your stations.").is_null());
  shot("domain-duplicate");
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
