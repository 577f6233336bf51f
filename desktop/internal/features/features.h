// The process-wide feature switches: podcasts and source categories. Each
// is decided once, at the first read, from three build settings and the
// environment, and kept in an atomic.
//
//   if (features::Podcasts()) StartPodcastService();
//
// A switch is on when the all-features build setting is exactly "1", else
// when its build default is exactly "on", else when its environment
// variable (SONAVEL_PODCASTS, SONAVEL_SOURCE_CATEGORIES) is exactly "1".
// This build sets all-features "0" and both defaults "on", so both switches
// are on whatever the environment holds.
//
// Any thread may read the switches; they never change once decided.
#pragma once

#include <string_view>

namespace sonavel::features {

bool Podcasts();
bool SourceCategories();

// The decision rule, for one switch.
bool Decide(std::string_view allFeatures, std::string_view buildDefault, const char* envValue);

}  // namespace sonavel::features
