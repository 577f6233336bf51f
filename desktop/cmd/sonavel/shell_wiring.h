// Start-up's filling of the shell's store, statistics, secrets, playback
// and diagnostics ports, once the Shell exists.
//
//   startup::wireShellPorts(*shell, {.Lib = lib, .Pipe = pipe, .Coordinator = coord,
//                                    .Secrets = &stationSecrets, .ProgCfg = cfg, ...});
//
// Without a library store the store ports, statistics and the login
// migration are skipped; everything else is still set.
//
// Threads: the start-up thread, before Run.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "diag/log.h"
#include "framework/clipboard/clipboard.h"
#include "framework/dialogs/dialogs.h"
#include "framework/notify/notify.h"
#include "library/store.h"
#include "platform/secrets/secrets.h"
#include "playback/coordinator.h"
#include "playback/pipeline.h"
#include "shell/nowplaying/coverfiles.h"
#include "shell/core/shell.h"

namespace sonavel::startup {

struct shellPorts {
  std::shared_ptr<library::Store> Lib;  // may be null
  std::shared_ptr<playback::Pipeline> Pipe;
  std::shared_ptr<playback::Coordinator> Coordinator;  // may be null
  platform::secrets::Store* Secrets = nullptr;         // the station logins' store
  std::filesystem::path ProgCfg;                       // empty: unknown
  std::string Version;
  std::shared_ptr<diag::Log> Log;  // null: no crash reports
  std::function<std::shared_ptr<framework::dialogs::Dialogs>()> Dialogs;
  std::string Locale;
};

void wireShellPorts(shell::Shell& s, const shellPorts& p);

// The panel's station sharing: Linux has no share sheet, so a share goes to
// the clipboard with the notice "sonavel.share", and its image is checked
// against the cover file's folder.
struct sharingPorts {
  shell::cacheFolderFunc CacheDir;                             // the cover file's
  std::function<void(std::function<void()>)> Post;             // the UI thread
  std::shared_ptr<framework::clipboard::Clipboard> Clipboard;  // null: no copy
  std::shared_ptr<framework::notify::Notifier> Notifier;       // null: no notice
  std::function<std::string()> Locale;                         // the notice's language
};

std::shared_ptr<shell::stationSharing> newStationSharing(sharingPorts p);

}  // namespace sonavel::startup
