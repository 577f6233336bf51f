// The plugin folder on disk and the proof that a code folder is intact.
#include "pluginstate/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>

#include "base/crypto/hash.h"
#include "base/files/files.h"
#include "pluginpkg/canonical.h"

namespace sonavel::pluginstate {

namespace files = base::files;

namespace {

// Package files are at most 16 MiB, a whole package at most 64 MiB.
constexpr size_t kMaxFileBytes = size_t{64} << 20;

// VerifyDir reports each of its failures through this, so a read error and a wrong hash test
// alike; the underlying cause is dropped and only the detail tells the stage.
base::Error mismatch(std::string_view detail) {
  return base::Errorf("{}: {}", ErrFilesMismatch, detail);
}

// One inventory entry as claimed by checksums.json; the size and hash are not measured here,
// VerifyDir compares them with the disk.
struct listed {
  std::string path;
  int64_t size = 0;
  std::string sha256;
};

// checksums.json read leniently: only "files" with its three members.
std::optional<std::vector<listed>> decodeInventory(std::string_view checksums) {
  auto v = pluginpkg::parseDoc(checksums);
  // Each step hands a null on to the next, so a document that does not parse, has no "files" or
  // holds something other than a list there ends at the single test below.
  const pluginruntime::Object* o = v ? v->Obj() : nullptr;
  const pluginruntime::Value* files = o ? o->Get("files") : nullptr;
  const pluginruntime::Array* list = files ? files->List() : nullptr;
  if (!list) return std::nullopt;
  std::vector<listed> out;
  for (const pluginruntime::Value& item : *list) {
    const pluginruntime::Object* f = item.Obj();
    const pluginruntime::Value* path = f ? f->Get("path") : nullptr;
    const pluginruntime::Value* size = f ? f->Get("size") : nullptr;
    const pluginruntime::Value* sha = f ? f->Get("sha256") : nullptr;
    // One malformed entry rejects the whole inventory; skipping it would leave a file unaccounted
    // for.
    if (!path || !path->String() || !size || !size->Num() || !sha || !sha->String()) {
      return std::nullopt;
    }
    listed l{*path->String(), 0, *sha->String()};
    const std::string& n = size->Num()->Text;
    auto [ptr, ec] = std::from_chars(n.data(), n.data() + n.size(), l.size);
    // from_chars stops at the first character it cannot use, so the pointer test refuses "1.5" and
    // "1e3", and ec catches numbers beyond int64_t. A negative size parses, but matches no file
    // later.
    if (ec != std::errc() || ptr != n.data() + n.size()) return std::nullopt;
    out.push_back(std::move(l));
  }
  return out;
}

}  // namespace

// ---- OSFS ----

base::Result<std::filesystem::path> OSFS::map(std::string_view path) const {
  std::string joined = root_.string();
  size_t start = 0;
  // With <= an empty path or a trailing slash gives one last empty segment, which is skipped. For
  // root "/p", "code//./x/" becomes "/p/code/x", and a leading slash is just another empty
  // segment, so "/x" becomes "/p/x".
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view seg = path.substr(start, slash - start);
    // Refused rather than resolved, even where the result would stay inside, as in "a/../b".
    if (seg == "..") return ErrPathEscapes;
    if (!seg.empty() && seg != ".") {
      if (joined.empty() || joined.back() != '/') joined += '/';
      joined += seg;
    }
    start = slash + 1;
  }
  return std::filesystem::path(joined);
}

base::Result<void> OSFS::MkdirAll(std::string_view path) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, map(path));
  return files::MkdirAll(p, 0700);
}

base::Result<std::vector<DirEntry>> OSFS::ReadDir(std::string_view path) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, map(path));
  DIR* d = ::opendir(p.c_str());
  if (!d) return files::SysError("opendir", p, errno);
  std::vector<DirEntry> out;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool dir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry itself is asked. AT_SYMLINK_NOFOLLOW
    // keeps a link to a folder from counting as a folder, which walkFiles would descend into.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(name), dir});
  }
  // Saved before closedir, which may overwrite errno.
  const int err = errno;
  ::closedir(d);
  if (err != 0) return files::SysError("readdir", p, err);
  // readdir promises no order; sorting makes listings, and the walks built on them, repeatable.
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.Name < b.Name; });
  return out;
}

base::Result<std::string> OSFS::ReadFile(std::string_view path) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, map(path));
  return files::ReadFile(p, kMaxFileBytes);
}

base::Result<void> OSFS::RemoveAll(std::string_view path) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, map(path));
  std::error_code ec;
  // The error_code overload reports failures through ec instead of throwing, and a missing path
  // leaves ec clear.
  std::filesystem::remove_all(p, ec);
  if (ec) return files::SysError("remove", p, ec.value());
  return base::Ok();
}

base::Result<void> OSFS::Rename(std::string_view from, std::string_view to) {
  SONAVEL_ASSIGN_OR_RETURN(auto f, map(from));
  SONAVEL_ASSIGN_OR_RETURN(auto t, map(to));
  // The system call fails if the target is a folder that is not empty. The new name is durable
  // only after SyncDir on the folders involved.
  if (::rename(f.c_str(), t.c_str()) != 0) return files::SysError("rename", f, errno);
  return base::Ok();
}

base::Result<void> OSFS::SyncDir(std::string_view path) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, map(path));
  return files::SyncDir(p);
}

base::Result<void> OSFS::WriteFile(std::string_view path, std::string_view data) {
  SONAVEL_ASSIGN_OR_RETURN(auto p, map(path));
  // O_NOFOLLOW: a link planted in the plugin folder must not redirect the
  // write elsewhere.
  files::Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return files::SysError("open", p, errno);
  // write may take fewer bytes than offered, so the loop drops what was taken and offers the rest;
  // EINTR means nothing was written and the same bytes are tried again.
  while (!data.empty()) {
    const ssize_t n = ::write(fd.Get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return files::SysError("write", p, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Covers the file's content; the name of a new file also needs SyncDir on its folder.
  if (::fsync(fd.Get()) != 0) return files::SysError("fsync", p, errno);
  return fd.Close();
}

// ---- names, digests, verification ----

std::string CodeDirOf(std::string_view digest) {
  std::string d(digest);
  std::replace(d.begin(), d.end(), ':', '-');
  return "code/" + d;
}

std::string StagingDirOf(std::string_view digest) {
  // 7 is the length of "sha256:"; a digest without that prefix is used whole.
  if (digest.starts_with("sha256:")) digest.remove_prefix(7);
  return "staging/" + std::string(digest);
}

base::Result<std::string> ContentDigest(std::string_view checksums) {
  auto d = pluginpkg::CanonicalDigest(checksums);
  if (!d) return base::Errorf("pluginstate: checksums.json: {}", d.error());
  return d;
}

bool validPath(std::string_view path) {
  if (path.empty() || path.size() > 160 || path.front() == '/') return false;
  for (char c : path) {
    // Bytes from 0x80 up are refused either way: where char is signed they are negative and fall
    // below 0x21, otherwise they exceed 0x7E.
    if (c < 0x21 || c > 0x7E || c == '\\') return false;
  }
  size_t start = 0;
  for (;;) {
    const size_t slash = path.find('/', start);
    // For the last segment slash is npos, and substr cuts the oversized length at the end of the
    // text.
    const std::string_view seg = path.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    // Tested after the segment check, so "a/" goes round once more and fails on its empty last
    // segment.
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

base::Result<std::vector<std::string>> walkFiles(FS& fs, std::string_view dir,
                                                 std::string_view prefix) {
  SONAVEL_ASSIGN_OR_RETURN(std::vector<DirEntry> entries, fs.ReadDir(dir));
  std::vector<std::string> out;
  for (const DirEntry& e : entries) {
    const std::string rel = prefix.empty() ? e.Name : std::string(prefix) + "/" + e.Name;
    if (e.IsDir) {
      // The folder path and the prefix grow together: below "code/x", the folder "img" is read as
      // "code/x/img" with prefix "img", giving "img/a.png". An empty folder leaves no trace in the
      // result.
      SONAVEL_ASSIGN_OR_RETURN(std::vector<std::string> below,
                               walkFiles(fs, std::string(dir) + "/" + e.Name, rel));
      out.insert(out.end(), below.begin(), below.end());
    } else {
      out.push_back(rel);
    }
  }
  return out;
}

base::Result<void> VerifyDir(FS& fs, std::string_view dir, std::string_view digest) {
  const std::string base(dir);
  auto checksums = fs.ReadFile(base + "/checksums.json");
  if (!checksums) return mismatch("checksums.json unreadable");
  auto got = ContentDigest(*checksums);
  // Comes before any entry is used: from here on the inventory is the one the digest names, and
  // the disk is measured against it.
  if (!got || *got != digest) return mismatch("inventory digest");
  std::optional<std::vector<listed>> inv = decodeInventory(*checksums);
  if (!inv) return mismatch("inventory format");
  std::set<std::string, std::less<>> expected = {"checksums.json", "signature.ed25519"};
  for (const listed& f : *inv) {
    // insert also fails for a path listed twice and for the two names already in the set.
    // validPath must pass before f.path is joined to the folder and read below.
    if (!validPath(f.path) || !expected.insert(f.path).second) return mismatch("inventory path");
  }
  auto found = walkFiles(fs, dir, "");
  if (!found) return mismatch("listing");
  // The walk yields each path once, so equal counts plus every found name being expected make the
  // two sets equal. A stray file in place of a missing one keeps the count and is caught by the
  // loop.
  if (found->size() != expected.size()) return mismatch("file set");
  for (const std::string& f : *found) {
    if (!expected.contains(f)) return mismatch("file set");
  }
  for (const listed& f : *inv) {
    auto data = fs.ReadFile(base + "/" + f.path);
    // The size is compared first because it is cheaper than hashing; a file that cannot be read is
    // reported as "file size" too.
    if (!data || static_cast<int64_t>(data->size()) != f.size) return mismatch("file size");
    if (base::crypto::Sha256Hex(*data) != f.sha256) return mismatch("file hash");
  }
  return base::Ok();
}

}  // namespace sonavel::pluginstate
