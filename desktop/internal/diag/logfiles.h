// The diagnostic log's files: a private folder of rotating JSON-lines files
// named "sonavel-YYYYMMDDTHHMMSSZ-<first 8 characters of the session ID>.jsonl".
//
// A file is closed when the next line would pass 1 MiB (a longer line goes
// whole into a new file), and every new file first prunes the folder: files
// older than 7 days go, then the oldest until at most 7 old files and 7 MiB
// remain beside the new one. Folder 0700, files 0600; a closed file is
// never reopened.
//
// Errors are the operating system's (files::PathError values), plus
// "diag: no free log file name" and "diag: no log folder: home folder
// unknown".
//
// Threads: `fileRing` is used under the log's lock only; `listLogFiles` and
// `logDir` keep no state and may run anywhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/files/files.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::diag {

inline const base::ErrorId ErrNoFreeLogName{"diag: no free log file name"};
inline const base::ErrorId ErrNoLogDir{"diag: no log folder: home folder unknown"};

inline constexpr int64_t kLogFileMax = 1 << 20;  // bytes before rotation
inline constexpr size_t kLogBuffer = 64 << 10;

// A clock reading for names and ages.
using NowFn = std::function<base::timeutil::Time()>;

// One listed log file.
struct logFile {
  std::filesystem::path path;
  base::timeutil::Time at;  // start time from the name
  int64_t size = 0;
};

// The log folder: $XDG_STATE_HOME/sonavel/logs when that is absolute, else
// <home>/.local/state/sonavel/logs. Errors: ErrNoLogDir.
base::Result<std::filesystem::path> logDir(
    const std::function<std::optional<std::string>(const char*)>& getenv, std::string_view home);

// Creates the folder and its parents (0700), and sets the folder's own mode
// to 0700 even when it existed.
base::Result<void> ensureDir(const std::filesystem::path& dir);

// The log files of a folder, oldest first (by name). Errors: the listing's,
// a missing folder included.
base::Result<std::vector<logFile>> listLogFiles(const std::filesystem::path& dir);

class fileRing {
 public:
  fileRing() = default;
  fileRing(std::filesystem::path dir, std::string sid8, NowFn now);
  fileRing(fileRing&&) = default;
  fileRing& operator=(fileRing&&) = default;

  // Appends one line and its newline, opening or rotating a file first.
  base::Result<void> write(std::string_view line);
  // Hands the buffered bytes to the file.
  base::Result<void> flush();
  // flush, then fsync; nothing to do without a file.
  base::Result<void> sync();
  // flush and close the current file; the next write opens a new one.
  base::Result<void> close();

  bool isOpen() const noexcept { return static_cast<bool>(f_); }
  // The newest file opened (kept after it is closed); empty before the first.
  const std::string& name() const noexcept { return name_; }
  void clearName() { name_.clear(); }
  const std::filesystem::path& dir() const noexcept { return dir_; }

 private:
  base::Result<void> open();
  base::Result<void> prune();
  base::Result<void> writeBuffer();

  std::filesystem::path dir_;
  std::string sid8_;
  NowFn now_;
  base::files::Fd f_;
  std::string w_;  // buffered bytes not yet written
  std::string name_;
  int64_t size_ = 0;
};

}  // namespace sonavel::diag
