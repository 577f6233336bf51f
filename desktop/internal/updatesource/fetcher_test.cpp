// The update fetcher against the fake service's update feed (and, for
// scripted bodies, the loopback test server), on a fake clock: the fetcher
// tells the test each retry wait, and the test moves the clock.
#include "updatesource/fetcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/queue.h"
#include "netgate/netgate.h"
#include "testing/matchers.h"
#include "testing/test_server.h"
#include "tools/fake-service/fake_service.h"
#include "tools/fake-service/releases.h"

namespace sonavel::updatesource {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::tools::fakeservice::FakeService;
using ::sonavel::tools::fakeservice::Fault;
using ::testing::ElementsAre;
using namespace std::chrono_literals;
using TestResponse = ::sonavel::testing::Response;

// The fetcher runs against the fake service while both use the same fake clock. Retry waits pass
// through waits_: the fetcher's thread pushes each one before sleeping, and the test pops it,
// checks it and moves the clock.
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start({.clock = &clock_});
    ASSERT_THAT(s, IsOk());
    svc_ = std::move(*s);
    // Without the scheme this is name and port, the form in which checkURL compares hosts.
    host_ = svc_->Origin().substr(std::string_view("https://").size());
    transport_ = svc_->Transport();
    manifestURL_ = svc_->Releases().FeedBase() + "update-linux-amd64.json";
  }

  fetcherSettings Settings() {
    return {.headerTimeout = 30s,
            .stallTimeout = 60s,
            .retryWaits = {1s, 3s},
            .minSpeed = 8192,
            .speedWindow = 120s,
            .onWait = [this](base::Duration d) { (void)waits_.TryPush(d); }};
  }
  fetcher Fetcher(std::shared_ptr<base::http::RoundTripper> t = nullptr) {
    return fetcher(t ? t : transport_, clock_, Settings());
  }

  // Lets the fetcher through each retry wait it announces, checking it.
  void Wait(base::Duration want) {
    // The guard runs on real time, because the fake clock stands still while the test waits here.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
    auto d = waits_.Pop(ctx);
    cancel();
    ASSERT_TRUE(d) << "no retry wait";
    EXPECT_EQ(*d, want);
    // The wait is announced before the sleep begins. Moving the clock before a timer is pending
    // could leave the sleep waiting for time that has already passed.
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    clock_.Advance(*d);
  }
  // Fetches the manifest in the background; the test drives the waits.
  std::future<base::Result<std::string>> Manifest() {
    // bytes blocks inside its retry waits until the clock moves, so it needs a thread of its own
    // while the test drives the clock.
    return std::async(std::launch::async, [this] {
      return Fetcher().bytes(base::Context::Background(), manifestURL_, host_, 1 << 20);
    });
  }
  size_t Requests(std::string_view endpoint) { return svc_->Requests(endpoint).size(); }

  // Declared before the service, which holds a pointer to it, so the clock is destroyed after the
  // service.
  base::FakeClock clock_{std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h};
  std::unique_ptr<FakeService> svc_;
  std::shared_ptr<base::http::Transport> transport_;
  std::string host_;
  std::string manifestURL_;
  base::Queue<base::Duration> waits_{base::Queue<base::Duration>::kUnbounded};
};

TEST_F(FetcherTest, ADocumentAndTheRequestsHeaders) {
  // Called on the test's own thread: no retry is expected, so nothing has to move the clock.
  auto doc = Fetcher().bytes(base::Context::Background(), manifestURL_, host_, 1 << 20);
  ASSERT_THAT(doc, IsOk());
  EXPECT_EQ(*doc, svc_->Releases().Manifest("linux-amd64"));
  auto x = svc_->Requests("updates.manifest").at(0);
  EXPECT_EQ(x.request.Get("User-Agent"), "framework-updater");
  EXPECT_EQ(x.request.Get("Accept-Encoding"), "identity");
}

TEST_F(FetcherTest, RetryAfterStretchesAWaitUpToThirtySeconds) {
  // The first answer asks for 10 s, more than the planned 1 s. The second asks for 100 s, which is
  // cut to 30 s and still exceeds the planned 3 s. The third request succeeds.
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(503).RetryAfter(10s)), IsOk());
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(429).RetryAfter(100s)), IsOk());
  auto doc = Manifest();
  Wait(10s);
  Wait(30s);
  EXPECT_THAT(doc.get(), IsOk());
  EXPECT_EQ(Requests("updates.manifest"), 3u);
}

TEST_F(FetcherTest, AZeroOrDatedRetryAfterKeepsThePlannedWaits) {
  // Zero is below the smallest accepted value and a date is not a number, so both hints are 0 and
  // the plan of 1 s and 3 s stands, although the date lies two minutes ahead.
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(503).RetryAfter(0s)), IsOk());
  ASSERT_THAT(
      svc_->Fail("updates.manifest", Fault::Status(503).RetryAfterDate(clock_.Now() + 2min)),
      IsOk());
  auto doc = Manifest();
  Wait(1s);
  Wait(3s);
  EXPECT_THAT(doc.get(), IsOk());
}

TEST_F(FetcherTest, ThreeServerErrorsEndWithTheThird) {
  // Two planned waits allow three attempts, so three faults use them all up. The last one returns
  // without a further wait, and its statusError reaches the caller through bytes.
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(500), 3), IsOk());
  auto doc = Manifest();
  Wait(1s);
  Wait(3s);
  auto r = doc.get();
  ASSERT_FALSE(r);
  const statusError* s = base::As<statusError>(r.error());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Code, 500);
  EXPECT_EQ(r.error().Text(), "updatesource: GET " + manifestURL_ + ": HTTP 500");
  EXPECT_EQ(Requests("updates.manifest"), 3u);
}

TEST_F(FetcherTest, ALostAnswerIsTriedAgain) {
  // A failed exchange carries a hint of 0, so it is repeated after the first planned wait.
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::LoseAnswer()), IsOk());
  auto doc = Manifest();
  Wait(1s);
  EXPECT_THAT(doc.get(), IsOk());
}

TEST_F(FetcherTest, NotFoundAndRedirectsAreNotTriedAgain) {
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(404)), IsOk());
  // Run without a helper thread: a retry would sleep on a clock that nobody moves, so returning at
  // all already shows that there was none.
  auto missing = Fetcher().bytes(base::Context::Background(), manifestURL_, host_, 1 << 20);
  EXPECT_THAT(missing, ErrorHasText("updatesource: GET " + manifestURL_ + ": HTTP 404"));
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Redirect(301, svc_->Url("/updates/x.json"))),
              IsOk());
  auto moved = Fetcher().bytes(base::Context::Background(), manifestURL_, host_, 1 << 20);
  EXPECT_THAT(moved, ErrorIs(ErrRedirect));
  EXPECT_EQ(Requests(""), 2u);  // the redirect's target was never asked
  EXPECT_FALSE(waits_.TryPop());
}

TEST_F(FetcherTest, LateHeadersAreTriedAgain) {
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Delay(10min)), IsOk());
  auto doc = Manifest();
  // The header timer is armed before the round trip, so once the service has the request the timer
  // is pending. Moving the clock earlier could cancel the first request before it is counted.
  ASSERT_THAT(svc_->WaitForRequests("updates.manifest", 1, 30s), IsOk());
  ASSERT_TRUE(clock_.BlockUntilTimers(1));  // the header timer
  // Reaches the 30 s header timeout while the service still holds its answer for 10 minutes. The
  // attempt then counts as late and the first planned wait follows.
  clock_.Advance(30s);
  Wait(1s);
  EXPECT_THAT(doc.get(), IsOk());
  EXPECT_EQ(Requests("updates.manifest"), 2u);
}

TEST_F(FetcherTest, ASilentBodyFailsWithinAQuarterOfTheStallTime) {
  ASSERT_THAT(svc_->Fail("updates.archive", Fault::Stall(100)), IsOk());
  const std::string url = svc_->Releases().FeedBase() + "sonavel-1.4.0-linux-amd64.tar.gz";
  auto r = Fetcher().open(base::Context::Background(), url, host_, false);
  ASSERT_THAT(r, IsOk());
  std::atomic<bool> done = false;
  base::Error err;
  // Both times are read from the fake clock in the reader thread, and the test looks at them after
  // the join.
  base::MonoTime lastByte{}, failedAt{};
  base::Queue<size_t> arrived(base::Queue<size_t>::kUnbounded);
  std::thread reader([&] {
    std::vector<std::byte> buf(4096);
    for (;;) {
      base::io::ReadResult got = r->body->Read(buf);
      if (got.n > 0) {
        lastByte = clock_.Monotonic();
        (void)arrived.TryPush(got.n);
      }
      if (got.err) {
        err = got.err;
        failedAt = clock_.Monotonic();
        break;
      }
    }
    done = true;
  });
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
  // The clock must not move before the first bytes are read, or their recorded time would no
  // longer mark the start of the silence.
  EXPECT_TRUE(arrived.Pop(ctx));  // the bytes before the silence are in
  cancel();
  // Jumps from timer to timer. With a stall time of 60 s the checks fall at 15, 30, 45 and 60 s,
  // and the fourth finds a silence of 60 s and cancels the read. The bound of 20 keeps a check
  // that never fails from looping forever.
  for (int i = 0; i < 20 && !done && clock_.AdvanceToNextTimer(); ++i) {
  }
  // The error and the two times are plain variables, so the thread must end before they are
  // compared.
  reader.join();
  EXPECT_THAT(err, ErrorIs(ErrStalled));
  EXPECT_GE(failedAt - lastByte, 60s);
  EXPECT_LE(failedAt - lastByte, 75s);
  (void)r->body->Close();
  svc_->Release();
}

TEST_F(FetcherTest, BadAddressesAreRefusedWithoutARequest) {
  const std::string path = "/updates/update-linux-amd64.json";
  // The real port is reused so that the localhost case differs from the expected host in its name
  // alone.
  const std::string port = host_.substr(host_.find(':'));
  struct Case {
    std::string url;
    const base::ErrorId* want;
  };
  // Scheme and host are tested before the parts, so each address has one fault. A lone "?" is
  // refused although its query is empty, and "/%zz" fails to parse, which is also reported as
  // ErrURLParts.
  const Case cases[] = {
      {"http://" + host_ + path, &ErrNotHTTPS},
      {"https://localhost" + port + path, &ErrWrongHost},
      {"https://127.0.0.1" + path, &ErrWrongHost},
      {"https://127.0.0.1:443" + path, &ErrWrongHost},
      {"https://" + host_ + path + "?x=1", &ErrURLParts},
      {"https://" + host_ + path + "?", &ErrURLParts},
      {"https://" + host_ + path + "#top", &ErrURLParts},
      {"https://user@" + host_ + path, &ErrURLParts},
      {"https://" + host_ + "/%zz", &ErrURLParts},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Fetcher().bytes(base::Context::Background(), c.url, host_, 1 << 20),
                ErrorIs(*c.want))
        << c.url;
  }
  EXPECT_EQ(Requests(""), 0u);
  // A retry would have pushed its wait here, so an empty queue shows that the first attempt was
  // the last.
  EXPECT_FALSE(waits_.TryPop());
}

TEST_F(FetcherTest, TheOfflineRefusalSendsNothingAndIsNotTriedAgain) {
  auto gate = netgate::Gate::New();
  gate->SetOffline(true);
  // The gate wraps the ordinary transport and refuses before passing anything on. tryOnce gives
  // ErrOffline a negative hint, so open returns it unchanged.
  auto doc = Fetcher(gate->RoundTripper(transport_))
                 .bytes(base::Context::Background(), manifestURL_, host_, 1 << 20);
  EXPECT_THAT(doc, ErrorIs(netgate::ErrOffline));
  EXPECT_EQ(Requests(""), 0u);
  EXPECT_FALSE(waits_.TryPop());
}

TEST_F(FetcherTest, ACancelledContextEndsTheWait) {
  ASSERT_THAT(svc_->Fail("updates.manifest", Fault::Status(503)), IsOk());
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto doc = std::async(std::launch::async,
                        [&, c = ctx] { return Fetcher().bytes(c, manifestURL_, host_, 1 << 20); });
  auto [wctx, wcancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
  // Once the wait is announced, the first attempt is over and open has passed its own check of the
  // context, so the cancel below hits the sleep.
  ASSERT_TRUE(waits_.Pop(wctx));
  wcancel();
  // The clock stays where it is, so the cancel is what ends the wait. The result is the context's
  // error and not the 503 of the attempt before it.
  cancel();
  EXPECT_THAT(doc.get(), ErrorIs(base::ErrCanceled));
}

TEST(RetryAfter, Table) {
  // Surrounding blanks and one plus are dropped, 31 and 100 are cut to 30 s, and 0 and -5 are
  // below the minimum. "1.5" leaves text unread, and the twenty digits do not fit in 64 bits, so
  // both give 0.
  const std::pair<std::string, base::Duration> cases[] = {
      {"10", 10s},  {" 7 ", 7s},
      {"30", 30s},  {"31", 30s},
      {"100", 30s}, {"0", 0s},
      {"-5", 0s},   {"", 0s},
      {"1.5", 0s},  {"Sun, 01 Mar 2026 09:02:00 GMT", 0s},
      {"+3", 3s},   {"99999999999999999999", 0s},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(retryAfter(value), want) << value;
}

// Scripted bodies on the loopback test server: pieces held until released.
class ScriptedTest : public ::testing::Test {
 protected:
  // checkURL accepts nothing but HTTPS, so the server runs with TLS and the transport is given its
  // CA file.
  ScriptedTest() {
    host_ = srv_.Origin().substr(std::string_view("https://").size());
    base::http::TransportOptions o;
    o.proxy = nullptr;
    o.tls.caFile = srv_.CaFile().string();
    transport_ = base::http::Transport::New(std::move(o));
  }
  // No onWait is set, as these tests expect no retries.
  fetcher Fetcher(int64_t minSpeed = 8192) {
    return fetcher(transport_, clock_,
                   {.headerTimeout = 30s,
                    .stallTimeout = 60s,
                    .retryWaits = {1s, 3s},
                    .minSpeed = minSpeed,
                    .speedWindow = 120s});
  }

  base::FakeClock clock_;
  ::sonavel::testing::TestServer srv_{{.tls = true}};
  std::string host_;
  std::shared_ptr<base::http::Transport> transport_;
};

TEST_F(ScriptedTest, TheThreeLimitCases) {
  // Exactly as long as the limit given to bytes below, so one more character makes a body too
  // large.
  const std::string doc(100, 'd');
  srv_.Handle("GET", "/exact", [&](const auto&) { return TestResponse::Data(200, "", doc); });
  // Announced longer than the limit, and held: it must be refused unread.
  srv_.Handle("GET", "/announced", [&](const auto&) {
    // The stall comes before any body byte, so a fetcher that tried to read first would hang
    // instead of returning the error.
    return TestResponse::Status(200).Header("Content-Length", "101").Stall().Then(0ms, doc + "x");
  });
  // Chunked answers carry no Content-Length, so the excess shows only when the 101st byte is read.
  // The error then names the limit but no size.
  srv_.Handle("GET", "/unannounced",
              [&](const auto&) { return TestResponse::Data(200, "", doc + "x").Chunked(); });
  auto get = [&](std::string path) {
    return Fetcher().bytes(base::Context::Background(), srv_.Url(path), host_, 100);
  };
  EXPECT_THAT(get("/exact"), ::sonavel::testing::IsOkAndHolds(doc));
  EXPECT_THAT(get("/announced"),
              ErrorHasText("updatesource: the body is larger than its limit: " +
                           srv_.Url("/announced") + " has 101 bytes, limit 100"));
  EXPECT_THAT(get("/unannounced"),
              ErrorHasText("updatesource: the body is larger than its limit: " +
                           srv_.Url("/unannounced") + ", limit 100"));
  srv_.Release();
}

// Bytes keep coming, but too few in one speed window.
TEST_F(ScriptedTest, TooSlowWhileBytesStillArrive) {
  for (bool speedCheck : {true, false}) {
    SCOPED_TRACE(speedCheck ? "speed check on" : "speed check off");
    const std::string piece(10000, 'p');
    // Four pieces of 10,000 bytes with three stalls between them: the test decides when each later
    // piece goes out and so at which fake time it arrives.
    srv_.Enqueue("GET", "/slow",
                 TestResponse::Data(200, "", piece)
                     .Stall()
                     .Then(0ms, piece)
                     .Stall()
                     .Then(0ms, piece)
                     .Stall()
                     .Then(0ms, piece));
    auto r = Fetcher().open(base::Context::Background(), srv_.Url("/slow"), host_, speedCheck);
    ASSERT_THAT(r, IsOk());
    base::Queue<size_t> got(base::Queue<size_t>::kUnbounded);
    base::Error err;
    std::thread reader([&] {
      std::vector<std::byte> buf(4096);
      size_t total = 0;
      for (;;) {
        base::io::ReadResult rr = r->body->Read(buf);
        total += rr.n;
        // Pushes the running total, so reach can wait for an amount however the reads split it.
        if (rr.n > 0) (void)got.TryPush(total);
        if (rr.err) {
          err = rr.err;
          break;
        }
      }
      got.Close();
    });
    auto reach = [&](size_t n) {
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), base::SystemClock(), 30s);
      for (;;) {
        auto t = got.Pop(ctx);
        ASSERT_TRUE(t) << "stopped before " << n << " bytes";
        if (*t >= n) break;
      }
      cancel();
    };
    // The server marks its response stalled only after the bytes before the
    // stall went out, so the reader can see them first: release once it holds.
    auto releaseStall = [&] {
      // A real-time deadline, since the server's progress does not depend on the fake clock. A
      // result of 0 means that no response is stalled yet, so the call is repeated.
      const auto until = std::chrono::steady_clock::now() + 30s;
      size_t n = 0;
      while ((n = srv_.ReleaseStalled()) == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      return n;
    };
    reach(10000);
    // Each silence stays below the 60 s stall time, and new bytes follow before the next step, so
    // the stall check does not fire. The steps of 50, 50 and 20 s add up to the 120 s window.
    clock_.Advance(50s);
    ASSERT_EQ(releaseStall(), 1u);
    reach(20000);
    clock_.Advance(50s);
    ASSERT_EQ(releaseStall(), 1u);
    reach(30000);
    clock_.Advance(20s);  // the first window ends with 30,000 of its 983,040 bytes
    // With the check off no speed timer exists, so the same slow body passes 120 s unharmed and
    // the last piece can be read to a normal end.
    if (!speedCheck) {
      ASSERT_EQ(releaseStall(), 1u);
      reach(40000);
    }
    // The reader stores err without a lock, so it is compared after the thread has ended.
    reader.join();
    if (speedCheck) {
      EXPECT_THAT(err, ErrorIs(ErrTooSlow));
    } else {
      EXPECT_TRUE(base::io::IsEOF(err)) << err.Text();
    }
    (void)r->body->Close();
    // With the speed check the body ended inside the third stall: let it go
    // here, or the next round would find it still held.
    if (speedCheck) {
      EXPECT_EQ(releaseStall(), 1u);
    }
  }
}

}  // namespace
}  // namespace sonavel::updatesource
