/*
 * Turns a tray menu into a numbered tree and answers what dbusmenu asks about it: layout,
 * properties and the click behind an id. The constructor walks the items once, each parent before
 * its children, and keeps for each id a pointer to its item and the ids below it. Layout then
 * recurses over those ids and takes each node's map from Properties, which writes labels and
 * accelerators through WireLabel and WireShortcut. The lookups are const and leave the numbering
 * alone.
 */
#include "framework/tray/menu.h"

#include <algorithm>
#include <cctype>

namespace sonavel::framework::tray {

using base::dbus::Value;

std::string WireLabel(std::string_view label) {
  std::string out;
  for (char c : label) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// Splits at the last plus: "Ctrl+Alt+Space" gives the key "Space" and the modifiers "Ctrl+Alt",
// hence {{"Control", "Alt", "Space"}}.
std::vector<std::vector<std::string>> WireShortcut(std::string_view accel) {
  std::string_view keyView, mods;
  if (accel.ends_with("++")) {  // "Ctrl++" names the plus key
    keyView = accel.substr(accel.size() - 1);
    mods = accel.substr(0, accel.size() - 2);
  } else if (size_t plus = accel.rfind('+'); plus != accel.npos) {
    keyView = accel.substr(plus + 1);
    mods = accel.substr(0, plus);
  } else {
    keyView = accel;
  }
  if (keyView.empty()) return {};
  std::string key(keyView);
  // Only a one-character key is lowered: "Q" becomes "q", "Space" keeps its case.
  if (key.size() == 1) key[0] = char(std::tolower(static_cast<unsigned char>(key[0])));
  std::vector<std::string> combo;
  while (!mods.empty()) {
    size_t plus = mods.find('+');
    std::string lower(mods.substr(0, plus));
    mods = plus == mods.npos ? std::string_view() : mods.substr(plus + 1);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "cmdorctrl" || lower == "commandorcontrol" || lower == "ctrl" ||
        lower == "control" || lower == "cmd" || lower == "command") {
      combo.push_back("Control");
    } else if (lower == "alt" || lower == "option") {
      combo.push_back("Alt");
    } else if (lower == "shift") {
      combo.push_back("Shift");
    } else if (lower == "super" || lower == "meta") {
      combo.push_back("Super");
    } else {
      // One unknown modifier voids the whole shortcut, since the rest would name a different
      // combination.
      return {};
    }
  }
  combo.push_back(key);
  return {combo};
}

MenuTree::MenuTree(std::vector<MenuItem> items, int32_t firstId)
    : items_(std::move(items)), next_(std::max(firstId, 1)) {
  // Must read items_, not the moved-from parameter: the nodes keep pointers into it.
  Add(0, items_);
}

// Numbers depth first: from 5, a menu of A (holding B) and C gets A=5, B=6, C=7.
void MenuTree::Add(int32_t parent, const std::vector<MenuItem>& items) {
  for (const MenuItem& it : items) {
    int32_t id = next_++;
    nodes_[id].item = &it;
    (parent == 0 ? root_ : nodes_[parent]).children.push_back(id);
    if (!it.submenu.empty() && it.type != ItemType::kSeparator) Add(id, it.submenu);
  }
}

// Disabled items and items that open a submenu give no action either.
std::function<void()> MenuTree::Click(int32_t id) const {
  auto n = nodes_.find(id);
  if (n == nodes_.end() || n->second.item->type == ItemType::kSeparator ||
      n->second.item->disabled || !n->second.children.empty()) {
    return {};
  }
  return n->second.item->click;
}

// An unknown id gives an empty map, not an error.
Value MenuTree::Properties(int32_t id, const std::vector<std::string>& props) const {
  std::vector<std::pair<std::string, Value>> all;
  if (id == 0) {
    all.push_back({"children-display", Value::String("submenu")});
  } else if (auto n = nodes_.find(id); n != nodes_.end()) {
    const MenuItem& it = *n->second.item;
    if (it.type == ItemType::kSeparator) {
      all.push_back({"type", Value::String("separator")});
    } else {
      all.push_back({"label", Value::String(WireLabel(it.label))});
      all.push_back({"enabled", Value::Bool(!it.disabled)});
      all.push_back({"visible", Value::Bool(true)});
      if (it.type == ItemType::kCheckbox) {
        all.push_back({"toggle-type", Value::String("checkmark")});
        all.push_back({"toggle-state", Value::Int32(it.checked ? 1 : 0)});
      }
      if (!n->second.children.empty()) {
        all.push_back({"children-display", Value::String("submenu")});
      }
      if (auto sc = WireShortcut(it.accelerator); !sc.empty()) {
        std::vector<Value> combos;
        for (const auto& c : sc) combos.push_back(Value::Strings(c));
        all.push_back({"shortcut", Value::Array("as", std::move(combos))});
      }
    }
  }
  if (!props.empty()) {
    std::erase_if(all, [&](const auto& p) {
      return std::find(props.begin(), props.end(), p.first) == props.end();
    });
  }
  return Value::VariantMap(std::move(all));
}

Value MenuTree::Layout(int32_t id, int depth, const std::vector<std::string>& props) const {
  const Node* n = nullptr;
  if (id == 0) {
    n = &root_;
  } else if (auto it = nodes_.find(id); it != nodes_.end()) {
    n = &it->second;
  }
  if (!n) return Value();
  std::vector<Value> children;
  // Depth 0 gives the item with an empty child list, 1 adds its direct children, and a negative
  // depth stays -1 all the way down.
  if (depth != 0) {
    for (int32_t c : n->children) {
      children.push_back(Value::Variant(Layout(c, depth < 0 ? -1 : depth - 1, props)));
    }
  }
  return Value::Struct(
      {Value::Int32(id), Properties(id, props), Value::Array("v", std::move(children))});
}

}  // namespace sonavel::framework::tray
