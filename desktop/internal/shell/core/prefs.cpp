/*
 * Writes the two switches and, from the setters but not from Load, passes the new value to the
 * callback.
 */
#include "shell/core/prefs.h"

namespace sonavel::shell {

void Prefs::SetCoverSearch(bool on) {
  noCoverSearch_.store(!on, std::memory_order_release);
  call("coverSearch", on);
}

void Prefs::SetNotifyOnTrack(bool on) {
  notify_.store(on, std::memory_order_release);
  call("notifyTrack", on);
}

void Prefs::OnSet(Callback cb) {
  onSet_.store(cb ? std::make_shared<const Callback>(std::move(cb)) : nullptr);
}

void Prefs::Load(bool coverSearch, bool notifyOnTrack) {
  noCoverSearch_.store(!coverSearch, std::memory_order_release);
  notify_.store(notifyOnTrack, std::memory_order_release);
}

void Prefs::call(std::string_view key, bool on) const {
  // The loaded pointer keeps the callback alive until it returns, even if OnSet replaces it
  // meanwhile.
  if (auto cb = onSet_.load()) (*cb)(key, on);
}

}  // namespace sonavel::shell
