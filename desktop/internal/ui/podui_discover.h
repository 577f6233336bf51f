// The podcast language that discovery uses, taken from the popular block's
// country and language.
//
//   ui::podLanguageOf(block)        // "pt" for a manual country BR
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "app/model.h"

namespace sonavel::ui {

// The podcast language of a country code (trimmed, upper-cased); empty for
// a country without one.
std::string podLanguageForCountry(std::string_view country);
// A language code trimmed, lower-cased and cut at its first "-": kept only
// when two or three letters a to z remain.
std::string podLanguageCode(std::string_view code);
// The podcast language of the popular block: the manual language, else a
// manual country's (unless it is English and a non-English language was
// detected), else the detected language, else the detected country's.
std::string podLanguageOf(const app::PopularBlock& b);

}  // namespace sonavel::ui
