/*
 * Records on disk how each run ends, and at the next start turns what is left into a verdict:
 * clean, unclean or crash. Finish removes the marker that WriteMarker wrote, so a marker found by
 * Classify points to a run that never got that far. Classify then looks for a fatal text, which
 * convertFatal turns into a JSON record, next for a panic record, and last weighs the length of
 * the run against the note saved by the verdict before. State lives in the files, not in the
 * object. Classify must run before WriteMarker, which replaces the marker.
 */
#include "diag/crashes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "base/utf8.h"
#include "diag/event.h"
#include "diag/redact.h"
#include "diag/stack.h"

namespace sonavel::diag {
namespace {

namespace files = base::files;
namespace fs = std::filesystem;
namespace json = base::json;
namespace timeutil = base::timeutil;
using std::chrono::seconds;

// A longer file is cut at this size without an error. JSON cut in the middle then fails to parse,
// while a fatal text just loses its tail.
constexpr size_t kReadCap = 1 << 20;
constexpr size_t kKeptRecords = 5;
constexpr auto kRecordAge = seconds(30 * 24 * 3600);
constexpr auto kShortRun = seconds(300);
// The two byte limits apply to the raw fatal text, the two caps below to the result of Scrub. A
// first line of 3000 "x" is cut to 2048 bytes and then scrubbed down to 1023 "x" and an ellipsis.
constexpr size_t kFatalMessageBytes = 2048;
constexpr size_t kFatalStackBytes = 65536;
constexpr int kMessageCap = 1024;
constexpr int kStackCap = 65536;

constexpr std::string_view kMarker = "running.json";
constexpr std::string_view kExits = "exits.json";

bool ValidType(std::string_view t) { return t == "panic" || t == "fatal" || t == "unclean"; }

timeutil::Time ModTime(const struct stat& st) {
  return timeutil::Time(seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
}

std::string EncodeRecord(const CrashRecord& r) {
  json::Writer w(json::Escaping::kMinimal);
  w.BeginObject().Member("type", r.Type).Member("sid", r.SID).Member("at", FormatMillis(r.At));
  if (!r.TaskName.empty()) w.Member("taskName", r.TaskName);
  if (!r.Message.empty()) w.Member("message", r.Message);
  if (!r.Stack.empty()) w.Member("stack", r.Stack);
  if (!r.Signature.empty()) w.Member("signature", r.Signature);
  w.Member("state", r.State).EndObject();
  return w.Text();
}

struct DecodedRecord {
  CrashRecord record;
  std::string at;
};

// A missing member is no error here: "{}" decodes to an empty record, which readRecords then
// rejects by its empty type. The time stays text, so that the caller can tell a bad time from bad
// JSON.
base::Result<DecodedRecord> DecodeRecord(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  DecodedRecord d;
  json::ObjectReader r(doc.Root(), {.unknown = json::Unknown::kIgnore});
  r.Optional("type", d.record.Type)
      .Optional("sid", d.record.SID)
      .Optional("at", d.at)
      .Optional("taskName", d.record.TaskName)
      .Optional("message", d.record.Message)
      .Optional("stack", d.record.Stack)
      .Optional("signature", d.record.Signature)
      .Optional("state", d.record.State);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  return d;
}

struct Marker {
  std::string sid;
  timeutil::Time startedAt{};  // the zero time when the marker has none
};

// A start time that is there but is no timestamp makes the whole marker
// unreadable, like any other member of the wrong form.
base::Result<Marker> DecodeMarker(std::string_view text) {
  SONAVEL_ASSIGN_OR_RETURN(json::Document doc, json::Parse(text));
  Marker m;
  // Neither the pid nor the version leaves this function. They are named to the reader so that a
  // value of the wrong form fails the marker.
  int64_t pid = 0;
  std::string version;
  std::optional<std::string> startedAt;
  json::ObjectReader r(doc.Root(), {.unknown = json::Unknown::kIgnore});
  r.Optional("sid", m.sid)
      .Optional("appVersion", version)
      .Optional("pid", pid)
      .Optional("startedAt", startedAt);
  SONAVEL_RETURN_IF_ERROR(r.Finish());
  if (startedAt) {
    SONAVEL_ASSIGN_OR_RETURN(m.startedAt, timeutil::ParseRFC3339(*startedAt));
  }
  return m;
}

// The default value stands for "no usable note": its empty kind never equals kExitUnclean, so it
// cannot help to make a crash.
struct exitHistory {
  std::string kind;
  bool isShort = false;
};

// Cuts `s` to at most `max` bytes: before the last `sep` inside when that
// is not at position 0, else on a character boundary.
std::string_view CutAt(std::string_view s, size_t max, char sep) {
  if (s.size() <= max) return s;
  // With max 5 and a blank as `sep`, "ab cd ef" gives "ab": the last blank in "ab cd" is at 2. A
  // separator at 0 would leave nothing, hence the fallback to a plain byte cut.
  size_t at = s.substr(0, max).rfind(sep);
  if (at != std::string_view::npos && at > 0) return s.substr(0, at);
  return base::utf8::CutBytes(s, max);
}

bool OnlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

base::Result<void> RemovePath(const fs::path& p) {
  // A file that is already gone counts as removed, so clean-up can be repeated.
  if (unlink(p.c_str()) != 0 && errno != ENOENT) return files::SysError("remove", p, errno);
  return base::Ok();
}

}  // namespace

// IDs are pasted into file names, and this form admits neither "/" nor ".", so a valid one cannot
// lead out of the folder. lastWrite also relies on there being at least 8 characters.
bool ValidSID(std::string_view sid) noexcept {
  return sid.size() == 32 && std::all_of(sid.begin(), sid.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

base::Result<std::string> readRegular(const fs::path& path, timeutil::Time* modified) {
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link is refused here instead of being judged by
  // its target.
  if (lstat(path.c_str(), &st) != 0) return files::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile;
  // The name may have changed since lstat: O_NOFOLLOW refuses a link put there meanwhile, and
  // O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return files::SysError("open", path, errno);
  // The second check is on the open descriptor, so the type and the modification time belong to
  // the very file whose bytes are read.
  if (fstat(fd.Get(), &st) != 0) return files::SysError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegularFile;
  if (modified != nullptr) *modified = ModTime(st);
  std::string out;
  char buf[64 << 10];
  while (out.size() < kReadCap) {
    ssize_t n = read(fd.Get(), buf, std::min(sizeof buf, kReadCap - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::SysError("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An empty log folder must not be joined with "crashes": that would give a relative path in the
// working directory. The empty dir_ is what the public operations test for.
Crashes::Crashes(const fs::path& logDir, base::Clock* clock)
    : dir_(logDir.empty() ? fs::path() : logDir / "crashes"),
      logDir_(logDir),
      clock_(clock != nullptr ? clock : &base::SystemClock()) {}

// Only builds the name and does not check the ID; the methods here that touch the file validate it
// beforehand.
fs::path Crashes::FatalPath(std::string_view sid) const {
  return dir_ / fmt::format("fatal-{}.txt", sid);
}

base::Result<files::Fd> Crashes::OpenFatal(std::string_view sid) const {
  if (dir_.empty()) return ErrNoCrashFolder;
  if (!ValidSID(sid)) return ErrBadSID;
  SONAVEL_RETURN_IF_ERROR(ensureDir(dir_));
  fs::path p = FatalPath(sid);
  files::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return files::SysError("open", p, errno);
  // The mode given to open counts only for a new file and is narrowed by the umask; this sets it
  // for a file that was already there too.
  if (fchmod(fd.Get(), 0600) != 0) return files::SysError("chmod", p, errno);
  return fd;
}

base::Result<void> Crashes::writeAtomic(const fs::path& path, std::string_view bytes) const {
  SONAVEL_RETURN_IF_ERROR(ensureDir(dir_));
  // A temporary file left behind starts with ".tmp-", which matches none of the prefixes that
  // readRecords and lateFatal look for.
  return files::WriteAtomic(path, bytes, {.mode = 0600, .tempPrefix = ".tmp-"});
}

base::Result<void> Crashes::WriteMarker(std::string_view sid, std::string_view appVersion,
                                        pid_t pid, timeutil::Time startedAt) const {
  if (dir_.empty()) return ErrNoCrashFolder;
  json::Writer w(json::Escaping::kMinimal);
  w.BeginObject()
      .Member("sid", sid)
      .Member("appVersion", appVersion)
      .Member("pid", static_cast<int64_t>(pid))
      .Member("startedAt", timeutil::FormatRFC3339Local(startedAt, timeutil::Fraction::kNanos))
      .EndObject();
  return writeAtomic(dir_ / kMarker, w.Text());
}

base::Result<void> Crashes::Finish(std::string_view sid) const {
  if (dir_.empty()) return ErrNoCrashFolder;
  // A session ID of the wrong form names no fatal file that may be touched,
  // but the run still ended cleanly: its marker goes all the same, or the
  // next start would count this exit as unclean.
  if (ValidSID(sid)) {
    struct stat st {};
    fs::path fatal = FatalPath(sid);
    // Only an empty report goes. One with text stays for lateFatal at the next start, and an empty
    // one that could not be removed is dropped there as well.
    if (lstat(fatal.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) {
      base::Ignore(RemovePath(fatal));
    }
  }
  return RemovePath(dir_ / kMarker);
}

base::Result<void> Crashes::Write(const CrashRecord& r) const {
  if (dir_.empty()) return ErrNoCrashFolder;
  if (!ValidSID(r.SID)) return ErrBadSID;
  if (!ValidType(r.Type)) return ErrBadCrashType;
  SONAVEL_RETURN_IF_ERROR(
      writeAtomic(dir_ / fmt::format("{}-{}.json", r.Type, r.SID), EncodeRecord(r)));
  // Pruning comes after the write and may take the new record itself if it is older than 30 days;
  // the call still succeeds.
  prune();
  return base::Ok();
}

base::Result<std::vector<Crashes::Found>> Crashes::readRecords() const {
  if (dir_.empty()) return ErrNoCrashFolder;
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return files::SysError("open", dir_, errno);
  std::vector<std::string> names;
  while (dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    // The dash keeps "running.json" and "exits.json" out of the list, as they share the folder and
    // the ending.
    if (n.ends_with(".json") && n.substr(0, n.size() - 5).find('-') != std::string_view::npos) {
      names.emplace_back(n);
    }
  }
  closedir(d);
  // readdir gives no fixed order. Sorting by name first, with the stable sort by time below, makes
  // records of equal time come out in the same order on each call.
  std::sort(names.begin(), names.end());

  std::vector<Found> out;
  for (const std::string& name : names) {
    std::string_view n = name;
    if (!n.starts_with("panic-") && !n.starts_with("fatal-") && !n.starts_with("unclean-"))
      continue;
    fs::path p = dir_ / name;
    auto text = readRegular(p);
    if (!text.has_value()) {
      // A folder or link in a record's place: try to clear it (a folder
      // with something in it stays).
      if (base::Is(text.error(), ErrNotRegularFile)) {
        std::error_code ec;
        fs::remove(p, ec);
      }
      continue;
    }
    auto d = DecodeRecord(*text);
    // A file that does not decode is skipped but left in place, unlike one that decodes and
    // contradicts its name.
    if (!d.has_value()) continue;
    const CrashRecord& r = d->record;
    // Type and ID must rebuild the file name exactly. Otherwise SetState, which writes under the
    // name made from the record, would create a second file and leave this one unchanged.
    if (!ValidType(r.Type) || !ValidSID(r.SID) ||
        name != fmt::format("{}-{}.json", r.Type, r.SID)) {
      base::Ignore(RemovePath(p));
      continue;
    }
    auto at = ParseMillis(d->at);
    if (!at.has_value()) continue;
    d->record.At = *at;
    out.push_back(Found{p, std::move(d->record)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Found& a, const Found& b) { return a.record.At < b.record.At; });
  return out;
}

base::Result<std::vector<CrashRecord>> Crashes::Records() const {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Found> found, readRecords());
  std::vector<CrashRecord> out;
  for (Found& f : found) out.push_back(std::move(f.record));
  return out;
}

base::Result<std::vector<CrashRecord>> Crashes::Pending() const {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<CrashRecord> all, Records());
  std::erase_if(all, [](const CrashRecord& r) { return r.State != "new"; });
  return all;
}

base::Result<void> Crashes::Remove(std::string_view type, std::string_view sid) const {
  if (dir_.empty()) return ErrNoCrashFolder;
  if (!ValidSID(sid)) return ErrBadSID;
  if (!ValidType(type)) return ErrBadCrashType;
  return RemovePath(dir_ / fmt::format("{}-{}.json", type, sid));
}

base::Result<void> Crashes::SetState(std::string_view sid, std::string_view state) const {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Found> found, readRecords());
  // Every record of the session: a task panic leaves a "panic" and a
  // "fatal" record, and the report is offered per session.
  bool any = false;
  std::vector<base::Error> errs;
  for (Found& f : found) {
    if (f.record.SID != sid) continue;
    any = true;
    f.record.State = std::string(state);
    // Write replaces the file under the same name and prunes again. Errors are gathered so that
    // one failed record does not keep the session's others from being updated.
    if (auto r = Write(f.record); !r.has_value()) errs.push_back(r.error());
  }
  if (!any) return base::Error::New(fmt::format("diag: no crash record for {}", sid));
  if (base::Error e = base::JoinLines(std::move(errs))) return e;
  return base::Ok();
}

void Crashes::prune() const {
  auto found = readRecords();
  if (!found.has_value()) return;
  timeutil::Time now = clock_->Now();
  std::vector<Found> kept;
  for (Found& f : *found) {
    // Age is applied before the count. A record exactly 30 days old stays, and so does one dated
    // after the clock.
    if (now - f.record.At > kRecordAge) {
      base::Ignore(RemovePath(f.path));
    } else {
      kept.push_back(std::move(f));
    }
  }
  // The list is oldest first, so the surplus is at the front: with 7 kept, i = 0 and 1 go. The sum
  // on the left avoids kept.size() - kKeptRecords, which would wrap around for fewer than 5.
  for (size_t i = 0; i + kKeptRecords < kept.size(); ++i) base::Ignore(RemovePath(kept[i].path));
}

std::optional<CrashRecord> Crashes::convertFatal(std::string_view sid) const {
  fs::path p = FatalPath(sid);
  timeutil::Time modified{};
  auto text = readRegular(p, &modified);
  if (!text.has_value()) {
    if (base::Is(text.error(), ErrNotRegularFile)) {
      std::error_code ec;
      fs::remove(p, ec);
    }
    return std::nullopt;
  }
  // True for an empty file too, which is what a run leaves when it opened its fatal file and never
  // wrote to it.
  if (OnlySpace(*text)) {
    base::Ignore(RemovePath(p));
    return std::nullopt;
  }
  std::string_view t = *text;
  while (t.starts_with('\n')) t.remove_prefix(1);
  // "\n\nfatal error: one\n\ntask 1 [running]:\n" gives the message "fatal error: one" and the
  // stack "task 1 [running]:\n". Without a line break the whole text is the message and the stack
  // is empty.
  size_t nl = t.find('\n');
  std::string_view message = t.substr(0, nl);
  std::string_view stack = nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
  while (stack.starts_with('\n')) stack.remove_prefix(1);
  message = CutAt(message, kFatalMessageBytes, ' ');
  stack = CutAt(stack, kFatalStackBytes, '\n');

  // The time is the file's modification time, read before the file is removed. The signature is
  // taken from the cut but unscrubbed text.
  CrashRecord r{.Type = "fatal",
                .SID = std::string(sid),
                .At = modified,
                .Message = Scrub(message, kMessageCap),
                .Stack = Scrub(stack, kStackCap),
                .Signature = Signature(std::string(message) + "\n" + std::string(stack)),
                .State = "new"};
  // The record must be on disk before the text goes. If the write fails the text stays, and if the
  // process dies in between, a later conversion writes to the same record name.
  if (!Write(r).has_value()) return std::nullopt;
  base::Ignore(RemovePath(p));
  return r;
}

std::optional<CrashRecord> Crashes::lateFatal() const {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> sids;
  while (dirent* ent = readdir(d)) {
    std::string_view n = ent->d_name;
    if (!n.starts_with("fatal-") || !n.ends_with(".txt")) continue;
    // "fatal-" takes 6 characters and ".txt" 4, so a name of 42 characters holds an ID of 32.
    std::string_view sid = n.substr(6, n.size() - 10);
    if (ValidSID(sid)) sids.emplace_back(sid);
  }
  // The names are collected before any conversion, because convertFatal adds and removes files in
  // the folder being listed.
  closedir(d);
  std::sort(sids.begin(), sids.end());
  std::optional<CrashRecord> newest;
  for (const std::string& sid : sids) {
    std::optional<CrashRecord> r = convertFatal(sid);
    // Every report is converted, though just one is returned. On equal times the later ID wins.
    if (r && (!newest || newest->At <= r->At)) newest = std::move(r);
  }
  return newest;
}

std::optional<CrashRecord> Crashes::panicRecord(std::string_view sid) const {
  auto found = readRecords();
  if (!found.has_value()) return std::nullopt;
  for (Found& f : *found) {
    // At most one record can match, since readRecords passes only records whose type and ID agree
    // with their file name.
    if (f.record.SID == sid && f.record.Type == "panic") return std::move(f.record);
  }
  return std::nullopt;
}

timeutil::Time Crashes::lastWrite(std::string_view sid, timeutil::Time start) const {
  timeutil::Time last = start;
  auto listed = listLogFiles(logDir_);
  if (!listed.has_value()) return last;
  // Log names carry just the first 8 digits of the ID, so logs of sessions that share them are
  // counted too. Starting from `start` keeps the result from ever lying before it.
  std::string suffix = fmt::format("-{}.jsonl", sid.substr(0, 8));
  for (const logFile& f : *listed) {
    if (!f.path.native().ends_with(suffix)) continue;
    struct stat st {};
    if (stat(f.path.c_str(), &st) == 0) last = std::max(last, ModTime(st));
  }
  return last;
}

std::pair<Exit, base::Error> Crashes::Classify() const {
  if (dir_.empty()) return {Exit{}, ErrNoCrashFolder};
  fs::path markerPath = dir_ / kMarker;
  auto text = readRegular(markerPath);
  auto loadHistory = [&] {
    exitHistory h;
    auto t = readRegular(dir_ / kExits);
    if (!t.has_value()) return h;
    auto doc = json::Parse(*t);
    if (!doc.has_value()) return h;
    json::ObjectReader r(doc->Root(), {.unknown = json::Unknown::kIgnore});
    // Filled apart from `h`, so a note that fails halfway through yields the default and not a
    // mixture.
    exitHistory parsed;
    r.Optional("kind", parsed.kind).Optional("short", parsed.isShort);
    return r.Finish().has_value() ? parsed : h;
  };
  auto saveHistory = [&](std::string_view kind, bool isShort) {
    json::Writer w(json::Escaping::kMinimal);
    w.BeginObject().Member("kind", kind).Member("short", isShort).EndObject();
    base::Ignore(writeAtomic(dir_ / kExits, w.Text()));
  };

  if (!text.has_value()) {
    if (base::Is(text.error(), files::ErrNotExist)) {
      // A run that ended its session and then died on its way out left no
      // marker, only the fatal report it wrote after the end.
      if (std::optional<CrashRecord> late = lateFatal()) {
        saveHistory(kExitCrash, false);
        std::string sid = late->SID;
        return {Exit{.Kind = std::string(kExitCrash), .PrevSID = sid, .Record = std::move(late)},
                {}};
      }
      saveHistory(kExitClean, false);
      return {Exit{.Kind = std::string(kExitClean)}, {}};
    }
    if (base::Is(text.error(), ErrNotRegularFile)) {
      // A folder (or anything else) named like the marker could never be
      // replaced, and every later unclean exit would go unseen.
      std::error_code ec;
      fs::remove_all(markerPath, ec);
    }
    return {Exit{.Kind = std::string(kExitClean)}, text.error()};
  }

  auto marker = DecodeMarker(*text);
  if (!marker.has_value() || !ValidSID(marker->sid)) {
    // Without a usable ID there is no report to look up. The note in "exits.json" is left as it
    // was, so this exit neither continues nor breaks a row of short runs.
    base::Ignore(RemovePath(markerPath));
    return {Exit{.Kind = std::string(kExitUnclean)}, {}};
  }
  // Removes the marker on every return below, after the work is done: if the process dies while
  // classifying, the marker is still there for the next start. It refers to markerPath, which is
  // declared earlier and so outlives it.
  struct RemoveMarker {
    const fs::path& p;
    ~RemoveMarker() { base::Ignore(RemovePath(p)); }
  } removeMarker{markerPath};

  Exit exit{.Kind = std::string(kExitUnclean), .PrevSID = marker->sid};
  // A session may have both records; the fatal report is preferred and the panic record is the
  // fallback.
  exit.Record = convertFatal(marker->sid);
  if (!exit.Record) exit.Record = panicRecord(marker->sid);
  if (exit.Record) {
    exit.Kind = std::string(kExitCrash);
    saveHistory(kExitCrash, false);
    return {std::move(exit), {}};
  }

  timeutil::Time start = marker->startedAt;
  timeutil::Time last = lastWrite(marker->sid, start);
  // Exactly 300 seconds still counts as short.
  bool isShort = last - start <= kShortRun;
  exitHistory prev = loadHistory();
  // Two short unclean runs in a row count as a crash even without a report. The note then says
  // "crash", so a third such run is merely unclean and starts a new row.
  if (isShort && prev.kind == kExitUnclean && prev.isShort) {
    CrashRecord r{.Type = "unclean", .SID = marker->sid, .At = last, .State = "new"};
    // If the record cannot be written, the verdict stays unclean and the note is not updated.
    if (auto w = Write(r); !w.has_value()) return {std::move(exit), w.error()};
    exit.Kind = std::string(kExitCrash);
    exit.Record = r;
    saveHistory(kExitCrash, false);
    return {std::move(exit), {}};
  }
  saveHistory(kExitUnclean, isShort);
  return {std::move(exit), {}};
}

}  // namespace sonavel::diag
