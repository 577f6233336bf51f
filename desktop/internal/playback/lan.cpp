// LAN content on the coordinator's side: a LAN track plays in the episode
// slot with an end callback; a scheduled LAN channel is a chain of tracks
// that follows the server's schedule; a live LAN body plays like a station.
#include <algorithm>

#include "diag/task.h"
#include "playback/internal.h"

namespace sonavel::playback {

using namespace std::chrono_literals;

namespace {
// Age, counted from the end of the fetch, up to which resolve uses a stored schedule without
// asking the source again.
constexpr Duration kScheduleFresh = 30min;
constexpr Duration kRefreshBefore = 10s;
constexpr Duration kEndSlack = 2s;
}  // namespace

// ---- commands ----

void Coordinator::PlayTrack(const Track& t, Duration start, EndedFunc ended) {
  impl_->update([&] {
    impl_->playTrack(t, start, std::move(ended));
    return true;
  });
}
base::Error Coordinator::PlayTrackAt(uint64_t g, const Track& t, Duration start, EndedFunc ended) {
  return impl_->updateAt(g, [&] {
    impl_->playTrack(t, start, std::move(ended));
    return std::pair{true, base::Error()};
  });
}
void Coordinator::PlayChannel(const ChannelInfo& info, std::shared_ptr<ChannelSource> src) {
  impl_->update([&] {
    impl_->playChannel(info, std::move(src));
    return true;
  });
}
base::Error Coordinator::PlayChannelAt(uint64_t g, const ChannelInfo& info,
                                       std::shared_ptr<ChannelSource> src) {
  return impl_->updateAt(g, [&] {
    impl_->playChannel(info, std::move(src));
    return std::pair{true, base::Error()};
  });
}
void Coordinator::PlayLive(const ChannelInfo& info, OpenFunc open) {
  impl_->update([&] {
    impl_->playLive(info, std::move(open));
    return true;
  });
}
base::Error Coordinator::PlayLiveAt(uint64_t g, const ChannelInfo& info, OpenFunc open) {
  return impl_->updateAt(g, [&] {
    impl_->playLive(info, std::move(open));
    return std::pair{true, base::Error()};
  });
}
void Coordinator::PlayICY(const ChannelInfo& info, LiveConnectFunc connect) {
  impl_->update([&] {
    impl_->playLive(info, impl_->icyOpener(std::move(connect)));
    return true;
  });
}
base::Error Coordinator::PlayICYAt(uint64_t g, const ChannelInfo& info, LiveConnectFunc connect) {
  return impl_->updateAt(g, [&] {
    impl_->playLive(info, impl_->icyOpener(std::move(connect)));
    return std::pair{true, base::Error()};
  });
}

// ---- tracks (mu held) ----

void Impl::playTrack(const Track& t, Duration start, EndedFunc ended) {
  // Has to come before the slot is overwritten, since it saves the position of the episode still
  // in it.
  leaveContent();
  Episode ep;
  ep.Duration = t.Info.Duration;
  episode = episodeRequest{ep, false, trackRequest{t, std::move(ended), nullptr}};
  epPos = std::max(start, Duration::zero());
  epDur = Duration::zero();
  // An unsupported track still takes the slot, so the failure belongs to it, but no restart is
  // made.
  if (!t.Info.Unsupported.empty()) {
    failed({"unsupportedFormat", false, 0, Duration::zero()});
  } else {
    restart();
  }
}

void Impl::trackFinished(const base::Error& err) {
  if (!episode || !episode->track || !episode->track->ended) return;
  // The callback gets its own task because mu is held here and it may call back into the
  // coordinator. It receives the generation that ended and can pass it to PlayTrackAt, which
  // refuses the call if gen has moved on since.
  EndedFunc cb = episode->track->ended;
  uint64_t g = gen;
  startTask("playback.ended", [cb, g, err] { cb(g, err); });
}

OpenFunc Impl::trackOpener() {
  // Everything is copied while mu is held, because the returned function runs later without it.
  // The slot must hold a track, not a channel, since t is dereferenced. The weak pointer keeps the
  // stall callback from owning the Impl.
  TrackOpenFunc open = cfg.OpenTrack;
  Track t = *episode->track->t;
  Duration start = epPos;
  std::weak_ptr<Impl> weak = weak_from_this();
  return [open, t, start, weak](const base::Context& ctx, const OpenRequest& req) -> SessionResult {
    if (!open) return UnsupportedEpisodeMedia();
    uint64_t g = req.Gen;
    return open(ctx, {.Gen = g, .Track = t, .Start = start, .OnStall = [weak, g](bool v) {
                        if (auto self = weak.lock()) self->stall(g, v);
                      }});
  };
}

// ---- channels ----

void Impl::playChannel(const ChannelInfo& info, std::shared_ptr<ChannelSource> src) {
  leaveContent();
  auto ch = std::make_shared<channelState>(info, std::move(src));
  // With no track and no callback, only the channel is set: channelOpener finds the track when it
  // connects, and trackFinished has nothing to call.
  episode = episodeRequest{Episode{}, false, trackRequest{std::nullopt, nullptr, ch}};
  epPos = epDur = Duration::zero();
  restart();
}

OpenFunc Impl::channelOpener(std::shared_ptr<channelState> ch) {
  TrackOpenFunc open = cfg.OpenTrack;
  std::function<Instant()> now = cfg.Now;
  AfterFuncType after = cfg.AfterFunc;
  std::weak_ptr<Impl> weak = weak_from_this();
  return [=](const base::Context& ctx, const OpenRequest& req) -> SessionResult {
    if (!open) return UnsupportedEpisodeMedia();
    base::Result<channelState::Resolved> r = ch->resolve(ctx, req.Gen, now);
    if (!r) return r.error();
    if (r->track.Duration > Duration::zero()) {
      // Refreshes the schedule shortly before the track ends, so that the next resolve need not
      // wait for the source. A 200 s track joined at 150 s waits 200 - 150 - 10 = 40 s; with less
      // than 10 s left the wait is zero.
      Duration wait = std::max(r->track.Duration - r->offset - kRefreshBefore, Duration::zero());
      StopFunc stop = after(wait, [ch, ctx, now] {
        if (ctx.Done()) return;
        // The result can be ignored: fetch stores a good schedule itself, and a failed one leaves
        // the old schedule in place.
        diag::StartTask("playback.schedule", [ch, ctx, now] { base::Ignore(ch->fetch(ctx, now)); });
      });
      ctx.OnDone([stop] { stop(); });
    }
    std::string id = r->track.ID;
    Track t{.Info = r->track,
            .Open = [ch, id](const base::Context& c) { return ch->source().OpenTrack(c, id); }};
    uint64_t g = req.Gen;
    return open(ctx, {.Gen = g, .Track = t, .Start = r->offset, .OnStall = [weak, g](bool v) {
                        if (auto self = weak.lock()) self->stall(g, v);
                      }});
  };
}

schedule::Place schedule::resolve(Instant t) const {
  // Walks the items from the one that was playing at `at`. With an offset of 30 s, items of 180 s
  // and 240 s, and t 200 s after `at`, pos is 230 s, which gives item 1 at 50 s. An item without a
  // duration takes all the time that remains; past the last item nothing is found.
  Duration pos = std::max((t - at) + offset, Duration::zero());
  for (size_t i = 0; i < items.size(); ++i) {
    Duration d = items[i].Duration;
    if (d <= Duration::zero() || d > pos) return {static_cast<int>(i), pos, true};
    pos -= d;
  }
  return {};
}

Instant schedule::endOf(int n) const {
  // The first item began `offset` before `at`, hence the subtraction: with items of 180 s and 240
  // s and an offset of 30 s, item 0 ends 150 s after `at` and item 1 after 390 s.
  Duration sum{0};
  for (int i = 0; i <= n && i < static_cast<int>(items.size()); ++i)
    sum += items[size_t(i)].Duration;
  return at + (sum - offset);
}

base::Result<schedule> channelState::fetch(const base::Context& ctx,
                                           const std::function<Instant()>& now) {
  Instant t0 = now();
  base::Result<ChannelNow> r = src_->ChannelNow(ctx, info_.ID);
  Instant t1 = now();
  if (!r) return r.error();
  schedule s;
  // The answer is taken to describe the middle of the request: sent at 10.0 s and back at 10.4 s,
  // it counts for 10.2 s, so the error is at most half the round trip.
  s.at = t0 + (t1 - t0) / 2;
  s.offset = std::max(r->Offset, Duration::zero());
  s.items.push_back(r->Track);
  s.items.insert(s.items.end(), r->Next.begin(), r->Next.end());
  base::WallTime server{std::chrono::milliseconds(r->ServerTimeMs)};
  // Positive when the server's clock is ahead of the local one.
  s.clockOffset = std::chrono::duration_cast<Duration>(server - s.at.Wall);
  // Locked only after the request, so that snapshot and ended, called with the coordinator's mutex
  // held, never wait for the network.
  std::scoped_lock lock(mu_);
  sched_ = s;
  fetched_ = t1;
  return s;
}

base::Result<channelState::Resolved> channelState::resolve(const base::Context& ctx, uint64_t gen,
                                                           const std::function<Instant()>& now) {
  std::optional<schedule> sched;
  Instant fetched, after;
  {
    // Works on copies, because fetch locks mu_ itself and the mutex is not recursive.
    std::scoped_lock lock(mu_);
    sched = sched_;
    fetched = fetched_;
    after = after_;
  }
  // Time never counts as earlier than after_, or a track that finished ahead of its schedule would
  // be picked again for its tail.
  auto later = [&](Instant t) { return after.Mono > t.Mono ? after : t; };
  Instant t = now();
  schedule::Place place;
  if (sched && t - fetched <= kScheduleFresh) place = sched->resolve(later(t));
  if (!place.found) {
    base::Result<schedule> s = fetch(ctx, now);
    if (!s) return s.error();
    sched = *s;
    if (sched->items.empty()) {
      return MakeSourceError({.Code = "serverError", .Retry = true});
    }
    // The clock is read again because the fetch took time. If even the new schedule is already
    // over, its first item plays from the offset the server gave.
    place = sched->resolve(later(now()));
    if (!place.found) place = {0, sched->offset, true};
  }
  std::scoped_lock lock(mu_);
  size_t i = static_cast<size_t>(place.index);
  const TrackInfo& item = sched->items[i];
  // The schedule may still point at the tail of the track that just ended. With 240 s in all and a
  // place at 238.5 s, 1.5 s remain, under the slack, so the next item starts from zero. A last
  // item has no successor and is kept.
  if (!endedID_.empty() && item.ID == endedID_ && item.Duration > Duration::zero() &&
      item.Duration - place.offset < kEndSlack && i + 1 < sched->items.size()) {
    place = {static_cast<int>(i + 1), Duration::zero(), true};
    i = i + 1;
  }
  endedID_.clear();
  // A slow resolve for an older generation must not overwrite what snapshot reports for a newer
  // one.
  if (gen >= curGen_) {
    playing_ = sched;
    playingIdx_ = place.index;
    cur_ = sched->items[i];
    next_.assign(sched->items.begin() + static_cast<ptrdiff_t>(i) + 1, sched->items.end());
    curGen_ = gen;
  }
  return Resolved{sched->items[i], place.offset};
}

void channelState::ended(Instant t) {
  std::scoped_lock lock(mu_);
  after_ = t;
  if (playing_) endedID_ = cur_.ID;
  if (playing_ && cur_.Duration > Duration::zero()) {
    // Uses playing_, not sched_, which a refresh may have replaced since, so that playingIdx_
    // still fits. The later of the real and the scheduled end becomes the earliest time for the
    // next resolve.
    Instant end = playing_->endOf(playingIdx_);
    if (end.Mono > t.Mono) after_ = end;
  }
}

void channelState::forget() {
  std::scoped_lock lock(mu_);
  // Makes the next resolve fetch; playing_ and cur_ stay, so snapshot goes on showing the last
  // track.
  sched_.reset();
  after_ = {};
}

std::pair<ChannelInfo, TrackInfo> channelState::snapshot() {
  std::scoped_lock lock(mu_);
  ChannelInfo out = info_;
  out.Next = next_;
  if (playing_) out.ClockOffset = playing_->clockOffset;
  return {out, cur_};
}

// ---- live bodies ----

void Impl::playLive(const ChannelInfo& info, OpenFunc open) {
  leaveEpisode();
  local.reset();
  station.clear();
  url.clear();
  live = liveRequest{info, std::move(open)};
  restart();
}

OpenFunc Impl::icyOpener(LiveConnectFunc connect) {
  LiveOpenFunc openLive = cfg.OpenLive;
  return [openLive, connect](const base::Context& ctx, const OpenRequest& req) -> SessionResult {
    // Checked before connect, so no connection is opened that nothing could play. connect runs
    // inside the opener, which gives each opening its own body.
    if (!openLive) return UnsupportedEpisodeMedia();
    base::Result<LiveBody> b = connect(ctx);
    if (!b) return b.error();
    return openLive(ctx, req, std::move(b->Body), b->MetaInt);
  };
}

}  // namespace sonavel::playback
