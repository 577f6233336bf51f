/*
 * Turns the model's system findings into a card of entries and supplies the text button its
 * actions use. On each call sysCard asks sysIssues for a fresh list, draws nothing when it is
 * empty, and otherwise hands each entry to sysItem for drawing. The choice of system travels in a
 * loop: the menu in sysItem writes sysPick, and the next sysIssues call reads it back to select
 * the hint. Scroll position, the fade cue's last state and the "Later" flag also live in Panel,
 * because the elements are rebuilt on each call.
 */
#include "ui/syscard.h"

#include <array>

#include "framework/ui/interact.h"
#include "framework/ui/node.h"
#include "ui/flat_text.h"
#include "ui/icons.h"
#include "ui/messages.h"
#include "ui/panel.h"

namespace sonavel::ui {
namespace {

// The trailing space makes the match cover a whole first word: "apt install x" is a command, while
// "apt-get install x" is not and would be shown as an instruction. Matching is case-sensitive and
// starts at the first character, so leading blanks also prevent a match.
constexpr std::array<std::string_view, 8> kCommandPrefixes = {
    "sudo ", "dism ", "apt ", "dnf ", "pacman ", "zypper ", "flatpak ", "brew "};

// The sign is tested before the cast, since -1 converted to size_t would become a huge index. With
// no hints every pick is invalid, so callers may index the vector whenever this returns true.
bool ValidPick(int pick, const std::vector<SystemHint>& hints) {
  return pick >= 0 && size_t(pick) < hints.size();
}

}  // namespace

bool isCommand(std::string_view hint) {
  for (std::string_view p : kCommandPrefixes) {
    if (hint.starts_with(p)) return true;
  }
  return false;
}

tk::El textButton(tk::Ctx& c, std::string_view label, bool primary, const Palette& p,
                  std::string_view key) {
  float k = textScale(c);
  // The height follows the text scale, while the side padding and radius are fixed.
  tk::El b = c.Button(key).Height(26 * k).Padding(0, 12).Radius(7).Center().Shrink(0);
  // Callers disable some after this returns: the toolkit's disabled look
  // (its own controls' dimming) is settled once the frame is laid out.
  c.Input().AfterLayout(b.Id(), [id = b.Id()](tk::Tree& t) {
    // A caller that chose its own dimming keeps it.
    if (t.At(id).access.disabled && t.At(id).style.opacity >= 1) t.At(id).style.opacity = 0.45f;
  });
  b.Label(label).Description(label);
  bool hovered = b.Hovered();
  if (primary) {
    b.Background(hovered ? withAlpha(p.Accent, 0.88f) : p.Accent);
  } else {
    b.Background(hovered ? p.Press : p.Field);
  }
  Color ink = primary ? p.AccentText : p.Text;
  b.Children([&] {
    flatText(c, label, {.size = 12.5f, .lh = 16.9f, .weight = 600, .color = ink, .natural = true});
  });
  return b;
}

// Collects the findings that are missing or could not be checked, important ones first. The two
// passes keep the model's order within each group. Each entry owns a copy of its finding and
// hints, and pick stays -1 when there are no hints.
std::vector<sysIssue> Panel::sysIssues(const app::Model& m) {
  std::vector<sysIssue> out;
  for (bool important : {true, false}) {
    for (const app::SystemFinding& f : m.System) {
      if (f.Important != important || (!f.Missing && !f.Unknown)) continue;
      sysIssue is{f, {}, -1};
      // Hints are requested only for a missing component, and only if the hook is set; an unknown
      // finding without the missing flag keeps an empty list.
      if (f.Missing && SystemHints) is.hints = SystemHints(f.Component);
      if (!is.hints.empty()) {
        is.pick = 0;
        for (size_t i = 0; i < is.hints.size(); ++i) {
          // A hint whose command equals the finding's own replaces the default of 0. The loop does
          // not stop at a match, so the last equal command wins: with the match at index 1 of
          // three hints, pick becomes 1.
          if (!is.hints[i].Command.empty() && is.hints[i].Command == f.Hint) is.pick = int(i);
        }
        // An earlier choice by the user outranks the match above, but only while it still fits the
        // list. A stored 2 is used with three hints and ignored with two, since the hints may
        // differ between calls.
        if (auto it = sysPick.find(f.Component);
            it != sysPick.end() && it->second >= 0 && size_t(it->second) < is.hints.size()) {
          is.pick = it->second;
        }
      }
      out.push_back(std::move(is));
    }
  }
  return out;
}

// Draws the whole card. In a sheet it has no side margins, inner scrolling or "Later" button.
void Panel::sysCard(const frame& f, bool inSheet) {
  std::vector<sysIssue> issues = sysIssues(f.m);
  if (issues.empty()) return;
  tk::Ctx& c = f.c;
  const xstrs& x = f.s.x();
  const Palette& p = f.pal;
  tk::El card = c.Column("syscard")
                    .Margin(8, inSheet ? 0 : 12)
                    .Radius(10)
                    .Background(p.Surface)
                    .Clip()
                    .Border(1, p.Sep)
                    .Label(x.sysTitle);
  card.Children([&] {
    c.Row().Padding(framework::Insets{10, 12, 6, 12}).Gap(8).Align(tk::Align::Center).Children([&] {
      c.Icon(icon("warn", 1.8f), 16).TextColor(p.Danger).Shrink(0);
      flatText(c, x.sysTitle, {.size = 13, .lh = 17.55f, .weight = 650, .color = p.Text}).Grow(1);
    });
    // Shared by both layouts below; the first entry gets no divider.
    auto entries = [&] {
      for (size_t i = 0; i < issues.size(); ++i) {
        sysItem(f, i > 0, issues[i].finding, issues[i].hints, issues[i].pick);
      }
    };
    if (inSheet) {
      c.Column("sysbox").Children(entries);
    } else {
      c.Box("sysbox").Children([&] {
        // Outside a sheet the list is capped at 230 high and scrolls inside the card, so the
        // footer stays outside the scrolled area.
        c.Scroll("sysitems", sysScroll).MaxHeight(230).Children([&] {
          c.Column().Children(entries);
        });
        // The fade shows while more than one unit remains below: max 120 with offset 100 shows it,
        // offset 119.5 does not. The tolerance keeps fractional offsets at the end from leaving it
        // on.
        bool cue = sysScroll.max.y - sysScroll.offset.y > 1;
        if (cue) {
          c.Box("syscue").Absolute().Left(0).Right(0).Bottom(0).Height(22).PassThrough().Background(
              paint::Fill::Linear(180, {{0, p.Surface.WithAlpha(0)}, {1, p.Surface}}));
        }
        // Another frame is requested only when the cue changes. Remembering the last state is what
        // stops this from asking for frames endlessly.
        if (cue != sysCue) {
          sysCue = cue;
          c.RequestFrame();
        }
      });
    }
    c.Row("sysfoot")
        .Padding(8, 12)
        .Gap(8)
        .Justify(tk::Justify::End)
        .Align(tk::Align::Center)
        .BorderSide(0, 1, p.Sep)
        .Children([&] {
          if (!inSheet) {
            tk::El later = textButton(c, x.sysLater, false, p, "syslater");
            // Only sets the flag; the card being built is still completed.
            if (later.Clicked()) sysLater = true;
          }
          tk::El again = textButton(c, x.sysCheckAgain, true, p, "sysagain");
          if (again.Clicked()) {
            // The cast gives null when cmd is null or does not implement systemChecker, and the
            // click then does nothing.
            if (auto* sc = dynamic_cast<systemChecker*>(cmd)) sc->CheckSystem();
          }
        });
  });
}

// Draws one entry. An unknown finding ends after its own "check again" row; a missing one
// continues with the system picker, command, instruction and restart note, each only when it
// applies.
void Panel::sysItem(const frame& f, bool divider, const app::SystemFinding& finding,
                    const std::vector<SystemHint>& hints, int pick) {
  tk::Ctx& c = f.c;
  const xstrs& x = f.s.x();
  const Palette& p = f.pal;
  std::string_view key = sysKey(finding.Component);
  std::string name = x.component(finding.Component);
  // Keys inside an entry carry the component, which keeps the same controls of different entries
  // apart.
  tk::El item =
      c.Column("sys:" + finding.Component).Padding(framework::Insets{8, 12, 10, 12}).Gap(4);
  if (divider) item.BorderSide(0, 1, p.Sep);
  item.Children([&] {
    // Header: name, spacer, badge.
    c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
      flatText(c, name, {.size = 13, .lh = 17.55f, .weight = 600, .color = p.Text, .natural = true})
          .Shrink(1);
      c.Spacer();
      const std::string& badge = finding.Unknown     ? x.sysNotChecked
                                 : finding.Important ? x.sysImportant
                                                     : x.sysRecommended;
      // Unknown takes precedence over important, in the colour as in the badge text: an important
      // finding that could not be checked is muted, not red.
      Color col = finding.Important && !finding.Unknown ? p.Danger : p.Muted;
      float k = f.k;
      // Measured with the same weight, size and letter spacing as the text drawn below, so the
      // frame fits it with 6 on each side. Change both together.
      auto run = shapeTextK(badge, 700, 10, 0.4f, k);
      c.Box()
          .Width(run->width + 12)
          .Height(16 * k)
          .Radius(4)
          .Border(1, col)
          .Center()
          .Shrink(0)
          .Children([&] {
            flatText(c, badge,
                     {.size = 10,
                      .lh = 14,
                      .weight = 700,
                      .ls = 0.4f,
                      .color = col,
                      .align = 1,
                      .natural = true});
          });
    });
    if (!finding.Unknown) {
      // A component with an empty key or no text in this language simply gets no description.
      if (auto it = x.sysText.find(key); !key.empty() && it != x.sysText.end()) {
        wrapText(c, it->second, {.size = 12, .lh = 16.2f, .color = p.Muted});
      }
    }
    if (finding.Unknown) {
      c.Row().Gap(8).Align(tk::Align::Center).Children([&] {
        flatText(c, x.sysUnknown,
                 {.size = 12, .lh = 16.2f, .weight = 600, .color = p.Text, .natural = true});
        c.Spacer();
        // The label set by textButton is replaced with one that includes the component's name, so
        // identical buttons in several entries can be told apart by label.
        tk::El again = textButton(c, x.sysCheckAgain, false, p, "sysagain:" + finding.Component)
                           .Label(x.sysCheckAgain + ", " + name);
        if (again.Clicked()) {
          if (auto* sc = dynamic_cast<systemChecker*>(cmd)) sc->CheckSystem();
        }
      });
      return;
    }
    bool valid = ValidPick(pick, hints);
    // A single hint leaves nothing to choose, so the picker needs at least two.
    if (hints.size() >= 2) {
      c.Row().Gap(6).Align(tk::Align::Center).Children([&] {
        flatText(c, x.sysSystem, {.size = 12, .lh = 28, .color = p.Muted, .natural = true});
        std::string sys = valid ? hints[size_t(pick)].System : "";
        tk::El mb = c.Button("sysdist:" + finding.Component)
                        .AsRow()
                        .Align(tk::Align::Center)
                        .Gap(4)
                        .Padding(0, 8)
                        .Height(24 * f.k)
                        .Radius(6)
                        .Label(x.sysSystem + " " + sys)
                        .Description(x.sysSystem + " " + sys);
        if (mb.Hovered()) mb.Background(p.Hover);
        mb.Children([&] {
          flatText(c, sys,
                   {.size = 12, .lh = 16.2f, .weight = 600, .color = p.Text, .natural = true});
          c.Icon(icon("down", 1.8f), 12).TextColor(p.Muted);
        });
        std::string comp = finding.Component;
        c.MenuButton(mb, [&, comp](tk::Menu& m) {
          for (size_t i = 0; i < hints.size(); ++i) {
            // The choice is stored by component, not by position in the card, so it survives
            // reordering. This entry still uses the old pick, which was passed in by value.
            if (m.Radio(hints[i].System, int(i) == pick)) sysPick[comp] = int(i);
          }
        });
      });
    }
    // A valid pick decides alone: if its command is empty, no command row appears, even when the
    // finding's own hint is a command. That hint is used only without a valid pick.
    std::string command;
    if (valid) {
      command = hints[size_t(pick)].Command;
    } else if (isCommand(finding.Hint)) {
      command = finding.Hint;
    }
    if (!command.empty()) {
      // Commands keep left-to-right order even when the interface language runs right to left.
      c.Row().Gap(6).Ltr().Align(tk::Align::Center).Children([&] {
        c.SelectableText("syscmd:" + finding.Component, command)
            .FontFamily("monospace")
            .FontSize(12 * f.k)
            .TextColor(p.Text)
            .Grow(1)
            .MinWidth(0)
            .Padding(6, 8)
            .Radius(6)
            .Background(p.Field)
            .Label(x.sysCommand + ": " + command);
        tk::El copy = iconButton(c, "copy", x.sysCopy, p.Muted, p, "syscopy:" + finding.Component);
        if (copy.Clicked()) {
          c.Host().SetClipboard(command);
          c.Toast({.key = "syscopied", .title = x.sysCopied, .closeLabel = x.close});
        }
      });
    }
    // Mirrors the command choice. Without a valid pick, the finding's hint lands in exactly one
    // place: "brew install x" in the command row, "Use the software centre" here.
    std::string instruction;
    if (valid) {
      instruction = hints[size_t(pick)].Text;
    } else if (!finding.Hint.empty() && !isCommand(finding.Hint)) {
      instruction = finding.Hint;
    }
    if (!instruction.empty()) {
      c.Text(instruction).Lines(0).FontSize(12 * f.k).TextColor(p.Muted);
    }
    // Shown only when there is nothing to offer from either source; a hint list whose texts are
    // blank does not trigger it.
    if (hints.empty() && finding.Hint.empty()) {
      c.Text(x.sysUnknownDistro).Lines(0).FontSize(12 * f.k).TextColor(p.Muted);
    }
    if (valid && hints[size_t(pick)].NeedsRestart) {
      flatText(c, x.sysRestart, {.size = 12, .lh = 16.2f, .weight = 600, .color = p.Text});
    }
  });
}

}  // namespace sonavel::ui
