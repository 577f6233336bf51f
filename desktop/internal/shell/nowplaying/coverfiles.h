// The cover file (the playing art written to the cache folder's "share"
// folder for the panel and for station shares), saving the track cover to
// a file the user picks, and sharing a station.
//
//   coverFiles files({.cacheDir = cacheFolder, .image = [&] { return np.Image(); }});
//   panel.CoverPath = [&] { return files.Path(); };      // UI thread, every frame
//   observers.coverFile = [&] { files.Observe(); };      // the update pass
//   saveTrackCover(dialogs, image.Data);                 // the panel's SaveCover
//   stationSharing share({.cacheDir = cacheFolder, .post = post, .copyText = copy,
//                         .notice = notice, .locale = locale});
//   share.ShareStation("Jazz FM", "https://sonavel.example/s/st_1", files.Path());
//
// Threads: Observe and Path run on the UI thread; the file writes run in
// "shell.coverFile" tasks, one at a time under their own lock, and never
// write a cover that is no longer wanted. ShareStation checks the files in
// "shell.shareStation" and touches the share sheet, the clipboard and the
// notice only through `post` (the UI thread). The state is shared with the
// tasks, so they may outlive the objects.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "artwork/chain.h"
#include "base/error.h"
#include "framework/clipboard/clipboard.h"
#include "framework/dialogs/dialogs.h"
#include "framework/notify/notify.h"
#include "ui/commands.h"

namespace sonavel::shell {

// The largest cover written or shared, in bytes.
inline constexpr size_t kMaxCoverBytes = 8'388'608;

using cacheFolderFunc = std::function<base::Result<std::filesystem::path>()>;
using stepStarter = std::function<void(std::function<void()>)>;

// Empty without data bytes; the hash and the length as "%s/%d" when the
// image has a hash; else 16 hexadecimal digits of the SHA-256 of the data.
std::string coverKey(const artwork::Image& img);
// ".png", ".jpg" or ".webp" by the bytes' signature; empty for anything else.
std::string coverExtension(std::span<const uint8_t> data);

struct coverFilesConfig {
  cacheFolderFunc cacheDir;               // empty or failing: no file
  std::function<artwork::Image()> image;  // the art now playing
  stepStarter bg;                         // empty: each step a "shell.coverFile" task
};

class coverFiles {
 public:
  explicit coverFiles(coverFilesConfig cfg);
  // Brings the wanted file in line with the current image; starts a write
  // when needed.
  void Observe();
  // Observe, then the file's path when it is the wanted image's; else "".
  std::string Path();

 private:
  struct state;
  const std::shared_ptr<state> s_;
};

// Lets the user save a PNG, JPEG or WebP cover through the save dialog
// ("cover-save" task, started by `start`: the dialogs' owner ends it before
// they go; empty: base::StartTask); returns at once; other bytes do nothing.
void saveTrackCover(std::shared_ptr<framework::dialogs::Dialogs> dialogs, std::string_view bytes,
                    const std::function<void(std::string, std::function<void()>)>& start = {});

// The link itself when it may be shared: 1 to 2048 bytes above the space
// and not DEL, https (any case), a host and no user information.
std::optional<std::string> shareURL(std::string_view link);
// The image path with its symbolic links resolved when it is a regular file
// of at most 8 MiB strictly inside the folder; else "".
std::string shareImage(const std::filesystem::path& folder, const std::string& path);

struct stationShare {
  std::string Name, Link, Text, Image;
};

struct stationSharingConfig {
  cacheFolderFunc cacheDir;                         // empty: shares go without an image
  std::function<void(std::function<void()>)> post;  // runs work on the UI thread
  std::function<uint64_t()> window;                 // the visible main window's handle, else 0
  // The platform share sheet; empty: none on this platform.
  std::function<base::Error(uint64_t window, const stationShare&)> shareSheet;
  std::function<base::Error(const std::string&)> copyText;  // the clipboard
  // Shows a notification with the identifier "sonavel.share".
  std::function<void(const std::string& title, const std::string& body)> notice;
  std::function<std::string()> locale;  // the check's language
};

class stationSharing final : public ui::stationSharer {
 public:
  explicit stationSharing(stationSharingConfig cfg);
  // Returns at once; an unacceptable link is ignored.
  void ShareStation(const std::string& name, const std::string& link,
                    const std::string& imagePath) override;

 private:
  const std::shared_ptr<const stationSharingConfig> cfg_;
};

// The platform's share sheet where there is none: this error, every time.
base::Error noShareSheet(uint64_t window, const stationShare& share);

// The notice hook over a desktop notifier: the notification "sonavel.share"
// with the title and body and no sound; nothing without a notifier.
std::function<void(const std::string&, const std::string&)> shareNoticeVia(
    std::shared_ptr<framework::notify::Notifier> n);
// The copy hook over the framework clipboard's plain text.
std::function<base::Error(const std::string&)> copyTextVia(
    std::shared_ptr<framework::clipboard::Clipboard> c);

}  // namespace sonavel::shell
