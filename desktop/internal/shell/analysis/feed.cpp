/*
 * Keeps at most one worker, tied to the tap last offered. Subscribe, Snapshot and Bind all go
 * through bindLocked, which asks the source for its tap and swaps the worker when that differs
 * from the held one. The count in subs_ outlives each worker and is replayed onto the next.
 */
#include "shell/analysis/feed.h"

#include <utility>

namespace sonavel::shell {

analysisFeed::analysisFeed(TapSource source, base::Clock& clock)
    : source_(std::move(source)), clock_(clock) {}

analysisFeed::~analysisFeed() { Close(); }

std::shared_ptr<audioanalysis::Worker> analysisFeed::bindLocked() {
  if (closed_) return nullptr;
  std::shared_ptr<audioanalysis::Tap> tap = source_ ? source_() : nullptr;
  // Also taken when both are null, and worker_ is then null too.
  if (tap == tap_) return worker_;
  if (worker_) {
    worker_->Close();
    worker_ = nullptr;
  }
  tap_ = std::move(tap);
  if (!tap_) return nullptr;
  tap_->SetEnabled(true);
  worker_ = std::make_shared<audioanalysis::Worker>(tap_, clock_);
  for (int i = 0; i < subs_; ++i) worker_->Subscribe();
  return worker_;
}

void analysisFeed::Subscribe() {
  std::scoped_lock lock(mu_);
  ++subs_;
  // A worker made by this bind already got subs_ calls, this subscriber's included; only one kept
  // from before needs one more.
  const auto before = worker_;
  auto w = bindLocked();
  if (w && w == before) w->Subscribe();
}

void analysisFeed::Unsubscribe() {
  std::scoped_lock lock(mu_);
  if (subs_ > 0) --subs_;
  if (worker_) worker_->Unsubscribe();
}

audioanalysis::SnapshotPtr analysisFeed::Snapshot(audioanalysis::Source source, uint64_t gen) {
  std::shared_ptr<audioanalysis::Worker> w;
  {
    std::scoped_lock lock(mu_);
    // The shared pointer keeps the worker alive after unlocking, even if another thread rebinds.
    w = bindLocked();
  }
  if (!w) return nullptr;
  return w->Snapshot(source, gen);
}

void analysisFeed::Bind() {
  std::scoped_lock lock(mu_);
  bindLocked();
}

void analysisFeed::Close() {
  std::scoped_lock lock(mu_);
  closed_ = true;
  if (worker_) {
    worker_->Close();
    worker_ = nullptr;
  }
  if (tap_) tap_->SetEnabled(false);
  tap_ = nullptr;
}

int analysisFeed::Subscribers() const {
  std::scoped_lock lock(mu_);
  return subs_;
}

int analysisFeed::WorkerSubscribers() const {
  std::scoped_lock lock(mu_);
  return worker_ ? worker_->Subscribers() : -1;
}

}  // namespace sonavel::shell
