/*
 * Puts a podcasts::Service behind the port interface of the library, so tests can run both
 * together. Methods mark the thread as inside a port call, ask the service under a ten-second
 * timeout, and translate between its millisecond numbers and the text stamps of the wire records.
 * A listener on the service uses that mark to fail the test when a local change is reported during
 * a port call.
 */
#include "library/podcast_port_testutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/context.h"
#include "base/timeutil/timeutil.h"

namespace sonavel::library::testutil {

namespace as = contracts::accountsync;
namespace tu = base::timeutil;
using namespace std::chrono_literals;

namespace {

// A depth, not a flag, so the end of a nested call does not clear the mark of the outer one. Being
// per thread, it lets the listener ignore changes reported on other threads.
thread_local int insidePort = 0;

// The shell's skip mapping: what the podcast library cannot take is skipped.
base::Result<void> skip(base::Result<void> r) {
  // These two errors concern a single record. Other errors pass through unchanged, so a real
  // failure is not mistaken for a skipped record.
  if (!r && (base::Is(r.error(), podcasts::store::ErrInvalidValue) ||
             base::Is(r.error(), podcasts::store::ErrShowNotCached))) {
    return ErrPodcastRecordSkipped;
  }
  return r;
}

int64_t millisOf(Time t) { return tu::UnixMillis(t); }

}  // namespace

// Declared first in each port method, so early returns lower the depth too. It cannot be copied,
// because a copy would lower it a second time. The calls_ total is not lowered again.
struct ServicePort::Call {
  explicit Call(ServicePort& p) {
    ++insidePort;
    ++p.calls_;
  }
  ~Call() { --insidePort; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// Takes seconds, so callers divide their milliseconds first. A time that cannot be represented
// gives an empty string.
std::string StampOf(int64_t seconds) {
  auto t = tu::FromUnixSeconds(seconds);
  return t ? tu::FormatRFC3339(*t) : std::string();
}

// Played mark and position are decided separately, so the result can hold both, for instance when
// an episode was played and then started again.
as::EpisodeState DeriveEpisodeState(std::string_view showKey, const podcasts::store::State& st) {
  as::EpisodeState out;
  out.ShowKey = std::string(showKey);
  if (st.Played && st.PlayedAt) {
    out.Played = true;
    out.PlayedAt = StampOf(*st.PlayedAt / 1000);
  }
  // Compared in whole seconds, the precision of the stamps. Played at 5000 ms and updated at 5900
  // ms are both second 5, so the position is left out; updated at 6000 ms it is included. Without
  // PlayedAt the 0 stands in.
  if (!st.Played || st.PlayedAt.value_or(0) / 1000 < st.UpdatedAt / 1000) {
    out.PositionMs = std::to_string(st.PositionMS);
    out.PositionAt = StampOf(st.UpdatedAt / 1000);
  }
  return out;
}

std::optional<as::ShowSpeed> SpeedWire(int64_t atMS, double rate) {
  // Written as a negation so that NaN is refused as well.
  if (!(rate > 0) || atMS <= 0) return std::nullopt;
  // Clamped before rounding, then printed from integers to get exactly one decimal: 1.25 becomes
  // 13 tenths and "1.3", and 3.7 becomes "3.0".
  const auto tenths = static_cast<int64_t>(std::round(std::clamp(rate, 0.5, 3.0) * 10));
  return as::ShowSpeed{std::to_string(tenths / 10) + "." + std::to_string(tenths % 10),
                       StampOf(atMS / 1000)};
}

ServicePort::ServicePort(podcasts::Service& svc, base::Clock& clock) : svc_(svc), clock_(clock) {
  stopListening_ = svc_.OnChange([](const podcasts::Event& e) {
    // Remote events are expected here, since the port itself applies remote changes.
    if (insidePort > 0 && !e.Remote) {
      ADD_FAILURE() << "a local podcast change inside a port call: the shell would call back "
                       "into the library store while the ledger holds its mutex";
    }
  });
}

ServicePort::~ServicePort() {
  if (stopListening_) stopListening_();
}

// Runs the test's hook, if set, before the service is asked. Owner calls and the three list calls
// use it; calls for a single record do not.
void ServicePort::outside() {
  if (probe_) probe_();
}

base::Result<void> ServicePort::ClaimSyncOwner(std::string_view accountID) {
  Call c(*this);
  outside();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto r = svc_.ClaimSyncOwner(ctx, accountID);
  cancel();
  return r;
}

base::Result<std::string> ServicePort::SyncOwner() {
  Call c(*this);
  outside();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto r = svc_.SyncOwner(ctx);
  cancel();
  return r;
}

base::Result<void> ServicePort::Follow(const PodcastFollow& f) {
  Call c(*this);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto r = svc_.ApplyRemoteFollow(ctx, {f.ShowKey, f.FeedURL, f.Title, f.ArtworkURL, 0});
  cancel();
  return skip(r);
}

// Unlike Follow, hands back the service's error without the skip mapping.
base::Result<void> ServicePort::Unfollow(std::string_view showKey) {
  Call c(*this);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto r = svc_.ApplyRemoteUnfollow(ctx, showKey);
  cancel();
  return r;
}

base::Result<std::vector<PodcastFollow>> ServicePort::Follows() {
  Call c(*this);
  outside();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto follows = svc_.SyncFollows(ctx);
  cancel();
  if (!follows) return follows.error();
  std::vector<PodcastFollow> out;
  for (const podcasts::SyncFollow& f : *follows) {
    auto at = tu::FromUnixMillis(f.SubscribedAt);
    // A subscription time that cannot be represented becomes a default Time; the follow itself is
    // kept.
    out.push_back({f.ShowKey, f.FeedURL, f.Title, f.ArtworkURL, at ? *at : Time{}});
  }
  return out;
}

base::Result<std::vector<PodcastState>> ServicePort::States() {
  Call c(*this);
  outside();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto states = svc_.SyncStates(ctx);
  cancel();
  if (!states) return states.error();
  std::vector<PodcastState> out;
  for (const podcasts::SyncState& s : *states) {
    out.push_back({s.EpisodeKey, DeriveEpisodeState(s.ShowKey, s.State)});
  }
  return out;
}

base::Result<std::vector<PodcastSpeed>> ServicePort::Speeds() {
  Call c(*this);
  outside();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto speeds = svc_.SyncSpeeds(ctx);
  cancel();
  if (!speeds) return speeds.error();
  std::vector<PodcastSpeed> out;
  for (const podcasts::SyncSpeed& s : *speeds) {
    // Speeds without a usable rate or time are left out of the list.
    if (auto w = SpeedWire(s.AtMS, s.Rate)) out.push_back({s.ShowKey, *w});
  }
  return out;
}

base::Result<std::optional<as::EpisodeState>> ServicePort::State(std::string_view episodeKey) {
  Call c(*this);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto st = svc_.LoadPosition(ctx, episodeKey);
  cancel();
  if (!st) return st.error();
  if (!*st) return std::optional<as::EpisodeState>();
  // The lookup is by episode alone, so ShowKey stays empty here, while States fills it.
  return std::optional<as::EpisodeState>(DeriveEpisodeState("", **st));
}

base::Result<std::optional<as::ShowSpeed>> ServicePort::Speed(std::string_view showKey) {
  Call c(*this);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto sp = svc_.ShowSpeedStamp(ctx, showKey);
  cancel();
  if (!sp) return sp.error();
  if (!*sp) return std::optional<as::ShowSpeed>();
  // Can still be empty for a stored speed, if SpeedWire rejects its rate or time.
  return SpeedWire((*sp)->AtMS, (*sp)->Rate);
}

base::Result<void> ServicePort::WriteState(std::string_view episodeKey, const PodcastWrite& w) {
  Call c(*this);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  // A stamp is converted only when its part of the write is set; otherwise 0 is passed.
  auto r = svc_.ApplyRemoteState(ctx, episodeKey, w.ShowKey, w.PositionMs,
                                 w.PositionMs ? millisOf(w.PositionAt) : 0, w.Played,
                                 w.Played ? millisOf(w.PlayedAt) : 0);
  cancel();
  return skip(r);
}

base::Result<void> ServicePort::WriteSpeed(std::string_view showKey, const as::ShowSpeed& s) {
  Call c(*this);
  double rate = 0;
  auto [end, ec] = std::from_chars(s.Speed.data(), s.Speed.data() + s.Speed.size(), rate);
  auto at = tu::ParseRFC3339(s.SpeedAt);
  // The number must use up the whole text: "1.5x" parses as 1.5 but stops before the x, so the
  // record is skipped without reaching the service.
  if (s.Speed.empty() || ec != std::errc() || end != s.Speed.data() + s.Speed.size() || !at) {
    return ErrPodcastRecordSkipped;
  }
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, 10s);
  auto r = svc_.ApplyRemoteSpeed(ctx, showKey, millisOf(*at), rate);
  cancel();
  return skip(r);
}

}  // namespace sonavel::library::testutil
