/*
 * Keeps the last reported value of each feature and passes it to a sink, whichever of the two
 * comes first.
 */
#include "feature_latches.h"

#include <utility>

namespace sonavel::startup {

void featureLatch::notify(bool on) {
  std::function<void(bool)> sink;
  {
    std::scoped_lock lock(mu_);
    known_ = true;
    last_ = on;
    sink = sink_;
  }
  if (sink) sink(on);
}

void featureLatch::setSink(std::function<void(bool)> sink) {
  bool known, last;
  {
    std::scoped_lock lock(mu_);
    sink_ = sink;
    known = known_;
    last = last_;
  }
  // known tells a reported false from no report yet; only the former reaches a new sink.
  if (sink && known) sink(last);
}

featureLatch& podcastLatch() {
  static featureLatch l;
  return l;
}

featureLatch& sourceCategoriesLatch() {
  static featureLatch l;
  return l;
}

featureLatch& podcastSyncLatch() {
  static featureLatch l;
  return l;
}

void notifyFeatures(const account::Features& f) {
  podcastLatch().notify(f.Podcasts);
  sourceCategoriesLatch().notify(f.SourceCategories);
  // PodcastSync true with AccountSync false is passed on as false.
  podcastSyncLatch().notify(f.AccountSync && f.PodcastSync);
}

}  // namespace sonavel::startup
