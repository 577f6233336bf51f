// The tray menu as the program describes it, and its form on the wire of
// com.canonical.dbusmenu (the menu protocol of StatusNotifierItem hosts).
//
//   std::vector<tray::MenuItem> menu = {
//       {.label = "Pause", .click = [&] { cmds.Toggle(); }},
//       {.label = "Volume", .submenu = {{.type = tray::ItemType::kCheckbox,
//                                        .label = "100%", .checked = true, .click = …}}},
//       {.type = tray::ItemType::kSeparator},
//       {.label = "Quit Sonavel", .accelerator = "CmdOrCtrl+Q", .click = [&] { app.Quit(); }},
//   };
//   tray->SetMenu(menu);
//
// `MenuTree` numbers a menu for the wire: the root is 0, items get numbers
// that a tree never gives twice, so a click meant for a replaced menu finds
// nothing instead of the wrong item. Pure values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/dbus/value.h"

namespace sonavel::framework::tray {

enum class ItemType { kNormal, kCheckbox, kSeparator };

struct MenuItem {
  ItemType type = ItemType::kNormal;
  std::string label;
  // Shown beside the label: "CmdOrCtrl+Q", "Ctrl+Alt+Space"; may be empty.
  std::string accelerator;
  bool disabled = false;
  bool checked = false;  // kCheckbox
  // Runs on the UI thread when the item is chosen; may be empty.
  std::function<void()> click;
  // A non-empty list makes the item open a submenu.
  std::vector<MenuItem> submenu;
};

// The label as dbusmenu shows it: "_" marks a mnemonic there, so a literal
// underscore is written "__".
std::string WireLabel(std::string_view label);
// dbusmenu's "shortcut" property for an accelerator: one key combination of
// modifier names ("Control", "Alt", "Shift", "Super") and the key, e.g.
// "CmdOrCtrl+Q" → {{"Control", "q"}}. Empty for an empty or unreadable text.
std::vector<std::vector<std::string>> WireShortcut(std::string_view accelerator);

// A numbered menu.
class MenuTree {
 public:
  MenuTree() = default;
  // Numbers `items` from `firstId` on (at least 1); the root is 0.
  MenuTree(std::vector<MenuItem> items, int32_t firstId);
  // Move-only: the numbering points into the items, which a move keeps in
  // place and a copy would not.
  MenuTree(MenuTree&&) = default;
  MenuTree& operator=(MenuTree&&) = default;
  MenuTree(const MenuTree&) = delete;
  MenuTree& operator=(const MenuTree&) = delete;

  // One above the highest number given.
  int32_t NextId() const { return next_; }
  bool Has(int32_t id) const { return id == 0 || nodes_.count(id) != 0; }
  // The click action of an item; empty for the root, separators, unknown ids.
  std::function<void()> Click(int32_t id) const;

  // GetLayout's (ia{sv}av) for `id` down to `depth` levels (-1: all),
  // with only `props` (empty: all). An unknown id gives the empty value.
  base::dbus::Value Layout(int32_t id, int depth, const std::vector<std::string>& props) const;
  // The properties of one item as a{sv} (only `props`, empty: all).
  base::dbus::Value Properties(int32_t id, const std::vector<std::string>& props) const;

 private:
  struct Node {
    const MenuItem* item = nullptr;  // null for the root
    std::vector<int32_t> children;
  };
  void Add(int32_t parent, const std::vector<MenuItem>& items);

  std::vector<MenuItem> items_;
  std::map<int32_t, Node> nodes_;  // the root is kept apart
  Node root_;
  int32_t next_ = 1;
};

}  // namespace sonavel::framework::tray
