/*
 * Answers the discover plugin's requests out of program state, mostly by narrowing what it reads
 * to values that pass a check. Locale facts are cached in a snapshot that the geo port also reads,
 * both for its resolvers and for the key of a lookup. Geo refuses while a background lookup runs
 * and calls back once the service has answered. Catalog rows leave their tiers with the UI port,
 * which falls back on them when stations drop out of a published block. The locale port must be
 * refreshed before its facts mean anything, and geo must be closed before the objects it points to
 * go away.
 */
#include "shell/wasmdiscover/ports.h"

#include <algorithm>
#include <set>

#include "base/json/decode.h"
#include "base/json/number.h"
#include "diag/builders.h"
#include "diag/log.h"
#include "shell/pluginmgr/lenient.h"

namespace sonavel::shell {

namespace json = base::json;

namespace {

bool twoCapitals(std::string_view s) {
  return s.size() == 2 && s[0] >= 'A' && s[0] <= 'Z' && s[1] >= 'A' && s[1] <= 'Z';
}

bool smallLetters(std::string_view s) {
  return (s.size() == 2 || s.size() == 3) &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// The code says what went wrong and the rule names the port, "geo" or "state", so a caller can
// tell a closed port ("cancelled") from one worth asking again ("dependency_unavailable").
base::Error routerError(std::string_view code, std::string_view rule) {
  return pluginrouter::Refusal(code, rule);
}

}  // namespace

const std::vector<std::string>& wasmGrantPermissions() {
  static const std::vector<std::string> kPerms = {"catalog.query", "geo.resolve", "locale.read",
                                                  "state.own", "ui.publish"};
  return kPerms;
}

base::Result<pluginauthority::Manifest> bundledManifest::Manifest(
    const pluginauthority::Principal& p, std::string_view digest) {
  // Both must match: the right principal with another digest gets no manifest, and so none of the
  // permissions.
  if (p != kDiscoverPrincipal || digest != digest_) return ErrNoManifest;
  return pluginauthority::Manifest{.Permissions = wasmGrantPermissions(), .Endpoints = {}};
}

// ---- locale ----

wasmLocale::wasmLocale(geo::Facts* facts, plugins::discover::Settings* settings, base::Clock* now)
    : facts_(facts), settings_(settings), now_(now ? *now : base::SystemClock()) {}

void wasmLocale::refresh(bool force) {
  {
    std::scoped_lock lock(mu_);
    // Strictly more than an hour: at exactly 60 minutes the snapshot still counts as fresh.
    // Monotonic time keeps wall clock changes out of it.
    const bool stale = !have_ || now_.Monotonic() - at_ > std::chrono::hours(1);
    if (!force && !stale) return;
  }
  // The facts are read with mu_ released, so a slow read does not hold up snapshot(). Two callers
  // may both read; the later one to store wins.
  if (facts_ == nullptr) return;
  // The facts' errors are not looked at: an unreadable fact is empty.
  snap s;
  if (auto r = facts_->Region()) s.region = *r;
  if (auto l = facts_->UILanguage()) s.lang = *l;
  if (auto z = facts_->TimeZone()) s.zone = *z;
  std::scoped_lock lock(mu_);
  // The whole snapshot is replaced, so a fact that failed this time becomes empty even if it was
  // known before. It is tried again after the hour or on a forced refresh.
  s_ = std::move(s);
  have_ = true;
  at_ = now_.Monotonic();
}

wasmLocale::snap wasmLocale::snapshot() {
  std::scoped_lock lock(mu_);
  return s_;
}

pluginrouter::LocaleFacts wasmLocale::Facts(const pluginauthority::Principal&) {
  // Works on a copy and does not refresh: before the first refresh all system facts are empty.
  const snap s = snapshot();
  pluginrouter::LocaleFacts f;
  std::optional<std::string> country, language;
  if (settings_ != nullptr) {
    country = settings_->Setting(geo::kSettingCountry);
    language = settings_->Setting(geo::kSettingLanguage);
  }
  // A manual country needs the right form and must be a known one. "de" fails the first test and
  // "XX" the second; both fall through to the system region. If that gives nothing either, country
  // and source stay unset.
  if (country && twoCapitals(*country) && geo::KnownCountry(*country)) {
    f.Country = *country;
    f.CountrySource = "manual";
  } else if (std::string c = geo::NormalizeRegion(s.region); !c.empty()) {
    f.Country = std::move(c);
    f.CountrySource = "system";
  }
  // Only the form is checked here, two or three small letters; unlike the country there is no
  // lookup in a known list.
  if (language && smallLetters(*language)) {
    f.Language = *language;
    f.LanguageSource = "manual";
  } else if (std::string l = geo::NormalizeLanguage(s.lang); !l.empty()) {
    f.Language = std::move(l);
    f.LanguageSource = "system";
  }
  f.ZoneCountries = geo::ZoneCountries(s.zone);
  return f;
}

// ---- geo ----

base::Result<std::string> obsClient::Country(const base::Context& ctx) {
  if (inner_ == nullptr) return base::Error::New("shell: no country client");
  auto r = inner_->Country(ctx);
  // Locked only after the call returns, so failure() does not wait for a running request. A
  // success clears the error of an earlier call.
  std::scoped_lock lock(mu_);
  err_ = r ? base::Error() : r.error();
  return r;
}

base::Error obsClient::failure() {
  std::scoped_lock lock(mu_);
  return err_;
}

base::Result<void> geoSettings::SetSetting(std::string_view key, std::string_view value) {
  // Without settings a write reports success and is dropped, and a read finds nothing.
  if (s_ == nullptr) return {};
  return s_->SetSetting(key, value);
}

std::optional<std::string> geoSettings::Setting(std::string_view key) {
  if (s_ == nullptr) return std::nullopt;
  return s_->Setting(key);
}

wasmGeo::wasmGeo(wasmLocale& loc, plugins::discover::Settings* settings, geo::CountryClient* client,
                 std::function<bool()> online, base::Clock* now, std::function<void()> answered)
    : loc_(loc),
      online_(std::move(online)),
      answered_(std::move(answered)),
      facts_(loc),
      settings_(settings),
      obs_(client),
      now_(now ? *now : base::SystemClock()),
      cached_({.Facts = &facts_, .Settings = &settings_, .Clock = &now_}) {
  // Both resolvers share facts_ and settings_, but only live_ has a client, so cached_ can be
  // asked on the caller's thread without starting a request. They are handed pointers to members
  // declared before them, which are therefore destroyed after them; keep that order.
  if (client != nullptr) {
    live_ = std::make_unique<geo::Resolver>(geo::ResolverOptions{.Facts = &facts_,
                                                                 .Settings = &settings_,
                                                                 .Client = &obs_,
                                                                 .Online = online_,
                                                                 .Clock = &now_});
  }
  // One context serves all lookups. It hangs off the background context, not a port call, because
  // a lookup outlives the call that started it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ctx_ = ctx;
  cancel_ = cancel;
}

wasmGeo::~wasmGeo() { close(); }

base::Result<std::string> wasmGeo::Country(const pluginauthority::Principal&) {
  geo::Result c = cached_.Resolve(ctx_);
  // Only a country that came from the service is passed on; a result from another source counts as
  // no answer yet.
  if (c.Source == geo::kSourceServer && !c.Country.empty()) return c.Country;
  const wasmLocale::snap s = loc_.snapshot();
  key k{geo::NormalizeRegion(s.region), s.zone};
  std::scoped_lock lock(mu_);
  if (closed_) return routerError("cancelled", "geo");
  // An entry means this region and zone were already asked about. Pending is a refusal the plugin
  // can retry, no answer is a success with an empty country, and a failed lookup is refused
  // without a new request.
  if (auto it = state_.find(k); it != state_.end()) {
    switch (it->second) {
      case kPending:
        return routerError("dependency_unavailable", "geo");
      case kNoAnswer:
        return std::string();
      default:
        return routerError("quota_exceeded", "geo");
    }
  }
  // Being offline leaves no entry, so the first call after coming online still starts a lookup.
  // online_ runs with mu_ held and must not call back into this port.
  if (!live_ || !online_ || !online_()) return routerError("dependency_unavailable", "geo");
  // Marked and started under one lock: a second caller sees the pending entry, and close() cannot
  // slip in between its closed_ check and the start and so miss the task.
  state_[k] = kPending;
  ++lookups_;
  tasks_.Start("shell.wasmGeo", [this, k] { fetch(k); });
  return routerError("dependency_unavailable", "geo");
}

void wasmGeo::fetch(key k) {
  geo::Result r = live_->Resolve(ctx_);
  const bool server = r.Source == geo::kSourceServer && !r.Country.empty();
  bool closed = false;
  {
    std::scoped_lock lock(mu_);
    if (server) {
      state_.erase(k);
    } else {
      // The result does not say why there is no server country, so obs_ is asked: an error from
      // the client means failed, none means the service had no answer.
      state_[k] = obs_.failure() ? kFailed : kNoAnswer;
    }
    closed = closed_;
  }
  // Called with mu_ released, so the callback may call Country again. It must not call close(),
  // which would wait for the very task it runs in.
  if (server && !closed && answered_) answered_();
}

// The order matters: closed_ first stops new lookups, cancelling then ends the running ones, and
// the wait comes last. The wait is outside the lock because fetch needs mu_ to finish. Tasks hold
// a bare this, so the destructor goes through here too.
void wasmGeo::close() {
  {
    std::scoped_lock lock(mu_);
    closed_ = true;
  }
  cancel_();
  base::Ignore(tasks_.Wait());
}

int wasmGeo::lookups() {
  std::scoped_lock lock(mu_);
  return lookups_;
}

// ---- catalog ----

wasmCatalog::wasmCatalog(plugins::discover::Query* query, plugins::discover::Stations* stations,
                         wasmUI* ui, std::function<void(diag::Event)> emit, std::string revision)
    : query_(query),
      stations_(stations),
      ui_(ui),
      emit_(std::move(emit)),
      revision_(revision.empty() ? "0" : std::move(revision)) {}

base::Result<pluginrouter::Popular> wasmCatalog::Popular(const pluginauthority::Principal&,
                                                         std::string_view country,
                                                         std::string_view language, int limit) {
  if (query_ == nullptr) return ErrNoCatalogSnapshot;
  auto rows = query_->Popular(country, language, limit);
  if (!rows) {
    // The event carries a fixed text, not the query's own error; the caller gets only
    // ErrPopularQueryFailed.
    diag::Event e = diag::Fault({.Code = "internal",
                                 .Kind = "",
                                 .Component = "catalog",
                                 .Err = base::Error::New("discover: popular query failed")});
    if (emit_) {
      emit_(std::move(e));
    } else {
      diag::Emit(std::move(e));
    }
    return ErrPopularQueryFailed;
  }
  std::shared_ptr<const std::unordered_map<std::string, std::string>> aliases;
  std::shared_ptr<const std::unordered_set<std::string>> down;
  if (stations_ != nullptr) {
    aliases = stations_->Aliases();
    down = stations_->TakenDown();
  }
  std::vector<pluginrouter::PopularRow> kept;
  std::set<std::string> seen;
  for (const auto& row : *rows) {
    std::string id = row.ID;
    if (aliases) {
      // The alias is resolved first, so that the duplicate, takedown and known checks all see the
      // current id. One step is followed, not a chain.
      if (auto it = aliases->find(id); it != aliases->end()) id = it->second;
    }
    if (seen.contains(id)) continue;
    if (down && down->contains(id)) continue;
    // Without a station list nothing can be confirmed as known, so no row is kept.
    if (stations_ == nullptr || !stations_->Has(id)) continue;
    if (!contracts::stations::StationRef{"sonavel.catalog", id}.Validate()) continue;
    seen.insert(id);
    kept.push_back({id, row.Tier});
    // Counts kept rows, not rows read; a limit of zero or less means no cut.
    if (limit > 0 && static_cast<int>(kept.size()) >= limit) break;
  }
  if (ui_ != nullptr) ui_->noteTiers(kept);
  return pluginrouter::Popular{.Revision = revision_, .Rows = std::move(kept)};
}

// ---- UI ----

wasmUI::wasmUI(plugins::discover::Stations* stations, std::function<void()> changed)
    : stations_(stations), changed_(std::move(changed)) {}

std::optional<std::string> wasmUI::DataType(const pluginauthority::Principal&,
                                            std::string_view id) {
  if (id == "popular") return std::string("discovery.state/1");
  return std::nullopt;
}

namespace {

base::Result<wasmUI::block> decodeBlock(std::string_view bytes) {
  // Parsing tolerates duplicate keys and bad string bytes, and absent fields keep their defaults.
  // What still fails, such as an array at the top, becomes ErrBadBlock when the reader finishes.
  auto doc = json::Parse(
      bytes, {.duplicates = json::Duplicates::kAllow, .strings = json::StringMode::kReplace});
  if (!doc) return ErrBadBlock;
  wasmUI::block b;
  json::ObjectReader r(doc->Root(), kLenient);
  r.OptionalArray("stations", [&](json::Value v, const std::string& path) -> base::Result<void> {
    json::ObjectReader sr(v, kLenient, path);
    contracts::stations::StationRef ref;
    sr.Optional("origin", ref.Origin).Optional("id", ref.ID);
    SONAVEL_RETURN_IF_ERROR(sr.Finish());
    b.stations.push_back(std::move(ref));
    return {};
  });
  r.Optional("tier", b.tier)
      .Optional("country", b.country)
      .Optional("language", b.language)
      .Optional("source", b.source)
      .Optional("manualCountry", b.manualCountry)
      .Optional("manualLanguage", b.manualLanguage)
      .Optional("pending", b.pending)
      .Optional("attribution", b.attribution)
      .Optional("revision", b.revision);
  if (!r.Finish()) return ErrBadBlock;
  return b;
}

}  // namespace

base::Result<void> wasmUI::Publish(const pluginauthority::Principal&, std::string_view id, uint64_t,
                                   std::string_view value) {
  if (id != "popular") return ErrUnknownDataID;
  SONAVEL_ASSIGN_OR_RETURN(block b, decodeBlock(value));
  // Checked before anything is stored, so a refused block leaves the last one in place. The
  // revision parameter is ignored; the block's own text, such as "12", is what Values reports.
  auto rev = json::ParseUint64(b.revision);
  if (!rev) return ErrBadBlockRevision;
  {
    std::scoped_lock lock(mu_);
    blk_ = std::move(b);
    rev_ = *rev;
  }
  // Runs after the lock is released, since a listener that calls Values would otherwise deadlock.
  if (changed_) changed_();
  return {};
}

void wasmUI::noteTiers(const std::vector<pluginrouter::PopularRow>& rows) {
  std::scoped_lock lock(mu_);
  for (const auto& r : rows) tiers_[r.ID] = r.Tier;
}

void wasmUI::reset() {
  std::scoped_lock lock(mu_);
  // rev_ is kept, so the empty block that follows still carries the last revision. changed_ is not
  // called.
  blk_.reset();
  tiers_.clear();
}

pluginhost::ValueMap wasmUI::Values() {
  std::optional<block> b;
  uint64_t rev = 0;
  std::map<std::string, int> tiers;
  {
    std::scoped_lock lock(mu_);
    // Copied together so that block, revision and tiers belong to one moment; the station calls
    // below then run without the lock.
    b = blk_;
    rev = rev_;
    tiers = tiers_;
  }
  plugins::discover::Block out;
  if (!b) return plugins::discover::BlockValues(rev, out);
  std::shared_ptr<const std::unordered_set<std::string>> down;
  if (stations_ != nullptr) down = stations_->TakenDown();
  for (const auto& ref : b->stations) {
    // Filtered on each read, not at Publish, because a station may be taken down while its block
    // is showing.
    if (down && down->contains(ref.ID)) continue;
    if (stations_ != nullptr && !stations_->Has(ref.ID)) continue;
    out.Stations.push_back(ref);
  }
  int tier = 0;
  // The plugin's tier holds only for the full list. Once a station is dropped it is worked out
  // from the tiers noted by the catalog port: with 3 and 2 left, the result is 2.
  if (out.Stations.size() == b->stations.size()) {
    tier = static_cast<int>(b->tier);
  } else {
    for (const auto& ref : out.Stations) {
      auto it = tiers.find(ref.ID);
      const int t = it == tiers.end() ? 0 : it->second;
      if (tier == 0 || tier > t) tier = t;
    }
  }
  out.Tier = tier;
  // Only 1 to 4 name a header; an empty list ends with tier 0 and gets none.
  out.Header = tier >= 1 && tier <= 4 ? static_cast<plugins::discover::Header>(tier)
                                      : plugins::discover::HeaderNone;
  // The block spells an unset choice as "none" or "auto", while the values use empty text.
  out.Source = b->source == "none" ? "" : b->source;
  out.ManualCountry = b->manualCountry == "auto" ? "" : b->manualCountry;
  out.ManualLanguage = b->manualLanguage == "auto" ? "" : b->manualLanguage;
  out.Pending = b->pending;
  out.Attribution = b->attribution;
  out.Country = b->country.value_or("");
  out.Language = b->language.value_or("");
  return plugins::discover::BlockValues(rev, out);
}

// ---- state ----

base::Result<pluginrouter::StateStore::Value> wasmState::Get(const pluginauthority::Principal& p,
                                                             std::string_view key) {
  if (m_ == nullptr) return routerError("dependency_unavailable", "state");
  auto s = m_->Session({p.PublisherKeyID, p.PackageID});
  if (!s) return routerError("dependency_unavailable", "state");
  auto v = s->Get(key);
  if (!v) return routerError("dependency_unavailable", "state");
  // A missing key is a success with an empty value, unlike the refusals above.
  if (!*v) return Value{};
  return Value{.Bytes = (*v)->Value, .Revision = static_cast<uint64_t>((*v)->Revision)};
}

base::Result<uint64_t> wasmState::CAS(const pluginauthority::Principal&, std::string_view, uint64_t,
                                      std::string_view, std::string_view) {
  // Writes are refused before they reach the manager, whatever the key.
  return routerError("dependency_unavailable", "state");
}

base::Result<uint64_t> wasmState::Delete(const pluginauthority::Principal&, std::string_view,
                                         uint64_t, std::string_view) {
  return routerError("dependency_unavailable", "state");
}

}  // namespace sonavel::shell
