// The Discover page's categories in the running program: the account
// service's source-categories report goes to the shell's category bridge
// (a report that came first is replayed at once), until the stop function
// runs.
//
//   armed.arm(startup::wireSourceCategories(bridges->categories));
//
// Threads: any; the bridge takes its own lock.
#pragma once

#include <functional>
#include <memory>

#include "shell/podcasts/categories.h"

namespace sonavel::startup {

// Null bridge: nothing to wire, a stop that does nothing.
std::function<void()> wireSourceCategories(std::shared_ptr<shell::categoryBridge> cats);

}  // namespace sonavel::startup
