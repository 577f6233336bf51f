/*
 * Holds one process-wide leaving deadline, set by the first call, and begins write transactions
 * that fail at once on a locked file.
 */
#include "library/busy.h"

#include <atomic>
#include <cstdint>
#include <limits>

#include "library/leaving.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {
using steady = std::chrono::steady_clock;
std::atomic<steady::rep> leavingBy{std::numeric_limits<steady::rep>::max()};
}  // namespace

void Leaving() {
  steady::rep none = std::numeric_limits<steady::rep>::max();
  // The exchange succeeds while the maximum still stands, so later calls cannot move the deadline.
  leavingBy.compare_exchange_strong(none,
                                    (steady::now() + kLeavingWait).time_since_epoch().count());
}

steady::time_point LeavingBy() { return steady::time_point(steady::duration(leavingBy.load())); }

base::Result<sqlite::Transaction> BeginWriteNow(sqlite::Database& db) {
  SONAVEL_RETURN_IF_ERROR(db.SetBusyTimeout(std::chrono::milliseconds(0)));
  auto txn = sqlite::Transaction::Begin(db, sqlite::TxMode::kImmediate);
  // Restored before txn is returned, so a refused begin also leaves the usual wait in place.
  if (auto r = db.SetBusyTimeout(kBusyTimeout); !r) return r.error();
  return txn;
}

}  // namespace sonavel::library
