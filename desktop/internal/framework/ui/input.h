// Input events as the framework delivers them to a window's frames.
//
// The application turns SDL events into these and queues them on the
// window's Store; the headless test context injects the same events. A frame
// sees the events that arrived since the previous frame (`Ctx::Events`), in
// order. Interpreting them (hover, press, focus, text editing) is the input
// layer's business, built on these plain records.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

#include "framework/geom/geom.h"
#include "framework/ui/env.h"

namespace sonavel::framework::ui {

// Modifier bits.
enum Mod : uint32_t {
  kModShift = 1,
  kModCtrl = 2,
  kModAlt = 4,
  kModSuper = 8,
};

struct InputEvent {
  enum class Kind : uint8_t {
    PointerMove,
    PointerDown,
    PointerUp,
    PointerLeave,  // the pointer left the window
    Wheel,
    KeyDown,
    KeyUp,
    TextInput,    // committed text
    TextEditing,  // input-method pre-edit text
    FocusGained,  // the window gained keyboard focus
    FocusLost,
  };
  Kind kind = Kind::PointerMove;
  Time time{};
  Point pos;              // pointer position in logical pixels (pointer and wheel events)
  int button = 0;         // 1 left, 2 middle, 3 right
  int clicks = 0;         // 1 single, 2 double… (PointerDown, PointerUp)
  float dx = 0, dy = 0;   // wheel: pixels; positive dy scrolls content down (towards the end)
  bool precise = false;   // wheel from a trackpad (pixel deltas)
  bool momentum = false;  // wheel events of inertial scrolling
  int32_t key = 0;  // KeyDown/KeyUp: an SDL keycode (letters and digits are their ASCII codes)
  uint32_t mods = 0;
  bool repeat = false;
  std::string text;                    // TextInput, TextEditing
  int editCursor = 0, editLength = 0;  // TextEditing: cursor and selection in code points
};

}  // namespace sonavel::framework::ui
