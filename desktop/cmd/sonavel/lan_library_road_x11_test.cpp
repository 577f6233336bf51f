// The Library tab of the whole program over the real LAN music server on
// loopback, as a person uses its letter index: the albums of a small
// library begin with two letters only; a letter past the last of them
// empties the list ("No albums") and one near the end leaves a few rows,
// and each time the index stays, so "#" brings the whole list back. Read by
// a screen reader, in English and in Russian (the Cyrillic index). And a
// track of the library cut short on the server while it plays: a seek past
// what is left of it ends it, and the album goes on with the next track.
// Screenshots go to $SONAVEL_TEST_SHOTS when it names a folder.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "atspi_road.h"
#include "library/partition.h"
#include "shell/lan/e2e/lan_server_peer.h"

namespace sonavel::startup::road {
namespace {

struct Language {
  std::string name;  // the screenshots' prefix
  std::vector<std::pair<std::string, std::string>> env;
  std::string early, late;  // the two words the album titles begin with
  std::string lateInitial;
  std::string noAlbums, trust;
  // The index's letters after "#", in order (each of `width` bytes).
  std::string letters;
  size_t width = 1;
  friend void PrintTo(const Language& l, std::ostream* os) { *os << l.name; }
  // Where the letter `x` stands in the index ("#" first).
  ptrdiff_t at(const std::string& x) const {
    if (x == "#") return 0;
    size_t i = letters.find(x);
    return i == std::string::npos ? -1 : ptrdiff_t(i / width) + 1;
  }
};

const Language kEnglish{.name = "en",
                        .early = "Autumn",
                        .late = "Lights",
                        .lateInitial = "L",
                        .noAlbums = "No albums",
                        .trust = "Trust this server?",
                        .letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
const Language kRussian{.name = "ru",
                        .env = {{"LANG", "ru_RU.UTF-8"}, {"LANGUAGE", "ru"}},
                        .early = "Август",
                        .late = "Лето",
                        .lateInitial = "Л",
                        .noAlbums = "Нет альбомов",
                        .trust = "Доверять этому серверу?",
                        .letters = "АБВГДЕЖЗИКЛМНОПРСТУФХЦЧШЭЮЯ",
                        .width = 2};

// Twenty albums under the early word, more than the panel shows at once,
// and three under the late one, one track each, with the daemon over them.
std::unique_ptr<shell::e2e::Music> twoLetters(const Language& lang) {
  std::vector<std::string> titles;
  for (int i = 1; i <= 20; ++i) titles.push_back(fmt::format("{} {:02}", lang.early, i));
  for (int i = 1; i <= 3; ++i) titles.push_back(fmt::format("{} {}", lang.late, i));
  return shell::e2e::Music::Albums(titles);
}

// What a screen reader finds of the album list in one look at the program.
struct AlbumList {
  std::vector<std::string> rows;     // the album rows' names, in order
  std::vector<std::string> letters;  // the index's letters, in order
  std::string none;                  // the empty-list line
};

void collect(const json& n, AlbumList& into) {
  const std::string id = n.value("id", "");
  if (id.starts_with("lanit:albums:")) into.rows.push_back(n.value("name", ""));
  if (id.starts_with("libletter:")) into.letters.push_back(id.substr(10));
  if (id == "libnone") into.none = n.value("name", "");
  for (const json& c : n.value("children", json::array())) collect(c, into);
}

AlbumList albumsIn(const json& app) {
  AlbumList l;
  collect(app, l);
  return l;
}

std::string shown(const AlbumList& l) {
  std::string s = "rows:";
  for (const std::string& r : l.rows) s += " [" + r + "]";
  s += "; letters:";
  for (const std::string& x : l.letters) s += " " + x;
  return s + "; empty line: [" + l.none + "]";
}

class LANLibraryRoad : public AtspiRoad, public ::testing::WithParamInterface<Language> {
 protected:
  // The program's sound goes to a null sink of its own.
  void SetUp() override {
    AtspiRoad::SetUp();
    if (!IsSkipped()) startPulse();
  }

  std::vector<std::pair<std::string, std::string>> serviceEnv() override {
    auto env = AtspiRoad::serviceEnv();
    for (const auto& e : GetParam().env) env.push_back(e);
    return env;
  }

  // Waits until one look at the album list passes `done`; that look.
  AlbumList waitList(Device& d, const std::function<bool(const AlbumList&)>& done,
                     const std::string& what) {
    AlbumList seen;
    waitFor(
        d,
        [&](const json& n) {
          if (n.value("role", "") != "application") return false;
          seen = albumsIn(n);
          return done(seen);
        },
        what, [&](const json&) { return shown(seen); });
    return seen;
  }

  // Whether the title of an album row (named by its title, a comma and
  // its artist) begins with the word `word`.
  static bool startsWith(const std::string& row, const std::string& word) {
    return row.starts_with(word + " ");
  }
};

TEST_P(LANLibraryRoad, TheLetterIndexAlwaysLeadsBackToTheWholeList) {
  const Language& lang = GetParam();
  std::unique_ptr<shell::e2e::Music> music = twoLetters(lang);
  if (!music->skip.empty()) GTEST_SKIP() << music->skip;
  ::sonavel::testing::TempDir state;
  auto srv =
      shell::e2e::ServerPeer::Start({.state = state / "srv", .token = false, .music = music.get()});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();

  Device d{.name = "library-" + lang.name};
  {
    // A person who has used the program (the welcome, which has no tabs,
    // and the question about usage data are behind them) and named the
    // music server in its settings.
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    for (const char* seen : {"welcomeSeen", "consentAsked"}) {
      ASSERT_TRUE((*store)->SetSetting(seen, "true").has_value()) << seen;
    }
    ASSERT_TRUE((*store)->SetSetting("lan.server", (*srv)->Address()).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ASSERT_NO_FATAL_FAILURE(start(d));

  // The server's own certificate is trusted on the sheet the panel shows.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "lantrustyes"));
  waitGone(d, lang.trust);
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "tab:lib"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "libchip:albums"));

  const std::string first = lang.early + " 01";
  auto whole = [&](const AlbumList& l) {
    return !l.rows.empty() && l.rows.front().starts_with(first + ",") && !l.letters.empty() &&
           l.letters.front() == "#";
  };
  AlbumList l = waitList(d, whole, "the albums from " + first + " with the letter index");
  ASSERT_FALSE(HasFailure());
  shot(lang.name + "-albums");

  // Of the letters the index shows (every one, or every second or third
  // as the height allows), the last lies past every album, and the last
  // one up to the late word's initial starts the list at the late albums.
  const ptrdiff_t initial = lang.at(lang.lateInitial);
  std::string past = l.letters.back(), late;
  for (const std::string& x : l.letters) {
    if (lang.at(x) > lang.at(lang.early.substr(0, lang.width)) && lang.at(x) <= initial) late = x;
  }
  ASSERT_GT(lang.at(past), initial) << shown(l);
  ASSERT_FALSE(late.empty()) << shown(l);

  // Past the last album: the list is empty, and the index stays.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "libletter:" + past));
  waitList(
      d,
      [&](const AlbumList& x) {
        return x.rows.empty() && x.none == lang.noAlbums &&
               std::ranges::find(x.letters, "#") != x.letters.end();
      },
      "\"" + lang.noAlbums + "\" after " + past + " with the index beside it");
  shot(lang.name + "-past-the-end");
  ASSERT_FALSE(HasFailure());

  // "#" brings the whole list back.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "libletter:#"));
  waitList(d, whole, "the albums from " + first + " again after #");
  shot(lang.name + "-back");
  ASSERT_FALSE(HasFailure());

  // Near the end: only the late albums, which fit, and still the index.
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "libletter:" + late));
  waitList(
      d,
      [&](const AlbumList& x) {
        return x.rows.size() == 3 &&
               std::ranges::all_of(
                   x.rows, [&](const std::string& r) { return startsWith(r, lang.late); }) &&
               std::ranges::find(x.letters, "#") != x.letters.end();
      },
      "the three albums from " + late + " with the index beside them");
  shot(lang.name + "-late");
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "libletter:#"));
  waitList(d, whole, "the albums from " + first + " again after the late letter and #");

  ASSERT_NO_FATAL_FAILURE(quit(d));
}

class LANTrackRoad : public AtspiRoad {
 protected:
  // The program's sound goes to a null sink of its own.
  void SetUp() override {
    AtspiRoad::SetUp();
    if (!IsSkipped()) startPulse();
  }

  // The player's element `id` named `name`.
  json waitPlayer(Device& d, const std::string& id, const std::string& name) {
    return waitFor(
        d, [&](const json& n) { return n.value("id", "") == id && n.value("name", "") == name; },
        id + " named \"" + name + "\"", [&](const json& t) { return elementByID(t, id); });
  }
};

// The first track of an album is cut to a quarter on the server while it
// plays; its header still claims the whole minute. A seek to three quarters,
// past what is left, is its end: the album goes on with the second track,
// without a long reconnect that ends in "could not play".
TEST_F(LANTrackRoad, ASeekPastWhatIsLeftOfATrackCutOnTheServerPlaysTheNextOne) {
  std::unique_ptr<shell::e2e::Music> music =
      shell::e2e::Music::OneAlbum({{"Long", 60}, {"Second", 30}});
  if (!music->skip.empty()) GTEST_SKIP() << music->skip;
  ::sonavel::testing::TempDir state;
  auto srv =
      shell::e2e::ServerPeer::Start({.state = state / "srv", .token = false, .music = music.get()});
  ASSERT_TRUE(srv.has_value()) << srv.error().Text();

  Device d{.name = "cut-track"};
  {
    auto store = library::OpenGuestPartition(d.config() / "partitions");
    ASSERT_TRUE(store.has_value()) << store.error().Text();
    for (const char* seen : {"welcomeSeen", "consentAsked"}) {
      ASSERT_TRUE((*store)->SetSetting(seen, "true").has_value()) << seen;
    }
    ASSERT_TRUE((*store)->SetSetting("lan.server", (*srv)->Address()).has_value());
    ASSERT_TRUE((*store)->Close().has_value());
  }
  ASSERT_NO_FATAL_FAILURE(start(d));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "lantrustyes"));
  waitGone(d, "Trust this server?");
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "tab:lib"));
  ASSERT_NO_FATAL_FAILURE(clickOn(d, "libchip:albums"));
  json album = waitFor(
      d, [](const json& n) { return n.value("id", "").starts_with("lanit:albums:"); }, "the album");
  ASSERT_FALSE(album.is_null());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, album.value("id", "")));
  json first = waitFor(
      d,
      [](const json& n) {
        const std::string id = n.value("id", "");
        return id.starts_with("lantr:") && id.ends_with(":0");
      },
      "the album's first track");
  ASSERT_FALSE(first.is_null());
  ASSERT_NO_FATAL_FAILURE(clickOn(d, first.value("id", "")));

  // The album page's player with the first track playing.
  waitPlayer(d, "pgcpl:title", "Long");
  waitPlayer(d, "pgcpl-play", "Pause");
  ASSERT_FALSE(HasFailure());
  shot("cut-track-playing");

  const std::filesystem::path file = music->Root() / "Road" / "01.mp3";
  const auto size = std::filesystem::file_size(file);
  std::filesystem::resize_file(file, size / 4);

  ASSERT_NO_FATAL_FAILURE(clickAcross(d, "pgcpl-seek", 0.75));
  waitPlayer(d, "pgcpl:title", "Second");
  waitPlayer(d, "pgcpl-play", "Pause");
  shot("cut-track-next");
  ASSERT_FALSE(HasFailure()) << d.prog->Stderr();
  ASSERT_NO_FATAL_FAILURE(quit(d));
}

INSTANTIATE_TEST_SUITE_P(Languages, LANLibraryRoad, ::testing::Values(kEnglish, kRussian),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace sonavel::startup::road
