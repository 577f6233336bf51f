// Interface texts: the four interface languages, their named text records
// and translation maps, and the small text operations every screen uses.
//
//   const ui::strs& s = ui::stringsFor(c.Language());        // English for an unknown tag
//   flatText(c, s.search, st);                                // a named text
//   flatText(c, ui::i18n{"Close", "Закрыть"}.in(s), st);      // a call-site pair
//   std::string t = ui::Translate("ko", "Up next", "Следующие");   // shell: tag only
//   ui::fill(s.x().retryIn, {"n", "5"});                      // placeholders (flat_text.h)
//
// English and Russian are written at the call site (or in the records);
// Korean and Simplified Chinese come from a translation map per language,
// keyed by the exact English text. The maps are embedded tables, one per
// feature, merged in a fixed order at start (the first table holding a key
// wins); English is the fallback for anything missing or empty.
//
// Every table here is built once, before any window exists (on the first
// call of any function of this header, under a once-guard), and is only read
// afterwards: every function may run on any thread and needs no lock.
#pragma once

#include <array>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "playback/types.h"

namespace sonavel::ui {

struct xstrs;
struct pickOption;

// A playback problem as the error sheet and the status line show it.
struct uxMsg {
  std::string Short;
  std::string Detail;  // may hold {code}, {codec} or {content-type}
  playback::Action Action = playback::Action::kNone;
};

// The now-playing menu texts of one language.
struct npStrings {
  std::string open, back, actions, prevStation, nextStation, prevHint, nextHint, earlier, copyOf,
      findIn, sleepTimer, off, minutes, appleMusic, disconnect, openHint;
  // Apple Music, Spotify, YouTube Music, Bandcamp, Web search.
  std::array<std::string, 5> findNames;
  std::string equalizer;
};

// The named texts of the main panel in one language. `lang` is the
// language's tag; `x()` gives the extended record of the same language.
struct strs {
  std::string lang;
  std::string search, stations, live, genreImage, appName, chooseStation, connecting, reconnecting,
      paused, stopped, play, pause, stop, volume, mute, unmute, share, options, copyTrack, quit,
      nothingFound, open, clear, favorites, genres, recent, noRecent, start, tipStart, stationLogo,
      trackCover, edit, done, reorder, retry, addFavorite, removeFavorite, quieter, louder, appIcon,
      tipFavorites, tipGenres, tipEdit, tipDone, playlist, tipPlaylist;
  npStrings np;
  // Short label per playback error kind (kNone has no entry).
  std::map<playback::ErrorKind, std::string> errs;

  // The extended texts of `lang` (entryByLang), the English ones when the
  // table has no entry with exactly that tag.
  const xstrs& x() const;
  // Keyed message lookup (messages.h): the text of `id` in this record's
  // language, English when that is empty; empty text for an unknown id.
  std::string_view t(std::string_view id) const;
};

// The extended texts of one language.
struct xstrs {
  // Error key (offline, timeout, http_4xx…) to its message; 13 keys.
  std::map<std::string, uxMsg, std::less<>> ux;
  // The detail of the keys that carry a placeholder, written without it.
  std::map<std::string, std::string, std::less<>> plain;
  // System component key (aac, mfp, indicator, secrets, shortcuts) to the
  // consequence of its absence and to its display name.
  std::map<std::string, std::string, std::less<>> sysText, sysName;

  std::string buffering, bufferingPct, pausedConn, noConnection, noInternet, retryIn,
      reconnectingNow, goLiveFull, reportShort, rowPlaying, rowPaused, rowConnecting, rowFailed,
      rowFavorite, stoppedAt, goLive, sleepIn, secondsUnit, resizePanel, retry, reportProblem,
      findSimilar, otherStream, changeAddress, checkAgain, couldNotPlay, details, technical, close,
      errorCode, httpStatus, time, url, sysTitle, sysSystem, sysImportant, sysRecommended,
      sysUnknown, sysLater, sysCheckAgain, sysCopy, sysCopied, sysRestart, sysUnknownDistro,
      sysCommand, sysNotChecked, sysFlatpak, welcomeTitle, welcomeSub, consentTitle, consentText,
      consentYes, consentNo, addByURL, autostart, emptyFav, popTitleCL, popTitleC, popTitleL,
      popTitleG, popAuto, popDetected, popChange, popCountry, popLanguage, popSettingsRow,
      popDetectedLink, pickNoMatch, pickSearchHint, langSystem, pinOnNote, pinOffNote, results,
      scopeAll, scopeStations, scopeTip, genreRowCount, loadingCatalog, searchingServices,
      nothingFoundQ, requestStation, sysOK, settings, general, playbackSec, shortcuts, equalizer,
      pluginsSec, advanced, about, statistics, accountSec, usageTraffic, usageTime, usageTracks,
      usageStations, usageGenres, usageToday, usageWeek, usageMonth, usageAllTime, usageReset,
      usageResetAsk, usageResetYes, eqOn, eqAuto, eqPreset, eqPreamp, eqForStation, eqUseGenre,
      eqManual, eqSaveAs, eqRename, eqDelete, eqReset, eqDB, eqHz, eqKHz, eqPresetName,
      eqStationPreset, miniPlayer, trackActions, sysCheckSection;

  // The display name of a system-check component: sysName of its key
  // (sysKey, messages.h) when there is one, else the name as given.
  std::string component(std::string_view name) const;
};

// An English and Russian text pair: the form in which screens and
// enumeration-keyed tables write their texts. It holds views: both texts
// must outlive it and its results (string literals and the static tables
// do).
struct i18n {
  std::string_view en, ru;

  // The text for the record's language: "en" the English, "ru" the
  // Russian; for another language the translation map's value of `en` when
  // present and not empty; else the English.
  std::string_view in(const strs& s) const;
};

// One interface language.
struct langEntry {
  std::string tag;   // "en", "ru", "ko", "zh-Hans"
  std::string name;  // its own name: "English", "Русский", "한국어", "简体中文"
  const strs* s = nullptr;
  const xstrs* xs = nullptr;
};

// The language table, in its fixed order (en, ru, ko, zh-Hans).
std::span<const langEntry> locales();

// Tolerant lookup of a language tag: "_" read as "-", case ignored; the
// longest entry whose tag equals the text or is a prefix of it followed by
// "-"; else the first entry with the same primary subtag. ru_RU → ru,
// zh-Hans-CN and zh_TW → zh-Hans, pt-BR and C → none (null).
const langEntry* entryFor(std::string_view lang);
// Exact lookup: the first entry whose tag equals the text byte for byte.
const langEntry* entryByLang(std::string_view lang);
// The record of entryFor(lang), the English one when there is none.
const strs& stringsFor(std::string_view lang);

// The text for a language tag (the shell, status texts): the English for no
// entry or "en", the Russian for a Russian entry (also ru-RU), else the
// map's value of `en` when present and not empty, else the English.
std::string Translate(std::string_view lang, std::string_view en, std::string_view ru);

// The tags in table order: "en", "ru", "ko", "zh-Hans".
std::vector<std::string> LocaleTags();

// The interface-language picker's options: "system" first, then one per
// language in table order (picker.h has pickOption).
std::vector<pickOption> interfaceLanguageOptions(const strs& s);

// Play, pause, open, quit and "Go live" in the language of the tag (the
// tray and application menus).
std::array<std::string, 5> MenuLabels(std::string_view lang);

// Splits a stream title into (artist, title): at the first " - " when both
// sides are non-empty after trimming; otherwise the artist is empty.
std::pair<std::string, std::string> trackParts(std::string_view title);

// ---- tables merged into the translation maps ----

// One embedded translation table: its rows {English, Korean, Chinese}.
// Empty Korean or Chinese cells are rows a language does not translate.
struct trRow {
  std::string en, ko, zh;
};
struct trTable {
  std::string name;  // the table's file name ("main", "account-link"…)
  std::vector<trRow> rows;
};
// The embedded tables in merge order (the main table first), parsed on
// first use: the Korean and Chinese texts are merged from them the first
// time a text of that language is asked for, so a session shown in English
// or Russian never builds them. Parsing is strict: a malformed table is a
// build defect and ends the program with a message naming the file and
// line.
const std::vector<trTable>& translationTables();
// Merges `table` into `map`: keys already present keep their value.
void mergeTable(std::unordered_map<std::string, std::string>& map, const trTable& table,
                bool korean);
// Parses one table file (rows of tab-separated English, Korean and Chinese
// text; "\n", "\t" and "\\" escaped; "#" lines and blank lines ignored).
// Errors: a text naming the line.
base::Result<trTable> parseTable(std::string_view name, std::string_view text);

}  // namespace sonavel::ui
