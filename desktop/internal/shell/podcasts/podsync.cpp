/*
 * Carries podcast follows, played marks, positions and speeds between the podcast service and the
 * library's sync ledger, in both directions. Outward, service events and saved positions become
 * jobs that build a wire record, queue it in the store and notify when the store took it. Inward,
 * the store calls a port that forwards to podSync, which reads the service or applies remote
 * changes to it. Events marked Remote are not queued, which keeps applied changes from going back
 * out. Jobs, the event subscription and the port hold podSync weakly, so none of them keeps it
 * alive.
 */
#include "shell/podcasts/podsync.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <utility>

#include "base/context.h"
#include "base/timeutil/timeutil.h"
#include "library/errors.h"
#include "shell/content/lastplayed.h"

namespace sonavel::shell {

namespace as = contracts::accountsync;
namespace tu = base::timeutil;
using namespace std::chrono_literals;

namespace {

// Each service call gets its own context with this limit, so a stuck call cannot hold up a job or
// the ledger without end.
constexpr base::Duration kCallLimit = 10s;
constexpr base::Duration kTickWindow = 5min;

// What the podcast library cannot take is skipped by the ledger, not failed.
base::Result<void> skip(base::Result<void> r) {
  // Only these two errors are turned into a skip; any other goes back unchanged, so the ledger can
  // tell a real failure from a record that will not fit.
  if (!r && (base::Is(r.error(), podcasts::store::ErrInvalidValue) ||
             base::Is(r.error(), podcasts::store::ErrShowNotCached))) {
    return library::ErrPodcastRecordSkipped;
  }
  return r;
}

int64_t unixSeconds(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A time text of the ledger as milliseconds: RFC 3339 in UTC, written with
// "Z" (a fraction of a second is accepted).
std::optional<int64_t> millisOfStamp(std::string_view text) {
  // The suffix is checked first because RFC 3339 also allows offsets: "2024-05-01T10:00:00+02:00"
  // would parse, yet is refused here.
  if (text.empty() || (text.back() != 'Z' && text.back() != 'z')) return std::nullopt;
  auto t = tu::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return tu::UnixMillis(*t);
}

// The ledger's port: one pointer to the sync port, which may be gone.
class podPort final : public library::PodcastPort {
 public:
  explicit podPort(std::weak_ptr<podSync> p) : p_(std::move(p)) {}

  base::Result<void> ClaimSyncOwner(std::string_view owner) override {
    return with([&](podSync& p) { return p.ClaimSyncOwner(owner); });
  }
  base::Result<void> Follow(const library::PodcastFollow& f) override {
    return with([&](podSync& p) { return p.Follow(f); });
  }
  base::Result<std::vector<library::PodcastFollow>> Follows() override {
    return with([](podSync& p) { return p.Follows(); });
  }
  base::Result<std::optional<as::ShowSpeed>> Speed(std::string_view showKey) override {
    return with([&](podSync& p) { return p.Speed(showKey); });
  }
  base::Result<std::vector<library::PodcastSpeed>> Speeds() override {
    return with([](podSync& p) { return p.Speeds(); });
  }
  base::Result<std::optional<as::EpisodeState>> State(std::string_view episodeKey) override {
    return with([&](podSync& p) { return p.State(episodeKey); });
  }
  base::Result<std::vector<library::PodcastState>> States() override {
    return with([](podSync& p) { return p.States(); });
  }
  base::Result<std::string> SyncOwner() override {
    return with([](podSync& p) { return p.SyncOwner(); });
  }
  base::Result<void> Unfollow(std::string_view showKey) override {
    return with([&](podSync& p) { return p.Unfollow(showKey); });
  }
  base::Result<void> WriteSpeed(std::string_view showKey, const as::ShowSpeed& s) override {
    return with([&](podSync& p) { return p.WriteSpeed(showKey, s); });
  }
  base::Result<void> WriteState(std::string_view episodeKey,
                                const library::PodcastWrite& w) override {
    return with([&](podSync& p) { return p.WriteState(episodeKey, w); });
  }

 private:
  // The return type is the callable's own Result, so the one "closed" error serves all the methods
  // above. The locked pointer keeps podSync alive until the call returns. The stored one must stay
  // weak: podSync holds the store and the store holds this port, which would otherwise be a cycle.
  template <class F>
  auto with(F&& fn) -> decltype(fn(std::declval<podSync&>())) {
    std::shared_ptr<podSync> p = p_.lock();
    if (!p) return base::Error::New("shell: podcast sync closed");
    return fn(*p);
  }
  std::weak_ptr<podSync> p_;
};

}  // namespace

// Stored times are milliseconds, the record's are whole seconds, so both are divided before they
// are compared. With PlayedAt 10900 and UpdatedAt 10200 both fall in second 10 and only the played
// mark is sent; with UpdatedAt 11000 the position is newer (10 < 11) and goes along. An unplayed
// episode sends just its position.
as::EpisodeState deriveEpisodeState(std::string_view showKey, const podcasts::store::State& st) {
  as::EpisodeState out;
  out.ShowKey = std::string(showKey);
  if (st.Played && st.PlayedAt) {
    out.Played = true;
    out.PlayedAt = stampOf(*st.PlayedAt / 1000);
  }
  // A played mark without its time cannot be sent; the position still can.
  if (!st.Played || !st.PlayedAt || *st.PlayedAt / 1000 < st.UpdatedAt / 1000) {
    out.PositionMs = std::to_string(st.PositionMS);
    out.PositionAt = stampOf(st.UpdatedAt / 1000);
  }
  return out;
}

std::optional<as::ShowSpeed> speedWire(int64_t atMS, double rate) {
  // Written as !(rate > 0) so that NaN is refused along with zero and negative rates; a speed
  // without a time has no wire form either.
  if (!(rate > 0) || atMS <= 0) return std::nullopt;
  // Clamped to 0.5 to 3.0, then rounded to one decimal: 1.25 gives 12.5, rounds to 13 and is sent
  // as "1.3"; 4.0 becomes "3.0". Integer tenths keep the text free of locale and float noise.
  const auto tenths = static_cast<int64_t>(std::round(std::clamp(rate, 0.5, 3.0) * 10));
  return as::ShowSpeed{std::to_string(tenths / 10) + "." + std::to_string(tenths % 10),
                       stampOf(atMS / 1000)};
}

// The clock is taken from cfg_, not from the moved-from cfg, so cfg_ must stay declared before
// clock_.
podSync::podSync(podSyncConfig cfg)
    : cfg_(std::move(cfg)), clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()) {}

podSync::~podSync() {
  // The exchange empties cancel_ before calling it, so close() followed by the destructor ends the
  // subscription once.
  if (cancel_) std::exchange(cancel_, nullptr)();
}

// Returns null without a service or a store; the other methods rely on both being there. The
// object must be owned by a shared_ptr, since the jobs take weak_from_this(). The port is
// installed before the subscription starts, so the ledger can already read when the first event
// queues something.
std::shared_ptr<podSync> newPodSync(podSyncConfig cfg) {
  if (cfg.Svc == nullptr || !cfg.Store) return nullptr;
  auto p = std::make_shared<podSync>(std::move(cfg));
  p->cfg_.Store->SetPodcastPort(std::make_shared<podPort>(p));
  std::weak_ptr<podSync> weak = p;
  p->cancel_ = p->cfg_.Svc->OnChange([weak](const podcasts::Event& e) {
    if (auto self = weak.lock()) self->onEvent(e);
  });
  return p;
}

// Stops new events first, then takes the port from the store. Jobs already handed to Do still run
// as long as the object lives.
void podSync::close() {
  if (cancel_) std::exchange(cancel_, nullptr)();
  cfg_.Store->SetPodcastPort(nullptr);
}

void podSync::run(std::function<void()> job) {
  if (cfg_.Do) {
    cfg_.Do(std::move(job));
  } else {
    // Without Do the job runs at once on the caller's thread, service calls included, so callers
    // must not hold mu_ here.
    job();
  }
}

void podSync::notify() {
  if (cfg_.Notify) cfg_.Notify();
}

void podSync::setGate(bool open) {
  // SetPodcastSync stands first so that closing reaches the store too; with the operands swapped,
  // setGate(false) would do nothing. Only an opening that the store reports as true wakes the
  // sync.
  if (cfg_.Store->SetPodcastSync(open) && open) notify();
}

void podSync::onEvent(const podcasts::Event& e) {
  if (e.Remote) return;
  std::weak_ptr<podSync> weak = weak_from_this();
  switch (e.Change) {
    case podcasts::ChangeFollowed:
      // The key is copied, as the job may run after the event reference is gone.
      run([weak, key = e.ShowKey] {
        if (auto self = weak.lock()) self->queueFollow(key);
      });
      return;
    case podcasts::ChangeUnfollowed:
      run([weak, key = e.ShowKey] {
        auto self = weak.lock();
        // An unfollow needs nothing but the key, so it is queued without asking the service.
        if (self && self->cfg_.Store->QueuePodcastUnfollow(key)) self->notify();
      });
      return;
    case podcasts::ChangePlayed:
    case podcasts::ChangeUnplayed:
      run([weak, e] {
        if (auto self = weak.lock()) self->queueMark(e);
      });
      return;
    case podcasts::ChangeSpeed:
      run([weak, key = e.ShowKey] {
        if (auto self = weak.lock()) self->queueSpeed(key);
      });
      return;
    default:
      // Positions come through onPosition, with the reason of the save.
      return;
  }
}

void podSync::queueFollow(const std::string& showKey) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto show = cfg_.Svc->Show(ctx, showKey);
  cancel();
  // The show is read when the job runs, not when the event came; if it cannot be read by then,
  // nothing is queued.
  if (!show || !show->has_value()) return;
  const podcasts::store::Show& s = **show;
  library::PodcastFollow f{.ShowKey = showKey,
                           .FeedURL = s.FeedURL,
                           .Title = s.Title,
                           .ArtworkURL = s.ArtworkURL,
                           .SubscribedAt = clock_.Now()};
  if (cfg_.Store->QueuePodcastFollow(f)) notify();
}

void podSync::queueMark(const podcasts::Event& e) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto st = cfg_.Svc->LoadPosition(ctx, e.EpisodeKey);
  cancel();
  // The mark is built from the state as it is now, not from the event, so each branch below checks
  // that the state still agrees with the event.
  if (!st || !st->has_value()) return;
  const podcasts::store::State& s = **st;
  as::EpisodeState rec;
  rec.ShowKey = e.ShowKey;
  if (e.Change == podcasts::ChangePlayed) {
    if (!s.Played || !s.PlayedAt) return;
    rec.Played = true;
    rec.PlayedAt = stampOf(*s.PlayedAt / 1000);
  } else {
    // Played again meanwhile: that mark was queued by its own event.
    if (s.Played) return;
    std::string t = stampOf(s.UpdatedAt / 1000);
    // Unplayed means both "position 0" and "not played", stamped with the same second, so the two
    // halves of the record carry one time.
    rec.PositionMs = "0";
    rec.PositionAt = t;
    rec.Played = false;
    rec.PlayedAt = t;
  }
  if (cfg_.Store->QueuePodcastState(e.EpisodeKey, rec)) notify();
}

void podSync::queueSpeed(const std::string& showKey) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto sp = cfg_.Svc->ShowSpeedStamp(ctx, showKey);
  cancel();
  if (!sp || !sp->has_value()) return;
  auto wire = speedWire((*sp)->AtMS, (*sp)->Rate);
  // A stored rate or time that speedWire refuses queues nothing.
  if (!wire) return;
  if (cfg_.Store->QueuePodcastSpeed(showKey, *wire)) notify();
}

// Limits the periodic saves to one queued record per episode in five minutes, counted from the
// last one let through: after a tick at 0:00, one at 4:59 is dropped without moving the window and
// one at 5:00 passes. Any other reason always passes and restarts the window.
void podSync::onPosition(const std::string& episodeKey, const std::string& showKey, int64_t posMS,
                         playback::SaveReason reason) {
  if (episodeKey.empty()) return;
  const base::WallTime now = clock_.Now();
  {
    // The lock covers only the map and is released before run(), which may do the store's work on
    // this thread.
    std::scoped_lock lock(mu_);
    auto it = lastPos_.find(episodeKey);
    if (reason == playback::SaveReason::kTick && it != lastPos_.end() &&
        now - it->second < kTickWindow) {
      return;
    }
    lastPos_[episodeKey] = now;
  }
  as::EpisodeState rec;
  rec.ShowKey = showKey;
  rec.PositionMs = std::to_string(std::max<int64_t>(posMS, 0));
  // Stamped before the hand-over, so a job that waits still carries the time of the save.
  rec.PositionAt = stampOf(unixSeconds(now));
  run([weak = weak_from_this(), episodeKey, rec = std::move(rec)] {
    auto self = weak.lock();
    if (self && self->cfg_.Store->QueuePodcastState(episodeKey, rec)) self->notify();
  });
}

// ---- the ledger's side ----

base::Result<std::vector<library::PodcastFollow>> podSync::Follows() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto follows = cfg_.Svc->SyncFollows(ctx);
  cancel();
  if (!follows) return follows.error();
  std::vector<library::PodcastFollow> out;
  out.reserve(follows->size());
  for (const podcasts::SyncFollow& f : *follows) {
    // A time that cannot be converted becomes the default Time; the follow itself is still listed.
    auto at = tu::FromUnixMillis(f.SubscribedAt);
    out.push_back({.ShowKey = f.ShowKey,
                   .FeedURL = f.FeedURL,
                   .Title = f.Title,
                   .ArtworkURL = f.ArtworkURL,
                   .SubscribedAt = at ? *at : library::Time{}});
  }
  return out;
}

base::Result<std::vector<library::PodcastState>> podSync::States() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto states = cfg_.Svc->SyncStates(ctx);
  cancel();
  if (!states) return states.error();
  std::vector<library::PodcastState> out;
  out.reserve(states->size());
  for (const podcasts::SyncState& s : *states) {
    out.push_back({.EpisodeKey = s.EpisodeKey, .State = deriveEpisodeState(s.ShowKey, s.State)});
  }
  return out;
}

base::Result<std::vector<library::PodcastSpeed>> podSync::Speeds() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto speeds = cfg_.Svc->SyncSpeeds(ctx);
  cancel();
  if (!speeds) return speeds.error();
  std::vector<library::PodcastSpeed> out;
  for (const podcasts::SyncSpeed& s : *speeds) {
    // Speeds without a wire form are left out, so the list can be shorter than the service's.
    if (auto w = speedWire(s.AtMS, s.Rate)) out.push_back({.ShowKey = s.ShowKey, .Speed = *w});
  }
  return out;
}

base::Result<std::optional<as::EpisodeState>> podSync::State(std::string_view episodeKey) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto st = cfg_.Svc->LoadPosition(ctx, episodeKey);
  cancel();
  if (!st) return st.error();
  // Nothing stored is an empty optional, not an error; the ledger sees an error only when the read
  // failed.
  if (!st->has_value()) return std::optional<as::EpisodeState>();
  // The lookup is by episode alone, so ShowKey stays empty here, while States() fills it.
  return std::optional<as::EpisodeState>(deriveEpisodeState("", **st));
}

base::Result<std::optional<as::ShowSpeed>> podSync::Speed(std::string_view showKey) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto sp = cfg_.Svc->ShowSpeedStamp(ctx, showKey);
  cancel();
  if (!sp) return sp.error();
  if (!sp->has_value()) return std::optional<as::ShowSpeed>();
  return speedWire((*sp)->AtMS, (*sp)->Rate);
}

base::Result<void> podSync::Follow(const library::PodcastFollow& f) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto r = cfg_.Svc->ApplyRemoteFollow(ctx, {.ShowKey = f.ShowKey,
                                             .FeedURL = f.FeedURL,
                                             .Title = f.Title,
                                             .ArtworkURL = f.ArtworkURL,
                                             .SubscribedAt = 0});
  cancel();
  return skip(r);
}

base::Result<void> podSync::Unfollow(std::string_view showKey) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto r = cfg_.Svc->ApplyRemoteUnfollow(ctx, showKey);
  cancel();
  // The one remote change whose error does not pass through skip(): it reaches the ledger as it
  // is.
  return r;
}

base::Result<void> podSync::WriteState(std::string_view episodeKey,
                                       const library::PodcastWrite& w) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  // Position and played mark are independent halves: a half that is not set goes in with time 0,
  // and its time in w is not read.
  auto r = cfg_.Svc->ApplyRemoteState(ctx, episodeKey, w.ShowKey, w.PositionMs,
                                      w.PositionMs ? tu::UnixMillis(w.PositionAt) : 0, w.Played,
                                      w.Played ? tu::UnixMillis(w.PlayedAt) : 0);
  cancel();
  return skip(r);
}

base::Result<void> podSync::WriteSpeed(std::string_view showKey, const as::ShowSpeed& s) {
  double rate = 0;
  const char* end = s.Speed.data() + s.Speed.size();
  auto [stop, ec] = std::from_chars(s.Speed.data(), end, rate);
  std::optional<int64_t> at = millisOfStamp(s.SpeedAt);
  // The whole text must be a number: "1.5x" stops before the end and is skipped. from_chars also
  // reads "inf" and "nan", hence the isfinite test. A bad speed or time is skipped before the
  // service is called.
  if (s.Speed.empty() || ec != std::errc() || stop != end || !std::isfinite(rate) || !at) {
    return library::ErrPodcastRecordSkipped;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto r = cfg_.Svc->ApplyRemoteSpeed(ctx, showKey, *at, rate);
  cancel();
  return skip(r);
}

base::Result<std::string> podSync::SyncOwner() {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto r = cfg_.Svc->SyncOwner(ctx);
  cancel();
  return r;
}

base::Result<void> podSync::ClaimSyncOwner(std::string_view owner) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kCallLimit);
  auto r = cfg_.Svc->ClaimSyncOwner(ctx, owner);
  cancel();
  // Errors stay unchanged here, as in SyncOwner(): a failed claim is no record to skip.
  return r;
}

}  // namespace sonavel::shell
