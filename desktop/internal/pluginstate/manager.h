// The plugin `Manager`: the installed packages of one plugin folder with
// their records in the library store. For each principal it keeps at most
// one activation record (which version, from which code folder, with which
// state epoch, active or disabled), the state epochs holding the plugin's
// key/value state, and snapshots of earlier activations to return to.
//
//   pluginstate::OSFS fs(pluginDir);
//   pluginstate::StoreRecords records(store);
//   SONAVEL_ASSIGN_OR_RETURN(auto m, pluginstate::Manager::New(fs, records, {}));
//   SONAVEL_RETURN_IF_ERROR(m->Activate({.Principal = p,
//                                        .Package = {verified.Version, files},
//                                        .Grant = grantWrite}));
//   SONAVEL_ASSIGN_OR_RETURN(pluginstate::Session s, m->Session(p));
//   SONAVEL_ASSIGN_OR_RETURN(int64_t rev, s.Put("cursor", "42", -1));
//
// Activation: the files go through a staging folder into a verified,
// content-addressed code folder; the new version gets a new state epoch
// copied from the old one (which a Migrate hook may change), the old
// activation becomes a snapshot, and one store commit makes record, epoch,
// snapshot and grant durable together. A failure before the commit leaves
// the old activation in force and the collection pass removes what the
// attempt left; a crash at any point leaves the old or the new activation
// whole.
//
// Sessions: a Session is bound to the active version, its epoch and the
// principal's generation when it was opened. Every committed activation,
// rollback, restore or uninstall moves the generation on, after which older
// sessions fail with ErrFenced; while an upgrade runs between its fence and
// its commit, every session of the principal fails with ErrFenced. The first
// write (or AdmitEffect) of an activation durably sets EffectsStarted, after
// which Rollback is refused.
//
// Errors: the sentinels below; ErrStateLimit and ErrStateRevision are the
// library store's own values; store errors and FS errors pass through.
//
// Locks: `opMu` serialises Activate, CollectGarbage, Rollback, Restore,
// Uninstall and Recover for their whole run; `mu` guards the generation,
// fence and effects maps and is held by session operations across their
// store call. Order: opMu, then mu. Hooks run with opMu held and mu free and
// must not call back into the same Manager. Active, Snapshots and CodeDir
// take no lock. Any thread may call; the Manager starts no tasks.
#pragma once

#include <chrono>
#include <cstdint>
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
#include "library/errors.h"
#include "library/plugins.h"
#include "pluginstate/files.h"
#include "pluginstate/records.h"

namespace sonavel::pluginstate {

inline const base::ErrorId ErrInvalidPackage{"pluginstate: invalid package"};
inline const base::ErrorId ErrSameActive{"pluginstate: same version and digest are active"};
inline const base::ErrorId ErrVersionDigestConflict{
    "pluginstate: same version with another content digest"};
inline const base::ErrorId ErrDowngrade{
    "pluginstate: a lower version needs an explicit user choice"};
inline const base::ErrorId ErrPublishFailed{
    "pluginstate: publish failed after the durable activation"};
inline const base::ErrorId ErrNotInstalled{"pluginstate: the plugin is not installed"};
inline const base::ErrorId ErrDisabled{"pluginstate: the plugin is disabled"};
inline const base::ErrorId ErrInvalidKey{"pluginstate: invalid state key"};
inline const base::ErrorId ErrFenced{"pluginstate: the session is fenced"};
inline const base::ErrorId ErrEffectsMarker{
    "pluginstate: cannot persist the effectsStarted marker"};
inline const base::ErrorId ErrEffectsStarted{
    "pluginstate: the candidate already accepted an effect"};
inline const base::ErrorId ErrNoSnapshot{"pluginstate: no such snapshot"};
inline const base::ErrorId ErrRestoreConsent{
    "pluginstate: restore needs consent to a data-loss explanation"};
// The library store's errors themselves, so a test against either name
// succeeds.
inline const base::ErrorId& ErrStateLimit = library::ErrPluginStateLimit;
inline const base::ErrorId& ErrStateRevision = library::ErrPluginStateRevision;

// The state limits per principal and epoch.
inline constexpr library::PluginStateLimits kStateLimits{
    .MaxKeys = 128, .MaxValueBytes = 65536, .MaxTotalBytes = 1048576};

inline constexpr std::string_view kReasonFiles = "files";
inline constexpr std::string_view kReasonState = "state";

struct Options {
  // The clock; the system clock when empty.
  std::function<base::WallTime()> Now;
  // Snapshots kept before older ones are marked superseded; 0 or less = 2.
  int KeepSnapshots = 0;
  // How long a superseded snapshot lasts; 0 or less = 7 days.
  base::Duration SnapshotGrace{0};
};

struct File {
  std::string Path;
  std::string Data;
};

struct Package {
  std::string Version;
  std::vector<File> Files;  // with checksums.json and signature.ed25519
};

// Writes the candidate's state epoch (Migrate). Bypasses the fence: nothing
// else sees that epoch yet.
class StateWriter {
 public:
  virtual ~StateWriter() = default;
  virtual base::Result<void> Delete(std::string_view key) = 0;
  virtual base::Result<void> Put(std::string_view key, std::string_view value) = 0;
};

// The caller's steps inside Activate, each optional, called in this order.
struct Hooks {
  std::function<base::Result<void>()> Quiesce;
  // The old epoch's values and a writer over the new epoch.
  std::function<base::Result<void>(const std::vector<library::PluginStateValue>&, StateWriter&)>
      Migrate;
  std::function<base::Result<void>()> StartCandidate;
  // After the durable commit; its failure is ErrPublishFailed and the hook's
  // error, and the activation stays in force.
  std::function<base::Result<void>()> Publish;
};

struct Request {
  pluginstate::Principal Principal;
  pluginstate::Package Package;
  int64_t GrantRevision = 0;
  std::string Selection;  // at most 4096 bytes
  bool AllowDowngrade = false;
  pluginstate::Hooks Hooks;
  // An approval committed together with the activation (grants.h).
  std::optional<library::PluginGrantWrite> Grant;
};

struct RecoverReport {
  std::vector<pluginstate::Principal> Disabled;  // in the order of the records
  int RemovedDirs = 0;
  int DroppedEpochs = 0;
  // The failure that ended the run, if any; what was done until then is
  // reported above.
  base::Error Err;
};

class Manager;

// Access to one principal's state in the epoch of its active version.
// Cheap; holds no lock and no connection; used and dropped.
class Session {
 public:
  // Errors: ErrInvalidKey, ErrFenced, store errors. A missing key is nullopt.
  base::Result<std::optional<library::PluginStateValue>> Get(std::string_view key);
  // Every value, ordered by key. Errors: ErrFenced, store errors.
  base::Result<std::vector<library::PluginStateValue>> List();
  // The new revision. `expected` 0: the key must not exist; -1: no test;
  // otherwise the stored revision. Errors: ErrInvalidKey, ErrStateLimit
  // ("value size" before any lock; "key count", "total size" from the
  // store), ErrFenced, ErrEffectsMarker, ErrStateRevision, store errors.
  base::Result<int64_t> Put(std::string_view key, std::string_view value, int64_t expected);
  // A missing key is no error. Errors: ErrInvalidKey, ErrFenced,
  // ErrEffectsMarker, store errors.
  base::Result<void> Delete(std::string_view key);

  int64_t Epoch() const { return epoch_; }

 private:
  friend class Manager;
  Manager* m_ = nullptr;
  pluginstate::Principal p_;
  int64_t epoch_ = 0;
  std::string dig_;
  uint64_t gen_ = 0;
};

class Manager {
 public:
  // Creates "code" and "staging" and flushes the root. Errors: FS errors.
  static base::Result<std::unique_ptr<Manager>> New(FS& fs, Records& rec, Options opt = {});

  // Installs a package version and makes it active (see the header).
  // Errors: ErrInvalidPackage ("selection too long", "version", "member
  // path", "required member missing"), the content digest's error,
  // ErrSameActive, ErrVersionDigestConflict, ErrDowngrade, ErrFilesMismatch,
  // FS and store errors, a hook's error, ErrPublishFailed with the hook's.
  base::Result<void> Activate(const Request& req);
  // The store's record, unchanged.
  base::Result<std::optional<library::PluginActivationRecord>> Active(const Principal& p);
  // Highest epoch first.
  base::Result<std::vector<library::PluginSnapshot>> Snapshots(const Principal& p);
  // "code/sha256-<hex>" of the active version. Errors: ErrNotInstalled,
  // ErrDisabled, store errors.
  base::Result<std::string> CodeDir(const Principal& p);
  // The collection pass: drops epochs nothing refers to (also those of
  // expired snapshots and of principals without a record), removes code
  // folders no record or retained snapshot names here or in another
  // partition, and empties "staging".
  base::Result<void> CollectGarbage();

  // A session of the active version. Errors: ErrNotInstalled, ErrDisabled,
  // store errors.
  base::Result<pluginstate::Session> Session(const Principal& p);
  // Records durably, before the active version performs an effect outside
  // its state, that effects have started. Errors: ErrNotInstalled,
  // ErrDisabled, ErrFenced, ErrEffectsMarker, store errors.
  base::Result<void> AdmitEffect(const Principal& p);

  // Back to the version before the last activation, with its old state,
  // while the new one has taken no effect. Errors: ErrNotInstalled,
  // ErrEffectsStarted, ErrNoSnapshot, store errors (conflict).
  base::Result<void> Rollback(const Principal& p);
  // Any retained snapshot active again; the replaced activation becomes a
  // snapshot. Errors: ErrRestoreConsent (before anything else),
  // ErrNotInstalled, ErrNoSnapshot, ErrFilesMismatch, store errors.
  base::Result<void> Restore(const Principal& p, int64_t epoch, bool consent);
  // Records, snapshots, state and grant gone; folders removed by the pass,
  // whose error is the result. A principal without records succeeds.
  base::Result<void> Uninstall(const Principal& p);
  // Disables active records whose folder fails VerifyDir ("files") or whose
  // epoch is missing ("state"), then runs the pass. Neither fences nor moves
  // generations: sessions opened before keep their epoch. A store failure
  // ends the run and is the report's Err.
  RecoverReport Recover();

 private:
  friend class pluginstate::Session;
  friend class candidateWriter;
  struct Report {
    int RemovedDirs = 0;
    int DroppedEpochs = 0;
  };
  enum class Mode { kRollback, kRestore };

  Manager(FS& fs, Records& rec, Options opt);
  std::string stamp() const;
  bool expired(const library::PluginSnapshot& s) const;
  base::Result<void> installFiles(const std::string& digest, const std::vector<File>& files);
  base::Result<void> prepareAndCommit(const Request& req, const std::string& digest,
                                      const std::optional<library::PluginActivationRecord>& cur);
  void retire(library::PluginCommit& c, const std::vector<library::PluginSnapshot>& snaps,
              int64_t leaving, const library::PluginSnapshot& next) const;
  base::Result<void> switchTo(const library::PluginActivationRecord& cur,
                              const library::PluginSnapshot& target,
                              const std::vector<library::PluginSnapshot>& snaps, Mode mode);
  // The collection pass; the counts so far stay in `r` when it fails.
  base::Result<void> collect(Report& r);
  base::Result<void> collectEpochs(std::set<std::string>& keepDirs, Report& r);

  void fence(const Principal& p);
  void unfence(const Principal& p);
  void switched(const Principal& p);
  // With mu_ held.
  bool staleLocked(const Principal& p, uint64_t gen) const;
  base::Result<void> admitLocked(const Principal& p, uint64_t gen, std::string_view digest,
                                 int64_t epoch);

  FS& fs_;
  Records& rec_;
  const Options opt_;  // defaults applied

  std::mutex opMu_;
  mutable std::mutex mu_;
  std::map<Principal, uint64_t> gen_;      // guarded by mu_; absent = 0
  std::map<Principal, bool> fencing_;      // guarded by mu_
  std::map<Principal, uint64_t> effects_;  // guarded by mu_; generation + 1 with the marker stored
};

// The state key rule: ^[a-z][A-Za-z0-9_.-]{0,63}$.
bool validKey(std::string_view key);

}  // namespace sonavel::pluginstate
