#include "library/busy.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

base::Result<sqlite::Transaction> BeginWriteNow(sqlite::Database& db) {
  SONAVEL_RETURN_IF_ERROR(db.SetBusyTimeout(std::chrono::milliseconds(0)));
  auto txn = sqlite::Transaction::Begin(db, sqlite::TxMode::kImmediate);
  if (auto r = db.SetBusyTimeout(kBusyTimeout); !r) return r.error();
  return txn;
}

}  // namespace sonavel::library
