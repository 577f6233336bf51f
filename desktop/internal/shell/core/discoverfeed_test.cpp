// The shell's Discover feed wiring: the listening signals, candidates and
// directory ports over a scripted podcast service, the country names and
// filters, and, through the Shell, the guest statistics upload to the
// loopback fake service and the refresh on a personalisation change.
#include "shell/core/discoverfeed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "account/program_util.h"
#include "base/timeutil/timeutil.h"
#include "library/ledger_testutil.h"
#include "library/partition.h"
#include "library/testutil.h"
#include "shell/fakes_test.h"
#include "shell/core/shell.h"
#include "stats/collector.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "tools/fake-service/discover.h"
#include "tools/fake-service/fake_service.h"
#include "ui/names.h"

namespace sonavel::shell {
namespace {

using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
namespace fake = tools::fakeservice;
namespace ps = podcasts::store;

// The UTC instant of noon on a day, in milliseconds.
int64_t noonMS(std::string_view day) {
  // Noon lies twelve hours from either day border, so the instant falls on the named UTC day. The
  // result is dereferenced unchecked: a day that does not parse must not be passed in.
  int64_t d = *base::timeutil::ParseDay(day);
  return d * 86'400'000 + 43'200'000;
}

// A podcast service with a few shows, states and follows.
class scriptedPods final : public discoverPodcastService {
 public:
  std::map<std::string, ps::Show> shows;
  std::set<std::string> failing;  // shows whose reads fail
  std::vector<podcasts::SyncState> states;
  std::vector<podcasts::SyncFollow> follows;
  // Counts each Show call, failing and unknown keys included, which lets the tests check the cache
  // and the limit of 60 shows.
  int showReads = 0;

  base::Result<std::vector<podcasts::SyncFollow>> SyncFollows(const base::Context&) override {
    return follows;
  }
  base::Result<std::vector<podcasts::SyncState>> SyncStates(const base::Context&) override {
    return states;
  }
  base::Result<std::optional<ps::Show>> Show(const base::Context&, std::string_view key) override {
    ++showReads;
    // Failure and absence are separate answers: a failing key gives an error, an unknown one a
    // success that holds no show.
    if (failing.contains(std::string(key))) return base::Error::New("podcasts: disk");
    auto it = shows.find(std::string(key));
    if (it == shows.end()) return std::optional<ps::Show>();
    return std::optional<ps::Show>(it->second);
  }
  base::Result<std::vector<ps::EpisodeRow>> ShowEpisodes(const base::Context&, std::string_view key,
                                                         ps::EpisodeFilter f, int64_t limit,
                                                         int64_t offset) override {
    // These checks run inside the fake, so any test that reads episodes also verifies that exactly
    // one row from the start is asked for.
    EXPECT_EQ(f, ps::FilterAll);
    EXPECT_EQ(limit, 1);
    EXPECT_EQ(offset, 0);
    // Every key gets an episode, known or not, so when a show is missing from a result the reason
    // lies in its Show answer.
    ps::EpisodeRow r;
    r.Ep.EpisodeKey = "ep:" + std::string(key);
    r.Ep.Title = "Newest of " + std::string(key);
    r.Ep.DurationS = 1200;
    // Only this show has an episode image. The others leave it empty and so exercise the fallback
    // to the show's artwork.
    if (key == "show:art") r.Ep.ImageURL = "https://img.example/ep.png";
    return std::vector<ps::EpisodeRow>{r};
  }
  base::Result<std::vector<podcasts::api::Category>> Categories(const base::Context&) override {
    return std::vector<podcasts::api::Category>{{.ID = 1, .Name = "News"}};
  }
  base::Result<std::vector<podcasts::api::Show>> Trending(const base::Context&, std::string_view,
                                                          int, int) override {
    podcasts::api::Show s;
    s.Title = "Trending";
    return std::vector<podcasts::api::Show>{s};
  }
};

// The title is built from s.ShowKey because key has already been moved from at that point.
ps::Show show(std::string key, std::string lang, std::string feed) {
  ps::Show s;
  s.ShowKey = std::move(key);
  s.Language = std::move(lang);
  s.FeedURL = std::move(feed);
  s.Title = "Title of " + s.ShowKey;
  s.ArtworkURL = "https://img.example/show.png";
  return s;
}

// Builds one episode's state. The episode key is composed before show is moved away, and it
// contains the update time, so two states of one show differ as long as their times do.
podcasts::SyncState state(std::string show, int64_t updatedMS, int64_t posMS, bool played = false,
                          std::optional<int64_t> durMS = std::nullopt) {
  podcasts::SyncState s;
  s.EpisodeKey = "ep:" + show + ":" + std::to_string(updatedMS);
  s.ShowKey = std::move(show);
  s.State.PositionMS = posMS;
  s.State.Played = played;
  s.State.DurationMS = durMS;
  s.State.UpdatedAt = updatedMS;
  return s;
}

// February has no 30th day. No port is set, so the error can only come from parsing the day.
TEST(DiscoverSignals, AnUnparsableDayGivesTheError) {
  discoverSignalPorts sig;
  EXPECT_THAT(sig.Signals(base::Context::Background(), "2025-02-30"),
              ::sonavel::testing::ErrorIs(base::timeutil::ErrBadDay));
}

// Runs all sources through one call, since they share the window, the day records and the show
// cache, and checks how they combine.
TEST(DiscoverSignals, WindowListensAndPrivacy) {
  const std::string day = "2025-03-31";
  auto pods = std::make_shared<scriptedPods>();
  pods->shows["show:pub"] = show("show:pub", "pt-BR", "https://feeds.example/pub.xml");
  // The secret sits in the query, so the address must come out private. The language begins with
  // the separator, where primaryTag does not cut, so "-x" stays whole.
  pods->shows["show:key"] = show("show:key", "-x", "https://feeds.example/f.xml?api_key=abc");
  // Each row tries one rule of the window or of the length. Only the third and the fourth may
  // survive, both on 2025-03-30.
  pods->states = {
      state("show:pub", noonMS("2024-12-30"), 60'000),              // 91 days back: out
      state("show:pub", noonMS("2025-03-31"), 60'000),              // the day itself: out
      state("show:pub", noonMS("2025-03-30"), 61'500),              // the day before: 61 s
      state("show:key", noonMS("2025-03-30"), 0, true, 1'800'000),  // played at 0: its duration
      state("show:pub", noonMS("2025-03-29"), 800),                 // 0.8 s: out
      state("show:pub", 0, 600'000),                                // never updated: out
  };
  // The first two have no address of their own and are judged by their show's. The third is not
  // among the shows, so its own address decides.
  pods->follows = {{.ShowKey = "show:pub"},
                   {.ShowKey = "show:key"},
                   {.ShowKey = "show:none", .FeedURL = "https://feeds.example/n.xml"}};
  std::vector<std::pair<std::string, std::string>> asked;
  discoverSignalPorts sig;
  sig.Stats = [&](std::string_view a,
                  std::string_view b) -> base::Result<std::vector<stats::DayListening>> {
    // Records the range asked for, so that the test can check both ends of the window and that
    // Stats is called only once.
    asked.emplace_back(a, b);
    // The same day as the two surviving states, so stations and episodes have to meet in one
    // record.
    return std::vector<stats::DayListening>{
        {.Day = "2025-03-30", .Stations = {{"st_b", 20}, {"st_a", 10}}, .Genres = {{"rock", 30}}}};
  };
  sig.Favorites = [] { return std::vector<dc::StationRef>{{.ID = "st_f"}}; };
  sig.LastStation = [] { return std::string("st_last"); };
  sig.Continue = [] {
    // Three of the five entries may pass. The first falls back to its show's address, while the
    // second has a private address of its own although its show's is public, which proves that the
    // entry's wins.
    return std::vector<lastPlayedEntry>{
        {.Kind = "episode", .Key = "ep:1", .ShowKey = "show:key"},
        {.Kind = "episode",
         .Key = "ep:2",
         .ShowKey = "show:pub",
         .FeedURL = "https://feeds.example/x?token=1"},
        {.Kind = "station", .Key = "st_c"},
        {.Kind = "episode", .Key = "ep:3"},  // no show key: skipped
        {.Kind = "local", .Key = "local:1"},
    };
  };
  sig.Podcasts = [pods] { return pods; };

  SONAVEL_ASSERT_OK_AND_ASSIGN(dc::Signals s, sig.Signals(base::Context::Background(), day));
  EXPECT_THAT(asked, ElementsAre(std::pair<std::string, std::string>{"2024-12-31", "2025-03-30"}));
  // Both sources fall on 2025-03-30, and a day without listening gets no record at all.
  ASSERT_EQ(s.Days.size(), 1u);
  const dc::DaySignals& d = s.Days[0];
  EXPECT_EQ(d.Day, "2025-03-30");
  ASSERT_EQ(d.Stations.size(), 2u);
  EXPECT_EQ(d.Stations[0].ID, "st_a");  // sorted by ID
  EXPECT_EQ(d.Stations[1].Seconds, 20);
  ASSERT_EQ(d.Genres.size(), 1u);
  ASSERT_EQ(d.Episodes.size(), 2u);
  // Episodes keep the order of the states, unlike stations and genres, which are sorted by ID.
  EXPECT_EQ(d.Episodes[0].ShowKey, "show:pub");
  EXPECT_EQ(d.Episodes[0].Seconds, 61);
  EXPECT_EQ(d.Episodes[0].Language, "pt");
  EXPECT_FALSE(d.Episodes[0].Private);
  // Position 0 but played, so the duration of 1,800,000 ms counts instead.
  EXPECT_EQ(d.Episodes[1].Seconds, 1800);
  EXPECT_EQ(d.Episodes[1].Language, "-x");
  EXPECT_TRUE(d.Episodes[1].Private);

  ASSERT_EQ(s.Favorites.size(), 1u);
  ASSERT_TRUE(s.LastStation);
  EXPECT_EQ(s.LastStation->ID, "st_last");
  ASSERT_EQ(s.Continue.size(), 3u);
  // The show's key, not the episode's "ep:1".
  EXPECT_EQ(s.Continue[0].Key, "show:key");
  EXPECT_TRUE(s.Continue[0].Private);  // the show's feed holds a key
  EXPECT_TRUE(s.Continue[1].Private);  // the record's own feed holds a token
  EXPECT_EQ(s.Continue[2].Kind, "station");
  EXPECT_EQ(s.Continue[2].Key, "st_c");
  ASSERT_EQ(s.Follows.size(), 3u);
  EXPECT_FALSE(s.Follows[0].Private);
  EXPECT_EQ(s.Follows[0].Language, "pt");
  EXPECT_TRUE(s.Follows[1].Private);
  EXPECT_FALSE(s.Follows[2].Private);  // an unknown show with a clean feed of its own
  // Signals does not fill these three parts, so they must keep their empty defaults.
  EXPECT_TRUE(s.Bookmarks.empty());
  EXPECT_TRUE(s.DiscoverPlayed.empty());
  EXPECT_FALSE(s.Hints);
  // Each show was read once for the whole call.
  EXPECT_EQ(pods->showReads, 3);
}

TEST(DiscoverSignals, WithoutPodcastsThereAreNoPodcastParts) {
  discoverSignalPorts sig;
  // A function that returns null, as opposed to one left unset; Signals must treat both as having
  // no service.
  sig.Podcasts = [] { return std::shared_ptr<discoverPodcastService>(); };
  sig.Continue = [] {
    return std::vector<lastPlayedEntry>{{.Kind = "episode", .Key = "e", .ShowKey = "show:a"}};
  };
  SONAVEL_ASSERT_OK_AND_ASSIGN(dc::Signals s,
                               sig.Signals(base::Context::Background(), "2025-01-10"));
  EXPECT_TRUE(s.Days.empty());
  EXPECT_TRUE(s.Follows.empty());
  // The last-played list does not come from the podcast service, so its episode stays in without
  // one.
  ASSERT_EQ(s.Continue.size(), 1u);
  EXPECT_TRUE(s.Continue[0].Private);  // no feed known
  EXPECT_FALSE(s.LastStation);

  // Here the podcasts member is not set at all, the other way of having no service. The matchers
  // below demand a success with an empty list, so an error would fail them.
  discoverPods dir;
  discoverCandidates cand;
  EXPECT_THAT(dir.Categories(base::Context::Background()),
              ::testing::Optional(::testing::IsEmpty()));
  EXPECT_THAT(dir.Trending(base::Context::Background(), "en", 0, 10),
              ::testing::Optional(::testing::IsEmpty()));
  EXPECT_THAT(cand.Episodes(base::Context::Background(), {"show:a"}),
              ::testing::Optional(::testing::IsEmpty()));
}

TEST(DiscoverSignals, FavoritesAndPrimaryTags) {
  library::Favorite cat{.StationID = "st_1"};
  // Genres are given on purpose: a catalog station must not carry them into its reference.
  cat.Snapshot.Genres = {"Jazz"};
  library::Favorite custom{.StationID = "cs_1"};
  // The empty name has no ID and is dropped, while a name the catalog does not know passes through
  // as it is.
  custom.Snapshot.Genres = {"Jazz", "", "Weird Tag"};
  auto refs = favoriteRefs({cat, custom});
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_TRUE(refs[0].Genres.empty());
  EXPECT_THAT(refs[1].Genres, ElementsAre("jazz", "Weird Tag"));
  // The cases cover both separators, a separator in first place, trimming, lower case and the
  // empty tag.
  const std::pair<const char*, const char*> tags[] = {
      {"pt-BR", "pt"}, {"-x", "-x"}, {" EN_us ", "en"}, {"_a", "_a"}, {"", ""}};
  for (auto [in, want] : tags) EXPECT_EQ(primaryTag(in), want) << in;
}

TEST(DiscoverCountry, NamesInTheUILanguage) {
  // The expected name is read from the table itself, so this line checks that the right table is
  // chosen; the literal names below also pin the text.
  EXPECT_EQ(countryName("DE", "ko"), ui::regionNames("ko").at("DE"));
  EXPECT_EQ(countryName("DE", "ru"), "Германия");
  EXPECT_EQ(countryName("DE", "zh-Hans"), ui::regionNames("zh-Hans").at("DE"));
  EXPECT_EQ(countryName("DE", "fr"), "Germany");
  EXPECT_EQ(countryName("DE", "zh"), "Germany");
  // Two ways to end up with the code itself: this one is not in the table, and the next one is
  // listed without a name.
  EXPECT_EQ(countryName("QQ", "en"), "QQ");
  EXPECT_EQ(countryName("SU", "en"), "SU");  // a code with an empty name
}

TEST(DiscoverCountry, FilterAndLanguage) {
  EXPECT_EQ(feedFilter("auto", "auto"), (std::pair<std::string, std::string>{"", ""}));
  EXPECT_EQ(feedFilter("DE", "de"), (std::pair<std::string, std::string>{"DE", "de"}));
  // feedFilter turns "auto" into nothing, whereas feedLanguage replaces it with the block's
  // language.
  EXPECT_EQ(feedLanguage("auto", "en"), "en");
  EXPECT_EQ(feedLanguage("", "en"), "en");
  EXPECT_EQ(feedLanguage("fr", "en"), "fr");
}

TEST(DiscoverCandidates, NewestEpisodesOfAtMost60Shows) {
  auto pods = std::make_shared<scriptedPods>();
  std::vector<std::string> keys;
  // Ten shows more than the limit, so a walk that does not stop at 60 shows up in the read count.
  for (int i = 0; i < 70; ++i) {
    std::string k = "show:" + std::to_string(i);
    keys.push_back(k);
    pods->shows[k] = show(k, "en", "https://feeds.example/" + std::to_string(i));
  }
  // The changed keys and the failing show all lie within the first 60, so each uses up one of the
  // places.
  keys[1] = "show:art";
  pods->shows["show:art"] = show("show:art", "en", "https://feeds.example/art");
  pods->failing.insert("show:2");
  keys[3] = "show:missing";
  discoverCandidates cand;
  cand.podcasts = [pods] { return pods; };
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto refs, cand.Episodes(base::Context::Background(), keys));
  // Every key tried costs exactly one Show read, whether or not an episode comes of it.
  EXPECT_EQ(pods->showReads, 60);
  ASSERT_EQ(refs.size(), 58u);  // 60 asked, one failing, one unknown
  EXPECT_EQ(refs[0].ShowKey, "show:0");
  EXPECT_EQ(refs[0].Key, "ep:show:0");
  EXPECT_EQ(refs[0].ShowName, "Title of show:0");
  EXPECT_EQ(refs[0].ArtworkURL, "https://img.example/show.png");
  EXPECT_EQ(refs[0].DurationSeconds, 1200);
  EXPECT_EQ(refs[0].FeedURL, "https://feeds.example/0");
  // The second key is "show:art", whose episode has its own image; the first result above had to
  // use the show's.
  EXPECT_EQ(refs[1].ArtworkURL, "https://img.example/ep.png");
  // A context that ended stops the walk.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  // The context is checked before the first read, so nothing is gathered, and the result is still
  // a success.
  EXPECT_THAT(cand.Episodes(ctx, keys), ::testing::Optional(::testing::IsEmpty()));
}

// ---- through the Shell ----

class ShellFeedTest : public ::testing::Test {
 protected:
  // Puts the Shell together by hand with a guest library, a collector and a fake service. The
  // DiscoverFeed ports stay empty, so each test sets the ones it needs before it calls
  // initDiscoverFeed.
  void SetUp() override {
    auto s = fake::FakeService::Start({.clock = &svcClock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    app_ = app::App::New({testfakes::St("st_1", "One")}, player_);
    shell_ = New(*app_, {WithClock(clock_)});
    auto g = library::OpenGuestPartition(dir_.Path() / "p", library::testutil::Options(clock_));
    ASSERT_THAT(g, IsOk());
    lib_ = std::shared_ptr<library::Store>(std::move(*g));
    auto c = stats::Collector::New(lib_->StatsDB());
    ASSERT_THAT(c, IsOk());
    shell_->Stats = std::move(*c);
    shell_->DiscoverStateDir = dir_.Path() / "state";
    // A real controller, so that a SetBool in a test changes what AnalyticsConsent reads.
    shell_->Settings = std::make_shared<SettingsController>(nullptr, nullptr, SettingsHooks{});
  }
  void TearDown() override {
    svc_->Release();
    if (auto up = shell_->guestUploader()) (void)up->State();  // waits for a running pass
    // A build task of the provider calls into the Shell until it ends.
    if (auto p = shell_->discoverProvider()) {
      while (!p->Idle()) std::this_thread::yield();
    }
    // The Shell must go before the app it was built on. It is reset by hand because lib_ is
    // declared after it and would otherwise be destroyed first, while the Shell still holds a
    // collector on its database.
    shell_.reset();
    app_->Quit();
  }

  // Starts at the real time, and is declared before svc_, which keeps a pointer to it, so it is
  // destroyed later.
  base::FakeClock svcClock_{base::SystemClock().Now()};
  base::FakeClock clock_;
  std::unique_ptr<fake::FakeService> svc_;
  sonavel::testing::TempDir dir_;
  std::shared_ptr<testfakes::FakePlayer> player_ = std::make_shared<testfakes::FakePlayer>();
  std::unique_ptr<app::App> app_;
  std::unique_ptr<Shell> shell_;
  std::shared_ptr<library::Store> lib_;
};

TEST_F(ShellFeedTest, TwoQuickOpeningsUploadTheGuestDaysOnce) {
  // Guest statistics depend on this consent, and the next line proves that the Shell reads the
  // same setting.
  shell_->Settings->SetBool("analytics", true);
  ASSERT_TRUE(shell_->AnalyticsConsent());
  // Yesterday's listening (UTC) is what a pass sends: an hour about its
  // noon, so that it lies in that one day whatever the hour the test runs at
  // (an hour ending 25 h ago began the day before when run at 01:xx UTC).
  const std::string yesterday =
      base::timeutil::FormatDay(base::timeutil::DayOf(base::SystemClock().Now()) - 1);
  const base::WallTime noon{std::chrono::milliseconds(noonMS(yesterday))};
  shell_->Stats->RecordPlayingInterval(library::testutil::St(1), {"rock"}, noon - 30min,
                                       noon + 30min);
  SONAVEL_ASSERT_OK_AND_ASSIGN(
      auto http, discoverfeed::NewGuestHTTP(svc_->Origin(), svc_->Transport(), "Sonavel/test"));
  // An empty list is enough here: the port only has to exist for initDiscoverFeed to build the
  // provider, so that opening the panel takes both of its steps.
  shell_->DiscoverFeed.Stations = [](const base::Context&) {
    return base::Result<std::vector<dc::Station>>(std::vector<dc::Station>{});
  };
  shell_->DiscoverFeed.GuestStats = http;
  shell_->initDiscoverFeed();
  ASSERT_TRUE(shell_->guestUploader());

  shell_->discoverPanelOpened();
  // Normally this call finds guestBusy_ still set and starts nothing. If the first pass has
  // already ended, a second one runs and must find the day sent. One request is right in either
  // case.
  shell_->discoverPanelOpened();
  // Either sign is enough to go on: a request that reached the service, or a day recorded as sent
  // in the uploader's state.
  while (svc_->Requests("statistics.guest").empty() &&
         shell_->guestUploader()->State().SentThrough.empty()) {
    std::this_thread::yield();  // the task had not taken the lock yet
  }
  // A request seen means a pass that holds the lock until it ends: the state
  // read now is the one that pass left, not one read before it began.
  discoverfeed::GuestState st = shell_->guestUploader()->State();
  EXPECT_EQ(svc_->Requests("statistics.guest").size(), 1u);
  EXPECT_FALSE(st.SentThrough.empty());
  std::vector<std::string> days;
  // The days are looked up under the install ID from the uploader's own state, so the service must
  // have stored them for the same installation.
  for (const auto& [day, entry] : svc_->Discover().GuestDays(st.StatsInstallID)) {
    days.push_back(day);
  }
  EXPECT_THAT(days, ElementsAre(yesterday));
}

TEST_F(ShellFeedTest, PersonalizeChangeRefreshesTheFeed) {
  // SetUp does not call initDiscoverFeed, so dfeed_ is still null and the default feed comes back.
  EXPECT_EQ(shell_->discoverFeed(), ui::DiscoverFeed{});  // no provider yet
  std::mutex mu;
  std::condition_variable cv;
  int asked = 0;
  shell_->DiscoverFeed.Stations = [&](const base::Context&) {
    // The provider calls this port from a background task, hence the lock around the counter.
    std::scoped_lock l(mu);
    ++asked;
    cv.notify_all();
    return base::Result<std::vector<dc::Station>>(std::vector<dc::Station>{});
  };
  shell_->initDiscoverFeed();
  auto p = shell_->discoverProvider();
  ASSERT_TRUE(p);
  shell_->discoverPersonalizeChanged();
  std::unique_lock l(mu);
  // The predicate is tested before waiting, so a call that came before the lock was taken is not
  // missed. It accepts more than one call, since building the provider and the refresh may both
  // ask; 60 seconds is only the upper bound.
  ASSERT_TRUE(cv.wait_for(l, 60s, [&] { return asked >= 1; }));
}

TEST_F(ShellFeedTest, StartupWiringReachesTheServiceWithTheAccountsToken) {
  account::testutil::Program prog(*svc_, svcClock_);
  // The row fills every field that discoverStations copies, with GenreIDs arriving as Genres.
  discoverWiring w{.CatalogStations =
                       [] {
                         return base::Result<std::vector<catalog::DiscoverStation>>(
                             std::vector<catalog::DiscoverStation>{{.ID = "st_a",
                                                                    .Name = "A",
                                                                    .GenreIDs = {"rock"},
                                                                    .Language = "en",
                                                                    .Country = "GB",
                                                                    .Popularity = 500000,
                                                                    .Healthy = true}});
                       },
                   .APIBase = svc_->Origin(),
                   .Transport = svc_->Transport(),
                   .UserAgent = "Sonavel/test",
                   .Account = &prog.C()};
  DiscoverFeedPorts p = wireDiscoverFeed(w);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto st, p.Stations(base::Context::Background()));
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].ID, "st_a");
  EXPECT_EQ(st[0].Genres, std::vector<std::string>{"rock"});
  EXPECT_EQ(st[0].Popularity, 500000);
  EXPECT_TRUE(st[0].Healthy);
  ASSERT_TRUE(p.GuestStats);
  // Nobody has signed in yet, so this also shows that the guest transport works without an
  // account.
  EXPECT_THAT(p.GuestStats->Post(base::Context::Background(), "{}"), IsOk());
  EXPECT_EQ(svc_->Requests("statistics.guest").size(), 1u);

  ASSERT_TRUE(p.SignedIn && p.AccountID && p.Remote);
  EXPECT_FALSE(p.SignedIn());
  EXPECT_EQ(p.AccountID(), "");
  // The ports were wired before this sign-in and must report the new account without being wired
  // again.
  prog.SignIn("feed@example.org");
  EXPECT_TRUE(p.SignedIn());
  EXPECT_EQ(p.AccountID(), *svc_->Accounts().AccountOf("feed@example.org"));
  (void)p.Remote->Post(base::Context::Background(), "{}");
  auto sent = svc_->Requests("discover.feed");
  ASSERT_EQ(sent.size(), 1u);
  // The result of Post was dropped on purpose: the header is what shows that the remote asked the
  // manager for its token.
  EXPECT_THAT(sent[0].request.Get("Authorization"), ::testing::StartsWith("Bearer "));

  // Not an https base: neither the guest statistics nor the personal feed.
  w.APIBase = "http://127.0.0.1:1";
  // Only the base differs from the first wiring, so a missing port can only be due to it. Stations
  // come from the catalog and must remain.
  DiscoverFeedPorts plain = wireDiscoverFeed(w);
  EXPECT_FALSE(plain.GuestStats);
  EXPECT_FALSE(plain.Remote);
  EXPECT_TRUE(plain.Stations);
}

// A keyring that asks for a password while the session it is given is
// stored: each write waits, once armed, until the prompt is answered.
class PromptingStore : public account::testutil::MemoryStore {
 public:
  // Writes made before this pass straight through, so a test can choose which one meets the
  // prompt.
  void Arm() {
    std::scoped_lock l(mu_);
    armed_ = true;
  }
  // Returns false if no write arrives within 60 seconds, so a sign-in that never stores anything
  // fails the test and does not hang it.
  bool WaitPrompt() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 60s, [&] { return waiting_ > 0; });
  }
  void Answer() {
    std::scoped_lock l(mu_);
    // Disarming is what lets the waiting writes go: they test armed_ again when woken, and later
    // writes no longer block.
    armed_ = false;
    cv_.notify_all();
  }
  base::Result<void> Set(std::string_view service, std::string_view account,
                         const base::Secret& secret) override {
    {
      // The inner scope gives mu_ back before the base class stores the secret, so the lock covers
      // only the prompt.
      std::unique_lock l(mu_);
      // Counted and announced before the wait, so WaitPrompt can return while the write is still
      // blocked. The wait itself releases mu_, which Answer needs.
      ++waiting_;
      cv_.notify_all();
      cv_.wait(l, [&] { return !armed_; });
      --waiting_;
    }
    return MemoryStore::Set(service, account, secret);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  int waiting_ = 0;
};

// The panel asks whether someone is signed in as it opens, on the UI
// thread. While a sign-in waits in the keyring's password prompt the answer
// comes at once (not yet signed in), and once the prompt is answered the
// account is signed in.
TEST_F(ShellFeedTest, TheSignedInPortsAnswerWhileTheKeyringPromptsForASignIn) {
  // Declared before prog, which holds a pointer to it, so it is destroyed after it.
  PromptingStore keyring;
  account::testutil::Program prog(*svc_, svcClock_, {.secretStore = &keyring});
  DiscoverFeedPorts p =
      wireDiscoverFeed({.CatalogStations =
                            [] {
                              return base::Result<std::vector<catalog::DiscoverStation>>(
                                  std::vector<catalog::DiscoverStation>{});
                            },
                        .APIBase = svc_->Origin(),
                        .Transport = svc_->Transport(),
                        .UserAgent = "Sonavel/test",
                        .Account = &prog.C()});
  ASSERT_TRUE(p.SignedIn && p.AccountID);
  const std::string email = "prompt@example.org";
  prog.C().CheckAvailability();
  prog.Idle();
  prog.C().StartSignIn();
  prog.C().RequestPIN(email);
  prog.Idle();
  // The PIN is read from the fake service, so the request must have got there first; that is why
  // prog.Idle() comes before.
  auto pin = svc_->Accounts().Pin(email);
  ASSERT_TRUE(pin);
  // Armed only now, so the writes that can block are those that follow Verify.
  keyring.Arm();
  // No Idle after this step: the sign-in is meant to be still under way when the ports are asked.
  prog.C().Verify(*pin);
  ASSERT_TRUE(keyring.WaitPrompt()) << "the sign-in never stored its session";
  // Asked on another thread, so that a port which blocks cannot stop the test before it answers
  // the prompt.
  auto asked =
      std::async(std::launch::async, [&] { return std::make_pair(p.SignedIn(), p.AccountID()); });
  // The bound only tells a port that waits for the prompt from one that
  // answers; the prompt is answered either way, so the test ends.
  const bool answered = asked.wait_for(30s) == std::future_status::ready;
  // Must come before the assertion below. Leaving the test with the prompt open would hang it,
  // because the destructor of a future from std::async waits for its thread.
  keyring.Answer();
  ASSERT_TRUE(answered) << "the ports waited for the keyring's prompt";
  // With the prompt open the session is not stored yet, so both ports still describe the state
  // before the sign-in.
  EXPECT_EQ(asked.get(), std::make_pair(false, std::string()));
  prog.Idle();
  // Idle lets the sign-in finish, after which the same ports give the account.
  EXPECT_TRUE(p.SignedIn());
  EXPECT_EQ(p.AccountID(), *svc_->Accounts().AccountOf(email));
}

}  // namespace
}  // namespace sonavel::shell
