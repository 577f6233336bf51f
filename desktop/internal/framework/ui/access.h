// The accessibility tree of a frame and the announcement queue.
//
// Every element may carry a role, a label, a description and states
// (`El::Role`, `Label`, `Description`, `Disabled`, `Selected`, `Checked`,
// `Expanded`, `Focusable`; sliders also a value). The tree keeps the
// elements that have a role, each under its nearest such ancestor:
//
//   ui::AccessNode t = ui::BuildAccessTree(frame.GetTree(), &store.Extension<ui::Interaction>());
//   ui::Outline(t) ==
//     "group\n"
//     "  text field \"Station name\" [focusable, focused]\n"
//     "  push button \"Save\" [focusable, disabled]\n"
//
// Rules: `Role::Hidden` leaves the element and its subtree out, and so does
// an element hidden from view; `Role::None` elements pass their children up;
// a control, item or heading without a label is named by the text inside it,
// whose text elements are then not nodes of their own. The shape follows AT-SPI's (roles,
// names, descriptions, state sets, children in order), so that the tree can
// be exported to the desktop's screen readers as it is.
//
// Announcements: `Ctx::Announce(text)` queues a text for screen readers; the
// platform takes them (`Announcements::Take`).
//
// Thread safety: UI thread only.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/ui/node.h"

namespace sonavel::framework::ui {

class Interaction;

struct AccessNode {
  Role role = Role::Group;
  std::string key;  // the element's key
  std::string name;
  std::string description;
  int level = 0;
  bool disabled = false, selected = false, checked = false, expanded = false;
  bool expandable = false;
  bool focusable = false, focused = false;
  bool vertical = false;  // sliders
  bool hasValue = false;
  float value = 0, valueMin = 0, valueMax = 0, valueStep = 0;
  bool valueMoves = false;        // the value moves by itself (a playing position)
  uint32_t valueChanges = 0;      // changes of the value the person made
  int posInSet = 0, setSize = 0;  // list items: place from 1 among setSize (0: not said)
  bool pressable = false;         // clicked by the pointer, Enter and Space (an action)
  bool textEntry = false, multiline = false, readOnly = false, masked = false;
  bool invalid = false;  // text fields: the entry was refused (the description says why)
  int caret = -1, selStart = 0, selEnd = 0;  // text fields, in characters
  std::string text;  // text fields: the text shown (masked ones show bullets)
  Rect bounds;
  // Where the scroll views and clipping boxes around the element let it
  // show (none: anywhere in the window). Outside it the element is cut
  // off: a point there is on what is drawn instead.
  std::optional<Rect> clip;
  std::vector<AccessNode> children;

  // The first node (depth first) with this name, or null.
  const AccessNode* FindByName(std::string_view n) const;
};

// The tree of a laid-out frame; the root stands for the window. With the
// window's interaction state, focused states are filled in.
AccessNode BuildAccessTree(const Tree& tree, const Interaction* input = nullptr);

// One line per node, indented two spaces per level:
// role "name" (level n) (i of n) = value [states] — description
std::string Outline(const AccessNode& root);

// The AT-SPI role name ("push button", "check box", "text", "heading"…).
const char* RoleName(Role r);

// Texts for screen readers, in order.
struct Announcements {
  std::vector<std::string> queue;
  std::vector<std::string> Take() { return std::exchange(queue, {}); }
};

}  // namespace sonavel::framework::ui
