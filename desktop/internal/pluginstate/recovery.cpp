// Rollback, restore, uninstall and the consistency check.
#include "pluginstate/manager.h"

#include <algorithm>

namespace sonavel::pluginstate {

using library::PluginActivationRecord;
using library::PluginCommit;
using library::PluginSnapshot;

// Moves a plugin back to a snapshot, removes it, or disables a record whose files or state epoch
// no longer check out. Every public operation holds opMu_ while it works on the records. Rollback,
// Restore and Uninstall also fence the principal before changing its record, lift the fence if the
// change fails, and call switched once it succeeds. Rollback and Restore share switchTo, which
// builds a single commit; collect runs last, when the records already name what must stay.
base::Result<void> Manager::switchTo(const PluginActivationRecord& cur,
                                     const PluginSnapshot& target,
                                     const std::vector<PluginSnapshot>& snaps, Mode mode) {
  const Principal& p = cur.Principal;
  const std::string now = stamp();
  // Expect ties the commit to the digest and epoch that were read, so a record changed since then
  // gives a conflict and nothing is written. EffectsStarted begins false again for the record
  // switched to.
  PluginCommit c{.Principal = p,
                 .Expect = library::PluginExpect{cur.CodeDigest, cur.StateEpoch},
                 .Record = {.Principal = p,
                            .Version = target.Version,
                            .CodeDigest = target.CodeDigest,
                            .StateEpoch = target.Epoch,
                            .GrantRevision = target.GrantRevision,
                            .Selection = target.Selection,
                            .EffectsStarted = false,
                            .Status = std::string(library::kPluginActive),
                            .ActivatedAt = now}};
  // Rollback uses the snapshot up: going from epoch 3 to snapshot 2, the record names 2, snapshot
  // 2 is dropped and epoch 3 goes with its values. Restore instead passes the current version to
  // retire as a snapshot.
  if (mode == Mode::kRollback) {
    c.DropSnapshots = {target.Epoch};
    c.DropEpochs = {cur.StateEpoch};
  } else {
    retire(c, snaps, target.Epoch,
           {.Epoch = cur.StateEpoch,
            .CodeDigest = cur.CodeDigest,
            .Version = cur.Version,
            .TakenAt = now,
            .GrantRevision = cur.GrantRevision,
            .Selection = cur.Selection});
  }
  return rec_.PluginCommit(c);
}

base::Result<void> Manager::Rollback(const Principal& p) {
  std::scoped_lock op(opMu_);
  PluginActivationRecord cur;
  PluginSnapshot target;
  {
    // The marker test and the fence under one hold of mu_: no state write
    // can start between them.
    std::scoped_lock lock(mu_);
    SONAVEL_ASSIGN_OR_RETURN(auto r, rec_.PluginActivation(p));
    if (!r) return ErrNotInstalled;
    if (r->EffectsStarted) return ErrEffectsStarted;
    SONAVEL_ASSIGN_OR_RETURN(auto snaps, rec_.PluginSnapshots(p));
    if (snaps.empty()) return ErrNoSnapshot;
    cur = std::move(*r);
    // Snapshots come highest epoch first, so with 4 and 2 stored the target is 4.
    target = snaps.front();
    fencing_[p] = true;
  }
  cur.Principal = p;
  // The empty list is enough because switchTo reads the snapshots only for a restore.
  if (auto r = switchTo(cur, target, {}, Mode::kRollback); !r) {
    unfence(p);
    return r.error();
  }
  switched(p);
  // The switch is already committed, so a failed cleanup does not turn the rollback into an error.
  Report ignored;
  base::Ignore(collect(ignored));
  return base::Ok();
}

base::Result<void> Manager::Restore(const Principal& p, int64_t epoch, bool consent) {
  if (!consent) return ErrRestoreConsent;
  std::scoped_lock op(opMu_);
  SONAVEL_ASSIGN_OR_RETURN(auto cur, rec_.PluginActivation(p));
  if (!cur) return ErrNotInstalled;
  SONAVEL_ASSIGN_OR_RETURN(auto snaps, rec_.PluginSnapshots(p));
  auto target = std::find_if(snaps.begin(), snaps.end(),
                             [&](const PluginSnapshot& s) { return s.Epoch == epoch; });
  if (target == snaps.end()) return ErrNoSnapshot;
  // Checked before the fence and the commit, so a damaged folder leaves the current version
  // active.
  SONAVEL_RETURN_IF_ERROR(VerifyDir(fs_, CodeDirOf(target->CodeDigest), target->CodeDigest));
  cur->Principal = p;
  fence(p);
  if (auto r = switchTo(*cur, *target, snaps, Mode::kRestore); !r) {
    unfence(p);
    return r.error();
  }
  switched(p);
  Report ignored;
  base::Ignore(collect(ignored));
  return base::Ok();
}

base::Result<void> Manager::Uninstall(const Principal& p) {
  std::scoped_lock op(opMu_);
  fence(p);
  if (auto r = rec_.PluginDelete(p); !r) {
    unfence(p);
    return r.error();
  }
  switched(p);
  Report ignored;
  // Unlike the two operations above, a cleanup error is returned here, although the records are
  // already deleted.
  return collect(ignored);
}

RecoverReport Manager::Recover() {
  std::scoped_lock op(opMu_);
  RecoverReport report;
  auto records = rec_.PluginActivations();
  if (!records) {
    report.Err = records.error();
    return report;
  }
  for (const PluginActivationRecord& r : *records) {
    // Records with another status keep it and its reason.
    if (r.Status != library::kPluginActive) continue;
    std::string_view reason;
    if (!VerifyDir(fs_, CodeDirOf(r.CodeDigest), r.CodeDigest)) {
      reason = kReasonFiles;
    } else {
      auto epochs = rec_.PluginEpochs(r.Principal);
      if (!epochs) {
        report.Err = epochs.error();
        return report;
      }
      // Reached only when the files verify, so damaged files take precedence as the reason. A
      // record at epoch 3 with stored epochs 1 and 2 is disabled.
      if (std::find(epochs->begin(), epochs->end(), r.StateEpoch) == epochs->end()) {
        reason = kReasonState;
      }
    }
    if (reason.empty()) continue;
    if (auto s = rec_.PluginSetStatus(r.Principal, r.CodeDigest, library::kPluginDisabled, reason);
        !s) {
      report.Err = s.error();
      return report;
    }
    report.Disabled.push_back(r.Principal);
  }
  // Reached only after every record was checked; the early returns above skip collection. The
  // counts are copied even when collect fails.
  Report pass;
  auto c = collect(pass);
  report.RemovedDirs = pass.RemovedDirs;
  report.DroppedEpochs = pass.DroppedEpochs;
  if (!c) report.Err = c.error();
  return report;
}

}  // namespace sonavel::pluginstate
