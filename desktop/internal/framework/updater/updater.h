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
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io/io.h"

namespace sonavel::framework::updater {

// Self-update is not possible for this installation.
inline const base::ErrorId ErrNotAvailable{
    "updater: self-update is not available: the program is installed by the system"};

// A readable, closable stream the updater reads an update from.
using Stream = std::unique_ptr<base::io::ReadCloser>;

// Where updates come from, instead of a plain update feed: implemented by the
// update component (updatesource::Source), which proves a manifest against a
// signed checksum list before it hands it out and verifies the archive while
// it streams.
//
// An updater that installs may take only an archive read to its verified
// end through Open (a read error aborts the install), for a version newer
// than the running one, whose manifest "signature" verifies with the
// updater's own update-signature key. The adapter here never installs and
// never calls its source.
//
// Threads: both operations may be called from any task; each stream belongs
// to one reader.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  // The update manifest of this platform, a JSON object with at least
  // "version", "url", "size" and "signature"; at most 1 MiB is read of it.
  // `prerelease` asks for pre-releases too. Errors: the source's.
  virtual base::Result<Stream> Manifest(const base::Context& ctx, bool prerelease) = 0;
  // The archive at `url` (the manifest's "url"). Errors: the source's,
  // including a refusal of an address it has not vetted.
  virtual base::Result<Stream> Open(const base::Context& ctx, std::string_view url) = 0;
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
  // Keeps the source the updater would check and install from.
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
