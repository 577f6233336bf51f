// The plugin manager: the owner of the plugin packages the user installs.
// It verifies a picked package and turns the result into the review the
// consent window shows, commits an allowed review (trusting the publisher
// key first when needed), reviews the access of an installed plugin again,
// enables, disables, revokes and removes plugins, stops trusting publishers,
// and reads the documentation of installed packages.
//
//   SONAVEL_ASSIGN_OR_RETURN(auto pm, shell::OpenPluginManager(store, dir, "1.4.0"));
//   shell::ImportState st = pm->Begin(archive);      // import task
//   if (st.Phase == shell::kPhaseReview) st = pm->Allow().value_or(pm->State());
//
// Every change of a plugin ends with the Apply hook called with its
// principal (without any lock of the manager), through which the external
// plugin host starts, restarts or stops the plugin's run.
//
// Files in the plugin folder: publishers.json (KeyStore), removed-versions.json
// ({"schemaVersion":1,"packages":{id: highest removed version}}), the code
// folders and staging of pluginstate::Manager.
//
// Errors: ErrNoReview from Allow; pluginstate and library errors pass
// through SetEnabled, Revoke, Remove and StopTrusting.
//
// Locks: `mu_` guards the review and is held by Begin for the whole
// verification (never call Begin on the UI thread); Allow releases it while
// it enrols and commits. `stageMu_` guards the staged manifest only;
// `removedMu_` serialises the removed-versions file; `hookMu_` the hooks.
// None of them nests in another. Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "library/plugins.h"
#include "pluginauthority/grants.h"
#include "pluginpkg/docs.h"
#include "pluginpkg/verify.h"
#include "pluginstate/files.h"
#include "pluginstate/grants.h"
#include "pluginstate/manager.h"
#include "pluginstate/records.h"
#include "shell/pluginmgr/extwindow.h"
#include "shell/pluginmgr/keystore.h"
#include "shell/pluginmgr/manifests.h"

namespace sonavel::library {
class Store;
}

namespace sonavel::shell {

inline const base::ErrorId ErrNoReview{"shell: no verified review is open"};
inline const base::ErrorId ErrNotInstalledPlugin{"shell: plugin is not installed"};
inline const base::ErrorId ErrNoContentFolder{"shell: no content folder"};

// ConsentPhase.
inline constexpr int kPhaseNone = 0;
inline constexpr int kPhaseReview = 1;
inline constexpr int kPhaseCommitting = 2;
inline constexpr int kPhaseDone = 3;
inline constexpr int kPhaseFailed = 4;

// ConsentTrust.
inline constexpr int kTrustKnownKey = 0;
inline constexpr int kTrustVerifiedPublisher = 1;
inline constexpr int kTrustUnverified = 2;

struct ConsentPermission {
  std::string Code;
  bool New = false;
  bool operator==(const ConsentPermission&) const = default;
};

// The review the consent window shows (its ConsentModel).
struct ImportState {
  int Phase = kPhaseNone;
  std::string PackageID;
  std::string Version;
  std::string PreviousVersion;  // the installed version of an update by the same key
  std::string KeyID;
  bool KeyTrusted = false;
  int Trust = kTrustKnownKey;
  std::string PublisherName;
  std::vector<std::string> Roles;
  std::vector<ConsentPermission> Permissions;
  std::vector<std::string> Destinations;  // distinct origins, byte order
  std::string WindowLabel;
  std::vector<PluginMedia> Media;
  bool Combined = false;  // both "track.read" and "network.request"
  std::string Failure;    // phase 4 only
  bool operator==(const ImportState&) const = default;
};

// The English text the consent window shows for a failure code; "Sonavel
// cannot add this plugin." for a code without one.
std::string_view FailureText(std::string_view code);
// The failure code of a verification error.
std::string failureCode(const base::Error& err);
// The failure code of a commit error.
std::string commitFailure(const base::Error& err);
// The distinct provider roles of a manifest in order of first appearance.
std::vector<std::string> manifestRoles(std::string_view manifest);

// The documentation window's model.
struct DocSpan {
  int Kind = 0;  // 0 text, 1 bold, 2 code, 3 link
  std::string Text;
  std::string URL;
  bool operator==(const DocSpan&) const = default;
};
struct DocBlock {
  int Kind = 1;  // 0 heading, 1 paragraph, 2 bullet, 3 number
  int Level = 0;
  int Depth = 0;
  std::vector<DocSpan> Spans;
  bool operator==(const DocBlock&) const = default;
};
struct PluginDocsModel {
  std::string PackageID;
  std::string Version;  // left empty
  std::string Locale;
  std::vector<DocBlock> Blocks;
  std::string LinkURL;
  bool Failed = false;
};
std::vector<DocBlock> docBlocks(const pluginpkg::Document& doc);

// One installed plugin on the plugins page.
struct PluginRef {
  std::string KeyID;
  std::string PackageID;
  bool operator==(const PluginRef&) const = default;
};
// PluginState.
inline constexpr int kPluginOn = 0;
inline constexpr int kPluginOff = 1;
inline constexpr int kPluginStopped = 2;
inline constexpr int kPluginNeedsAccess = 3;
struct PluginRow {
  PluginRef Ref;
  std::string Name;
  std::string Version;
  std::chrono::system_clock::time_point AddedAt{};  // zero when unreadable
  int State = kPluginOn;
  std::vector<std::string> Permissions;
  std::vector<std::string> Destinations;
  bool Combined = false;
  std::string WindowLabel;
  std::vector<PluginMedia> Media;
  bool HasDocs = false;
};
struct PluginPublisher {
  std::string KeyID;
  int Plugins = 0;
  bool operator==(const PluginPublisher&) const = default;
};
struct PluginRows {
  std::vector<PluginRow> Rows;              // by package id
  std::vector<PluginPublisher> Publishers;  // the trusted keys, in IDs order
};

// Reads at most `limit` bytes of a file; a larger file is an error.
base::Result<std::string> readBounded(const std::filesystem::path& path, size_t limit);

// A publisher catalog: verified key ids with their names, revoked key ids.
struct PublisherCatalog {
  std::map<std::string, std::string> Verified;
  std::set<std::string> Revoked;
};

struct PluginManagerConfig {
  pluginstate::Records* Records = nullptr;  // required
  pluginstate::Manager* State = nullptr;    // required
  pluginstate::FS* FS = nullptr;            // the plugin folder; may be absent
  KeyStore* Keys = nullptr;                 // required
  std::string AppVersion;
  std::function<PublisherCatalog()> Publishers;  // may be absent
  base::Clock* Now = nullptr;                    // the system clock when absent
  std::function<bool(const pluginauthority::Principal&)> Quarantined;
  std::function<void(const pluginauthority::Principal&)> Apply;
};

// The plugin host profile of this program.
pluginpkg::RuntimeProfile HostProfile();

class PluginManager {
 public:
  // The parts in `cfg` must outlive the manager.
  explicit PluginManager(PluginManagerConfig cfg);
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // Installs the external host's hooks (before it plans any run).
  void SetHostHooks(std::function<bool(const pluginauthority::Principal&)> quarantined,
                    std::function<void(const pluginauthority::Principal&)> apply);
  bool Quarantined(const pluginauthority::Principal& p) const;

  // --- review ---
  // Verifies `archive` and opens its review (replacing any review open).
  ImportState Begin(std::string archive);
  ImportState State() const;
  void Cancel();
  // Opens a review of an installed plugin's access; "denied" without its
  // record, "damaged" when its manifest cannot be read.
  ImportState BeginRegrant(const std::string& keyID, const std::string& packageID);
  // Commits the open review: the resulting state (phase 3 or 4) and the
  // commit's error. ErrNoReview (state unchanged) unless a review is open.
  base::Result<ImportState> Allow();
  // The verification policy.
  pluginpkg::VerifyOptions trust(std::optional<pluginpkg::Installed> installed,
                                 bool acceptUnknown) const;
  // The staged manifest of the package being committed.
  std::optional<pluginauthority::Manifest> staged(std::string_view digest) const;
  base::Result<std::optional<library::PluginActivationRecord>> installedByID(
      std::string_view packageID);

  // --- plugins ---
  pluginstate::GrantStore& Grants() { return grants_; }
  KeyStore& Keys() { return *cfg_.Keys; }
  pluginstate::Records& Records() { return *cfg_.Records; }
  InstalledManifests& Manifests() { return src_; }
  // The installed-package file system (may be null) and state manager.
  pluginstate::FS* FS() { return cfg_.FS; }
  pluginstate::Manager* StateManager() { return cfg_.State; }
  base::Result<void> SetEnabled(const std::string& keyID, const std::string& packageID,
                                bool enabled);
  base::Result<void> Revoke(const std::string& keyID, const std::string& packageID);
  base::Result<void> Remove(const std::string& keyID, const std::string& packageID);
  base::Result<void> StopTrusting(const std::string& keyID);

  // The plugins page: every installed plugin but the bundled ones, and the
  // trusted keys with their plugin counts. Runs on the UI thread each frame.
  PluginRows Rows();

  // --- removed versions ---
  std::string removedVersion(std::string_view packageID);
  base::Result<void> keepRemovedVersion(const std::string& packageID, const std::string& version);

  // --- documentation ---
  base::Result<std::string> installedDir(const std::string& keyID, const std::string& packageID);
  struct InstalledManifest {
    std::string bytes;
    std::string dir;
  };
  base::Result<InstalledManifest> installedManifest(const std::string& keyID,
                                                    const std::string& packageID);
  bool hasDocumentation(const std::string& keyID, const std::string& packageID);
  PluginDocsModel Documentation(const std::string& keyID, const std::string& packageID,
                                std::string_view locale);

 private:
  struct review;
  void verifyLocked();
  void failLocked(std::string code);
  void dropLocked();
  base::Result<void> commit(const review& r, const ImportState& st);
  base::Result<void> install(const pluginstate::Approval& a, const pluginpkg::Verified& v,
                             const pluginauthority::Manifest& man);
  void apply(const pluginauthority::Principal& p);
  std::map<std::string, std::string> readRemoved();

  PluginManagerConfig cfg_;
  InstalledManifests src_;
  pluginstate::GrantStore grants_;

  mutable std::mutex hookMu_;  // guards cfg_.Quarantined and cfg_.Apply

  mutable std::mutex mu_;
  ImportState st_;                                          // guarded by mu_
  std::string archive_;                                     // guarded by mu_
  std::optional<pluginpkg::Verified> v_;                    // guarded by mu_
  pluginauthority::Manifest man_;                           // guarded by mu_
  std::optional<library::PluginActivationRecord> regrant_;  // guarded by mu_

  mutable std::mutex stageMu_;
  std::string stageDigest_;             // guarded by stageMu_
  pluginauthority::Manifest stageMan_;  // guarded by stageMu_

  std::mutex removedMu_;
};

// The manager over a library store and a plugin folder, owning its parts.
// Errors: the folder's, pluginstate::Manager::New's, KeyStore::New's.
class OwnedPluginManager;
base::Result<std::unique_ptr<OwnedPluginManager>> OpenPluginManager(
    library::Store& store, const std::filesystem::path& dir, std::string appVersion);

class OwnedPluginManager {
 public:
  PluginManager& Manager() { return *pm_; }
  PluginManager* operator->() { return pm_.get(); }

 private:
  friend base::Result<std::unique_ptr<OwnedPluginManager>> OpenPluginManager(
      library::Store&, const std::filesystem::path&, std::string);
  std::unique_ptr<pluginstate::StoreRecords> records_;
  std::unique_ptr<pluginstate::OSFS> fs_;
  std::unique_ptr<pluginstate::Manager> state_;
  std::unique_ptr<KeyStore> keys_;
  std::unique_ptr<PluginManager> pm_;
};

}  // namespace sonavel::shell
