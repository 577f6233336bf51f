// The shared display of the real-window tests, with a window manager that
// gives a shown window the keyboard focus as a desktop would.
//
//   wmDesktop& d = theDesktop();
//   if (!d.error.empty()) GTEST_SKIP() << d.error;
//   std::string display = d.x->Display();
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/testkit/xvfb.h"
#include "testing/peers.h"
#include "testing/xwindows.h"

namespace sonavel::ui {

namespace testkit = framework::testkit;

// The shared display with a window manager, which gives the window the
// keyboard focus as a desktop would.
struct wmDesktop {
  const testkit::Xvfb* x = nullptr;
  std::optional<sonavel::testing::ChildPeer> wm;
  std::string error;
};

// Starts openbox on the display and waits until it manages windows; the
// error tells why it could not.
inline wmDesktop withWindowManager(const testkit::Xvfb* x) {
  wmDesktop d;
  d.x = x;
  if (auto p = sonavel::testing::RequireProgram("openbox"); !p) {
    d.error = p.error().Text();
    return d;
  }
  auto wm = sonavel::testing::StartOpenbox(d.x->Display());
  if (!wm) {
    d.error = wm.error().Text();
    return d;
  }
  d.wm.emplace(std::move(*wm));
  return d;
}

// The process's shared display (testkit::kSharedScreen) with its window
// manager.
inline wmDesktop& theDesktop() {
  static wmDesktop d = [] {
    auto x = testkit::SharedXvfb();
    if (!x) return wmDesktop{.error = "cannot start Xvfb: " + x.error().Text()};
    return withWindowManager(*x);
  }();
  return d;
}

}  // namespace sonavel::ui
