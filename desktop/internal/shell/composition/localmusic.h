// The local-music plugin's host: it lets the user choose a music folder,
// opens and scans it (the track list at once, the ID3 tags of the first 25
// files before returning, the rest in the background task
// "localmusic.tags"), remembers the folder, the current track and the
// shuffle flag in the setting "localMusic", serves embedded covers, and
// starts a track on the playback coordinator only while the generation the
// controller saw is still current.
//
//   composition::LocalMusicHost host(chooseFolder, coordinator, pipeline);
//   host.SetSettings(composition::NewStoreSettings(store));
//   auto controller = localmusic::NewController(host, [&] { shell.Refresh(); });
//   diag::StartTask("localmusic.restore", [&] { base::Ignore(controller->Restore()); });
//   ...
//   base::Ignore(host.Close());
//
// The saved state: {"v":1,"dir":path,"cur":current (left out when empty),
// "shuf":true (left out when false)}, in that member order; a text over
// 4096 bytes is not saved. Restore ignores anything else it finds there.
//
// Errors (by identity): ErrFolderUnavailable (a chooser or folder failure
// in Choose; Cover before any folder), ErrFileUnavailable (a track's file
// cannot be opened or fails while playing), localmusic::ErrStaleGeneration
// (PlayAt of an old generation); the folder scanner's errors from
// OpenFolder unchanged.
//
// Threads: every operation may be called from any thread (the controller,
// the shell's cover reads, the restore task, the tag scan task and the
// playback tasks that open files and report ends). One mutex guards the
// folder, the scan, the path, the tags handler and the settings port; it is
// held only for field access and while a track's file is opened, never
// while a scan is awaited, tags are read, the handler runs, or the
// coordinator or pipeline is called. Lock order: this mutex before the
// folder's own. At most one scan task runs; Close (also run by the
// destructor) ends it and waits for it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "library/store.h"
#include "localmedia/folder.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "plugins/localmusic/controller.h"

namespace sonavel::shell::composition {

inline const base::ErrorId ErrFolderUnavailable{"local music folder is unavailable"};
inline const base::ErrorId ErrFileUnavailable{"local music file is unavailable"};

// Where the host keeps "localMusic": the library store.
class SettingsPort {
 public:
  virtual ~SettingsPort() = default;
  virtual base::Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual std::optional<std::string> Setting(std::string_view key) = 0;
};
std::shared_ptr<SettingsPort> NewStoreSettings(std::shared_ptr<library::Store> s);

// The folder chooser: a path, nullopt when the user cancelled, or an error.
using FolderChooser = std::function<base::Result<std::optional<std::string>>()>;
// Starts a named background task (diag::StartTask in the program; tests
// run or hold the tag scan themselves).
using TaskStarter = std::function<void(std::string_view name, std::function<void()> fn)>;

class LocalMusicHost final : public plugins::localmusic::Host,
                             public plugins::localmusic::Restorer,
                             public plugins::localmusic::FolderOpener,
                             public plugins::localmusic::TagsNotifier {
 public:
  using Track = plugins::localmusic::Track;

  // Without a task starter the scans run as diag::StartTask tasks.
  LocalMusicHost(FolderChooser choose, std::shared_ptr<playback::Coordinator> player,
                 std::shared_ptr<playback::Pipeline> pipeline, TaskStarter start = {});
  // Close().
  ~LocalMusicHost() override;
  LocalMusicHost(const LocalMusicHost&) = delete;
  LocalMusicHost& operator=(const LocalMusicHost&) = delete;

  void SetSettings(std::shared_ptr<SettingsPort> settings);

  // ---- Restorer ----
  // The saved folder opened again with its saved state; nothing (and no
  // error) when there is no port, no setting, a damaged or foreign value, or
  // a folder that no longer opens.
  base::Result<Restored> Restore() override;
  // Writes the state when a port is set and a folder was opened; a failing
  // write is ignored.
  void Save(const plugins::localmusic::Saved& s) override;

  // ---- FolderOpener ----
  // The folder's tracks, the first 25 tagged. A folder that cannot be opened
  // leaves the previous one in place. Errors: the folder scanner's.
  base::Result<std::vector<Track>> OpenFolder(const std::string& path) override;
  // The last folder opened (also after Close); empty before the first.
  std::string Folder() override;

  // ---- Host ----
  // The chooser's folder opened; nullopt when cancelled.
  base::Result<std::optional<std::vector<Track>>> Choose() override;
  // The coordinator's current playback generation.
  uint64_t Generation() override;
  base::Error PlayAt(uint64_t gen, const Track& t, plugins::localmusic::DoneFunc done) override;

  // ---- TagsNotifier ----
  // Called with the whole track list as the background scan progresses.
  void SetTagsHandler(std::function<void(std::vector<Track>)> handler) override;

  // The track's embedded cover. Errors: ErrFolderUnavailable before a
  // folder; the folder's (localmedia::ErrNoCover…).
  base::Result<localmedia::Cover> Cover(std::string_view trackID);

  // Ends the scan and waits for it, closes the folder; the folder's close
  // error.
  base::Error Close();

 private:
  struct tagScan;
  // What the scan task and the playback tasks share with the host.
  struct core {
    std::mutex mu;
    std::shared_ptr<localmedia::Folder> folder;    // guarded by mu
    std::shared_ptr<tagScan> scan;                 // guarded by mu
    std::string dir;                               // guarded by mu
    std::function<void(std::vector<Track>)> tags;  // guarded by mu
    std::shared_ptr<SettingsPort> settings;        // guarded by mu
  };

  base::Result<std::vector<Track>> install(const std::string& path);
  Track enrich(const Track& t);

  const FolderChooser choose_;                           // immutable
  const std::shared_ptr<playback::Coordinator> player_;  // immutable
  const std::shared_ptr<playback::Pipeline> pipeline_;   // immutable
  const TaskStarter start_;                              // immutable
  const std::shared_ptr<core> c_ = std::make_shared<core>();
};

}  // namespace sonavel::shell::composition
