/*
 * Opens library files for tests in two ways: through a real Store driven by a caller's clock, or
 * through a bare sqlite3 handle that bypasses the store. The raw readers share one path: Raw opens
 * the file, rows runs a query, and cell turns each value into text that can be compared. Failures
 * are reported to the running test rather than thrown, so a helper may still return a fallback
 * value afterwards.
 */
#include "library/testutil.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "contracts/flakeid/flakeid.h"

namespace sonavel::library::testutil {

namespace {

// Every table a library file can hold; fixed names of the test.
constexpr std::string_view kTables[] = {"library_meta",
                                        "favorite",
                                        "search_history",
                                        "custom_station",
                                        "station_override",
                                        "eq_preset",
                                        "saved_track",
                                        "settings",
                                        "active_skin",
                                        "ui_override",
                                        "installed_ui_package",
                                        "ui_package_setting",
                                        "ui_orphan_override",
                                        "plugin_activation",
                                        "plugin_state_epoch",
                                        "plugin_state",
                                        "plugin_snapshot",
                                        "plugin_grant",
                                        "plugin_grant_revision",
                                        "local_favorite",
                                        "usage_daily",
                                        "usage_station",
                                        "usage_genre",
                                        "usage_genre_time",
                                        "sync_session",
                                        "sync_pending",
                                        "sync_guest_claim",
                                        "sync_cursor",
                                        "sync_confirmed_favorite",
                                        "sync_op",
                                        "sync_recovery",
                                        "sync_state",
                                        "usage_station_time",
                                        "sync_stats_source",
                                        "sync_stats_component",
                                        "sync_confirmed_record",
                                        "sync_local_only",
                                        "stats_baseline",
                                        "last_station",
                                        "lan_star",
                                        "lan_server_key",
                                        "sqlite_sequence"};

struct Raw {
  sqlite3* db = nullptr;
  // A failed open only records a test failure; construction completes, and the destructor still
  // closes the handle, since sqlite3 usually supplies one to carry the error message.
  explicit Raw(const std::filesystem::path& p, int flags) {
    if (sqlite3_open_v2(p.c_str(), &db, flags, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << p << ": " << sqlite3_errmsg(db);
    }
  }
  ~Raw() { sqlite3_close_v2(db); }
};

// Only text and blobs get quotes, so a real NULL differs from the text 'NULL', and the integer 12
// from the text '12'.
std::string cell(sqlite3_stmt* st, int c) {
  switch (sqlite3_column_type(st, c)) {
    case SQLITE_NULL:
      return "NULL";
    case SQLITE_INTEGER:
      return std::to_string(sqlite3_column_int64(st, c));
    case SQLITE_FLOAT:
      return fmt::format("{}", sqlite3_column_double(st, c));
    default: {
      // sqlite3 returns a null pointer for a zero-length blob, hence the fallback to "". The
      // explicit byte count keeps embedded zero bytes.
      const char* t = reinterpret_cast<const char*>(sqlite3_column_blob(st, c));
      return fmt::format(
          "'{}'", std::string_view(t ? t : "", static_cast<size_t>(sqlite3_column_bytes(st, c))));
    }
  }
}

// Ends every value with "|", so a row of 1 and "a" becomes 1|'a'|. SQL that does not prepare, such
// as a query on an absent table, gives an empty list and no test failure.
std::vector<std::string> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::string> out;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return out;
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string line;
    for (int c = 0; c < sqlite3_column_count(st); ++c) line += cell(st, c) + "|";
    out.push_back(std::move(line));
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace

base::WallTime StartTime() {
  return base::WallTime(std::chrono::seconds(1740825296));  // 2025-03-01T10:34:56Z
}

IDFunc CountingIDs() {
  // Copies of the returned function share this counter and never repeat a number. Each CountingIDs
  // call starts again at 2^40, so two stores can hand out equal identifiers.
  auto next = std::make_shared<std::atomic<int64_t>>(int64_t{1} << 40);
  return [next](std::string_view prefix) -> base::Result<std::string> {
    return contracts::flakeid::Format(prefix, next->fetch_add(1));
  };
}

// Keeps a pointer to the clock, so the clock must outlive whatever uses these options.
StoreOptions Options(base::Clock& clock) { return {.clock = &clock, .newID = CountingIDs()}; }

std::unique_ptr<Store> MustOpen(const std::filesystem::path& path, base::Clock& clock) {
  Opened o = Open(path, Options(clock));
  // EXPECT rather than ASSERT, because ASSERT needs a void function; after a failure the caller
  // gets whatever Open left in the store pointer.
  EXPECT_FALSE(o.err) << o.err.Text();
  return std::move(o.store);
}

void RawExec(const std::filesystem::path& path, std::string_view sql) {
  Raw r(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  char* msg = nullptr;
  // The copy supplies the terminating zero that a string_view lacks. Several statements may be
  // passed; execution stops at the first error.
  if (sqlite3_exec(r.db, std::string(sql).c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    ADD_FAILURE() << "exec: " << (msg ? msg : "?") << "\n" << sql;
  }
  sqlite3_free(msg);
}

void StoreExec(Store& s, std::string_view sql) {
  ConnPtr c = s.StatsDB();
  ASSERT_TRUE(c);
  // The guard has to live until Exec returns. A failed ASSERT here leaves only this helper, and
  // the calling test goes on.
  auto g = c->Lock();
  ASSERT_NE(g.DB(), nullptr);
  auto r = g.DB()->Exec(sql);
  ASSERT_TRUE(r) << r.error().Text() << "\n" << sql;
}

int64_t RawUserVersion(const std::filesystem::path& path) {
  Raw r(path, SQLITE_OPEN_READONLY);
  auto v = rows(r.db, "PRAGMA user_version");
  // rows yields text such as "7|", and stoll stops at the bar, giving 7. No row gives -1.
  return v.empty() ? -1 : std::stoll(v[0]);
}

std::string LogicalDump(const std::filesystem::path& path) {
  Raw r(path, SQLITE_OPEN_READONLY);
  std::string out;
  for (const std::string& v : rows(r.db, "PRAGMA user_version")) out += "version " + v + "\n";
  auto schema = rows(r.db, "SELECT type, name, sql FROM sqlite_master");
  std::sort(schema.begin(), schema.end());
  for (const std::string& s : schema) out += "schema " + s + "\n";
  // Tables the file lacks add nothing. A new table shows up in the schema lines by itself, but its
  // rows are compared only once it is listed in kTables.
  for (std::string_view t : kTables) {
    auto lines = rows(r.db, "SELECT * FROM " + std::string(t));
    // Without ORDER BY the row order is unspecified. This sorts as text, so 10| comes before 9|,
    // which is enough for comparing dumps.
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) out += std::string(t) + " " + l + "\n";
  }
  return out;
}

}  // namespace sonavel::library::testutil
