// The HLS feed over a scripted server on a fake clock: where it starts,
// how a live list is followed (waits, reloads, gaps, failed reloads), the
// end of a finished list, seeks, and what it refuses.
#include "framework/video/hls_feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "streamio/media/errors.h"
#include "testing/matchers.h"

namespace sonavel::framework::video {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Drives the feed through its public calls and checks what comes out: the letters of the segments
// read, the addresses requested and the time left on the fake clock's next timer. The scripted
// server's getter supplies lists and segments, and ReadSegment turns the bytes back into a letter
// and a break flag. A read that has to wait blocks its thread, so the tests that reload a list
// read on a second thread and wait for its timer to appear before they move the clock. The variant
// table at the end needs neither server nor clock.
const std::string kBase = "https://media.example.org/live/";

// A segment: `packets` transport packets whose second byte names it.
std::string Ts(char name, int packets = 3) {
  std::string s;
  for (int i = 0; i < packets; ++i) {
    std::string p(188, '\0');
    // The sync byte repeated every 188 bytes is what lets a body pass as a transport stream;
    // SegmentFailuresEndTheFeed covers bodies that have none, or only one.
    p[0] = 0x47;
    p[1] = name;
    s += p;
  }
  return s;
}

// A media list of segments named by their sequence numbers' letters
// ('a' + seq), each 2 s long.
std::string List(int64_t first, int count, bool end, int target = 2) {
  // The target is separate from the 2 s segment length so that a test can tell which of the two a
  // wait comes from. List(2, 6, false) names seg2 to seg7 and, having no end tag, is live.
  std::string d = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(target) +
                  "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int64_t s = first; s < first + count; ++s) {
    d += "#EXTINF:2.0,\nseg" + std::to_string(s) + ".ts\n";
  }
  if (end) d += "#EXT-X-ENDLIST\n";
  return d;
}

// The scripted server: one answer (or error) per address, changeable
// between requests; every request logged.
class Server {
 public:
  void Set(const std::string& path, std::string body) {
    // The lock is needed because a reader thread may be inside the getter while the test changes
    // an answer.
    std::scoped_lock lock(mu_);
    answers_[kBase + path] = std::move(body);
  }
  void Fail(const std::string& path) {
    std::scoped_lock lock(mu_);
    // An address without an answer is what the getter reports as 404, so erasing is enough to make
    // it fail.
    answers_.erase(kBase + path);
  }
  void Segments(int64_t from, int64_t to) {
    // `to` is exclusive: Segments(0, 3) serves seg0 to seg2, marked a, b and c. Set takes the lock
    // itself, so it must not be held here.
    for (int64_t s = from; s < to; ++s) Set("seg" + std::to_string(s) + ".ts", Ts(char('a' + s)));
  }
  std::vector<std::string> Log() {
    std::scoped_lock lock(mu_);
    return log_;
  }
  HlsGet Getter() {
    // The getter keeps a pointer to this server, which therefore has to outlive the feed that uses
    // it.
    return [this](const base::Context&, const std::string& address) -> base::Result<HlsBody> {
      std::scoped_lock lock(mu_);
      // Logged before the lookup, so failed requests count too. The min keeps substr from throwing
      // on an address shorter than the base.
      log_.push_back(address.substr(std::min(address.size(), kBase.size())));
      auto it = answers_.find(address);
      if (it == answers_.end()) return base::Errorf("video: the address answered 404 Not Found");
      // The body is copied at the request, so a later Set does not alter one being read. The
      // cursor is shared because the reading lambda is const and its copies must advance together.
      auto body = std::make_shared<std::string>(it->second);
      auto at = std::make_shared<size_t>(0);
      return HlsBody{.address = address,
                     .read = [body, at](std::span<char> out) -> base::Result<size_t> {
                       // At the end n is 0, which tells the reader the body is finished. A
                       // 564-byte segment read 200 bytes at a time gives 200, 200, 164, then 0.
                       size_t n = std::min(out.size(), body->size() - *at);
                       std::copy_n(body->data() + *at, n, out.data());
                       *at += n;
                       return n;
                     }};
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> log_;
};

// Reads one whole segment's worth (3 packets) and names it by its mark.
struct Got {
  char name = 0;
  bool discont = false;
};

base::Result<Got> ReadSegment(HlsFeed& f, const base::Context& ctx) {
  std::string seg;
  Got got;
  // Relies on a read not running on into the next segment: bytes past 564 would be dropped along
  // with this one, and the next call would start out of step.
  while (seg.size() < 3 * 188) {
    char buf[200];
    bool discont = false;
    SONAVEL_ASSIGN_OR_RETURN(size_t n, f.Read(ctx, std::span(buf, sizeof buf), &discont));
    // The end becomes an error, even partway through a segment, so a test expecting another
    // segment fails instead of looping.
    if (n == 0) return base::Errorf("end");
    // Only the flag of a segment's first read is kept, since a break belongs to its start.
    if (seg.empty()) got.discont = discont;
    seg.append(buf, n);
  }
  got.name = seg[1];
  return got;
}

class HlsFeedTest : public ::testing::Test {
 protected:
  std::unique_ptr<HlsFeed> Open(const std::string& doc, const std::string& path = "index.m3u8") {
    // The first list is handed over directly and not requested, which is why the logs start with a
    // segment. The address still matters: relative names resolve against it and reloads ask for
    // it.
    auto f = HlsFeed::Open(ctx_, server_.Getter(), clock_, doc, kBase + path);
    EXPECT_THAT(f, IsOk());
    // A null result lets each test stop at its own ASSERT_NE, as ASSERT macros cannot be used in a
    // function that returns a value.
    return f ? std::move(*f) : nullptr;
  }

  Server server_;
  base::FakeClock clock_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(HlsFeedTest, FinishedListPlaysEverySegmentOnceFromTheFirst) {
  server_.Segments(0, 3);
  auto f = Open(List(0, 3, true));
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->Live());
  EXPECT_EQ(f->Length(), 6s);
  std::string names;
  for (int i = 0; i < 3; ++i) {
    auto got = ReadSegment(*f, ctx_);
    ASSERT_THAT(got, IsOk());
    names += got->name;
  }
  EXPECT_EQ(names, "abc");
  char buf[16];
  bool discont = true;
  // Zero bytes without an error is how the feed reports its end.
  EXPECT_THAT(f->Read(ctx_, std::span(buf, sizeof buf), &discont), ::testing::Optional(0u));
  EXPECT_THAT(server_.Log(), ElementsAre("seg0.ts", "seg1.ts", "seg2.ts"));
  EXPECT_EQ(clock_.PendingTimers(), 0u) << "a finished list is never reloaded";
}

TEST_F(HlsFeedTest, LiveListStartsThreeFromTheEndAndReloadsAfterATarget) {
  server_.Segments(0, 8);
  auto f = Open(List(0, 6, false));
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(f->Live());
  // A live list has no length; -1 stands for that, as it does in the player.
  EXPECT_EQ(f->Length(), -1ns);
  std::string names;
  for (int i = 0; i < 3; ++i) names += ReadSegment(*f, ctx_)->name;
  EXPECT_EQ(names, "def") << "the fourth of six first";

  // The next read waits one target duration, then reloads the list.
  server_.Set("index.m3u8", List(2, 6, false));
  std::optional<base::Result<Got>> next;
  std::thread reader([&] { next = ReadSegment(*f, ctx_); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  // NextTimer is a point on the monotonic clock, so the difference is the wait still to go.
  EXPECT_EQ(*clock_.NextTimer() - clock_.Monotonic(), 2s);
  clock_.Advance(2s);
  reader.join();
  ASSERT_THAT(*next, IsOk());
  EXPECT_EQ((*next)->name, 'g');
  // The window moved from 0 to 2, but seg6, the next one due, is still in it, so nothing was
  // missed.
  EXPECT_FALSE((*next)->discont);
  EXPECT_THAT(server_.Log(), ElementsAre("seg3.ts", "seg4.ts", "seg5.ts", "index.m3u8", "seg6.ts"));
}

TEST_F(HlsFeedTest, ShortLiveListStartsAtItsFirst) {
  server_.Segments(5, 8);
  auto f = Open(List(5, 3, false));
  ASSERT_NE(f, nullptr);
  // Three from the end of a three-segment list is its first, seg5, hence 'f'.
  EXPECT_EQ(ReadSegment(*f, ctx_)->name, 'f');
}

TEST_F(HlsFeedTest, ReloadWithNothingNewWaitsHalfATarget) {
  server_.Segments(0, 3);
  auto f = Open(List(0, 3, false, 5));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(ReadSegment(*f, ctx_), IsOk());
  server_.Set("index.m3u8", List(0, 3, false, 5));  // nothing new
  std::optional<base::Result<Got>> next;
  std::thread reader([&] { next = ReadSegment(*f, ctx_); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_EQ(*clock_.NextTimer() - clock_.Monotonic(), 5s) << "a pass that fetched waits a target";
  clock_.Advance(5s);
  // The first timer has fired, so this one is set after the reload that brought nothing.
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  EXPECT_EQ(*clock_.NextTimer() - clock_.Monotonic(), 2500ms) << "a pass with nothing waits half";
  // The reader is asleep on its timer, so the segment and the list naming it are both in place
  // before the next reload.
  server_.Segments(3, 4);
  server_.Set("index.m3u8", List(1, 3, false, 5));
  clock_.Advance(2500ms);
  reader.join();
  ASSERT_THAT(*next, IsOk());
  EXPECT_EQ((*next)->name, 'd');
}

TEST_F(HlsFeedTest, WindowThatMovedPastUnfetchedSegmentsGoesOnAtItsFirstWithABreak) {
  server_.Segments(0, 20);
  auto f = Open(List(0, 3, false));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(ReadSegment(*f, ctx_), IsOk());
  // seg3 is due but the list now starts at seg10, so 3 to 9 are lost and reading resumes at 'k',
  // the letter for 10.
  server_.Set("index.m3u8", List(10, 3, false));
  std::optional<base::Result<Got>> next;
  std::thread reader([&] { next = ReadSegment(*f, ctx_); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  clock_.Advance(2s);
  reader.join();
  ASSERT_THAT(*next, IsOk());
  EXPECT_EQ((*next)->name, 'k');
  EXPECT_TRUE((*next)->discont);
  EXPECT_FALSE(ReadSegment(*f, ctx_)->discont) << "only the first after the gap";
}

TEST_F(HlsFeedTest, MarkedDiscontinuityBreaksOnlyItsSegment) {
  server_.Segments(0, 3);
  auto f = Open(
      "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nseg0.ts\n#EXT-X-DISCONTINUITY\n"
      "#EXTINF:2,\nseg1.ts\n#EXTINF:2,\nseg2.ts\n#EXT-X-ENDLIST\n");
  ASSERT_NE(f, nullptr);
  std::vector<bool> breaks;
  for (int i = 0; i < 3; ++i) breaks.push_back(ReadSegment(*f, ctx_)->discont);
  EXPECT_THAT(breaks, ElementsAre(false, true, false));
}

TEST_F(HlsFeedTest, TwoFailedReloadsAreSurvivedTheThirdEndsTheFeed) {
  server_.Segments(0, 3);
  auto f = Open(List(0, 3, false));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(ReadSegment(*f, ctx_), IsOk());
  server_.Fail("index.m3u8");
  std::optional<base::Result<Got>> next;
  std::thread reader([&] { next = ReadSegment(*f, ctx_); });
  // One target after the pass that fetched, then half a target after each failed reload. The third
  // failure is returned to the reader with the server's own text.
  for (auto wait : {2000ms, 1000ms, 1000ms}) {
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    EXPECT_EQ(*clock_.NextTimer() - clock_.Monotonic(), wait);
    clock_.Advance(wait);
  }
  reader.join();
  EXPECT_THAT(*next, ErrorHasText(::testing::HasSubstr("404")));
  std::vector<std::string> log = server_.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "index.m3u8"), 3);
}

TEST_F(HlsFeedTest, ASuccessfulReloadResetsTheFailures) {
  server_.Segments(0, 4);
  auto f = Open(List(0, 3, false));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(ReadSegment(*f, ctx_), IsOk());
  std::optional<base::Result<Got>> next;
  std::thread reader([&] { next = ReadSegment(*f, ctx_); });
  // Each step: the reader is asleep (its last reload done), the server
  // changes, the clock moves on to the next reload.
  auto step = [&](std::function<void()> change) {
    ASSERT_TRUE(clock_.BlockUntilTimers(1));
    change();
    clock_.AdvanceToNextTimer();
  };
  step([&] { server_.Fail("index.m3u8"); });                   // first failure
  step([] {});                                                 // second
  // Without a reset here, the next failure would be the third and the feed would end before seg3
  // appears. Four reloads fail in all, but no more than two in a row.
  step([&] { server_.Set("index.m3u8", List(0, 3, false)); });  // back, nothing new
  step([&] { server_.Fail("index.m3u8"); });                   // first failure again
  step([] {});                                                 // second: still going
  step([&] { server_.Set("index.m3u8", List(1, 3, false)); });
  reader.join();
  ASSERT_THAT(*next, IsOk());
  EXPECT_EQ((*next)->name, 'd');
}

TEST_F(HlsFeedTest, SegmentFailuresEndTheFeed) {
  // The last body begins with a valid sync byte, so checking only the first byte would let it
  // through.
  struct Case {
    const char* name;
    std::string body;  // empty: 404
    std::string error;
  } cases[] = {
      {"missing", "", "404"},
      {"not a transport stream", std::string(2000, 'x'), std::string(ErrHlsSegment.Text())},
      {"one stray sync byte", "\x47" + std::string(1999, 'x'), std::string(ErrHlsSegment.Text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.Segments(0, 1);
    if (!c.body.empty()) server.Set("seg1.ts", c.body);
    auto f = HlsFeed::Open(ctx_, server.Getter(), clock_, List(0, 3, true), kBase + "index.m3u8");
    ASSERT_THAT(f, IsOk());
    // seg0 is good in every case, so the error must come from seg1 and not from opening the list.
    ASSERT_THAT(ReadSegment(**f, ctx_), IsOk());
    EXPECT_THAT(ReadSegment(**f, ctx_), ErrorHasText(::testing::HasSubstr(c.error)));
  }
}

TEST_F(HlsFeedTest, LeadingId3TagIsPassedOver) {
  server_.Segments(0, 1);
  // ID3v2.4, synchsafe size 20, then the tag's 20 bytes.
  std::string tag = std::string("ID3\x04\x00\x00\x00\x00\x00\x14", 10) + std::string(20, '\0');
  // The tag takes 30 bytes, a 10-byte header plus the 20 its size counts. Were it handed on, the
  // mark read would be the 'D' of "ID3".
  server_.Set("seg0.ts", tag + Ts('a'));
  auto f = Open(List(0, 1, true));
  ASSERT_NE(f, nullptr);
  auto got = ReadSegment(*f, ctx_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->name, 'a');
}

TEST_F(HlsFeedTest, SeekStartsTheSegmentThatHoldsThePosition) {
  server_.Segments(0, 5);
  auto f = Open(List(0, 5, true));
  ASSERT_NE(f, nullptr);
  ASSERT_THAT(ReadSegment(*f, ctx_), IsOk());
  // 5.5 s lies in the third segment, which covers 4 s to 6 s. The return value is that segment's
  // start, which the player adds to the pipeline's count to get its position.
  EXPECT_EQ(f->Seek(5500ms), 4s);
  auto got = ReadSegment(*f, ctx_);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->name, 'c');
  EXPECT_TRUE(got->discont);
  EXPECT_EQ(f->Seek(60s), 8s) << "past the end: the last segment";
  EXPECT_EQ(ReadSegment(*f, ctx_)->name, 'e');
  EXPECT_EQ(f->Seek(0s), 0s);
  EXPECT_EQ(ReadSegment(*f, ctx_)->name, 'a');
}

TEST_F(HlsFeedTest, LiveListDoesNotSeek) {
  server_.Segments(0, 6);
  auto f = Open(List(0, 6, false));
  ASSERT_NE(f, nullptr);
  // The refused seek also leaves the starting point alone: the next read is still 'd', three from
  // the end.
  EXPECT_EQ(f->Seek(2s), 0s);
  EXPECT_EQ(ReadSegment(*f, ctx_)->name, 'd');
}

TEST_F(HlsFeedTest, MasterPlaylistPlaysItsVideoVariant) {
  server_.Set("audio.m3u8", List(0, 1, true));
  server_.Set("hi/video.m3u8", List(0, 1, true));
  // Only hi/seg0.ts is served, so resolving the segment against the master's address would end in
  // a 404.
  server_.Set("hi/seg0.ts", Ts('v'));
  auto f = Open(
      "#EXTM3U\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\naudio.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.64001f,mp4a.40.2\"\nhi/video.m3u8\n");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(ReadSegment(*f, ctx_)->name, 'v') << "relative to the media list's address";
}

TEST_F(HlsFeedTest, RefusedLists) {
  // A master list itself, so following the outer one leads to a second level.
  server_.Set("inner.m3u8", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nx.m3u8\n");
  struct Case {
    const char* name;
    std::string doc;
    const base::ErrorId* error;
  } cases[] = {
      {"fragmented MP4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MAP:URI=\"i.mp4\"\n",
       &streamio::media::ErrUnsupportedFormat},
      {"encrypted", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"k\"\n",
       &streamio::media::ErrUnsupportedFormat},
      {"master inside a master", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5\ninner.m3u8\n",
       &streamio::media::ErrInvalidPlaylist},
      {"no variant it can show", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=5,CODECS=\"ac-3\"\nx.m3u8\n",
       &ErrHlsVariant},
      {"not a list", "<html>", &streamio::media::ErrInvalidPlaylist},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls HlsFeed::Open directly because the fixture's Open expects success.
    EXPECT_THAT(HlsFeed::Open(ctx_, server_.Getter(), clock_, c.doc, kBase + "index.m3u8"),
                ErrorIs(*c.error));
  }
}

TEST(ChooseVideoVariantTest, Table) {
  using V = streamio::hls::Variant;
  // Bandwidth decides only within a kind: declared video comes before undeclared, and undeclared
  // before audio alone, so "hi" at 2000000 beats "u" at 9000000. One unknown codec rules out its
  // whole variant.
  struct Case {
    const char* name;
    std::vector<V> variants;
    std::optional<std::string> want;
  } cases[] = {
      {"video before audio alone",
       {{"a", 64000, {"mp4a.40.2"}}, {"v", 800000, {"avc1.4d401e", "mp4a.40.2"}}},
       "v"},
      {"highest bandwidth among video",
       {{"lo", 500000, {"avc1.4d401e"}}, {"hi", 2000000, {"avc1.64001f"}}, {"u", 9000000, {}}},
       "hi"},
      {"undeclared before audio alone", {{"a", 64000, {"mp4a.40.2"}}, {"u", 1, {}}}, "u"},
      {"unknown codec passed over",
       {{"x", 9000000, {"avc1.64001f", "ec-3"}}, {"a", 1, {"mp3"}}},
       "a"},
      {"tie goes to the earlier", {{"first", 5, {}}, {"second", 5, {}}}, "first"},
      {"nothing", {{"x", 5, {"opus"}}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<V> got = ChooseVideoVariant(c.variants);
    // Stops here on a mismatch, so the comparison below never dereferences an empty `want`.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->URL, *c.want);
    }
  }
}

TEST_F(HlsFeedTest, ClosingTheContextEndsAWait) {
  server_.Segments(0, 3);
  auto f = Open(List(0, 3, false));
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 3; ++i) ASSERT_THAT(ReadSegment(*f, ctx_), IsOk());
  // The feed was opened under the parent context, so this cancels only the read that was given the
  // child.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::optional<base::Result<Got>> next;
  std::thread reader([&, c = ctx] { next = ReadSegment(*f, c); });
  ASSERT_TRUE(clock_.BlockUntilTimers(1));
  // The clock is never advanced, so the cancel alone can wake the reader.
  cancel();
  reader.join();
  EXPECT_THAT(*next, ErrorIs(base::ErrCanceled));
}

}  // namespace
}  // namespace sonavel::framework::video
