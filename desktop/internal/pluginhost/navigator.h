// The page navigator: for each surface of the user interface (a window or
// panel area that shows one page at a time, such as "main") the pages it
// may show, the stack of pages the user opened, and the focused instance of
// each page. It decides nothing about what a page shows.
//
//   pluginhost::Navigator nav("sonavel.home");
//   nav.AddSurface("main", "sonavel.home", {"sonavel.settings", "sonavel.discover"});
//   SONAVEL_RETURN_IF_ERROR(nav.OpenPage("main", "sonavel.settings", "general"));
//   nav.Back("main");
//   draw(nav.CurrentPage("main"));
//
// A surface exists from its first AddSurface on and is never removed; its
// stack is never empty (Back keeps the last page, RemovePage refills an
// emptied stack with the home page, else the fallback page). Unknown
// surfaces answer the fallback page.
//
// Threads: every operation takes the navigator's mutex for its whole run and
// may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sonavel::pluginhost {

struct FocusReference {
  std::string SurfaceID;
  std::string PageID;
  std::string InstanceID;  // empty when none
  bool operator==(const FocusReference&) const = default;
};

class Navigator {
 public:
  // A navigator with no surfaces, showing `fallback` where nothing else applies.
  explicit Navigator(std::string fallback);

  // Defines or redefines a surface. A redefined surface whose current page
  // stays allowed keeps the allowed part of its stack and focus; otherwise
  // it starts over at its home page.
  void AddSurface(std::string_view surfaceID, std::string_view home,
                  const std::vector<std::string>& allowed);
  // Pushes the page (even when it stands lower in the stack) and sets its
  // focus; the current page only has its focus set. Errors: "page %q is not
  // allowed on surface %q" for an undefined surface or a page it does not
  // allow; nothing changes then.
  base::Result<void> OpenPage(std::string_view surfaceID, std::string_view pageID,
                              std::string_view focusInstanceID);
  // Removes the top page unless it is the last; its focus entry stays.
  void Back(std::string_view surfaceID);
  // The top of the surface's stack, or the fallback page.
  std::string CurrentPage(std::string_view surfaceID) const;
  // The current page and its focused instance.
  FocusReference Focus(std::string_view surfaceID) const;
  // Removes a page from every surface: its allowed entry, focus and every
  // place in the stack.
  void RemovePage(std::string_view pageID);

 private:
  struct surfaceNavigation {
    std::string home;
    std::set<std::string, std::less<>> allowed;             // holds home when defined
    std::vector<std::string> stack;                         // bottom first; the last is current
    std::map<std::string, std::string, std::less<>> focus;  // page → instance
  };

  mutable std::mutex mu_;
  const std::string fallback_;                                      // immutable
  std::map<std::string, surfaceNavigation, std::less<>> surfaces_;  // guarded by mu_
};

}  // namespace sonavel::pluginhost
