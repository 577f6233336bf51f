// The search filters' names and menu texts, shared by the chip row, the
// pickers, the plugin search request and the podcast category start.
//
//   ui::filterTitle(ui::filterCountry, "de", "ru")   // "Германия"
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "ui/index.h"
#include "ui/texts.h"

namespace sonavel::ui {

// The display name of a filter value: the genre's name, the country's name
// (the upper-cased code without one), the language's name, each with its
// first letter upper-cased; a podcast category's value as it is.
std::string filterTitle(int kind, std::string_view value, std::string_view lang);
// The add menu's entry ("Genre…") and the picker's title ("Genre").
std::string kindMenuLabel(int kind, const strs& s);
std::string kindTitle(int kind, const strs& s);

}  // namespace sonavel::ui
