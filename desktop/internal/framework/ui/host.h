// What the window that shows a frame offers the toolkit: the clipboard and
// the input method's candidate window. The application installs these on a
// window's Store; without them (headless frames, tests) the clipboard is a
// text kept in the Store and the candidate rectangle is only recorded.
//
//   ui::Host& h = store.Extension<ui::Host>();
//   h.getClipboard = [] { ... SDL_GetClipboardText ... };
//
// Thread safety: UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "framework/geom/geom.h"

namespace sonavel::framework::ui {

struct Host {
  std::function<std::string()> getClipboard;
  std::function<void(const std::string&)> setClipboard;
  // Where the caret of the focused text input is (window coordinates), so
  // the input method can put its candidate window beside it.
  std::function<void(const Rect&)> setTextInputRect;

  std::string Clipboard() const { return getClipboard ? getClipboard() : local_; }
  void SetClipboard(const std::string& s) {
    if (setClipboard) {
      setClipboard(s);
    } else {
      local_ = s;
    }
  }
  void TextInputRect(const Rect& r) {
    lastTextRect_ = r;
    if (setTextInputRect) setTextInputRect(r);
  }
  std::optional<Rect> LastTextInputRect() const { return lastTextRect_; }

 private:
  std::string local_;
  std::optional<Rect> lastTextRect_;
};

}  // namespace sonavel::framework::ui
