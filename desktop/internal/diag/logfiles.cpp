/*
 * Appends log lines to size-limited files through a memory buffer, and finds and deletes old files
 * by the time in their names. A write may close a full file, open the next and drain the buffer;
 * opening creates the folder and prunes it before it creates the file. Listing, and so pruning,
 * recognises a file by its name, so the name that opening builds and the pattern the parser
 * accepts must change together.
 */
#include "diag/logfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

namespace sonavel::diag {
namespace {

namespace files = base::files;
namespace timeutil = base::timeutil;
using std::chrono::seconds;

constexpr auto kMaxAge = seconds(7 * 24 * 3600);
// This and kMaxBytes include the file about to be opened, since prune makes room before it exists.
constexpr size_t kMaxFiles = 8;
constexpr int64_t kMaxBytes = 8 << 20;
constexpr int kNameTries = 64;

std::string StampOf(timeutil::Time t) {
  timeutil::DateTime dt = timeutil::ToDateTime(t);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", dt.date.year, dt.date.month, dt.date.day,
                     dt.hour, dt.minute, dt.second);
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "sonavel-YYYYMMDDTHHMMSSZ-xxxxxxxx.jsonl" with a time that exists.
std::optional<timeutil::Time> ParseLogName(std::string_view name) {
  constexpr std::string_view kPrefix = "sonavel-", kSuffix = ".jsonl";
  // 8 + 16 + 1 + 8 + 6 = 39 characters; checking this first keeps the indexes and substr calls
  // below in range.
  if (name.size() != kPrefix.size() + 16 + 1 + 8 + kSuffix.size()) return std::nullopt;
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stamp = name.substr(kPrefix.size(), 16);
  std::string_view sid8 = name.substr(kPrefix.size() + 17, 8);
  if (name[kPrefix.size() + 16] != '-') return std::nullopt;
  if (!AllDigits(stamp.substr(0, 8)) || stamp[8] != 'T' || !AllDigits(stamp.substr(9, 6)) ||
      stamp[15] != 'Z') {
    return std::nullopt;
  }
  if (!std::all_of(sid8.begin(), sid8.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); })) {
    return std::nullopt;
  }
  std::string rfc =
      fmt::format("{}-{}-{}T{}:{}:{}Z", stamp.substr(0, 4), stamp.substr(4, 2), stamp.substr(6, 2),
                  stamp.substr(9, 2), stamp.substr(11, 2), stamp.substr(13, 2));
  auto t = timeutil::ParseRFC3339(rfc);
  if (!t.has_value()) return std::nullopt;
  return *t;
}

// A file that is already gone counts as removed, so pruning goes on.
base::Result<void> RemoveFile(const std::filesystem::path& p) {
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return files::SysError("remove", p, errno);
  return base::Ok();
}

}  // namespace

base::Result<std::filesystem::path> logDir(
    const std::function<std::optional<std::string>(const char*)>& getenv, std::string_view home) {
  // An empty or relative value lacks the leading slash and falls through to the home folder.
  if (auto state = getenv("XDG_STATE_HOME"); state && state->starts_with('/')) {
    return std::filesystem::path(*state) / "sonavel" / "logs";
  }
  if (!home.empty()) return std::filesystem::path(home) / ".local" / "state" / "sonavel" / "logs";
  return ErrNoLogDir;
}

base::Result<void> ensureDir(const std::filesystem::path& dir) {
  return files::EnsureDir(dir, 0700);
}

base::Result<std::vector<logFile>> listLogFiles(const std::filesystem::path& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return files::SysError("open", dir, errno);
  std::vector<logFile> out;
  while (dirent* ent = readdir(d)) {
    std::string_view name = ent->d_name;
    auto at = ParseLogName(name);
    if (!at) continue;
    struct stat st {};
    std::filesystem::path p = dir / name;
    // lstat does not follow links, so a symlink with a fitting name is skipped, as is a file that
    // vanished after readdir.
    if (lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(logFile{p, *at, static_cast<int64_t>(st.st_size)});
  }
  closedir(d);
  // The stamps are UTC and of fixed width, so byte order is time order; prune relies on it.
  std::sort(out.begin(), out.end(),
            [](const logFile& a, const logFile& b) { return a.path.native() < b.path.native(); });
  return out;
}

// Touches no disk. sid8 must be eight lowercase hex digits, or ParseLogName rejects the ring's own
// files and they are never pruned.
fileRing::fileRing(std::filesystem::path dir, std::string sid8, NowFn now)
    : dir_(std::move(dir)), sid8_(std::move(sid8)), now_(std::move(now)) {}

base::Result<void> fileRing::write(std::string_view line) {
  int64_t need = static_cast<int64_t>(line.size()) + 1;
  // size_ also counts bytes still buffered. An empty file is not rotated, so an oversized line
  // cannot cause endless new files.
  if (f_ && size_ > 0 && size_ + need > kLogFileMax) SONAVEL_RETURN_IF_ERROR(close());
  if (!f_) SONAVEL_RETURN_IF_ERROR(open());
  // With 60000 bytes buffered and 10000 needed, 70000 passes 65536, so the old bytes go out first.
  if (w_.size() + static_cast<size_t>(need) > kLogBuffer) SONAVEL_RETURN_IF_ERROR(writeBuffer());
  w_ += line;
  w_ += '\n';
  if (w_.size() >= kLogBuffer) SONAVEL_RETURN_IF_ERROR(writeBuffer());
  size_ += need;
  return base::Ok();
}

base::Result<void> fileRing::writeBuffer() {
  std::string_view rest = w_;
  while (!rest.empty()) {
    ssize_t n = ::write(f_.Get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      // Keeps only the unwritten tail, so a retry repeats nothing: if 40 of 100 bytes went out,
      // the first 40 are erased.
      w_.erase(0, w_.size() - rest.size());
      return files::SysError("write", name_, e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  w_.clear();
  return base::Ok();
}

base::Result<void> fileRing::flush() {
  if (!f_) return base::Ok();
  return writeBuffer();
}

base::Result<void> fileRing::sync() {
  if (!f_) return base::Ok();
  SONAVEL_RETURN_IF_ERROR(writeBuffer());
  if (fsync(f_.Get()) != 0) return files::SysError("sync", name_, errno);
  return base::Ok();
}

base::Result<void> fileRing::close() {
  if (!f_) return base::Ok();
  // The descriptor is closed even when this write fails; the write's error is then the one
  // returned.
  base::Result<void> flushed = writeBuffer();
  base::Result<void> closed = f_.Close();
  w_.clear();
  size_ = 0;
  if (!flushed.has_value()) return flushed;
  return closed;
}

base::Result<void> fileRing::open() {
  SONAVEL_RETURN_IF_ERROR(ensureDir(dir_));
  SONAVEL_RETURN_IF_ERROR(prune());
  auto t = std::chrono::floor<seconds>(now_());
  // O_EXCL refuses an existing name, so a taken second moves the stamp on by one, at most 63
  // seconds ahead of the clock.
  for (int i = 0; i < kNameTries; ++i, t += seconds(1)) {
    std::filesystem::path p = dir_ / fmt::format("sonavel-{}-{}.jsonl", StampOf(t), sid8_);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return files::SysError("create", p, errno);
    }
    f_ = files::Fd(fd);
    w_.clear();
    w_.reserve(kLogBuffer);
    name_ = p.string();
    size_ = 0;
    return base::Ok();
  }
  return ErrNoFreeLogName;
}

base::Result<void> fileRing::prune() {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<logFile> listed, listLogFiles(dir_));
  timeutil::Time now = now_();
  std::vector<logFile> kept;
  int64_t total = 0;
  for (const logFile& f : listed) {
    if (now - f.at > kMaxAge) {
      SONAVEL_RETURN_IF_ERROR(RemoveFile(f.path));
    } else {
      total += f.size;
      kept.push_back(f);
    }
  }
  size_t oldest = 0;
  // Seven files of 7.5 MiB together pass the count (7 + 1 = 8) but not the size (7.5 + 1 > 8), so
  // the oldest goes.
  while (oldest < kept.size() &&
         (kept.size() - oldest + 1 > kMaxFiles || total + kLogFileMax > kMaxBytes)) {
    SONAVEL_RETURN_IF_ERROR(RemoveFile(kept[oldest].path));
    total -= kept[oldest].size;
    ++oldest;
  }
  return base::Ok();
}

}  // namespace sonavel::diag
