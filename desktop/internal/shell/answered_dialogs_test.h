// The framework's real dialogs on a private X server, with a user who
// answers every message box by a key of xdotool once it is drawn. Tests
// only.
//
//   auto answered = std::make_shared<AnsweredDialogs>(std::move(real), display);
//   answered->key = "Escape";   // the cancel button; "Return": the default one
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/dialogs/dialogs.h"
#include "testing/peers.h"
#include "testing/xwindows.h"

namespace sonavel::shell {

class AnsweredDialogs final : public framework::dialogs::Dialogs {
 public:
  AnsweredDialogs(std::unique_ptr<framework::dialogs::Dialogs> real, std::string display)
      : real_(std::move(real)), display_(std::move(display)) {}

  // The key that answers the next box; set between boxes only.
  std::string key = "Return";
  // When set, a click at this point of the box (from its top left) answers
  // it instead of the key: a button that is not the focused one.
  std::optional<std::pair<int, int>> click;
  // Every box shown, in order.
  std::vector<framework::dialogs::MessageBox> shown;

  base::Result<int> Message(const framework::dialogs::MessageBox& m) override {
    {
      std::scoped_lock lock(mu_);
      shown.push_back(m);
      answered_ = false;
    }
    std::thread user([this, k = key, at = click] { answer(k, at); });
    auto r = real_->Message(m);
    {
      std::scoped_lock lock(mu_);
      answered_ = true;
      cv_.notify_all();
    }
    user.join();
    return r;
  }
  base::Result<std::vector<std::string>> OpenFiles(
      const framework::dialogs::OpenOptions& o) override {
    return real_->OpenFiles(o);
  }
  base::Result<std::string> SaveFile(const framework::dialogs::SaveOptions& o) override {
    return real_->SaveFile(o);
  }

 private:
  // The box takes keys once it is drawn and has the pointer (the X
  // server's focus follows it when no window manager runs): press until it
  // answers, a minute at most, never leaving the test hanging on an
  // unanswered box. The search does not wait for a window: a box that
  // closes between two presses must not hold the next one up.
  void answer(const std::string& k, std::optional<std::pair<int, int>> at) {
    using namespace std::chrono_literals;
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    std::vector<std::string> args = {"search",    "--onlyvisible", "--name", "^Sonavel$",
                                     "mousemove", "--window",      "%1",     "4",
                                     "4",         "key",           k};
    if (at) {
      args = {"search",
              "--onlyvisible",
              "--name",
              "^Sonavel$",
              "mousemove",
              "--window",
              "%1",
              std::to_string(at->first),
              std::to_string(at->second),
              "click",
              "1"};
    }
    while (std::chrono::steady_clock::now() < giveUp) {
      (void)::sonavel::testing::Xdo(display_, args, 20s);
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, 200ms, [&] { return answered_; })) return;
    }
  }

  std::unique_ptr<framework::dialogs::Dialogs> real_;
  std::string display_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool answered_ = false;  // guarded by mu_
};

}  // namespace sonavel::shell
