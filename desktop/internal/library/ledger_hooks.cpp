// What stands for the continue list's and the podcast records' own
// decisions, and for the projections of the last station and of podcast
// records, until those records are synchronised: nothing queues their
// intents yet, so a run that turns up anyway stays queued untouched and a
// confirmed record is kept in the confirmed table only (a later snapshot or
// re-projection projects it).

#include "library/ledger_internal.h"

namespace sonavel::library {

base::Result<Assign> assignContinue(Tx&, const SyncSession&, const std::optional<SyncRecord>&,
                                    OpFrame&, const std::vector<PendRow>&) {
  return Assign::kWait;
}

void noteContinueSent(const Store&, const std::vector<PendRow>&) {}

base::Result<Assign> assignPodcastState(const std::vector<PendRow>&,
                                        const std::optional<SyncRecord>&, OpFrame&) {
  return Assign::kWait;
}

base::Result<Assign> assignPodcastSpeed(const std::vector<PendRow>&,
                                        const std::optional<SyncRecord>&, OpFrame&) {
  return Assign::kWait;
}

base::Result<void> projectLastStation(Tx&, const SyncSession&, RemoteChanges&, const SyncRecord&) {
  return base::Ok();
}

base::Result<void> projectPodcast(Tx&, const SyncSession&, RemoteChanges&, const SyncRecord&) {
  return base::Ok();
}

}  // namespace sonavel::library
