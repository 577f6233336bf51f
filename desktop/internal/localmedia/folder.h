// A local music folder: the MP3 files of one folder as `Track` records with
// unguessable identifiers, their tags read in the background, files opened
// for playback only through the folder's own handle, covers on demand.
//
//   SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<localmedia::Folder> f,
//                            localmedia::OpenFolder("/home/me/Music"));
//   f->ReadTags(ctx, [&] { Show(f->Tracks()); });           // every 25 tracks, and at the end
//   SONAVEL_ASSIGN_OR_RETURN(auto file, f->Open(track.ID));  // for the local file pipeline
//   SONAVEL_ASSIGN_OR_RETURN(localmedia::Cover c, f->Cover(track.ID));
//
// Only the folder itself is scanned (no subfolders), at most 10000 files
// whose name ends in ".mp3" in any letter case; symbolic links are skipped,
// as is anything that is not a regular file. Identifiers are 32 lower-case
// hex digits of 16 random bytes, new at every scan: they are the only handle
// by which a track is opened.
//
// Confinement: every name comes from the scan and is a single path part; it
// is opened relative to the folder's descriptor with O_NOFOLLOW, so a file
// that was replaced by a symbolic link after the scan is refused (ELOOP), and
// a name can never lead outside the folder. Opening never blocks on a FIFO
// that took a file's place, and refuses it as not a regular file.
//
// Thread safety: every method may be called from any thread. `mu_` guards
// the track list, the index and the read marks; it is never held while a
// file is read or while the ReadTags callback runs. The name table is fixed
// after the scan. Close may race with opens: an open after Close fails.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/files/files.h"
#include "base/io/io.h"
#include "localmedia/id3.h"

namespace sonavel::localmedia {

inline const base::ErrorId ErrTooManyTracks{"localmedia: too many tracks"};
inline const base::ErrorId ErrUnknownTrack{"localmedia: unknown track"};
inline const base::ErrorId ErrNotRegular{"localmedia: not a regular file"};
inline const base::ErrorId ErrNoCover{"localmedia: no embedded cover"};

inline constexpr size_t kMaxTracks = 10000;

// One file of the folder.
struct Track {
  std::string ID;    // 32 lower-case hex digits, new at every scan
  std::string Name;  // the file name inside the folder
  std::string Title, Artist, Album;
  std::string Genre;  // a name, never a number
  bool HasCover = false;

  // "Artist — Title", or the title alone, or the file name without its
  // extension (also when only the artist is known).
  std::string Display() const;
  friend bool operator==(const Track&, const Track&) = default;
};

// The text of `name` before its extension (from the last "." after the last
// "/"); a name without such a dot stays whole.
std::string_view StripExtension(std::string_view name);

// An opened file of the folder: reads, seeks, random access and its size.
// One reader at a time; ReadAt may run beside it. Close is idempotent.
class File final : public base::io::ReadSeekCloser, public ReaderAt {
 public:
  explicit File(base::files::Fd fd, int64_t size) : fd_(std::move(fd)), size_(size) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override;
  base::Result<int64_t> Seek(int64_t offset, base::io::Whence whence) override;
  base::Error Close() override;
  base::io::ReadResult ReadAt(std::span<std::byte> buf, int64_t off) const override;
  int64_t Size() const { return size_; }

 private:
  base::files::Fd fd_;
  const int64_t size_;
  int64_t pos_ = 0;
  std::atomic<bool> closed_{false};
};

struct Cover {
  std::string Bytes;
  std::string MIME;
};

class Folder {
 public:
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A copy of the track list, ordered by file name byte by byte.
  std::vector<Track> Tracks() const;

  // Opens a track's file read-only through the folder's handle.
  // Errors: ErrUnknownTrack, ErrNotRegular (the name now denotes a folder,
  // a FIFO…), the file system's PathError (gone: ErrNotExist; replaced by a
  // symbolic link: ELOOP), an error after Close.
  base::Result<std::shared_ptr<File>> Open(std::string_view id) const;

  // Reads the tags of every track not read yet, in list order, until the
  // context ends. `batch` (may be empty) runs after every 25 tracks and once
  // more at the end (also after a cancellation) when tracks were handled
  // since its last call; no lock is held while it runs. A track whose tags
  // cannot be read keeps empty tags and is not tried again.
  void ReadTags(const base::Context& ctx, const std::function<void()>& batch);

  // The tags of one track read now (the folder's list is not changed).
  // Errors: as Open, and ErrNoTag.
  base::Result<Tags> readTags(std::string_view id, bool withCover) const;

  // The embedded picture, read whole. Errors: ErrNoCover (no tag, no
  // picture, or a picture of an unknown image type), as readTags otherwise.
  base::Result<localmedia::Cover> Cover(std::string_view id) const;

  // Closes the folder's handle; files already opened stay usable. Later
  // opens fail. Always succeeds.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<Folder>> OpenFolder(const std::filesystem::path& path);
  Folder() = default;

  std::vector<std::string> PendingIDs() const;

  base::files::Fd root_;        // immutable after the scan; closed by Close
  mutable std::mutex closeMu_;  // guards root_ against Close during an openat
  bool closed_ = false;         // guarded by closeMu_
  std::unordered_map<std::string, std::string> paths_;  // ID → name; immutable

  mutable std::mutex mu_;
  std::vector<Track> tracks_;                      // guarded by mu_
  std::unordered_map<std::string, size_t> index_;  // guarded by mu_
  std::unordered_map<std::string, bool> read_;     // guarded by mu_
};

// Scans `path` (one level). Errors: the folder's and its entries' PathError,
// ErrTooManyTracks (more than 10000 MP3 files), the random source's error.
// On every error nothing stays open.
base::Result<std::shared_ptr<Folder>> OpenFolder(const std::filesystem::path& path);

}  // namespace sonavel::localmedia
