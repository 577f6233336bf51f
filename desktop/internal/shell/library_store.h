// The shell's Store over the library store: the settings and presets the
// core reads, and every capability the concern folders test for on it (the
// content bridges' stores, the last station, the podcast sync store, the
// station ID map of the discover feed). It sits above them all because it
// answers for each of them.
#pragma once

#include <memory>

#include "library/store.h"
#include "shell/core/settings.h"

namespace sonavel::shell {

// The shell's Store over a library store (which must outlive it).
std::shared_ptr<Store> NewLibraryStore(std::shared_ptr<library::Store> store);

}  // namespace sonavel::shell
