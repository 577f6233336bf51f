// Where the keyboard focus goes when a part of a window changes what it
// shows: an inline question opens beside (or in place of) the button that
// asked it, or a page takes the place of the controls that opened it, and
// later it closes again. Without a hand-over the focused element is gone
// with the old content: the next Tab starts over at the top and a screen
// reader hears nothing.
//
// The rule, the same for every such part:
// - a view that comes gives the focus to its `first` element (a question's
//   safe answer, a page's safe button or its field), even when the element
//   that opened it stays beside it;
// - a view without a `first` (the content at rest) gives the focus back to
//   the element that had it when the view was left (the button that opened
//   the question or page), once the focus is lost;
// - when neither is there, the view's `fallback` takes it (the nearest
//   control that still exists); an element given the focus so that goes
//   later while it still holds it (a removed plugin's row) passes it on to
//   the fallback too.
// The focus is taken only from the part itself: when it was elsewhere as
// the frame began (the section list, another window's layer) it stays.
//
//   focusHandOver ask_;
//   ask_.Frame(c, "plugins:list", [this] {
//     return focusHandOver::View{.shown = asked ? "remove:" + *asked : "",
//                                .first = asked ? "removeno" : "", .fallback = "add"};
//   });
//   ... build the part ...
//
// Every decision is made at the end of the frame's build, on the elements
// the frame has built (so an element that is gone is known at once). The
// view is asked for as the part is built and again then: a press that
// changed it while the part was built (a Cancel) shows only in the next
// frame, which decides.
//
// Thread safety: UI thread only, one object per part, called once a frame
// while the part is drawn.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "framework/ui/ctx.h"

namespace sonavel::ui {

class focusHandOver {
 public:
  struct View {
    std::string shown;     // names what the part shows in this frame
    std::string first;     // takes the focus as the view comes; "" none of its own
    std::string fallback;  // takes it when the element that should is not there
  };

  // Once a frame, before the part is built; `region` is the key of the
  // element that holds the part, `view` what it shows (it must not hold
  // references that end with the build). The first call only learns the
  // view.
  void Frame(framework::ui::Ctx& c, std::string_view region, std::function<View()> view);

 private:
  void settle(framework::ui::Ctx& c, const View& v, const std::string& was, bool inside);

  std::optional<std::string> shown_;         // the view of the last frame
  std::map<std::string, std::string> left_;  // view → the element focused as it was left
  std::string given_;                        // the element last given the focus, while it has it
};

}  // namespace sonavel::ui
