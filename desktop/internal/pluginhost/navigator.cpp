/*
 * Tracks which page each surface shows as a stack of page names whose last entry is current.
 * AddSurface sets the allowed pages that OpenPage checks before it pushes, Back pops, and
 * CurrentPage and Focus read the top. RemovePage edits all surfaces at once and refills a stack it
 * has emptied.
 */
#include "pluginhost/navigator.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/format.h"

namespace sonavel::pluginhost {

Navigator::Navigator(std::string fallback) : fallback_(std::move(fallback)) {}

void Navigator::AddSurface(std::string_view surfaceID, std::string_view home,
                           const std::vector<std::string>& allowed) {
  std::scoped_lock lock(mu_);
  surfaceNavigation next;
  next.home = std::string(home);
  next.allowed.insert(allowed.begin(), allowed.end());
  // Home is allowed even when the caller's list leaves it out, so a new stack never starts on a
  // forbidden page.
  next.allowed.insert(next.home);
  next.stack = {next.home};
  // The old state is filtered into the new one before it is overwritten below. With [home, a, b,
  // c] and b no longer allowed, [home, a, c] remains.
  auto old = surfaces_.find(surfaceID);
  if (old != surfaces_.end() && !old->second.stack.empty() &&
      next.allowed.contains(old->second.stack.back())) {
    next.stack.clear();
    for (const std::string& page : old->second.stack) {
      if (next.allowed.contains(page)) next.stack.push_back(page);
    }
    for (const auto& [page, instance] : old->second.focus) {
      if (next.allowed.contains(page)) next.focus.emplace(page, instance);
    }
  }
  surfaces_.insert_or_assign(std::string(surfaceID), std::move(next));
}

base::Result<void> Navigator::OpenPage(std::string_view surfaceID, std::string_view pageID,
                                       std::string_view focusInstanceID) {
  std::scoped_lock lock(mu_);
  auto it = surfaces_.find(surfaceID);
  if (it == surfaces_.end() || !it->second.allowed.contains(pageID)) {
    return base::Error::New(
        fmt::format("page {} is not allowed on surface {}", base::Q(pageID), base::Q(surfaceID)));
  }
  surfaceNavigation& s = it->second;
  // Only a page equal to the top is not pushed again. An empty instance still replaces the earlier
  // focus.
  if (s.stack.empty() || s.stack.back() != pageID) s.stack.emplace_back(pageID);
  s.focus.insert_or_assign(std::string(pageID), std::string(focusInstanceID));
  return base::Ok();
}

void Navigator::Back(std::string_view surfaceID) {
  std::scoped_lock lock(mu_);
  auto it = surfaces_.find(surfaceID);
  if (it != surfaces_.end() && it->second.stack.size() > 1) it->second.stack.pop_back();
}

std::string Navigator::CurrentPage(std::string_view surfaceID) const {
  std::scoped_lock lock(mu_);
  auto it = surfaces_.find(surfaceID);
  if (it == surfaces_.end() || it->second.stack.empty()) return fallback_;
  return it->second.stack.back();
}

FocusReference Navigator::Focus(std::string_view surfaceID) const {
  std::scoped_lock lock(mu_);
  auto it = surfaces_.find(surfaceID);
  if (it == surfaces_.end()) return {std::string(surfaceID), fallback_, ""};
  const surfaceNavigation& s = it->second;
  std::string page = s.stack.empty() ? fallback_ : s.stack.back();
  auto f = s.focus.find(page);
  // A page without a focus entry yields an empty instance, the same as one opened with an empty
  // focus.
  return {std::string(surfaceID), page, f == s.focus.end() ? "" : f->second};
}

void Navigator::RemovePage(std::string_view pageID) {
  std::scoped_lock lock(mu_);
  for (auto& [id, s] : surfaces_) {
    if (auto a = s.allowed.find(pageID); a != s.allowed.end()) s.allowed.erase(a);
    if (auto f = s.focus.find(pageID); f != s.focus.end()) s.focus.erase(f);
    std::erase(s.stack, pageID);
    // Runs after the allowed entry is erased, so removing the home page itself leads to the
    // fallback.
    if (s.stack.empty()) s.stack.push_back(s.allowed.contains(s.home) ? s.home : fallback_);
  }
}

}  // namespace sonavel::pluginhost
