// The account service's feature report, passed on to whoever can use it:
// the podcast service (the server's podcast feature), the shell's
// source-categories switch and its podcast sync gate. A report that comes before its receiver
// exists is kept and handed over when the receiver is set.
//
//   startup::podcastLatch().setSink([svc](bool on) { svc->SetServerFeature(on); });
//   ...  the account controller's feature listener: startup::notifyFeatures(f);
//   startup::podcastLatch().setSink({});   // before the service closes
//
// Threads: any; the sink is called without the latch's lock held, so it may
// take locks of its own.
#pragma once

#include <functional>
#include <mutex>

#include "account/client.h"

namespace sonavel::startup {

class featureLatch {
 public:
  // Keeps the value and tells the sink.
  void notify(bool on);
  // The sink from now on (empty: none); told the last value at once when
  // one came already.
  void setSink(std::function<void(bool)> sink);

 private:
  std::mutex mu_;
  bool known_ = false;              // guarded by mu_
  bool last_ = false;               // guarded by mu_
  std::function<void(bool)> sink_;  // guarded by mu_
};

// The process-wide latches.
featureLatch& podcastLatch();
featureLatch& sourceCategoriesLatch();
// Podcast sync: told true exactly when the account offers both account sync
// and podcast sync.
featureLatch& podcastSyncLatch();

// The podcast feature, the source categories, then podcast sync.
void notifyFeatures(const account::Features& f);

}  // namespace sonavel::startup
