// The letter index of the artist and album lists.
#include <algorithm>

#include "ui/flat_text.h"
#include "ui/lan_library.h"

namespace sonavel::ui {

std::vector<std::string> lanIndexLetters(std::string_view lang) {
  std::vector<std::string> out = {"#"};
  if (lang == "ru") {
    std::string_view ru = "АБВГДЕЖЗИКЛМНОПРСТУФХЦЧШЭЮЯ";
    for (size_t i = 0; i < ru.size(); i += 2) out.emplace_back(ru.substr(i, 2));
  } else {
    for (char ch = 'A'; ch <= 'Z'; ++ch) out.emplace_back(1, ch);
  }
  return out;
}

int lanIndexStep(float available, int entries) {
  for (int s = 1; s <= 8; ++s) {
    if (available / float(entries / s + 1) >= 24) return s;
  }
  return 8;
}

void lanScreens::libIndex(Panel& p, frame& f) {
  if (f.scene != sceneLibrary) return;
  std::string list = lan.chip;
  if (list != "artists" && list != "albums") return;
  std::shared_ptr<const app::LANView> v = lanViewOf(p);
  const app::LANListState& ls = list == "artists" ? v->Artists : v->Albums;
  std::string state = lanServerState(f.m);
  // A jump shows the list from its letter on, which can be a few rows or
  // none at all past the last entry. The list is opened once per panel, so
  // an index hidden for being empty or short would leave no way back to
  // the rest of it; a list once jumped keeps its index.
  auto j = lan.jumped.find(list);
  bool jumped = j != lan.jumped.end() && j->second;
  if (state == "unauthorized" || (ls.Items.empty() && !jumped)) return;
  tk::Ctx& c = f.c;
  float H = c.Height() > 0 ? c.Height() : 620 + p.pullH;
  // The index sits in the scrolled list, below the panel's sticky block
  // (whose bottom the panel measured in window coordinates).
  float top = std::clamp(p.scroll.offset.y, 0.0f, std::max(0.0f, p.scroll.max.y));
  float header = p.stickBottom;
  float rowH = f.rowH() * f.k;
  if (!jumped && !ls.More && H - header >= rowH * float(ls.Items.size())) return;
  float A = H - header - 8;
  std::vector<std::string> letters = lanIndexLetters(f.s.lang);
  int n = int(letters.size());
  int s = lanIndexStep(A, n);
  float bh = std::max(24.f, A / float(n / s + 1));
  bool disabled = state == "unavailable" || state == "certificate";
  c.Column("libindex")
      .Absolute()
      .Right(12)
      .Top(top + header + 4)
      .Width(24)
      .MaxHeight(A)
      .Z(4)
      .Children([&] {
        for (int i = 0; i < n; i += s) {
          const std::string& l = letters[size_t(i)];
          std::string label = fill(i18n{"Jump to {l}", "Перейти к {l}"}.in(f.s), {"l", l});
          tk::El b = c.Button("libletter:" + l).Size(24, bh).Center().Radius(4).Shrink(0);
          b.Label(label).Disabled(disabled);
          if (b.Hovered() || b.Focused()) b.Background(f.pal.Hover);
          b.Children([&] {
            flatText(c, l, {.size = 10, .lh = 12, .weight = 600, .color = f.pal.Accent, .align = 1})
                .Width(24);
          });
          if (b.Clicked() && !disabled) {
            if (auto* br = ask<app::LANBrowser>(p.cmd)) {
              br->LANJump(list, l == "#" ? "0" : l);
              lan.jumped[list] = true;
            }
            lan.moreAt.erase(list);
            p.scroll.offset.y = 0;
            c.RequestFrame();
          }
        }
      });
}

}  // namespace sonavel::ui
