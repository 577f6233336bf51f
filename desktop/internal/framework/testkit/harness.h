// The headless test context: build frames of any view at a chosen time,
// size and scale without a display, find elements by key, and render frames
// to pixels or PNG files.
//
//   testkit::Harness h({.size = {360, 640}});
//   h.Build([&](ui::Ctx& c) { panel.View(c); });
//   EXPECT_EQ(h.Find("close-panel").Bounds(), (Rect{330, 6, 24, 24}));
//   EXPECT_EQ(h.Find("row:s1").Label(), "Radio One");
//   h.Advance(std::chrono::milliseconds(200));       // frame time moves only here
//   h.Build(view);
//   EXPECT_THAT(h.Render(), testkit::MatchesGolden("testdata/panel.png"));
//
// Fonts are pinned to the Noto set by default so that sizes and pixels do
// not depend on the machine; when the font files are missing the harness is
// not `Ready()` (check it: `ASSERT_TRUE(h.Ready()) << h.Error().Text();`).
//
// Time starts at an arbitrary fixed point (`kStart`) and moves only when the
// test moves it: the harness is the view's fake clock. Input events given to
// `Inject` reach the next frame; the driving calls (Click, Type, PressKey,
// Drag, Scroll…) inject what a user's action sends and build one frame of
// the last view, so the view sees the action:
//
//   h.Build(view);                              // the view is kept
//   h.Click("name");                            // focuses the field
//   h.Type("Jazz FM");
//   h.PressKey(ui::key::Tab);
//   h.Drag("row:s3", {0, 96});                  // press, move in frames, release
//   h.RunFor(std::chrono::seconds(5));          // frames every 16 ms of fake time
//   EXPECT_EQ(h.Focused(), "save");
//   EXPECT_THAT(h.AccessOutline(), HasSubstr("push button \"Save\""));
//
// Thread safety: one test thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "framework/image/bitmap.h"
#include "framework/ui/access.h"
#include "framework/ui/frame.h"
#include "framework/ui/input.h"
#include "framework/ui/store.h"

namespace sonavel::framework::testkit {

// The frame time of a new harness.
inline const ui::Time kStart = ui::Time{} + std::chrono::hours(1000);

struct Options {
  Size size{360, 640};
  float scale = 1;
  std::string language = "en";
  ui::Theme theme = ui::Theme::Light();
  ui::Preferences prefs;
  bool transparent = false;
  bool pinFonts = true;
};

// One element of the last frame, as a test sees it. A query for a key that
// was not built is empty: Exists() is false and every getter gives a zero value.
class Element {
 public:
  Element() = default;
  Element(const ui::Frame* f, ui::NodeId id) : f_(f), id_(id) {}

  bool Exists() const { return f_ != nullptr && id_ != ui::kNoNode; }
  std::string Key() const;
  // Border box in window coordinates (logical pixels).
  Rect Bounds() const;
  // The element's own text (text elements), else "".
  std::string Text() const;
  // All text of the element and its descendants, joined by newlines.
  std::string AllText() const;
  ui::Role Role() const;
  std::string Label() const;
  std::string Description() const;
  bool Disabled() const;
  bool Selected() const;
  bool Checked() const;
  // Hidden itself or inside a hidden element.
  bool Hidden() const;
  float Opacity() const;
  // The solid background colour (transparent for none or a gradient).
  Color Background() const;
  const paint::Fill& Fill() const;
  // The text colour in effect (inherited values included).
  Color TextColor() const;
  float FontSize() const;
  int FontWeight() const;
  // Lines the text was laid out in, and whether it was cut with "…".
  int LineCount() const;
  bool Cut() const;
  const ui::Style& Style() const;
  const ui::Node* Node() const { return Exists() ? &f_->GetTree().At(id_) : nullptr; }
  std::vector<Element> Children() const;

 private:
  const ui::Frame* f_ = nullptr;
  ui::NodeId id_ = ui::kNoNode;
};

class Harness {
 public:
  explicit Harness(Options o = {});
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // False when the pinned fonts could not be loaded (see Error()).
  bool Ready() const { return !error_; }
  const base::Error& Error() const { return error_; }

  // Builds and lays out a frame of the view at the current time.
  const ui::Frame& Build(const ui::View& view);
  const ui::Frame& Last() const { return *frame_; }
  bool Built() const { return frame_.has_value(); }

  Element Find(std::string_view key) const;
  // Elements of the last frame with this role / label / own text, in build order.
  std::vector<Element> ByRole(ui::Role r) const;
  std::vector<Element> ByLabel(std::string_view label) const;
  std::vector<Element> ByText(std::string_view text) const;
  Element Root() const;

  // Paints the last frame (its paint callbacks run and may ask for frames).
  image::Bitmap Render();
  // Renders and writes a PNG. Errors: as paint::WritePng.
  base::Result<void> WritePng(const std::string& path);
  // The earliest frame requested by the last build and render.
  std::optional<ui::Time> NextFrameAt() const;

  // ---- the environment of the next frames ----
  ui::Time Now() const { return env_.now; }
  void SetTime(ui::Time t) { env_.now = t; }
  void Advance(ui::Duration d) { env_.now += d; }
  void Resize(Size s) { env_.size = s; }
  void SetScale(float s) { env_.scale = s; }
  void SetLanguage(std::string lang) { env_.language = std::move(lang); }
  void SetTheme(const ui::Theme& t) { env_.theme = t; }
  void SetPrefs(const ui::Preferences& p) { env_.prefs = p; }
  ui::Env& Env() { return env_; }
  ui::Store& Store() { return store_; }

  // Queues an input event for the next frame (time defaults to Now()).
  void Inject(ui::InputEvent e);

  // ---- driving the view: each queues a user's action at the current time
  // and builds one frame of the last view ----
  void Frame();  // builds the last view again
  void MoveTo(Point p);
  // Moves the pointer to the centre of the element as the last frame showed
  // it (a test failure when it was not shown).
  void Hover(std::string_view key);
  void Click(std::string_view key, int button = 1);
  void ClickAt(Point p, int button = 1, int clicks = 1);
  void DoubleClick(std::string_view key);
  void RightClick(std::string_view key) { Click(key, 3); }
  // Presses at the element's centre, moves by `by` in `steps` equal moves
  // (a frame each), and releases (a frame).
  void Drag(std::string_view key, Point by, int steps = 4);
  void PointerDown(Point p, int button = 1);  // these two build a frame too
  void PointerUp(Point p, int button = 1);
  void PressKey(int32_t key, uint32_t mods = 0);  // down and up
  void Type(std::string_view text);               // committed text
  // Input-method pre-edit; the cursor in code points (−1: at its end).
  void Compose(std::string_view preedit, int cursor = -1);
  // A wheel event over the element's centre.
  void Scroll(std::string_view key, float dx, float dy, bool precise = false, bool momentum = false,
              uint32_t mods = 0);
  // Moves time forward by `d`, building a frame every `step`.
  void RunFor(ui::Duration d, ui::Duration step = std::chrono::milliseconds(16));

  // ---- what the view gives the platform ----
  std::string Focused();  // the focused element's key ("" none)
  ui::AccessNode AccessTree();
  std::string AccessOutline();
  std::vector<std::string> TakeAnnouncements();
  std::string Clipboard() { return store_.Extension<ui::Host>().Clipboard(); }
  void SetClipboard(const std::string& s) { store_.Extension<ui::Host>().SetClipboard(s); }
  ui::Cursor Cursor() { return store_.Extension<ui::Interaction>().PointerShape(); }
  // The element's box as the last frame showed it (translations included).
  std::optional<Rect> Shown(std::string_view key);

 private:
  Point Center(std::string_view key);
  ui::View view_;
  Point pointer_;
  ui::Env env_;
  ui::Store store_;
  std::optional<ui::Frame> frame_;
  base::Error error_;
};

// Pins the text component to the Noto font set, once per process.
// Errors: text::ErrBadFont when a font file is missing.
base::Result<void> PinFonts();

}  // namespace sonavel::framework::testkit
