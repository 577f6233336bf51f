// Input events as the framework delivers them to a window's frames, and the
// small vocabulary views use to ask about them (keys, cursor shapes, wheel
// and drag records).
//
// The application turns SDL events into these and queues them on the
// window's Store; the headless test context injects the same events. A frame
// sees the events that arrived since the previous frame (`Ctx::Events`), in
// order. What they mean for the elements of a frame (hover, presses, clicks,
// drags, focus, keys for a focused input) is worked out by the interaction
// layer (interact.h) and asked through `El` and `Ctx`.
//
// Key codes are SDL's keycodes (letters and digits are their ASCII codes), so
// the application passes SDL's values through unchanged; `key::` names the
// ones the views use.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// Key codes (SDL keycodes). Letters are lower-case ASCII ('a'…'z'), digits
// '0'…'9', punctuation its ASCII code (',' '[' ']').
namespace key {
inline constexpr int32_t Backspace = 8;
inline constexpr int32_t Tab = 9;
inline constexpr int32_t Enter = 13;
inline constexpr int32_t Escape = 27;
inline constexpr int32_t Space = 32;
inline constexpr int32_t Delete = 127;
inline constexpr int32_t kScancodeBit = 1 << 30;  // keys without a character
inline constexpr int32_t F10 = kScancodeBit | 67;
inline constexpr int32_t Home = kScancodeBit | 74;
inline constexpr int32_t PageUp = kScancodeBit | 75;
inline constexpr int32_t End = kScancodeBit | 77;
inline constexpr int32_t PageDown = kScancodeBit | 78;
inline constexpr int32_t Right = kScancodeBit | 79;
inline constexpr int32_t Left = kScancodeBit | 80;
inline constexpr int32_t Down = kScancodeBit | 81;
inline constexpr int32_t Up = kScancodeBit | 82;
inline constexpr int32_t KeypadEnter = kScancodeBit | 88;
inline constexpr int32_t Menu = kScancodeBit | 101;  // the context-menu key
}  // namespace key

// The primary modifier of the desktop ("Ctrl" in the texts the views show).
inline constexpr uint32_t kModPrimary = kModCtrl;
// Modifiers that make a shortcut distinct (Shift included).
inline constexpr uint32_t kModMask = kModShift | kModCtrl | kModAlt | kModSuper;

// A key with modifiers, as shortcuts and menu accelerators name them.
struct Chord {
  int32_t key = 0;  // 0: none
  uint32_t mods = 0;
  explicit operator bool() const { return key != 0; }
  friend bool operator==(const Chord&, const Chord&) = default;
};
// "Ctrl+Q", "Ctrl+,", "Shift+Tab", "Esc", "↑": the text a menu shows for it.
std::string ChordText(Chord c);

// Pointer shapes an element asks for while the pointer is over it.
enum class Cursor : uint8_t {
  Default,
  Hand,  // links and buttons that want it
  Text,  // text inputs and selectable text
  Move,
  Grab,
  Grabbing,
  ResizeNS,
  ResizeEW,
  NotAllowed,
  Crosshair,
  Wait,
};

// One wheel or trackpad scroll over an element in this frame. A handler that
// uses it sets `consumed`; scroll views then leave it alone.
struct Wheel {
  float dx = 0, dy = 0;   // pixels; positive dy scrolls content towards its end
  bool precise = false;   // trackpad (pixel deltas)
  bool momentum = false;  // inertial scrolling after the fingers left
  uint32_t mods = 0;
  Time time{};
  Point pos;  // window coordinates
  bool consumed = false;
};

// The drag state of an element this frame (El::Drag). A drag starts when the
// pointer moves 3 pixels from where a primary-button press on the element
// began; the movement before that is part of the first delta, so the deltas
// of a drag always add up to the pointer's movement since the press.
struct Drag {
  bool active = false;   // dragging now (the button is still held)
  bool started = false;  // the drag began in this frame
  bool ended = false;    // the button was released (or the drag cancelled) in this frame
  Point delta;           // movement in this frame
  Point total;           // movement since the press
  Point start;           // where the press was, window coordinates
  Point pos;             // the pointer now, window coordinates
};

}  // namespace sonavel::framework::ui
