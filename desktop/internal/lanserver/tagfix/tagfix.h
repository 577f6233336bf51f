// Song tags written in Windows-1251 that a tagger or the music daemon read as
// Latin-1 ("Êèíî" for "Кино"): the repair that gives them back their Cyrillic
// letters, and leaves every other text alone.
//
//   auto [text, repaired] = tagfix::Repair("\u00CA\u00E8\u00ED\u00EE");   // "Кино", true
//
// A text is repaired only when it is made of characters up to U+00FF with at
// least two letters of U+00C0..U+00FF in a row, and every character from
// U+0080 up, read as a Windows-1251 byte, becomes a Cyrillic letter or one of
// the punctuation marks that Russian texts use (« » – — “ ” „ … №).
//
// Pure; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace sonavel::lanserver::tagfix {

// The repaired text and true, or the text unchanged and false.
std::pair<std::string, bool> Repair(std::string_view text);

}  // namespace sonavel::lanserver::tagfix
