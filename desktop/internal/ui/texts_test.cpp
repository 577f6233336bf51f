// Interface texts and keyed messages: language lookup, Translate and in,
// the merge rule of the translation tables, the records of the four
// languages, the message tables and the title split.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "testing/matchers.h"
#include "ui/messages.h"
#include "ui/picker.h"
#include "ui/texts.h"

namespace sonavel::ui {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Letter case, an underscore and a region suffix do not stop a match, so ru_RU and RU both reach
// ru. Chinese tags without the script, zh and zh_TW, land on zh-Hans, the one Chinese tag in
// LocaleTags(). An unsupported language, "C" and an empty tag give null rather than English;
// choosing a fallback is left to the caller.
TEST(EntryForTest, ToleratesTagForms) {
  struct Case {
    std::string_view in;
    const char* want;  // null: no entry
  } cases[] = {
      {"en", "en"},         {"ru_RU", "ru"},   {"RU", "ru"},           {"zh-Hans-CN", "zh-Hans"},
      {"zh_TW", "zh-Hans"}, {"zh", "zh-Hans"}, {"ko-KR", "ko"},        {"pt-BR", nullptr},
      {"C", nullptr},       {"", nullptr},     {"zh-hans", "zh-Hans"}, {"de", nullptr},
  };
  for (const Case& c : cases) {
    const langEntry* e = entryFor(c.in);
    if (!c.want) {
      EXPECT_EQ(e, nullptr) << c.in;
    } else {
      // ASSERT and not EXPECT, because the next line dereferences e. A failure here ends the test,
      // so the cases after it do not run.
      ASSERT_NE(e, nullptr) << c.in;
      EXPECT_EQ(e->tag, c.want) << c.in;
    }
  }
  EXPECT_EQ(entryByLang("ru_RU"), nullptr) << "the exact lookup is byte for byte";
  // Where entryFor gives null, stringsFor gives the English record, so an unsupported tag still
  // yields usable texts. The ru_RU line shows that it goes by the tolerant lookup, not the exact
  // one.
  EXPECT_EQ(stringsFor("pt-BR").lang, "en");
  EXPECT_EQ(stringsFor("ru_RU").lang, "ru");
}

// English and Russian come from the arguments; Korean and Chinese are looked up in the tables with
// the English text as the key. Rewording an English text in the code therefore loses its
// translations until the table row is changed too.
TEST(TranslateTest, PicksTheLanguageAndFallsBack) {
  // A key every table would hold: the main table translates "Up next".
  const std::string ko = Translate("ko", "Up next", "Следующие");
  EXPECT_EQ(ko, "다음 재생");
  EXPECT_EQ(Translate("zh-TW", "Up next", "Следующие"), "接下来播放");
  EXPECT_EQ(Translate("", "Up next", "Следующие"), "Up next");
  EXPECT_EQ(Translate("de", "Up next", "Следующие"), "Up next");
  EXPECT_EQ(Translate("ru_RU", "Up next", "Следующие"), "Следующие");
  // Korean is supported but has no row for this key, so the English argument is returned, not the
  // Russian one.
  EXPECT_EQ(Translate("ko", "A text no table holds", "Текст"), "A text no table holds");
}

TEST(TranslateTest, InUsesTheRecordsLanguage) {
  i18n pair{"Up next", "Следующие"};
  EXPECT_EQ(pair.in(stringsFor("ko")), "다음 재생");
  EXPECT_EQ(pair.in(stringsFor("en")), "Up next") << "English even though a map holds the key";
  EXPECT_EQ(pair.in(stringsFor("ru")), "Следующие");
  EXPECT_EQ(pair.in(stringsFor("zh-Hans")), "接下来播放");
  // Only lang is changed on a copy of the English record. This shows that in() goes by the lang
  // value it finds there and falls back when that value names no entry.
  strs odd = stringsFor("en");
  odd.lang = "de";
  EXPECT_EQ(pair.in(odd), "Up next") << "no entry: English";
}

// The last argument of mergeTable picks the column: true takes the Korean cell, false the Chinese.
// An empty cell must not become an entry, or lookups would find a blank text instead of falling
// back to English.
TEST(TranslateTest, RowsWithoutTheLanguageAddNothing) {
  std::unordered_map<std::string, std::string> map;
  mergeTable(map, {"t", {{"Hello", "", "你好"}}}, true);
  EXPECT_FALSE(map.contains("Hello")) << "a row the language does not translate adds nothing";
  mergeTable(map, {"t", {{"Hello", "", "你好"}}}, false);
  EXPECT_EQ(map.at("Hello"), "你好");
}

TEST(MergeTest, EarlierTablesWin) {
  std::unordered_map<std::string, std::string> ko;
  mergeTable(ko, {"main", {{"Play", "재생", "播放"}, {"Stop", "정지", "停止"}}}, true);
  mergeTable(ko, {"feature", {{"Play", "플레이", "玩"}, {"Queue", "대기열", "队列"}}}, true);
  EXPECT_EQ(ko.at("Play"), "재생") << "a key the main table holds keeps its text";
  EXPECT_EQ(ko.at("Queue"), "대기열");
  // Play and Stop from the first table and Queue from the second make three; the second Play adds
  // no entry.
  EXPECT_EQ(ko.size(), 3u);
}

TEST(MergeTest, TablesParseStrictly) {
  // In this literal \t is a real tab that separates cells, while \\t is a backslash and a letter
  // that the parser must unescape inside a cell. The comment and the blank line produce no row,
  // which is why one row is expected.
  auto t = parseTable("x", "# comment\n\nA\\tB\tㄱ\\nㄴ\t甲\\\\\n");
  ASSERT_THAT(t, testing::IsOk());
  ASSERT_EQ(t->rows.size(), 1u);
  EXPECT_EQ(t->rows[0].en, "A\tB");
  EXPECT_EQ(t->rows[0].ko, "ㄱ\nㄴ");
  EXPECT_EQ(t->rows[0].zh, "甲\\");
  // A row with two cells and a row with the unknown escape \q are both errors that name the line,
  // instead of being skipped.
  EXPECT_THAT(parseTable("x", "only two\tcells\n"), testing::ErrorHasText(HasSubstr("line 1")));
  EXPECT_THAT(parseTable("x", "a\tb\tc\\q\n"), testing::ErrorHasText(HasSubstr("line 1")));
}

TEST(MergeTest, EmbeddedTablesLoadInOrder) {
  const auto& tables = translationTables();
  ASSERT_FALSE(tables.empty());
  // The main table has to come first because mergeTable keeps the first text it meets for a key.
  // In any later place, a feature table could override it.
  EXPECT_EQ(tables.front().name, "main");
  std::set<std::string> names;
  for (const trTable& t : tables) EXPECT_TRUE(names.insert(t.name).second) << t.name;
}

TEST(KeyedMessageTest, ReadsTheRecordsLanguage) {
  // The count is pinned, so adding or removing a message means changing this number as well.
  EXPECT_EQ(msgs().size(), 70u);
  std::set<std::string_view> ids;
  for (const keyedMsg& k : msgs()) {
    EXPECT_TRUE(ids.insert(k.id).second) << k.id;
    EXPECT_FALSE(k.m.en.empty() || k.m.ru.empty() || k.m.ko.empty() || k.m.zh.empty()) << k.id;
  }
  EXPECT_THAT(stringsFor("ko").t("hint"), HasSubstr("스페이스"));
  EXPECT_EQ(stringsFor("ru").t("customBadge"), "Своя");
  EXPECT_EQ(stringsFor("zh-Hans").t("cancel"), "取消");
  // t() returns the text with {name} still in it; filling the placeholder is a separate step.
  EXPECT_EQ(stringsFor("en").t("origName"), "Original name: {name}");
  // An unknown id gives an empty string in each language, with no fallback to English or to the id
  // itself.
  for (std::string_view lang : {"en", "ru", "ko", "zh-Hans"}) {
    EXPECT_EQ(stringsFor(lang).t("noSuchMessage"), "") << lang;
  }
}

TEST(RecordsTest, EveryLanguageFillsEveryText) {
  // Collects the plain texts of a record by hand. A text added to strs is checked for emptiness
  // only once it is listed here.
  auto fields = [](const strs& s) {
    std::vector<std::string> v = {
        s.search,         s.stations,       s.live,         s.genreImage, s.appName,
        s.chooseStation,  s.connecting,     s.reconnecting, s.paused,     s.stopped,
        s.play,           s.pause,          s.stop,         s.volume,     s.mute,
        s.unmute,         s.share,          s.options,      s.copyTrack,  s.quit,
        s.nothingFound,   s.open,           s.clear,        s.favorites,  s.genres,
        s.recent,         s.noRecent,       s.start,        s.tipStart,   s.stationLogo,
        s.trackCover,     s.edit,           s.done,         s.reorder,    s.retry,
        s.addFavorite,    s.removeFavorite, s.quieter,      s.louder,     s.appIcon,
        s.tipFavorites,   s.tipGenres,      s.tipEdit,      s.tipDone,    s.playlist,
        s.tipPlaylist,    s.np.open,        s.np.back,      s.np.actions, s.np.prevStation,
        s.np.nextStation, s.np.prevHint,    s.np.nextHint,  s.np.earlier, s.np.copyOf,
        s.np.findIn,      s.np.sleepTimer,  s.np.off,       s.np.minutes, s.np.appleMusic,
        s.np.disconnect,  s.np.openHint,    s.np.equalizer};
    for (const auto& f : s.np.findNames) v.push_back(f);
    return v;
  };
  const strs& en = stringsFor("en");
  const xstrs& xen = en.x();
  for (std::string_view lang : {"en", "ru", "ko", "zh-Hans"}) {
    const strs& s = stringsFor(lang);
    EXPECT_EQ(s.lang, lang);
    for (const std::string& f : fields(s)) EXPECT_FALSE(f.empty()) << lang;
    EXPECT_EQ(s.errs.size(), 6u) << lang;
    EXPECT_FALSE(s.errs.contains(playback::ErrorKind::kNone)) << lang;
    const xstrs& x = s.x();
    // Compares addresses: x() must refer to the entry's own record, not to a copy.
    EXPECT_EQ(&x, entryByLang(lang)->xs);
    // The equal sizes together with the key check in the loop below prove that each language has
    // exactly the English set of keys.
    ASSERT_EQ(x.ux.size(), 13u) << lang;
    for (const auto& [key, m] : xen.ux) {
      ASSERT_TRUE(x.ux.contains(key)) << lang << " " << key;
      // The action is behaviour, not text, so it must be the same in each language; only Short and
      // Detail are translated.
      EXPECT_EQ(x.ux.at(key).Action, m.Action) << lang << " " << key;
      EXPECT_FALSE(x.ux.at(key).Short.empty() || x.ux.at(key).Detail.empty()) << lang << key;
    }
    EXPECT_EQ(x.plain.size(), 3u) << lang;
    EXPECT_EQ(x.sysName.size(), 5u) << lang;
    EXPECT_EQ(x.sysText.size(), 5u) << lang;
    for (const std::string* f : {&x.consentText, &x.sysUnknownDistro, &x.popDetectedLink,
                                 &x.eqStationPreset, &x.sysCheckSection, &x.welcomeTitle}) {
      EXPECT_FALSE(f->empty()) << lang;
    }
  }
  EXPECT_EQ(stringsFor("ko").x().sysName.at("mfp"), "Media Feature Pack");
  EXPECT_EQ(stringsFor("zh-Hans").x().sysName.at("indicator"), "AppIndicator");
  EXPECT_EQ(stringsFor("ru").np.findNames[4], "Веб-поиск");
  EXPECT_EQ(stringsFor("ru").np.open, "Открыть Now Playing");
}

TEST(MessageMapTest, ErrorKeysActionsAndComponents) {
  using playback::ErrorKind;
  // Several error kinds share one message key, and a server error has none of its own and takes
  // "unknown".
  EXPECT_EQ(errorKey(ErrorKind::kForbidden), "http_4xx");
  EXPECT_EQ(errorKey(ErrorKind::kNotFound), "http_4xx");
  EXPECT_EQ(errorKey(ErrorKind::kServer), "unknown");
  EXPECT_EQ(errorKey(ErrorKind::kNetwork), "offline");
  const xstrs& x = stringsFor("en").x();
  EXPECT_EQ(x.ux.at("unknown").Action, playback::Action::kRetry);
  for (const auto& [key, m] : x.ux) {
    // Compares two booleans, so it checks both directions: offline_mode has no action, and each
    // other message has one.
    EXPECT_EQ(m.Action == playback::Action::kNone, key == "offline_mode") << key;
  }
  EXPECT_EQ(sysKey("AAC decoder"), "aac");
  EXPECT_EQ(sysKey("Unlisted thing"), "");
  EXPECT_EQ(stringsFor("ru").x().component("AAC decoder"), "Декодер AAC");
  // A component without a key is shown under the name it was given, so sysKey's empty result never
  // reaches the user here.
  EXPECT_EQ(stringsFor("ru").x().component("Unlisted thing"), "Unlisted thing");
  EXPECT_EQ(welcomeSubtitle(stringsFor("ru")), "Тысячи радиостанций — прямо из системного трея");
  EXPECT_EQ(accountSyncProblem(3).in(stringsFor("en")),
            "Sync is paused. Your changes stay on this device.");
  EXPECT_TRUE(accountSyncProblem(6).en.empty());
  EXPECT_EQ(discoverTitle("T7").ru, "Популярное: {country}");
}

TEST(LanguageOptionsTest, SystemFirstThenTheFourLanguages) {
  auto opts = interfaceLanguageOptions(stringsFor("en"));
  ASSERT_EQ(opts.size(), 5u);
  EXPECT_EQ(opts[0].code, "system");
  EXPECT_EQ(opts[0].label, "System");
  // The keys are folded for search: lower case, and й reduced to и, hence the spelling
  // "системныи".
  EXPECT_THAT(opts[0].keys, ElementsAre("system", "системныи", "auto", "автоматически"));
  std::vector<std::string> labels;
  for (size_t i = 1; i < opts.size(); ++i) labels.push_back(opts[i].label);
  EXPECT_THAT(labels,
              ElementsAre("English", "Русский · Russian", "한국어 · Korean", "简体中文 · Chinese"));
  auto ru = interfaceLanguageOptions(stringsFor("ru"));
  EXPECT_EQ(ru[0].label, "Системный");
  EXPECT_EQ(ru[2].label, "Русский") << "the localized name folds like the own name";
  // The order is the same in each interface language, so index 1 is still English; only the second
  // half of the label is localized.
  EXPECT_EQ(ru[1].label, "English · Английский");
  EXPECT_EQ(searchOptions(ru, "корей").front().code, "ko");
}

TEST(MenuLabelsTest, TrayTexts) {
  EXPECT_THAT(MenuLabels("ru_RU"), ElementsAre("Играть", "Пауза", "Открыть Sonavel",
                                               "Выйти из Sonavel", "В прямой эфир"));
  EXPECT_EQ(MenuLabels("xx")[3], "Quit Sonavel");
  EXPECT_THAT(LocaleTags(), ElementsAre("en", "ru", "ko", "zh-Hans"));
}

// The split is at the first " - ", so "AC/DC - Back in Black - Live" keeps its second dash in the
// title. When one side is empty the dash is dropped and the other side becomes the title, never
// the artist: "Artist - " gives the title "Artist".
TEST(TrackPartsTest, SplitsStreamTitles) {
  struct Case {
    std::string_view in, artist, title;
  } cases[] = {
      {"Artist - Song", "Artist", "Song"},
      {"  A - B  ", "A", "B"},
      {"Song -", "", "Song"},
      {"- Song", "", "Song"},
      {" - Song", "", "Song"},
      {"Artist - ", "", "Artist"},
      {"   ", "", ""},
      {"AC/DC - Back in Black - Live", "AC/DC", "Back in Black - Live"},
      {"Just a title", "", "Just a title"},
      {"-", "", ""},
  };
  for (const Case& c : cases) {
    auto [a, t] = trackParts(c.in);
    EXPECT_EQ(a, c.artist) << c.in;
    EXPECT_EQ(t, c.title) << c.in;
  }
}

}  // namespace
}  // namespace sonavel::ui
