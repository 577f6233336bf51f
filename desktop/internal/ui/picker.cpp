/*
 * Folds typed text and option names to one normal form, ranks options by it, and draws the picker
 * built on that ranking. Keys and query share the same folding, so matching is a plain comparison
 * of bytes. searchSelect runs every frame: it builds the field, reads its focus, popup and filter
 * flags, corrects the field's text, then lists all options or the matching ones. Entering and
 * leaving are found by comparing these flags with those stored in searchSel by the previous frame,
 * so a picker has to get the same searchSel each time.
 */
#include "ui/picker.h"

#include <algorithm>

#include "base/unicode/props.h"
#include "base/utf8.h"
#include "ui/discover.h"
#include "ui/flat_text.h"
#include "ui/fold.h"
#include "ui/icons.h"
#include "ui/texts.h"

namespace sonavel::ui {

// Works on the output of fold, rune by rune. A run of white space is only remembered in gap and is
// written as one space when the next visible rune arrives, so trailing white space is never
// written: "  New   Zealand \t" gives "new zealand".
std::string foldQuery(std::string_view s) {
  std::string f = fold(s);
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < f.size();) {
    auto d = base::utf8::DecodeRune(std::string_view(f).substr(i));
    // A width of 0 counts as one byte, so the loop moves on whatever the decoder returns.
    size_t w = d.width == 0 ? 1 : d.width;
    if (base::unicode::IsWhiteSpace(d.rune)) {
      // While out is still empty the gap is not recorded, which drops leading white space.
      gap = !out.empty();
    } else {
      if (gap) out += ' ';
      gap = false;
      out.append(f, i, w);
    }
    i += w;
  }
  return out;
}

std::vector<std::string> foldedKeys(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    std::string k = foldQuery(t);
    // Duplicates are looked for after folding, so two spellings that fold alike leave one key, at
    // the place of the first.
    if (k.empty() || std::find(out.begin(), out.end(), k) != out.end()) continue;
    out.push_back(std::move(k));
  }
  return out;
}

int matchRank(std::string_view key, std::string_view q) {
  // An empty q is a prefix of everything and would rank 0; searchOptions returns before it gets
  // here with one.
  if (key.starts_with(q)) return 0;
  size_t at = key.find(q);
  if (at == std::string_view::npos) return -1;
  // The first occurrence need not be the best one, so the search goes on. In "renewal new" the
  // query "new" is first found at 2, after an 'e', and then at 8, after a space, which makes the
  // rank 1 and not 2.
  for (; at != std::string_view::npos; at = key.find(q, at + 1)) {
    if (at > 0 && key[at - 1] == ' ') return 1;
  }
  return 2;
}

std::vector<pickOption> searchOptions(const std::vector<pickOption>& options,
                                      std::string_view query) {
  std::string q = foldQuery(query);
  if (q.empty()) return options;
  std::vector<hit> hits;
  for (const pickOption& o : options) {
    // The lowest rank among the option's keys counts, and -1 means that no key matched and the
    // option is left out.
    int best = -1;
    for (const std::string& k : o.keys) {
      int r = matchRank(k, q);
      if (r >= 0 && (best < 0 || r < best)) best = r;
    }
    if (best >= 0) hits.push_back({o, best});
  }
  // The sort must be stable: options of equal rank keep the order the caller gave them.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const hit& a, const hit& b) { return a.rank < b.rank; });
  std::vector<pickOption> out;
  out.reserve(hits.size());
  // Moving out of the hits leaves the caller's options alone, since each hit holds its own copy.
  for (hit& h : hits) out.push_back(std::move(h.o));
  return out;
}

std::pair<std::string, bool> searchSelect(tk::Ctx& c, searchSel& sel, std::string_view key,
                                          std::string_view label, std::string_view current,
                                          float width, const std::vector<pickOption>& options,
                                          const Palette& p) {
  float k = textScale(c);
  std::string k0(key);
  std::string fieldKey = k0 + ":field";
  // The field spans the whole box (the popup lines up with the picker);
  // the box's horizontal padding lives inside it, the icon over its end.
  tk::El box = c.Row(k0)
                   .Align(tk::Align::Center)
                   .Width(width)
                   .Height(30 * k)
                   .Radius(7)
                   .Background(p.Surface)
                   .Border(1, p.Hairline);
  std::optional<tk::El> fieldEl;
  box.Children([&] {
    tk::TextOpts o;
    // Entering empties the text, so the current value stays readable as the placeholder.
    o.placeholder = std::string(current);
    fieldEl = c.ComboField(fieldKey, sel.text, o)
                  .Grow(1)
                  .MinWidth(0)
                  .AlignSelf(tk::Align::Stretch)
                  .Padding(framework::Insets{0, 10 + 12 + 6, 0, 10})
                  .Label(std::string(label) + ": " + std::string(current))
                  .TextColor(p.Text)
                  .FontSize(13 * k);
    c.Icon(icon("down", 1.8f), 12)
        .TextColor(p.Muted)
        .Absolute()
        .Right(10)
        .Top((30 * k - 2 - 12) / 2)
        .PassThrough();
  });
  tk::El f = *fieldEl;
  bool focused = f.Focused();
  bool open = f.PopupOpen();
  bool filtering = f.Filtering();
  // True when focus has just arrived, or when the popup opens again in a field that kept its focus
  // and is not filtering. In both cases typing should start from an empty text.
  bool entering = focused && (!sel.focused || (open && !sel.isOpen && !filtering));
  bool changed = false;
  if (entering) {
    if (!sel.text.empty()) sel.text.clear(), changed = true;
  } else if (!focused && !open && sel.text != current) {
    sel.text = std::string(current);
    changed = true;
  }
  // The field was already built with the old text in this frame, so another frame is needed to
  // show the new one.
  if (changed) c.RequestFrameAfter(std::chrono::milliseconds(1));
  // Stored after the comparisons above; storing the flags earlier would make entering impossible
  // to detect.
  sel.focused = focused;
  sel.isOpen = open;

  std::vector<pickOption> listed =
      filtering ? searchOptionsVia(sel.match, options, sel.text) : options;
  const strs& s = stringsFor(c.Language());
  tk::PopoverOpts po;
  po.gap = 4;
  c.ComboPopup(
      fieldKey,
      [&] {
        tk::El pop = c.Column(k0 + ":pop")
                         .Background(p.Surface)
                         .Border(1, p.Hairline)
                         .Radius(8)
                         .Padding(4)
                         .MinWidth(width)
                         .MaxHeight(260 * k)
                         .Shadow({.x = 0, .y = 6, .blur = 20, .color = Color{0, 0, 0, 46}});
        pop.Children([&] {
          tk::ScrollState& ss = c.State<tk::ScrollState>(k0 + ":list");
          c.Scroll(k0 + ":list", ss).MaxHeight(250 * k).Children([&] {
            // The message is itself a combo item, under an identifier that the check on the chosen
            // item below filters out.
            if (listed.empty()) {
              tk::El it = c.ComboItem(fieldKey, kNoMatchID).AsRow().Padding(6, 8).Radius(6);
              it.Children([&] {
                flatText(c, s.x().pickNoMatch, {.size = 13, .lh = 17.55f, .color = p.Muted})
                    .Grow(1);
              });
              return;
            }
            for (const pickOption& o : listed) {
              tk::El it = c.ComboItem(fieldKey, o.code)
                              .AsRow()
                              .Align(tk::Align::Center)
                              .Padding(6, 8)
                              .Gap(8)
                              .Radius(6);
              if (it.Highlighted()) it.Background(p.Hover);
              it.Children([&] {
                flatText(c, o.label, {.size = 13, .lh = 17.55f, .color = p.Text}).Grow(1);
                if (!o.secondary.empty()) {
                  flatText(c, o.secondary,
                           {.size = 12, .lh = 16.2f, .color = p.Muted, .natural = true})
                      .Shrink(0);
                }
                // The mark goes by the label, not the code, because current is the shown text.
                if (o.label == current) c.Icon(icon("check", 2), 12).TextColor(p.Text).Shrink(0);
              });
            }
          });
        });
      },
      po);
  // The text is cleared here and filled again with current once the field has lost focus and its
  // popup is closed.
  if (auto chosen = f.Chosen(); chosen && *chosen != kNoMatchID) {
    sel.text.clear();
    return {*chosen, true};
  }
  return {"", false};
}

}  // namespace sonavel::ui
