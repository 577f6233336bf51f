/*
 * Runs whole episode downloads against a loopback server and checks the bytes read, the requests
 * sent and the state left behind. Queued answers shape the first response, often a stall or a
 * drop, and a handler serves the requests after it. Open supplies a background context and test
 * tuning, while ReadAllOf reads until an error, so each test can judge both the data and how the
 * reading ended. Tests that stall a response assert while it is held and then release it. Retry
 * delays are zero or run on a fake clock, which keeps retries from waiting in real time.
 */
#include "streamio/episode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "streamio/internal.h"
#include "streamio/stream_test_util.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::streamio {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::sonavel::testing::IsOkAndHolds;
using TestServer = ::sonavel::testing::TestServer;
using Resp = ::sonavel::testing::Response;
using namespace std::chrono_literals;
namespace io = base::io;

// The product alone repeats every 256 bytes; the second term shifts it by one every 977. Byte 0 is
// 0 while byte 1024 is 1, so a block written at the wrong multiple of 256 can be told apart.
std::string Data(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  return s;
}

// Loopback servers are private: the tests allow private destinations.
EpisodeOptions Opts(const testing::TempDir& dir) {
  EpisodeOptions o;
  o.CacheDir = dir.Path().string();
  o.AllowPrivate = true;
  return o;
}

base::Result<std::unique_ptr<Episode>> Open(const std::string& url, const EpisodeOptions& o,
                                            internal::Tuning t = testutil::Direct()) {
  return OpenEpisodeTuned(base::Context::Background(), url, o, std::move(t));
}

// Bytes are appended before the error is examined, because a result may carry both. The error is
// the sole way out, so a successful download ends here with the end-of-file error.
std::string ReadAllOf(Episode& e, io::ReadResult* last = nullptr) {
  std::string out;
  std::vector<std::byte> buf(20000);
  for (;;) {
    io::ReadResult r = e.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err) {
      if (last) *last = r;
      return out;
    }
  }
}

TEST(Episode, DownloadsIntoAPrivateTemporaryFile) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(300000);
  srv.Handle("GET", "/ep.mp3",
             [&](const testing::Request& r) { return Resp::Ranged(r, data, "audio/mpeg"); });
  auto ep = Open(srv.Url("/ep.mp3"), Opts(dir));
  ASSERT_THAT(ep, IsOk());
  Episode& e = **ep;
  std::string path = e.Path();
  EXPECT_THAT(std::filesystem::path(path).filename().string(),
              ::testing::MatchesRegex("sonavel-episode-.{6}\\.part"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(e.ContentType(), "audio/mpeg");
  EXPECT_EQ(e.Size(), 300000);
  io::ReadResult last;
  EXPECT_TRUE(ReadAllOf(e, &last) == data);
  EXPECT_TRUE(io::IsEOF(last.err));
  EXPECT_TRUE(e.Complete());
  EXPECT_EQ(e.Covered(), 300000);
  // Even the first request asks for a range, which lets a server that honours them answer 206 from
  // the start.
  EXPECT_EQ(srv.Requests().at(0).Get("Range"), "bytes=0-");
  EXPECT_EQ(srv.Requests().at(0).Get("User-Agent"), "Sonavel/0.1 (+" SONAVEL_PRODUCT_URL ")");
  std::vector<std::byte> part(1000);
  EXPECT_EQ(e.ReadAt(part, 123456).n, 1000u);
  EXPECT_EQ(std::memcmp(part.data(), data.data() + 123456, 1000), 0);
  // 300000 - 10. The refused seek on the next line leaves this position unchanged.
  EXPECT_THAT(e.Seek(-10, io::Whence::kEnd), IsOkAndHolds(299990));
  EXPECT_THAT(e.Seek(-1, io::Whence::kStart), ErrorHasText("streamio: negative position"));
  EXPECT_THAT(e.Close(), IsOk());
  EXPECT_FALSE(std::filesystem::exists(path));
  // The position is 299990, whose bytes were covered, yet the read is refused because closing is
  // checked before the spans.
  EXPECT_THAT(e.Read(part).err, ErrorIs(ErrEpisodeClosed));
}

TEST(Episode, FarSeekRestartsWithARange) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(1 << 20);
  // The first answer sends 64 KiB and stalls; later ones honour the range.
  srv.Enqueue("GET", "/ep",
              Resp::Status(200)
                  .Header("Accept-Ranges", "bytes")
                  .Header("Content-Length", std::to_string(data.size()))
                  .Then(0ms, data.substr(0, 65536))
                  .Stall());
  srv.Handle("GET", "/ep",
             [&](const testing::Request& r) { return Resp::Ranged(r, data, "audio/mpeg"); });
  auto ep = Open(srv.Url("/ep"), Opts(dir));
  ASSERT_THAT(ep, IsOk());
  // With at most 65536 bytes written, a read may wait as far as 327680. 600000 lies beyond that,
  // so the next read drops the stalled transfer.
  ASSERT_THAT((*ep)->Seek(600000, io::Whence::kStart), IsOk());
  std::vector<std::byte> buf(1000);
  io::ReadResult r = (*ep)->Read(buf);
  ASSERT_EQ(r.n, 1000u) << r.err.Text();
  EXPECT_EQ(std::memcmp(buf.data(), data.data() + 600000, 1000), 0);
  auto reqs = srv.Requests();
  // Must stop the test when it fails, as the next line indexes the second request.
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].Get("Range"), "bytes=600000-");
  // Holds even if the second transfer has already finished: 65536 bytes from the first and 448576
  // from 600000 onwards make 514112 of 1048576.
  EXPECT_LT((*ep)->Covered(), int64_t(data.size()))
      << "the bytes between stay uncovered until read";
  srv.Release();
}

TEST(Episode, WithoutRangesASeekWaitsForTheOneDownload) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(600000);
  // There is no Accept-Ranges header and the status is 200, so the episode counts the server as
  // unable to serve ranges.
  srv.Enqueue("GET", "/ep",
              Resp::Status(200)
                  .Header("Content-Length", std::to_string(data.size()))
                  .Then(0ms, data.substr(0, 100000))
                  .Stall()
                  .Then(0ms, data.substr(100000)));
  auto ep = Open(srv.Url("/ep"), Opts(dir));
  ASSERT_THAT(ep, IsOk());
  ASSERT_THAT((*ep)->Seek(500000, io::Whence::kStart), IsOk());
  std::atomic<bool> got{false};
  std::jthread reader([&] {
    std::vector<std::byte> buf(100);
    io::ReadResult r = (*ep)->Read(buf);
    EXPECT_EQ(r.n, 100u);
    got = true;
  });
  ASSERT_THAT(srv.WaitForRequests(1, 60s), IsOk());
  // Cannot fail through timing: the server holds back everything after byte 100000, and the reader
  // wants byte 500000.
  EXPECT_FALSE(got.load());
  srv.Release();
  reader.join();
  EXPECT_EQ(srv.RequestCount(), 1u) << "no second request";
}

TEST(Episode, UnknownLengthLearnsItsSizeAtTheEnd) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(50000);
  // Chunked encoding announces no length. The stall keeps the body open, so the size is still
  // unknown when the next checks run.
  srv.Enqueue("GET", "/ep",
              Resp::Data(200, "audio/mpeg", "")
                  .Chunked()
                  .Then(0ms, data.substr(0, 20000))
                  .Stall()
                  .Then(0ms, data.substr(20000)));
  auto ep = Open(srv.Url("/ep"), Opts(dir));
  ASSERT_THAT(ep, IsOk());
  EXPECT_EQ((*ep)->Size(), -1);
  EXPECT_THAT((*ep)->Seek(0, io::Whence::kEnd), ErrorIs(ErrEpisodeSizeUnknown));
  srv.Release();
  EXPECT_TRUE(ReadAllOf(**ep) == data);
  // Learned from the write position when the body ended.
  EXPECT_EQ((*ep)->Size(), 50000);
  EXPECT_THAT((*ep)->Seek(0, io::Whence::kEnd), IsOkAndHolds(50000));
}

// Each first answer breaks off after 80000 bytes, so the download must ask again from there, and
// the case decides how the server replies. Two replies are refused by Accept and two restart the
// transfer from byte 0.
TEST(Episode, ResumeAnswers) {
  const std::string data = Data(200000);
  struct Case {
    std::string name;
    Resp (*resume)(const testing::Request&, const std::string&);
    std::string firstETag;
    std::string error;      // the recorded failure; "" for a complete download
    bool spansKept = true;  // after a 200 resume
  };
  const Case cases[] = {
      {"206 elsewhere",
       [](const testing::Request&, const std::string& d) {
         // The body and header agree with each other, but not with the 80000 that was asked for.
         return Resp::Data(206, "audio/mpeg", d.substr(5))
             .Header("Content-Range", "bytes 5-199999/200000");
       },
       "\"v1\"", "streamio: protocol violation: range starts at 5, want 80000"},
      {"206 of another size",
       [](const testing::Request&, const std::string& d) {
         // The start is right, but the total of 300000 contradicts the 200000 announced first.
         return Resp::Data(206, "audio/mpeg", d.substr(80000))
             .Header("Content-Range", "bytes 80000-199999/300000");
       },
       "\"v1\"", "streamio: episode changed on the server"},
      {"200 with another ETag",
       [](const testing::Request&, const std::string& d) {
         // The changed tag clears the covered spans, so a reader past byte 0 waits until the new
         // transfer reaches it. The body is the same data, which lets the final comparison hold
         // for both 200 cases.
         return Resp::Data(200, "audio/mpeg", d).Header("ETag", "\"v2\"");
       },
       "\"v1\"", "", false},
      {"200 with the same ETag",
       [](const testing::Request&, const std::string& d) {
         return Resp::Data(200, "audio/mpeg", d).Header("ETag", "\"v1\"");
       },
       "\"v1\"", "", true},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    TestServer srv;
    srv.Enqueue("GET", "/ep",
                Resp::Data(200, "audio/mpeg", data)
                    .Header("ETag", c.firstETag)
                    .Header("Accept-Ranges", "bytes")
                    .DropAfter(80000));
    srv.Handle("GET", "/ep", [&](const testing::Request& r) { return c.resume(r, data); });
    EpisodeOptions o = Opts(dir);
    o.RetryDelay = [](int) { return base::Duration::zero(); };
    auto ep = Open(srv.Url("/ep"), o);
    ASSERT_THAT(ep, IsOk()) << c.name;
    io::ReadResult last;
    std::string got = ReadAllOf(**ep, &last);
    if (c.error.empty()) {
      EXPECT_TRUE(io::IsEOF(last.err)) << c.name << ": " << last.err.Text();
      EXPECT_TRUE(got == data) << c.name;
    } else {
      EXPECT_THAT(last.err, ErrorHasText(c.error)) << c.name;
      // The bytes from before the drop stay readable after the failure is recorded; the error
      // appears at the first missing byte.
      EXPECT_EQ(got.size(), 80000u) << c.name;
    }
    auto reqs = srv.Requests();
    ASSERT_GE(reqs.size(), 2u) << c.name;
    EXPECT_EQ(reqs[1].Get("Range"), "bytes=80000-") << c.name;
    // The tag from the first answer must come back unchanged, quotes included.
    EXPECT_EQ(reqs[1].Get("If-Range"), c.firstETag) << c.name;
  }
}

TEST(Episode, WeakETagsAreNoValidator) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(100000);
  // Both validators are offered, so the resume shows which one was chosen: the weak tag has to
  // lose to the date.
  srv.Enqueue("GET", "/ep",
              Resp::Data(200, "audio/mpeg", data)
                  .Header("ETag", "W/\"weak\"")
                  .Header("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")
                  .Header("Accept-Ranges", "bytes")
                  .DropAfter(30000));
  srv.Handle("GET", "/ep",
             [&](const testing::Request& r) { return Resp::Ranged(r, data, "audio/mpeg"); });
  EpisodeOptions o = Opts(dir);
  o.RetryDelay = [](int) { return base::Duration::zero(); };
  auto ep = Open(srv.Url("/ep"), o);
  ASSERT_THAT(ep, IsOk());
  EXPECT_TRUE(ReadAllOf(**ep) == data);
  EXPECT_EQ(srv.Requests().at(1).Get("If-Range"), "Mon, 01 Jan 2024 00:00:00 GMT");
}

// Retries wait 1, 2, 4, 8, then 15 s while the run of failures stays within
// the budget; progress starts the count again.
TEST(Episode, RetryScheduleAndBudget) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(100000);
  srv.Enqueue(
      "GET", "/ep",
      Resp::Data(200, "audio/mpeg", data).Header("Accept-Ranges", "bytes").DropAfter(10000));
  // Every request after the first fails, so no progress ends the run of failures and the budget
  // has to.
  srv.Handle("GET", "/ep", [](const testing::Request&) { return Resp::Status(503); });
  base::FakeClock clock;
  internal::Tuning t = testutil::Direct();
  // Retry takes its time and its waits from this clock, so two minutes of schedule pass without
  // real waiting.
  t.pollClock = &clock;
  std::vector<base::Duration> waits;
  std::atomic<bool> stop{false};
  std::jthread ticker([&] {
    while (!stop) {
      if (auto next = clock.NextTimer()) {
        // The distance to the next timer is read before the clock moves, since afterwards it would
        // be zero.
        waits.push_back(*next - clock.Monotonic());
        clock.AdvanceToNextTimer();
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
  });
  auto ep = Open(srv.Url("/ep"), Opts(dir), t);
  ASSERT_THAT(ep, IsOk());
  io::ReadResult last;
  ReadAllOf(**ep, &last);
  stop = true;
  // waits has no lock, so the ticker must have ended before the vector is read.
  ticker.join();
  EXPECT_THAT(last.err, ErrorHasText("streamio: HTTP status 503"));
  // The first wait is 1 s because the 10000 bytes received before the drop count as progress. The
  // list ends where another 15 s would exceed the 120 s budget.
  EXPECT_THAT(waits, ::testing::ElementsAre(1s, 2s, 4s, 8s, 15s, 15s, 15s, 15s, 15s, 15s, 15s));
}

TEST(Episode, FinalFailuresStopAtOnce) {
  const std::string data = Data(100000);
  struct Case {
    std::string name;
    Resp first;
    std::string error;
    int64_t maxBytes;
    // A 404 on resume makes two requests, the opening one and the refused one. Too much data is
    // noticed while copying the first response, so that case makes one.
    size_t requests;  // a final failure is not retried
  };
  const std::vector<Case> cases = {
      {"404 on resume",
       Resp::Data(200, "audio/mpeg", data).Header("Accept-Ranges", "bytes").DropAfter(10000),
       "streamio: HTTP status 404", 0, 2},
      {"larger than allowed", Resp::Data(200, "audio/mpeg", "").Chunked().Then(0ms, data),
       "streamio: episode too large", 50000, 1},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    TestServer srv;
    srv.Enqueue("GET", "/ep", c.first);
    srv.Handle("GET", "/ep", [](const testing::Request&) { return Resp::Status(404); });
    EpisodeOptions o = Opts(dir);
    o.MaxBytes = c.maxBytes;
    o.RetryDelay = [](int) { return base::Duration::zero(); };
    auto ep = Open(srv.Url("/ep"), o);
    ASSERT_THAT(ep, IsOk()) << c.name;
    io::ReadResult last;
    ReadAllOf(**ep, &last);
    EXPECT_THAT(last.err, ErrorHasText(c.error)) << c.name;
    // The failure is also kept in the episode, apart from the read that reported it.
    EXPECT_THAT((*ep)->Err(), ErrorHasText(c.error)) << c.name;
    EXPECT_EQ(srv.RequestCount(), c.requests) << c.name;
  }
  // Announced too large: refused at once.
  testing::TempDir dir;
  TestServer srv;
  srv.Enqueue("GET", "/big", Resp::Data(200, "audio/mpeg", data));
  EpisodeOptions o = Opts(dir);
  o.MaxBytes = 1000;
  // Here the length of 100000 is announced, so opening itself fails, before the cache file would
  // be made.
  EXPECT_THAT(Open(srv.Url("/big"), o), ErrorIs(ErrEpisodeTooLarge));
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path())) << "no file is created";
}

// A cache file that cannot be written (the file size limit stands in for a
// full disk) ends the download without retries.
TEST(Episode, CacheWriteFailureStopsTheDownload) {
  testing::TempDir dir;
  TestServer srv;
  const std::string data = Data(200000);
  srv.Handle("GET", "/ep",
             [&](const testing::Request& r) { return Resp::Ranged(r, data, "audio/mpeg"); });
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of this signal ends the process. Ignored, a write over the limit returns an
  // error that Copy can report.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering just the soft limit allows the old value to be restored afterwards.
  small.rlim_cur = 65536;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EpisodeOptions o = Opts(dir);
  o.RetryDelay = [](int) { return base::Duration::zero(); };
  auto ep = Open(srv.Url("/ep"), o);
  ASSERT_THAT(ep, IsOk());
  io::ReadResult last;
  std::string got = ReadAllOf(**ep, &last);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_THAT(last.err,
              ErrorHasText(::testing::HasSubstr("streamio: episode cache file write failed")));
  // Two full copy buffers of 32768 bytes end exactly at the limit, so the bytes below it are
  // covered and readable when the next write fails.
  EXPECT_EQ(got.size(), 65536u);
  EXPECT_EQ(srv.RequestCount(), 1u);
  // Classify puts this local error in the connection class; Retry rules out another attempt by
  // testing for the write error itself.
  EXPECT_EQ(Classify(last.err).first, kConnectionFailed);
}

TEST(Episode, CloseAndContextEndWakeReaders) {
  testing::TempDir dir;
  TestServer srv;
  srv.Handle("GET", "/ep", [](const testing::Request&) {
    return Resp::Status(200)
        .Header("Content-Length", "100000")
        .Then(0ms, std::string(1000, 'x'))
        .Stall();
  });
  auto ep = Open(srv.Url("/ep"), Opts(dir));
  ASSERT_THAT(ep, IsOk());
  std::string path = (*ep)->Path();
  // Only 1000 bytes are sent and ranges are not offered, so a read at 5000 has to wait.
  ASSERT_THAT((*ep)->Seek(5000, io::Whence::kStart), IsOk());
  std::jthread reader([&] {
    std::vector<std::byte> buf(10);
    EXPECT_THAT((*ep)->Read(buf).err, ErrorHasText("streamio: episode source closed"));
  });
  ASSERT_THAT(srv.WaitForRequests(1, 60s), IsOk());
  // It does not matter whether the reader is already waiting: a read that begins after the close
  // gets the same error.
  EXPECT_THAT((*ep)->Close(), IsOk());
  reader.join();
  EXPECT_FALSE(std::filesystem::exists(path));

  // The caller's context ending closes the episode by itself.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto ep2 = OpenEpisodeTuned(ctx, srv.Url("/ep"), Opts(dir), testutil::Direct());
  ASSERT_THAT(ep2, IsOk());
  std::string path2 = (*ep2)->Path();
  cancel();
  std::vector<std::byte> buf(10);
  ASSERT_THAT((*ep2)->Seek(5000, io::Whence::kStart), IsOk());
  // The read may notice the closed flag or the ended context first; both give this error.
  EXPECT_THAT((*ep2)->Read(buf).err, ErrorIs(ErrEpisodeClosed));
  EXPECT_FALSE(std::filesystem::exists(path2));
  srv.Release();
}

TEST(Episode, RefusedDestinationsAndCachePath) {
  testing::TempDir dir;
  TestServer srv;
  srv.Handle("GET", "/ep",
             [](const testing::Request& r) { return Resp::Ranged(r, "abc", "audio/mpeg"); });
  EpisodeOptions o = Opts(dir);
  o.AllowPrivate = false;
  EXPECT_THAT(Open(srv.Url("/ep"), o), ErrorIs(ErrDestinationNotAllowed));
  // The refusal comes before any request reaches the server.
  EXPECT_EQ(srv.RequestCount(), 0u);
  o = Opts(dir);
  o.CachePath = (dir / "kept.part").string();
  {
    // The inner scope destroys the episode, which closes it, before the kept file is examined.
    auto ep = Open(srv.Url("/ep"), o);
    ASSERT_THAT(ep, IsOk());
    EXPECT_EQ(ReadAllOf(**ep), "abc");
  }
  EXPECT_EQ(dir.Read("kept.part"), "abc") << "a given cache path stays";
}

}  // namespace
}  // namespace sonavel::streamio
