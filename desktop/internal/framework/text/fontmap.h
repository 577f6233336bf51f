// Inside the text component: the per-thread Pango context over the shared
// font configuration. Not part of the component's contract.
#pragma once

#include <shared_mutex>

#include <pango/pangocairo.h>

namespace sonavel::framework::text::internal {

// Holds the shared lock of the font configuration for as long as the caller
// uses Pango objects made from the returned context.
class FontScope {
 public:
  FontScope();
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

  // This thread's context, up to date with the current font set. Hinting of
  // metrics and rounding of glyph positions are off, so text measures the
  // same at every scale it is drawn at.
  PangoContext* Context();

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace sonavel::framework::text::internal
