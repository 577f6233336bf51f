// The framework's self-updater: the piece the update checks hand a verified
// source to and that would install an update archive.
//
// On Linux the program is installed by the system's package manager, which
// also updates it, so the updater here is a minimal adapter: its
// availability probe answers false, Check finds nothing, and Install refuses.
// The shell then runs its own version checks and offers the download page.
//
//   auto up = updater::NewSystemInstalledUpdater();
//   up->SetSource(std::move(source));
//   up->Register({.automaticChecks = false, .iconPng = icon});
//   if (!up->Available()) ...                      // the shell's own checks
//
// Threads: every method from any thread. OnChange listeners run on the
// calling thread of the setter that changed something.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace sonavel::framework::updater {

// Self-update is not possible for this installation.
inline const base::ErrorId ErrNotAvailable{
    "updater: self-update is not available: the program is installed by the system"};

// Where updates come from: implemented by the update component (a verified
// manifest, checksums and archives); the updater only keeps it.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
};

struct PluginOptions {
  bool automaticChecks = false;
  int checkIntervalSeconds = 0;  // 0: the updater's default
  std::string language;          // empty: the updater's default texts
  std::string iconPng;           // the product icon for the updater's window
};

class Updater {
 public:
  virtual ~Updater() = default;
  // Whether the updater can update this installation (the availability probe).
  virtual bool Available() = 0;
  virtual void SetSource(std::shared_ptr<UpdateSource> source) = 0;
  virtual base::Result<void> Register(const PluginOptions& o) = 0;
  virtual void Check() = 0;
  // The version found by the last check; empty when none.
  virtual std::string AvailableVersion() const = 0;
  virtual bool AutomaticChecks() const = 0;
  virtual void SetAutomaticChecks(bool on) = 0;
  virtual bool AutomaticDownloads() const = 0;
  virtual void SetAutomaticDownloads(bool on) = 0;
  // Calls `fn` on every change; returns the end of the subscription.
  virtual std::function<void()> OnChange(std::function<void()> fn) = 0;
  // Installs a verified update archive. Errors: ErrNotAvailable.
  virtual base::Result<void> Install(const std::filesystem::path& archive) = 0;
};

// The adapter for a program installed by the system (see the top).
std::unique_ptr<Updater> NewSystemInstalledUpdater();

}  // namespace sonavel::framework::updater
