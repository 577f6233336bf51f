/*
 * Moves and edits a caret and selection over UTF-8 text that the caller holds, in byte offsets.
 * Character ends come from one forward scan, NextBoundary; the backward and word searches are
 * built on it, so they agree on where a character ends. Caret and anchor are the state that moves
 * and edits share, and Delete without a selection first makes one through Move. When the text
 * changes elsewhere, Clamp has to run before the offsets are used again.
 */
#include "framework/ui/text_edit.h"

#include <algorithm>

#include "base/unicode/props.h"
#include "base/utf8.h"

namespace sonavel::framework::ui {

namespace {

namespace utf8 = base::utf8;

// Code points that stay with the one before them.
bool Extends(char32_t r) {
  return base::unicode::IsMark(r) || (r >= 0xFE00 && r <= 0xFE0F) ||
         (r >= 0xE0100 && r <= 0xE01EF) || (r >= 0x1F3FB && r <= 0x1F3FF) || r == 0x200D;
}
bool RegionalIndicator(char32_t r) { return r >= 0x1F1E6 && r <= 0x1F1FF; }

bool WordRune(char32_t r) {
  return base::unicode::IsLetter(r) || base::unicode::IsNumber(r) || base::unicode::IsMark(r) ||
         r == '_' || r == '\'';
}

char32_t RuneAt(std::string_view s, size_t at) { return utf8::DecodeRune(s.substr(at)).rune; }

}  // namespace

size_t NextBoundary(std::string_view s, size_t at) {
  if (at >= s.size()) return s.size();
  utf8::Decoded d = utf8::DecodeRune(s.substr(at));
  size_t i = at + d.width;
  char32_t prev = d.rune;
  bool pairedFlag = false;
  while (i < s.size()) {
    utf8::Decoded n = utf8::DecodeRune(s.substr(i));
    if (prev == 0x200D || Extends(n.rune)) {
      // A joiner glues the next code point; marks and selectors follow.
    } else if (RegionalIndicator(prev) && RegionalIndicator(n.rune) && !pairedFlag) {
      // One pair joins at most: four regional indicators of four bytes each, read from 0, end at
      // 8, so two flags in a row stay two characters.
      pairedFlag = true;
    } else {
      break;
    }
    prev = n.rune;
    i += n.width;
  }
  return i;
}

size_t PrevBoundary(std::string_view s, size_t at) {
  at = std::min(at, s.size());
  if (at == 0) return 0;
  // Walk forward from the start of the text so that joined sequences and
  // flag pairs are measured exactly as NextBoundary does.
  size_t last = 0;
  for (size_t i = 0; i < at;) {
    size_t next = NextBoundary(s, i);
    // Not an equality test, so an offset inside a character gives that character's start.
    if (next >= at) return i;
    last = next;
    i = next;
  }
  return last;
}

// Skips what is not a word, then the word: in "Jazz, live" 4 leads to 10, and PrevWordStart takes
// 6 back to 0.
size_t NextWordEnd(std::string_view s, size_t at) {
  size_t i = std::min(at, s.size());
  while (i < s.size() && !WordRune(RuneAt(s, i))) i = NextBoundary(s, i);
  while (i < s.size() && WordRune(RuneAt(s, i))) i = NextBoundary(s, i);
  return i;
}

size_t PrevWordStart(std::string_view s, size_t at) {
  size_t i = std::min(at, s.size());
  while (i > 0) {
    size_t p = PrevBoundary(s, i);
    if (WordRune(RuneAt(s, p))) break;
    i = p;
  }
  while (i > 0) {
    size_t p = PrevBoundary(s, i);
    if (!WordRune(RuneAt(s, p))) break;
    i = p;
  }
  return i;
}

size_t TextEdit::SelectedRunes(std::string_view s) const { return utf8::RuneCount(Selected(s)); }

void TextEdit::Clamp(std::string_view s) {
  auto fix = [&](size_t v) {
    // In "e" with a two-byte combining accent, 1 is inside the character, which runs from 0 to 3,
    // so v becomes 0.
    v = std::min(v, s.size());
    // Onto a character boundary: the start of the character holding v.
    return v == s.size() ? v : (NextBoundary(s, PrevBoundary(s, v)) == v ? v : PrevBoundary(s, v));
  };
  caret = fix(caret);
  anchor = fix(anchor);
}

void TextEdit::Move(std::string_view s, Step step, int dir, bool extend) {
  // With "Jazz" selected, Left goes to 0 and Right to 4, whichever end holds the caret; word and
  // line steps start at the caret instead.
  if (!extend && HasSelection() && step == Step::Char) {
    Collapse(dir < 0 ? SelStart() : SelEnd());
    return;
  }
  size_t to = caret;
  switch (step) {
    case Step::Char:
      to = dir < 0 ? PrevBoundary(s, caret) : NextBoundary(s, caret);
      break;
    case Step::Word:
      to = dir < 0 ? PrevWordStart(s, caret) : NextWordEnd(s, caret);
      break;
    case Step::Line:
      to = dir < 0 ? 0 : s.size();
      break;
  }
  caret = to;
  if (!extend) anchor = to;
}

bool TextEdit::Insert(std::string& s, std::string_view t, bool multiline, size_t maxRunes) {
  std::string clean;
  clean.reserve(t.size());
  for (auto [r, w] : utf8::Runes(t)) {
    if (r == '\r') continue;
    if (r == '\n' && !multiline) continue;
    if (r != '\n' && (r < 0x20 || (r >= 0x7F && r < 0xA0))) continue;
    utf8::AppendRune(clean, r);
  }
  if (clean.empty() && !HasSelection()) return false;
  if (maxRunes > 0) {
    // The selection will be replaced, so it is not counted. Text that does not fit is refused
    // whole: 8 code points with 2 selected and 5 to insert make 11, too many for a limit of 10.
    size_t after = utf8::RuneCount(s) - SelectedRunes(s) + utf8::RuneCount(clean);
    if (after > maxRunes) return false;
  }
  size_t at = SelStart();
  s.replace(at, SelEnd() - at, clean);
  Collapse(at + clean.size());
  return true;
}

bool TextEdit::Delete(std::string& s, Step step, int dir) {
  if (!HasSelection()) {
    Move(s, step, dir, true);
    if (!HasSelection()) return false;
  }
  size_t at = SelStart();
  s.erase(at, SelEnd() - at);
  Collapse(at);
  return true;
}

void TextEdit::SelectWord(std::string_view s, size_t at) {
  at = std::min(at, s.size());
  if (at < s.size() && WordRune(RuneAt(s, at))) {
    // Steps past the character first, so that a click on a word's first letter finds this word: in
    // "to Jazz" 3 becomes 4 and the search back ends at 3, not 0.
    anchor = PrevWordStart(s, NextBoundary(s, at));
    caret = NextWordEnd(s, at);
  } else {
    anchor = at;
    caret = NextBoundary(s, at);
  }
}

}  // namespace sonavel::framework::ui
