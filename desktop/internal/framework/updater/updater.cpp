/*
 * An updater that never offers or installs an update but still keeps the two automatic-update
 * settings. Both setters and `Register` go through `Set`, which stores the value under the mutex
 * and then tells the listeners. The state sits behind a shared pointer, so the unsubscribe
 * functions can refer to it weakly.
 */
#include "framework/updater/updater.h"

#include <map>
#include <mutex>

namespace sonavel::framework::updater {

namespace {

class SystemInstalledUpdater final : public Updater {
 public:
  bool Available() override { return false; }

  void SetSource(std::shared_ptr<UpdateSource> source) override {
    std::scoped_lock lock(s_->mu);
    s_->source = std::move(source);
  }

  base::Result<void> Register(const PluginOptions& o) override {
    Set(&State::checks, o.automaticChecks);
    return base::Ok();
  }

  void Check() override {}
  std::string AvailableVersion() const override { return ""; }

  bool AutomaticChecks() const override {
    std::scoped_lock lock(s_->mu);
    return s_->checks;
  }
  void SetAutomaticChecks(bool on) override { Set(&State::checks, on); }
  bool AutomaticDownloads() const override {
    std::scoped_lock lock(s_->mu);
    return s_->downloads;
  }
  void SetAutomaticDownloads(bool on) override { Set(&State::downloads, on); }

  std::function<void()> OnChange(std::function<void()> fn) override {
    std::scoped_lock lock(s_->mu);
    // Ids are never reused, so calling an unsubscribe function twice cannot remove a later
    // listener.
    uint64_t id = ++s_->next;
    s_->listeners[id] = std::move(fn);
    // Weak, so an unsubscribe function kept after the updater is gone does nothing.
    std::weak_ptr<State> weak = s_;
    return [weak, id] {
      if (auto s = weak.lock()) {
        std::scoped_lock lock(s->mu);
        s->listeners.erase(id);
      }
    };
  }

  base::Result<void> Install(const std::filesystem::path&) override { return ErrNotAvailable; }

 private:
  struct State {
    mutable std::mutex mu;
    std::shared_ptr<UpdateSource> source;                 // guarded by mu
    bool checks = false, downloads = false;               // guarded by mu
    uint64_t next = 0;                                    // guarded by mu
    std::map<uint64_t, std::function<void()>> listeners;  // guarded by mu
  };

  void Set(bool State::*field, bool on) {
    std::vector<std::function<void()>> call;
    {
      std::scoped_lock lock(s_->mu);
      // Setting the value it already has notifies no one.
      if ((*s_).*field == on) return;
      (*s_).*field = on;
      // Copied so the calls can run unlocked; a listener removed meanwhile may still get this one
      // call.
      for (auto& [id, fn] : s_->listeners) call.push_back(fn);
    }
    // Outside the lock, because a listener may call back into the updater and the mutex is not
    // recursive.
    for (auto& fn : call) fn();
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace

std::unique_ptr<Updater> NewSystemInstalledUpdater() {
  return std::make_unique<SystemInstalledUpdater>();
}

}  // namespace sonavel::framework::updater
