// Test doubles of the plugin manager's ports that fail a chosen call: the
// n-th call fails once, or (a crash) the n-th and every later call fail.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/error.h"
#include "pluginstate/files.h"
#include "pluginstate/records.h"

namespace sonavel::pluginstate::testutil {

// One identity shared by both doubles, so a test can tell an injected failure from an error of the
// wrapped object.
inline const base::ErrorId ErrInjected{"test: injected failure"};

// Counts calls; decides which fail. Disarmed (nothing fails) until Arm.
class Countdown {
 public:
  // Fails call number n from now on (1 = the next call); with `crash`
  // every later call fails too.
  void Arm(int64_t n, bool crash) {
    // Restarting the count makes n relative to this Arm, whatever was counted before. The three
    // stores are separate, so arm while no counted call is running, or that call may see a mix of
    // old and new settings.
    calls_ = 0;
    failAt_ = n;
    crash_ = crash;
  }
  // Leaves the count as it is, so Calls still answers afterwards, but Reached turns false: ask
  // Reached before disarming.
  void Disarm() { failAt_ = 0; }
  // Counts one call; true when it must fail.
  bool Hit() {
    // Calls count even while disarmed. A test can therefore run an operation once without
    // failures, read Calls, and then arm each number from 1 up to that total in turn. Arm(0,
    // false) zeroes the count and stays disarmed.
    const int64_t n = ++calls_;
    if (failAt_ <= 0) return false;
    // After Arm(3, false) calls 1 and 2 pass, 3 fails and 4 passes; after Arm(3, true) calls 3, 4
    // and 5 all fail. The atomic increment gives concurrent callers different numbers, so a single
    // failure hits exactly one of them.
    return n == failAt_ || (crash_ && n > failAt_);
  }
  // Whether the armed call was reached.
  bool Reached() const { return failAt_ > 0 && calls_ >= failAt_; }
  // Calls since construction or the last Arm, failed ones included.
  int64_t Calls() const { return calls_; }

 private:
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> failAt_{0};
  std::atomic<bool> crash_{false};
};

// Wraps another FS. Each operation takes one hit and then either returns ErrInjected or forwards
// its arguments unchanged. On a hit the wrapped object is not called, so an injected failure means
// that nothing happened, not that the work was half done.
class FailingFS : public FS {
 public:
  // Both objects are borrowed and must outlive this one. Handing the same Countdown to a
  // FailingRecords numbers file and record calls in one common sequence, so a crash can fall
  // between the two kinds.
  FailingFS(FS& inner, Countdown& c) : in_(inner), c_(c) {}
  base::Result<void> MkdirAll(std::string_view p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.MkdirAll(p);
  }
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.ReadDir(p);
  }
  base::Result<std::string> ReadFile(std::string_view p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.ReadFile(p);
  }
  base::Result<void> RemoveAll(std::string_view p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.RemoveAll(p);
  }
  base::Result<void> Rename(std::string_view a, std::string_view b) override {
    if (c_.Hit()) return ErrInjected;
    return in_.Rename(a, b);
  }
  base::Result<void> SyncDir(std::string_view p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.SyncDir(p);
  }
  // A hit leaves an existing file with its old content, unlike a disk write that fails after the
  // file was truncated.
  base::Result<void> WriteFile(std::string_view p, std::string_view d) override {
    if (c_.Hit()) return ErrInjected;
    return in_.WriteFile(p, d);
  }

 private:
  FS& in_;
  Countdown& c_;
};

// The same scheme for the record store: one hit per method call, taken before the wrapped store
// sees anything. Reads count as well as writes, so adding a read to the code under test shifts the
// numbers of the calls after it. A new override needs the same check first, or its calls go
// uncounted.
class FailingRecords : public Records {
 public:
  FailingRecords(Records& inner, Countdown& c) : in_(inner), c_(c) {}
  base::Result<std::optional<library::PluginActivationRecord>> PluginActivation(
      const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginActivation(p);
  }
  base::Result<std::vector<library::PluginActivationRecord>> PluginActivations() override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginActivations();
  }
  // Stands for a commit that did not take place, not for one that was stored and whose answer was
  // lost.
  base::Result<void> PluginCommit(const library::PluginCommit& c) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginCommit(c);
  }
  base::Result<void> PluginDelete(const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginDelete(p);
  }
  base::Result<void> PluginDropEpochs(const Principal& p,
                                      const std::vector<int64_t>& epochs) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginDropEpochs(p, epochs);
  }
  base::Result<std::vector<int64_t>> PluginEpochs(const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginEpochs(p);
  }
  base::Result<std::optional<library::PluginGrantRecord>> PluginGrant(const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginGrant(p);
  }
  // On a hit expectedRevision is not compared with anything, so the caller sees ErrInjected even
  // if the revision was stale.
  base::Result<int64_t> PluginGrantPut(const library::PluginGrantRecord& r,
                                       int64_t expectedRevision) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginGrantPut(r, expectedRevision);
  }
  base::Result<int64_t> PluginGrantRevision(const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginGrantRevision(p);
  }
  base::Result<int64_t> PluginGrantRevoke(const Principal& p, int64_t expectedRevision) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginGrantRevoke(p, expectedRevision);
  }
  base::Result<void> PluginMarkEffectsStarted(const Principal& p, std::string_view codeDigest,
                                              int64_t epoch) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginMarkEffectsStarted(p, codeDigest, epoch);
  }
  base::Result<int64_t> PluginNextEpoch(const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginNextEpoch(p);
  }
  base::Result<void> PluginSetStatus(const Principal& p, std::string_view codeDigest,
                                     std::string_view status, std::string_view reason) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginSetStatus(p, codeDigest, status, reason);
  }
  base::Result<std::vector<library::PluginSnapshot>> PluginSnapshots(const Principal& p) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginSnapshots(p);
  }
  base::Result<void> PluginStateCopy(const Principal& p, int64_t from, int64_t to) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginStateCopy(p, from, to);
  }
  base::Result<void> PluginStateDelete(const Principal& p, int64_t epoch,
                                       std::string_view key) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginStateDelete(p, epoch, key);
  }
  base::Result<std::optional<library::PluginStateValue>> PluginStateGet(
      const Principal& p, int64_t epoch, std::string_view key) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginStateGet(p, epoch, key);
  }
  base::Result<std::vector<library::PluginStateValue>> PluginStateList(const Principal& p,
                                                                       int64_t epoch) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginStateList(p, epoch);
  }
  base::Result<std::vector<Principal>> PluginStatePrincipals() override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginStatePrincipals();
  }
  base::Result<int64_t> PluginStatePut(const Principal& p, int64_t epoch, std::string_view key,
                                       std::string_view value, int64_t expectedRevision,
                                       const library::PluginStateLimits& limits) override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginStatePut(p, epoch, key, value, expectedRevision, limits);
  }
  base::Result<std::set<std::string>> PluginOtherPartitionDigests() override {
    if (c_.Hit()) return ErrInjected;
    return in_.PluginOtherPartitionDigests();
  }

 private:
  // Whatever the wrapped store took in before the failure stays there, so a test can disarm, or
  // use the store directly, to check recovery.
  Records& in_;
  Countdown& c_;
};

}  // namespace sonavel::pluginstate::testutil
