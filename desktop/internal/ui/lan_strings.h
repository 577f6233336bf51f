// Texts of the LAN library screens that are more than a call-site pair: the
// track count with its plural forms, which the Library tab's connection line
// and the LAN settings pages share.
//
//   std::string t = ui::tracksCount(f.s, 21);   // "21 tracks", "21 трек"
//
// Pure functions over the read-only text tables: any thread.
#pragma once

#include <string>

#include "ui/texts.h"

namespace sonavel::ui {

// "{n} tracks" in the record's language: English "track" only for 1; Russian
// "трек" / "трека" / "треков" by the last two digits; other languages the
// translated template with the number filled in. Only `s.lang` is read.
std::string tracksCount(const strs& s, int n);

}  // namespace sonavel::ui
