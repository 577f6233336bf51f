// Editing a text: caret, selection, input-method pre-edit, and the moves
// and edits keys make. Pure functions of the text; the text input element
// (Ctx::TextInput) drives it with keys, text and pointer positions.
//
// Positions are byte offsets into the UTF-8 text, always on a boundary of a
// user-perceived character (a code point with the marks, variation selectors
// and zero-width joiners that follow it), so a caret never splits one.
//
//   ui::TextEdit e;
//   e.Insert(s, "Jazz");            // s == "Jazz", caret after it
//   e.Move(s, ui::TextEdit::Step::Word, -1, /*extend=*/true);   // selects "Jazz"
//   e.Selected(s)                   // "Jazz"
//
// Thread safety: plain values.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sonavel::framework::ui {

struct TextEdit {
  size_t caret = 0;   // where typing goes
  size_t anchor = 0;  // the other end of the selection (== caret: none)
  // Input-method pre-edit shown at the caret, not yet part of the text.
  std::string preedit;
  int preeditCursor = 0;  // in code points

  enum class Step { Char, Word, Line };

  size_t SelStart() const { return caret < anchor ? caret : anchor; }
  size_t SelEnd() const { return caret < anchor ? anchor : caret; }
  bool HasSelection() const { return caret != anchor; }
  std::string_view Selected(std::string_view s) const {
    return s.substr(SelStart(), SelEnd() - SelStart());
  }
  // Characters selected (code points).
  size_t SelectedRunes(std::string_view s) const;

  // Brings caret and anchor into the text and onto character boundaries
  // (after the text changed from outside).
  void Clamp(std::string_view s);
  void SelectAll(std::string_view s) {
    anchor = 0;
    caret = s.size();
  }
  void Collapse(size_t at) { caret = anchor = at; }
  // Moves by characters or words (dir −1 or +1; Line: to the start or end of
  // the text); extends the selection or collapses it (a collapsing step with a
  // selection goes to its edge).
  void Move(std::string_view s, Step step, int dir, bool extend);
  // Replaces the selection with `t` (control characters other than newlines
  // dropped; newlines too unless `multiline`). Returns false when nothing
  // changed, also when `maxRunes` would be passed (0: no limit).
  bool Insert(std::string& s, std::string_view t, bool multiline = false, size_t maxRunes = 0);
  // Deletes the selection, else a character or word before (dir −1) or after
  // the caret. Returns false when nothing changed.
  bool Delete(std::string& s, Step step, int dir);
  // Selects the word around a position (double click).
  void SelectWord(std::string_view s, size_t at);
};

// Character (grapheme) boundaries next to a byte offset.
size_t NextBoundary(std::string_view s, size_t at);
size_t PrevBoundary(std::string_view s, size_t at);
// Word boundaries: the end of the next word, the start of the previous one.
size_t NextWordEnd(std::string_view s, size_t at);
size_t PrevWordStart(std::string_view s, size_t at);

}  // namespace sonavel::framework::ui
