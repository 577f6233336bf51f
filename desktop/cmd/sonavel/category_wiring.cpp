/*
 * Points the source-categories latch at a bridge, which the sink keeps alive until the stop
 * function empties it.
 */
#include "category_wiring.h"

#include "feature_latches.h"

namespace sonavel::startup {

std::function<void()> wireSourceCategories(std::shared_ptr<shell::categoryBridge> cats) {
  if (!cats) return [] {};
  sourceCategoriesLatch().setSink([cats](bool on) { cats->SetSourceCategories(on); });
  return [] { sourceCategoriesLatch().setSink({}); };
}

}  // namespace sonavel::startup
