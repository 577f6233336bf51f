// The search history under the focused search field: recent queries that
// put themselves back into the field, each removable, and a Clear button
// with an undo toast. Every control acts as soon as the pointer presses it
// and leaves the keyboard focus in the search field.
#include "base/unicode/case.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"

namespace sonavel::ui {
namespace {

// A press by the pointer, or a click by the keyboard.
bool acted(tk::Ctx& c, tk::El b) {
  // Pointer input counts at the press, not at the release, while the keyboard path looks the
  // button up by its key. Each button passed here therefore needs a key of its own, or a keyboard
  // click meant for one would act for another.
  return b.PressStarted() || c.Input().KeyboardClicked(b.KeyString());
}

}  // namespace

void Panel::historyHeader(frame& f) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  c.Row()
      .Height(28 * f.k)
      .Shrink(0)
      .Padding(framework::Insets{10, 12, 0, 12})
      .Align(tk::Align::Center)
      .Children([&] {
        flatText(c, base::unicode::ToUpper(f.s.recent),
                 {.size = 11,
                  .lh = 14.85f,
                  .weight = 600,
                  .ls = 0.44f,
                  .color = p.Muted,
                  .natural = true});
        c.Spacer();
        auto* editor = ask<historyEditor>(cmd);
        // This return leaves only the lambda: the title and spacer are already drawn, and just the
        // Clear button is left out. Without the editor capability, or with nothing to clear, there
        // is no button at all.
        if (!editor || f.m.History.empty()) return;
        std::string label(f.s.t("clearHistory"));
        tk::El b = c.Button("histclear")
                       .Radius(4)
                       .Shrink(0)
                       .Label(label)
                       .Description(label)
                       .FocusOnPress(false);
        if (b.Hovered()) b.Background(p.Hover);
        b.Children([&] {
          flatText(c, label,
                   {.size = 11, .lh = 14.85f, .weight = 600, .color = p.Accent, .natural = true});
        });
        if (!acted(c, b)) return;
        // The copy must be taken before ClearSearches. Undo is pressed in some later frame, when
        // the model's list may already be empty.
        std::vector<std::string> kept(f.m.History.begin(), f.m.History.end());
        editor->ClearSearches();
        tk::ToastSpec t;
        t.key = "histclear";
        t.title = std::string(f.s.t("historyCleared"));
        t.onClose = toastClosed("histclear");
        t.closeLabel = std::string(f.s.t("close"));
        // Undo is offered only when the command object can restore. The action asks for the
        // restorer again when it runs, and it captures this, so the panel has to outlive the
        // toast.
        if (ask<historyRestorer>(cmd)) {
          t.actionLabel = std::string(f.s.t("undo"));
          t.action = [this, kept] {
            if (auto* r = ask<historyRestorer>(cmd)) r->RestoreSearches(kept);
          };
        }
        c.Toast(std::move(t));
      });
}

void Panel::history(frame& f) {
  tk::Ctx& c = f.c;
  const Palette& p = f.pal;
  const app::SharedList<std::string>& hist = f.m.History;
  // Five rows of 40 px fill 200 of the 205 px, so whatever follows them starts at the lower edge
  // and is reached by scrolling.
  c.Scroll("histscroll", histScroll, tk::Axis::Y, {.bars = false})
      .Height(205)
      .Shrink(0)
      .Children([&] {
        if (hist.empty()) {
          c.Text(f.s.noRecent)
              .TextColor(p.Muted)
              .TextAlign(framework::text::Align::Center)
              .Padding(28, 24);
          return;
        }
        // Five rows at first, fewer if the list is shorter: 3 entries give n = 3, 15 give 5, and
        // 15 with histAll set give 15.
        size_t n = histAll ? hist.size() : std::min<size_t>(5, hist.size());
        bool editable = ask<historyEditor>(cmd) != nullptr;
        for (size_t i = 0; i < n; ++i) {
          const std::string q = hist[i];
          // The query text is the key, so a row keeps its identity when others are removed above
          // it. This relies on the history holding no query twice.
          tk::El row = c.Button("hist:" + q)
                           .AsRow()
                           .Height(40)
                           .Shrink(0)
                           .Padding(0, 12)
                           .Gap(12)
                           .Align(tk::Align::Center)
                           .Label(q)
                           .FocusOnPress(false);
          if (i > 0) row.Border(framework::Insets{1, 0, 0, 0}, p.Sep);
          bool rowHovered = row.Hovered();
          if (rowHovered) row.Background(p.Hover);
          // Pressing the query that is already in the field does nothing, so it is not recorded
          // again.
          if (acted(c, row) && q != query) {
            query = q;
            if (cmd) cmd->RecordSearch(q);
          }
          row.Children([&] {
            c.Icon(icon("clock", 1.8f), 14).TextColor(p.Muted).Shrink(0);
            flatText(c, q, {.size = 14, .lh = 18.9f, .weight = 400, .color = p.Text})
                .Grow(1)
                .Basis(0);
            // Without the editor the row keeps its icon and text and still works; only the remove
            // button is dropped.
            if (!editable) return;
            std::string label = fill(f.s.t("removeSearch"), {"q", q});
            tk::El rm = c.Button("histrm:" + q)
                            .Size(28, 28)
                            .Radius(7)
                            .Center()
                            .Shrink(0)
                            .Label(label)
                            .Description(label)
                            .FocusOnPress(false);
            bool hovered = rm.Hovered();
            // The default colour is fully transparent. The button is laid out in every editable
            // row and only its ink changes, so the text does not shift when the pointer enters.
            Color ink = Color{};
            // Hovering the row or focusing the button by keyboard shows the cross muted; hovering
            // the button itself then overrides that with the stronger text colour.
            if (rowHovered || hovered || rm.FocusVisible()) ink = p.Muted;
            if (hovered) {
              rm.Background(p.Hover);
              ink = p.Text;
            }
            rm.Children([&] { c.Icon(icon("x", 1.8f), 14).TextColor(ink); });
            if (acted(c, rm)) {
              if (auto* e = ask<historyEditor>(cmd)) e->RemoveSearch(q);
            }
          });
        }
        // The limit matches the five rows above: 5 entries need no button, while 6 show five rows
        // and the button.
        if (hist.size() >= 6 && !histAll) {
          std::string label(f.s.t("showMore"));
          tk::El more = c.Button("histmore")
                            .AsRow()
                            .Height(36)
                            .Shrink(0)
                            .Padding(0, 12)
                            .Align(tk::Align::Center)
                            .Label(label)
                            .Description(label)
                            .FocusOnPress(false);
          if (more.Hovered()) more.Background(p.Hover);
          more.Children([&] {
            flatText(c, label,
                     {.size = 13, .lh = 17.55f, .weight = 500, .color = p.Accent, .natural = true});
          });
          // The rows were laid out earlier in this pass, so the full list appears with the next
          // frame. Nothing here sets histAll back.
          if (acted(c, more)) histAll = true;
        }
      });
}

}  // namespace sonavel::ui
