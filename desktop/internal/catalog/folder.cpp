/*
 * Keeps the catalog folder on disk: the pointer to the active revision, the highest revision
 * installed, the last failure and one directory per revision. The small JSON files are read
 * through ReadDoc, where an unusable file counts as absent, and the two that steer revisions are
 * replaced through writeAtomic. OpenActive follows the pointer and falls back to the previous
 * revision. floorFor combines the pointer with the recorded highest revision, so the floor holds
 * even when one of them is missing.
 */
#include "catalog/folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "base/files/files.h"
#include "base/format.h"
#include "base/json/write.h"
#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "catalog/lenient_json.h"
#include "catalog/reader.h"

namespace sonavel::catalog {
namespace {

namespace files = base::files;
namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// Accepts a date, a dot and a number from 1 to 9999 without leading zeros: "2024-05-01.12"
// matches, "2024-05-01.0" and "2024-05-01.07" do not. The object is allocated once and never
// destroyed, so it stays usable while the program shuts down.
const base::regex::Regex& RevisionForm() {
  static const base::regex::Regex& re = *new base::regex::Regex(
      R"(^([0-9]{4}-(?:0[1-9]|1[0-2])-(?:0[1-9]|[12][0-9]|3[01]))\.([1-9][0-9]{0,3})$)");
  return re;
}

const base::regex::Regex& VersionForm() {
  static const base::regex::Regex& re =
      *new base::regex::Regex(R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)$)");
  return re;
}

// A decimal integer of any length, compared by value.
int CompareDecimal(std::string_view a, std::string_view b) {
  // Neither form allows leading zeros, so the longer number is the larger: "10" beats "9" by
  // length alone. Equal lengths compare correctly as text, and no conversion can overflow.
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Reads a small file of the folder as a lenient JSON document.
std::optional<lenient::json::Document> ReadDoc(const fs::path& path) {
  auto text = files::ReadFile(path, 1 << 20);
  if (!text) return std::nullopt;
  auto doc = lenient::Parse(*text);
  if (!doc || !doc->Root().IsObject()) return std::nullopt;
  return std::move(*doc);
}

std::string Compact(const std::vector<std::pair<std::string_view, std::string>>& members) {
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginObject();
  for (const auto& [k, v] : members) {
    // Empty members are left out, so a pointer without a previous revision has no "previous" key;
    // "revision" is written even when empty.
    if (!v.empty() || k == "revision") w.Member(k, v);
  }
  w.EndObject();
  return w.Finish().value_or("{}");
}

// One write may take only part of the bytes, so the loop drops what was written and goes on with
// the rest; a call interrupted by a signal is repeated.
base::Result<void> WriteAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::SysError("write", path, errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

void RemoveAll(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

base::Result<fs::path> DefaultFolder() {
  SONAVEL_ASSIGN_OR_RETURN(fs::path config, files::ConfigHome());
  return config / "Sonavel" / "catalog";
}

bool IsRevision(std::string_view r) { return RevisionForm().FullMatch(r); }

base::Result<int> CompareRevisions(std::string_view a, std::string_view b) {
  auto ma = RevisionForm().Find(a), mb = RevisionForm().Find(b);
  if (!ma || !mb) return fail("schema", "malformed revision {} or {}", base::Q(a), base::Q(b));
  // The date has a fixed width with zero padding, so text order is date order. The number after
  // the dot needs comparing by value: "2024-05-01.10" is newer than "2024-05-01.9", though it
  // sorts lower as text.
  if (int c = (*ma)[1].compare((*mb)[1]); c != 0) return c < 0 ? -1 : 1;
  return CompareDecimal((*ma)[2], (*mb)[2]);
}

base::Result<int> compareVersions(std::string_view a, std::string_view b) {
  auto ma = VersionForm().Find(a), mb = VersionForm().Find(b);
  if (!ma || !mb) return fail("schema", "malformed version {} or {}", base::Q(a), base::Q(b));
  // Major parts decide first, and a later part counts only when the earlier ones are equal:
  // "1.10.0" is above "1.9.9".
  for (size_t i = 1; i <= 3; ++i) {
    if (int c = CompareDecimal((*ma)[i], (*mb)[i]); c != 0) return c;
  }
  return 0;
}

fs::path Store::revisionDir(std::string_view revision) const {
  return dir_ / "revisions" / std::string(revision);
}
fs::path Store::DBPath(std::string_view revision) const {
  return revisionDir(revision) / "catalog.db";
}
fs::path Store::stagingDir() const { return dir_ / "staging"; }

std::optional<ActivePointer> Store::Active() const {
  auto doc = ReadDoc(dir_ / "active.json");
  if (!doc) return std::nullopt;
  bool bad = false;
  auto rev = lenient::String(doc->Root(), "revision", &bad);
  auto prev = lenient::String(doc->Root(), "previous", &bad);
  if (bad || !rev || !IsRevision(*rev)) return std::nullopt;
  ActivePointer p{*rev, ""};
  // A previous value that is text but not a revision is dropped and the pointer still counts,
  // whereas a bad flag from either key rejects the whole pointer.
  if (prev && IsRevision(*prev)) p.Previous = *prev;
  return p;
}

base::Result<void> Store::setActive(std::string_view revision, std::string_view previous) const {
  return writeAtomic("active.json", Compact({{"revision", std::string(revision)},
                                             {"previous", std::string(previous)}}));
}

// Replaces a file so that readers see either the old content or the new, never a part. The
// temporary file lies in the same folder because rename cannot cross file systems. A failed write
// leaves it behind, and the next one truncates it.
base::Result<void> Store::writeAtomic(std::string_view name, std::string_view bytes) const {
  SONAVEL_RETURN_IF_ERROR(files::MkdirAll(dir_, kDirMode));
  fs::path target = dir_ / std::string(name);
  fs::path temp = dir_ / (std::string(name) + ".tmp");
  files::Fd fd(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (!fd) return files::SysError("open", temp, errno);
  SONAVEL_RETURN_IF_ERROR(WriteAll(fd.Get(), bytes, temp));
  // The bytes must reach the disk before the rename; otherwise a crash could leave the new name on
  // an empty or partial file.
  if (::fsync(fd.Get()) != 0) return files::SysError("fsync", temp, errno);
  SONAVEL_RETURN_IF_ERROR(fd.Close());
  if (::rename(temp.c_str(), target.c_str()) != 0) return files::SysError("rename", temp, errno);
  return base::Ok();
}

base::Result<std::shared_ptr<Catalog>> Store::OpenActive() const {
  std::optional<ActivePointer> active = Active();
  if (!active) return ErrNoInstalledCatalog;
  base::Error first;
  for (const std::string& rev : {active->Revision, active->Previous}) {
    if (rev.empty()) continue;
    auto cat = Catalog::Open(DBPath(rev).string());
    if (cat) return cat;
    // The active revision's error is the one kept, even when the previous revision fails too.
    // Active returns only a well-formed revision, so at least one open is tried and first is set
    // when the loop ends without a catalog.
    if (!first) first = cat.error();
  }
  return base::Errorf("{}: {}", ErrNoInstalledCatalog, first.Text());
}

std::optional<std::string> Store::HighestInstalled() const {
  auto doc = ReadDoc(dir_ / "highest.json");
  if (!doc) return std::nullopt;
  bool bad = false;
  auto rev = lenient::String(doc->Root(), "revision", &bad);
  if (bad || !rev || !IsRevision(*rev)) return std::nullopt;
  return rev;
}

base::Result<void> Store::raiseFloor(std::string_view revision) const {
  if (auto floor = HighestInstalled()) {
    SONAVEL_ASSIGN_OR_RETURN(int c, CompareRevisions(revision, *floor));
    // The floor only moves up; an equal or lower revision leaves the file untouched and still
    // counts as success.
    if (c <= 0) return base::Ok();
  }
  return writeAtomic("highest.json", Compact({{"revision", std::string(revision)}}));
}

// Returns the higher of the recorded floor and the active revision. With a floor of "2024-05-01.2"
// and "2024-05-01.3" active, the result is the latter, which covers a highest.json that is missing
// or behind the pointer.
std::optional<std::string> Store::floorFor() const {
  std::optional<std::string> floor = HighestInstalled();
  std::optional<ActivePointer> active = Active();
  if (!active) return floor;
  if (floor) {
    auto c = CompareRevisions(active->Revision, *floor);
    if (!c || *c <= 0) return floor;
  }
  return active->Revision;
}

// Best effort: an error in formatting, creating the folder or writing is dropped, so callers get
// no sign of it. The file is written in place, without the temporary file and fsync that
// writeAtomic uses.
void Store::recordFailure(const Failure& f, std::string_view revision, base::WallTime at) const {
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginObject().Member("kind", f.Kind);
  if (!f.Rule.empty()) w.Member("rule", f.Rule);
  w.Member("msg", f.Msg);
  if (!revision.empty()) w.Member("revision", revision);
  w.Member("at", base::timeutil::FormatRFC3339(
                     std::chrono::time_point_cast<std::chrono::nanoseconds>(at)));
  w.EndObject();
  auto text = w.Finish();
  if (!text || !files::MkdirAll(dir_, kDirMode)) return;
  fs::path path = dir_ / "last-failure.json";
  files::Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kFileMode));
  if (fd) base::Ignore(WriteAll(fd.Get(), *text, path));
}

void Store::clearFailure() const {
  // The error code overload keeps remove from throwing; its result is ignored.
  std::error_code ec;
  fs::remove(dir_ / "last-failure.json", ec);
}

std::optional<FailureRecord> Store::LastFailure() const {
  auto doc = ReadDoc(dir_ / "last-failure.json");
  if (!doc) return std::nullopt;
  bool bad = false;
  // An absent key reads as empty text, which suits the optional rule and revision. All five reads
  // share one flag, so a single bad member discards the record.
  auto s = [&](std::string_view k) { return lenient::String(doc->Root(), k, &bad).value_or(""); };
  FailureRecord r{s("kind"), s("rule"), s("msg"), s("revision"), s("at")};
  if (bad) return std::nullopt;
  return r;
}

// Deletes every entry of the revisions folder whose name is not in keep, so callers must list each
// revision they still need; an empty keep clears the folder. A missing folder is no error.
void Store::prune(const std::vector<std::string>& keep) const {
  std::error_code ec;
  fs::directory_iterator it(dir_ / "revisions", ec);
  if (ec) return;
  // Paths are collected first and removed afterwards, so the directory does not change while it is
  // being iterated.
  std::vector<fs::path> doomed;
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    if (std::find(keep.begin(), keep.end(), name) == keep.end()) doomed.push_back(e.path());
  }
  for (const fs::path& p : doomed) RemoveAll(p);
}

}  // namespace sonavel::catalog
