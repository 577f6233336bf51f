// Popup menus: menu buttons, context menus, submenus, and the drop-down
// select built on them.
#include <algorithm>

#include "framework/ui/control_state.h"
#include "framework/ui/ctx.h"
#include "framework/ui/painter.h"

namespace sonavel::framework::ui {

namespace {

constexpr auto kSubmenuDwell = std::chrono::milliseconds(200);
// Room kept between a menu and the window's top and bottom edges.
constexpr float kMenuMargin = 8;
constexpr float kMenuPadding = 4, kMenuBorder = 1;

struct MenuState {
  bool open = false;
  bool byKeyboard = false;
  Point at;                // where the pointer opened it (context and click menus)
  std::string openSub;     // the item whose submenu is open
  std::string parentItem;  // submenus: the item they hang from
  ScrollState scroll;      // the items, when they are more than the window holds
};

// The menu box and its items, on a layer placed at `anchor`.
void RunMenu(Ctx& c, const std::string& mk, Menu* parent, const Anchor& anchor,
             const std::string& anchorKey, bool byKeyboard, const MenuFn& build, bool& open) {
  const ui::Theme& th = c.Theme();
  LayerOpts lo;
  lo.anchorKey = anchorKey;
  lo.anchor = anchor;
  lo.takeFocus = true;
  lo.initialFocus = byKeyboard ? std::string() : mk;  // by the pointer: the menu itself
  Menu m(c, mk, parent);
  // A menu longer than the window scrolls inside it: the items are in a
  // view no taller than the window allows, and the item the keyboard moves
  // to is scrolled into sight there (as every focused element is).
  float most = c.GetEnv().size.h - 2 * (kMenuMargin + kMenuPadding + kMenuBorder);
  El box = c.Layer(mk, lo, [&] {
    c.Scroll(mk + "/items", c.State<MenuState>(mk).scroll)
        .MaxHeight(std::max(most, 28.f))
        .Children([&] { build(m); });
  });
  if (byKeyboard) c.Input().SetLayerFocus(mk, m.FirstItem());
  box.Role(Role::Menu)
      .Focusable()
      .TabStop(false)
      .FocusGroup(Axis::Y)
      .FocusOnPress(false)
      .MinWidth(180)
      .Padding(kMenuPadding)
      .Radius(8)
      .Background(th.surface)
      .Border(kMenuBorder, th.border)
      .Shadow({.y = 6, .blur = 20, .color = Color::Rgba(0, 0, 0, 46)});
  if (m.Done()) {
    open = false;
    // Chosen in this frame: the menu is gone at once (its state stays).
    Node& layer = c.GetTree().At(box.GetNode().parent);
    layer.style.hidden = true;
  }
}

}  // namespace

// ---- Menu ----

std::string Menu::NextKey(const MenuItemOpts& o) {
  int i = index_++;
  return o.key.empty() ? key_ + "/" + std::to_string(i) : o.key;
}

void Menu::Close() {
  for (Menu* m = this; m; m = m->parent_) m->done_ = true;
}

bool Menu::Done() const { return done_; }

bool Menu::Row(std::string_view label, const MenuItemOpts& o, Role role, bool mark, bool sub) {
  (void)sub;
  const ui::Theme& th = c_.Theme();
  std::string k = NextKey(o);
  if (first_.empty() && !o.disabled) first_ = k;
  El it = c_.Button(k, role)
              .Label(label)
              .Description(o.description)
              .TabStop(false)
              .Disabled(o.disabled);
  if (it.Hovered() && c_.Input().PointerMoved() && !o.disabled) it.Focus();
  bool hot = (it.Hovered() || it.Focused()) && !o.disabled;
  it.AsRow()
      .Align(ui::Align::Center)
      .Height(28)
      .Padding(0, 8)
      .Gap(8)
      .Radius(5)
      .Background(hot ? th.surfaceHover : Color{})
      .TextColor(o.disabled ? th.mutedText : th.text)
      .Checked(mark);
  it.Ring(0, Color{});  // the highlight shows focus in menus
  bool radio = role == Role::RadioMenuItem;
  it.Children([&] {
    c_.Box().Size(14, 14).Shrink(0).Paint([mark, radio](Painter& p, const Rect& r) {
      if (!mark) return;
      if (radio) {
        p.FillCircle(r.Center(), 3.5f, p.TextColor());
        return;
      }
      std::vector<Point> pts = {
          {r.x + 2.5f, r.y + 7.5f}, {r.x + 5.5f, r.y + 10.5f}, {r.x + 11.5f, r.y + 3.5f}};
      p.Polyline(pts, 1.8f, p.TextColor());
    });
    if (o.icon) c_.Icon(*o.icon, 16);
    c_.Text(label).Grow(1).MinWidth(0);
    if (o.accel) c_.Text(ChordText(o.accel)).TextColor(th.mutedText).FontSize(12).Shrink(0);
    if (sub) {
      c_.Box().Size(10, 10).Shrink(0).Paint([rtl = c_.Rtl()](Painter& p, const Rect& r) {
        float l = r.x + 3, rr = r.Right() - 3, m = r.y + r.h / 2;
        std::vector<Point> pts =
            rtl ? std::vector<Point>{{rr, r.y + 1}, {l, m}, {rr, r.Bottom() - 1}}
                : std::vector<Point>{{l, r.y + 1}, {rr, m}, {l, r.Bottom() - 1}};
        p.Polyline(pts, 1.5f, p.TextColor());
      });
    }
  });
  // Left (Right in RTL) in a submenu goes back to the item it hangs from.
  if (parent_ && it.Focused() && it.KeyPressed(c_.Rtl() ? key::Right : key::Left)) {
    MenuState& ms = c_.State<MenuState>(key_);
    MenuState& ps = c_.State<MenuState>(parent_->key_);
    ps.openSub.clear();
    c_.Input().FocusVisibly(ms.parentItem);
  }
  if (!sub) {
    // Resting on a plain item closes a sibling's submenu.
    MenuState& own = c_.State<MenuState>(key_);
    if (!own.openSub.empty() && it.HoveredFor(kSubmenuDwell)) own.openSub.clear();
  }
  return !o.disabled && it.Clicked();
}

bool Menu::Item(std::string_view label, const MenuItemOpts& o) {
  bool chosen = Row(label, o, Role::MenuItem, false, false);
  if (chosen) Close();
  return chosen;
}

bool Menu::Check(std::string_view label, bool& checked, const MenuItemOpts& o) {
  bool chosen = Row(label, o, Role::CheckMenuItem, checked, false);
  if (chosen) {
    checked = !checked;
    Close();
  }
  return chosen;
}

bool Menu::Radio(std::string_view label, bool selected, const MenuItemOpts& o) {
  bool chosen = Row(label, o, Role::RadioMenuItem, selected, false);
  if (chosen) Close();
  return chosen;
}

void Menu::Separator() {
  ++index_;
  c_.Box().Height(1).Margin(4, 0).Background(c_.Theme().border).Role(Role::Separator);
}

void Menu::Submenu(std::string_view label, const std::function<void(Menu&)>& build,
                   const MenuItemOpts& o) {
  int at = index_;
  std::string itemKey = o.key.empty() ? key_ + "/" + std::to_string(at) : o.key;
  Row(label, o, Role::MenuItem, false, true);
  MenuState& own = c_.State<MenuState>(key_);
  std::string sk = itemKey + ":sub";
  if (o.disabled) return;
  // The item was just built as the last child of the menu box.
  El row(&c_, c_.Current().GetNode().lastChild);
  bool rtl = c_.Rtl();
  bool byKey = false;
  if (row.Clicked() || row.HoveredFor(kSubmenuDwell)) own.openSub = itemKey;
  if (row.Focused() && row.KeyPressed(rtl ? key::Left : key::Right)) {
    own.openSub = itemKey;
    byKey = true;
  }
  if (c_.Input().Dismissed(sk) && own.openSub == itemKey) own.openSub.clear();
  if (own.openSub != itemKey) return;
  row.Expanded(true);
  c_.State<MenuState>(sk).parentItem = itemKey;
  Anchor a;
  a.node = row.Id();
  a.side = Anchor::Side::After;
  a.gap = 2;
  a.rtl = rtl;
  bool open = true;
  RunMenu(c_, sk, this, a, itemKey, byKey, build, open);
  if (!open) own.openSub.clear();
}

// ---- opening menus ----

bool Ctx::MenuButton(El anchor, const MenuFn& build) {
  std::string ak = anchor.KeyString();
  std::string mk = ak + ":menu";
  MenuState& ms = State<MenuState>(mk);
  if (Input().Dismissed(mk)) ms.open = false;
  if (anchor.Clicked()) {
    ms.open = !ms.open;
    ms.byKeyboard = Input().KeyboardClicked(ak);
    ms.at = Pointer().value_or(Point{});
    ms.openSub.clear();
    ms.scroll = {};
  }
  anchor.Expanded(ms.open);
  if (!ms.open) return false;
  Anchor a;
  if (GetEnv().popoverMenus || ms.byKeyboard) {
    a.node = anchor.Id();
  } else {
    a.to = {ms.at.x, ms.at.y, 0, 0};
    a.gap = 0;
  }
  a.rtl = Rtl();
  RunMenu(*this, mk, nullptr, a, ak, ms.byKeyboard, build, ms.open);
  return ms.open;
}

bool Ctx::ContextMenu(El target, const MenuFn& build) {
  std::string tk = target.KeyString();
  std::string mk = tk + ":context";
  MenuState& ms = State<MenuState>(mk);
  if (Input().Dismissed(mk)) ms.open = false;
  if (target.Clicked(3)) {
    ms = {};
    ms.open = true;
    ms.at = Pointer().value_or(Point{});
  } else if (Input().ContextKey(tk)) {
    ms = {};
    ms.open = true;
    ms.byKeyboard = true;
  }
  if (!ms.open) return false;
  Anchor a;
  if (ms.byKeyboard) {
    a.node = target.Id();
  } else {
    a.to = {ms.at.x, ms.at.y, 0, 0};
    a.gap = 0;
  }
  a.rtl = Rtl();
  RunMenu(*this, mk, nullptr, a, "", ms.byKeyboard, build, ms.open);
  return ms.open;
}

El Ctx::Select(std::string_view key, int& selected, std::span<const std::string> options) {
  const ui::Theme& th = Theme();
  std::string current =
      selected >= 0 && size_t(selected) < options.size() ? options[size_t(selected)] : "";
  El b = Button(key, ui::Role::ComboBox).Label(current).AsRow().Align(ui::Align::Center).Gap(8);
  b.Height(30)
      .Padding(0, 10)
      .Radius(7)
      .Background(b.Hovered() ? th.surfaceHover : th.surface)
      .Border(1, th.border)
      .Children([&] {
        Text(current).Grow(1).MinWidth(0);
        Box().Size(10, 10).Shrink(0).Paint([](Painter& p, const Rect& r) {
          std::vector<Point> pts = {
              {r.x + 1, r.y + 3}, {r.x + 5, r.y + 7}, {r.Right() - 1, r.y + 3}};
          p.Polyline(pts, 1.5f, p.TextColor());
        });
      });
  std::string k = b.KeyString();
  MenuButton(b, [&](Menu& m) {
    for (size_t i = 0; i < options.size(); ++i) {
      if (m.Radio(options[i], int(i) == selected)) {
        if (int(i) != selected) {
          selected = int(i);
          State<ControlState>(k).changed = FrameNumber();
        }
      }
    }
  });
  return b;
}

}  // namespace sonavel::framework::ui
