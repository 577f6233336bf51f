/*
 * Computes the popular-stations block in background tasks and publishes it as data keys. Start,
 * Refresh, SettingsChanged and SetLocale lead to run, whose task calls compute and stores the
 * result unless a later run, a new revision or a stop has overtaken it; Snapshot then selects the
 * stations from the stored rows. gen_ decides whose result may be stored, rev_ whose country
 * lookup may answer or be cached. A change of configuration must call newRevision before run, so
 * that older work is outdated first.
 */
#include "plugins/discover/discover.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json/write.h"
#include "base/task.h"

namespace sonavel::plugins::discover {

namespace {

using pluginhost::BoolValue;
using pluginhost::NumberValue;
using pluginhost::StringValue;

constexpr std::string_view kAuto = "auto";
// Twice the ten stations a block may show, leaving spares for rows that are taken down or unknown.
constexpr int kQueryLimit = 20;

// The revision a computation was started under, carried by its context.
const base::ContextKey<uint64_t> revKey;

// Indexed by the Header value, so the order must follow the enum; String and ParseBlock both rely
// on 4 being the last index.
constexpr const char* kHeaderNames[] = {"none", "countryLanguage", "country", "language", "global"};

bool KnownSource(std::string_view s) {
  return s == geo::kSourceOS || s == geo::kSourceManual || s == geo::kSourceServer ||
         s == geo::kSourceTimezone;
}

// A writer failure gives an empty array, which DecodeStations still accepts.
std::string StationsJSON(const std::vector<contracts::stations::StationRef>& refs) {
  base::json::Writer w(base::json::Escaping::kHtmlSafe);
  w.BeginArray();
  for (const auto& r : refs) {
    w.BeginObject().Member("origin", r.Origin).Member("id", r.ID).EndObject();
  }
  w.EndArray();
  base::Result<std::string> text = w.Finish();
  return text ? *text : "[]";
}

// A JSON array of station references, decoded as leniently as the standard
// decoder reads structs: member names without regard to case, other members
// ignored, null for an empty list.
std::optional<std::vector<contracts::stations::StationRef>> DecodeStations(std::string_view text) {
  // The false turns parse exceptions off, so malformed text comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  std::vector<contracts::stations::StationRef> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return std::nullopt;
  for (const nlohmann::json& item : doc) {
    contracts::stations::StationRef ref;
    // A null element keeps its place as a reference with both fields empty.
    if (item.is_null()) {
      out.push_back(ref);
      continue;
    }
    if (!item.is_object()) return std::nullopt;
    // Members come in sorted key order, so of "ID" and "id" in one object the lower-case one is
    // read last and wins.
    for (const auto& [key, value] : item.items()) {
      std::string lower = key;
      for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? char(c + 32) : c;
      if (lower != "origin" && lower != "id") continue;
      if (value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      (lower == "origin" ? ref.Origin : ref.ID) = value.get<std::string>();
    }
    out.push_back(std::move(ref));
  }
  return out;
}

// A number truncated toward zero, held within the range of an int.
int Truncate(double v) {
  // NaN and the infinities give 0. Finite values are clamped because casting a double outside the
  // int range is undefined: -2.9 gives -2, 1e12 the largest int.
  if (!std::isfinite(v)) return 0;
  v = std::trunc(v);
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  return static_cast<int>(v);
}

}  // namespace

std::string String(Header h) {
  int n = static_cast<int>(h);
  return n >= 0 && n <= 4 ? kHeaderNames[n] : "none";
}

pluginhost::Plugin Descriptor() {
  pluginhost::Plugin p{.ID = "sonavel.discover", .Version = "1.0.0", .Active = true};
  using pluginhost::ValueBool;
  using pluginhost::ValueNumber;
  using pluginhost::ValueString;
  // The ids and types must agree with BlockValues, which fills them, and with ParseBlock, which
  // checks them.
  const std::pair<const char*, pluginhost::ValueType> keys[] = {
      {"popular.stations", ValueString},      {"popular.tier", ValueNumber},
      {"popular.header", ValueString},        {"popular.country", ValueString},
      {"popular.language", ValueString},      {"popular.source", ValueString},
      {"popular.manualCountry", ValueString}, {"popular.manualLanguage", ValueString},
      {"popular.pending", ValueBool},         {"popular.attribution", ValueBool},
      {"popular.revision", ValueNumber},
  };
  for (const auto& [id, type] : keys) {
    p.Data.push_back({.ID = id, .Type = type, .Capability = "library.read"});
  }
  p.Widgets = pluginhost::GroupWidgets("sonavel.discover.", {"popular", "pickers"});
  return p;
}

pluginhost::ValueMap BlockValues(uint64_t revision, const Block& b) {
  return {
      {"popular.stations", StringValue(StationsJSON(b.Stations))},
      {"popular.tier", NumberValue(b.Tier)},
      {"popular.header", StringValue(String(b.Header))},
      {"popular.country", StringValue(b.Country)},
      {"popular.language", StringValue(b.Language)},
      {"popular.source", StringValue(b.Source)},
      {"popular.manualCountry", StringValue(b.ManualCountry)},
      {"popular.manualLanguage", StringValue(b.ManualLanguage)},
      {"popular.pending", BoolValue(b.Pending)},
      {"popular.attribution", BoolValue(b.Attribution)},
      {"popular.revision", NumberValue(static_cast<double>(revision))},
  };
}

std::optional<Block> ParseBlock(const pluginhost::Snapshot& s) {
  auto get = [&](const char* key, pluginhost::ValueType type) -> std::optional<pluginhost::Value> {
    std::optional<pluginhost::Value> v = s.Value(key);
    if (!v || v->Type != type) return std::nullopt;
    return v;
  };
  using pluginhost::ValueBool;
  using pluginhost::ValueString;
  auto stations = get("popular.stations", ValueString);
  if (!stations) return std::nullopt;
  auto refs = DecodeStations(stations->String);
  if (!refs) return std::nullopt;
  auto tier = get("popular.tier", pluginhost::ValueNumber);
  auto header = get("popular.header", ValueString);
  auto country = get("popular.country", ValueString);
  auto language = get("popular.language", ValueString);
  auto source = get("popular.source", ValueString);
  auto manualC = get("popular.manualCountry", ValueString);
  auto manualL = get("popular.manualLanguage", ValueString);
  auto pending = get("popular.pending", ValueBool);
  auto attribution = get("popular.attribution", ValueBool);
  if (!tier || !header || !country || !language || !source || !manualC || !manualL || !pending ||
      !attribution) {
    return std::nullopt;
  }
  Block b;
  b.Stations = *std::move(refs);
  b.Tier = Truncate(tier->Number);
  // An unknown name leaves HeaderNone and does not reject the block.
  for (int i = 0; i <= 4; ++i) {
    if (header->String == kHeaderNames[i]) b.Header = static_cast<Header>(i);
  }
  b.Country = country->String;
  b.Language = language->String;
  b.Source = source->String;
  b.ManualCountry = manualC->String;
  b.ManualLanguage = manualL->String;
  b.Pending = pending->Bool;
  b.Attribution = attribution->Bool;
  return b;
}

Plugin::Plugin(Config cfg) : cfg_(std::move(cfg)) {
  // The guarded views use their port without a null test, so an absent port must reach the
  // resolver as null, not as a view.
  resolver_ = std::make_unique<geo::Resolver>(geo::ResolverOptions{
      .Facts = cfg_.Facts,
      .Settings = cfg_.Settings ? &revSettings_ : nullptr,
      .Client = cfg_.Client ? &revClient_ : nullptr,
      .Online = cfg_.Online,
      .Clock = cfg_.Now,
  });
}

// The task captures this, so it has to end first; the new revision cancels it and bars its result.
Plugin::~Plugin() {
  newRevision();
  Wait();
}

pluginhost::Lifecycle Plugin::Lifecycle() {
  return {.Start = [this](const base::Context& ctx) { return Start(ctx); },
          .Stop = [this](const base::Context& ctx) { return Stop(ctx); }};
}

base::Result<void> Plugin::Start(const base::Context&) {
  {
    std::scoped_lock lock(mu_);
    // Set before run, which does nothing unless the plugin is running.
    state_ = kRunning;
  }
  run(true);
  return base::Ok();
}

base::Result<void> Plugin::Stop(const base::Context&) {
  newRevision();
  bool wasRunning;
  {
    std::scoped_lock lock(mu_);
    wasRunning = state_ == kRunning;
    // This also bars a run that began after newRevision above, since the task tests the state
    // before storing.
    state_ = kStopped;
    if (wasRunning) {
      pending_ = false;
      res_ = {};
    }
  }
  if (wasRunning && cfg_.Changed) cfg_.Changed();
  return base::Ok();
}

void Plugin::Wait() {
  std::unique_lock lock(mu_);
  base::Ignore(idle_.Wait(base::Context::Background(), lock, [&] { return wg_ == 0; }));
}

void Plugin::Refresh() { run(false); }

void Plugin::SettingsChanged() {
  newRevision();
  run(true);
}

// Raising gen_ bars the running compute's result, raising rev_ makes its lookup stale. Holding
// commitMu_ keeps this from falling between a lookup's revision test and its grant.
void Plugin::newRevision() {
  base::CancelFunc cancel;
  {
    std::scoped_lock commit(commitMu_);
    {
      std::scoped_lock lock(mu_);
      ++rev_;
      ++gen_;
      cancel = std::exchange(cancel_, base::CancelFunc());
    }
    // Unused grants now belong to an old configuration: 1 current and 0 stale become 0 and 1, and
    // the next guarded "geo.auto" write is dropped.
    grantStale_ += grantCurrent_;
    grantCurrent_ = 0;
  }
  cancel();  // outside the locks: ending a context runs its callbacks
}

// Starts one compute and overtakes the previous one. If Refresh arrives during run 1, gen_ goes
// from 1 to 2, run 1 fails the generation test, and pending_ stays true until run 2 stores its
// result.
void Plugin::run(bool fresh) {
  base::CancelFunc previous;
  base::Context ctx;
  base::CancelFunc cancel;
  uint64_t gen, rev;
  {
    std::scoped_lock lock(mu_);
    if (state_ != kRunning) return;
    gen = ++gen_;
    rev = rev_;
    previous = std::exchange(cancel_, base::CancelFunc());
    auto [c, f] = base::WithCancel(base::Context::Background());
    ctx = base::WithValue(c, revKey, rev);
    cancel = f;
    cancel_ = f;
    pending_ = true;
    // Counted before the task starts, so a Wait right after run cannot see 0.
    ++wg_;
  }
  previous();
  base::StartTask("discover.popular", [this, ctx, cancel, gen, rev, fresh] {
    result r = compute(ctx, fresh);
    cancel();
    bool stored = false;
    {
      std::scoped_lock lock(mu_);
      if (gen_ == gen && rev_ == rev && state_ == kRunning) {
        // Inside the test as well, so an overtaken run cannot undo the choice SetLocale has just
        // put here.
        manualC_ = r.storedCountry;
        manualL_ = r.storedLanguage;
        res_ = std::move(r);
        pending_ = false;
        cancel_ = base::CancelFunc();
        stored = true;
      }
    }
    // Called before the count drops, so Wait also covers this callback; Changed must therefore not
    // call Wait.
    if (stored && cfg_.Changed) cfg_.Changed();
    std::scoped_lock lock(mu_);
    // Notifying under the lock keeps a destructor woken in Wait from destroying idle_ before
    // NotifyAll returns.
    if (--wg_ == 0) idle_.NotifyAll();
  });
}

std::pair<std::string, std::string> Plugin::stored() {
  if (!cfg_.Settings) return {};
  std::string country = cfg_.Settings->Setting(geo::kSettingCountry).value_or("");
  std::string language = cfg_.Settings->Setting(geo::kSettingLanguage).value_or("");
  // A stored value that is not a valid code counts as no manual choice.
  if (!geo::IsCountryCode(country)) country.clear();
  if (!geo::IsLanguageCode(language)) language.clear();
  return {country, language};
}

Plugin::result Plugin::compute(const base::Context& ctx, bool fresh) {
  geo::Result g = fresh ? resolver_->Resolve(ctx) : resolver_->Current(ctx);
  result r;
  r.country = g.Country;
  r.language = g.Language;
  if (!g.Country.empty() && KnownSource(g.Source)) r.source = g.Source;
  std::tie(r.storedCountry, r.storedLanguage) = stored();
  // A cancelled run skips the query because its rows would be dropped. A failed query leaves the
  // rows empty but keeps the country and language.
  if (cfg_.Query && !ctx.Done()) {
    base::Result<std::vector<logic::Row>> rows =
        cfg_.Query->Popular(r.country, r.language, kQueryLimit);
    if (rows) {
      r.rows = *std::move(rows);
    } else if (cfg_.Fault) {
      cfg_.Fault(base::Error::Wrapping("discover: popular query failed", {rows.error()}));
    }
  }
  return r;
}

// Both tables are fetched once, so one selection judges its rows by the same tables. Without a
// Stations port, each row is accepted under its own id.
logic::Selection Plugin::rows(const std::vector<logic::Row>& kept) {
  std::shared_ptr<const std::unordered_map<std::string, std::string>> aliases;
  std::shared_ptr<const std::unordered_set<std::string>> down;
  if (cfg_.Stations) {
    aliases = cfg_.Stations->Aliases();
    down = cfg_.Stations->TakenDown();
  }
  Stations* known = cfg_.Stations;
  return logic::Select(kept, [&](std::string_view id) -> std::pair<std::string, bool> {
    std::string current(id);
    if (aliases) {
      // One step only: with A to B and B to C, A becomes B. The tests below use the new id, so
      // taking down B hides A too.
      if (auto it = aliases->find(current); it != aliases->end()) current = it->second;
    }
    if (down && down->contains(current)) return {current, false};
    // Asked after the take-down test, because Has makes the application keep a known station
    // loaded.
    if (known && !known->Has(current)) return {current, false};
    return {current, true};
  });
}

// Copies the state under mu_ and selects after releasing it, because rows calls the Stations port.
Block Plugin::Snapshot() {
  RunState state;
  result res;
  bool pending;
  std::string manualC, manualL;
  {
    std::scoped_lock lock(mu_);
    state = state_;
    res = res_;
    pending = pending_;
    manualC = manualC_;
    manualL = manualL_;
  }
  if (state != kRunning) return Block{};
  logic::Selection chosen = rows(res.rows);
  Block b;
  b.Stations = std::move(chosen.Stations);
  b.Tier = chosen.Tier;
  // Tiers and headings share their numbers: tier 3 is HeaderLanguage.
  b.Header = static_cast<Header>(chosen.Tier);
  b.Country = res.country;
  b.Language = res.language;
  b.Source = res.source;
  b.ManualCountry = manualC;
  b.ManualLanguage = manualL;
  b.Pending = pending;
  b.Attribution = res.source == geo::kSourceServer;
  return b;
}

uint64_t Plugin::Revision() {
  std::scoped_lock lock(mu_);
  return rev_;
}

pluginhost::ValueMap Plugin::Values() {
  uint64_t rev = Revision();
  return BlockValues(rev, Snapshot());
}

base::Result<void> Plugin::SetLocale(std::string_view country, std::string_view language) {
  if (country != kAuto && !(geo::IsCountryCode(country) && geo::KnownCountry(country))) {
    return ErrInvalidLocale;
  }
  if (language != kAuto && !geo::IsLanguageCode(language)) return ErrInvalidLocale;
  {
    std::scoped_lock lock(mu_);
    // Before the first Start a choice is still stored; run then does nothing, and Start computes
    // with it.
    if (state_ == kStopped) return ErrStopped;
  }
  if (!cfg_.Settings) return base::Error::New("discover: no settings port");
  // Done before the writes, so a lookup under way cannot put "geo.auto" back after the delete
  // below.
  newRevision();
  // The manual country before this choice replaces it.
  const bool hadManualCountry = !stored().first.empty();
  auto write = [&](std::string_view key, std::string_view value) -> base::Result<void> {
    // Automatic is stored as an absent key: "DE" with "auto" sets the country and deletes the
    // language.
    base::Result<void> r =
        value == kAuto ? cfg_.Settings->DeleteSetting(key) : cfg_.Settings->SetSetting(key, value);
    if (!r) return base::Errorf("discover: store {}: {}", key, r.error());
    return base::Ok();
  };
  base::Result<void> written = write(geo::kSettingCountry, country);
  if (written) written = write(geo::kSettingLanguage, language);
  if (written && country == kAuto && hadManualCountry) written = write(geo::kSettingAuto, kAuto);
  if (written) {
    // Lets Snapshot show the choice before the new run has read it back.
    std::scoped_lock lock(mu_);
    manualC_ = country == kAuto ? "" : std::string(country);
    manualL_ = language == kAuto ? "" : std::string(language);
  }
  // Needed after a failed write too: newRevision cancelled the earlier run, and pending_ could
  // otherwise stay true with nothing computing.
  run(true);
  return written;
}

base::Result<std::string> Plugin::revClient::Country(const base::Context& ctx) {
  // The revision is taken from the context because rev_ may move on during the lookup.
  const uint64_t* tagged = ctx.Value(revKey);
  uint64_t rev = tagged ? *tagged : 0;
  SONAVEL_ASSIGN_OR_RETURN(std::string country, p_.cfg_.Client->Country(ctx));
  std::scoped_lock commit(p_.commitMu_);
  // commitMu_ alone is enough to read rev_, since newRevision writes it holding both locks.
  if (rev != p_.rev_) return ErrStaleRevision;
  ++p_.grantCurrent_;
  return country;
}

// A write carries no revision, so each accepted lookup grants one write of "geo.auto". While a
// stale grant remains, the writer cannot be told apart and the write is dropped: from 1 stale and
// 1 current, two writes are dropped before both counts reach 0.
base::Result<void> Plugin::revSettings::SetSetting(std::string_view key, std::string_view value) {
  if (key != geo::kSettingAuto) return p_.cfg_.Settings->SetSetting(key, value);
  std::scoped_lock commit(p_.commitMu_);
  if (p_.grantStale_ == 0 && p_.grantCurrent_ > 0) {
    --p_.grantCurrent_;
    // The lock is held through the write, so a new revision, and SetLocale's delete after it, must
    // wait.
    return p_.cfg_.Settings->SetSetting(key, value);
  }
  // A lookup of an older configuration: its write is dropped, and a grant used up.
  if (p_.grantCurrent_ > 0) {
    --p_.grantCurrent_;
  } else if (p_.grantStale_ > 0) {
    --p_.grantStale_;
  }
  return base::Ok();
}

std::optional<std::string> Plugin::revSettings::Setting(std::string_view key) {
  return p_.cfg_.Settings->Setting(key);
}

}  // namespace sonavel::plugins::discover
