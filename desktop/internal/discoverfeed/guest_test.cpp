// The guest statistics upload against the fake service, with the listening
// totals of a real library partition's statistics collector.
#include "discoverfeed/guest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/timeutil/timeutil.h"
#include "discoverfeed/test_util.h"
#include "library/store.h"
#include "stats/collector.h"
#include "testing/matchers.h"
#include "tools/fake-service/discover.h"

namespace sonavel::discoverfeed {
namespace {

using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::TempDir;
using std::chrono::hours;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::Gate;
using testutil::kStart;
using testutil::Tasks;
using testutil::Tokyo;
namespace fake = tools::fakeservice;
namespace tu = base::timeutil;

// 2025-03-01T10:00Z: the UTC day is 2025-03-01 (yesterday 2025-02-28, the
// window begins 2025-01-29); in Tokyo it is 19:00 on 2025-03-01.
std::string utcDay(int64_t offset) { return tu::FormatDay(tu::DayOf(kStart) + offset); }

base::WallTime noonOf(std::string_view day) {
  return base::WallTime{seconds(tu::ParseDay(day).value() * 86400 + 12 * 3600)};
}

unsigned modeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Counts the posts and can hold them at a gate or fail the n-th with a
// scripted status of the fake.
class Counting : public GuestTransport {
 public:
  Counting(std::shared_ptr<GuestHTTP> http, fake::FakeService& svc) : http_(http), svc_(svc) {}
  std::atomic<int> posts{0};
  std::atomic<int> failAt{0};
  std::atomic<int> failStatus{500};
  Gate gate;
  base::Result<int> Post(const base::Context& ctx, std::string_view body) override {
    const int n = ++posts;
    gate.Pass();
    if (n == failAt) {
      EXPECT_THAT(svc_.Fail("statistics.guest", fake::Fault::Status(failStatus)), IsOk());
    }
    return http_->Post(ctx, body);
  }

 private:
  std::shared_ptr<GuestHTTP> http_;
  fake::FakeService& svc_;
};

class GuestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = fake::FakeService::Start();
    ASSERT_THAT(started, IsOk());
    svc_ = std::move(*started);
    auto http = NewGuestHTTP(svc_->Origin(), svc_->Transport(), "Sonavel/1 (+https://x.example)");
    ASSERT_THAT(http, IsOk());
    transport_ = std::make_shared<Counting>(*http, *svc_);
    opened_ = library::Open(dir_ / "partitions/guest.db", {.clock = &clock_});
    ASSERT_TRUE(opened_.store) << opened_.err.Text();
    auto c = stats::Collector::New(opened_.store->StatsDB(), &clock_);
    ASSERT_THAT(c, IsOk());
    collector_ = std::move(*c);
  }

  std::shared_ptr<GuestUploader> uploader() {
    return GuestUploader::New({.Dir = dir_ / "state",
                               .Clock = &clock_,
                               .Location = Tokyo(),
                               .Stats =
                                   [this](std::string_view first, std::string_view last) {
                                     ++statsCalls_;
                                     if (statsFail_)
                                       return base::Result<std::vector<stats::DayListening>>(
                                           base::Errorf("stats: down"));
                                     return collector_->DailyListening(first, last);
                                   },
                               .Transport = transport_,
                               .SignedIn = [this] { return signedIn_.load(); },
                               .AnalyticsConsent = [this] { return consent_.load(); },
                               .StartTask = tasks_.Starter()});
  }

  // An hour on `station` (and its genre) at noon of a UTC day.
  void listen(std::string_view day, std::string station = "st_1a",
              std::vector<std::string> genres = {"jazz"}, seconds length = seconds(3600)) {
    const base::WallTime at = noonOf(day);
    collector_->RecordPlayingInterval(station, genres, at, at + length);
  }

  std::string installID(const std::shared_ptr<GuestUploader>& u) {
    return u->State().StatsInstallID;
  }
  std::map<std::string, fake::GuestDay> sent(const std::shared_ptr<GuestUploader>& u) {
    return svc_->Discover().GuestDays(installID(u));
  }
  size_t posts() const { return svc_->Requests("statistics.guest").size(); }

  base::FakeClock clock_{kStart};
  TempDir dir_;
  Tasks tasks_;
  std::unique_ptr<fake::FakeService> svc_;
  std::shared_ptr<Counting> transport_;
  library::Opened opened_;
  std::unique_ptr<stats::Collector> collector_;
  std::atomic<bool> signedIn_{false};
  std::atomic<bool> consent_{true};
  std::atomic<bool> statsFail_{false};
  std::atomic<int> statsCalls_{0};
};

TEST_F(GuestTest, AFirstPassSendsTheLast31DaysThenSentThroughIsYesterday) {
  for (int64_t d = -32; d <= 0; ++d) listen(utcDay(d));
  auto u = uploader();
  u->Run(base::Context::Background());
  ASSERT_EQ(posts(), 1u);
  auto days = sent(u);
  ASSERT_EQ(days.size(), 31u);
  EXPECT_EQ(days.begin()->first, utcDay(-31));
  EXPECT_EQ(days.rbegin()->first, utcDay(-1));
  EXPECT_EQ(days.at(utcDay(-1)).stations.at("st_1a"), 3600);
  EXPECT_EQ(days.at(utcDay(-1)).genres.at("jazz"), 3600);
  GuestState st = u->State();
  EXPECT_TRUE(patterns().installID.FullMatch(st.StatsInstallID));
  EXPECT_EQ(st.SentThrough, "2025-02-28");
  EXPECT_EQ(st.LastAttempt, "2025-03-01");
  // The request: no credentials.
  const auto exchanges = svc_->Requests("statistics.guest");
  const auto& req = exchanges[0].request;
  EXPECT_EQ(req.path, "/v1/statistics/guest");
  EXPECT_EQ(req.Get("Authorization"), "");
  EXPECT_EQ(req.Get("Content-Type"), "application/json");
  EXPECT_EQ(req.Get("User-Agent"), "Sonavel/1 (+https://x.example)");
  EXPECT_TRUE(req.body.starts_with(
      R"({"protocolVersion":1,"platformFamily":"desktop","statsInstallID":")" + st.StatsInstallID +
      R"(","analyticsConsent":true,"days":[{"day":")" + utcDay(-31)));
  // The state file, and a second pass on the same local day does nothing.
  EXPECT_EQ(modeOf(dir_ / "state"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "state/guest-stats.json"), 0600u);
  EXPECT_EQ(dir_.Read("state/guest-stats.json"),
            R"({"statsInstallID":")" + st.StatsInstallID +
                R"(","sentThrough":"2025-02-28","lastAttempt":"2025-03-01"})");
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(statsCalls_, 1);
  // A restart reads the state back.
  EXPECT_EQ(uploader()->State(), st);
}

TEST_F(GuestTest, WithSentThroughAtYesterdayAPassSendsNothingButNotesTheAttempt) {
  std::filesystem::create_directories(dir_ / "state");
  dir_.Write("state/guest-stats.json",
             R"({"STATSINSTALLID":"0123456789abcdef0123456789abcdef","sentThrough":"2025-02-28",)"
             R"("extra":1})");
  listen(utcDay(-1));
  auto u = uploader();
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(statsCalls_, 0);
  EXPECT_EQ(u->State(), (GuestState{.StatsInstallID = "0123456789abcdef0123456789abcdef",
                                    .SentThrough = "2025-02-28",
                                    .LastAttempt = "2025-03-01"}));
}

TEST_F(GuestTest, AnInvalidOrUnreadableStateIsReplaced) {
  for (std::string text : {std::string(R"({"statsInstallID":"ABC","sentThrough":"2025-02-26"})"),
                           std::string("not json")}) {
    SCOPED_TRACE(text);
    TempDir d;
    d.Write("guest-stats.json", text);
    auto u = GuestUploader::New({.Dir = d.Path(),
                                 .Clock = &clock_,
                                 .Location = Tokyo(),
                                 .Stats =
                                     [](auto, auto) {
                                       return base::Result<std::vector<stats::DayListening>>(
                                           std::vector<stats::DayListening>{});
                                     },
                                 .Transport = transport_,
                                 .AnalyticsConsent = [] { return true; }});
    u->Run(base::Context::Background());
    EXPECT_TRUE(patterns().installID.FullMatch(u->State().StatsInstallID));
    EXPECT_EQ(u->State().SentThrough, "2025-02-28");
  }
}

TEST_F(GuestTest, OnlyAfterAFailedStatisticsReadDoesTheSameDayTryAgain) {
  listen(utcDay(-2));
  statsFail_ = true;
  auto u = uploader();
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(u->State().LastAttempt, "");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "state/guest-stats.json"));
  statsFail_ = false;
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 1u);
  EXPECT_THAT(sent(u), ::testing::Contains(::testing::Key(utcDay(-2))));
}

TEST_F(GuestTest, NothingIsSentWithoutConsentOrWhileSignedIn) {
  listen(utcDay(-1));
  consent_ = false;
  auto u = uploader();
  u->Run(base::Context::Background());
  EXPECT_EQ(u->State(), GuestState{});
  consent_ = true;
  signedIn_ = true;
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(statsCalls_, 0);
  EXPECT_EQ(u->State().SentThrough, "2025-03-01");
  // Absent transport or statistics: nothing at all.
  auto bare =
      GuestUploader::New({.Dir = dir_ / "bare", .Clock = &clock_, .SignedIn = [] { return true; }});
  bare->Run(base::Context::Background());
  EXPECT_EQ(bare->State(), GuestState{});
}

TEST_F(GuestTest, ADayOfUnknownStationsOnlyIsSkippedAndStillCountsAsSent) {
  listen(utcDay(-3), "radio-one", {});
  auto u = uploader();
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(u->State().SentThrough, "2025-02-28");
}

TEST_F(GuestTest, CustomStationsAreOneEntryAndADayIsCappedAtADaysSeconds) {
  listen(utcDay(-1), "cs_1", {}, seconds(100));
  listen(utcDay(-1), "cs_2", {}, seconds(200));
  listen(utcDay(-1), "cs_3", {}, seconds(300));
  listen(utcDay(-1), "nostprefix", {"rock"}, seconds(50));
  auto u = uploader();
  u->Run(base::Context::Background());
  auto days = sent(u);
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days.at(utcDay(-1)).stations, (std::map<std::string, int64_t>{{"cs", 600}}));
  EXPECT_EQ(days.at(utcDay(-1)).genres, (std::map<std::string, int64_t>{{"rock", 50}}));
}

TEST(DayEntryTest, Table) {
  stats::DayListening d{.Day = "2025-02-28",
                        .Stations = {{"cs_a", 100},
                                     {"cs_b", 200},
                                     {"cs_c", 300},
                                     {"st_big", 90000},
                                     {"st_zero", 0},
                                     {"st_neg", -5},
                                     {"st_b", 10},
                                     {"st_a", 10},
                                     {"radio", 99},
                                     {"st_0x", 7}},
                        .Genres = {{"rock", 20}, {"Bad Genre", 5}, {"pop", 0}}};
  GuestDay e = dayEntry(d);
  EXPECT_EQ(e.Day, "2025-02-28");
  EXPECT_THAT(e.Stations, ElementsAre(GuestSecond{"st_big", 86400}, GuestSecond{"cs", 600},
                                      GuestSecond{"st_a", 10}, GuestSecond{"st_b", 10}));
  EXPECT_THAT(e.Genres, ElementsAre(GuestSecond{"rock", 20}));
  // At most 200 stations and 100 genres, the largest kept.
  stats::DayListening many{.Day = "2025-02-28"};
  for (int i = 1; i <= 250; ++i) {
    many.Stations[fmt::format("st_{}", i)] = i;
    many.Genres[fmt::format("g{}", i)] = i;
  }
  e = dayEntry(many);
  ASSERT_EQ(e.Stations.size(), 200u);
  EXPECT_EQ(e.Stations.front(), (GuestSecond{"st_250", 250}));
  EXPECT_EQ(e.Stations.back(), (GuestSecond{"st_51", 51}));
  ASSERT_EQ(e.Genres.size(), 100u);
  EXPECT_EQ(e.Genres.back(), (GuestSecond{"g151", 151}));
}

stats::DayListening dayOf(std::string day, int stations, int genres, int genreLength = 60) {
  stats::DayListening d{.Day = std::move(day)};
  for (int i = 0; i < stations; ++i) d.Stations[fmt::format("st_1{:011d}", i)] = 86400;
  for (int i = 0; i < genres; ++i) {
    std::string id = fmt::format("g{:03d}", i);
    id.resize(static_cast<size_t>(genreLength), 'x');
    d.Genres[id] = 86400;
  }
  return d;
}

TEST(GuestBodiesTest, ABodyThatWouldGrowFrom30000To33000BytesIsCutBeforeTheDay) {
  const std::string id(32, 'a');
  const stats::DayListening a = dayOf("2025-02-01", 200, 100);
  // Grow the second day until the two make a body of about 30,000 bytes.
  stats::DayListening b = dayOf("2025-02-02", 0, 0);
  size_t size = 0;
  for (int n = 1; n <= 300; ++n) {
    b = dayOf("2025-02-02", std::max(0, n - 100), std::min(n, 100));
    auto one = guestBodies(id, {a, b});
    ASSERT_EQ(one.size(), 1u);
    size = one[0].JSON.size();
    if (size >= 30000) break;
  }
  ASSERT_GE(size, 30000u);
  ASSERT_LT(size, 30100u);
  const stats::DayListening c = dayOf("2025-02-03", 75, 0);
  auto bodies = guestBodies(id, {a, b, c});
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].JSON.size(), size);
  EXPECT_EQ(bodies[0].LastDay, "2025-02-02");
  EXPECT_EQ(bodies[1].LastDay, "2025-02-03");
  EXPECT_GT(size + bodies[1].JSON.size() - 100, 32768u);  // the joint body was too long
  EXPECT_LE(bodies[1].JSON.size(), 32768u);
  // Bodies are JSON of their own.
  for (const GuestBody& g : bodies) EXPECT_TRUE(g.JSON.ends_with("]}]}"));
}

TEST(GuestBodiesTest, AtMost31DaysABody) {
  const std::string id(32, 'a');
  std::vector<stats::DayListening> days;
  for (int i = 1; i <= 33; ++i) {
    days.push_back({.Day = fmt::format("2025-01-{:02d}", i % 31 + 1), .Stations = {{"st_1", 5}}});
  }
  auto bodies = guestBodies(id, days);
  ASSERT_EQ(bodies.size(), 2u);
  const stats::DayListening huge = dayOf("2025-02-01", 200, 100, 64);
  const stats::DayListening huge2 = dayOf("2025-02-02", 200, 100, 64);
  bodies = guestBodies(id, {huge, huge2});
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_GT(bodies[0].JSON.size(), 16000u);
  EXPECT_TRUE(guestBodies(id, {}).empty());
}

TEST_F(GuestTest, A500OnTheThirdOfFourBodiesKeepsTheFirstTwoAndTheNextDayGoesOn) {
  std::vector<std::string> genres;
  for (int g = 0; g < 100; ++g) {
    std::string id = fmt::format("genre-{:03d}-", g);
    id.resize(60, 'x');
    genres.push_back(id);
  }
  // Days full enough that each adds to the bodies, until four are needed.
  std::vector<GuestBody> expected;
  for (int64_t d = -1; d >= -31 && expected.size() < 4; --d) {
    for (int s = 1; s <= 200; ++s) {
      listen(utcDay(d), fmt::format("st_1{:011d}", s), {genres[static_cast<size_t>(s) % 100]},
             seconds(60 + s));
    }
    auto listening = collector_->DailyListening(utcDay(-31), utcDay(-1));
    ASSERT_THAT(listening, IsOk());
    expected = guestBodies(std::string(32, 'a'), *listening);
  }
  ASSERT_EQ(expected.size(), 4u);

  transport_->failAt = 3;
  auto u = uploader();
  u->Run(base::Context::Background());
  EXPECT_EQ(transport_->posts, 3);
  GuestState st = u->State();
  EXPECT_EQ(st.SentThrough, expected[1].LastDay);
  EXPECT_EQ(st.LastAttempt, "2025-03-01");
  auto days = sent(u);
  EXPECT_EQ(days.rbegin()->first, expected[1].LastDay);
  // The same local day: nothing. The next one starts after the second body.
  u->Run(base::Context::Background());
  EXPECT_EQ(transport_->posts, 3);
  clock_.Advance(hours(24));
  u->Run(base::Context::Background());
  auto x = svc_->Requests("statistics.guest");
  ASSERT_EQ(x.size(), 5u);
  EXPECT_THAT(x[3].request.body,
              ::testing::HasSubstr(R"("days":[{"day":")" +
                                   tu::FormatDay(tu::ParseDay(expected[1].LastDay).value() + 1)));
  EXPECT_EQ(u->State().SentThrough, "2025-03-01");
  EXPECT_EQ(sent(u).rbegin()->first, utcDay(-1));
}

TEST_F(GuestTest, A404StopsUploadsUntilTheProgramRestarts) {
  listen(utcDay(-2));
  svc_->Discover().SetGuestEnabled(false);
  auto u = uploader();
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 1u);
  EXPECT_EQ(u->State().LastAttempt, "");
  EXPECT_EQ(u->State().SentThrough, "");
  svc_->Discover().SetGuestEnabled(true);
  clock_.Advance(hours(24));
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 1u);
  // A new program run sends again.
  uploader()->Run(base::Context::Background());
  EXPECT_EQ(posts(), 2u);
}

TEST_F(GuestTest, ASignInDuringAStalledPostReturnsAtOnceAndMarksWhenThePassEnds) {
  for (int64_t d = -3; d <= 0; ++d) listen(utcDay(d));
  auto u = uploader();
  transport_->gate.Close();
  std::thread pass([&] { u->Run(base::Context::Background()); });
  transport_->gate.AwaitWaiting(1);
  u->NoteSignedIn();  // must not wait for the pass
  EXPECT_EQ(tasks_.Count("discoverfeed.guestSignIn"), 1);
  transport_->gate.Open();
  pass.join();
  tasks_.Join();
  GuestState st = u->State();
  EXPECT_EQ(st.SentThrough, "2025-03-01");
  // The pass sent its days before the mark.
  EXPECT_EQ(sent(u).size(), 3u);
  // Signed out again later: the sign-in day is never sent.
  listen(utcDay(1));
  clock_.Advance(hours(48));
  u->Run(base::Context::Background());
  auto days = sent(u);
  EXPECT_FALSE(days.contains(utcDay(0)));
  EXPECT_TRUE(days.contains(utcDay(1)));
}

TEST_F(GuestTest, ASignInWhileIdleMarksTodayAndLaterPassesPostNothing) {
  listen(utcDay(-1));
  auto u = uploader();
  u->NoteSignedIn();
  EXPECT_EQ(u->State().SentThrough, "2025-03-01");
  EXPECT_EQ(tasks_.Total(), 0);
  u->Run(base::Context::Background());
  EXPECT_EQ(posts(), 0u);
  EXPECT_EQ(u->State().SentThrough, "2025-03-01");
}

TEST(GuestHTTPTest, TheBaseMustBeAnHttpsOrigin) {
  for (const char* base :
       {"http://api.example", "https://user@api.example", "https:///x", "ftp://api.example", ""}) {
    SCOPED_TRACE(base);
    EXPECT_THAT(NewGuestHTTP(base, nullptr, ""), ErrorIs(ErrBaseNotHTTPS));
  }
  EXPECT_THAT(NewGuestHTTP("https://api.example/base", nullptr, ""), IsOk());
}

}  // namespace
}  // namespace sonavel::discoverfeed
