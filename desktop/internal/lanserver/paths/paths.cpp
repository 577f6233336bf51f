/*
 * Resolves the configured folders into a fixed list and turns a client's relative path into an
 * open handle for a file below one of them. New and CheckWide both put each folder through RealDir
 * and Wide, with Policy supplying the home folders. Open resolves the path, opens it beneath the
 * innermost allowed folder, then resolves it again and compares device and inode; the second
 * resolution has to come while the handle is held. OpenBeneath tries openat2 first and turns to
 * OpenWalk when that gives no clear answer.
 */
#include "lanserver/paths/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "base/utf8.h"

namespace sonavel::lanserver::paths {
namespace {

namespace files = base::files;

// The file system's root folders; on Linux the one "/".
const std::vector<std::string>& RootFolders() {
  static const std::vector<std::string> kRoots = {"/"};
  return kRoots;
}
const std::vector<std::string>& SystemFolders() {
  static const std::vector<std::string> kFolders = {"/home", "/root", "/etc", "/var", "/usr"};
  return kFolders;
}

std::optional<struct stat> Stat(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Every symbolic link of an absolute path resolved.
base::Result<std::string> RealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  if (!r) return files::SysErrno(errno);
  return std::string(r.get());
}

// The inputs of the too-wide rule, read afresh for each New or CheckWide.
struct Policy {
  std::vector<std::string> homes;
};

Policy CurrentPolicy() {
  Policy p;
  const char* home = std::getenv("HOME");
  if (home && *home) {
    p.homes.emplace_back(home);
    // A home reached through a link counts under both names: with HOME=/home/u leading to /data/u,
    // /home and /data are both parents to refuse.
    if (base::Result<std::string> real = RealPath(home); real && *real != home) {
      p.homes.push_back(*real);
    }
  }
  return p;
}

// Whether folder `d` (resolved) is too wide as a music root or an extra folder.
bool Wide(const std::string& d, bool musicRoot, const Policy& pol) {
  const std::string n = files::Clean(d);
  const std::optional<struct stat> st = Stat(d);
  if (n == "/") return true;
  for (const std::string& r : RootFolders()) {
    if (files::Clean(r) == n) return true;
  }
  if (st) {
    // A root folder may sit on a slow or hung mount: each is read by a task
    // of its own, and the rule waits for all of them.
    const std::vector<std::string>& roots = RootFolders();
    // Sized before the tasks start: each writes its own element, so no lock is needed and nothing
    // is reallocated under them.
    std::vector<std::optional<struct stat>> found(roots.size());
    {
      // The jthread destructors join at the end of this inner block, so found is complete before
      // it is read below.
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < roots.size(); ++i) {
        tasks.emplace_back([&found, &roots, i] { found[i] = Stat(roots[i]); });
      }
    }
    for (const std::optional<struct stat>& r : found) {
      if (r && Same(*r, *st)) return true;
    }
  }
  // A music root is refused just for being the file system's root; the checks below apply to extra
  // folders.
  if (musicRoot) return false;
  // Names are compared first, so a match needs no readable folder. Identity then catches an alias:
  // if /home links to /var/home, the resolved name /var/home differs, but Stat follows the link to
  // the same inode.
  auto matches = [&](const std::string& f) {
    if (files::Clean(f) == n) return true;
    if (!st) return false;
    std::optional<struct stat> fs = Stat(f);
    return fs && Same(*fs, *st);
  };
  for (const std::string& f : SystemFolders()) {
    if (matches(f)) return true;
  }
  for (const std::string& h : pol.homes) {
    for (const std::string& f : homeChain(h)) {
      if (matches(f)) return true;
    }
  }
  return false;
}

// A configured folder, resolved.
base::Result<std::string> RealDir(const std::string& p) {
  if (!p.starts_with('/')) return base::Error::New("not an absolute path");
  base::Result<std::string> r = RealPath(p);
  if (!r) return r.error();
  std::optional<struct stat> st = Stat(*r);
  if (!st || !S_ISDIR(st->st_mode)) return base::Error::New("not a folder");
  return r;
}

base::Error Entry(std::string_view kind, size_t n, const base::Error& cause) {
  return base::Errorf("paths: {} {}: {}", kind, n, cause);
}

// The relative path from folder `f` to `p` when `p` lies strictly below it.
std::optional<std::string_view> Below(std::string_view f, std::string_view p) {
  if (f == "/") {
    if (p.size() > 1 && p.starts_with('/')) return p.substr(1);
    return std::nullopt;
  }
  // The slash test keeps sibling names apart: for f = "/m", "/m/a.mp3" gives "a.mp3", while
  // "/mu/a.mp3" has 'u' at index 2 and gives nothing.
  if (p.size() > f.size() + 1 && p.starts_with(f) && p[f.size()] == '/') {
    return p.substr(f.size() + 1);
  }
  return std::nullopt;
}

// Opening without openat2: one segment at a time from a held folder handle,
// never following a link. Walking by path names instead (a check of each
// prefix, then one open of the whole path) would let a folder swapped for a
// link between the checks and the open lead the open outside.
base::Result<files::Fd> OpenWalk(const std::string& base, std::string_view rel) {
  files::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return ErrNotFound;
  std::string_view rest = rel;
  for (;;) {
    size_t cut = rest.find('/');
    std::string seg(rest.substr(0, cut));
    // Repeats part of SafeRel's rule for the resolved path: ".." would climb out of the held
    // folder, and c_str() would cut a name short at a NUL.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string::npos) {
      return ErrChanged;
    }
    const bool last = cut == std::string_view::npos;
    int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    // Without O_NONBLOCK, a FIFO put in the file's place would block the open until a writer came.
    flags |= last ? O_NONBLOCK : O_DIRECTORY;
    files::Fd next(::openat(dir.Get(), seg.c_str(), flags));
    if (!next) {
      if (errno == ELOOP) return ErrChanged;
      // A link where a folder should be fails O_DIRECTORY | O_NOFOLLOW with
      // ENOTDIR on some kernels; tell it apart from a plain missing folder.
      struct stat st {};
      if (::fstatat(dir.Get(), seg.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        return ErrChanged;
      }
      return ErrNotFound;
    }
    if (last) {
      // The name must still lead to the inode just opened; a rename in between shows up here as
      // ErrChanged.
      struct stat byHandle {
      }, byName{};
      if (::fstat(next.Get(), &byHandle) != 0 ||
          ::fstatat(dir.Get(), seg.c_str(), &byName, AT_SYMLINK_NOFOLLOW) != 0 ||
          !Same(byHandle, byName)) {
        return ErrChanged;
      }
      return next;
    }
    dir = std::move(next);
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

std::vector<std::string> homeChain(std::string_view home) {
  std::vector<std::string> out;
  if (home.empty() || !home.starts_with('/')) return out;
  // "/home//user/" becomes "/home/user", whose last slash at index 5 gives "/home"; there the
  // slash is at index 0, the parent is "/" and the loop ends.
  std::string cur = files::Clean(home);
  while (cur != "/") {
    out.push_back(cur);
    size_t slash = cur.rfind('/');
    std::string parent = slash == 0 ? "/" : cur.substr(0, slash);
    if (parent == cur) break;
    cur = std::move(parent);
  }
  return out;
}

base::Result<Guard> New(const std::vector<std::string>& musicRoots,
                        const std::vector<std::string>& allowOutside, const Options& opts) {
  if (musicRoots.empty()) return base::Error::New("paths: no music root");
  Policy pol = CurrentPolicy();
  Guard g;
  g.opts_ = opts;
  // Roots go first so that roots_ and allowed_ share their leading positions, and the first bad
  // folder ends the call without a guard.
  for (int pass = 0; pass < 2; ++pass) {
    const bool root = pass == 0;
    const std::vector<std::string>& list = root ? musicRoots : allowOutside;
    std::string_view kind = root ? "music root" : "allow_outside_symlinks entry";
    for (size_t i = 0; i < list.size(); ++i) {
      base::Result<std::string> d = RealDir(list[i]);
      if (!d) return Entry(kind, i + 1, d.error());
      if (Wide(*d, root, pol)) return Entry(kind, i + 1, ErrTooWide);
      if (root) g.roots_.push_back(*d);
      g.allowed_.push_back(std::move(*d));
    }
  }
  return g;
}

base::Result<void> CheckWide(const std::vector<std::string>& musicRoots,
                             const std::vector<std::string>& allowOutside) {
  Policy pol = CurrentPolicy();
  for (int pass = 0; pass < 2; ++pass) {
    const bool root = pass == 0;
    const std::vector<std::string>& list = root ? musicRoots : allowOutside;
    std::string_view kind = root ? "music root" : "allow_outside_symlinks entry";
    for (size_t i = 0; i < list.size(); ++i) {
      base::Result<std::string> d = RealDir(list[i]);
      // Skipped entries still count, so the number in an error is the position in the configured
      // list.
      if (!d) continue;
      if (Wide(*d, root, pol)) return Entry(kind, i + 1, ErrTooWide);
    }
  }
  return base::Ok();
}

bool Guard::SafeRel(std::string_view rel) const {
  if (rel.empty() || rel.size() > 4096 || !base::utf8::Valid(rel)) return false;
  for (char c : rel) {
    // Where char is signed, the bytes of a non-ASCII character are negative and would compare
    // below 0x20.
    auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  bool first = true;
  std::string_view rest = rel;
  while (true) {
    size_t cut = rest.find('/');
    std::string_view seg = rest.substr(0, cut);
    // A leading, doubled or trailing slash shows up as an empty segment: "a/" leaves an empty rest
    // after the first cut.
    if (seg.empty() || seg == "." || seg == ".." || seg.size() > 255) return false;
    if (first && seg.size() == 2 && seg[1] == ':') return false;
    first = false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

bool Guard::Inside(std::string_view abs) const {
  for (const std::string& f : allowed_) {
    if (abs == f || Below(f, abs)) return true;
  }
  return false;
}

base::Result<File> Guard::Resolve(std::string_view rel) const {
  if (!SafeRel(rel)) return ErrUnsafe;
  for (size_t i = 0; i < roots_.size(); ++i) {
    std::string joined = roots_[i];
    if (joined != "/") joined += '/';
    joined += rel;
    base::Result<std::string> real = RealPath(joined);
    // Any failure to resolve, not just a missing file, moves on to the next root.
    if (!real) continue;
    // From here on this root decides: an outside target or a folder ends the search even if a
    // later root holds a regular file of that name.
    if (!Inside(*real)) return ErrOutside;
    std::optional<struct stat> st = Stat(*real);
    if (!st || !S_ISREG(st->st_mode)) return ErrNotFound;
    return File{*real, static_cast<int>(i), static_cast<int64_t>(st->st_size),
                static_cast<int64_t>(st->st_mtim.tv_sec)};
  }
  return ErrNotFound;
}

base::Result<files::Fd> Guard::OpenBeneath(const std::string& base, std::string_view rel) const {
  files::Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return OpenWalk(base, rel);
  if (rel.find('\0') != std::string_view::npos) return ErrNotFound;
  base::Result<files::Fd> fd = files::OpenBeneath(
      dir, rel,
      {.flags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW, .noSymlinks = true, .openat2 = opts_.openat2});
  if (fd) return fd;
  const base::Error& e = fd.error();
  // The path passed in was already resolved, so meeting a link or an escape now means the tree
  // changed since.
  if (base::Is(e, files::ErrEscapes) || base::Is(e, files::ErrSymlink)) return ErrChanged;
  if (base::Is(e, files::ErrNotExist) || base::Is(e, files::ErrNotDir)) return ErrNotFound;
  // No openat2 here (an old kernel, a filter): the slower walk.
  return OpenWalk(base, rel);
}

base::Result<Opened> Guard::Open(std::string_view rel) const {
  SONAVEL_ASSIGN_OR_RETURN(File first, Resolve(rel));
  const std::string* base = nullptr;
  std::string_view below;
  for (const std::string& f : allowed_) {
    std::optional<std::string_view> r = Below(f, first.Abs);
    // With /m and /m/sub allowed, /m/sub/x.mp3 is opened as "x.mp3" beneath /m/sub. The strict
    // comparison keeps the first of equal entries.
    if (r && (!base || f.size() > base->size())) {
      base = &f;
      below = *r;
    }
  }
  if (!base) return ErrOutside;
  base::Result<files::Fd> fd = OpenBeneath(*base, below);
  if (!fd) return base::Is(fd.error(), ErrChanged) ? ErrChanged : ErrNotFound;
  struct stat byHandle {};
  if (::fstat(fd->Get(), &byHandle) != 0 || !S_ISREG(byHandle.st_mode)) return ErrNotFound;
  // The open handle keeps its inode from being freed and its number reused, so a match with this
  // second resolution identifies the same file.
  base::Result<File> second = Resolve(rel);
  if (!second) {
    if (base::Is(second.error(), ErrOutside) || base::Is(second.error(), ErrUnsafe)) {
      return second.error();
    }
    return ErrChanged;
  }
  std::optional<struct stat> now = Stat(second->Abs);
  if (!now || !Same(*now, byHandle)) return ErrChanged;
  // Size and time come from the handle, so they describe the file the caller will read, not a
  // later one of that name.
  File info{second->Abs, second->Root, static_cast<int64_t>(byHandle.st_size),
            static_cast<int64_t>(byHandle.st_mtim.tv_sec)};
  return Opened{std::move(*fd), std::move(info)};
}

}  // namespace sonavel::lanserver::paths
