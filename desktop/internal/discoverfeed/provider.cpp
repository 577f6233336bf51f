/*
 * Keeps one Discover feed ready for the UI and rebuilds it in background tasks. Feed answers from
 * a snapshot and lets refreshWith decide whether to start a build, a restore of the stored feed,
 * or nothing. A build pass asks the server when that is due, composes locally otherwise, then
 * stores, publishes and saves the result. mu_ guards the snapshot, the stored state and the task
 * flags, and is not held during configured callbacks, network calls or disk writes. Where both
 * locks are needed, saveMu_ is taken before mu_. building_ admits one build or restore at a time,
 * and again_ asks the running one for another pass.
 */
#include "discoverfeed/provider.h"

#include <algorithm>
#include <set>
#include <thread>

#include "base/crypto/hash.h"
#include "base/encoding.h"
#include "diag/task.h"

namespace sonavel::discoverfeed {

namespace api = podcasts::api;
using std::chrono::seconds;

namespace {

constexpr base::Duration kPassLimit = seconds(90);
constexpr base::Duration kMemoLife = seconds(1);
constexpr base::Duration kFailedPause = std::chrono::minutes(5);
constexpr base::Duration kPrepareAgain = seconds(60);
constexpr int kPageSize = 8;
constexpr int kTrendLimit = 20;

// Rounds down, also before 1970: half a second before the epoch gives -1, not 0.
int64_t unixSeconds(base::WallTime t) {
  return std::chrono::floor<seconds>(t).time_since_epoch().count();
}

// Zero and negative durations both count as not set, so a caller cannot switch a timeout off this
// way.
Config withDefaults(Config c) {
  if (c.RemoteTimeout <= base::Duration::zero()) c.RemoteTimeout = seconds(4);
  if (c.RetryAfter <= base::Duration::zero()) c.RetryAfter = std::chrono::minutes(15);
  if (c.PodcastTimeout <= base::Duration::zero()) c.PodcastTimeout = seconds(6);
  return c;
}

ui::DiscoverFeed emptyFeed(const std::string& day, bool loading) {
  ui::DiscoverFeed f;
  f.Day = day;
  f.Source = "device";
  f.AlgorithmVersion = 0;
  f.Loading = loading;
  return f;
}

}  // namespace

// Identifies everything a feed depends on; a changed key means the feed has to be built again. The
// filters go in raw, next to the cleaned language and country. Signed out, without filters or
// language, in Germany: "2025-03-01|en|1||||DE".
std::string Inputs::Key() const {
  std::string flags = personalize ? "1" : "0";
  if (ai) flags += "a";
  if (signedIn) flags += "s" + account;
  std::string k;
  k.reserve(day.size() + flags.size() + filterC.size() + filterL.size() + 24);
  k.append(day).append("|").append(locale).append("|").append(flags);
  k.append("|").append(filterC).append("|").append(filterL);
  k.append("|").append(lang).append("|").append(country);
  return k;
}

// Eight bytes of the digest give 16 hex digits. They stand for the account in the key and in the
// stored state, so the identifier itself appears in neither. Changing the prefix text changes
// every tag, and stored feeds of signed-in users then no longer match.
std::string accountTag(std::string_view accountID) {
  const std::string text = "discoverfeed.account\n" + std::string(accountID);
  const base::crypto::Sha256Digest d = base::crypto::Sha256(text);
  return base::HexEncode(std::span<const uint8_t>(d.data(), 8));
}

// ---- construction and inputs ----

Provider::Provider(Config cfg)
    : cfg_(withDefaults(std::move(cfg))),
      clock_(cfg_.Clock ? *cfg_.Clock : base::SystemClock()),
      zone_(cfg_.Location ? *cfg_.Location : LocalZone()),
      st_(loadState(cfg_.Dir)) {}

Provider::~Provider() = default;

// The object must be owned by a shared_ptr: the tasks call shared_from_this, which throws
// otherwise.
std::shared_ptr<Provider> Provider::New(Config cfg) {
  return std::shared_ptr<Provider>(new Provider(std::move(cfg)));
}

void Provider::tagAccount(Inputs& in) {
  in.signedIn = cfg_.Remote && cfg_.SignedIn && cfg_.SignedIn();
  in.account = in.signedIn ? accountTag(cfg_.AccountID ? cfg_.AccountID() : "") : "";
}

// Asks the configured callbacks for the current inputs, before mu_ is taken. Locales reduce to
// two: "ru-RU" gives "ru", and "de" gives "en". A filter that does not clean to a code counts as
// none, so "Portuguese" falls back on the configured language.
Inputs Provider::freshInputs() {
  Inputs in;
  in.day = dayIn(zone_, clock_.Now());
  in.locale = cfg_.Locale && cfg_.Locale().starts_with("ru") ? "ru" : "en";
  in.personalize = cfg_.Personalize ? cfg_.Personalize() : true;
  in.ai = in.personalize && cfg_.AIConsent && cfg_.AIConsent();
  tagAccount(in);
  if (cfg_.Filter) std::tie(in.filterC, in.filterL) = cfg_.Filter();
  in.lang = cleanLang(in.filterL);
  if (in.lang.empty() && cfg_.Language) in.lang = cleanLang(cfg_.Language());
  in.country = cleanCountry(in.filterC);
  if (in.country.empty() && cfg_.GeoCountry) in.country = cleanCountry(cfg_.GeoCountry());
  std::scoped_lock l(mu_);
  memo_ = in;
  memoAt_ = clock_.Now();
  return in;
}

Inputs Provider::cachedInputs() {
  const base::WallTime now = clock_.Now();
  const std::string today = dayIn(zone_, now);
  {
    std::scoped_lock l(mu_);
    // The memo is also dropped when the clock has gone back or the day has changed, even if it is
    // younger than a second.
    if (memo_ && now >= memoAt_ && now - memoAt_ < kMemoLife && memo_->day == today) {
      return *memo_;
    }
  }
  return freshInputs();
}

bool Provider::failedRecentlyLocked(base::WallTime now) const {
  return failedAt_ && now - *failedAt_ < kFailedPause;
}

void Provider::startTask(std::string_view name, std::function<void()> body) {
  if (cfg_.StartTask) {
    cfg_.StartTask(name, std::move(body));
  } else {
    diag::StartTask(name, std::move(body));
  }
}

// ---- the UI's calls ----

ui::DiscoverFeed Provider::Feed() {
  Inputs in = cachedInputs();
  // Asked again on each call, because the memo can be up to a second old and a sign-out must not
  // leave the former account's server feed on screen.
  tagAccount(in);
  const std::string k = in.Key();
  {
    std::scoped_lock l(mu_);
    if (hasSnap_ && snap_.Day == in.day && snapKey_ == k) return snap_;
  }
  refreshWith(false, in);
  std::scoped_lock l(mu_);
  // No exact match yet. A device feed of the same day may stay visible while the new one is built,
  // but a server feed needs the exact key.
  if (hasSnap_ && snap_.Day == in.day && (snap_.Source != "server" || snapKey_ == k)) {
    return snap_;
  }
  return emptyFeed(in.day, !failedRecentlyLocked(clock_.Now()));
}

void Provider::Refresh(bool force) {
  {
    // While a task runs nothing is computed: the answer is known already.
    std::scoped_lock l(mu_);
    if (building_) {
      if (force) again_ = true;
      return;
    }
  }
  refreshWith(force, freshInputs());
}

void Provider::refreshWith(bool force, const Inputs& in) {
  const std::string k = in.Key();
  const base::WallTime t = clock_.Now();
  std::unique_lock l(mu_);
  // Checked again although Refresh has looked already: it let the lock go in between, and Feed
  // comes here directly.
  if (building_) {
    if (force) again_ = true;
    return;
  }
  if (st_.Feed && st_.Feed->Key != k && st_.Feed->Feed.Source == "server") {
    // A server feed is shown only for the inputs it was asked for.
    st_.Feed.reset();
    if (hasSnap_ && snap_.Source == "server") hasSnap_ = false;
  }
  const std::optional<StoredFeed>& old = st_.Feed;
  if (st_.Account != in.account) {
    // The wait belongs to the former account's failed request, so the new account may ask at once.
    st_.Account = in.account;
    st_.RetryAt = 0;
  }
  // Without a stored feed, need is true; the lines below rely on this when they read old without a
  // check.
  const bool need = force || !old || old->Feed.Day != in.day || old->Key != k;
  // A device feed that still fits is replaced once the server may be asked again: signed in, no
  // "no feed" answer for this day, and the wait over.
  const bool upgrade = !need && old->Feed.Source == "device" && in.signedIn &&
                       st_.NoRemoteDay != in.day && unixSeconds(t) >= st_.RetryAt;
  if (need || upgrade) {
    if (!force && !old && failedRecentlyLocked(t)) return;
    building_ = true;
    ++tasks_;
    // building_ is set before the lock goes, so a second caller starts nothing. The lock must go
    // first because the task takes it itself. The captured shared_ptr keeps the provider alive
    // until the task ends.
    l.unlock();
    startTask("discoverfeed.build", [self = shared_from_this(), in] {
      self->runBuild(in);
      self->taskEnded();
    });
    return;
  }
  const bool fresh = hasSnap_ && snapKey_ == k && snap_.Day == in.day;
  // The stored feed fits. With nothing to prepare it is shown directly; otherwise a restore task
  // prepares its stations first, and again once the last preparation is 60 seconds old.
  if (!cfg_.Prepare || (fresh && preparedAt_ && t - *preparedAt_ < kPrepareAgain)) {
    if (!fresh) {
      snap_ = uiOf(old->Feed);
      snapKey_ = k;
      hasSnap_ = true;
    }
    return;
  }
  building_ = true;
  ++tasks_;
  // A copy, since the task reads it without the lock.
  WireFeed feed = old->Feed;
  l.unlock();
  startTask("discoverfeed.restore", [self = shared_from_this(), k, in, feed = std::move(feed)] {
    self->restore(k, in, feed);
    self->taskEnded();
  });
}

void Provider::NotePlayed(std::string_view kind, std::string_view key) {
  if ((kind != "station" && kind != "show" && kind != "episode") || key.empty() ||
      key.starts_with("cs_")) {
    return;
  }
  const std::string item = std::string(kind) + ":" + std::string(key);
  const std::string day = dayIn(zone_, clock_.Now());
  // Searches from the newest entry and reads st_.Shown, so it may only be called with mu_ held.
  auto lastOfDay = [&]() -> dc::ShownDay* {
    for (auto it = st_.Shown.rbegin(); it != st_.Shown.rend(); ++it) {
      if (it->Day == day) return &*it;
    }
    return nullptr;
  };
  {
    std::scoped_lock l(mu_);
    dc::ShownDay* entry = lastOfDay();
    if (!entry) {
      // This can replace the whole vector, so the entry is looked up afresh afterwards.
      st_.Shown = recordShown(st_.Shown, day, {}, {}, {});
      entry = lastOfDay();
      if (!entry) return;  // 30 later days after the clock went back: no room
    }
    // Each item counts once a day, and a repeated play starts no save.
    if (std::find(entry->Played.begin(), entry->Played.end(), item) != entry->Played.end()) return;
    entry->Played.push_back(item);
    std::sort(entry->Played.begin(), entry->Played.end());
  }
  startTask("discoverfeed.save", [self = shared_from_this()] { self->persist(); });
}

void Provider::persist() {
  // Taken before the copy is made; otherwise an older copy could be written after a newer one.
  std::scoped_lock save(saveMu_);
  State copy;
  {
    std::scoped_lock l(mu_);
    copy = st_;
  }
  base::Ignore(saveState(cfg_.Dir, copy));
}

std::vector<dc::ShownDay> Provider::ShownDays() {
  std::scoped_lock l(mu_);
  return st_.Shown;
}

bool Provider::Idle() {
  std::scoped_lock l(mu_);
  // Both are needed: building_ falls before the Changed callback runs, while tasks_ counts until
  // the task is over.
  return !building_ && tasks_ == 0;
}

void Provider::taskEnded() {
  std::scoped_lock l(mu_);
  --tasks_;
}

// ---- build and restore tasks ----

void Provider::runBuild(const Inputs& in) {
  while (buildOnce(in)) {
  }
}

void Provider::restore(const std::string& key, const Inputs& in, const WireFeed& feed) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kPassLimit);
  // Runs before the snapshot is set, so the feed's stations have been through Prepare when the UI
  // first sees them.
  if (cfg_.Prepare) cfg_.Prepare(ctx, stationIDs(feed));
  ui::DiscoverFeed shown = uiOf(feed);
  bool more = false;
  {
    std::scoped_lock l(mu_);
    snap_ = std::move(shown);
    snapKey_ = key;
    hasSnap_ = true;
    preparedAt_ = clock_.Now();
    more = again_;
    again_ = false;
    // If a refresh was forced meanwhile, the flag stays set and this same task goes on to build,
    // so no second task can slip in.
    if (!more) building_ = false;
  }
  if (cfg_.Changed) cfg_.Changed();
  if (more) runBuild(in);
  cancel();
}

// One pass; returns true when another was asked for meanwhile. Signals that cannot be read are no
// error, and the pass goes on with empty ones.
bool Provider::buildOnce(const Inputs& in) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock_, kPassLimit);
  const std::string key = in.Key();

  dc::Signals signals;
  if (in.personalize && cfg_.Signals) {
    if (auto s = cfg_.Signals->Signals(ctx, in.day)) signals = std::move(*s);
  }

  const base::WallTime t = clock_.Now();
  State work;
  bool remoteDue = false;
  {
    std::scoped_lock l(mu_);
    // The pass works on a copy, so mu_ is free during the slow calls.
    work = st_;
    remoteDue = in.signedIn && st_.NoRemoteDay != in.day && unixSeconds(t) >= st_.RetryAt;
  }
  std::map<std::string, ShowMeta> metaCopy = work.Meta;

  std::optional<WireFeed> feed;
  if (remoteDue) {
    auto r = fetchRemote(ctx, in, metaCopy, signals);
    if (r) {
      feed = std::move(*r);
      work.RetryAt = 0;
    } else if (base::Is(r.error(), ErrNoServerFeed)) {
      // "No feed" is an answer, so the server is left alone for the rest of that day. Other errors
      // only wait: with the default of 15 minutes, a failure at second 1000 allows the next
      // request at 1900.
      work.NoRemoteDay = in.day;
    } else {
      work.RetryAt = unixSeconds(t) + std::chrono::duration_cast<seconds>(cfg_.RetryAfter).count();
    }
  }

  if (!feed) {
    std::string countryName = in.country;
    if (cfg_.CountryName && !in.country.empty()) {
      if (std::string n = cfg_.CountryName(in.country, in.locale); !n.empty()) countryName = n;
    }
    LocalInput li{.Day = in.day,
                  .InstallID = work.InstallID,
                  .Locale = in.locale,
                  .Country = in.country,
                  .CountryName = countryName,
                  .Lang = in.lang,
                  .Personalize = in.personalize,
                  .Signals = std::move(signals),
                  .Shown = work.Shown,
                  .Meta = metaCopy,
                  .Interim = [&](const dc::Feed& f) { publishInterim(ctx, in, t, f); }};
    if (auto local = buildLocal(ctx, li)) {
      feed =
          wireOf(local->Feed.Day, local->Feed.AlgorithmVersion, local->Feed.Shelves, "device", t);
      // Newly learned show data replaces older entries with the same key; the rest is kept.
      for (auto& [k, m] : local->Meta) metaCopy[k] = std::move(m);
    }
  }

  if (feed && cfg_.Prepare) cfg_.Prepare(ctx, stationIDs(*feed));

  // Both shown and record are derived here, because the feed is moved into the state below.
  ui::DiscoverFeed shown = feed ? uiOf(*feed) : emptyFeed(in.day, false);
  std::optional<dc::ShownDay> record;
  if (feed) record = shownOf(*feed);
  {
    // The save lock first, so that saves reach the disk in the order of
    // their copies; the file is written after the provider lock is let go,
    // since Feed takes it on every frame.
    std::scoped_lock save(saveMu_);
    State copy;
    {
      std::scoped_lock l(mu_);
      // st_ is updated field by field and not replaced by work: NotePlayed may have added plays
      // since the copy was made. A failed pass leaves the stored feed alone and notes only the
      // time.
      if (feed) {
        preparedAt_ = clock_.Now();
        st_.Feed = StoredFeed{key, std::move(*feed)};
        st_.Shown = recordShown(st_.Shown, record->Day, std::move(record->Shelves),
                                std::move(record->Items), std::move(record->Played));
        st_.Meta = std::move(metaCopy);
        failedAt_.reset();
      } else {
        failedAt_ = t;
      }
      st_.RetryAt = work.RetryAt;
      st_.NoRemoteDay = work.NoRemoteDay;
      snap_ = std::move(shown);
      snapKey_ = key;
      hasSnap_ = true;
      // Before the copy, so that the file gets the trimmed map too.
      trimMeta(st_.Meta);
      copy = st_;
    }
    base::Ignore(saveState(cfg_.Dir, copy));
  }

  bool more = false;
  {
    std::scoped_lock l(mu_);
    more = again_;
    again_ = false;
    // Set under the same lock that reads again_: a forced refresh is either seen here or finds
    // building_ false and starts its own task.
    building_ = more;
  }
  if (cfg_.Changed) cfg_.Changed();
  cancel();
  return more;
}

// Touches the snapshot only. The stored feed, the shown days and the file wait for the final feed,
// so an interim page is not restored after a restart.
void Provider::publishInterim(const base::Context& ctx, const Inputs& in, base::WallTime t,
                              const dc::Feed& composed) {
  WireFeed f = wireOf(composed.Day, composed.AlgorithmVersion, composed.Shelves, "device", t);
  if (cfg_.Prepare) cfg_.Prepare(ctx, stationIDs(f));
  ui::DiscoverFeed shown = uiOf(f);
  {
    std::scoped_lock l(mu_);
    snap_ = std::move(shown);
    snapKey_ = in.Key();
    hasSnap_ = true;
  }
  if (cfg_.Changed) cfg_.Changed();
}

base::Result<WireFeed> Provider::fetchRemote(const base::Context& ctx, const Inputs& in,
                                             const std::map<std::string, ShowMeta>& meta,
                                             const dc::Signals& signals) {
  Request req{.Day = in.day,
              .TZ = zoneName(cfg_.TZ, zone_),
              .Locale = in.locale,
              .Country = in.country,
              .Lang = in.lang,
              .Personalize = in.personalize,
              .AIConsent = in.ai};
  // Hints from the device's own listening go along only with personalisation on and podcast sync
  // off. The station map is empty here, so enrich fills in show data alone.
  if (in.personalize && !(cfg_.PodcastSync && cfg_.PodcastSync())) {
    req.Hints = hintsOf(enrich({}, meta, signals));
  }
  SONAVEL_ASSIGN_OR_RETURN(std::string body, encodeRequest(req));
  auto [rctx, cancel] = base::WithTimeout(ctx, clock_, cfg_.RemoteTimeout);
  base::Result<std::string> answer = cfg_.Remote->Post(rctx, body);
  cancel();
  if (!answer) return answer.error();
  SONAVEL_ASSIGN_OR_RETURN(WireFeed decoded, decodeFeed(*answer));
  auto [clean, ok] = cleanFeed(in.day, in.lang, decoded);
  if (!ok) return ErrNoValidShelf;
  // The move is needed: a structured binding is not moved by itself on return.
  return std::move(clean);
}

// ---- local composition ----

base::Result<LocalFeed> Provider::buildLocal(const base::Context& ctx, const LocalInput& in) {
  if (!cfg_.Candidates) return ErrNoCandidates;
  std::vector<dc::Genre> genres = genreList();
  std::set<std::string> genreIDs;
  for (const dc::Genre& g : genres) genreIDs.insert(g.ID);

  // Stations are required, so a failure ends the build. Podcast failures further down only leave
  // lists empty.
  SONAVEL_ASSIGN_OR_RETURN(std::vector<dc::Station> candidates, cfg_.Candidates->Stations(ctx));
  std::vector<dc::Station> stations = cleanStations(candidates, genreIDs);
  std::map<std::string, dc::Station> byID;
  for (const dc::Station& s : stations) byID.emplace(s.ID, s);

  dc::Profile profile;
  if (in.Personalize) {
    SONAVEL_ASSIGN_OR_RETURN(profile,
                             dc::BuildProfile(in.Day, "device", enrich(byID, in.Meta, in.Signals)));
  } else {
    // The empty profile still carries version and day, as a built one would.
    profile.AlgorithmVersion = 1;
    profile.Day = in.Day;
  }

  dc::ComposeInput ci;
  ci.Profile = std::move(profile);
  ci.Candidates.Stations = std::move(stations);
  ci.Candidates.Genres = std::move(genres);
  // Install and day fix the seed, so passes on one day compose from the same seed.
  ci.DaySeed = dc::Seed(in.InstallID, in.Day, 1);
  ci.PageSize = kPageSize;
  ci.Locale = in.Locale;
  ci.Country = in.Country;
  ci.CountryName = in.CountryName;
  ci.Lang = in.Lang;
  ci.Personalize = in.Personalize;
  ci.ColdGenres = dc::DefaultColdGenres();

  LocalFeed out;
  if (!cfg_.Podcasts) {
    SONAVEL_ASSIGN_OR_RETURN(out.Feed, dc::ComposeFeed(in.Shown, ci));
    return out;
  }
  if (in.Interim) {
    // A failed interim composition is passed over; the final one below reports its own error.
    if (auto first = dc::ComposeFeed(in.Shown, ci)) in.Interim(*first);
  }
  // One time limit covers the lists and the episodes together, so slow lists leave less time for
  // episodes.
  auto [pctx, cancel] = base::WithTimeout(ctx, clock_, cfg_.PodcastTimeout);
  auto [categories, lists] = fetchPodcasts(pctx, ci.Profile, in);
  for (const api::Category& c : categories) {
    ci.Candidates.Categories.push_back(
        {.ID = std::to_string(c.ID), .Group = "", .Names = {{"en", c.Name}}});
  }
  ci.Candidates.Shows = mergeShows(lists, categories, out.Meta);
  if (!ci.Candidates.Shows.empty()) ci.Candidates.Episodes = episodes(pctx, ci.Candidates.Shows);
  auto composed = dc::ComposeFeed(in.Shown, ci);
  cancel();
  if (!composed) return composed.error();
  out.Feed = std::move(*composed);
  return out;
}

std::pair<std::vector<api::Category>, std::vector<TrendList>> Provider::fetchPodcasts(
    const base::Context& ctx, const dc::Profile& profile, const LocalInput& in) {
  std::vector<TrendList> lists = trendPlan(in.Lang, profile);
  std::vector<api::Category> categories;
  {
    // Each call writes only its own slot; all are joined before reading.
    std::vector<std::jthread> calls;
    // One thread for each list and one for the categories. Three languages with four categories
    // each make 3 * 5 + 1 = 16.
    calls.reserve(lists.size() + 1);
    calls.emplace_back([&] {
      if (auto r = cfg_.Podcasts->Categories(ctx)) categories = std::move(*r);
    });
    // The threads write through references into lists, so it must not grow or move while they run.
    // A failed call leaves its list empty.
    for (TrendList& list : lists) {
      calls.emplace_back([&] {
        if (auto r = cfg_.Podcasts->Trending(ctx, list.Lang, list.Cat, kTrendLimit)) {
          list.Shows = std::move(*r);
        }
      });
    }
  }
  return {std::move(categories), std::move(lists)};
}

std::vector<dc::Episode> Provider::episodes(const base::Context& ctx,
                                            const std::vector<dc::Show>& shows) {
  std::vector<std::string> keys;
  keys.reserve(shows.size());
  for (const dc::Show& s : shows) keys.push_back(s.Key);
  auto refs = cfg_.Candidates->Episodes(ctx, keys);
  // A feed without episodes is still a feed, so the error stops here.
  if (!refs) return {};
  return episodeCandidates(*refs, shows);
}

}  // namespace sonavel::discoverfeed
