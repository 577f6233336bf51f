// Test helpers of the library component: stores on a fake clock with a
// predictable identifier maker, raw SQL on a file, and a logical dump of a
// library file for "nothing changed" comparisons.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "library/store.h"

namespace sonavel::library::testutil {

// 2025-03-01T10:34:56Z.
base::WallTime StartTime();

// Identifiers "<prefix>_<base 36>" from an increasing counter.
IDFunc CountingIDs();

// Options for a store on `clock` with CountingIDs.
StoreOptions Options(base::Clock& clock);

// Opens (creating) a store and fails the test on any error.
std::unique_ptr<Store> MustOpen(const std::filesystem::path& path, base::Clock& clock);

// Runs fixed SQL on a file through the plain sqlite3 API; fails the test on error.
void RawExec(const std::filesystem::path& path, std::string_view sql);
// Runs fixed SQL on a store's own connection.
void StoreExec(Store& s, std::string_view sql);
// "PRAGMA user_version" of a file.
int64_t RawUserVersion(const std::filesystem::path& path);

// Every row of every library table (rows sorted within each table), the
// schema text and the user_version, as one text. Two files with the same
// logical content give the same dump whatever their journal mode or page
// layout.
std::string LogicalDump(const std::filesystem::path& path);

}  // namespace sonavel::library::testutil
