// Placing a box at an anchor (popovers, menus, tooltips).
#include <algorithm>

#include "framework/ui/style.h"

namespace sonavel::framework::ui {

Point AnchoredOrigin(const Anchor& a, Size sz, const Rect& within) {
  using Side = Anchor::Side;
  const float e = std::max(0.f, a.edge);
  const Rect pb{within.x + e, within.y + e, std::max(0.f, within.w - 2 * e),
                std::max(0.f, within.h - 2 * e)};
  const Rect& r = a.to;
  bool vertical = a.side == Side::Below || a.side == Side::Above;
  Side side = a.side;
  if (a.rtl && !vertical) side = side == Side::After ? Side::Before : Side::After;
  auto place = [&](Side s) -> float {
    switch (s) {
      case Side::Below:
        return r.Bottom() + a.gap;
      case Side::Above:
        return r.y - a.gap - sz.h;
      case Side::After:
        return r.Right() + a.gap;
      case Side::Before:
        return r.x - a.gap - sz.w;
    }
    return 0;
  };
  auto fits = [&](Side s, float v) {
    if (s == Side::Below) return v + sz.h <= pb.Bottom();
    if (s == Side::Above) return v >= pb.y;
    if (s == Side::After) return v + sz.w <= pb.Right();
    return v >= pb.x;
  };
  auto opposite = [](Side s) {
    switch (s) {
      case Side::Below:
        return Side::Above;
      case Side::Above:
        return Side::Below;
      case Side::After:
        return Side::Before;
      case Side::Before:
        return Side::After;
    }
    return s;
  };
  float main = place(side);
  if (!fits(side, main) && fits(opposite(side), place(opposite(side)))) {
    main = place(opposite(side));
  }
  // Along the side: start, centre or end alignment (start is the reading start).
  float lo = vertical ? r.x : r.y, len = vertical ? r.w : r.h, own = vertical ? sz.w : sz.h;
  ui::Align al = a.align;
  if (vertical && a.rtl && al != ui::Align::Center) {
    al = al == ui::Align::End ? ui::Align::Start : ui::Align::End;
  }
  float cross = al == ui::Align::Center ? lo + (len - own) / 2
                : al == ui::Align::End  ? lo + len - own
                                        : lo;
  float cLo = vertical ? pb.x : pb.y, cHi = vertical ? pb.Right() : pb.Bottom();
  cross = std::max(cLo, std::min(cross, cHi - own));
  if (vertical) {
    main = std::max(pb.y, std::min(main, pb.Bottom() - sz.h));
    return {cross, main};
  }
  main = std::max(pb.x, std::min(main, pb.Right() - sz.w));
  return {main, cross};
}

}  // namespace sonavel::framework::ui
