// How a library write meets another connection (a second program, a
// sqlite3 shell) that holds the file's write lock.
//
// SQLite's own wait for that lock keeps whatever the waiting thread holds
// (the store's mutex, the shared connection's lock) for the whole busy
// timeout, and with it every other thread that needs them: start-up's reads,
// the panel's, the quit's. So a write begins without SQLite's wait and, when
// the file is busy, lets its locks go and tries again after a short pause,
// until the busy timeout has passed.
//
//   for (;;) {
//     { lock; auto tx = library::BeginWriteNow(db); if (tx) {...; return tx->Commit();}
//       if (!Is(tx.error(), ErrBusy) || late) return tx.error(); }
//     std::this_thread::sleep_for(library::kLockedPause);
//   }
//
// Threads: any; the handle is the caller's (under its connection lock).
#pragma once

#include <chrono>

#include "base/error.h"
#include "base/sqlite/sqlite.h"

namespace sonavel::library {

// How long a library write waits for the file's write lock in all, and how
// long a statement of a library connection waits for a lock.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};
// Between two tries of a write whose file another connection holds.
inline constexpr std::chrono::milliseconds kLockedPause{20};

// BEGIN IMMEDIATE that does not wait: ErrBusy at once while another
// connection holds the file's write lock, before anything was read or
// written. Once begun, the statements wait the busy timeout as usual (the
// write lock is this connection's, so nothing holds them up).
base::Result<base::sqlite::Transaction> BeginWriteNow(base::sqlite::Database& db);

}  // namespace sonavel::library
