#include "ui/focus_handover.h"

#include <utility>
#include <vector>

namespace sonavel::ui {

namespace tk = framework::ui;

namespace {

// Whether this frame built an element keyed `key` that can take the focus
// and is not hidden (the keys handed over are explicit ones).
bool takesFocus(const tk::Tree& t, const std::string& key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < t.Size(); ++i) {
    const tk::Node& n = t.At(tk::NodeId(i));
    if (n.key != key) continue;
    if (n.access.focusable && !t.HiddenInTree(tk::NodeId(i))) return true;
  }
  return false;
}

}  // namespace

void focusHandOver::Frame(tk::Ctx& c, std::string_view region, std::function<View()> view) {
  tk::Interaction& in = c.Input();
  // Where the focus was as the frame began (this frame's input applied),
  // before anything of the part was built.
  std::string was = in.FocusedKey();
  const bool inside = !was.empty() && in.FocusWithin(region);
  in.AtFinish([this, &c, built = view(), view = std::move(view), was = std::move(was), inside] {
    if (view().shown != built.shown) {
      c.RequestFrame();  // the next frame builds the view it changed to
      return;
    }
    settle(c, built, was, inside);
  });
}

void focusHandOver::settle(tk::Ctx& c, const View& v, const std::string& was, bool inside) {
  tk::Interaction& in = c.Input();
  const std::string now = in.FocusedKey();
  if (!shown_) {
    shown_ = v.shown;
    return;
  }
  const tk::Tree& t = c.GetTree();
  std::vector<std::string> want;
  if (v.shown != *shown_) {
    if (inside) left_[*shown_] = was;
    shown_ = v.shown;
    if (was.empty() || inside) {
      if (!v.first.empty()) {
        want = {v.first, v.fallback};
      } else if (!takesFocus(t, now)) {
        if (auto it = left_.find(v.shown); it != left_.end()) want.push_back(it->second);
        want.push_back(v.fallback);
      }
    }
  } else if (!given_.empty() && now == given_ && !takesFocus(t, now)) {
    want = {v.fallback};
  }
  for (const std::string& k : want) {
    if (!takesFocus(t, k)) continue;
    if (k != now) {
      in.Focus(k);
      // Its ring, and whatever follows the focus, show in the next frame.
      c.RequestFrame();
    }
    given_ = k;
    return;
  }
  if (now != given_) given_.clear();  // the user moved on
}

}  // namespace sonavel::ui
