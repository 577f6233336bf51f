/*
 * Answers two requests: guest listening statistics, stored per install ID, and the daily feed,
 * composed from what the other models hold. Both bodies go through strict readers in which a
 * failed check throws `Bad`; `Handle` turns that into a 400 before this model stores anything. A
 * feed request is authenticated, read, turned into candidates and a profile, and composed against
 * the days the account saw earlier. What it showed then joins the history that later requests are
 * composed against. One mutex guards the switches, the guest days and the histories.
 */
#include "tools/fake-service/discover.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json/decode.h"
#include "base/regex/regex.h"
#include "base/timeutil/timeutil.h"
#include "catalog/genres.h"
#include "contracts/discover/compose.h"
#include "contracts/discover/primitives.h"
#include "contracts/discover/profile.h"
#include "contracts/podcasts/identity.h"
#include "contracts/sources/sources.h"
#include "tools/fake-service/accounts.h"
#include "tools/fake-service/catalog.h"
#include "tools/fake-service/internal.h"
#include "tools/fake-service/podcasts.h"

namespace sonavel::tools::fakeservice {

namespace dc = contracts::discover;
using internal::CodeError;
using testing::Request;
using testing::Response;

namespace {

constexpr size_t kMaxGuestBody = 1 << 20;
// Counts stored pages, not calendar days: a day without a request takes no slot.
constexpr size_t kHistoryDays = 30;

bool Full(std::string_view pattern, std::string_view text) {
  return base::regex::Regex(pattern).FullMatch(text);
}

// The round trip lets only the canonical spelling through. The code below compares and sorts days
// as text, which matches date order only when the spelling is uniform.
bool Day(std::string_view text) {
  auto d = base::timeutil::ParseDay(text);
  return d && base::timeutil::FormatDay(*d) == text;
}

// A request member check failed: the answer is 400.
struct Bad {};

// Throws instead of returning, so the readers can nest checks freely; they must run inside a `try`
// that catches `Bad`, as both calls in `Handle` do.
void Expect(bool ok) {
  if (!ok) throw Bad{};
}

// The returned reference points into `m`, so the map has to outlive it.
const base::json::Value& Need(const std::map<std::string, base::json::Value>& m, const char* name) {
  auto it = m.find(name);
  Expect(it != m.end());
  return it->second;
}

// The object's members by name; a repeated or unknown one is refused.
std::map<std::string, base::json::Value> Members(const base::json::Value& v,
                                                 std::initializer_list<std::string_view> allowed) {
  Expect(v.IsObject());
  std::map<std::string, base::json::Value> out;
  for (const base::json::Member& m : v.Members()) {
    Expect(std::find(allowed.begin(), allowed.end(), m.Name()) != allowed.end());
    // `emplace` reports false when the name is already there, which is how a repeated member is
    // noticed.
    Expect(out.emplace(std::string(m.Name()), m.Val).second);
  }
  return out;
}

std::string String(const base::json::Value& v) {
  Expect(v.IsString());
  return std::string(v.String());
}

// Both bounds are inclusive.
int64_t Integer(const base::json::Value& v, int64_t lo, int64_t hi) {
  auto n = base::json::ReadInt64(v);
  Expect(n.has_value() && *n >= lo && *n <= hi);
  return *n;
}

// `country` and `lang` stay empty when the request leaves them out; `hints` is set only if the
// member was sent, which needs `personalize` to be true.
struct FeedRequest {
  std::string day, tz, locale, country, lang;
  bool personalize = false;
  std::optional<dc::Hints> hints;
};

// `shows` serves only to look up the categories of hinted shows; it does not limit which show keys
// are accepted.
FeedRequest ReadFeedRequest(const base::json::Value& root,
                            const std::vector<DirectoryShow>& shows) {
  auto m = Members(root, {"protocolVersion", "platformFamily", "day", "tz", "locale", "country",
                          "lang", "personalize", "aiConsent", "hints"});
  FeedRequest r;
  Expect(Need(m, "protocolVersion").Raw() == "1");
  Expect(String(Need(m, "platformFamily")) == "desktop");
  r.day = String(Need(m, "day"));
  Expect(Day(r.day));
  r.tz = String(Need(m, "tz"));
  // "Local" fits the pattern, so it is excluded by name. The pattern allows one to three parts, as
  // in "America/Argentina/Buenos_Aires"; only the shape is checked, not whether such a zone
  // exists.
  Expect(r.tz != "Local" &&
         Full(R"(^[A-Za-z][A-Za-z0-9_+-]{0,31}(/[A-Za-z0-9_+-]{1,31}){0,2}$)", r.tz));
  r.locale = String(Need(m, "locale"));
  Expect(r.locale == "en" || r.locale == "ru");
  if (m.contains("country")) {
    r.country = String(m.at("country"));
    Expect(Full("^[A-Z]{2}$", r.country));
  }
  if (m.contains("lang")) {
    r.lang = String(m.at("lang"));
    Expect(Full("^[a-z]{2,3}$", r.lang));
  }
  const base::json::Value& p = Need(m, "personalize");
  Expect(p.IsBool());
  r.personalize = p.Bool();
  if (m.contains("aiConsent")) {
    // Written only when true, and asked only when personalising.
    Expect(m.at("aiConsent").Raw() == "true" && r.personalize);
  }
  if (m.contains("hints")) {
    Expect(r.personalize);
    auto h = Members(m.at("hints"), {"follows", "played", "categories"});
    // An empty hints object is refused, and so is an empty list below: a client with nothing to
    // hint must leave the member out.
    Expect(!h.empty());
    dc::Hints hints;
    // The categories come from the directory, not from the client. A key the directory does not
    // have gets an empty list and is still accepted.
    auto categoriesOf = [&](const std::string& key) {
      std::vector<std::string> out;
      for (const DirectoryShow& d : shows) {
        if (d.showKey != key) continue;
        for (int id : d.categoryIDs) out.push_back(std::to_string(id));
      }
      return out;
    };
    // Either 8-4-4-4-12 hex digits with hyphens or 64 hex digits in a row, lowercase only.
    const std::string showKey =
        R"(^([0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}|[0-9a-f]{64})$)";
    if (h.contains("follows")) {
      const base::json::Value& v = h.at("follows");
      Expect(v.IsArray() && v.Size() >= 1 && v.Size() <= 20);
      for (const base::json::Value& e : v.Elements()) {
        std::string key = String(e);
        Expect(Full(showKey, key));
        hints.Follows.push_back({.Key = key, .Categories = categoriesOf(key)});
      }
    }
    if (h.contains("played")) {
      const base::json::Value& v = h.at("played");
      Expect(v.IsArray() && v.Size() >= 1 && v.Size() <= 20);
      for (const base::json::Value& e : v.Elements()) {
        auto pm = Members(e, {"showKey", "minutes"});
        std::string key = String(Need(pm, "showKey"));
        Expect(Full(showKey, key));
        hints.Played.push_back({.Key = key,
                                .Categories = categoriesOf(key),
                                .Minutes = Integer(Need(pm, "minutes"), 1, 10080)});
      }
    }
    if (h.contains("categories")) {
      const base::json::Value& v = h.at("categories");
      Expect(v.IsArray() && v.Size() >= 1 && v.Size() <= 10);
      for (const base::json::Value& e : v.Elements()) {
        std::string c = String(e);
        // 1 to 9999 without leading zeros, the same spelling `std::to_string` gives the
        // directory's category IDs, so the two can be compared as text.
        Expect(Full("^[1-9][0-9]{0,3}$", c));
        hints.Categories.push_back(c);
      }
    }
    r.hints = std::move(hints);
  }
  return r;
}

// `installID` is written before the later checks run, so it means something only when the function
// returns normally.
std::map<std::string, GuestDay> ReadGuestBody(const base::json::Value& root,
                                              std::string& installID) {
  auto m = Members(
      root, {"protocolVersion", "platformFamily", "statsInstallID", "analyticsConsent", "days"});
  Expect(Need(m, "protocolVersion").Raw() == "1");
  Expect(String(Need(m, "platformFamily")) == "desktop");
  installID = String(Need(m, "statsInstallID"));
  Expect(Full("^[0-9a-f]{32}$", installID));
  Expect(Need(m, "analyticsConsent").Raw() == "true");
  const base::json::Value& days = Need(m, "days");
  Expect(days.IsArray() && days.Size() >= 1 && days.Size() <= 31);
  std::map<std::string, GuestDay> out;
  std::string previous;
  for (const base::json::Value& d : days.Elements()) {
    auto dm = Members(d, {"day", "stations", "genres"});
    std::string day = String(Need(dm, "day"));
    // `previous` starts empty, which sorts before every day. The strict comparison refuses
    // repeated days as well as days out of order.
    Expect(Day(day) && day > previous);
    previous = day;
    GuestDay g;
    // Reads one of the day's two lists into `into`. The member must be present but its array may
    // be empty; an ID may appear once, with 1 to 86400 seconds, the length of a day. The limit
    // holds per entry, not for the sum.
    auto list = [&](const char* name, size_t max, const std::function<bool(const std::string&)>& id,
                    std::map<std::string, int64_t>& into) {
      const base::json::Value& v = Need(dm, name);
      Expect(v.IsArray() && v.Size() <= max);
      for (const base::json::Value& e : v.Elements()) {
        auto em = Members(e, {"id", "seconds"});
        std::string key = String(Need(em, "id"));
        Expect(id(key));
        Expect(into.emplace(key, Integer(Need(em, "seconds"), 1, 86400)).second);
      }
    };
    // After "st_" come 1 to 13 characters, the first of them not 0: "st_4f" passes, "st_04f" does
    // not.
    list(
        "stations", 200,
        [](const std::string& s) { return s == "cs" || Full("^st_[1-9a-z][0-9a-z]{0,12}$", s); },
        g.stations);
    list(
        "genres", 100, [](const std::string& s) { return Full("^[a-z0-9][a-z0-9-]{0,63}$", s); },
        g.genres);
    out[day] = std::move(g);
  }
  return out;
}

}  // namespace

struct Discover::State {
  bool enabled = true;
  bool guestEnabled = true;
  // Install ID, then day. `std::less<>` lets `find` take a `string_view` without building a
  // string.
  std::map<std::string, std::map<std::string, GuestDay>, std::less<>> guests;
  // Account ID to what its pages showed, ascending by day, one entry per day and at most
  // `kHistoryDays` entries; `Handle` restores this order after each composed feed.
  std::map<std::string, std::vector<dc::ShownDay>, std::less<>> shown;
};

// Keeps references to all four arguments, so they must outlive this object.
Discover::Discover(base::Clock& clock, Accounts& accounts, Catalog& catalog, Podcasts& podcasts)
    : clock_(clock),
      accounts_(accounts),
      catalog_(catalog),
      podcasts_(podcasts),
      s_(std::make_unique<State>()) {}
Discover::~Discover() = default;

void Discover::SetEnabled(bool on) {
  std::scoped_lock l(mu_);
  s_->enabled = on;
}
void Discover::SetGuestEnabled(bool on) {
  std::scoped_lock l(mu_);
  s_->guestEnabled = on;
}

// Returns a copy, so the caller can read it after the lock is gone; an unknown install gives an
// empty map.
std::map<std::string, GuestDay> Discover::GuestDays(std::string_view installID) const {
  std::scoped_lock l(mu_);
  auto it = s_->guests.find(installID);
  return it == s_->guests.end() ? std::map<std::string, GuestDay>{} : it->second;
}

std::vector<std::string> Discover::ShownDays(std::string_view accountID) const {
  std::scoped_lock l(mu_);
  std::vector<std::string> out;
  auto it = s_->shown.find(accountID);
  if (it != s_->shown.end()) {
    for (const auto& d : it->second) out.push_back(d.Day);
  }
  return out;
}

namespace {

dc::Candidates CandidatesOf(const std::vector<catalog::Station>& stations,
                            const std::vector<DirectoryShow>& shows, Podcasts& podcasts) {
  dc::Candidates c;
  for (const catalog::Station& s : stations) {
    dc::Station d;
    d.ID = s.ID;
    d.Name = s.Name;
    // The genre IDs of the catalog win; the free-text genre is classified only when there are
    // none.
    d.Genres = s.GenreIDs.empty() ? catalog::Classify(s.Genre, {}) : s.GenreIDs;
    d.Language = s.Languages.empty() ? "" : s.Languages.front();
    d.Country = s.CountryCode;
    d.Popularity = contracts::sources::PopularityRank(s.Popularity);
    d.Healthy = true;
    c.Stations.push_back(std::move(d));
  }
  for (const DirectoryShow& s : shows) {
    std::vector<std::string> cats;
    for (int id : s.categoryIDs) cats.push_back(std::to_string(id));
    c.Shows.push_back({.Key = s.showKey,
                       .Name = s.title,
                       .Author = s.author,
                       .FeedURL = s.feedURL,
                       .Categories = cats,
                       .Language = s.language,
                       .Trend = s.trend});
    int taken = 0;
    for (const Episode& e : podcasts.Episodes(s.feedID)) {
      // `taken` counts episodes looked at, not episodes added: the sixth ends the loop, and one
      // whose key cannot be made still uses up one of the five places.
      if (taken++ == 5) break;
      auto key = contracts::podcasts::EpisodeKey(s.showKey, e.guid, e.enclosureURL);
      if (!key) continue;
      c.Episodes.push_back({.Key = *key,
                            .ShowKey = s.showKey,
                            .Name = e.title,
                            .ShowName = s.title,
                            .FeedURL = s.feedURL,
                            .Categories = cats,
                            .Language = s.language,
                            .Trend = s.trend,
                            .DurationSeconds = 1});
    }
  }
  for (const catalog::Genre& g : catalog::Genres()) {
    c.Genres.push_back({.ID = g.ID, .Group = g.Group, .Names = {{"en", g.En}, {"ru", g.Ru}}});
  }
  for (const auto& [id, name] : Podcasts::Categories()) {
    c.Categories.push_back({.ID = std::to_string(id), .Group = name, .Names = {{"en", name}}});
  }
  return c;
}

}  // namespace

// Any endpoint other than "statistics.guest" is handled as the feed. The guest branch returns
// before authentication, since guests have no token.
Response Discover::Handle(std::string_view endpoint, const Request& req) {
  if (endpoint == "statistics.guest") {
    {
      // The lock covers just the switch, so parsing does not hold up other callers.
      std::scoped_lock l(mu_);
      if (!s_->guestEnabled) return CodeError(404, "not_found");
    }
    // Checked before parsing so that an oversized body gets 413 and not the 400 of an unreadable
    // one.
    if (req.body.size() > kMaxGuestBody) return CodeError(413, "payload_too_large");
    auto doc = internal::ParseBody(req.body, kMaxGuestBody);
    if (!doc) return CodeError(400, "bad_request");
    std::string install;
    std::map<std::string, GuestDay> days;
    try {
      days = ReadGuestBody(doc->Root(), install);
    } catch (const Bad&) {
      return CodeError(400, "bad_request");
    }
    // Reached only when the whole body passed, so one bad day keeps all days of the request out.
    std::scoped_lock l(mu_);
    for (auto& [day, g] : days) s_->guests[install][day] = std::move(g);
    return internal::NoContent();
  }

  // discover.feed
  auto who = accounts_.Authenticate(internal::BearerOf(req));
  // Comes before the switch below: with the feed turned off, a request without a valid token still
  // gets 401, not 404.
  if (!who) return CodeError(401, "unauthorized");
  {
    std::scoped_lock l(mu_);
    if (!s_->enabled) return CodeError(404, "not_found");
  }
  // One copy of the directory serves both the hints' categories and the candidates, so the two
  // agree within a request.
  const std::vector<DirectoryShow> shows = podcasts_.Directory();
  auto doc = internal::ParseBody(req.body, 64 * 1024);
  if (!doc) return CodeError(400, "bad_request");
  FeedRequest r;
  try {
    r = ReadFeedRequest(doc->Root(), shows);
  } catch (const Bad&) {
    return CodeError(400, "bad_request");
  }
  dc::ComposeInput in;
  in.Candidates = CandidatesOf(catalog_.Stations(), shows, podcasts_);
  // The seed depends on the account and the day, so asking again for the same day uses the same
  // seed.
  in.DaySeed = dc::Seed(who->accountID, r.day, 1);
  in.Locale = r.locale;
  in.Country = r.country;
  in.Lang = r.lang;
  in.Personalize = r.personalize;
  in.Profile.Day = r.day;
  // Personalising without hints builds no profile; only the day set above is filled in.
  if (r.personalize && r.hints) {
    dc::Signals signals;
    signals.Hints = *r.hints;
    auto profile = dc::BuildProfile(r.day, "server", signals);
    if (!profile) return CodeError(400, "bad_request");
    in.Profile = std::move(*profile);
  }
  // Held from reading the history to storing the new page, so two requests of one account cannot
  // overwrite each other's entry.
  std::scoped_lock l(mu_);
  std::vector<dc::ShownDay>& history = s_->shown[who->accountID];
  std::vector<dc::ShownDay> earlier;
  for (const dc::ShownDay& d : history) {
    // The page already given for this day is left out, so a repeated request is not composed
    // against its own earlier answer.
    if (d.Day != r.day) earlier.push_back(d);
  }
  auto feed = dc::ComposeFeed(earlier, in);
  // `earlier` is a copy, so a failed composition leaves the stored pages as they were.
  if (!feed) return Response::Text(500, "fakeservice: " + feed.error().Text() + "\n");
  std::erase_if(history, [&](const dc::ShownDay& d) { return d.Day == r.day; });
  history.push_back(dc::ShownFromFeed(*feed));
  // The client chooses the day and may ask for an older one after a newer one. The trimming below
  // drops from the front and relies on this order.
  std::sort(history.begin(), history.end(),
            [](const auto& a, const auto& b) { return a.Day < b.Day; });
  // With 31 entries, `end - 30` is the second, so just the oldest goes. The size check keeps the
  // subtraction from stepping before the beginning.
  if (history.size() > kHistoryDays) history.erase(history.begin(), history.end() - kHistoryDays);

  // Parsed again so that two members can be put in between; `ordered_json` writes members in the
  // order they are assigned here.
  nlohmann::ordered_json composed = nlohmann::ordered_json::parse(dc::FeedJSON(*feed));
  nlohmann::ordered_json out;
  out["day"] = composed["day"];
  out["algorithmVersion"] = composed["algorithmVersion"];
  out["generatedAt"] = internal::Rfc3339(clock_.Now());
  out["source"] = "server";
  out["shelves"] = composed["shelves"];
  return internal::Json(200, out.dump());
}

}  // namespace sonavel::tools::fakeservice
