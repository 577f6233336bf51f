/*
 * Connects a folder of music on disk to the plugin's controller, the settings store and the
 * playback coordinator. Opening, choosing and restoring a folder all go through install, which
 * reads a first batch of tags, swaps the new folder in, retires the old one and starts a
 * background scan that reports through the tags handler. State used by background work lives in a
 * shared core behind one mutex; methods copy the pointers they need under it and do slow work
 * after releasing it, except that a track's file is opened with it held. A scan must be cancelled
 * and awaited before its folder is closed, both when replacing a folder and in Close.
 */
#include "shell/composition/localmusic.h"

#include <condition_variable>

#include "base/io/io.h"
#include "base/json/decode.h"
#include "base/json/scan.h"
#include "base/json/write.h"
#include "diag/task.h"
#include "playback/types.h"

namespace sonavel::shell::composition {

namespace {

namespace localmusic = plugins::localmusic;
namespace json = base::json;

constexpr std::string_view kSetting = "localMusic";
// Counts bytes of the whole encoded text. The frame {"v":1,"dir":""} takes 16 of them, which
// leaves 4080 for a path without escapes when nothing else is stored.
constexpr size_t kMaxSaved = 4096;

class storeSettings final : public SettingsPort {
 public:
  explicit storeSettings(std::shared_ptr<library::Store> s) : s_(std::move(s)) {}
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    return s_->SetSetting(key, value);
  }
  std::optional<std::string> Setting(std::string_view key) override { return s_->Setting(key); }

 private:
  const std::shared_ptr<library::Store> s_;
};

localmusic::Track TrackOf(const localmedia::Track& t) {
  return {t.ID, t.Name, t.Title, t.Artist, t.Album, t.Genre, t.HasCover};
}

std::vector<localmusic::Track> TracksOf(const localmedia::Folder& f) {
  std::vector<localmusic::Track> out;
  for (const localmedia::Track& t : f.Tracks()) out.push_back(TrackOf(t));
  return out;
}

// The defaults stand for absent members: a missing "v" stays 0 and so fails the version check in
// Restore, while a missing "cur" or "shuf" means what Encode left out.
struct savedValue {
  int64_t v = 0;
  std::string dir, cur;
  bool shuf = false;
};

// Another program version, or a hand edit, may have left anything here: the
// value is read leniently and judged by its version and folder only.
std::optional<savedValue> Decode(std::string_view text) {
  // Repeated members must be allowed here as well as in the reader below, or the parse would fail
  // before the last one could win. With "dir" given as "a" and then "b", the result is "b".
  base::Result<json::Document> doc = json::Parse(text, {.duplicates = json::Duplicates::kAllow});
  if (!doc) return std::nullopt;
  savedValue s;
  json::ObjectReader r(doc->Root(), {.unknown = json::Unknown::kIgnore,
                                     .match = json::Match::kFold,
                                     .repeated = json::Repeated::kLastWins,
                                     .nulls = json::Nulls::kAsAbsent});
  r.Optional("v", s.v).Optional("dir", s.dir).Optional("cur", s.cur).Optional("shuf", s.shuf);
  if (!r.Finish()) return std::nullopt;
  return s;
}

// Folder Music with no current track and no shuffle gives {"v":1,"dir":"Music"}. The path and
// track ID go through Quote because they may contain quotes or backslashes.
std::string Encode(const std::string& dir, const localmusic::Saved& s) {
  std::string out = "{\"v\":1,\"dir\":" + json::Quote(dir, json::Escaping::kStandard);
  if (!s.Current.empty()) out += ",\"cur\":" + json::Quote(s.Current, json::Escaping::kStandard);
  if (s.Shuffle) out += ",\"shuf\":true";
  out += "}";
  return out;
}

}  // namespace

// One background tag scan: its context's cancel and the end of its task.
struct LocalMusicHost::tagScan {
  base::CancelFunc cancel;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // guarded by mu

  // The flag stays set, so a Wait that begins after the task has ended returns at once.
  void Finish() {
    std::scoped_lock lock(mu);
    done = true;
    cv.notify_all();
  }
  // Has no timeout: it relies on the task starter really running the function it was given, since
  // that function's last step is Finish.
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
  }
};

std::shared_ptr<SettingsPort> NewStoreSettings(std::shared_ptr<library::Store> s) {
  return std::make_shared<storeSettings>(std::move(s));
}

LocalMusicHost::LocalMusicHost(FolderChooser choose, std::shared_ptr<playback::Coordinator> player,
                               std::shared_ptr<playback::Pipeline> pipeline, TaskStarter start)
    : choose_(std::move(choose)),
      player_(std::move(player)),
      pipeline_(std::move(pipeline)),
      start_(start ? std::move(start)
                   : TaskStarter([](std::string_view name, std::function<void()> fn) {
                       diag::StartTask(name, std::move(fn));
                     })) {}

// Harmless after an explicit Close, which has already emptied both pointers.
LocalMusicHost::~LocalMusicHost() { base::Ignore(Close()); }

void LocalMusicHost::SetSettings(std::shared_ptr<SettingsPort> settings) {
  std::scoped_lock lock(c_->mu);
  c_->settings = std::move(settings);
}

// A failed open returns before any shared state is touched, so the previous folder and its scan
// carry on.
base::Result<std::vector<LocalMusicHost::Track>> LocalMusicHost::install(const std::string& path) {
  SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<localmedia::Folder> folder,
                           localmedia::OpenFolder(path));
  {
    // The first batch now: the reader reports after 25 tracks, and that
    // report ends this read.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    folder->ReadTags(ctx, [cancel] { cancel(); });
    // Needed for a folder too small to trigger a report; otherwise the context would never be
    // cancelled.
    cancel();
  }
  // Copied before the background scan starts, so the returned list holds the first batch of tags.
  std::vector<Track> tracks = TracksOf(*folder);

  auto scan = std::make_shared<tagScan>();
  auto [scanCtx, scanCancel] = base::WithCancel(base::Context::Background());
  scan->cancel = scanCancel;
  std::shared_ptr<localmedia::Folder> oldFolder;
  std::shared_ptr<tagScan> oldScan;
  {
    std::scoped_lock lock(c_->mu);
    oldFolder = std::exchange(c_->folder, folder);
    oldScan = std::exchange(c_->scan, scan);
    c_->dir = path;
    // Cancelling never blocks; the old scan's last progress report already
    // sees it, so no handler learns of the old list once the new one is in.
    if (oldScan) oldScan->cancel();
  }
  // Waited for without the mutex, because the old task's progress callback locks it and would
  // deadlock. The folder is closed afterwards since that task may still be reading from it.
  if (oldScan) oldScan->Wait();
  if (oldFolder) base::Ignore(oldFolder->Close());

  // The task holds the folder and scan strongly but the core weakly, so a queued or running scan
  // does not keep the host's state alive.
  std::weak_ptr<core> weak = c_;
  start_("localmusic.tags", [weak, folder, scan, ctx = scanCtx] {
    folder->ReadTags(ctx, [&] {
      std::shared_ptr<core> c = weak.lock();
      if (!c) return;
      std::function<void(std::vector<Track>)> handler;
      {
        std::scoped_lock lock(c->mu);
        handler = c->tags;
      }
      // Checked after the handler is copied, so a scan cancelled by a newer folder or by Close
      // drops its report. The handler then runs without the mutex and may call methods that lock
      // it.
      if (!handler || ctx.Done()) return;
      handler(TracksOf(*folder));
    });
    scan->Finish();
  });
  return tracks;
}

base::Result<std::vector<LocalMusicHost::Track>> LocalMusicHost::OpenFolder(
    const std::string& path) {
  return install(path);
}

std::string LocalMusicHost::Folder() {
  std::scoped_lock lock(c_->mu);
  return c_->dir;
}

// Whatever fails, the chooser or the folder, the caller sees the same error; a cancelled dialog is
// a success holding nullopt and changes nothing.
base::Result<std::optional<std::vector<LocalMusicHost::Track>>> LocalMusicHost::Choose() {
  if (!choose_) return ErrFolderUnavailable;
  base::Result<std::optional<std::string>> chosen = choose_();
  if (!chosen) return ErrFolderUnavailable;
  if (!*chosen) return std::optional<std::vector<Track>>();
  base::Result<std::vector<Track>> tracks = install(**chosen);
  if (!tracks) return ErrFolderUnavailable;
  return std::optional<std::vector<Track>>(std::move(*tracks));
}

// The scan fetches the handler afresh for each report, so a replacement takes effect from the next
// one and an empty function silences them.
void LocalMusicHost::SetTagsHandler(std::function<void(std::vector<Track>)> handler) {
  std::scoped_lock lock(c_->mu);
  c_->tags = std::move(handler);
}

base::Result<LocalMusicHost::Restored> LocalMusicHost::Restore() {
  std::shared_ptr<SettingsPort> settings;
  {
    std::scoped_lock lock(c_->mu);
    settings = c_->settings;
  }
  if (!settings) return Restored{};
  std::optional<std::string> text = settings->Setting(kSetting);
  if (!text) return Restored{};
  std::optional<savedValue> saved = Decode(*text);
  if (!saved || saved->v != 1 || saved->dir.empty()) return Restored{};
  base::Result<std::vector<Track>> tracks = install(saved->dir);
  if (!tracks) return Restored{};
  // The saved track ID is passed on without checking it against the list, so it may name a file
  // that has since gone.
  return Restored{.Tracks = std::move(*tracks),
                  .State = {.Current = saved->cur, .Shuffle = saved->shuf}};
}

// Port and path are copied together under one lock, then the write happens outside it. Close keeps
// the path, so saving still works afterwards.
void LocalMusicHost::Save(const localmusic::Saved& s) {
  std::shared_ptr<SettingsPort> settings;
  std::string dir;
  {
    std::scoped_lock lock(c_->mu);
    settings = c_->settings;
    dir = c_->dir;
  }
  if (!settings || dir.empty()) return;
  std::string text = Encode(dir, s);
  // The store refuses longer values anyway; such a state is simply not kept.
  if (text.size() > kMaxSaved) return;
  base::Ignore(settings->SetSetting(kSetting, text));
}

base::Result<localmedia::Cover> LocalMusicHost::Cover(std::string_view trackID) {
  std::shared_ptr<localmedia::Folder> folder;
  {
    std::scoped_lock lock(c_->mu);
    // The copied pointer keeps the folder object alive during the read even if another folder
    // replaces it meanwhile.
    folder = c_->folder;
  }
  if (!folder) return ErrFolderUnavailable;
  return folder->Cover(trackID);
}

uint64_t LocalMusicHost::Generation() { return player_->Snapshot().Gen; }

LocalMusicHost::Track LocalMusicHost::enrich(const Track& t) {
  // A title, an artist or a cover shows that tags were already read. Album and genre are not
  // consulted, so a track with just those is read again.
  if (!t.Title.empty() || !t.Artist.empty() || t.HasCover) return t;
  std::shared_ptr<localmedia::Folder> folder;
  {
    std::scoped_lock lock(c_->mu);
    folder = c_->folder;
  }
  if (!folder) return t;
  // Opened as a regular file only, tags without the picture.
  base::Result<localmedia::Tags> tags = folder->readTags(t.ID, false);
  if (!tags) return t;
  // Starts from the given track so that ID and Name survive; the tag fields are overwritten.
  Track out = t;
  out.Title = tags->Title;
  out.Artist = tags->Artist;
  out.Album = tags->Album;
  out.Genre = tags->Genre;
  out.HasCover = tags->HasCover;
  return out;
}

// Works out the display title first, then gives the coordinator two callbacks: one opens the file
// when asked, the other reports the end.
base::Error LocalMusicHost::PlayAt(uint64_t gen, const Track& t, localmusic::DoneFunc done) {
  std::string title = enrich(t).Display();
  // The callbacks capture the core and pipeline rather than this, since they may run after the
  // host is gone.
  std::shared_ptr<core> c = c_;
  std::shared_ptr<playback::Pipeline> pipeline = pipeline_;
  std::string id = t.ID;
  playback::OpenFunc open = [c, pipeline, id](
                                const base::Context& ctx,
                                const playback::OpenRequest& req) -> playback::SessionResult {
    std::shared_ptr<localmedia::File> file;
    {
      std::scoped_lock lock(c->mu);
      // The folder is looked up when the file is opened, not when PlayAt was called; after Close
      // it is null and the start counts as cancelled.
      if (!c->folder) return base::ErrCanceled;
      base::Result<std::shared_ptr<localmedia::File>> f = c->folder->Open(id);
      if (!f) return ErrFileUnavailable;
      file = std::move(*f);
    }
    SONAVEL_ASSIGN_OR_RETURN(std::shared_ptr<playback::LocalSession> s,
                             pipeline->OpenLocal(ctx, req.Gen, file));
    return std::shared_ptr<playback::Session>(std::move(s));
  };
  playback::EndedFunc ended = [done](uint64_t g, base::Error err) {
    // End of file is the normal finish and passes through unchanged; other failures become the one
    // error the controller is told about.
    if (err && !base::Is(err, base::io::ErrEOF)) err = ErrFileUnavailable;
    if (done) done(g, err);
  };
  base::Error err = player_->PlayLocalAt(gen, t.ID, title, std::move(open), std::move(ended));
  // Translated into the plugin's own error, so the controller can recognise it without knowing the
  // coordinator's.
  if (base::Is(err, playback::ErrStaleGeneration)) return localmusic::ErrStaleGeneration;
  return err;
}

base::Error LocalMusicHost::Close() {
  std::shared_ptr<localmedia::Folder> folder;
  std::shared_ptr<tagScan> scan;
  {
    std::scoped_lock lock(c_->mu);
    // Taking both pointers out under the lock means a second or concurrent Close finds nothing and
    // returns no error, and later opens see no folder.
    folder = std::exchange(c_->folder, nullptr);
    scan = std::exchange(c_->scan, nullptr);
  }
  if (scan) {
    scan->cancel();
    scan->Wait();
  }
  if (!folder) return {};
  return folder->Close();
}

}  // namespace sonavel::shell::composition
