// The discovery categories of the start page and the category page: the
// names in the interface language, which categories a Discover mode shows,
// and the pure rules of the page's podcast state.
//
//   ui::categoryName(cat, "pt-BR")   // "pt-BR", else "pt", else "pt-PT", else "en"
//
// Pure functions.
#pragma once

#include <string>
#include <string_view>

#include "contracts/sources/sources.h"

namespace sonavel::ui {

// The category's name for the language tag: the tag's, its base's, a name
// whose tag shares the base (tags in byte order), else the English one.
std::string categoryName(const contracts::sources::Category& c, std::string_view lang);
// The genre art key of a category's icon.
std::string categoryIconGenre(std::string_view icon);

}  // namespace sonavel::ui
