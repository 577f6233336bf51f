/*
 * Scans one directory into a list of MP3 tracks and gives access to them by random identifier.
 * OpenFolder fills three tables: `paths_` from identifier to file name, `tracks_` sorted by name,
 * and `index_` from identifier to position in that list. Open resolves an identifier through
 * `paths_` and opens the name relative to `root_`; ReadTags and Cover both go through readTags,
 * which opens, parses and closes the file. ReadTags stores its results under `mu_`, while
 * `closeMu_` separately covers the folder's descriptor. An opened File has its own descriptor and
 * position and needs nothing more from the Folder.
 */
#include "localmedia/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/crypto/random.h"
#include "base/encoding.h"
#include "base/utf8.h"

namespace sonavel::localmedia {

namespace files = base::files;

// "a.b.mp3" gives "a.b", while "dir.d/song" stays whole because its dot lies before the last
// slash. ".mp3" gives an empty text. The result is a view into `name` and must not outlive it.
std::string_view StripExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return name;
  }
  return name.substr(0, dot);
}

namespace {

std::string_view Extension(std::string_view name) {
  return name.substr(StripExtension(name).size());
}

bool IsMP3Name(std::string_view name) {
  std::string_view ext = Extension(name);
  if (ext.size() != 4) return false;
  std::string lower(ext);
  // Only A to Z are folded, by hand, so the outcome does not depend on the locale.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  return lower == ".mp3";
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// The names of the entries of the folder `dir`, with what readdir knows of
// their type. Errors: PathError.
struct Entry {
  std::string name;
  unsigned char type;
};
base::Result<std::vector<Entry>> List(const files::Fd& dir, const std::filesystem::path& path) {
  // closedir also closes the descriptor handed to fdopendir, so the stream gets a duplicate and
  // `dir` stays open for later openat calls. The duplicate shares its read position with `dir`,
  // hence the rewind before the loop.
  int fd = ::fcntl(dir.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return files::SysError("open", path, errno);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return files::SysError("open", path, e);
  }
  ::rewinddir(d);
  std::vector<Entry> out;
  for (;;) {
    // readdir returns null both at the end and on an error; only errno tells the two apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* ent = ::readdir(d);
    if (!ent) break;
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    out.push_back({std::string(n), ent->d_type});
  }
  // Saved first because closedir may change errno.
  int e = errno;
  ::closedir(d);
  if (e != 0) return files::SysError("readdir", path, e);
  return out;
}

base::Result<std::string> NewID() {
  uint8_t b[16];
  SONAVEL_RETURN_IF_ERROR(base::crypto::RandomFill(b));
  return base::HexEncode(std::span<const uint8_t>(b, 16));
}

}  // namespace

std::string Track::Display() const {
  // Trimming comes before the tests for empty, so a title of nothing but blanks counts as missing.
  std::string_view title = TrimSpace(Title), artist = TrimSpace(Artist);
  if (!title.empty()) {
    if (artist.empty()) return std::string(title);
    return std::string(artist) + " \u2014 " + std::string(title);
  }
  // A name from a system of another encoding is shown, and handed to the
  // tray and the media keys' bus, which take only UTF-8, with U+FFFD for
  // what is not UTF-8; the file is still opened by its own name.
  return base::utf8::ToValid(StripExtension(Name));
}

// ---- File ----

base::io::ReadResult File::Read(std::span<std::byte> buf) {
  if (closed_.load()) return {0, base::io::ErrClosedPipe};
  // A pread of zero bytes returns 0, which the loop below would report as the end of the file.
  if (buf.empty()) return {0, {}};
  for (;;) {
    // The offset comes from `pos_`, and the descriptor's own position is left alone. An
    // interrupted call is repeated; a short read is handed back as it is.
    ssize_t n = ::pread(fd_.Get(), buf.data(), buf.size(), pos_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, files::SysError("read", "", errno)};
    if (n == 0) return {0, base::io::EOFError()};
    pos_ += n;
    return {static_cast<size_t>(n), {}};
  }
}

base::Result<int64_t> File::Seek(int64_t offset, base::io::Whence whence) {
  if (closed_.load()) return base::io::ErrClosedPipe;
  // kEnd counts from the size taken at opening: with size 10, an offset of -3 gives 7. A negative
  // result is refused and leaves `pos_` unchanged; a position past the end is accepted.
  int64_t base = whence == base::io::Whence::kStart     ? 0
                 : whence == base::io::Whence::kCurrent ? pos_
                                                        : size_;
  if (base + offset < 0) return base::Error::New("localmedia: negative position");
  pos_ = base + offset;
  return pos_;
}

base::Error File::Close() {
  // The exchange lets one caller through to close the descriptor; later calls return success
  // without touching it.
  if (closed_.exchange(true)) return {};
  base::Result<void> r = fd_.Close();
  return r ? base::Error() : r.error();
}

base::io::ReadResult File::ReadAt(std::span<std::byte> buf, int64_t off) const {
  if (closed_.load()) return {0, base::io::ErrClosedPipe};
  return FileReaderAt(fd_.Get()).ReadAt(buf, off);
}

// ---- Folder ----

base::Result<std::shared_ptr<Folder>> OpenFolder(const std::filesystem::path& path) {
  std::shared_ptr<Folder> f(new Folder());
  SONAVEL_ASSIGN_OR_RETURN(f->root_, files::OpenDir(path));
  SONAVEL_ASSIGN_OR_RETURN(std::vector<Entry> entries, List(f->root_, path));
  for (const Entry& e : entries) {
    // The type from readdir is only a shortcut. Some file systems report DT_UNKNOWN, so the
    // fstatat below makes the decision.
    if (e.type == DT_LNK) continue;
    if (!IsMP3Name(e.name)) continue;
    struct stat st;
    if (::fstatat(f->root_.Get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return files::SysError("stat", path / e.name, errno);
    }
    if (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode)) continue;
    // Tested just before a track is added, so 10000 tracks pass and the next regular MP3 file
    // fails the whole scan. Skipped entries do not count.
    if (f->tracks_.size() >= kMaxTracks) return ErrTooManyTracks;
    SONAVEL_ASSIGN_OR_RETURN(std::string id, NewID());
    f->paths_[id] = e.name;
    f->tracks_.push_back(Track{.ID = id, .Name = e.name});
  }
  std::sort(f->tracks_.begin(), f->tracks_.end(),
            [](const Track& a, const Track& b) { return a.Name < b.Name; });
  // Built after the sort, which moves the tracks. ReadTags finds its track through these
  // positions, so `tracks_` must not be reordered later.
  for (size_t i = 0; i < f->tracks_.size(); ++i) f->index_[f->tracks_[i].ID] = i;
  return f;
}

Folder::~Folder() = default;

std::vector<Track> Folder::Tracks() const {
  std::scoped_lock lock(mu_);
  return tracks_;
}

base::Result<std::shared_ptr<File>> Folder::Open(std::string_view id) const {
  auto it = paths_.find(std::string(id));
  if (it == paths_.end()) return ErrUnknownTrack;
  const std::string& name = it->second;
  // Names come from readdir and hold no "/"; refuse anything else anyway.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return ErrUnknownTrack;
  int fd;
  {
    // Held across openat so that Close cannot release the descriptor in between, when its number
    // might already denote another file.
    std::scoped_lock lock(closeMu_);
    if (closed_) return files::SysError("open", name, EBADF);
    fd = ::openat(root_.Get(), name.c_str(),
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  }
  if (fd < 0) return files::SysError("open", name, errno);
  files::Fd file(fd);
  struct stat st;
  // Asks the opened descriptor rather than the name, so the answer holds for the very file that
  // will be read, even if the name is replaced meanwhile.
  if (::fstat(file.Get(), &st) != 0) return files::SysError("stat", name, errno);
  if (!S_ISREG(st.st_mode)) return ErrNotRegular;
  // O_NONBLOCK was needed only for the open itself and is cleared again for the reads. A failure
  // here does not fail the open.
  int fl = ::fcntl(file.Get(), F_GETFL);
  if (fl >= 0) ::fcntl(file.Get(), F_SETFL, fl & ~O_NONBLOCK);
  return std::make_shared<File>(std::move(file), static_cast<int64_t>(st.st_size));
}

std::vector<std::string> Folder::PendingIDs() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> ids;
  for (const Track& t : tracks_) {
    if (!read_.contains(t.ID)) ids.push_back(t.ID);
  }
  return ids;
}

void Folder::ReadTags(const base::Context& ctx, const std::function<void()>& batch) {
  int count = 0;
  // The loop runs over a copy of the pending identifiers, so `mu_` is free while files are read.
  for (const std::string& id : PendingIDs()) {
    if (ctx.Done()) break;
    base::Result<Tags> t = readTags(id, false);
    {
      std::scoped_lock lock(mu_);
      auto it = index_.find(id);
      if (it != index_.end()) {
        read_[id] = true;
        if (t) {
          Track& tr = tracks_[it->second];
          tr.Title = t->Title;
          tr.Artist = t->Artist;
          tr.Album = t->Album;
          tr.Genre = t->Genre;
          tr.HasCover = t->HasCover;
        }
      }
    }
    // Tracks whose tags could not be read count too. 60 tracks give calls after 25, 50 and 60;
    // exactly 50 give two, because the counter is then back at 0.
    if (++count == 25) {
      if (batch) batch();
      count = 0;
    }
  }
  if (count > 0 && batch) batch();
}

base::Result<Tags> Folder::readTags(std::string_view id, bool withCover) const {
  {
    std::scoped_lock lock(mu_);
    if (!index_.contains(std::string(id))) return ErrUnknownTrack;
  }
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<File> f, Open(id));
  base::Result<Tags> t = Read(*f, f->Size(), withCover);
  base::Ignore(f->Close());
  return t;
}

base::Result<Cover> Folder::Cover(std::string_view id) const {
  base::Result<Tags> t = readTags(id, true);
  if (!t) {
    // A file with no tag at all is reported like one without a picture; other errors pass through
    // unchanged.
    if (base::Is(t.error(), ErrNoTag)) return ErrNoCover;
    return t.error();
  }
  if (t->Cover.empty()) return ErrNoCover;
  // Qualified because inside Folder the plain name Cover denotes this method, not the struct.
  return localmedia::Cover{std::move(t->Cover), std::move(t->MIME)};
}

base::Error Folder::Close() {
  std::scoped_lock lock(closeMu_);
  if (!closed_) {
    closed_ = true;
    root_.Reset();
  }
  return {};
}

}  // namespace sonavel::localmedia
