/*
 * Drives Resolver against fake facts, settings, client and clock, and checks which source wins,
 * what is saved and how many requests go out. The fixture owns the fakes and each Resolver gets
 * pointers to them, so a test can change a fact between two calls. Making another Resolver acts
 * like a restart: saved settings stay, while the tried pairs and the last result are gone.
 */
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "geo/geo.h"
#include "testing/matchers.h"

namespace sonavel::geo {
namespace {

using namespace std::chrono_literals;

inline const base::ErrorId ErrDown{"test: service down"};

struct FakeFacts : Facts {
  std::string region, tz, lang;
  bool fail = false;
  // One flag makes all three facts fail, which Resolver must treat as unknown values.
  base::Result<std::string> Get(const std::string& v) {
    if (fail) return ErrDown;
    return v;
  }
  base::Result<std::string> Region() override { return Get(region); }
  base::Result<std::string> TimeZone() override { return Get(tz); }
  base::Result<std::string> UILanguage() override { return Get(lang); }
};

struct FakeSettings : Settings {
  // The transparent comparator lets Setting search by string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;
  base::Result<void> SetSetting(std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
  std::optional<std::string> Setting(std::string_view key) override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
};

struct FakeClient : CountryClient {
  std::vector<base::Result<std::string>> answers;  // taken in order; the last repeats
  bool hang = false;                               // waits for the context to end
  int calls = 0;
  base::Result<std::string> Country(const base::Context& ctx) override {
    ++calls;
    if (hang) {
      ctx.Wait();
      return ctx.Err();
    }
    // With no answers set the service counts as down, so tests that expect no answer need no
    // setup.
    if (answers.empty()) return ErrDown;
    auto a = answers.front();
    if (answers.size() > 1) answers.erase(answers.begin());
    return a;
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  // The default of zero leaves the limit to the Resolver.
  Resolver Make(base::Duration timeout = base::Duration::zero()) {
    return Resolver({.Facts = &facts_,
                     .Settings = &settings_,
                     .Client = &client_,
                     .Online = [this] { return online_; },
                     .Clock = &clock_,
                     .Timeout = timeout});
  }
  geo::Result Resolve(Resolver& r) { return r.Resolve(base::Context::Background()); }

  FakeFacts facts_;
  FakeSettings settings_;
  FakeClient client_;
  bool online_ = true;
  base::FakeClock clock_;  // 2024-01-01T00:00:00Z
};

TEST_F(ResolverTest, ManualCountryWins) {
  facts_.region = "en_US.UTF-8";
  facts_.tz = "America/New_York";
  settings_.values["popular.country"] = "DE";
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"DE", "", "manual"}));
  // Wrong case, a well-formed but unknown code, and a wrong length. Each is passed over, and US,
  // which agrees with the zone, wins without a request.
  for (const char* bad : {"de", "ZZ", "DEU"}) {
    settings_.values["popular.country"] = bad;
    EXPECT_EQ(Resolve(r).Source, "os") << bad;
  }
  EXPECT_EQ(client_.calls, 0);
}

TEST_F(ResolverTest, RegionAgreeingWithTheZone) {
  facts_.region = "en_US.UTF-8";
  facts_.lang = "en_US.UTF-8";
  facts_.tz = "America/New_York";
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"US", "en", "os"}));
  facts_.tz = "Mars/Olympus";  // a zone without countries says nothing
  EXPECT_EQ(Resolve(r), (geo::Result{"US", "en", "os"}));
  EXPECT_EQ(client_.calls, 0);
}

TEST_F(ResolverTest, ContradictingZoneAsksTheServerOnce) {
  facts_.region = "US";
  facts_.tz = "Europe/Berlin";
  client_.answers = {std::string("DE")};
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"DE", "", "server"}));
  // Compares the saved text exactly, so member names, their order and the time format are all
  // pinned.
  EXPECT_EQ(settings_.values["geo.auto"],
            R"({"country":"DE","source":"server","region":"US","tz":"Europe/Berlin",)"
            R"("checkedAt":"2024-01-01T00:00:00Z"})");
  // The remembered answer serves without a request.
  Resolver fresh = Make();
  EXPECT_EQ(Resolve(fresh), (geo::Result{"DE", "", "server"}));
  EXPECT_EQ(client_.calls, 1);
}

TEST_F(ResolverTest, FailedLookupFallsBackAndIsNotRepeated) {
  facts_.region = "US";
  facts_.tz = "Europe/Berlin";
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"US", "", "os"}));
  // The second call finds the pair already tried and falls back without asking.
  EXPECT_EQ(Resolve(r), (geo::Result{"US", "", "os"}));
  EXPECT_EQ(client_.calls, 1);
  // A failure is not saved, so a new Resolver may ask again.
  EXPECT_FALSE(settings_.values.contains("geo.auto"));
  // Another pair is its own question.
  facts_.tz = "Asia/Tokyo";
  Resolve(r);
  EXPECT_EQ(client_.calls, 2);
}

TEST_F(ResolverTest, ZoneOfOneCountry) {
  facts_.tz = "America/Sao_Paulo";
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"BR", "", "timezone"}));
  EXPECT_EQ(client_.calls, 0);
}

TEST_F(ResolverTest, NoRegionAndAZoneOfManyOrNone) {
  // Berlin's zone names five countries and UTC none; neither settles the country, so each costs
  // one request, which fails here.
  for (const char* tz : {"Europe/Berlin", "UTC"}) {
    facts_.tz = tz;
    Resolver r = Make();
    EXPECT_EQ(Resolve(r), (geo::Result{"", "", "none"})) << tz;
  }
  EXPECT_EQ(client_.calls, 2);
}

TEST_F(ResolverTest, RememberedAnswerLastsThirtyDays) {
  facts_.region = "US";
  facts_.tz = "Europe/Berlin";
  // The server says FR and the records say DE, so the resulting country shows which of the two was
  // used.
  client_.answers = {std::string("FR")};
  auto record = [](const char* tz, const char* at) {
    return std::string(R"({"country":"DE","source":"server","region":"US","tz":")") + tz +
           R"(","checkedAt":")" + at + R"("})";
  };
  struct Case {
    std::string record;
    const char* want;
  };
  // Ages count from the fake clock's start, 2024-01-01T00:00:00Z.
  const Case cases[] = {
      {record("Europe/Berlin", "2023-12-03T00:00:00.5Z"), "DE"},  // 29.5 days ago
      {record("Europe/Berlin", "2023-12-01T00:00:00Z"), "FR"},    // 31 days ago
      {record("Europe/Berlin", "2024-01-02T00:00:00Z"), "FR"},    // in the future
      {record("Asia/Tokyo", "2023-12-31T00:00:00Z"), "FR"},       // another zone
      {R"({"country":"de","region":"US","tz":"Europe/Berlin","checkedAt":"2023-12-31T00:00:00Z"})",
       "FR"},  // a bad code does not count
      {R"({"country":null,"region":"US","tz":"Europe/Berlin"})", "FR"},  // no time
      {"not json", "FR"},
  };
  for (const auto& c : cases) {
    // Replaces the FR record that an earlier case may have saved. The Resolver is new as well,
    // since an old one would not ask twice about the same pair.
    settings_.values["geo.auto"] = c.record;
    Resolver r = Make();
    EXPECT_EQ(Resolve(r).Country, c.want) << c.record;
  }
  // A remembered null answers "no country" and the fallback applies.
  settings_.values["geo.auto"] =
      R"({"country":null,"source":"os","region":"US","tz":"Europe/Berlin","checkedAt":"2023-12-31T00:00:00Z"})";
  int before = client_.calls;
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"US", "", "os"}));
  // The null record is an answer in itself, so no request is made although the country came from
  // the region.
  EXPECT_EQ(client_.calls, before);
}

TEST_F(ResolverTest, NullAnswerIsRememberedWithTheFallbackSource) {
  facts_.tz = "Europe/Berlin";
  client_.answers = {std::string("")};
  Resolver r = Make();
  EXPECT_EQ(Resolve(r), (geo::Result{"", "", "none"}));
  EXPECT_EQ(settings_.values["geo.auto"],
            R"({"country":null,"source":"none","region":"","tz":"Europe/Berlin",)"
            R"("checkedAt":"2024-01-01T00:00:00Z"})");
  // The saved record has an empty region and no longer matches, so the question is asked afresh.
  facts_.region = "FR";
  client_.answers = {std::string("not a code")};
  Resolver again = Make();
  EXPECT_EQ(Resolve(again), (geo::Result{"FR", "", "os"}));
  // Text that is not a code is stored as null, and the source names the fallback that applied.
  EXPECT_THAT(settings_.values["geo.auto"],
              ::testing::HasSubstr(R"("country":null,"source":"os")"));
}

TEST_F(ResolverTest, OfflineOrNoClientNeverAsks) {
  facts_.tz = "Europe/Berlin";
  online_ = false;
  Resolver r = Make();
  EXPECT_EQ(Resolve(r).Source, "none");
  // Without an Online function the Resolver behaves as if offline, even with a client.
  Resolver noOnline({.Facts = &facts_, .Client = &client_, .Clock = &clock_});
  EXPECT_EQ(Resolve(noOnline).Source, "none");
  EXPECT_EQ(client_.calls, 0);
}

TEST_F(ResolverTest, LookupIsLimitedToFiveSeconds) {
  facts_.tz = "Europe/Berlin";
  client_.hang = true;
  // Zero and 10 s end in a limit of 5 s, while 2 s is kept. Timed-out lookups are not saved, so
  // every round asks again through its new Resolver.
  for (base::Duration asked : {base::Duration(0s), base::Duration(10s), base::Duration(2s)}) {
    Resolver r = Make(asked);
    base::MonoTime start = clock_.Monotonic();
    geo::Result got;
    // Resolve blocks until the fake clock moves, so it needs a thread of its own.
    std::thread t([&] { got = Resolve(r); });
    // Waits until the lookup has set its timer; reading or advancing the clock earlier would race
    // with the thread.
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_EQ(clock_.NextTimer(), start + std::min<base::Duration>(asked == 0s ? 5s : asked, 5s));
    clock_.AdvanceToNextTimer();
    // Joining first makes it legal to read what the thread wrote to got.
    t.join();
    EXPECT_EQ(got.Source, "none");
  }
}

TEST_F(ResolverTest, LanguageSettingAndFacts) {
  facts_.lang = "ru_RU.UTF-8";
  facts_.tz = "Europe/Moscow";
  Resolver r = Make();
  EXPECT_EQ(Resolve(r).Language, "ru");
  settings_.values["popular.language"] = "uk";
  EXPECT_EQ(Resolve(r).Language, "uk");
  // Uppercase fails the language check, so the system's "ru" returns.
  settings_.values["popular.language"] = "UK";
  EXPECT_EQ(Resolve(r).Language, "ru");
  facts_.fail = true;
  // The rejected setting is still stored, so with the facts failing no language is left either.
  EXPECT_EQ(Resolve(r), (geo::Result{"", "", "none"}));
}

TEST_F(ResolverTest, CurrentReusesTheResultForAnHour) {
  facts_.region = "US";
  facts_.tz = "America/New_York";
  Resolver r = Make();
  EXPECT_EQ(r.Current(base::Context::Background()).Country, "US");
  settings_.values["popular.country"] = "DE";
  clock_.Advance(1h);
  // Exactly one hour still counts as fresh. This reuse does not renew the hour, so one more second
  // is enough to resolve again.
  EXPECT_EQ(r.Current(base::Context::Background()).Country, "US");
  clock_.Advance(1s);
  EXPECT_EQ(r.Current(base::Context::Background()).Country, "DE");
}

}  // namespace
}  // namespace sonavel::geo
