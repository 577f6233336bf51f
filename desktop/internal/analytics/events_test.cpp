// The typed events as they enter the queue, read back from the queue file
// that Close writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "analytics/client.h"
#include "analytics/test_support.h"
#include "analytics/validate.h"
#include "buildinfo/buildinfo.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace sonavel::analytics {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace testsupport;

// The client in each test is real; only the clock, the locale and the report sink come from the
// fixture. The config holds this and the address of clock_, so a client must not run on after the
// fixture is gone. Each test keeps its client in a local, which is released first.
class EventsTest : public ::testing::Test {
 protected:
  // The version and OS version are raw on purpose: the first test expects "v1.4.2+g1a2b3c" to go
  // out as "1.4.2" and "6.8.0-45-generic" as "6".
  Config Cfg() {
    return {.APIKey = base::Secret(std::string_view(kKey)),
            .Enabled = true,
            .Dir = dir_.Path(),
            .Version = "v1.4.2+g1a2b3c",
            .HostOS = "linux",
            .OSVersion = "6.8.0-45-generic",
            .Language =
                [this] {
                  // The client asks for the locale again for later events, so a test can change
                  // locale_ between two calls and see both languages in the queue.
                  std::scoped_lock l(mu_);
                  return locale_;
                },
            .Clock = &clock_,
            .Emit =
                [this](diag::Event e) {
                  std::scoped_lock l(mu_);
                  reports_.push_back(std::move(e));
                }};
  }
  // Consent is given here because events logged without it are not queued. The test of that rule
  // calls Client::New itself.
  std::shared_ptr<Client> Open(Config cfg) {
    auto c = Client::New(std::move(cfg));
    c->SetConsent(true);
    return c;
  }
  std::shared_ptr<Client> Open() { return Open(Cfg()); }
  // Closes the client and reads its queue back.
  std::vector<json> Queued(Client& c) {
    // Close has to come first, since it writes the file read below. The client takes no events
    // afterwards, so a test calls this once, after its last event.
    c.Close();
    // A missing file counts as an empty queue.
    if (!dir_.Exists("analytics-queue.json")) return {};
    return json::parse(dir_.Read("analytics-queue.json")).get<std::vector<json>>();
  }
  // The kinds of the reports so far.
  std::vector<std::string> ReportKinds() {
    // Each entry is the code and the "kind" attribute joined by a colon, such as
    // "invalidInput:AN16". A report without that attribute ends in the bare colon.
    std::scoped_lock l(mu_);
    std::vector<std::string> kinds;
    for (const diag::Event& e : reports_) {
      auto k = e.Attr("kind");
      kinds.push_back(e.Code + ":" + (k ? std::get<std::string>(*k) : ""));
    }
    return kinds;
  }

  // No test moves this clock, so events of one test share the same time.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h};
  sonavel::testing::TempDir dir_;
  std::mutex mu_;
  std::string locale_ = "en_US.UTF-8";  // guarded by mu_
  std::vector<diag::Event> reports_;    // guarded by mu_
};

TEST_F(EventsTest, AppOpenedCarriesTheFixedMembers) {
  auto c = Open();
  c->AppOpened();
  std::vector<json> q = Queued(*c);
  ASSERT_EQ(q.size(), 1u);
  const json& e = q[0];
  EXPECT_EQ(e["device_id"], c->InstallID());
  // No account was set on the client, so the member is left out rather than sent empty.
  EXPECT_FALSE(e.contains("user_id"));
  EXPECT_FALSE(e.contains("event_properties"));
  EXPECT_EQ(e["event_type"], "app_opened");
  EXPECT_EQ(e["time"], 1772355600000);  // 2026-03-01T09:00:00Z
  EXPECT_TRUE(std::string(e["insert_id"]).starts_with("evt_"));
  EXPECT_EQ(e["ip"], "$remote");
  EXPECT_EQ(e["app_version"], "1.4.2");
  EXPECT_EQ(e["platform"], "desktop");
  EXPECT_EQ(e["os_name"], "linux");
  EXPECT_EQ(e["os_version"], "6");
  EXPECT_EQ(e["language"], "en-US");
  // Members in their fixed order.
  std::string text = dir_.Read("analytics-queue.json");
  // nlohmann::json sorts members by name when it parses, so the order in the file can be seen only
  // in the raw text.
  EXPECT_LT(text.find("\"device_id\""), text.find("\"event_type\""));
  EXPECT_LT(text.find("\"ip\""), text.find("\"language\""));
  EXPECT_THAT(ReportKinds(), ::testing::IsEmpty());
}

// Fifteen calls give fourteen events: the blank search leaves neither an event nor a report. From
// there on an index into props is one behind the call.
TEST_F(EventsTest, EachOperationsPropertiesInKeyOrder) {
  auto c = Open();
  const StationRef catalog = CatalogStation("st_1a", "Radio One");
  c->FeatureUsed("eq");
  c->SettingChanged("eq_enabled");
  c->PlaybackStarted(StationRef(), "jazz");  // a custom station: no genre, id or name
  c->PlaybackStarted(catalog, "");           // no genre member
  c->PlaybackStarted(catalog, "jazz");
  c->PlaybackStopped(catalog, 95, "sleep_timer");
  c->PlaybackFailed("connectionFailed", StationRef());
  c->TrackChanged(catalog, "Title", "  \t\x01 ");  // an artist of blanks and controls: none
  c->TrackChanged(catalog, "Title", "Artist");
  c->SearchPerformed(" \t\n ", 3);  // nothing at all
  c->SearchPerformed("jazz", 12);
  c->FavoriteChanged(true, catalog);
  c->FavoriteChanged(false, StationRef());
  c->AccountSignedIn();
  c->AccountSignedOut();
  std::vector<json> q = Queued(*c);
  std::vector<json> props;
  std::vector<std::string> types;
  for (const json& e : q) {
    types.push_back(e["event_type"]);
    // An event without properties gives a null value here, which keeps props and types at the same
    // indexes.
    props.push_back(e.value("event_properties", json()));
  }
  EXPECT_THAT(types, ::testing::ElementsAre(
                         "feature_used", "settings_changed", "playback_started", "playback_started",
                         "playback_started", "playback_stopped", "playback_failed", "track_changed",
                         "track_changed", "search_performed", "favorite_changed",
                         "favorite_changed", "account_signed_in", "account_signed_out"));
  const json cat = {
      {"station_id", "st_1a"}, {"station_kind", "catalog"}, {"station_name", "Radio One"}};
  // Works on a copy of the catalog members, so one expectation does not leak into the next.
  auto with = [&](json extra) {
    json p = cat;
    p.update(extra);
    return p;
  };
  EXPECT_EQ(props[0], json({{"feature", "eq"}}));
  EXPECT_EQ(props[1], json({{"setting", "eq_enabled"}}));
  EXPECT_EQ(props[2], json({{"station_kind", "custom"}}));
  EXPECT_EQ(props[3], cat);
  EXPECT_EQ(props[4], with({{"genre", "jazz"}}));
  EXPECT_EQ(props[5], with({{"duration_s", 95}, {"reason", "sleep_timer"}}));
  EXPECT_EQ(props[6], json({{"error_class", "connectionFailed"}, {"station_kind", "custom"}}));
  EXPECT_EQ(props[7], with({{"track_title", "Title"}}));
  EXPECT_EQ(props[8], with({{"track_title", "Title"}, {"track_artist", "Artist"}}));
  EXPECT_EQ(props[9], json({{"result_count", 12}, {"search_text", "jazz"}}));
  EXPECT_EQ(props[10], with({{"action", "added"}}));
  EXPECT_EQ(props[11], json({{"action", "removed"}, {"station_kind", "custom"}}));
  EXPECT_TRUE(props[12].is_null());
  // Keys in ascending order in the text itself.
  std::string text = dir_.Read("analytics-queue.json");
  // Only the playback_stopped event has duration_s, so the searches that start there meet the
  // members of that same event first.
  size_t at = text.find("\"duration_s\"");
  EXPECT_LT(at, text.find("\"reason\"", at));
  EXPECT_LT(text.find("\"reason\"", at), text.find("\"station_id\"", at));
  EXPECT_THAT(ReportKinds(), ::testing::IsEmpty());
}

// Seven calls leave one event and six reports, in the order of the calls. A failure that names a
// rule is reported by that rule, and one without a rule shows as "schema".
TEST_F(EventsTest, RefusedEventsAreDroppedAndReportedWithTheirRule) {
  auto c = Open();
  const StationRef catalog = CatalogStation("st_1a", "Radio One");
  c->TrackChanged(catalog, " \x01\x02 ", "Artist");               // empty once cleaned
  c->TrackChanged(StationRef(), "Title", "Artist");               // a custom station
  c->TrackChanged(catalog, "see https://radio.example/now", "");  // a web address
  c->TrackChanged(catalog, "write to dj@radio.example", "");      // an e-mail address
  c->TrackChanged(catalog, "AC/DC", "Back in Black");             // passes
  c->PlaybackStopped(catalog, 86401, "user_stop");                // out of range
  c->FeatureUsed("karaoke");                                      // not a feature
  EXPECT_THAT(Queued(*c), ::testing::SizeIs(1));
  EXPECT_THAT(ReportKinds(), ::testing::ElementsAre("invalidInput:AN16", "invalidInput:AN15",
                                                    "invalidInput:AN14", "invalidInput:AN14",
                                                    "invalidInput:schema", "invalidInput:schema"));
}

TEST_F(EventsTest, TextsAreCleanedAndCut) {
  auto c = Open();
  // The cut at 120 characters falls just after the blank, which is then trimmed, so 119 characters
  // remain.
  std::string name = std::string(119, 'n') + " " + std::string(10, 'm');  // 130 characters
  c->PlaybackStarted(CatalogStation("st_1a", name), "rock");
  c->SearchPerformed(std::string(70, 's'), 0);
  // The literal is split because D and e are hex digits and would be read as part of the \x7f
  // escape.
  c->TrackChanged(CatalogStation("st_1a", "R"),
                  "\tTab\x7f"
                  "Del\xff",
                  "");
  std::vector<json> q = Queued(*c);
  ASSERT_EQ(q.size(), 3u);
  EXPECT_EQ(q[0]["event_properties"]["station_name"], std::string(119, 'n'));
  EXPECT_EQ(q[1]["event_properties"]["search_text"], std::string(64, 's'));
  EXPECT_EQ(q[2]["event_properties"]["track_title"], "Tab Del\ufffd");
}

TEST_F(EventsTest, PlatformAndLocale) {
  Config cfg = Cfg();
  cfg.HostOS = "darwin";
  cfg.OSVersion = "";
  auto c = Open(std::move(cfg));
  for (const char* locale : {"de_DE.UTF-8", "C", "ca@valencia", "pt_br", "zh-Hans", ""}) {
    {
      // The lock ends before AppOpened is called. The Language callback takes the same mutex,
      // which is not recursive, so holding it across the call would block.
      std::scoped_lock l(mu_);
      locale_ = locale;
    }
    c->AppOpened();
  }
  std::vector<json> q = Queued(*c);
  ASSERT_EQ(q.size(), 6u);
  EXPECT_EQ(q[0]["os_name"], "macos");
  // An empty OS version becomes "0", which still fits the pattern for os_version.
  EXPECT_EQ(q[0]["os_version"], "0");
  std::vector<std::string> langs;
  for (const json& e : q) langs.push_back(e["language"]);
  EXPECT_THAT(langs, ::testing::ElementsAre("de-DE", "en", "ca", "pt-BR", "zh", "en"));
}

// Guards the release itself: if the version built in did not reduce to an accepted form, each
// event of that build would be refused, as in the next test.
TEST_F(EventsTest, TheBuildsOwnVersionPassesTheCheck) {
  Config cfg = Cfg();
  cfg.Version = std::string(buildinfo::kVersion);
  auto c = Open(std::move(cfg));
  c->AppOpened();
  EXPECT_EQ(c->QueueLen(), 1u);
  EXPECT_THAT(ReportKinds(), ::testing::IsEmpty());
}

TEST_F(EventsTest, AVersionOutsideThePatternFailsEveryEvent) {
  Config cfg = Cfg();
  // The pattern knows only alpha, beta and rc as suffixes, so "-dev" is refused.
  cfg.Version = "1.5.0-dev";
  auto c = Open(std::move(cfg));
  c->AppOpened();
  c->AccountSignedIn();
  EXPECT_EQ(c->QueueLen(), 0u);
  EXPECT_THAT(ReportKinds(), ::testing::ElementsAre("invalidInput:schema", "invalidInput:schema"));
}

TEST_F(EventsTest, NothingIsQueuedWithoutConsentOrWhenClosed) {
  auto c = Client::New(Cfg());
  c->AppOpened();
  EXPECT_EQ(c->QueueLen(), 0u);
  // Without consent the refused event leaves no analytics.json behind either.
  EXPECT_FALSE(dir_.Exists("analytics.json"));
  c->SetConsent(true);
  // Consent is still given at this point, so it is the closing alone that keeps the next event
  // out.
  c->Close();
  c->AppOpened();
  EXPECT_EQ(c->QueueLen(), 0u);
}

// The limit counts characters, not bytes: three Cyrillic letters are kept at a limit of 3 though
// they take six bytes. In "\xc3\x28" only the first byte is replaced, because the second is a
// plain "(".
TEST(CleanText, Table) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"  plain  ", 120, "plain"},
      {"\ttab\nline\r", 120, "tab line"},
      {"a\x7f"
       "b",
       120, "a b"},
      {"\xc3\x28", 120, "\ufffd("},             // an invalid byte
      {"\u00a0\u3000wide\u2003", 120, "wide"},  // Unicode white space
      {"abc def", 4, "abc"},                    // cut, then trimmed again
      {"жёлтый", 3, "жёл"},
      {"", 10, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cleanText(c.in, c.max), c.want) << c.in;
}

// A region stays only if it has two letters, so "Hans" and "419" are dropped. A language that is
// not two or three letters long, such as "C" or "english", falls back to "en".
TEST(NormalizeLanguage, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"en_US.UTF-8", "en-US"}, {"C", "en"},       {"", "en"},         {"ru_RU", "ru-RU"},
      {"pt_br", "pt-BR"},       {"zh-Hans", "zh"}, {"sr@latin", "sr"}, {"de_DE@euro", "de-DE"},
      {"FIL", "fil"},           {"english", "en"}, {"es-419", "es"},   {"POSIX", "en"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeLanguage(in), want) << in;
}

}  // namespace
}  // namespace sonavel::analytics
