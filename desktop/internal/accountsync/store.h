// What the account-sync component needs of the library's sync ledger, as
// small interfaces, and `LibraryStore`, which serves all of them from a
// library::Store.
//
//   auto ledger = std::make_shared<accountsync::LibraryStore>(live);   // live outlives it
//   cfg.Store = ledger;
//
// Every operation that takes a session is one write transaction of the
// library store and fails with library::ErrStaleSession when the session is
// no longer the partition's active one (library/store.h has the details).
//
// Thread safety: any thread (the library store serialises its calls).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/store.h"
#include "library/sync.h"

namespace sonavel::accountsync {

using library::SyncSession;

// The engine's ledger operations.
class Store {
 public:
  // Lets the engine's copy be destroyed through the interface. A new pure virtual function here
  // also needs a forwarder in LibraryStore, which otherwise becomes abstract and can no longer be
  // created.
  virtual ~Store() = default;
  // A segment is named by source, day and segment number together. The engine acknowledges
  // segments the service took and also those the contract refuses before sending; either way they
  // leave the pending work until the day's total grows.
  virtual base::Result<void> AckStatsComponent(const SyncSession& s, std::string_view sourceID,
                                               std::string_view day, int64_t segment,
                                               int64_t total) = 0;
  // Has three outcomes: an error, success without a value, and success with a source. Check the
  // result before the optional. No value is a normal state, for example after a source was frozen
  // by a repeated refusal.
  virtual base::Result<std::optional<library::ActiveSource>> ActiveStatsSource(
      const SyncSession& s) = 0;
  // The page is applied in one transaction, so a failure leaves none of its changes behind and the
  // page can be applied again.
  virtual base::Result<library::RemoteChanges> ApplyPage(const SyncSession& s,
                                                         const library::PageData& p) = 0;
  // Takes a single result, so each one is its own transaction. If one fails halfway through a push
  // answer, those applied before it stay applied.
  virtual base::Result<library::Outcome> ApplyPushResult(const SyncSession& s,
                                                         const library::PushResult& r) = 0;
  // Takes the snapshot whole rather than page by page, so readers of the ledger see the state
  // before it or after it and nothing between.
  virtual base::Result<library::RemoteChanges> ApplySnapshot(const SyncSession& s,
                                                             const library::Snapshot& snap) = 0;
  virtual base::Result<void> DeferPodcastOperation(const SyncSession& s, std::string_view opID) = 0;
  virtual base::Result<int64_t> InitializeFromGuest(const SyncSession& s,
                                                    const library::GuestClaim& claim) = 0;
  virtual base::Result<void> MarkInitialPullComplete(const SyncSession& s) = 0;
  // A source has to be marked before its segments go out. A conflict that returns the same source
  // counts as registered too, since the service already holds it.
  virtual base::Result<void> MarkStatsSourceRegistered(const SyncSession& s,
                                                       std::string_view sourceID) = 0;
  virtual base::Result<void> MarkStatsSourceRejected(const SyncSession& s,
                                                     std::string_view sourceID) = 0;
  // A reset is recognised by the generation growing. With 5 stored, a reported 7 must lead to a
  // new active source, while a reported 5 must leave the present one in place.
  virtual base::Result<std::string> ObserveStatsReset(const SyncSession& s, int64_t generation) = 0;
  // Sources are those still to be registered and Components the segments to send; both empty means
  // nothing is due. A source frozen after refusals appears in neither.
  virtual base::Result<library::StatsWork> PendingStatsWork(const SyncSession& s) = 0;
  virtual base::Result<int64_t> PodcastBackfill(const SyncSession& s) = 0;
  // Operation IDs come from the caller's function, not from the ledger itself.
  virtual base::Result<library::PushBatch> PreparePush(const SyncSession& s,
                                                       const library::OperationIDFunc& ids,
                                                       int limit) = 0;
  virtual base::Result<void> QuarantineOperation(const SyncSession& s, std::string_view opID,
                                                 std::string_view reason) = 0;
  // Takes the IDs of a whole batch, so the attempt is recorded for all of them or for none.
  virtual base::Result<void> RecordSendAttempt(const SyncSession& s,
                                               const std::vector<std::string>& ids) = 0;
  virtual base::Result<void> ReprojectPodcasts(const SyncSession& s) = 0;
  // Used when a segment is refused although its source was registered: the source has to become
  // pending again so that the next push can repeat the registration.
  virtual base::Result<void> ResetStatsSourceRegistration(const SyncSession& s,
                                                          std::string_view sourceID) = 0;
  // The stored epoch goes into the envelope of later pushes as streamEpoch. While none is stored,
  // the envelope leaves that member out.
  virtual base::Result<void> SetSyncEpoch(const SyncSession& s, std::string_view epoch) = 0;
  virtual base::Result<int64_t> StatsGeneration(const SyncSession& s) = 0;
  virtual base::Result<void> StoreStatsGenerationRecord(const SyncSession& s,
                                                        const library::SyncRecord& r) = 0;
  // The value is passed to Transport::Pull, where an empty cursor means that no cursor parameter
  // is sent.
  virtual base::Result<std::string> SyncCursor(const SyncSession& s) = 0;
  virtual base::Result<std::string> SyncEpoch(const SyncSession& s) = 0;
  virtual base::Result<library::SyncStatus> SyncStatus(const SyncSession& s) = 0;
};

// The statistics hook's writes.
class HookStore {
 public:
  virtual ~HookStore() = default;
  // The source is the argument, not a field of the component; callers may leave the component's
  // own SourceID unset. The total is the day's running sum, so a later call for the same day
  // replaces the figure instead of adding to it.
  virtual base::Result<void> StoreStatsComponent(const SyncSession& s, std::string_view sourceID,
                                                 const library::StatsComponent& c) = 0;
};

// What starting the statistics hook needs.
class StartStore : public HookStore {
 public:
  // Returns the new source's ID. The source active until then is frozen, but what it already holds
  // is still registered and sent.
  virtual base::Result<std::string> BeginStatsSource(const SyncSession& s, int64_t generation) = 0;
  // Declared in Store as well, with the same signature. The single override in LibraryStore serves
  // both.
  virtual base::Result<int64_t> StatsGeneration(const SyncSession& s) = 0;
};

// The last-station watcher's operations (the routed session's, no session
// argument).
class LastStationStore {
 public:
  virtual ~LastStationStore() = default;
  // Unlike its neighbours it has no error to return; a caller sees a station or nothing.
  virtual std::optional<std::string> ConfirmedLastStation() = 0;
  virtual base::Result<void> QueueLastStation(std::string_view station) = 0;
  virtual base::Result<void> SetLastStation(std::string_view station) = 0;
};

// The service facade's operations.
class ServiceStore {
 public:
  virtual ~ServiceStore() = default;
  // The recoveries to choose from come from SyncRecoveries, under the same session.
  virtual base::Result<void> DismissRecovery(const SyncSession& s, int64_t id) = 0;
  virtual base::Result<void> EndAccountSession(const SyncSession& s) = 0;
  virtual base::Result<std::vector<library::RecoveryEntry>> SyncRecoveries(
      const SyncSession& s) = 0;
  // Shares its signature with Store::SyncStatus, so the two declarations have to change together.
  virtual base::Result<library::SyncStatus> SyncStatus(const SyncSession& s) = 0;
};

// The guest partition's statistics origin, rotated at sign-out.
class GuestRotator {
 public:
  virtual ~GuestRotator() = default;
  // Works on the guest partition and takes no session, so the stale-session check described at the
  // top does not apply to it.
  virtual base::Result<std::string> RotateGuestStatsOrigin() = 0;
};

// All of the above over one library store, which must outlive it.
class LibraryStore final : public Store,
                           public StartStore,
                           public LastStationStore,
                           public ServiceStore,
                           public GuestRotator {
 public:
  // Keeps a reference and owns nothing: a LibraryStore used after its library store is gone reads
  // freed memory. Copies refer to the same library store.
  explicit LibraryStore(library::Store& s) : s_(s) {}
  // Gives the whole library store to code that needs more than the narrow interfaces offer.
  library::Store& Library() { return s_; }

  // The forwarders from here on add no lock, cache or translation. Errors pass through unchanged,
  // so a caller can still test the result for library::ErrStaleSession.
  base::Result<void> AckStatsComponent(const SyncSession& s, std::string_view sourceID,
                                       std::string_view day, int64_t segment,
                                       int64_t total) override {
    return s_.AckStatsComponent(s, sourceID, day, segment, total);
  }
  base::Result<std::optional<library::ActiveSource>> ActiveStatsSource(
      const SyncSession& s) override {
    return s_.ActiveStatsSource(s);
  }
  base::Result<library::RemoteChanges> ApplyPage(const SyncSession& s,
                                                 const library::PageData& p) override {
    return s_.ApplyPage(s, p);
  }
  base::Result<library::Outcome> ApplyPushResult(const SyncSession& s,
                                                 const library::PushResult& r) override {
    return s_.ApplyPushResult(s, r);
  }
  base::Result<library::RemoteChanges> ApplySnapshot(const SyncSession& s,
                                                     const library::Snapshot& snap) override {
    return s_.ApplySnapshot(s, snap);
  }
  base::Result<void> DeferPodcastOperation(const SyncSession& s, std::string_view opID) override {
    return s_.DeferPodcastOperation(s, opID);
  }
  base::Result<int64_t> InitializeFromGuest(const SyncSession& s,
                                            const library::GuestClaim& claim) override {
    return s_.InitializeFromGuest(s, claim);
  }
  base::Result<void> MarkInitialPullComplete(const SyncSession& s) override {
    return s_.MarkInitialPullComplete(s);
  }
  base::Result<void> MarkStatsSourceRegistered(const SyncSession& s,
                                               std::string_view sourceID) override {
    return s_.MarkStatsSourceRegistered(s, sourceID);
  }
  base::Result<void> MarkStatsSourceRejected(const SyncSession& s,
                                             std::string_view sourceID) override {
    return s_.MarkStatsSourceRejected(s, sourceID);
  }
  base::Result<std::string> ObserveStatsReset(const SyncSession& s, int64_t generation) override {
    return s_.ObserveStatsReset(s, generation);
  }
  base::Result<library::StatsWork> PendingStatsWork(const SyncSession& s) override {
    return s_.PendingStatsWork(s);
  }
  base::Result<int64_t> PodcastBackfill(const SyncSession& s) override {
    return s_.PodcastBackfill(s);
  }
  base::Result<library::PushBatch> PreparePush(const SyncSession& s,
                                               const library::OperationIDFunc& ids,
                                               int limit) override {
    return s_.PreparePush(s, ids, limit);
  }
  base::Result<void> QuarantineOperation(const SyncSession& s, std::string_view opID,
                                         std::string_view reason) override {
    return s_.QuarantineOperation(s, opID, reason);
  }
  base::Result<void> RecordSendAttempt(const SyncSession& s,
                                       const std::vector<std::string>& ids) override {
    return s_.RecordSendAttempt(s, ids);
  }
  base::Result<void> ReprojectPodcasts(const SyncSession& s) override {
    return s_.ReprojectPodcasts(s);
  }
  base::Result<void> ResetStatsSourceRegistration(const SyncSession& s,
                                                  std::string_view sourceID) override {
    return s_.ResetStatsSourceRegistration(s, sourceID);
  }
  base::Result<void> SetSyncEpoch(const SyncSession& s, std::string_view epoch) override {
    return s_.SetSyncEpoch(s, epoch);
  }
  // Overrides both Store::StatsGeneration and StartStore::StatsGeneration, so the engine and the
  // hook's start read the same value.
  base::Result<int64_t> StatsGeneration(const SyncSession& s) override {
    return s_.StatsGeneration(s);
  }
  base::Result<void> StoreStatsGenerationRecord(const SyncSession& s,
                                                const library::SyncRecord& r) override {
    return s_.StoreStatsGenerationRecord(s, r);
  }
  base::Result<std::string> SyncCursor(const SyncSession& s) override { return s_.SyncCursor(s); }
  base::Result<std::string> SyncEpoch(const SyncSession& s) override { return s_.SyncEpoch(s); }
  // Overrides the function of this name in both Store and ServiceStore.
  base::Result<library::SyncStatus> SyncStatus(const SyncSession& s) override {
    return s_.SyncStatus(s);
  }

  // Comes from HookStore by way of StartStore. HookStore is a base only once, so a LibraryStore
  // also converts to a HookStore without ambiguity.
  base::Result<void> StoreStatsComponent(const SyncSession& s, std::string_view sourceID,
                                         const library::StatsComponent& c) override {
    return s_.StoreStatsComponent(s, sourceID, c);
  }
  base::Result<std::string> BeginStatsSource(const SyncSession& s, int64_t generation) override {
    return s_.BeginStatsSource(s, generation);
  }

  // This and the next two act on whichever session the library routes to at the time of the call,
  // so a caller cannot pin them to one session.
  std::optional<std::string> ConfirmedLastStation() override { return s_.ConfirmedLastStation(); }
  base::Result<void> QueueLastStation(std::string_view station) override {
    return s_.QueueLastStation(station);
  }
  base::Result<void> SetLastStation(std::string_view station) override {
    return s_.SetLastStation(station);
  }

  base::Result<void> DismissRecovery(const SyncSession& s, int64_t id) override {
    return s_.DismissRecovery(s, id);
  }
  base::Result<void> EndAccountSession(const SyncSession& s) override {
    return s_.EndAccountSession(s);
  }
  base::Result<std::vector<library::RecoveryEntry>> SyncRecoveries(const SyncSession& s) override {
    return s_.SyncRecoveries(s);
  }

  base::Result<std::string> RotateGuestStatsOrigin() override {
    return s_.RotateGuestStatsOrigin();
  }

 private:
  // A reference cannot be reseated, so a LibraryStore stays with one library store for life and
  // cannot be assigned to.
  library::Store& s_;
};

}  // namespace sonavel::accountsync
