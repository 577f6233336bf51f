// Covers of local music files: a small cache of embedded covers for the
// now-playing side, and the 56-pixel thumbnails of the local files list.
//
//   coverCache cache(reader);                       // 8 covers, 16 MiB at most
//   auto c = cache.Cover(trackID);                  // bytes and MIME type
//   localThumbs thumbs(reader, [&] { shell.Changed(); });
//   std::optional<std::string> png = thumbs.LocalCover(ctl, index);   // every frame per row
//   auto png = thumbnail(bytes, 56);                // box filter, exact pixels
//
// Track identifiers are valid only while one folder scan is current, so
// covers and thumbnails are keyed by identifiers of that scan.
//
// Thumbnails: the first frame that shows a row asks for it and gets none;
// a task "localmusic.thumb" reads the cover straight from the reader (not
// through the cache) and makes the thumbnail; the refresh after it shows
// it. A failure is remembered per track and never tried again. At most two
// thumbnail tasks run at a time (a folder of large covers would otherwise
// decode gigabytes at once while the list scrolls); later requests wait,
// newest first, still marked busy, and a cover is read only once its slot
// is free. Ready thumbnails are kept up to 512; the 513th empties the store.
//
// Threads: Cover from any task (the mutex is never held while the reader
// runs; the first of two concurrent readers fills the cache); LocalCover
// on the UI thread, its work on its own tasks.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "plugins/localmusic/controller.h"

namespace sonavel::shell {

inline const base::ErrorId ErrNoThumbnail{"shell: cover cannot become a thumbnail"};

inline constexpr size_t kCoverCacheMax = 8;
inline constexpr size_t kCoverCacheBytes = 16 * 1024 * 1024;
inline constexpr size_t kThumbMaxBytes = 8 * 1024 * 1024;
inline constexpr int64_t kThumbMaxPixels = 24'000'000;
inline constexpr int kThumbSize = 56;
inline constexpr size_t kThumbsKept = 512;
inline constexpr int kThumbSlots = 2;

struct localCover {
  std::string data;
  std::string mime;
};

// Reads a track's embedded cover (the local music host's Cover).
using coverReader = std::function<base::Result<localCover>(std::string_view trackID)>;

class coverCache {
 public:
  explicit coverCache(coverReader reader) : reader_(std::move(reader)) {}
  // A cached entry, else the reader's answer; data over 16 MiB and errors
  // are returned without caching. A hit does not change the entry's place:
  // the oldest inserted entry is the first to go.
  base::Result<localCover> Cover(std::string_view trackID);
  // Identifiers held, oldest first (tests).
  std::vector<std::string> held();

 private:
  const coverReader reader_;
  std::mutex mu_;
  std::deque<std::string> order_;                      // guarded by mu_
  std::unordered_map<std::string, localCover> items_;  // guarded by mu_
  size_t bytes_ = 0;                                   // guarded by mu_
};

// The PNG of the cover scaled by a box filter so that its longer side is at
// most `size` (at least 1 pixel each way); smaller covers keep their size.
// Data over 8 MiB or empty, a header over 24,000,000 pixels or without size,
// or any decoding failure gives ErrNoThumbnail.
base::Result<std::string> thumbnail(std::string_view data, int size);

class localThumbs {
 public:
  using Controller = plugins::localmusic::Controller;
  // `notify` runs after a thumbnail is ready (Shell::Changed). `start` starts
  // a named task (empty: diag::StartTask).
  localThumbs(coverReader reader, std::function<void()> notify,
              std::function<void(std::string_view, std::function<void()>)> start = {});

  // The thumbnail of the row's track; none while it is made, for a track
  // without a cover, for a failed one, or without controller or reader.
  std::optional<std::string> LocalCover(Controller* ctl, int index);

  // Counters for tests and benchmarks.
  size_t made() const;
  size_t readyCount() const;

 private:
  struct state;
  static void pump(const std::shared_ptr<state>& st);
  const coverReader reader_;
  const std::shared_ptr<state> st_;  // shared with the running tasks
};

}  // namespace sonavel::shell
