/*
 * Turns setting changes, account sessions, favorites and searches into telemetry calls, after
 * filtering out what should not be reported. Lookups go through optional ports in a fixed order of
 * preference, where the first port that is set answers. The account code is kept here as well as
 * handed to the telemetry, so that it can be sent again when consent returns. Its mutex is held
 * just to copy or store the code, never during a telemetry call.
 */
#include "shell/reports/usage.h"

#include <algorithm>
#include <array>
#include <utility>

#include "contracts/flakeid/flakeid.h"

namespace sonavel::shell {
namespace {

// The size must match the rows: an extra row does not compile, and a missing one would leave an
// empty pair that matches an empty key. The names are literals, so a returned view stays valid.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kSettingEvents = {{
    {"launchAtLogin", "launch_at_login"},
    {"dockIcon", "dock_icon"},
    {"menuBarText", "tray_title"},
    {"panelView", "panel_view"},
    {"coverColors", "cover_colors"},
    {"compactList", "compact_list"},
    {"showLogos", "station_logos"},
    {"coverSearch", "cover_search"},
    {"downloadLogos", "logo_download"},
    {"notifyTrack", "track_notifications"},
    {"language", "interface_language"},
    {"onLaunch", "on_launch"},
    {"resumeAfterSleep", "resume_after_sleep"},
    {"pauseDisconnect", "pause_disconnect"},
    {"streamQuality", "stream_quality"},
    {"smoothFade", "fade"},
    {"hideRegion", "hide_unavailable_in_region"},
    {"eqEnabled", "eq_enabled"},
    {"eqAuto", "eq_auto_genre"},
    {"proxy", "proxy"},
    {"autoUpdate", "update_check"},
    {"updateChannel", "update_channel"},
}};

// "AB12-CD34" becomes "AB12CD34", and "--" becomes empty, which callers treat as no code.
std::string withoutHyphens(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c != '-') out += c;
  }
  return out;
}

// Returns a view into the input, so the input must outlive it. For "  jazz " the bounds are 2 and
// 5, giving length 4; a blank text gives an empty view.
std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string_view> settingEventFor(std::string_view key) {
  for (const auto& [k, name] : kSettingEvents) {
    if (k == key) return name;
  }
  return std::nullopt;
}

UsageEvents::UsageEvents(std::shared_ptr<Telemetry> t, UsagePorts ports, base::Clock& clock)
    : t_(std::move(t)), ports_(std::move(ports)), clock_(clock) {}

void UsageEvents::settingChanged(std::string_view name) {
  if (t_) t_->SettingChanged(name);
}

void UsageEvents::applyConsent(bool on) {
  if (!t_) return;
  t_->SetConsent(on);
  if (!on) return;
  // The analytics client drops the account while consent is off.
  std::string code = AccountCode();
  if (!code.empty()) t_->SetAccount(code);
}

std::string UsageEvents::AccountCode() const {
  std::scoped_lock l(acctMu_);
  return accountCode_;
}

void UsageEvents::AccountEvent(int kind, std::string_view, std::string_view code, bool restored) {
  switch (kind) {
    case kAccountSignedIn: {
      // This comes before the telemetry check because the guest uploader must hear of a sign-in
      // even when there is no telemetry.
      if (ports_.noteSignedIn) ports_.noteSignedIn();
      if (!t_) return;
      std::string c = withoutHyphens(code);
      {
        std::scoped_lock l(acctMu_);
        accountCode_ = c;
      }
      if (!c.empty()) {
        t_->SetAccount(c);
      } else {
        t_->ClearAccount();
      }
      // The account is set first, so the event belongs to it. A restored session sets the account
      // but is no new sign-in.
      if (!restored) t_->AccountSignedIn();
      return;
    }
    case kAccountSignedOut:
    case kAccountEnded:
    case kAccountDeleted: {
      if (!t_) return;
      // While the account is still set, so the event carries it.
      t_->AccountSignedOut();
      {
        std::scoped_lock l(acctMu_);
        accountCode_.clear();
      }
      t_->ClearAccount();
      return;
    }
    case kAccountCodeChanged: {
      if (!t_) return;
      std::string c = withoutHyphens(code);
      // A code of nothing but hyphens is ignored and the previous one stays in force.
      if (c.empty()) return;
      {
        std::scoped_lock l(acctMu_);
        accountCode_ = c;
      }
      t_->SetAccount(c);
      return;
    }
    default:
      return;
  }
}

// The first port that is set has the final word: its false is not checked against the others.
bool UsageEvents::favoriteNow(std::string_view id) const {
  if (ports_.isFavorite) return ports_.isFavorite(id);
  if (ports_.storeIsFavorite) return ports_.storeIsFavorite(id);
  if (ports_.modelIsFavorite) return ports_.modelIsFavorite(id);
  return false;
}

std::optional<StationInfo> UsageEvents::stationInfoByID(std::string_view id) const {
  std::optional<catalog::Station> st;
  // The model's lookup is used when the station port is unset, not when that port finds nothing.
  if (ports_.station) {
    st = ports_.station(id);
  } else if (ports_.modelStation) {
    st = ports_.modelStation(id);
  }
  if (st) {
    if (auto info = stationInfoFor(*st)) return info;
  }
  if (contracts::flakeid::Valid("cs", id)) return StationInfo{};
  return std::nullopt;
}

void UsageEvents::favoriteChanged(std::string_view id, bool added) {
  if (!t_) return;
  std::optional<StationInfo> info = stationInfoByID(id);
  if (!info) return;
  t_->FavoriteChanged(added, info->ref);
}

void UsageEvents::favoriteToggled(std::string_view id, bool before) {
  if (!t_) return;
  const bool now = favoriteNow(id);
  if (now != before) favoriteChanged(id, now);
}

void UsageEvents::searchPerformed(std::string_view query) {
  if (!t_) return;
  const std::string q(trimSpace(query));
  // The comparison is with the last reported text, so "jazz", "rock", "jazz" gives three events.
  if (q.empty() || q == lastSearch_) return;
  const auto& count = ports_.searchCount ? ports_.searchCount : ports_.modelSearch;
  if (!count) return;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kSearchCountLimit);
  base::Result<int64_t> n = count(ctx, q);
  // Read before cancel(), which ends the context too; afterwards every search would look late.
  const bool late = ctx.Done();
  cancel();
  if (!n || late || *n <= 0) return;
  // Stored only for a reported search, so one that failed, ran late or found nothing is counted
  // again when repeated.
  lastSearch_ = q;
  t_->SearchPerformed(q, *n);
}

}  // namespace sonavel::shell
