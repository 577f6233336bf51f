// Text folding: the one normalisation applied to both sides of every text
// comparison of the panel (search, highlight, sorting, picker keys), so that
// case and accents do not matter.
//
//   ui::fold("Café")     == "cafe"
//   ui::fold("ЁЛКА")     == "елка"
//   ui::fold("ß Æ Ł")    == "ß æ ł"      // no canonical decomposition: only lowered
//
// A text of ASCII bytes only is lower-cased (A-Z); otherwise each code point
// is decoded (a bad byte sequence reads as U+FFFD), ASCII is lowered and
// every other code point replaced by `foldRune`: the Unicode simple lower
// case, decomposed (NFD), nonspacing marks (Mn) removed, recomposed (NFC).
// A lone combining mark folds to nothing, so decomposed and precomposed
// spellings fold alike. Nothing is trimmed, split or removed otherwise.
//
// Thread safety: any thread. The per-code-point results are cached in one
// process-wide map (never emptied) under a reader-writer lock.
#pragma once

#include <string>
#include <string_view>

namespace sonavel::ui {

std::string fold(std::string_view s);
// The folded form of one code point of 128 or above.
std::string foldRune(char32_t r);
// Appends the folded form of `s` to `out`.
void writeFold(std::string& out, std::string_view s);

}  // namespace sonavel::ui
