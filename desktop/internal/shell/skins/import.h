// Installing a skin from a UI package file, and going back to the built-in
// default skin.
//
//   shell::SkinImport imp({.Dialogs = dialogs, .Activator = act, .Storage = &packages,
//                          .Locale = shownLocale, .Post = postToUI, .Changed = changed,
//                          .DefaultSkin = defaultBytes, .Refreshed = pokeRefresh});
//   imp.ImportPackage();      // tray menu, plugins window
//   imp.ResetSkin();          // plugins window
//
// Import reads the chosen file (at most 32 MiB), inspects the package, asks
// the user with its id, version, publisher, hash and capabilities, previews
// it, stores the file and commits the activation. Every step that fails ends
// in one warning message box and leaves the active skin and the saved
// activation as they were; a failed store ends the preview.
//
// Threads: ImportPackage and ResetSkin are called on the UI thread. The
// framework's dialogs refuse the UI thread, so the file dialog and every
// message box run on the tasks "shell.importPackage" and
// "shell.importPackage.save"; Preview and Changed are posted back to the UI
// thread through `Post`.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "framework/dialogs/dialogs.h"
#include "shell/skins/activation.h"

namespace sonavel::shell {

// Reads a UI package file: at most 33554432 bytes, else "package exceeds
// 33554432 bytes".
base::Result<std::string> readUIPackage(const std::filesystem::path& path);

// The detail text of the install question, in `locale`.
std::string importDetail(std::string_view locale, const ActivationState& s);

struct SkinImportPorts {
  framework::dialogs::Dialogs* Dialogs = nullptr;  // required
  shell::Activator* Activator = nullptr;           // may be null: import unavailable
  PackageStorage* Storage = nullptr;               // may be null: import unavailable
  std::function<std::string()> Locale;             // the shown locale; "en" when empty
  // Runs `fn` on a background task; base::StartTask when empty.
  std::function<void(std::string name, std::function<void()> fn)> StartTask;
  // Runs `fn` on the UI thread; required.
  std::function<void(std::function<void()> fn)> Post;
  std::function<void()> Changed;    // after a committed import
  std::string DefaultSkin;          // the default skin's bytes; empty: no reset
  std::function<void()> Refreshed;  // after a reset: the refresh throttle, the now-playing wake
};

class SkinImport {
 public:
  explicit SkinImport(SkinImportPorts ports);

  void ImportPackage();
  void ResetSkin();
  // Asks the user and, on "Install", previews and stores the package. Runs on
  // an import task.
  void confirmImportPackage(const std::string& locale, const std::string& bytes,
                            const ActivationState& state);

 private:
  void task(std::string name, std::function<void()> fn);
  void warn(const std::string& locale, std::string_view en, std::string_view ru,
            const base::Error& err);
  void save(const std::string& locale, const std::string& bytes, const ActivationState& state);

  SkinImportPorts p_;
};

}  // namespace sonavel::shell
