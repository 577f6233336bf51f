// The file steps of library import and export, shared by the App's own
// import and export and by the library transfer plugin's file port.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::string doc, app::ReadCapped(path, library::kMaxImportBytes + 1));
//   SONAVEL_RETURN_IF_ERROR(app::WriteExportFile(path, bytes));
//
// Errors: the file system's PathError values (base/files).
// Threads: plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files/files.h"

namespace sonavel::app {

// At most `cap` bytes from the start of the file; a longer file is cut at
// `cap` without an error (the caller tells an oversized file by its length).
base::Result<std::string> ReadCapped(const std::string& path, size_t cap);

// Replaces `path` atomically with `bytes`: a temporary ".sonavel-export-*"
// in the same folder, written and flushed, mode 0600, renamed over the
// target. On any failure the temporary is removed and the target untouched.
// `ops` replaces system calls in tests.
base::Result<void> WriteExportFile(const std::string& path, std::string_view bytes,
                                   const base::files::Ops* ops = nullptr);

}  // namespace sonavel::app
