// The quit and the library's waits for a file another connection locked.
//
// A library write waits up to the busy timeout for a file whose write lock
// another connection (a second program, a sqlite3 shell) holds. Once the
// program quits, the quit guard ends it a second later whatever it waits
// for, so a longer wait loses the write and the orderly end alike: from the
// quit on, such a wait lasts at most kLeavingWait more, and a write still
// refused then fails with the busy error.
//
//   library::Leaving();   // the quit's first step
//
// Threads: any. The state is the process's: the program quits as a whole.
#pragma once

#include <chrono>

namespace sonavel::library {

inline constexpr std::chrono::milliseconds kLeavingWait{300};

// The quit began; only the first call counts.
void Leaving();
// When a wait for a locked file ends at the latest: the greatest time
// point until Leaving.
std::chrono::steady_clock::time_point LeavingBy();

}  // namespace sonavel::library
