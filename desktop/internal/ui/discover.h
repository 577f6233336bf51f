// Helpers of the Discover and search screens that the foundation needs and
// that those screens reuse: localized country and language names, the shelf
// header row, the picker bridge to the shell's matcher, and a station's genre
// text.
//
//   ui::languageName("ru", "de-AT")      // "немецкий"
//   ui::capFirst("немецкий")             // "Немецкий"
//   ui::genreQueryOf("en", station)      // "Jazz"
//
// Pure functions except shelfHeadRow (UI thread, inside a frame).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalog/station.h"
#include "framework/ui/ctx.h"
#include "ui/picker.h"

namespace sonavel::ui {

struct frame;

// The name of a region code in the interface language ("ru", "ko",
// "zh-Hans"; English otherwise); the code as given when there is none.
std::string countryName(std::string_view lang, std::string_view code);
// The name of a language code (lower-cased, cut at its first "-") in the
// interface language; the code as given when the table has no (or an
// empty) name.
std::string languageName(std::string_view lang, std::string_view code);
// The text with its first character in upper case; unchanged when empty or
// when its first character does not decode.
std::string capFirst(std::string_view s);
// A shelf header row: 20 × text scale + 12 high, padding 12 top, 12 right,
// 0 bottom, 12 left, children centred vertically.
framework::ui::El shelfHeadRow(const frame& f, framework::ui::Ctx& c);
// The options filtered and ordered by the matcher (searchOptions without
// one); positions outside the list are skipped.
std::vector<pickOption> searchOptionsVia(const OptionMatcher& m,
                                         const std::vector<pickOption>& options,
                                         std::string_view query);
// The localized name of the station's first genre identifier, else its first
// category as it is, else the localized name of its genre text.
std::string genreQueryOf(std::string_view lang, const catalog::Station& s);

}  // namespace sonavel::ui
