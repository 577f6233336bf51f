// Activation, snapshot retention and the collection pass.
#include "pluginstate/manager.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/files/files.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::pluginstate {

namespace {

using library::PluginActivationRecord;
using library::PluginCommit;
using library::PluginSnapshot;

struct version {
  // The defaulted comparison goes through the fields in this order, so major must stay first and
  // patch last. Parts compare as numbers: 1.10.0 is newer than 1.9.0.
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const version&) const = default;
};

// Three decimal parts in canonical form: no sign, no leading zero, no blank.
base::Result<version> parseVersion(std::string_view v) {
  auto bad = [] { return base::Errorf("{}: version", ErrInvalidPackage); };
  uint64_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const size_t dot = v.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) return bad();
    const std::string_view part = v.substr(0, dot);
    // "0" is accepted and "01" is not, so a version has just one spelling and equal versions have
    // equal text.
    if (part.empty() || (part.size() > 1 && part[0] == '0')) return bad();
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
    // from_chars stops at the first character that isn't a digit, so "1a" leaves ptr short of the
    // end. A sign gives an error for an unsigned type, and so does a number above 64 bits.
    if (ec != std::errc() || ptr != part.data() + part.size()) return bad();
    v.remove_prefix(i < 2 ? dot + 1 : v.size());
  }
  return version{parts[0], parts[1], parts[2]};
}

// The member list rule; gives the content digest of the package.
base::Result<std::string> checkPackage(const std::vector<File>& files) {
  std::set<std::string_view> seen;
  const std::string* checksums = nullptr;
  bool signature = false;
  for (const File& f : files) {
    // A repeated path is refused as well, since the second file would overwrite the first during
    // installation. The set holds views into the caller's list and copies nothing.
    if (!validPath(f.Path) || !seen.insert(f.Path).second) {
      return base::Errorf("{}: member path", ErrInvalidPackage);
    }
    if (f.Path == "checksums.json") checksums = &f.Data;
    if (f.Path == "signature.ed25519") signature = true;
  }
  if (!checksums || checksums->empty() || !signature) {
    return base::Errorf("{}: required member missing", ErrInvalidPackage);
  }
  // Nothing has compared the other members with this inventory yet; installFiles does that once
  // they are on disk.
  return ContentDigest(*checksums);
}

}  // namespace

// Writes the candidate's epoch directly: no session can see it yet.
class candidateWriter : public StateWriter {
 public:
  candidateWriter(Manager& m, const Principal& p, int64_t epoch) : m_(m), p_(p), epoch_(epoch) {}
  base::Result<void> Put(std::string_view key, std::string_view value) override {
    // The key rule is applied here, before the store is called, so a migration can't leave keys
    // that validKey refuses.
    if (!validKey(key)) return ErrInvalidKey;
    auto r = m_.rec_.PluginStatePut(p_, epoch_, key, value, -1, kStateLimits);
    if (!r) return r.error();
    return base::Ok();
  }
  base::Result<void> Delete(std::string_view key) override {
    if (!validKey(key)) return ErrInvalidKey;
    return m_.rec_.PluginStateDelete(p_, epoch_, key);
  }

 private:
  Manager& m_;
  const Principal& p_;
  int64_t epoch_;
};

bool validKey(std::string_view key) {
  // The first character must be a lower-case letter, so "theme.Dark-1" is a key while "Theme" and
  // "1theme" are not. The empty test has to come first, because key[0] and begin() + 1 need a
  // character.
  if (key.empty() || key.size() > 64 || key[0] < 'a' || key[0] > 'z') return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

Manager::Manager(FS& fs, Records& rec, Options opt)
    : fs_(fs), rec_(rec), opt_([&] {
        if (!opt.Now) opt.Now = [] { return base::SystemClock().Now(); };
        // Zero or a negative count means the default, so snapshots can't be switched off through
        // this option. The grace period below works the same way.
        if (opt.KeepSnapshots <= 0) opt.KeepSnapshots = 2;
        if (opt.SnapshotGrace <= base::Duration::zero())
          opt.SnapshotGrace = std::chrono::hours(7 * 24);
        return opt;
      }()) {}

base::Result<std::unique_ptr<Manager>> Manager::New(FS& fs, Records& rec, Options opt) {
  SONAVEL_RETURN_IF_ERROR(fs.MkdirAll("code"));
  SONAVEL_RETURN_IF_ERROR(fs.MkdirAll("staging"));
  // Makes the two new folder entries durable before a manager exists that relies on them.
  SONAVEL_RETURN_IF_ERROR(fs.SyncDir(""));
  return std::unique_ptr<Manager>(new Manager(fs, rec, std::move(opt)));
}

std::string Manager::stamp() const {
  return base::timeutil::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(opt_.Now()));
}

bool Manager::expired(const PluginSnapshot& s) const {
  // A snapshot without a superseded time is still within the number to keep. A time that can't be
  // parsed also counts as not expired: in doubt the user's state stays.
  if (s.SupersededAt.empty()) return false;
  auto at = base::timeutil::ParseRFC3339(s.SupersededAt);
  if (!at) return false;
  // The end of the grace period counts as expired: with seven days, a snapshot superseded on the
  // 1st at noon can go from the 8th at noon.
  return !(std::chrono::time_point_cast<std::chrono::nanoseconds>(opt_.Now()) <
           *at + opt_.SnapshotGrace);
}

// ---- fencing ----

void Manager::fence(const Principal& p) {
  std::scoped_lock lock(mu_);
  fencing_[p] = true;
}

void Manager::unfence(const Principal& p) {
  std::scoped_lock lock(mu_);
  fencing_.erase(p);
}

void Manager::switched(const Principal& p) {
  std::scoped_lock lock(mu_);
  // Raising the generation and lifting the fence happen under one lock, so no thread can see the
  // fence gone with the old generation still in place.
  ++gen_[p];
  fencing_.erase(p);
}

// ---- reads ----

base::Result<std::optional<PluginActivationRecord>> Manager::Active(const Principal& p) {
  return rec_.PluginActivation(p);
}

base::Result<std::vector<PluginSnapshot>> Manager::Snapshots(const Principal& p) {
  return rec_.PluginSnapshots(p);
}

base::Result<std::string> Manager::CodeDir(const Principal& p) {
  SONAVEL_ASSIGN_OR_RETURN(auto r, rec_.PluginActivation(p));
  if (!r) return ErrNotInstalled;
  if (r->Status != library::kPluginActive) return ErrDisabled;
  return CodeDirOf(r->CodeDigest);
}

// ---- activation ----

base::Result<void> Manager::installFiles(const std::string& digest,
                                         const std::vector<File>& files) {
  const std::string code = CodeDirOf(digest);
  // A folder under this digest may remain from an earlier activation. It is reused if it still
  // verifies; otherwise it is removed so that the rename below finds the name free.
  if (fs_.ReadDir(code)) {
    if (VerifyDir(fs_, code, digest)) return base::Ok();
    SONAVEL_RETURN_IF_ERROR(fs_.RemoveAll(code));
  }
  const std::string staging = StagingDirOf(digest);
  // Clears what an interrupted installation of the same package may have left, which would
  // otherwise show up as extra files in VerifyDir.
  SONAVEL_RETURN_IF_ERROR(fs_.RemoveAll(staging));
  SONAVEL_RETURN_IF_ERROR(fs_.MkdirAll(staging));
  std::set<std::string> folders = {staging};
  for (const File& f : files) {
    const std::string target = staging + "/" + f.Path;
    // Goes from the deepest parent upwards: "ui/a/b.json" gives "ui/a", then "ui". MkdirAll
    // creates them all at the first step, but each has to be in the set to be synced later. The
    // test for slash > 0 keeps slash - 1 from wrapping.
    for (size_t slash = f.Path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.Path.rfind('/', slash - 1)) {
      const std::string parent = staging + "/" + f.Path.substr(0, slash);
      if (folders.contains(parent)) continue;
      SONAVEL_RETURN_IF_ERROR(fs_.MkdirAll(parent));
      folders.insert(parent);
    }
    if (auto w = fs_.WriteFile(target, f.Data); !w) {
      base::Ignore(fs_.RemoveAll(staging));
      return w.error();
    }
  }
  // Checks what was really written against the digest, so members that don't match their inventory
  // are refused before the folder gets its final name.
  if (auto v = VerifyDir(fs_, staging, digest); !v) {
    base::Ignore(fs_.RemoveAll(staging));
    return v.error();
  }
  // The folders are synced before the rename and "code" after it. In the reverse order a crash
  // could leave the final name pointing at a folder with entries missing.
  for (const std::string& folder : folders) SONAVEL_RETURN_IF_ERROR(fs_.SyncDir(folder));
  SONAVEL_RETURN_IF_ERROR(fs_.Rename(staging, code));
  return fs_.SyncDir("code");
}

void Manager::retire(PluginCommit& c, const std::vector<PluginSnapshot>& snaps, int64_t leaving,
                     const PluginSnapshot& next) const {
  std::vector<PluginSnapshot> kept = {next};
  // The list is built as it will look after the commit, so the snapshot being added counts towards
  // the limit.
  for (const PluginSnapshot& s : snaps) {
    if (s.Epoch != leaving && s.Epoch != next.Epoch) kept.push_back(s);
  }
  std::sort(kept.begin(), kept.end(),
            [](const PluginSnapshot& a, const PluginSnapshot& b) { return a.Epoch > b.Epoch; });
  c.AddSnapshots.push_back(next);
  if (leaving != 0) c.DropSnapshots.push_back(leaving);
  const std::string now = stamp();
  // Newest first, everything beyond the limit is stamped: with a limit of 2 and epochs 4, 3 and 2,
  // epoch 2 is. A time already set stays, or each activation would restart its grace period.
  for (size_t i = static_cast<size_t>(opt_.KeepSnapshots); i < kept.size(); ++i) {
    if (kept[i].SupersededAt.empty()) c.SetSuperseded[kept[i].Epoch] = now;
  }
}

// Steps 7 to 13 of Activate: hooks, the new epoch, the snapshot of the
// version being replaced, and the commit.
base::Result<void> Manager::prepareAndCommit(const Request& req, const std::string& digest,
                                             const std::optional<PluginActivationRecord>& cur) {
  const Principal& p = req.Principal;
  // Runs before the old state is read, so that what the running version still writes while it
  // comes to rest is carried over.
  if (req.Hooks.Quiesce) SONAVEL_RETURN_IF_ERROR(req.Hooks.Quiesce());
  SONAVEL_ASSIGN_OR_RETURN(const int64_t epoch, rec_.PluginNextEpoch(p));
  const std::string now = stamp();
  PluginCommit c{.Principal = p,
                 .Record = {.Principal = p,
                            .Version = req.Package.Version,
                            .CodeDigest = digest,
                            .StateEpoch = epoch,
                            .GrantRevision = req.GrantRevision,
                            .Selection = req.Selection,
                            .EffectsStarted = false,
                            .Status = std::string(library::kPluginActive),
                            .ActivatedAt = now},
                 .NewEpochs = {epoch}};
  if (cur) {
    // Set before the state is listed and copied, since a write to the old epoch after the copy
    // would be missing from the new one. Activate lifts it on success and on failure.
    fence(p);
    SONAVEL_ASSIGN_OR_RETURN(auto values, rec_.PluginStateList(p, cur->StateEpoch));
    // A record whose epoch is gone (disabled by Recover with reason "state")
    // has no state to carry over: the new version starts empty and no
    // snapshot is kept of an activation that has nothing left to return to.
    bool epochGone = false;
    // The copy comes before Migrate, so keys the hook doesn't touch carry over unchanged. The hook
    // reads the old values and writes to the new epoch; the old epoch stays as it was for the
    // snapshot.
    if (auto copied = rec_.PluginStateCopy(p, cur->StateEpoch, epoch); !copied) {
      if (!base::Is(copied.error(), library::ErrPluginRecordNotFound)) return copied.error();
      epochGone = true;
    }
    if (req.Hooks.Migrate) {
      candidateWriter w(*this, p, epoch);
      SONAVEL_RETURN_IF_ERROR(req.Hooks.Migrate(values, w));
    }
    // Names the activation whose state was just copied, so the commit is tied to that one and not
    // to whatever is current by then.
    c.Expect = library::PluginExpect{cur->CodeDigest, cur->StateEpoch};
    SONAVEL_ASSIGN_OR_RETURN(auto snaps, rec_.PluginSnapshots(p));
    if (!epochGone) {
      retire(c, snaps, 0,
             {.Epoch = cur->StateEpoch,
              .CodeDigest = cur->CodeDigest,
              .Version = cur->Version,
              .TakenAt = now,
              .GrantRevision = cur->GrantRevision,
              .Selection = cur->Selection});
    }
  }
  // The last step that can refuse before the commit. The state is complete by now, and a failure
  // still leaves the old activation in force.
  if (req.Hooks.StartCandidate) SONAVEL_RETURN_IF_ERROR(req.Hooks.StartCandidate());
  if (req.Grant) {
    c.Grant = req.Grant;
    // Replaces the revision given in the request, because committing the grant raises the counter
    // by one: a grant that expects 1 makes this activation name 2.
    c.Record.GrantRevision = req.Grant->ExpectRevision + 1;
  }
  return rec_.PluginCommit(c);
}

base::Result<void> Manager::Activate(const Request& req) {
  // Held to the end, hooks included. CollectGarbage takes the same lock, so it can't remove the
  // new code folder or epoch while no record names them yet.
  std::scoped_lock op(opMu_);
  const Principal& p = req.Principal;
  if (req.Selection.size() > 4096) {
    return base::Errorf("{}: selection too long", ErrInvalidPackage);
  }
  SONAVEL_ASSIGN_OR_RETURN(const version v, parseVersion(req.Package.Version));
  SONAVEL_ASSIGN_OR_RETURN(const std::string digest, checkPackage(req.Package.Files));
  SONAVEL_ASSIGN_OR_RETURN(const auto cur, rec_.PluginActivation(p));
  if (cur) {
    SONAVEL_ASSIGN_OR_RETURN(const version old, parseVersion(cur->Version));
    // The same package passes when it is not active, which is how a disabled version is activated
    // again. It then gets a new epoch like any other activation.
    if (v == old && cur->CodeDigest == digest && cur->Status == library::kPluginActive) {
      return ErrSameActive;
    }
    // One version number can't stand for two different contents, and AllowDowngrade doesn't change
    // that.
    if (v == old && cur->CodeDigest != digest) return ErrVersionDigestConflict;
    if (v < old && !req.AllowDowngrade) return ErrDowngrade;
  }
  SONAVEL_RETURN_IF_ERROR(installFiles(digest, req.Package.Files));
  // On failure the new epoch and code folder may exist without a record naming them. Collecting
  // removes them, and its own error is ignored so that the caller gets the real cause. It calls
  // collect directly because opMu_ is already held.
  if (auto r = prepareAndCommit(req, digest, cur); !r) {
    unfence(p);
    Report ignored;
    base::Ignore(collect(ignored));
    return r.error();
  }
  switched(p);
  if (req.Hooks.Publish) {
    // The commit stands even if publishing fails: the new version stays active, and the caller
    // learns from ErrPublishFailed that just the last step is missing.
    if (auto r = req.Hooks.Publish(); !r)
      return base::Errorf("{}: {}", ErrPublishFailed, r.error());
  }
  return base::Ok();
}

// ---- the collection pass ----

base::Result<void> Manager::CollectGarbage() {
  std::scoped_lock op(opMu_);
  Report r;
  return collect(r);
}

// Sorts each principal's epochs into kept and dropped. With current epoch 4, snapshots 2 (expired)
// and 3, and stored epochs 1 to 4, it drops 2 and 1. The folders that kept epochs need go into
// keepDirs.
base::Result<void> Manager::collectEpochs(std::set<std::string>& keepDirs, Report& r) {
  SONAVEL_ASSIGN_OR_RETURN(auto records, rec_.PluginActivations());
  std::set<Principal> live;
  for (const PluginActivationRecord& rec : records) {
    const Principal& p = rec.Principal;
    live.insert(p);
    SONAVEL_ASSIGN_OR_RETURN(auto snaps, rec_.PluginSnapshots(p));
    SONAVEL_ASSIGN_OR_RETURN(auto epochs, rec_.PluginEpochs(p));
    std::set<int64_t> keep = {rec.StateEpoch};
    std::vector<int64_t> drop;
    for (const PluginSnapshot& s : snaps) {
      // The current epoch is kept even if an expired snapshot names it too, as dropping it would
      // delete the state in use.
      if (expired(s) && s.Epoch != rec.StateEpoch) {
        drop.push_back(s.Epoch);
      } else {
        keep.insert(s.Epoch);
        keepDirs.insert(CodeDirOf(s.CodeDigest));
      }
    }
    keepDirs.insert(CodeDirOf(rec.CodeDigest));
    for (int64_t e : epochs) {
      // Neither current nor in a snapshot, such as the epoch of an activation that failed before
      // its commit. The search keeps expired epochs from being listed twice.
      if (!keep.contains(e) && std::find(drop.begin(), drop.end(), e) == drop.end()) {
        drop.push_back(e);
      }
    }
    if (!drop.empty()) {
      SONAVEL_RETURN_IF_ERROR(rec_.PluginDropEpochs(p, drop));
      r.DroppedEpochs += static_cast<int>(drop.size());
    }
  }
  SONAVEL_ASSIGN_OR_RETURN(auto owners, rec_.PluginStatePrincipals());
  for (const Principal& p : owners) {
    // These principals have stored state but no activation record, so nothing can refer to their
    // epochs any more.
    if (live.contains(p)) continue;
    SONAVEL_ASSIGN_OR_RETURN(auto epochs, rec_.PluginEpochs(p));
    SONAVEL_RETURN_IF_ERROR(rec_.PluginDropEpochs(p, epochs));
    r.DroppedEpochs += static_cast<int>(epochs.size());
  }
  return base::Ok();
}

base::Result<void> Manager::collect(Report& r) {
  std::set<std::string> keepDirs;
  // Has to finish before folders are touched: an incomplete keepDirs would make folders in use
  // look unneeded, so an error here ends the pass.
  SONAVEL_RETURN_IF_ERROR(collectEpochs(keepDirs, r));
  // Other library partitions share this plugin folder but not their records:
  // the folders they name stay. When they cannot be read, no code folder is
  // removed at all.
  auto elsewhere = rec_.PluginOtherPartitionDigests();
  if (elsewhere) {
    for (const std::string& d : *elsewhere) keepDirs.insert(CodeDirOf(d));
  }
  auto code = fs_.ReadDir("code");
  if (!code && !base::Is(code.error(), base::files::ErrNotExist)) return code.error();
  if (code && elsewhere) {
    for (const DirEntry& e : *code) {
      const std::string path = "code/" + e.Name;
      // The entry must also be a real folder; a file or a link under a kept name is removed.
      if (e.IsDir && keepDirs.contains(path)) continue;
      SONAVEL_RETURN_IF_ERROR(fs_.RemoveAll(path));
      ++r.RemovedDirs;
    }
  }
  // Whatever is in staging is left over, because opMu_ keeps this manager from installing at the
  // same time. If the folder can't be read, it is skipped and the pass still succeeds.
  if (auto staging = fs_.ReadDir("staging")) {
    for (const DirEntry& e : *staging) {
      SONAVEL_RETURN_IF_ERROR(fs_.RemoveAll("staging/" + e.Name));
      ++r.RemovedDirs;
    }
  }
  return base::Ok();
}

}  // namespace sonavel::pluginstate
