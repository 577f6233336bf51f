// Test helpers of the account-sync ledger: an account partition with an
// attached session on a fake clock, counting operation IDs, raw reads of
// the ledger's tables, and results as the service would answer them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "library/internal.h"
#include "library/store.h"
#include "library/sync.h"

namespace sonavel::library::testutil {

// A valid account ID ("acc_…") made from n.
std::string AccountID(int64_t n);
// Station IDs of the two syncable kinds made from n.
std::string St(int64_t n);
std::string Cs(int64_t n);

// The account partition of `accountID` in `dir`, with a begun session
// attached to it. Fails the test on any error.
struct Account {
  std::unique_ptr<Store> store;
  SyncSession session;
};
Account MustBeginAccount(const std::filesystem::path& dir, std::string_view accountID,
                         base::Clock& clock);

// "sop" IDs from an increasing counter (shared by every copy) that starts
// at `first` (devices of one account need ranges of their own).
OperationIDFunc CountingOps(int64_t first = int64_t{1} << 40);

// Rows of a fixed query on the store's connection, each "a|b|c|" (NULL as
// "NULL"). Fails the test on a bad query.
std::vector<std::string> Rows(Store& s, std::string_view sql);
// The op_id, type and body of every stored operation, by seq: "op|type|body".
std::vector<std::string> Ops(Store& s);

// Runs `fn(Tx&)` on the store's connection (each statement commits on its
// own), for the transaction-level routines.
template <class F>
auto InTx(Store& s, F fn) {
  ConnPtr conn = s.StatsDB();
  auto guard = conn->Lock();
  Tx tx(*guard.DB(), s);
  return fn(tx);
}

// A result as the service answers a favorite operation.
PushResult FavoriteResult(std::string_view opID, std::string_view status, SyncFavorite record = {});
// A result for another kind.
PushResult KindResult(std::string_view opID, std::string_view status,
                      std::optional<SyncRecord> record = std::nullopt);

}  // namespace sonavel::library::testutil
