/*
 * Keeps the current artwork as a file for sharing, saves a cover where the user chooses, and
 * shares a station's link. The cover path runs from Path() through Observe(), which notes the
 * wanted image and hands the writing to a background step; the path is given out only once that
 * image is on disk. Sharing checks the link first, looks at the image file in a task, then posts
 * back to show the share sheet, with the clipboard as fallback.
 */
#include "shell/nowplaying/coverfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cctype>
#include <system_error>
#include <utility>

#include "artwork/fetcher.h"
#include "base/crypto/hash.h"
#include "base/task.h"
#include "base/unicode/props.h"
#include "base/url/url.h"
#include "shell/core/fault.h"
#include "ui/texts.h"

namespace sonavel::shell {

namespace fs = std::filesystem;

namespace {

std::string hexOf(std::span<const uint8_t> d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(d.size() * 2);
  for (uint8_t b : d) {
    // High half first: the byte 0x3f gives "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Only the first two letters count, in either case, so "ru", "RU" and "ru-RU" all match; a locale
// shorter than two letters does not.
bool russian(std::string_view locale) {
  return locale.size() >= 2 && std::tolower(static_cast<unsigned char>(locale[0])) == 'r' &&
         std::tolower(static_cast<unsigned char>(locale[1])) == 'u';
}

// Writes the bytes to a fresh ".cover-" file in `dir` and renames it to
// `final`; false (and no temporary file left) when that fails. A failure to
// make the temporary file is a fault; the later steps fail quietly.
bool writeCover(const fs::path& dir, const fs::path& final, std::string_view bytes) {
  std::string tmpl = (dir / ".cover-XXXXXX").string();
  // mkostemp overwrites the Xs in tmpl with the name it chose, which is why the rename and unlink
  // below can use tmpl.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    fault("share", "internal",
          base::Error::New(std::error_code(errno, std::generic_category()).message()));
    return false;
  }
  bool ok = true;
  size_t done = 0;
  while (ok && done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    // A signal may interrupt the write before any byte is taken; the same piece is then tried
    // again. A short write only moves done forward.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += size_t(n);
  }
  // The file is closed even after a failed write, and an error reported only at closing also
  // counts as failure.
  if (::close(fd) != 0) ok = false;
  // Both names are in one folder, so the rename swaps the file in one step and a reader never sees
  // a half-written cover.
  if (ok && ::rename(tmpl.c_str(), final.c_str()) != 0) ok = false;
  if (!ok) ::unlink(tmpl.c_str());
  return ok;
}

}  // namespace

// An empty key means no image. A known hash is joined with the size, as in "abc/1200"; otherwise
// the first 8 bytes of the SHA-256 give 16 hex digits.
std::string coverKey(const artwork::Image& img) {
  if (img.Data.empty()) return "";
  if (!img.Hash.empty()) return fmt::format("{}/{}", img.Hash, img.Data.size());
  auto d = base::crypto::Sha256(img.Data.Span());
  return hexOf(std::span<const uint8_t>(d.data(), 8));
}

// Judged by the bytes and not by a name or declared type. An empty answer also serves the callers
// as the sign for an image they do not accept.
std::string coverExtension(std::span<const uint8_t> data) {
  switch (artwork::Sniff(data)) {
    case artwork::ImageType::Png:
      return ".png";
    case artwork::ImageType::Jpeg:
      return ".jpg";
    case artwork::ImageType::Webp:
      return ".webp";
    default:
      return "";
  }
}

// Shared between the coverFiles object and its background writes, so a write still running when
// the object goes away has valid state. Where both locks are needed, io is taken before mu.
struct coverFiles::state {
  coverFilesConfig cfg;
  std::mutex io;  // one file write at a time
  std::mutex mu;
  std::string want, have, path;  // guarded by mu
  // The last hashed image bytes and their key: the art stays the same for
  // many frames, and the buffers are immutable and kept alive here.
  artwork::Bytes keyed;  // UI thread
  std::string keyedKey;  // UI thread

  std::string keyOf(const artwork::Image& img) {
    if (img.Data.empty() || !img.Hash.empty()) return coverKey(img);
    // Same address and size mean the same image, because keyed holds on to the buffer and its
    // memory cannot be reused for another. This spares a hash on each call.
    if (keyed.View().data() != img.Data.View().data() || keyed.size() != img.Data.size()) {
      keyed = img.Data;
      keyedKey = coverKey(img);
    }
    return keyedKey;
  }

  bool current(const std::string& key) {
    std::lock_guard lock(mu);
    return want == key;
  }

  void write(const std::string& key, const artwork::Bytes& bytes) {
    std::lock_guard ioLock(io);
    // The wanted image may have changed while this write waited for io; an outdated one stops here
    // without touching the disk.
    if (!current(key)) return;
    if (!cfg.cacheDir) return;
    auto cache = cfg.cacheDir();
    if (!cache || cache->empty()) return;
    const fs::path dir = *cache / "share";
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Creating the folder leaves an existing one's mode alone, so the mode is set each time.
    if (!ec && ::chmod(dir.c_str(), 0700) != 0)
      ec = std::error_code(errno, std::generic_category());
    if (ec) {
      fault("share", "internal", base::Error::New(ec.message()));
      return;
    }
    auto digest = base::crypto::Sha256(bytes.Span());
    // Named by content: 16 digest bytes give 32 hex digits plus the extension, so a different
    // image gets a different path.
    const fs::path final =
        dir / (hexOf(std::span<const uint8_t>(digest.data(), 16)) + coverExtension(bytes.Span()));
    if (!writeCover(dir, final, bytes.View())) return;
    ::chmod(final.c_str(), 0600);
    // Leaves just the new cover in the folder, clearing older ones and stray temporary files.
    // Holding io keeps this from removing the temporary file of another write of this object.
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path() != final) fs::remove_all(e.path(), ec);
    }
    std::lock_guard lock(mu);
    // Checked again because the image may have changed during the write; the path is published
    // only for the one still wanted.
    if (want == key) {
      have = key;
      path = final.string();
    }
  }
};

coverFiles::coverFiles(coverFilesConfig cfg) : s_(std::make_shared<state>()) {
  s_->cfg = std::move(cfg);
  // Without a runner from the caller, each write becomes its own task.
  if (!s_->cfg.bg)
    s_->cfg.bg = [](std::function<void()> step) {
      base::StartTask("shell.coverFile", std::move(step));
    };
}

void coverFiles::Observe() {
  artwork::Image img = s_->cfg.image ? s_->cfg.image() : artwork::Image{};
  std::string key = s_->keyOf(img);
  {
    std::lock_guard lock(s_->mu);
    // Called repeatedly with the same art, this starts a single write; no art while none is wanted
    // ends here too.
    if (key == s_->want) return;
    s_->want = key;
    if (key.empty() || img.Data.size() > kMaxCoverBytes ||
        coverExtension(img.Data.Span()).empty()) {
      // An empty, oversized or unknown image leaves nothing wanted, which also stops a write still
      // waiting for the previous one.
      s_->want.clear();
      return;
    }
  }
  // Runs after mu is released: write() takes mu itself, so a runner that executes the step at once
  // would otherwise deadlock.
  s_->cfg.bg([s = s_, key, data = img.Data] { s->write(key, data); });
}

// Empty until the wanted image has been written, so a caller must ask again later; it does not
// wait for the disk.
std::string coverFiles::Path() {
  Observe();
  std::lock_guard lock(s_->mu);
  if (!s_->want.empty() && s_->want == s_->have) return s_->path;
  return "";
}

void saveTrackCover(std::shared_ptr<framework::dialogs::Dialogs> dialogs, std::string_view bytes,
                    const std::function<void(std::string, std::function<void()>)>& start) {
  // The job runs later, when the caller's bytes may be gone, so it takes a copy.
  std::string data(bytes);
  std::string ext = coverExtension(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (ext.empty() || !dialogs) return;
  std::function<void()> job = [dialogs, data = std::move(data), ext] {
    framework::dialogs::SaveOptions o;
    o.suggestedName = "cover" + ext;
    // The filter wants the extension without its dot: ".png" becomes "png".
    o.filters = {{.name = "Image", .extensions = {ext.substr(1)}}};
    auto chosen = dialogs->SaveFile(o);
    // A failed dialog and an empty choice both end quietly, with no file touched.
    if (!chosen || chosen->empty()) return;
    int fd = ::open(chosen->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    base::Error err;
    if (fd < 0) {
      err = base::Error::New(std::error_code(errno, std::generic_category()).message());
    } else {
      // An existing file the user chose to replace keeps no wider mode.
      if (::fchmod(fd, 0600) != 0) err = base::Error::New("cannot set the file mode");
      size_t done = 0;
      while (!err && done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
          err = base::Error::New(std::error_code(errno, std::generic_category()).message());
        else
          done += size_t(n);
      }
      // The close stands first in the condition so that it happens even after an earlier error,
      // and that earlier error is the one reported.
      if (::close(fd) != 0 && !err) err = base::Error::New("close failed");
    }
    if (err) fault("cover-save", "internal", err);
  };
  if (start) {
    start("cover-save", std::move(job));
  } else {
    base::StartTask("cover-save", std::move(job));
  }
}

// Accepts only an https link with a host and no user part, at most 2048 bytes long, and returns it
// exactly as given.
std::optional<std::string> shareURL(std::string_view link) {
  if (link.empty() || link.size() > 2048) return std::nullopt;
  for (char c : link) {
    // The cast keeps bytes from 0x80 up from counting as negative, which the test for control
    // characters and spaces would refuse.
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  auto u = base::url::Parse(link);
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->user) return std::nullopt;
  return std::string(link);
}

// Gives the resolved path of a regular file inside the folder and within the size limit, or an
// empty string.
std::string shareImage(const fs::path& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return "";
  fs::path p(path);
  if (!p.is_absolute()) return "";
  std::error_code ec;
  // Both sides are resolved through symbolic links before comparing, so a link inside the folder
  // that leads outside is judged by its target. A missing file fails here too.
  fs::path rf = fs::canonical(folder, ec);
  if (ec) return "";
  fs::path rp = fs::canonical(p, ec);
  if (ec) return "";
  fs::path rel = rp.lexically_relative(rf);
  const std::string r = rel.string();
  // For the folder /c, /c/share/a.png gives "share/a.png" and passes, while /d/a.png gives
  // "../d/a.png" and is refused. The slash in the test lets a file named "..a.png" through.
  if (rel.empty() || r == "." || r == ".." || r.starts_with("../") || rel.is_absolute()) return "";
  if (!fs::is_regular_file(rp, ec) || ec) return "";
  auto size = fs::file_size(rp, ec);
  if (ec || size > kMaxCoverBytes) return "";
  return rp.string();
}

// Its error is what sends showStationShare on to the clipboard when no share sheet is configured.
base::Error noShareSheet(uint64_t, const stationShare&) {
  return base::Error::New("platform: not supported on this OS");
}

std::function<void(const std::string&, const std::string&)> shareNoticeVia(
    std::shared_ptr<framework::notify::Notifier> n) {
  return [n](const std::string& title, const std::string& body) {
    if (!n) return;
    // Nobody serving notifications is no fault: the copy already happened.
    (void)n->Show({.id = "sonavel.share", .title = title, .body = body, .silent = true}, {});
  };
}

// An empty Error means the text was copied; a null clipboard is reported as an error when the
// function is called.
std::function<base::Error(const std::string&)> copyTextVia(
    std::shared_ptr<framework::clipboard::Clipboard> c) {
  return [c](const std::string& text) -> base::Error {
    if (!c) return base::Error::New("shell: no clipboard");
    auto r = c->WriteText(text);
    return r ? base::Error() : r.error();
  };
}

stationSharing::stationSharing(stationSharingConfig cfg)
    : cfg_(std::make_shared<const stationSharingConfig>(std::move(cfg))) {}

namespace {

void showStationShare(const stationSharingConfig& cfg, const stationShare& sh) {
  uint64_t window = cfg.window ? cfg.window() : 0;
  base::Error sheet = cfg.shareSheet ? cfg.shareSheet(window, sh) : noShareSheet(window, sh);
  // No error from the sheet ends the matter; the clipboard is used only when the sheet could not
  // be shown.
  if (!sheet) return;
  base::Error copied = cfg.copyText ? cfg.copyText(sh.Text) : base::Error::New("no clipboard");
  // A failed copy shows no notice, since the notice would claim that the link was copied.
  if (copied) {
    fault("share", "internal", {});
    return;
  }
  const std::string locale = cfg.locale ? cfg.locale() : "";
  const char* ruTitle = "Ссылка на станцию скопирована";
  if (cfg.notice)
    cfg.notice(russian(locale) ? ruTitle : ui::Translate(locale, "Station link copied", ruTitle),
               sh.Name);
}

}  // namespace

// A refused link ends the call silently. The task and the posted step share the configuration, so
// both may outlive this object.
void stationSharing::ShareStation(const std::string& name, const std::string& link,
                                  const std::string& imagePath) {
  auto ok = shareURL(link);
  if (!ok) return;
  std::string n(base::unicode::TrimWhiteSpace(name));
  // With a name the text is two lines, the name and then the link; a name of nothing but white
  // space leaves the link alone.
  std::string text = n.empty() ? *ok : n + "\n" + *ok;
  base::StartTask("shell.shareStation",
                  [cfg = cfg_, sh = stationShare{n, *ok, text, ""}, imagePath]() mutable {
                    // The file checks happen in the task, off the caller's thread. An image that
                    // fails them leaves Image empty and the link is still shared.
                    if (!imagePath.empty() && cfg->cacheDir) {
                      if (auto dir = cfg->cacheDir(); dir && !dir->empty())
                        sh.Image = shareImage(*dir, imagePath);
                    }
                    // Showing the share goes through post alone; without one, nothing is shown.
                    if (cfg->post) cfg->post([cfg, sh] { showStationShare(*cfg, sh); });
                  });
}

}  // namespace sonavel::shell
