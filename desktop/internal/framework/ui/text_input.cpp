// Text inputs, text areas, selectable text and the combobox field.
//
// The element is a clipped box holding one text element (the bound text,
// masked or with the input method's pre-edit spliced in at the caret) and,
// while empty, a pass-through placeholder. The caret, the selection and the
// pre-edit underline are painted over the text from the paragraph the
// layout made; pointer positions map back to the text through the paragraph
// of the last frame.
#include <algorithm>

#include "base/utf8.h"
#include "framework/ui/control_state.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {

namespace {

namespace utf8 = base::utf8;
// Three bytes in UTF-8. ToShown and FromShown count on that size, so another mask character needs
// their factor of 3 changed too.
constexpr std::string_view kBullet = "\u2022";

// Area and Selectable keep line breaks and move by lines; Combo edits like Input, with its list
// keys taken out beforehand by ComboField.
enum class Kind { Input, Area, Selectable, Combo };

// What the helpers share while one field is built. Most members are references, so a Field must
// not outlive the call that made it; callbacks that run later copy what they need.
struct Field {
  Ctx& c;
  std::string key;
  std::string& text;
  const TextOpts& o;
  Kind kind;
  TextInputState& st;
  ControlState& cs;
  bool multiline() const { return kind == Kind::Area || kind == Kind::Selectable; }
  bool editable() const { return !o.readOnly && kind != Kind::Selectable; }
};

// The text as shown: masked, with the pre-edit at the caret.
std::string Shown(const Field& f) {
  std::string out;
  const TextEdit& e = f.st.edit;
  auto add = [&](std::string_view part) {
    if (!f.o.masked) {
      out += part;
      return;
    }
    // One bullet for each code point, not for each visible character: a letter with a separate
    // accent shows two.
    for (size_t i = 0, n = utf8::RuneCount(part); i < n; ++i) out += kBullet;
  };
  add(std::string_view(f.text).substr(0, e.caret));
  // The pre-edit goes in as its own bytes, which is why ToShown adds its byte size and not a
  // bullet count.
  out += e.preedit;
  add(std::string_view(f.text).substr(e.caret));
  return out;
}

// Byte offsets between the text and what is shown.
size_t ToShown(const Field& f, size_t b) {
  const TextEdit& e = f.st.edit;
  // Masked, each code point before b takes 3 bytes: b = 3 in "héllo" is two code points, so 6.
  size_t base = f.o.masked ? utf8::RuneCount(std::string_view(f.text).substr(0, b)) * 3 : b;
  // The caret's own offset maps behind the pre-edit; callers that need its start subtract its size
  // again.
  if (!e.preedit.empty() && b >= e.caret) base += e.preedit.size();
  return base;
}

// Reverses ToShown; places inside the pre-edit have no offset in the text and give the caret. With
// "Jazz", caret 2 and a pre-edit of 3 bytes, shown 4 gives 2 and shown 6 gives 3.
size_t FromShown(const Field& f, size_t s) {
  const TextEdit& e = f.st.edit;
  size_t caretShown = ToShown(f, e.caret) - (e.preedit.empty() ? 0 : e.preedit.size());
  if (!e.preedit.empty()) {
    if (s >= caretShown && s <= caretShown + e.preedit.size()) return e.caret;
    if (s > caretShown) s -= e.preedit.size();
  }
  if (!f.o.masked) return std::min(s, f.text.size());
  // Rounds down, so an offset inside a bullet counts as the one before that bullet.
  size_t runes = s / 3;
  return utf8::CutRunes(f.text, runes).size();
}

// The text offset under a window position, from the last frame's layout.
std::optional<size_t> OffsetAt(const Field& f, Point p) {
  // No paragraph is known until the field has been laid out once, so there is nothing to map a
  // position with.
  if (!f.st.para) return std::nullopt;
  Point local = p - f.st.textBox.Origin();
  size_t shown = f.st.para->IndexAt(local);
  return FromShown(f, shown);
}

void Copy(Field& f) {
  // A masked text never reaches the clipboard, and an empty selection leaves the clipboard as it
  // was.
  if (f.o.masked || !f.st.edit.HasSelection()) return;
  f.c.Host().SetClipboard(std::string(f.st.edit.Selected(f.text)));
}

// Up and Down in a wrapped text: the offset one line above or below.
void MoveLine(Field& f, int dir, bool extend) {
  if (!f.st.para) return;
  Rect cr = f.st.para->CaretRect(ToShown(f, f.st.edit.caret));
  // One pixel beyond the caret's line is enough to land in the neighbouring line, whatever its
  // height. Above the first line or below the last one, the caret goes to the start or end of the
  // whole text.
  float y = dir < 0 ? cr.y - 1 : cr.Bottom() + 1;
  if (y < 0 || y > f.st.para->Height()) {
    f.st.edit.Move(f.text, TextEdit::Step::Line, dir, extend);
    return;
  }
  size_t to = FromShown(f, f.st.para->IndexAt({cr.x, y}));
  f.st.edit.caret = to;
  if (!extend) f.st.edit.anchor = to;
}

// One routed key. Returns true when the text changed.
bool Key(Field& f, const InputEvent& e) {
  TextEdit& ed = f.st.edit;
  uint32_t m = e.mods & kModMask;
  bool shift = m & kModShift, ctrl = m & kModCtrl;
  auto step = ctrl ? TextEdit::Step::Word : TextEdit::Step::Char;
  switch (e.key) {
    case key::Left:
    case key::Right: {
      int dir = e.key == key::Left ? -1 : 1;
      // Offsets follow reading order, so in a right-to-left layout the left arrow moves to later
      // text.
      if (f.c.Rtl()) dir = -dir;
      ed.Move(f.text, step, dir, shift);
      return false;
    }
    case key::Home:
    case key::End:
      ed.Move(f.text, TextEdit::Step::Line, e.key == key::Home ? -1 : 1, shift);
      return false;
    case key::Up:
    case key::Down:
      // One-line fields ignore these keys; an open or closed combobox takes them for its list
      // before they get here.
      if (f.multiline()) MoveLine(f, e.key == key::Up ? -1 : 1, shift);
      return false;
    case key::Backspace:
    case key::Delete:
      return f.editable() && ed.Delete(f.text, step, e.key == key::Backspace ? -1 : 1);
    case key::Enter:
    case key::KeypadEnter:
      // Falls short of a newline only when the limit is reached. The other kinds note the frame
      // number instead, so a submit belongs to one frame and needs no reset.
      if (f.kind == Kind::Area && f.editable()) return ed.Insert(f.text, "\n", true, f.o.maxRunes);
      if (f.kind == Kind::Input || f.kind == Kind::Combo) {
        f.cs.submitted = f.c.FrameNumber();
      }
      return false;
    case key::Escape:
      f.cs.escaped = f.c.FrameNumber();
      return false;
    default:
      break;
  }
  // Plain letters do nothing here: typed text arrives as text events, and inserting it for the key
  // as well would double it.
  if (m != kModCtrl && m != (kModCtrl | kModShift)) return false;
  switch (e.key) {
    case 'a':
      ed.SelectAll(f.text);
      return false;
    case 'c':
      Copy(f);
      return false;
    case 'x':
      if (!f.editable() || f.o.masked) return false;
      Copy(f);
      return ed.Delete(f.text, TextEdit::Step::Char, 1);
    case 'v':
      return f.editable() &&
             ed.Insert(f.text, f.c.Host().Clipboard(), f.kind == Kind::Area, f.o.maxRunes);
    default:
      return false;
  }
}

// Applies the keys and text routed to the field, in the order they came.
bool ApplyInput(Field& f) {
  Interaction& in = f.c.Input();
  bool changed = false;
  struct Item {
    int seq;
    const InputEvent* key;
    const Interaction::TextEvent* text;
  };
  // Keys and text come in two lists but share one sequence number. Sorting by it keeps "a",
  // Backspace, "b" from turning into "a", "b", Backspace.
  std::vector<Item> items;
  for (Interaction::KeyPress& kp : in.Keys()) {
    if (kp.to == f.key) items.push_back({kp.seq, &kp.e, nullptr});
  }
  // Items point into this list, so it has to stay alive and unchanged until the loop below is
  // done.
  std::vector<Interaction::TextEvent> texts = in.TextFor(f.key);
  for (const auto& t : texts) items.push_back({t.seq, nullptr, &t});
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.seq < b.seq; });
  TextEdit& ed = f.st.edit;
  for (const Item& it : items) {
    if (it.key) {
      changed |= Key(f, *it.key);
      continue;
    }
    if (!f.editable()) continue;
    if (it.text->commit) {
      // The committed text takes the place of the pre-edit, which was never part of the bound
      // text.
      ed.preedit.clear();
      changed |= ed.Insert(f.text, it.text->text, f.kind == Kind::Area, f.o.maxRunes);
    } else {
      // Starting a composition replaces the selection, as typing would. Delete ignores step and
      // direction here because there is a selection.
      if (!it.text->text.empty() && ed.preedit.empty() && ed.HasSelection()) {
        changed |= ed.Delete(f.text, TextEdit::Step::Char, 1);
      }
      ed.preedit = it.text->text;
      ed.preeditCursor = it.text->cursor;
    }
  }
  return changed;
}

void Pointer(Field& f, El el) {
  TextEdit& ed = f.st.edit;
  auto p = f.c.Pointer();
  if (el.PressStarted() && p) {
    // Mapped before the pre-edit is cleared: the last frame's paragraph still contains it, and
    // FromShown must take it into account.
    if (auto at = OffsetAt(f, *p)) {
      int clicks = f.c.Input().PressClicks(f.key);
      ed.preedit.clear();
      if (clicks >= 3) {
        ed.SelectAll(f.text);
      } else if (clicks == 2) {
        ed.SelectWord(f.text, *at);
      } else {
        ed.Collapse(*at);
        // Set for a single click only, so that a slight move after a double or triple click does
        // not undo its selection. While dragging, the anchor stays and only the caret follows.
        f.st.selecting = true;
      }
    }
  } else if (el.Pressed() && f.st.selecting && p) {
    if (auto at = OffsetAt(f, *p)) ed.caret = *at;
  }
  if (!el.Pressed()) f.st.selecting = false;
}

// All offsets are bytes of the shown text, not of the bound one, and an empty range draws nothing.
void Paint(Painter& p, const Rect&, TextInputState* st, bool caret, bool focused, Color sel,
           size_t s0, size_t s1, size_t pre0, size_t pre1, size_t caretAt) {
  const Node* n = p.CurrentNode();
  const TextContent* tc = n ? n->Text() : nullptr;
  if (!tc || !tc->paragraph) return;
  const text::Paragraph& para = *tc->paragraph;
  // The paragraph's rectangles start at its own top left, so each one is moved by this origin.
  Point o = n->rect.Inset(n->style.padding).Origin();
  if (s1 > s0) {
    for (const Rect& r : para.RangeRects(s0, s1)) {
      p.FillRect(r.Translated(o.x, o.y), focused ? sel : sel.WithAlphaScaled(0.5f));
    }
  }
  if (pre1 > pre0) {
    for (const Rect& r : para.RangeRects(pre0, pre1)) {
      p.FillRect({o.x + r.x, o.y + r.Bottom() - 1.5f, r.w, 1.5f}, p.TextColor());
    }
  }
  if (caret) {
    Rect cr = para.CaretRect(caretAt);
    // Centred on the boundary between two characters: 1.5 pixels wide, starting 0.75 to its left.
    p.FillRect({o.x + cr.x - 0.75f, o.y + cr.y, 1.5f, cr.h}, p.TextColor());
  }
  (void)st;
}

// What assistive technology asked of the field in this frame: a new text
// (as if the user replaced all of it) or a selection.
void AccessRequests(Field& f, const std::string& key) {
  Interaction& in = f.c.Input();
  TextEdit& ed = f.st.edit;
  if (auto r = in.TakeAccess(key, AccessRequest::Kind::SetText); r && f.editable()) {
    std::string t = r->text;
    // Cut first, because Insert refuses a text over the limit whole and would leave `next` empty.
    // With a limit of 10, a request of 12 code points keeps its first 10.
    if (f.o.maxRunes > 0) t = std::string(utf8::CutRunes(t, f.o.maxRunes));
    std::string next;
    TextEdit e;
    // A scratch editor applies the same control character and newline rules as typing.
    e.Insert(next, t, f.kind == Kind::Area, f.o.maxRunes);
    f.text = std::move(next);
    ed.preedit.clear();
    ed.Collapse(f.text.size());
  }
  if (auto r = in.TakeAccess(key, AccessRequest::Kind::SetSelection)) {
    // Requests count code points, editing counts bytes; negative values become 0. Read after the
    // new text is set, so a selection sent along with it refers to that text.
    auto at = [&](int runes) { return utf8::CutRunes(f.text, size_t(std::max(0, runes))).size(); };
    ed.anchor = at(r->start);
    ed.caret = at(r->end);
    ed.Clamp(f.text);
  }
}

// The order matters: offsets are clamped and focus changes settled, then pointer, keys and
// accessibility requests edit the text, and only then are the shown text and its offsets computed,
// so that all of them describe the same state.
El Build(Field& f) {
  Ctx& c = f.c;
  const ui::Theme& th = c.Theme();
  El el = c.Box(f.key).Focusable().Pressable().Cursor(Cursor::Text);
  Node& node = el.GetNode();
  node.input.textEntry = true;
  node.input.multiline = f.multiline();
  if (f.kind == Kind::Combo) node.input.arrows = true;
  el.Role(f.kind == Kind::Selectable ? Role::Text
          : f.kind == Kind::Combo    ? Role::ComboBox
                                     : Role::TextField);
  if (f.kind == Kind::Selectable) el.TabStop(false);
  if (!f.multiline()) el.AsRow().Align(ui::Align::Center).Clip();

  TextEdit& ed = f.st.edit;
  // The bound text belongs to the caller and may have changed since the last frame.
  ed.Clamp(f.text);
  bool focused = el.Focused();
  if (focused != f.cs.wasFocused) {
    (focused ? f.cs.gained : f.cs.lost) = c.FrameNumber();
    f.cs.wasFocused = focused;
    if (!focused) {
      // A composition does not survive the loss of focus, or it would be shown in a field that
      // gets no more text events.
      ed.preedit.clear();
    } else if (!f.multiline() && el.FocusVisible()) {
      ed.SelectAll(f.text);  // tabbing into a one-line field selects it
    }
  }
  if (f.st.selectAll) {
    ed.SelectAll(f.text);
    f.st.selectAll = false;
  }
  // Before the keys, so that last frame's paragraph is not read against text they have just
  // edited.
  Pointer(f, el);
  // Comparing the whole text also catches accessibility requests, and reports no change when the
  // edits of one frame cancel out.
  std::string before = f.text;
  if (focused && ApplyInput(f)) {
    // An insertion can join its neighbour: "e" typed in front of a lone combining accent leaves
    // the caret inside one character.
    ed.Clamp(f.text);
  }
  AccessRequests(f, el.KeyString());
  if (f.text != before) {
    f.cs.changed = c.FrameNumber();
    // Whatever was built earlier in this frame read the old text.
    c.RequestFrame();
  }
  f.st.selectedRunes = ed.SelectedRunes(f.text);
  f.st.masked = f.o.masked;
  Access& acc = el.GetNode().access;
  acc.readOnly = !f.editable();
  acc.masked = f.o.masked;
  // Code points, the same unit that AccessRequests takes.
  acc.caret = int(utf8::RuneCount(std::string_view(f.text).substr(0, ed.caret)));
  acc.selStart = int(utf8::RuneCount(std::string_view(f.text).substr(0, ed.SelStart())));
  acc.selEnd = int(utf8::RuneCount(std::string_view(f.text).substr(0, ed.SelEnd())));

  std::string shown = Shown(f);
  size_t s0 = ToShown(f, ed.SelStart()), s1 = ToShown(f, ed.SelEnd());
  // With caret 4 in "Jazz" and a pre-edit of two three-byte characters, ToShown gives 10, so the
  // pre-edit runs from 4 to 10; a cursor of 1 puts the caret at 7.
  size_t pre0 = ed.preedit.empty() ? 0 : ToShown(f, ed.caret) - ed.preedit.size();
  size_t pre1 = pre0 + ed.preedit.size();
  size_t caretAt =
      ed.preedit.empty()
          ? ToShown(f, ed.caret)
          : pre0 + utf8::CutRunes(ed.preedit, size_t(std::max(0, ed.preeditCursor))).size();
  // During a composition only the underline is painted, not the selection.
  if (!ed.preedit.empty()) s0 = s1 = 0;
  bool caret = focused && c.WindowFocused() && f.kind != Kind::Selectable && !f.o.readOnly;
  Color sel = th.accent.WithAlpha(80);
  TextInputState* st = &f.st;
  NodeId textId = kNoNode, placeholderId = kNoNode;
  el.Children([&] {
    El t = c.Text(shown).Ellipsis(false);
    if (f.multiline()) {
      t.Lines(0);
    } else {
      // Keeps its full width and overflows the clipped box, so that the text can be scrolled
      // instead of squeezed.
      t.Shrink(0);
    }
    // Runs after the Field is gone, hence the copies.
    t.Paint([=](Painter& p, const Rect& r) {
      Paint(p, r, st, caret, focused, sel, s0, s1, pre0, pre1, caretAt);
    });
    textId = t.Id();
    if (f.text.empty() && ed.preedit.empty() && !f.o.placeholder.empty()) {
      El ph =
          c.Text(f.o.placeholder).Absolute().Left(0).Top(0).PassThrough().TextColor(th.mutedText);
      ph.Role(Role::Hidden);
      placeholderId = ph.Id();
    }
  });
  std::string key = f.key;
  bool single = !f.multiline();
  ui::Host* host = &c.Host();  // the Ctx is gone when the layout is done
  // Works on laid-out boxes, before they are painted. `st` points into the Store, which keeps the
  // object at one address while the key lives.
  c.Input().AfterLayout(el.Id(), [=](Tree& tree) {
    Node& field = tree.At(el.Id());
    Node& tn = tree.At(textId);
    Rect inner = field.rect.Inset(field.style.padding).Inset(field.style.border);
    const TextContent* tc = tn.Text();
    if (single && tc && tc->paragraph) {
      // Keep the caret inside the field's width by shifting the text.
      float cx = tc->paragraph->CaretRect(caretAt).x;
      float w = std::max(1.f, inner.w - 2);
      // Scrolls just far enough to show the caret: at 250 in a width of 200, an offset of 0
      // becomes 50.
      st->scrollX = std::clamp(st->scrollX, std::max(0.f, cx - w), std::max(0.f, cx));
      // Pulls the text back when it gets shorter, so that no empty room stays on the right while
      // text is hidden on the left.
      st->scrollX = std::min(st->scrollX, std::max(0.f, tc->paragraph->Width() + 2 - w));
      tn.rect.x -= st->scrollX;
    }
    if (placeholderId != kNoNode) {
      Node& ph = tree.At(placeholderId);
      ph.rect.x = inner.x;
      ph.rect.y = tn.rect.y;
      ph.rect.w = inner.w;
    }
    // Saved after the shift, so that pointer positions in the next frame already account for the
    // scrolling.
    st->para = tc ? tc->paragraph : nullptr;
    st->textBox = tn.rect.Inset(tn.style.padding);
    if (focused && tc && tc->paragraph) {
      Rect cr = tc->paragraph->CaretRect(caretAt);
      host->TextInputRect(cr.Translated(st->textBox.x, st->textBox.y));
    }
    (void)key;
  });
  return el;
}

}  // namespace

El Ctx::TextInput(std::string_view key, std::string& text, const TextOpts& o) {
  std::string k(key);
  Field f{*this, k, text, o, Kind::Input, State<TextInputState>(k), State<ControlState>(k)};
  return Build(f);
}

El Ctx::TextArea(std::string_view key, std::string& text, const TextOpts& o) {
  std::string k(key);
  Field f{*this, k, text, o, Kind::Area, State<TextInputState>(k), State<ControlState>(k)};
  return Build(f);
}

El Ctx::SelectableText(std::string_view key, std::string_view text) {
  std::string k(key);
  // Field needs a string it can refer to. Selectable is not editable, so this copy stays unchanged
  // and may go when Build returns.
  std::string copy(text);
  static const TextOpts kReadOnly{.readOnly = true};
  Field f{*this,
          k,
          copy,
          kReadOnly,
          Kind::Selectable,
          State<TextInputState>(k),
          State<ControlState>(k)};
  return Build(f);
}

// ---- comboboxes ----

El Ctx::ComboField(std::string_view key, std::string& text, const TextOpts& o) {
  std::string k(key);
  ComboState& cb = State<ComboState>(k);
  ControlState& cs = State<ControlState>(k);
  std::string popup = k + ":popup";
  if (Input().Dismissed(popup)) cb.open = false, cb.filtering = false;
  // Taken after a dismissal, so that opening again in the same frame counts as a fresh opening.
  bool wasOpen = cb.open;
  std::string before = text;
  Field f{*this, k, text, o, Kind::Combo, State<TextInputState>(k), cs};
  // The field's own keys for the list: Up and Down move the highlight, Enter
  // chooses it; they are taken before the field sees them.
  for (Interaction::KeyPress& kp : Input().Keys()) {
    if (kp.to != k || (kp.e.mods & (kModCtrl | kModSuper)) != 0) continue;
    int32_t kk = kp.e.key;
    if (kk == key::Down || kk == key::Up) {
      // The first arrow only opens the list; the highlight moves from the next one on.
      if (!cb.open) {
        cb.open = true;
      } else if (!cb.items.empty()) {
        auto it = std::find(cb.items.begin(), cb.items.end(), cb.highlighted);
        int n = int(cb.items.size());
        // Without a highlight, Down starts before the first item and Up after the last: among 5
        // items they reach 0 and 4. The ends hold, there is no wrapping.
        int at = it == cb.items.end() ? (kk == key::Down ? -1 : n) : int(it - cb.items.begin());
        at = std::clamp(at + (kk == key::Down ? 1 : -1), 0, n - 1);
        cb.highlighted = cb.items[size_t(at)];
      }
      kp.to = "";  // handled here
    } else if ((kk == key::Enter || kk == key::KeypadEnter) && cb.open && !cb.highlighted.empty()) {
      // Only records the choice; the bound text is not changed here. Without a highlight, Enter
      // goes on to the field and counts as a submit.
      cs.chosen = cb.highlighted;
      cs.chosenAt = FrameNumber();
      cb.open = cb.filtering = false;
      kp.to = "";
    }
  }
  El el = Build(f);
  cb.fieldNode = el.Id();
  cb.fieldFrame = FrameNumber();
  if (el.PressStarted()) cb.open = true;
  if (text != before) cb.open = cb.filtering = true;
  // Focus may be in the field or in the popup; anywhere else closes the list.
  if (!el.Focused() && cb.open && !Input().FocusWithin(popup)) cb.open = cb.filtering = false;
  if (cb.open && !wasOpen) {
    // An old highlight must not be chosen by Enter in a new list. Filtering stays on only if
    // typing opened it.
    cb.highlighted.clear();
    if (text == before) cb.filtering = false;
  }
  el.Expanded(cb.open);
  return el;
}

void Ctx::ComboPopup(std::string_view key, const std::function<void()>& items,
                     const PopoverOpts& o) {
  std::string k(key);
  ComboState& cb = State<ComboState>(k);
  if (!cb.open) return;
  // Filled by ComboItem while `items` runs, then kept as the order in which ComboField moves the
  // highlight.
  cb.listing.clear();
  LayerOpts lo;
  lo.anchorKey = k;
  Anchor a;
  // A node number holds for one frame only. If the field was not built before the popup in this
  // frame, its last known bounds serve instead.
  a.node = cb.fieldFrame == FrameNumber() ? cb.fieldNode : -1;
  if (auto r = LastBounds(k)) a.to = *r;
  a.side = o.side;
  a.align = o.align;
  a.gap = o.gap;
  a.rtl = Rtl();
  lo.anchor = a;
  El content = Layer(k + ":popup", lo, items);
  content.Role(Role::List);
  cb.items = cb.listing;
  if (!cb.open) content.Hidden();  // chosen in this frame: gone at once
}

El Ctx::ComboItem(std::string_view combo, std::string_view id) {
  std::string ck(combo);
  ComboState& cb = State<ComboState>(ck);
  cb.listing.emplace_back(id);
  // A press leaves the focus in the field, so typing can go on. Ids must differ within a combobox,
  // as they form the key and the highlight is looked up by id.
  El item =
      Box(ck + ":item:" + std::string(id)).Role(Role::ListItem).Pressable().FocusOnPress(false);
  // A resting pointer must not take the highlight back from the arrow keys.
  if (item.Hovered() && Input().PointerMoved()) cb.highlighted = std::string(id);
  if (item.Clicked()) {
    ControlState& cs = State<ControlState>(ck);
    cs.chosen = std::string(id);
    cs.chosenAt = FrameNumber();
    cb.open = cb.filtering = false;
    // A field built earlier in this frame still reports the list as open.
    RequestFrame();
  }
  item.Selected(cb.highlighted == id);
  return item;
}

}  // namespace sonavel::framework::ui
