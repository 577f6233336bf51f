/*
 * Whichever switch is read first settles both, so a later change to the environment reaches
 * neither.
 */
#include "features/features.h"

#include <atomic>
#include <cstdlib>

namespace sonavel::features {
namespace {

struct Switches {
  std::atomic<bool> podcasts;
  std::atomic<bool> sourceCategories;
};

// Decided once, before any reader sees them (a function-local static).
const Switches& Get() {
  // Values go in by position, so their order must match the fields of Switches.
  static const Switches s{
      Decide(SONAVEL_ALL_FEATURES, SONAVEL_PODCASTS_DEFAULT, std::getenv("SONAVEL_PODCASTS")),
      Decide(SONAVEL_ALL_FEATURES, SONAVEL_SOURCE_CATEGORIES_DEFAULT,
             std::getenv("SONAVEL_SOURCE_CATEGORIES"))};
  return s;
}

}  // namespace

bool Decide(std::string_view allFeatures, std::string_view buildDefault, const char* envValue) {
  if (allFeatures == "1") return true;
  if (buildDefault == "on") return true;
  // getenv gives null for an unset variable, and a string_view must not be built from null, hence
  // the order of the two tests.
  return envValue != nullptr && std::string_view(envValue) == "1";
}

bool Podcasts() { return Get().podcasts.load(std::memory_order_acquire); }
bool SourceCategories() { return Get().sourceCategories.load(std::memory_order_acquire); }

}  // namespace sonavel::features
