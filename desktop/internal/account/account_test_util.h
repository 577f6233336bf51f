// Test doubles and helpers for the account tests: an in-memory secrets
// store, flag and link-step store, a task starter that can be waited on, and
// valid-looking tokens.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/controller.h"
#include "base/context.h"
#include "diag/task.h"
#include "platform/secrets/secrets.h"

namespace sonavel::account::testutil {

// A token of the access/refresh form (43 characters) made of `c`.
inline std::string Token43(char c) { return std::string(43, c); }

// Tokens of valid forms.
inline Tokens MakeTokens(char c, int64_t lifetime = 3600, std::string device = "dev_1a",
                         std::string account = "acc_1a", std::string code = "ABCD-EFGH") {
  Tokens t;
  t.AccessToken = base::Secret(std::string(43, c));
  t.RefreshToken = base::Secret(std::string(42, c) + "r");
  t.AccessExpiresIn = lifetime;
  t.DeviceID = std::move(device);
  t.AccountID = std::move(account);
  t.AccountCode = std::move(code);
  return t;
}

// An account API whose refreshes answer what the test scripts, each held
// until the test lets it go when asked to.
class ScriptedAPI : public API {
 public:
  struct Answer {
    base::Result<Tokens> result;
    bool hold = false;
  };

  void Push(Answer a) {
    std::scoped_lock l(mu_);
    answers_.push_back(std::move(a));
  }
  // Lets the held refreshes answer.
  void Release() {
    std::scoped_lock l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` refreshes have started.
  void WaitRefreshes(int n) {
    std::unique_lock l(mu_);
    ASSERT_TRUE(cv_.wait_for(l, std::chrono::seconds(30),
                             [&] { return static_cast<int>(refreshTokens_.size()) >= n; }));
  }
  int Refreshes() {
    std::scoped_lock l(mu_);
    return static_cast<int>(refreshTokens_.size());
  }
  std::vector<std::string> RefreshTokens() {
    std::scoped_lock l(mu_);
    return refreshTokens_;
  }
  std::vector<std::pair<std::string, std::string>> Revokes() {
    std::scoped_lock l(mu_);
    return revokes_;
  }

  base::Result<Tokens> Refresh(const base::Context& ctx, std::string_view token) override {
    Answer a{.result = NewError(KindServerError)};
    {
      std::scoped_lock l(mu_);
      refreshTokens_.emplace_back(token);
      cv_.notify_all();
      if (!answers_.empty()) {
        a = std::move(answers_.front());
        answers_.pop_front();
      }
    }
    if (a.hold) {
      // Held until released, or until the refresh's own context ends.
      base::DoneRegistration reg = ctx.OnDone([this] {
        std::scoped_lock w(mu_);
        cv_.notify_all();
      });
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return released_ || ctx.Done(); });
      bool released = released_;
      l.unlock();
      reg.StopAndWait();
      if (!released) return ctx.Err();
    }
    return a.result;
  }
  base::Result<void> RevokeDevice(const base::Context&, std::string_view deviceID,
                                  std::string_view accessToken) override {
    std::scoped_lock l(mu_);
    revokes_.emplace_back(deviceID, accessToken);
    return base::Ok();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Answer> answers_;
  bool released_ = false;
  std::vector<std::string> refreshTokens_;
  std::vector<std::pair<std::string, std::string>> revokes_;
};

// A secrets store in memory that can refuse writes.
class MemoryStore : public platform::secrets::Store {
 public:
  base::Result<void> Delete(std::string_view service, std::string_view account) override {
    std::scoped_lock l(mu_);
    ++deletes_;
    if (refuseDelete_) return platform::secrets::Unavailable();
    if (items_.erase({std::string(service), std::string(account)}) == 0) {
      return platform::secrets::ErrNotFound;
    }
    return base::Ok();
  }
  base::Result<base::Secret> Get(std::string_view service, std::string_view account) override {
    std::scoped_lock l(mu_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return platform::secrets::ErrNotFound;
    return base::Secret(it->second);
  }
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& secret) override {
    std::scoped_lock l(mu_);
    ++sets_;
    if (refuseSet_) return platform::secrets::Unavailable();
    items_[{std::string(service), std::string(account)}] = std::string(secret.Reveal());
    return base::Ok();
  }

  void RefuseSet(bool on) {
    std::scoped_lock l(mu_);
    refuseSet_ = on;
  }
  void RefuseDelete(bool on) {
    std::scoped_lock l(mu_);
    refuseDelete_ = on;
  }
  // The stored secret of the session item, if any.
  std::optional<std::string> Session() {
    std::scoped_lock l(mu_);
    auto it = items_.find({std::string(kSessionService), std::string(kSessionAccount)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void PutSession(std::string record) {
    std::scoped_lock l(mu_);
    items_[{std::string(kSessionService), std::string(kSessionAccount)}] = std::move(record);
  }
  int Sets() {
    std::scoped_lock l(mu_);
    return sets_;
  }
  int Deletes() {
    std::scoped_lock l(mu_);
    return deletes_;
  }

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  bool refuseSet_ = false;
  bool refuseDelete_ = false;
  int sets_ = 0;
  int deletes_ = 0;
};

// Tasks of the code under test, started as start-up starts them (named
// "account" through the diagnostics), counted so that a test can wait until
// none runs.
class Tasks {
 public:
  std::function<void(std::function<void()>)> Starter() {
    return [this](std::function<void()> fn) {
      {
        std::scoped_lock l(mu_);
        ++running_;
        ++started_;
        if (hold_) {
          held_.push_back(std::move(fn));
          return;
        }
      }
      Launch(std::move(fn));
    };
  }
  // While held, started tasks wait until Go.
  void Hold() {
    std::scoped_lock l(mu_);
    hold_ = true;
  }
  // Starts the held tasks and stops holding.
  void Go() {
    std::vector<std::function<void()>> held;
    {
      std::scoped_lock l(mu_);
      hold_ = false;
      held.swap(held_);
    }
    for (auto& fn : held) Launch(std::move(fn));
  }
  size_t Held() {
    std::scoped_lock l(mu_);
    return held_.size();
  }
  // Waits until no task runs (a real-time limit only turns a hang into a failure).
  void WaitIdle() {
    std::unique_lock l(mu_);
    ASSERT_TRUE(idle_.wait_for(l, std::chrono::seconds(30), [&] { return running_ == 0; }))
        << running_ << " tasks still running";
  }
  int Started() {
    std::scoped_lock l(mu_);
    return started_;
  }

 private:
  void Launch(std::function<void()> fn) {
    diag::StartTask("account", [this, fn = std::move(fn)] {
      fn();
      std::scoped_lock l(mu_);
      if (--running_ == 0) idle_.notify_all();
    });
  }
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
  int started_ = 0;
  bool hold_ = false;
  std::vector<std::function<void()>> held_;
};

// A task starter that keeps the tasks until the test runs them, in any order.
class HeldTasks {
 public:
  std::function<void(std::function<void()>)> Starter() {
    return [this](std::function<void()> fn) {
      std::scoped_lock l(mu_);
      held_.push_back(std::move(fn));
    };
  }
  size_t Size() {
    std::scoped_lock l(mu_);
    return held_.size();
  }
  // Runs the held task at `i` on the calling thread.
  void Run(size_t i) {
    std::function<void()> fn;
    {
      std::scoped_lock l(mu_);
      fn = std::move(held_.at(i));
      held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    fn();
  }
  void RunAll() {
    while (Size() > 0) Run(0);
  }

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> held_;
};

class MemoryFlag : public SessionFlag {
 public:
  explicit MemoryFlag(bool initial = false) : on_(initial) {}
  bool Has() override {
    std::scoped_lock l(mu_);
    return on_;
  }
  void Set(bool on) override {
    std::scoped_lock l(mu_);
    on_ = on;
  }

 private:
  std::mutex mu_;
  bool on_;
};

class MemoryLinkSteps : public LinkStepStore {
 public:
  void Clear() override {
    std::scoped_lock l(mu_);
    record_.reset();
    writes_.push_back(std::nullopt);
  }
  std::optional<LinkStepRecord> Load() override {
    std::scoped_lock l(mu_);
    return record_;
  }
  void Save(const LinkStepRecord& r) override {
    std::scoped_lock l(mu_);
    record_ = r;
    writes_.push_back(r);
  }
  std::optional<LinkStepRecord> Record() {
    std::scoped_lock l(mu_);
    return record_;
  }
  void Put(LinkStepRecord r) {
    std::scoped_lock l(mu_);
    record_ = r;
  }
  std::vector<std::optional<LinkStepRecord>> Writes() {
    std::scoped_lock l(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::optional<LinkStepRecord> record_;
  std::vector<std::optional<LinkStepRecord>> writes_;
};

// The session events as the two listeners saw them, in order.
class Events {
 public:
  // Records an event as `who` ("session" or "observer") saw it.
  void Record(std::string who, const SessionEvent& e) {
    std::scoped_lock l(mu_);
    all_.emplace_back(std::move(who), e);
  }
  // Every event as (listener, event).
  std::vector<std::pair<std::string, SessionEvent>> All() {
    std::scoped_lock l(mu_);
    return all_;
  }
  // The kinds the session listener saw.
  std::vector<SessionEventKind> Kinds() {
    std::scoped_lock l(mu_);
    std::vector<SessionEventKind> out;
    for (const auto& [who, e] : all_) {
      if (who == "session") out.push_back(e.Kind);
    }
    return out;
  }
  void Clear() {
    std::scoped_lock l(mu_);
    all_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, SessionEvent>> all_;
};

}  // namespace sonavel::account::testutil
