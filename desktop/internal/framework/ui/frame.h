// One frame: build a view into a laid-out element tree, then paint it.
//
//   ui::Store store;                       // per window, kept across frames
//   ui::Env env{.size = {360, 640}, .scale = 2, .now = t};
//   ui::Frame f = ui::BuildFrame(store, env, [&](ui::Ctx& c) { panel.View(c); });
//   paint::Canvas canvas(cr, env.scale);
//   ui::PaintFrame(f, canvas);             // paint callbacks may ask for frames
//   if (auto t = f.NextFrameAt()) schedule(*t);
//
//   // Off-screen, at any scale (tray icons, share images, tests):
//   image::Bitmap px = ui::RenderFrame(f);
//
// Thread safety: a frame is built and painted by one thread at a time; the
// application builds on the UI thread. Rendering a frame off-screen needs no
// display.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "framework/image/bitmap.h"
#include "framework/paint/canvas.h"
#include "framework/ui/ctx.h"
#include "framework/ui/env.h"
#include "framework/ui/node.h"
#include "framework/ui/store.h"

namespace sonavel::framework::ui {

using View = std::function<void(Ctx&)>;

class Frame {
 public:
  explicit Frame(Env env) : env_(std::make_unique<Env>(std::move(env))) {}
  Frame(Frame&&) = default;
  Frame& operator=(Frame&&) = default;

  const Env& GetEnv() const { return *env_; }
  const Tree& GetTree() const { return tree_; }
  Tree& GetTree() { return tree_; }

  // The earliest time a frame was asked for, by the view or by painting.
  std::optional<Time> NextFrameAt() const { return next_; }
  void RequestFrameAt(Time t) {
    if (!next_ || t < *next_) next_ = t;
  }
  // The failure of a view that threw (the frame then holds only the root).
  const base::Error& ViewError() const { return error_; }
  void SetViewError(base::Error e) { error_ = std::move(e); }

  // The node built with `key` (explicit or derived), or null.
  const Node* Find(std::string_view key) const;

 private:
  // Behind a pointer: laid-out nodes point into the theme, and frames move.
  std::unique_ptr<Env> env_;
  Tree tree_;
  std::optional<Time> next_;
  base::Error error_;
};

// Builds, lays out and records one frame. A view that throws leaves a frame
// holding only the root and its error in ViewError. UI thread (or a test).
Frame BuildFrame(Store& store, const Env& env, const View& view);

// Lays out a built tree for a viewport (BuildFrame does this).
void Layout(Tree& tree, const Env& env);

// Paints the frame on a canvas whose transform maps logical pixels (the
// canvas's scale says how many device pixels one is).
void PaintFrame(Frame& frame, paint::Canvas& canvas);

// Paints the frame into a new bitmap of size × scale device pixels (rounded
// up), transparent where nothing is drawn.
image::Bitmap RenderFrame(Frame& frame);
// Builds and renders a view off-screen with its own store (a one-off render,
// as the tray icon's frames are drawn).
image::Bitmap RenderView(const View& view, const Env& env);

}  // namespace sonavel::framework::ui
