// Test helpers of the index tests: songs from a table, a music folder of
// tiny MP3 files, and the music-root guard with a count of what was opened.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "lanserver/index/index.h"
#include "lanserver/mpddb/mpddb.h"
#include "lanserver/paths/paths.h"
#include "lanserver/testmusic/build.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::lanserver::index::testlib {

// A song at `path` with tags given as name, value, name, value…
inline mpddb::Song Song(std::string path, std::vector<std::string> tags = {},
                        int64_t durationMs = 1000, std::string format = "") {
  mpddb::Song s;
  s.Path = path;
  size_t slash = path.rfind('/');
  s.Dir = slash == std::string::npos ? "" : path.substr(0, slash);
  s.Name = slash == std::string::npos ? path : path.substr(slash + 1);
  s.DurationMs = durationMs;
  s.Format = std::move(format);
  for (size_t i = 0; i + 1 < tags.size(); i += 2) s.Tags.push_back({tags[i], tags[i + 1]});
  return s;
}

// A Source over a fixed list of songs.
inline Source SongsSource(std::vector<mpddb::Song> songs) {
  return [songs = std::move(songs)](const mpddb::Callback& cb) {
    mpddb::Outcome o;
    for (const mpddb::Song& s : songs) {
      ++o.Stats.Songs;
      if (base::Error e = cb(s)) {
        o.Err = e;
        break;
      }
    }
    return o;
  };
}

// Twenty MPEG-1 Layer III frames (44.1 kHz, stereo): a file detection calls mp3.
inline std::string Mp3Bytes() {
  std::string s;
  for (int i = 0; i < 20; ++i) s += testmusic::build::Mp3Frame();
  return s;
}

// The guard's files, counting every Open by path.
class CountingFiles final : public Files {
 public:
  explicit CountingFiles(const paths::Guard& g) : g_(g) {}
  base::Result<paths::File> Resolve(std::string_view rel) const override { return g_.Resolve(rel); }
  base::Result<paths::Opened> Open(std::string_view rel) const override {
    std::scoped_lock l(mu_);
    ++opens_[std::string(rel)];
    return g_.Open(rel);
  }
  std::map<std::string, int> Opens() const {
    std::scoped_lock l(mu_);
    return opens_;
  }
  // Opens of files whose name is not a cover candidate.
  int AudioOpens() const {
    int n = 0;
    for (const auto& [rel, count] : Opens()) {
      std::string name = rel.substr(rel.rfind('/') + 1);
      std::string lower;
      for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool cover = lower.starts_with("cover.") || lower.starts_with("folder.") ||
                   lower.starts_with("front.");
      if (!cover) n += count;
    }
    return n;
  }
  void Reset() {
    std::scoped_lock l(mu_);
    opens_.clear();
  }

 private:
  const paths::Guard& g_;
  mutable std::mutex mu_;
  mutable std::map<std::string, int> opens_;
};

// A music folder and its guard.
struct Music {
  testing::TempDir dir;
  std::optional<paths::Guard> guard;
  Music() {
    dir.MakeDir("music");
    guard.emplace(*paths::New({(dir / "music").string()}, {}));
  }
  std::filesystem::path Root() const { return dir / "music"; }
  void Add(const std::string& rel, const std::string& bytes = Mp3Bytes()) const {
    dir.Write("music/" + rel, bytes);
  }
};

inline base::WallTime At(int64_t unixSeconds) {
  return base::WallTime(std::chrono::seconds(unixSeconds));
}

}  // namespace sonavel::lanserver::index::testlib
