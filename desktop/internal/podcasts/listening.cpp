// Positions, played marks, speeds, the up-next queue and the account-sync
// operations.
#include "podcasts/internal.h"

namespace sonavel::podcasts {

namespace {

// SavePosition stores the exact position. ResumePosition takes these milliseconds off when it
// reads it back, so changing the value also affects positions already stored.
constexpr int64_t kResumeBackMS = 3000;
// The most rows one MarkShowPlayed call reads. A show with more unplayed episodes than this keeps
// the rest until the next call.
constexpr int64_t kMarkShowLimit = 10000;

}  // namespace

// Writes to the store first and emits only after that succeeds, so listeners never hear of a
// position that was not stored. The other local changes below keep the same order.
base::Result<void> Service::SavePosition(const base::Context& ctx, std::string_view episodeKey,
                                         std::string_view showKey, int64_t positionMS,
                                         int64_t durationMS) {
  SONAVEL_RETURN_IF_ERROR(
      cfg_.Store->SavePosition(ctx, episodeKey, showKey, positionMS, durationMS, nowMS()));
  emit(Event{EventListening, std::string(showKey), std::string(episodeKey), ChangePosition});
  return base::Ok();
}

// Holds no value when the episode has no stored state, which is not an error. Unlike
// ResumePosition, it hands back the stored state unadjusted.
base::Result<std::optional<store::State>> Service::LoadPosition(const base::Context& ctx,
                                                                std::string_view episodeKey) {
  return cfg_.Store->LoadState(ctx, episodeKey);
}

// Gives the place to start playback from, which is not the stored position itself. It only reads,
// so it emits nothing.
base::Result<int64_t> Service::ResumePosition(const base::Context& ctx,
                                              std::string_view episodeKey) {
  SONAVEL_ASSIGN_OR_RETURN(auto st, cfg_.Store->LoadState(ctx, episodeKey));
  // The played mark wins over a saved position: an episode saved at 60000 and then marked played
  // starts again from 0.
  if (!st || st->Played) return int64_t{0};
  // Clamped because the step back can pass the start: 60000 gives 57000, but 2500 would give -500
  // and becomes 0.
  return std::max<int64_t>(st->PositionMS - kResumeBackMS, 0);
}

base::Result<void> Service::MarkPlayed(const base::Context& ctx, std::string_view episodeKey,
                                       std::string_view showKey) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->MarkPlayed(ctx, episodeKey, showKey, nowMS()));
  emit(Event{EventListening, std::string(showKey), std::string(episodeKey), ChangePlayed});
  return base::Ok();
}

// Marks the episodes one by one through MarkPlayed, so each gets its own event. It is not one
// transaction: at the first failure it stops, and Count tells how many were marked before and stay
// marked. Episodes already played are filtered out, so a repeated call counts 0.
Service::Marked Service::MarkShowPlayed(const base::Context& ctx, std::string_view showKey) {
  auto rows = cfg_.Store->ShowEpisodes(ctx, showKey, store::FilterUnplayed, kMarkShowLimit, 0);
  if (!rows) return Marked{0, rows.error()};
  Marked m;
  for (const store::EpisodeRow& r : *rows) {
    if (auto done = MarkPlayed(ctx, r.Ep.EpisodeKey, showKey); !done) {
      m.Err = done.error();
      break;
    }
    ++m.Count;
  }
  return m;
}

// The event follows any successful store call, even when the episode had no state to change.
base::Result<void> Service::MarkUnplayed(const base::Context& ctx, std::string_view episodeKey,
                                         std::string_view showKey) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->MarkUnplayed(ctx, episodeKey, showKey, nowMS()));
  emit(Event{EventListening, std::string(showKey), std::string(episodeKey), ChangeUnplayed});
  return base::Ok();
}

base::Result<std::optional<double>> Service::ShowSpeed(const base::Context& ctx,
                                                       std::string_view showKey) {
  return cfg_.Store->ShowSpeed(ctx, showKey);
}

// The speed belongs to the show, so the event carries an empty episode key. A rate the store
// refuses, such as 0, returns its error and emits nothing.
base::Result<void> Service::SetShowSpeed(const base::Context& ctx, std::string_view showKey,
                                         double rate) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->SetShowSpeed(ctx, showKey, rate, nowMS()));
  emit(Event{EventListening, std::string(showKey), "", ChangeSpeed});
  return base::Ok();
}

// ---- Up next ----

base::Result<void> Service::queueAt(const base::Context& ctx, std::string_view episodeKey,
                                    bool first) {
  // The row is needed for its show key, which goes into both the queue entry and the event.
  SONAVEL_ASSIGN_OR_RETURN(auto row, cfg_.Store->GetEpisodeRow(ctx, episodeKey));
  // An unknown episode counts as success: nothing is queued and no event is sent.
  if (!row) return base::Ok();
  const std::string& show = row->Ep.ShowKey;
  SONAVEL_RETURN_IF_ERROR(first ? cfg_.Store->QueueNext(ctx, episodeKey, show, nowMS())
                                : cfg_.Store->QueueLast(ctx, episodeKey, show, nowMS()));
  emit(Event{EventListening, show, std::string(episodeKey)});
  return base::Ok();
}

base::Result<void> Service::QueueNext(const base::Context& ctx, std::string_view episodeKey) {
  return queueAt(ctx, episodeKey, true);
}

base::Result<void> Service::QueueLast(const base::Context& ctx, std::string_view episodeKey) {
  return queueAt(ctx, episodeKey, false);
}

// Gives the queue in its stored order, without the entries whose episode can't be loaded. Those
// entries stay in the queue, as this only reads, so the list can be shorter than the queue until
// PopUpNext drops them.
base::Result<std::vector<store::EpisodeRow>> Service::UpNext(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(auto entries, cfg_.Store->UpNext(ctx));
  std::vector<store::EpisodeRow> out;
  for (const store::QueueEntry& e : entries) {
    auto row = cfg_.Store->GetEpisodeRow(ctx, e.EpisodeKey);
    if (row && *row) out.push_back(std::move(**row));
  }
  return out;
}

// Takes entries off the front until one still has its episode row, and returns that row. An empty
// result means the queue ran out. With two vanished episodes ahead of a good one, a single call
// removes all three entries and emits three events.
base::Result<std::optional<store::EpisodeRow>> Service::PopUpNext(const base::Context& ctx) {
  for (;;) {
    SONAVEL_ASSIGN_OR_RETURN(auto entry, cfg_.Store->PopUpNext(ctx));
    if (!entry) return std::optional<store::EpisodeRow>();
    // Sent before the row is looked up, because the entry has left the queue whatever the lookup
    // finds. The keys come from the entry, as there may be no row to take them from.
    emit(Event{EventListening, entry->ShowKey, entry->EpisodeKey});
    SONAVEL_ASSIGN_OR_RETURN(auto row, cfg_.Store->GetEpisodeRow(ctx, entry->EpisodeKey));
    if (row) return row;
  }
}

base::Result<void> Service::RemoveFromQueue(const base::Context& ctx, std::string_view episodeKey) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->RemoveFromQueue(ctx, episodeKey));
  // The show key is left empty because the caller gives only the episode.
  emit(Event{EventListening, "", std::string(episodeKey)});
  return base::Ok();
}

base::Result<void> Service::ClearQueue(const base::Context& ctx) {
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->ClearQueue(ctx));
  // No keys at all: the change concerns the whole queue, not one show or episode.
  emit(Event{EventListening});
  return base::Ok();
}

// ---- Account sync ----

base::Result<std::vector<SyncFollow>> Service::SyncFollows(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(auto subs, cfg_.Store->Subscriptions(ctx));
  std::vector<SyncFollow> out;
  out.reserve(subs.size());
  for (const store::SubscriptionRow& s : subs) {
    out.push_back(SyncFollow{s.S.ShowKey, s.S.FeedURL, s.S.Title, s.S.ArtworkURL, s.SubscribedAt});
  }
  return out;
}

base::Result<std::vector<SyncState>> Service::SyncStates(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(auto rows, cfg_.Store->AllStates(ctx));
  std::vector<SyncState> out;
  out.reserve(rows.size());
  for (store::StateRow& r : rows) out.push_back(SyncState{r.EpisodeKey, r.ShowKey, r.St});
  return out;
}

base::Result<std::vector<SyncSpeed>> Service::SyncSpeeds(const base::Context& ctx) {
  SONAVEL_ASSIGN_OR_RETURN(auto rows, cfg_.Store->ListShowSpeeds(ctx));
  std::vector<SyncSpeed> out;
  out.reserve(rows.size());
  for (const store::SpeedRow& r : rows) out.push_back(SyncSpeed{r.ShowKey, r.Rate, r.AtMS});
  return out;
}

// Gives the rate together with its time stamp, where ShowSpeed gives the rate alone.
base::Result<std::optional<store::DB::SpeedStamp>> Service::ShowSpeedStamp(
    const base::Context& ctx, std::string_view showKey) {
  return cfg_.Store->ShowSpeedStamp(ctx, showKey);
}

// Can be repeated without harm. The show row is written before the subscription, so if subscribing
// fails, a retry finds the row and goes on from there.
base::Result<void> Service::ApplyRemoteFollow(const base::Context& ctx, const SyncFollow& f) {
  SONAVEL_ASSIGN_OR_RETURN(auto show, cfg_.Store->GetShow(ctx, f.ShowKey));
  // The remote title, feed address and artwork only fill in a show the store lacks. A show already
  // there keeps its own values.
  if (!show) {
    store::Show s;
    s.ShowKey = f.ShowKey;
    s.FeedURL = f.FeedURL;
    s.Title = f.Title;
    s.ArtworkURL = f.ArtworkURL;
    SONAVEL_RETURN_IF_ERROR(cfg_.Store->PutShow(ctx, s, nowMS()));
  }
  SONAVEL_ASSIGN_OR_RETURN(bool subscribed, cfg_.Store->IsSubscribed(ctx, f.ShowKey));
  // Already followed: no write and no event, so a repeated sync stays silent.
  if (subscribed) return base::Ok();
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->Subscribe(ctx, f.ShowKey, nowMS()));
  // The last field marks the change as remote, which lets listeners tell it from one made on this
  // device.
  emit(Event{EventSubscription, f.ShowKey, "", ChangeFollowed, true});
  return base::Ok();
}

base::Result<void> Service::ApplyRemoteUnfollow(const base::Context& ctx,
                                                std::string_view showKey) {
  SONAVEL_ASSIGN_OR_RETURN(bool subscribed, cfg_.Store->IsSubscribed(ctx, showKey));
  if (!subscribed) return base::Ok();
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->Unsubscribe(ctx, showKey));
  emit(Event{EventSubscription, std::string(showKey), "", ChangeUnfollowed, true});
  return base::Ok();
}

// Position and played mark are separate optional values, each with its own time, so one can be
// applied without the other. The event says ChangeNone, as this method doesn't learn from the
// store which of them took effect.
base::Result<void> Service::ApplyRemoteState(const base::Context& ctx, std::string_view episodeKey,
                                             std::string_view showKey,
                                             std::optional<int64_t> positionMS, int64_t positionAt,
                                             std::optional<bool> played, int64_t playedAt) {
  store::RemoteState r{std::string(showKey), positionMS, positionAt, played, playedAt};
  SONAVEL_RETURN_IF_ERROR(cfg_.Store->ApplyRemoteState(ctx, episodeKey, r));
  emit(Event{EventListening, std::string(showKey), std::string(episodeKey), ChangeNone, true});
  return base::Ok();
}

base::Result<void> Service::ApplyRemoteSpeed(const base::Context& ctx, std::string_view showKey,
                                             int64_t atMS, double rate) {
  // The store takes the rate before the time, the reverse of this method's own order. Both are
  // numbers that convert silently, so a swap would still compile. No event is sent for a remote
  // speed.
  return cfg_.Store->ApplyRemoteSpeed(ctx, showKey, rate, atMS);
}

base::Result<std::string> Service::SyncOwner(const base::Context&) {
  return cfg_.Store->SyncOwner();
}

// Makes no comparison with the stored owner here. A caller that cares who owned the data before
// reads SyncOwner first.
base::Result<void> Service::ClaimSyncOwner(const base::Context&, std::string_view accountID) {
  return cfg_.Store->SetSyncOwner(accountID);
}

}  // namespace sonavel::podcasts
