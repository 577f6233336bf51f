// The two switches of now playing, shared by the settings controller (which
// loads and stores them) and the now-playing component (which reads them on
// its own tasks): cover searches for stream titles and local tracks (on
// unless switched off) and desktop notifications of new tracks (off unless
// switched on), with a callback that hears every change.
//
//   auto prefs = std::make_shared<shell::Prefs>();
//   prefs->OnSet([&](std::string_view key, bool on) { settings.persist(key, on); });
//   prefs->SetCoverSearch(false);        // callback ("coverSearch", false)
//   if (prefs->NotifyOnTrack()) notify();
//
// Thread safety: every method from any thread; the switches and the
// callback are atomic, and the callback runs on the caller's thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

namespace sonavel::shell {

class Prefs {
 public:
  using Callback = std::function<void(std::string_view key, bool on)>;

  bool CoverSearch() const { return !noCoverSearch_.load(std::memory_order_acquire); }
  bool NotifyOnTrack() const { return notify_.load(std::memory_order_acquire); }
  // Store the switch, then call the callback with ("coverSearch", on) or
  // ("notifyTrack", on), also when the value did not change.
  void SetCoverSearch(bool on);
  void SetNotifyOnTrack(bool on);
  // Replaces the callback (an empty one: none).
  void OnSet(Callback cb);
  // Sets both switches without calling the callback (loading settings).
  void Load(bool coverSearch, bool notifyOnTrack);

 private:
  void call(std::string_view key, bool on) const;

  std::atomic<bool> noCoverSearch_{false};
  std::atomic<bool> notify_{false};
  std::atomic<std::shared_ptr<const Callback>> onSet_;
};

}  // namespace sonavel::shell
