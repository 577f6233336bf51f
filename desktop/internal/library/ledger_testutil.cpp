/*
 * Builds the fixtures and raw views that ledger tests share. IDs come from plain test numbers
 * through Format, an account is opened and then given a begun and attached session, and the push
 * results are plain values put together without a store. Rows reads through the store's own
 * connection while holding its lock, and Ops builds on it. Failures are recorded as test failures
 * rather than thrown, so a helper still returns and its caller must check what it got.
 */
#include "library/ledger_testutil.h"

#include <gtest/gtest.h>

#include <atomic>

#include "contracts/flakeid/flakeid.h"
#include "library/partition.h"
#include "library/testutil.h"

namespace sonavel::library::testutil {

// The number behind the ID is 2^40 + n, so n = 1 formats 1099511627777.
std::string AccountID(int64_t n) {
  return contracts::flakeid::Format("acc", (int64_t{1} << 40) + n);
}
std::string St(int64_t n) { return contracts::flakeid::Format("st", (int64_t{1} << 40) + n); }
// Cs starts at 2^41 where St starts at 2^40, so small n give the two kinds different numbers as
// well as different prefixes.
std::string Cs(int64_t n) { return contracts::flakeid::Format("cs", (int64_t{1} << 41) + n); }

Account MustBeginAccount(const std::filesystem::path& dir, std::string_view accountID,
                         base::Clock& clock) {
  Account a;
  auto opened = OpenAccountPartition(dir, accountID, Options(clock));
  EXPECT_TRUE(opened.has_value()) << opened.error().Text();
  // The store stays null here, which callers test for before going on. A failed session below
  // returns an open store with nothing attached.
  if (!opened) return a;
  a.store = std::move(*opened);
  auto s = a.store->BeginAccountSession(accountID);
  EXPECT_TRUE(s.has_value()) << s.error().Text();
  if (!s) return a;
  a.session = *s;
  a.store->AttachSyncSession(a.session);
  return a;
}

OperationIDFunc CountingOps(int64_t first) {
  // The counter sits behind a shared pointer because copying the returned function copies its
  // captures. With a plain value each copy would start again at `first` and repeat IDs.
  auto next = std::make_shared<std::atomic<int64_t>>(first);
  return [next]() -> base::Result<std::string> {
    return contracts::flakeid::Format("sop", next->fetch_add(1));
  };
}

std::vector<std::string> Rows(Store& s, std::string_view sql) {
  std::vector<std::string> out;
  ConnPtr conn = s.StatsDB();
  if (!conn) {
    ADD_FAILURE() << "store closed";
    return out;
  }
  auto guard = conn->Lock();
  auto st = guard.DB()->Prepare(sql);
  if (!st) {
    ADD_FAILURE() << st.error().Text();
    return out;
  }
  for (;;) {
    auto row = st->Step();
    if (!row) {
      ADD_FAILURE() << row.error().Text();
      break;
    }
    if (!*row) break;
    std::string line;
    for (int c = 0; c < st->ColumnCount(); ++c) {
      // A column holding the text "NULL" reads the same as a real null.
      line += st->ColumnIsNull(c) ? std::string("NULL") : st->ColumnBlob(c);
      line += "|";
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> Ops(Store& s) {
  std::vector<std::string> out;
  for (std::string& r : Rows(s, "SELECT op_id, type, body FROM sync_op ORDER BY seq")) {
    // Drops the last separator, so "op|type|body|" becomes "op|type|body". Three columns give at
    // least "|||", so the string is never empty here.
    r.pop_back();
    out.push_back(std::move(r));
  }
  return out;
}

PushResult FavoriteResult(std::string_view opID, std::string_view status, SyncFavorite record) {
  return {std::string(opID), std::string(status), std::move(record), std::nullopt};
}

PushResult KindResult(std::string_view opID, std::string_view status,
                      std::optional<SyncRecord> record) {
  return {std::string(opID), std::string(status), {}, std::move(record)};
}

}  // namespace sonavel::library::testutil
