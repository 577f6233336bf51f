// Recent station searches, at most 15, one per folded form.

#include <set>

#include "base/unicode/case.h"
#include "base/unicode/props.h"
#include "base/utf8.h"
#include "library/internal.h"
#include "library/sqlutil.h"
#include "library/store.h"

namespace sonavel::library {

namespace sqlite = base::sqlite;

namespace {

// Stores recent searches so that a query repeated in another letter case replaces its earlier
// entry. The calls that take queries trim them, ignore those that are too short and identify the
// rest by their folded form. The order rests on row IDs alone: an add deletes the old row and
// inserts a new one, which makes it the newest, and used_at is not read here. Adds and restores
// cut the table to the limit within the same write.
constexpr int kMaxHistory = 15;

std::string_view trimmed(std::string_view q) { return base::unicode::TrimWhiteSpace(q); }

// Only queries of at least two code points count.
bool counts(std::string_view trimmedQuery) { return base::utf8::RuneCount(trimmedQuery) >= 2; }

std::string fold(std::string_view trimmedQuery) { return base::unicode::SimpleLower(trimmedQuery); }

std::vector<std::string> readHistory(sqlite::Database& db) {
  std::vector<std::string> out;
  // The 15 here repeats kMaxHistory and must change with it.
  auto st = db.Prepare("SELECT query FROM search_history ORDER BY id DESC LIMIT 15");
  if (!st) return out;
  for (;;) {
    auto row = st->Step();
    // A failed step ends the list just as the last row does, so the caller gets what was read so
    // far.
    if (!row || !*row) break;
    out.push_back(st->ColumnText(0));
  }
  return out;
}

}  // namespace

base::Result<void> addSearchTx(Tx& tx, std::string_view q) {
  std::string folded = fold(q);
  SONAVEL_RETURN_IF_ERROR(Exec(tx.db, "DELETE FROM search_history WHERE folded = ?", folded));
  return Exec(tx.db, "INSERT INTO search_history(query, folded, used_at) VALUES (?, ?, ?)", q,
              folded, tx.Stamp());
}

base::Result<void> trimHistoryTx(Tx& tx) {
  return Exec(tx.db,
              "DELETE FROM search_history WHERE id NOT IN "
              "(SELECT id FROM search_history ORDER BY id DESC LIMIT ?)",
              kMaxHistory);
}

std::vector<std::string> Store::History() const {
  return readDB(std::vector<std::string>(), readHistory);
}

base::Result<void> Store::AddSearch(std::string_view query) {
  std::string_view q = trimmed(query);
  if (!counts(q)) return base::Ok();
  return write([&](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(addSearchTx(tx, q));
    return trimHistoryTx(tx);
  });
}

base::Result<void> Store::RemoveSearch(std::string_view query) {
  std::string_view q = trimmed(query);
  if (!counts(q)) return base::Ok();
  return write(
      [&](Tx& tx) { return Exec(tx.db, "DELETE FROM search_history WHERE folded = ?", fold(q)); });
}

base::Result<void> Store::RestoreSearches(const std::vector<std::string>& queries) {
  std::vector<std::string_view> kept;
  std::set<std::string> seen;
  for (const std::string& raw : queries) {
    if (kept.size() == kMaxHistory) break;
    std::string_view q = trimmed(raw);
    // Of several spellings with one folded form, the first is kept.
    if (!counts(q) || !seen.insert(fold(q)).second) continue;
    kept.push_back(q);
  }
  if (kept.empty()) return base::Ok();
  return write([&](Tx& tx) -> base::Result<void> {
    // The list comes newest first, so it is inserted backwards: for jazz, rock the row for rock
    // goes in first and jazz ends up newest.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
      SONAVEL_RETURN_IF_ERROR(addSearchTx(tx, *it));
    }
    return trimHistoryTx(tx);
  });
}

base::Result<std::vector<std::string>> Store::ClearSearches() {
  // Read before the delete; the newest-first order is the one RestoreSearches expects.
  std::vector<std::string> before = History();
  auto r = write([](Tx& tx) { return Exec(tx.db, "DELETE FROM search_history"); });
  if (!r) return r.error();
  return before;
}

base::Result<void> Store::ClearHistory() {
  return write([](Tx& tx) -> base::Result<void> {
    SONAVEL_RETURN_IF_ERROR(Exec(tx.db, "DELETE FROM search_history"));
    return Exec(tx.db, "DELETE FROM settings WHERE key IN ('geo.auto', 'recentStations')");
  });
}

}  // namespace sonavel::library
