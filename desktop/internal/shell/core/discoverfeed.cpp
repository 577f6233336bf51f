/*
 * Joins the shell's state to the Discover feed provider and the guest statistics uploader by
 * handing both of them callbacks instead of data. The port structs turn listening, favourites,
 * last-played entries and podcast records into contract types, and fetch the podcast service anew
 * on each call, so an absent service gives empty podcast parts, not an error. wireDiscoverFeed
 * prepares the start-up ports, and Shell::initDiscoverFeed turns them into the objects behind
 * dfeed_ and guestUp_, which the other Shell methods check for null. Stats, Store, LastPlayed and
 * DiscoverPodcasts are copied at that point, so they must be set before it runs.
 */
#include "shell/core/discoverfeed.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "account/controller.h"
#include "account/manager.h"
#include "base/task.h"
#include "base/timeutil/timeutil.h"
#include "catalog/genres.h"
#include "contracts/account-sync/checks.h"
#include "discoverfeed/local.h"
#include "shell/core/shell.h"
#include "ui/names.h"

namespace sonavel::shell {

namespace {

// The number of shows whose newest episode a candidate call reads at most.
constexpr size_t kEpisodeShows = 60;
// The listening window: the 90 days before the given day.
constexpr int64_t kWindowDays = 90;

// A feed address that may leave the device: a plain http or https address
// without credentials or secret-looking parts.
bool privateFeed(std::string_view feedURL) {
  // An empty address counts as private as well, so an item whose feed is unknown is marked and not
  // passed on as public.
  return feedURL.empty() || !contracts::accountsync::CheckStationURL(feedURL);
}

// Forwards each call unchanged to a service held by reference. The abstract base lets a test put a
// scripted service in its place.
class servicePort final : public discoverPodcastService {
 public:
  explicit servicePort(podcasts::Service& s) : s_(s) {}
  base::Result<std::vector<podcasts::SyncFollow>> SyncFollows(const base::Context& ctx) override {
    return s_.SyncFollows(ctx);
  }
  base::Result<std::vector<podcasts::SyncState>> SyncStates(const base::Context& ctx) override {
    return s_.SyncStates(ctx);
  }
  base::Result<std::optional<podcasts::store::Show>> Show(const base::Context& ctx,
                                                          std::string_view key) override {
    return s_.Show(ctx, key);
  }
  base::Result<std::vector<podcasts::store::EpisodeRow>> ShowEpisodes(
      const base::Context& ctx, std::string_view key, podcasts::store::EpisodeFilter f,
      int64_t limit, int64_t offset) override {
    return s_.ShowEpisodes(ctx, key, f, limit, offset);
  }
  base::Result<std::vector<podcasts::api::Category>> Categories(const base::Context& ctx) override {
    return s_.Categories(ctx);
  }
  base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context& ctx,
                                                          std::string_view lang, int cat,
                                                          int limit) override {
    return s_.Trending(ctx, lang, cat, limit);
  }

 private:
  podcasts::Service& s_;
};

// Shows looked up at most once per signals call; a show that cannot be
// read counts as one with only its key.
class showCache {
 public:
  // Keeps the context by reference and the service as a bare pointer, so a cache must not outlive
  // the call that made it. A null service is allowed: get then answers with stubs.
  showCache(const base::Context& ctx, discoverPodcastService* svc) : ctx_(ctx), svc_(svc) {}
  // The returned reference stays valid while further shows are added, because inserting into a
  // std::map leaves its elements in place.
  const podcasts::store::Show& get(const std::string& key) {
    auto it = shows_.find(key);
    if (it != shows_.end()) return it->second;
    podcasts::store::Show s;
    // The stub is cached even when the read below fails, so a broken show costs one read per call
    // and not one per episode.
    s.ShowKey = key;
    if (svc_) {
      // r tells whether the read succeeded, *r whether the show exists. Both must hold before the
      // stub is replaced.
      if (auto r = svc_->Show(ctx_, key); r && *r) s = **r;
    }
    return shows_.emplace(key, std::move(s)).first->second;
  }

 private:
  const base::Context& ctx_;
  discoverPodcastService* svc_;
  std::map<std::string, podcasts::store::Show> shows_;
};

// An unset function and one that returns null both come out as null, so callers have one case to
// test.
std::shared_ptr<discoverPodcastService> portOf(const podcastPortFunc& f) {
  return f ? f() : nullptr;
}

}  // namespace

std::shared_ptr<discoverPodcastService> podcastServicePort(podcasts::Service& svc) {
  return std::make_shared<servicePort>(svc);
}

std::string primaryTag(std::string_view tag) { return discoverfeed::primaryLang(tag); }

std::string countryName(std::string_view code, std::string_view uiLanguage) {
  std::string_view table = "en";
  // The match is exact: "zh" does not select "zh-Hans", so countryName("DE", "zh") gives
  // "Germany".
  if (uiLanguage == "ko" || uiLanguage == "ru" || uiLanguage == "zh-Hans") table = uiLanguage;
  const ui::nameMap& names = ui::regionNames(table);
  auto it = names.find(code);
  // A code can be listed with an empty name. It is treated like an unlisted one, so the result is
  // empty only for an empty code.
  if (it == names.end() || it->second.empty()) return std::string(code);
  return std::string(it->second);
}

std::pair<std::string, std::string> feedFilter(std::string_view manualCountry,
                                               std::string_view manualLanguage) {
  // Only the exact word "auto" is emptied, and each value on its own: ("auto", "de") becomes ("",
  // "de").
  auto clean = [](std::string_view v) { return v == "auto" ? std::string() : std::string(v); };
  return {clean(manualCountry), clean(manualLanguage)};
}

std::string feedLanguage(std::string_view manualLanguage, std::string_view blockLanguage) {
  if (!manualLanguage.empty() && manualLanguage != "auto") return std::string(manualLanguage);
  return std::string(blockLanguage);
}

std::vector<dc::StationRef> favoriteRefs(const std::vector<library::Favorite>& favs) {
  std::vector<dc::StationRef> out;
  out.reserve(favs.size());
  for (const library::Favorite& f : favs) {
    dc::StationRef ref{.ID = f.StationID};
    if (f.StationID.starts_with("cs_")) {
      for (const std::string& g : f.Snapshot.Genres) {
        // A genre without an ID is dropped, so a reference can hold fewer genres than its
        // snapshot: "Jazz", "" and "Weird Tag" give two.
        std::string id = catalog::GenreID(g);
        if (!id.empty()) ref.Genres.push_back(std::move(id));
      }
    }
    out.push_back(std::move(ref));
  }
  return out;
}

std::vector<dc::Station> discoverStations(const std::vector<catalog::DiscoverStation>& in) {
  std::vector<dc::Station> out;
  out.reserve(in.size());
  for (const catalog::DiscoverStation& d : in) {
    // Unhealthy stations are kept, with their flag, so leaving them out is up to whoever reads the
    // list.
    out.push_back({.ID = d.ID,
                   .Name = d.Name,
                   .Genres = d.GenreIDs,
                   .Language = d.Language,
                   .Country = d.Country,
                   .Popularity = d.Popularity,
                   .Healthy = d.Healthy});
  }
  return out;
}

// Each port is set only when its source exists, and later steps take an unset port as a part to
// leave out. The account lambdas hold a bare controller pointer and a manager reference, so the
// controller must outlive the returned ports.
DiscoverFeedPorts wireDiscoverFeed(const discoverWiring& w) {
  DiscoverFeedPorts p;
  if (w.CatalogStations) {
    p.Stations =
        [q = w.CatalogStations](const base::Context&) -> base::Result<std::vector<dc::Station>> {
      SONAVEL_ASSIGN_OR_RETURN(auto rows, q());
      return discoverStations(rows);
    };
  }
  // A transport that cannot be built is not reported: GuestStats stays null, and initDiscoverFeed
  // then creates no uploader.
  if (auto g = discoverfeed::NewGuestHTTP(w.APIBase, w.Transport, w.UserAgent)) p.GuestStats = *g;
  if (account::Controller* ctl = w.Account) {
    account::Manager& m = ctl->Manager();
    // The token comes through a callback and is not read here, so ports wired while signed out
    // also serve an account that signs in later.
    auto remote = discoverfeed::NewHTTPRemote(
        w.APIBase, w.Transport, w.UserAgent,
        [&m](const base::Context& ctx) { return m.AccessToken(ctx); },
        [&m](std::string_view token) { m.RejectAccess(token); });
    // Only Remote depends on this result. SignedIn and AccountID are set for any controller, even
    // when no remote could be built.
    if (remote) p.Remote = *remote;
    // From the controller, not the session manager: the UI thread asks as
    // the panel opens, and the manager holds its lock while a sign-in is
    // stored, which a keyring's password prompt can stretch to minutes.
    p.SignedIn = [ctl] { return ctl->SignedInAccount().has_value(); };
    p.AccountID = [ctl] { return ctl->SignedInAccount().value_or(std::string()); };
  }
  return p;
}

// ---- signals ----

base::Result<dc::Signals> discoverSignalPorts::Signals(const base::Context& ctx,
                                                       std::string_view day) {
  // Days become whole numbers, which makes the window plain arithmetic: "2025-03-31" gives
  // "2024-12-31" to "2025-03-30", so the day itself is left out. A day that does not parse returns
  // here, before any source is read.
  SONAVEL_ASSIGN_OR_RETURN(int64_t today, base::timeutil::ParseDay(day));
  const std::string first = base::timeutil::FormatDay(today - kWindowDays);
  const std::string last = base::timeutil::FormatDay(today - 1);
  dc::Signals out;
  std::map<std::string, dc::DaySignals> days;
  // Finds or creates the record of a day, so that the stations and the podcast episodes of one
  // date end up in the same entry.
  auto dayOf = [&](const std::string& d) -> dc::DaySignals& {
    dc::DaySignals& s = days[d];
    s.Day = d;
    return s;
  };

  if (Stats) {
    // A failed read only leaves this part out. The same holds for the podcast states and follows
    // below, so past the day's parsing the call always succeeds.
    if (auto listening = Stats(first, last)) {
      for (const stats::DayListening& d : *listening) {
        dc::DaySignals& s = dayOf(d.Day);
        for (const auto& [id, secs] : d.Stations) s.Stations.push_back({.ID = id, .Seconds = secs});
        for (const auto& [id, secs] : d.Genres) s.Genres.push_back({.ID = id, .Seconds = secs});
        // Sorting makes the lists independent of the order in which the source gives them.
        std::ranges::sort(s.Stations, {}, &dc::StationListen::ID);
        std::ranges::sort(s.Genres, {}, &dc::GenreListen::ID);
      }
    }
  }

  // Held until the call returns: the show cache keeps only a bare pointer to this port, and the
  // states and the follows must come from the same service.
  std::shared_ptr<discoverPodcastService> pods = portOf(Podcasts);
  showCache shows(ctx, pods.get());
  if (pods) {
    if (auto states = pods->SyncStates(ctx)) {
      for (const podcasts::SyncState& st : *states) {
        if (st.State.UpdatedAt <= 0) continue;
        // A state knows only its last update, so its whole position is booked on that day, even if
        // the episode was heard over several.
        const int64_t d = base::timeutil::DayOf(
            base::timeutil::Time(std::chrono::milliseconds(st.State.UpdatedAt)));
        // States arrive unfiltered, so the window given to Stats is applied here by hand. It also
        // drops states stamped today or later.
        if (d < today - kWindowDays || d > today - 1) continue;
        int64_t ms = st.State.PositionMS;
        // A played episode can stand at position 0, so its duration counts when it is longer: 0
        // with 1,800,000 ms gives 1800 seconds. Without a known duration the position stands.
        if (st.State.Played && st.State.DurationMS) ms = std::max(ms, *st.State.DurationMS);
        // The division below would turn 999 ms into 0 seconds, while 1000 ms gives 1. Testing
        // before the lookup also saves a show read.
        if (ms <= 999) continue;
        const podcasts::store::Show& show = shows.get(st.ShowKey);
        dayOf(base::timeutil::FormatDay(d))
            .Episodes.push_back({.ShowKey = st.ShowKey,
                                 .Seconds = ms / 1000,
                                 .Language = primaryTag(show.Language),
                                 .Private = privateFeed(show.FeedURL)});
      }
    }
  }
  for (auto& [_, s] : days) out.Days.push_back(std::move(s));  // the map keeps day order

  if (Favorites) out.Favorites = Favorites();
  if (LastStation) {
    // An empty ID leaves LastStation unset, so a reader never meets a reference without an ID.
    if (std::string id = LastStation(); !id.empty()) out.LastStation = dc::StationRef{.ID = id};
  }
  if (Continue) {
    for (const lastPlayedEntry& e : Continue()) {
      // An episode is passed on under its show's key, not its own, so an entry without one is
      // skipped. Kinds other than these two are dropped.
      if (e.Kind == "episode" && !e.ShowKey.empty()) {
        // The entry's own address wins, and the show is read only when that is empty. Without a
        // service the stub's address is empty too, which makes the entry private.
        std::string feed = e.FeedURL.empty() ? shows.get(e.ShowKey).FeedURL : e.FeedURL;
        out.Continue.push_back({.Kind = "episode", .Key = e.ShowKey, .Private = privateFeed(feed)});
      } else if (e.Kind == "station") {
        out.Continue.push_back({.Kind = "station", .Key = e.Key});
      }
    }
  }
  if (pods) {
    if (auto follows = pods->SyncFollows(ctx)) {
      for (const podcasts::SyncFollow& f : *follows) {
        // The show is read even when the follow has its own address, because the language comes
        // only from the show.
        const podcasts::store::Show& show = shows.get(f.ShowKey);
        std::string feed = f.FeedURL.empty() ? show.FeedURL : f.FeedURL;
        out.Follows.push_back({.Key = f.ShowKey,
                               .Language = primaryTag(show.Language),
                               .Private = privateFeed(feed)});
      }
    }
  }
  return out;
}

// ---- candidates and the directory ----

base::Result<std::vector<discoverfeed::EpisodeRef>> discoverCandidates::Episodes(
    const base::Context& ctx, const std::vector<std::string>& showKeys) {
  std::vector<discoverfeed::EpisodeRef> out;
  std::shared_ptr<discoverPodcastService> pods = portOf(podcasts);
  if (!pods) return out;
  size_t n = 0;
  for (const std::string& key : showKeys) {
    // n counts the keys tried, not the episodes found: 70 keys with two bad ones among the first
    // 60 give 58 episodes. An ended context returns what was gathered so far, not an error.
    if (n++ >= kEpisodeShows || ctx.Done()) break;
    auto show = pods->Show(ctx, key);
    if (!show || !*show || (*show)->ShowKey.empty()) continue;
    // One row from offset 0 is taken as the newest episode, so this relies on the service listing
    // the newest first.
    auto eps = pods->ShowEpisodes(ctx, key, podcasts::store::FilterAll, 1, 0);
    if (!eps || eps->empty()) continue;
    const podcasts::store::Show& s = **show;
    const podcasts::store::EpisodeRow& e = eps->front();
    // The episode's image wins over the show's artwork, and an unknown duration becomes 0.
    out.push_back({.Key = e.Ep.EpisodeKey,
                   .ShowKey = key,
                   .Name = e.Ep.Title,
                   .ShowName = s.Title,
                   .ArtworkURL = e.Ep.ImageURL.empty() ? s.ArtworkURL : e.Ep.ImageURL,
                   .FeedURL = s.FeedURL,
                   .DurationSeconds = e.Ep.DurationS.value_or(0)});
  }
  return out;
}

base::Result<std::vector<dc::Station>> discoverCandidates::Stations(const base::Context& ctx) {
  if (!stations) return std::vector<dc::Station>{};
  return stations(ctx);
}

base::Result<std::vector<podcasts::api::Category>> discoverPods::Categories(
    const base::Context& ctx) {
  // A service's own error is passed on; only its absence turns into an empty success.
  if (auto pods = portOf(podcasts)) return pods->Categories(ctx);
  return std::vector<podcasts::api::Category>{};
}

base::Result<std::vector<podcasts::api::Show>> discoverPods::Trending(const base::Context& ctx,
                                                                      std::string_view language,
                                                                      int category, int limit) {
  if (auto pods = portOf(podcasts)) return pods->Trending(ctx, language, category, limit);
  return std::vector<podcasts::api::Show>{};
}

}  // namespace sonavel::shell

// ---- the Shell's side ----

namespace sonavel::shell {

using namespace std::chrono_literals;

// Without settings the answer is no, so absent settings never count as consent.
bool Shell::AnalyticsConsent() { return Settings && Settings->Bool("analytics"); }

void Shell::initDiscoverFeed() {
  // A repeated call keeps an object that already exists, so ports changed after the first build do
  // not reach it.
  if (DiscoverFeed.Stations && !dfeed_.load()) buildDiscoverFeed();
  if (DiscoverFeed.GuestStats && Stats && !guestUp_.load()) {
    discoverfeed::GuestConfig g;
    g.Dir = DiscoverStateDir;
    g.Stats = [c = Stats](std::string_view a, std::string_view b) {
      return c->DailyListening(a, b);
    };
    g.Transport = DiscoverFeed.GuestStats;
    g.SignedIn = DiscoverFeed.SignedIn;
    // Asked through the Shell each time, so a change of consent applies without a new uploader.
    g.AnalyticsConsent = [this] { return AnalyticsConsent(); };
    guestUp_.store(discoverfeed::GuestUploader::New(std::move(g)));
  }
}

void Shell::buildDiscoverFeed() {
  auto sig = std::make_shared<discoverSignalPorts>();
  sig->Now = clock_;
  if (Stats) {
    sig->Stats = [c = Stats](std::string_view a, std::string_view b) {
      return c->DailyListening(a, b);
    };
  }
  // The cast finds out whether the store can list favourites; if not, Favorites stays unset. keep
  // holds the store, so that favs stays valid as long as the lambda.
  if (auto* favs = dynamic_cast<favoriteRecordsReader*>(Store.get())) {
    sig->Favorites = [favs, keep = Store] { return favoriteRefs(favs->FavoriteRecords()); };
  }
  if (LastPlayed) {
    sig->LastStation = [list = LastPlayed] {
      // The first station in list order is taken, from a list fetched anew on each call.
      for (const lastPlayedEntry& e : list()) {
        if (e.Kind == "station") return e.Key;
      }
      return std::string();
    };
    sig->Continue = LastPlayed;
  }
  sig->Podcasts = DiscoverPodcasts;
  auto cand = std::make_shared<discoverCandidates>();
  cand->stations = DiscoverFeed.Stations;
  cand->podcasts = DiscoverPodcasts;
  auto pods = std::make_shared<discoverPods>();
  pods->podcasts = DiscoverPodcasts;

  discoverfeed::Config cfg;
  cfg.Dir = DiscoverStateDir;
  cfg.Signals = sig;
  cfg.Candidates = cand;
  cfg.Podcasts = pods;
  cfg.Remote = DiscoverFeed.Remote;
  cfg.SignedIn = DiscoverFeed.SignedIn;
  cfg.AccountID = DiscoverFeed.AccountID;
  cfg.PodcastSync = PodcastSyncGate;
  // The two defaults differ: without Settings personalising is on, while the AI shelves need a
  // setting that says yes.
  cfg.Personalize = [this] { return !Settings || Settings->Bool("discover.personalize"); };
  cfg.AIConsent = [this] { return Settings && Settings->Bool("discover.aiShelves"); };
  cfg.Locale = [this] { return localeTag(); };
  // Fetched anew on each call, so the filter, the country and the language follow the current
  // block. A set PopularBlock takes the place of the app model's.
  auto block = [this] { return PopularBlock ? PopularBlock() : app_.Model().Popular; };
  cfg.Filter = [block] {
    app::PopularBlock b = block();
    return feedFilter(b.ManualCountry, b.ManualLanguage);
  };
  cfg.GeoCountry = [block] { return block().Country; };
  cfg.Language = [block] {
    app::PopularBlock b = block();
    return feedLanguage(b.ManualLanguage, b.Language);
  };
  cfg.CountryName = [](std::string_view code, std::string_view lang) {
    return countryName(code, lang);
  };
  cfg.Prepare = [this](const base::Context& ctx, const std::vector<std::string>& ids) {
    base::Ignore(app_.PrepareCatalogRows(ctx, ids));
  };
  cfg.Changed = [this] { Changed(); };
  // Stored last, because a non-null dfeed_ is what the other Shell methods take as permission to
  // use the provider.
  dfeed_.store(discoverfeed::Provider::New(std::move(cfg)));
}

ui::DiscoverFeed Shell::discoverFeed() {
  auto p = dfeed_.load();
  return p ? p->Feed() : ui::DiscoverFeed{};
}

void Shell::discoverTilePlayed(std::string_view kind, std::string_view id) {
  if (auto p = dfeed_.load()) p->NotePlayed(kind, id);
}

void Shell::discoverPersonalizeChanged() {
  if (auto p = dfeed_.load()) p->Refresh(false);
}

void Shell::runGuestStats() {
  auto up = guestUp_.load();
  if (!up) return;
  bool idle = false;
  // Only the call that turns the flag from false to true starts a task; others return at once. The
  // flag stays set until the task's end, so two passes never overlap.
  if (!guestBusy_->compare_exchange_strong(idle, true)) return;
  // One of the Shell's own tasks, so it ends before the Shell and what the
  // uploader reaches go; their close cuts an upload under way short.
  tasks_.Start("shell.guestStats", [busy = guestBusy_, up](const base::Context& scope) {
    // The pass ends after 120 seconds or with the task's scope, whichever comes first.
    auto [ctx, cancel] = base::WithTimeout(scope, base::SystemClock(), 120s);
    up->Run(ctx);
    cancel();
    // Cleared only after Run has returned, so that the next opening of the panel can start a new
    // pass.
    busy->store(false);
  });
}

void Shell::discoverPanelOpened() {
  runGuestStats();
  if (auto p = dfeed_.load()) p->Refresh(false);
}

}  // namespace sonavel::shell
