#pragma once

#include <sqlite3.h>

namespace sonavel::base::sqlite::internal {

// The name of a VFS, registered on first use, under which read-only opens of
// a main database file share one memory map of it per file (device and
// inode): every connection of a pool over the same file then reads the same
// pages instead of each mapping, and keeping resident, a copy of its own.
// The file must not change while any connection has it open: nothing is
// locked and no journal is honoured. Every other file (temporary files,
// writable opens) is opened by the default VFS as before.
const char* SharedMapVfs();

// Gives back the pages of the shared map of `file` (a main database file)
// that are resident in this process; nothing for a file opened otherwise.
void ReleaseSharedMapPages(sqlite3_file* file);

}  // namespace sonavel::base::sqlite::internal
