// El's questions about input, and the Ctx-level ones.
#include <algorithm>

#include "framework/ui/control_state.h"
#include "framework/ui/ctx.h"

namespace sonavel::framework::ui {

std::string El::InputKey() const { return KeyString(); }

bool El::Hovered() const { return c_->Input().Hovered(InputKey()); }

// Compares the start of the unbroken hover with the frame time. With a hover begun at 100 ms and a
// dwell of 500 ms, a frame at 300 ms answers false and asks for one at 600 ms, so the answer can
// turn true while the pointer rests and sends no events.
bool El::HoveredFor(Duration dwell) const {
  auto since = c_->Input().HoveredSince(InputKey());
  if (!since) return false;
  Time due = *since + dwell;
  if (c_->Now() >= due) return true;
  c_->RequestFrameAt(due);
  return false;
}

El El::Pressable(bool on) const {
  GetNode().input.press = on;
  return *this;
}

bool El::Pressed() const {
  // Marks this frame's node as a press target even when it is disabled; the disabled flag only
  // masks the answer, and is read as set so far.
  Pressable();
  return !GetNode().access.disabled && c_->Input().Held(InputKey());
}

bool El::PressStarted(int button) const {
  Pressable();
  return !GetNode().access.disabled && c_->Input().PressStarted(InputKey(), button);
}

bool El::Released() const {
  Pressable();
  // Not masked by the disabled flag, so a press that ends after the element became disabled is
  // still reported.
  return c_->Input().Released(InputKey());
}

bool El::Clicked(int button) const {
  Pressable();
  return !GetNode().access.disabled && c_->Input().ClickCount(InputKey(), button) > 0;
}

bool El::DoubleClicked() const {
  Pressable();
  return !GetNode().access.disabled && c_->Input().LastClickClicks(InputKey(), 1) >= 2;
}

ui::Drag El::Drag() const {
  Pressable();
  return c_->Input().DragOf(InputKey());
}

std::optional<Point> El::PointerPos() const {
  auto p = c_->Input().Pointer();
  auto r = c_->Input().LastRect(InputKey());
  if (!p || !r) return std::nullopt;
  // Pointer (120, 50) over last bounds starting at (100, 40) gives (20, 10); left of or above the
  // element the values are negative.
  return *p - r->Origin();
}

El El::Cursor(ui::Cursor cur) const {
  GetNode().input.cursorSet = true;
  GetNode().input.cursor = cur;
  return *this;
}

El El::HidePointer(bool on) const {
  GetNode().input.hidePointer = on;
  return *this;
}

std::vector<ui::Wheel*> El::Wheels() const { return c_->Input().WheelsOver(InputKey()); }

El El::WheelTaker(bool on) const {
  GetNode().input.takesWheel = on;
  return *this;
}

El El::TabStop(bool on) const {
  GetNode().input.tabStop = on;
  return *this;
}

El El::FocusOnPress(bool on) const {
  GetNode().input.focusOnPress = on;
  return *this;
}

El El::KeepsFocus(bool on) const {
  GetNode().input.keepsFocus = on;
  return *this;
}

El El::FocusGroup(Axis axis) const {
  GetNode().input.focusGroup = true;
  GetNode().input.groupAxis = axis == Axis::X ? 1 : axis == Axis::Y ? 2 : 0;
  return *this;
}

bool El::Focused() const {
  const std::string& f = c_->Input().FocusedKey();
  // An empty focused key means nothing has the focus, so it must not match.
  return !f.empty() && f == InputKey();
}

bool El::FocusVisible() const { return Focused() && c_->Input().FocusVisible(); }

bool El::FocusWithin() const { return Focused() || c_->Input().FocusWithin(InputKey()); }

El El::Focus() const {
  Focusable(true);
  std::string k = InputKey();
  // Asks for a frame only when the focus really moves; a view may call this every frame without
  // keeping itself redrawing.
  if (c_->Input().FocusedKey() != k) {
    c_->Input().Focus(k);
    c_->RequestFrame();
  }
  return *this;
}

El El::Blur() const {
  if (Focused()) {
    c_->Input().Blur();
    c_->RequestFrame();
  }
  return *this;
}

El El::ScrollIntoView() const {
  c_->Input().Reveal(InputKey());
  c_->RequestFrame();
  return *this;
}

bool El::KeyPressed(int32_t k, uint32_t mods) const {
  if (!Focused()) return false;
  std::string me = InputKey();
  for (Interaction::KeyPress& kp : c_->Input().Keys()) {
    if (kp.e.key != k || (kp.e.mods & kModMask) != mods) continue;
    // A press addressed to this element counts even when already consumed, so asking twice gives
    // true twice. One addressed elsewhere counts only while unconsumed. Marking it consumed hides
    // it from Ctx::KeyPressed.
    if (kp.to == me || !kp.consumed) {
      kp.consumed = true;
      return true;
    }
  }
  return false;
}

namespace {
const ControlState* Control(Ctx* c, const std::string& key) {
  if (!c->GetStore().HasState<ControlState>(key)) return nullptr;
  return &c->State<ControlState>(key);
}
}  // namespace

// Each field holds the number of the frame in which the event happened. A change stamped 7 is
// reported while frame 7 is built and lapses in frame 8 without any reset.
#define SONAVEL_EL_REPORT(name, field)               \
  bool El::name() const {                            \
    const ControlState* s = Control(c_, InputKey()); \
    return s && s->field == c_->FrameNumber();       \
  }
SONAVEL_EL_REPORT(Changed, changed)
SONAVEL_EL_REPORT(Submitted, submitted)
SONAVEL_EL_REPORT(Escaped, escaped)
SONAVEL_EL_REPORT(FocusGained, gained)
SONAVEL_EL_REPORT(FocusLost, lost)
#undef SONAVEL_EL_REPORT

std::optional<std::string> El::Chosen() const {
  const ControlState* s = Control(c_, InputKey());
  // The chosen identifier may stay in the state; the stamp limits the report to one frame.
  if (!s || s->chosenAt != c_->FrameNumber()) return std::nullopt;
  return s->chosen;
}

El El::SelectAll() const {
  std::string k = InputKey();
  if (c_->GetStore().HasState<TextInputState>(k)) {
    TextInputState& t = c_->State<TextInputState>(k);
    t.selectAll = true;
    c_->RequestFrame();
  }
  return *this;
}

int El::SelectionLength() const {
  std::string k = InputKey();
  if (!c_->GetStore().HasState<TextInputState>(k)) return 0;
  return int(c_->State<TextInputState>(k).selectedRunes);
}

bool El::PopupOpen() const {
  std::string k = InputKey();
  return c_->GetStore().HasState<ComboState>(k) && c_->State<ComboState>(k).open;
}

bool El::Filtering() const {
  std::string k = InputKey();
  return c_->GetStore().HasState<ComboState>(k) && c_->State<ComboState>(k).filtering;
}

bool El::Highlighted() const {
  const Node& n = GetNode();
  // Only list and menu items qualify: a selected element of another role answers false.
  return n.access.selected && (n.access.role == Role::ListItem || n.access.role == Role::MenuItem);
}

// ---- Ctx ----

bool Ctx::KeyPressed(int32_t k, uint32_t mods) {
  // Takes one matching press per call, so two presses of a key within a frame need two calls.
  for (Interaction::KeyPress& kp : Input().Keys()) {
    if (kp.consumed || kp.e.key != k || (kp.e.mods & kModMask) != mods) continue;
    kp.consumed = true;
    return true;
  }
  return false;
}

}  // namespace sonavel::framework::ui
