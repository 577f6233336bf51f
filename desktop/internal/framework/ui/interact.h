// The interaction layer: what the input since the previous frame means for
// the elements of the frame being built.
//
// Views do not use this class directly: they ask `El` (Hovered, Clicked,
// Drag, Focused, Wheels…) and `Ctx` (KeyPressed, Pointer…) while they build,
// and the controls (controls.h) build on the same answers. This header is
// the contract those answers follow.
//
// Immediate mode with one rule: input is interpreted against what the user
// saw. When a frame has been laid out, a hit snapshot of its tree is kept
// (rectangles after scrolling and translation, clipping, z order,
// pass-through, hidden elements, and the input hints the view gave). When
// the next frame begins, the events that arrived in between are routed, in
// order, through that snapshot:
//
// - Pointer. The target under a position is the topmost drawn element there
//   that is not pass-through; hover applies to it and every ancestor. A press
//   goes to the nearest enclosing press target (an element that asked about
//   clicks, presses or drags); a disabled one swallows it. That element
//   captures the pointer until the button is released: a release over it
//   without a drag is a click (`clicks` counts double clicks), a primary
//   press that moves 3 px is a drag. A press also moves the focus: to the
//   nearest focusable element on the target's path that takes focus on press;
//   a press on a target that does not (`FocusOnPress(false)`) leaves the
//   focus alone; a press where nothing takes focus blurs unless the focused
//   element keeps its focus (`KeepsFocus`).
// - Wheel. Each wheel event belongs to the deepest element on the target's
//   path that takes wheels (`WheelTaker`), else to the deepest scroll view
//   there that can still move that way. Every element on the path can read
//   the event (`El::Wheels`) and consume it; a scroll view applies the events
//   that belong to it and that nobody consumed before it was built.
// - Keys, in order of precedence: Escape dismisses the topmost layer that
//   Escape closes; Tab and Shift+Tab move the focus along the tab order (only
//   inside the topmost modal layer while one is open); a focused text entry
//   takes text and editing keys (Up, Down and Enter too when multi-line); a
//   focused element with arrow hints takes arrows, Home, End and page keys;
//   arrows move the focus inside a focus group; Enter and Space click a
//   focused press target. The rest belong to the window (`Ctx::KeyPressed`),
//   and the focused element sees them too (`El::KeyPressed`); what nobody
//   asked for by the end of the frame scrolls the scroll views around the
//   focus (controls.h, ScrollState).
// - Text. Committed text and input-method pre-edit go to a focused text
//   entry; other committed text is the window's (`Ctx::TypedText`).
//
// Focus in sight: moving the focus by the keyboard scrolls it into view, in
// each direction by the nearest scroll view that scrolls that way. A focus
// shown by the keyboard that was wholly inside its nearest vertical scroll
// view stays there when the layout moves it (a block coming in above it):
// at the end of that frame the view is asked to follow it, until a scroll
// that is not this one (the wheel, the keys, the view's owner) moves the
// view, or the view cannot go far enough. A focus the keyboard's ring shows
// that the view itself gives to an element out of sight (`El::Focus`,
// `Focus`) is brought into sight as it lands.
//
// Keys: elements are known by their keys (explicit, or derived from the
// parent's). Give interactive elements explicit, stable keys: a derived key
// changes when elements are inserted before it.
//
// Thread safety: UI thread only; one per window (a Store extension).
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/geom/geom.h"
#include "framework/ui/env.h"
#include "framework/ui/input.h"
#include "framework/ui/node.h"

namespace sonavel::framework::ui {

// How an overlay layer (Ctx::Layer) behaves; recorded per frame.
struct LayerRecord {
  std::string key;           // the layer's content element
  std::string parent;        // the layer it was opened from ("" for the window)
  std::string anchor;        // presses on this element are not "outside"
  bool modal = false;        // blocks the window below; Tab stays inside
  bool outside = true;       // a press outside the content dismisses it
  bool escape = true;        // Escape dismisses it (the topmost first)
  bool takeFocus = false;    // focus moves inside when it opens
  std::string initialFocus;  // the element focused when it opens ("" the first tab stop)
  bool restoreFocus = true;  // the focus returns to where it was when it closes
  NodeId node = kNoNode;     // its content node in the frame that built it
  NodeId root = kNoNode;     // its layer node
};

// What assistive technology asks of an element (the platform's accessibility
// bridge queues it on the UI thread; it takes effect in the next frame).
struct AccessRequest {
  enum class Kind : uint8_t {
    Activate,      // as a click by the keyboard (Enter or Space on the focused element)
    Focus,         // keyboard focus, shown, and scrolled into view
    Reveal,        // scrolled into view
    SetValue,      // a slider's value
    SetText,       // a text field's whole text
    SetSelection,  // a text field's selection [start, end) in characters; caret at end
  };
  Kind kind = Kind::Activate;
  std::string key;  // the element's key
  double value = 0;
  std::string text;
  int start = 0, end = 0;
};

class Interaction {
 public:
  Interaction() = default;
  Interaction(const Interaction&) = delete;
  Interaction& operator=(const Interaction&) = delete;

  // ---- frame boundaries (BuildFrame) ----
  // Routes the events queued since the last frame through the last frame's
  // snapshot. `now` is the new frame's time.
  void BeginFrame(std::span<const InputEvent> events, const Env& env);
  // After layout: runs the after-layout steps of the controls, then keeps the
  // snapshot of `tree`, the tab order and the layers, and settles the focus
  // (gone elements lose it, new layers take it, closed layers return it).
  void EndFrame(Tree& tree, const Env& env);
  // A step the layout's results are needed for (a text input's caret, a
  // scroll view's extent); runs once, at the end of this frame's layout,
  // unless the element `id` was removed (a failed builder's elements are).
  void AfterLayout(NodeId id, std::function<void(Tree&)> fn) {
    afterLayout_.push_back({id, std::move(fn)});
  }

  // ---- pointer ----
  // The pointer in window coordinates; none when it is outside the window.
  std::optional<Point> Pointer() const { return inside_ ? std::optional(pointer_) : std::nullopt; }
  bool Hovered(std::string_view key) const { return hover_.contains(std::string(key)); }
  // Since when the pointer has been over the element without leaving it.
  std::optional<Time> HoveredSince(std::string_view key) const;
  // Held by a press that began on it (the pointer is captured).
  bool Held(std::string_view key, int button = 0) const;
  bool PressStarted(std::string_view key, int button) const;
  // The click count of the press that began on the element in this frame.
  int PressClicks(std::string_view key) const;
  // The pointer moved in this frame.
  bool PointerMoved() const { return pointerMoved_; }
  bool ButtonHeld() const { return capture_.active; }
  // A press happened while the pointer was on the element, and it has not
  // left it since (tooltips stay away then).
  bool PressedSinceHover(std::string_view key) const {
    return pressedHover_.contains(std::string(key));
  }
  bool Released(std::string_view key) const;
  // Clicks on the element in this frame (pointer or keyboard); 0 when none.
  // `clicks` of the last: 2 for a double click.
  int ClickCount(std::string_view key, int button) const;
  int LastClickClicks(std::string_view key, int button) const;
  bool KeyboardClicked(std::string_view key) const;
  Drag DragOf(std::string_view key);
  // Wheel events over the element (it is on their target's path), in order.
  std::vector<Wheel*> WheelsOver(std::string_view key);
  // Wheel events that belong to this scroll view or wheel taker.
  std::vector<Wheel*> WheelsFor(std::string_view key);
  std::span<Wheel> AllWheels() { return {wheelsOnly_.data(), wheelsOnly_.size()}; }
  // The pointer shape and visibility the last frame asks for.
  Cursor PointerShape() const { return cursor_; }
  bool PointerHidden() const { return hidePointer_; }

  // ---- focus ----
  const std::string& FocusedKey() const { return focus_; }
  bool FocusVisible() const { return !focus_.empty() && focusVisible_; }
  // Focused itself or through a descendant (as of the last frame and the
  // focus moves since).
  bool FocusWithin(std::string_view key) const;
  // Moves the focus now; visible when the last input was the keyboard.
  void Focus(std::string_view key);
  void FocusVisibly(std::string_view key);
  void Blur() { focus_.clear(), focusChain_.clear(); }
  bool WindowFocused() const { return windowFocused_; }
  bool KeyboardModality() const { return keyboardModality_; }

  // ---- keys and text ----
  struct KeyPress {
    InputEvent e;
    std::string to;  // the focused element it was routed to; "" the window's
    bool consumed = false;
    int seq = 0;  // position among this frame's events
  };
  std::span<KeyPress> Keys() { return {keys_.data(), keys_.size()}; }
  // Committed text and pre-edit routed to a text entry, in order.
  struct TextEvent {
    bool commit = true;  // false: input-method pre-edit
    std::string text;
    int cursor = 0;  // pre-edit cursor, in code points
    int seq = 0;
  };
  std::vector<TextEvent> TextFor(std::string_view key) const;
  const std::string& WindowText() const { return windowText_; }
  // The focused element asked for its context menu (Menu key, Shift+F10).
  bool ContextKey(std::string_view key) const { return !contextKey_.empty() && contextKey_ == key; }

  // ---- layers ----
  // Records a layer being built (before its content, so that layers opened
  // from it come after it); its element ids are set once built.
  void AddLayer(LayerRecord r) { layersNow_.push_back(std::move(r)); }
  void SetLayerNodes(std::string_view layer, NodeId root, NodeId content) {
    for (LayerRecord& r : layersNow_) {
      if (r.key == layer) r.root = root, r.node = content;
    }
  }
  // Sets the element a layer built in this frame focuses when it opens.
  void SetLayerFocus(std::string_view layer, std::string focus) {
    for (LayerRecord& r : layersNow_) {
      if (r.key == layer) r.initialFocus = std::move(focus);
    }
  }
  // The user dismissed the layer (outside press, Escape) in this frame.
  bool Dismissed(std::string_view key) const { return dismissed_.contains(std::string(key)); }
  // The layer being built innermost (parent of layers opened now).
  std::vector<std::string>& LayerStack() { return layerStack_; }
  bool WasOpen(std::string_view key) const;

  // The user acted in this frame (pressed, released, typed, scrolled):
  // handlers may have changed what the next frame shows.
  // A drag held still is no act: the capture alone refills drags_ every
  // frame, which would ask for the next frame as long as the button is held
  // (or, its release lost, for ever).
  bool Acted() const {
    return !pressStarts_.empty() || !releases_.empty() || !clicks_.empty() || !keys_.empty() ||
           !texts_.empty() || !wheelsOnly_.empty() || !windowText_.empty() ||
           std::any_of(drags_.begin(), drags_.end(), [](const auto& kv) {
             const Drag& d = kv.second;
             return d.started || d.ended || d.delta.x != 0 || d.delta.y != 0;
           });
  }
  // A step for the end of the build, after the view (scroll bars).
  void AtFinish(std::function<void()> fn) { finish_.push_back(std::move(fn)); }
  std::vector<std::function<void()>> TakeFinish() { return std::exchange(finish_, {}); }
  // Something the view shows depends on the layout just made (a scroll
  // view's extent changed): one more frame shows it right.
  bool TakeRelayout() { return std::exchange(relayout_, false); }

  // ---- scrolling ----
  struct ScrollInfo {
    Point offset, max;
    Size viewport;
  };
  // A scroll view's extent in the last frame.
  std::optional<ScrollInfo> LastScroll(std::string_view key) const;
  // An offset a scroll view should move to, so that a focused or revealed
  // element shows (taken once).
  std::optional<Point> TakeReveal(std::string_view key);
  // Asks the nearest scroll views around the element (last frame) to show it.
  void Reveal(std::string_view key);

  // ---- assistive technology ----
  // Queues a request for the next frame. UI thread.
  void QueueAccess(AccessRequest r) { accessQueued_.push_back(std::move(r)); }
  // A SetValue, SetText or SetSelection request for the element in this
  // frame, taken once (the control applies it as a user's change).
  std::optional<AccessRequest> TakeAccess(std::string_view key, AccessRequest::Kind kind);

  // ---- snapshot queries (tests and the application) ----
  std::optional<Rect> LastRect(std::string_view key) const;

 private:
  struct HitNode {
    Rect rect, clip;
    NodeId parent = kNoNode;
    int index = 0;
    std::string key;  // explicit key
    InputHints input;
    bool passThrough = false, disabled = false, focusable = false, selected = false;
    bool drawn = false, rtl = false;
    bool reversed = false;  // laid out from its end (RowReverse, ColumnReverse)
    bool scrollX = false, scrollY = false;
    Point scroll;
    Size content;
    int layer = -1;  // index into layers_ of the layer it belongs to
  };
  struct Capture {
    bool active = false;
    std::string key;
    int button = 0;
    Point start, last;
    bool dragging = false;
  };
  struct Click {
    std::string key;
    int button = 1, clicks = 1;
    bool keyboard = false;
  };
  struct WheelRoute {
    std::vector<std::string> path;  // keys, root first
    std::string owner;              // scroll view or wheel taker ("" none)
  };
  struct TabStop {
    std::string key;
    NodeId id;
    int layer;
  };

  // Snapshot.
  void Snapshot(const Tree& tree);
  std::string SnapKey(NodeId id) const;
  NodeId HitAt(Point p) const;
  std::vector<NodeId> Chain(NodeId id) const;  // root first
  std::vector<std::string> ChainKeys(const std::vector<NodeId>& chain) const;
  NodeId SnapFind(std::string_view key) const;
  bool InLayer(NodeId id, int layer) const;
  int TopModal() const;

  // Routing.
  void Move(const InputEvent& e);
  void Down(const InputEvent& e);
  void Up(const InputEvent& e);
  void WheelEvent(const InputEvent& e);
  void KeyDown(const InputEvent& e);
  void Text(const InputEvent& e);
  void DismissOutside(const std::vector<NodeId>& chain);
  void FocusAfterPress(const std::vector<NodeId>& chain, NodeId target);
  bool MoveFocus(int dir);
  bool MoveInGroup(NodeId focused, int32_t k);
  void SetFocus(NodeId id, bool visible);
  void EndCapture(bool cancelled);
  void UpdateHover(Time now);

  // Settling after a frame.
  void BuildTabOrder();
  void SettleLayers(const Tree& tree);
  void SettleFocus(const Tree& tree);
  void FollowReversedBoxes();
  void KeepFocusInSight();

  // Last frame.
  std::vector<HitNode> nodes_;
  std::vector<NodeId> paintOrder_;
  std::unordered_map<std::string, NodeId> byKey_;  // keyed and interactive nodes
  std::vector<TabStop> tabOrder_;
  std::vector<LayerRecord> layers_;
  std::unordered_map<std::string, ScrollInfo> scrolls_;

  // Lasting state.
  Point pointer_;
  bool inside_ = false;
  Capture capture_;
  // Drag ends their element did not see in the frame of the release (it may
  // not have been built then), kept for it a while.
  std::unordered_map<std::string, std::pair<Drag, Time>> pendingEnds_;
  std::unordered_set<std::string> hover_;
  std::unordered_map<std::string, Time> hoverSince_;
  std::unordered_set<std::string> pressedHover_;
  std::string focus_;
  bool focusVisible_ = false;
  std::unordered_set<std::string> focusChain_;
  bool keyboardModality_ = false;
  bool windowFocused_ = true;
  std::unordered_map<std::string, std::string> groupMemory_;  // focus group -> last focused member
  std::unordered_map<std::string, Point> reveal_;
  // The keyboard's focus as its nearest vertical scroll view last showed it
  // (KeepFocusInSight).
  struct Sight {
    std::string key, view;
    float offset = 0;       // the view's vertical offset then
    bool whole = false;     // wholly inside the view, and not scrolled away since
    bool revealed = false;  // the view was asked to move to it after that frame
  } sight_;
  std::unordered_map<std::string, std::string> returnFocus_;  // layer -> focus before it opened
  Cursor cursor_ = Cursor::Default;
  bool relayout_ = false;
  bool hidePointer_ = false;
  Time now_{};

  // This frame.
  int seq_ = 0;
  bool pointerMoved_ = false;
  std::vector<std::function<void()>> finish_;
  std::vector<Click> clicks_;
  std::vector<Click> pressStarts_;
  std::vector<std::string> releases_;
  std::unordered_map<std::string, Drag> drags_;
  std::vector<Wheel> wheelsOnly_;
  std::vector<WheelRoute> wheelRoutes_;
  std::vector<KeyPress> keys_;
  std::vector<std::pair<std::string, TextEvent>> texts_;
  std::string windowText_;
  std::string contextKey_;
  std::unordered_set<std::string> dismissed_;
  std::vector<LayerRecord> layersNow_;
  std::vector<std::string> layerStack_;
  std::vector<std::pair<NodeId, std::function<void(Tree&)>>> afterLayout_;
  std::vector<AccessRequest> accessQueued_;  // for the next frame
  std::vector<AccessRequest> accessNow_;     // this frame's, for the controls
};

}  // namespace sonavel::framework::ui
