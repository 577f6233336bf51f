/*
 * Plays whole HLS streams from a local test server and compares the bytes that come out with the
 * segments that went in. Live serves a scripted list of playlist replies and makes segment bodies
 * from their numbers, while Ticker moves a fake clock past each poll wait, so reloads need not
 * wait in real time. A test usually fills Live's versions, starts a Ticker, opens the stream
 * through testutil::OpenWith and drains it. The versions must be in place before the opening,
 * because the server's handlers read them without a lock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "streamio/stream.h"
#include "streamio/stream_test_util.h"
#include "streamio/ts/ts_test_util.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"

namespace sonavel::streamio {
namespace {

using ::sonavel::testing::ErrorHasText;
using ::sonavel::testing::ErrorIs;
using ::sonavel::testing::IsOk;
using testutil::Adts;
using testutil::Drain;
using TestServer = ::sonavel::testing::TestServer;
using Resp = ::sonavel::testing::Response;
using namespace std::chrono_literals;

// Moves the HLS session's poll clock to each wait as soon as it is armed,
// remembering how long each wait was and how many requests had arrived.
class Ticker {
 public:
  // Runs until thread_ is destroyed, whose destructor asks for the stop and joins; the clock and
  // the server are held by reference, so both must outlive the Ticker.
  Ticker(base::FakeClock& clock, TestServer& srv)
      : thread_([this, &clock, &srv](std::stop_token stop) {
          while (!stop.stop_requested()) {
            auto next = clock.NextTimer();
            if (!next) {
              std::this_thread::sleep_for(1ms);
              continue;
            }
            {
              // Recorded before the clock moves, since moving it lets the session reload and could
              // add that request to the count.
              std::scoped_lock lock(mu_);
              waits_.push_back(*next - clock.Monotonic());
              requestsAtWait_.push_back(srv.RequestCount());
            }
            clock.AdvanceToNextTimer();
          }
        }) {}
  std::vector<base::Duration> Waits() {
    std::scoped_lock lock(mu_);
    return waits_;
  }
  std::vector<size_t> RequestsAtWait() {
    std::scoped_lock lock(mu_);
    return requestsAtWait_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Duration> waits_;
  std::vector<size_t> requestsAtWait_;
  // Declared last: it starts after the mutex and vectors exist and is joined before they go.
  std::jthread thread_;
};

// A media playlist over the segments [first, first + n), numbered from `first`.
std::string Media(int td, int first, int n, bool end = false, std::string_view ext = ".aac") {
  // Media(5, 10, 2, true) lists seg10.aac and seg11.aac, each 5 s long, from sequence number 10,
  // and ends the list.
  std::string s = "#EXTM3U\n#EXT-X-TARGETDURATION:" + std::to_string(td) +
                  "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (int i = first; i < first + n; ++i) {
    s += "#EXTINF:" + std::to_string(td) + ",\nseg" + std::to_string(i) + std::string(ext) + "\n";
  }
  if (end) s += "#EXT-X-ENDLIST\n";
  return s;
}

// Packed-audio segment i: two ADTS frames filled with a letter of its own.
std::string Seg(int i) {
  // Segment 0 is made of A and segment 11 of L, so drained bytes show which segments came and in
  // what order; letters come round again after 26.
  char c = static_cast<char>('A' + i % 26);
  return Adts(200, c) + Adts(150, c);
}

// Serves playlist versions in order (the last one repeats) and segments.
struct Live {
  TestServer srv;
  std::vector<Resp> versions;
  std::atomic<size_t> served{0};
  std::function<std::string(int)> segment = Seg;

  Live() {
    srv.Handle("GET", "/live.m3u8", [this](const testing::Request&) {
      size_t i = served++;
      // With two versions, requests 0 and 1 get their own and request 2 gets version 1 again.
      return versions.at(std::min(i, versions.size() - 1));
    });
    srv.HandlePrefix("GET", "/seg", [this](const testing::Request& r) {
      // "/seg3.aac" loses its first four characters and std::stoi stops at the dot, which leaves
      // 3.
      int n = std::stoi(r.path.substr(4));
      return Resp::Data(200, "audio/aac", segment(n));
    });
  }
  static Resp M(std::string doc) {
    return Resp::Data(200, "application/vnd.apple.mpegurl", std::move(doc));
  }
  std::vector<std::string> SegmentPaths() {
    std::vector<std::string> out;
    for (const auto& r : srv.Requests()) {
      if (r.path.starts_with("/seg")) out.push_back(r.path);
    }
    return out;
  }
};

Options AAC() {
  Options o;
  // AAC has to be asked for: OpeningRefusals shows the default options refusing it.
  o.Formats = {Format::kAAC, Format::kMP3};
  return o;
}

internal::Tuning Polled(base::FakeClock& clock) {
  internal::Tuning t = testutil::Direct();
  // Session::Run sleeps between reloads on this clock, so a test decides when each wait is over.
  t.pollClock = &clock;
  return t;
}

TEST(HLS, LiveStartsThreeFromTheEndAndWaitsATargetDuration) {
  base::FakeClock clock;
  Live live;
  // The second version adds just the end mark: after the reload `next` is 6, segments 3 to 5 are
  // passed over and the stream ends.
  live.versions = {Live::M(Media(6, 0, 6)), Live::M(Media(6, 0, 6, true))};
  Ticker ticker(clock, live.srv);
  auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), AAC(), Polled(clock));
  ASSERT_THAT(s, IsOk());
  EXPECT_TRUE((*s)->HLS);
  EXPECT_EQ((*s)->Format, Format::kAAC);
  auto [got, err] = Drain(**s);
  EXPECT_TRUE(base::io::IsEOF(err)) << err.Text();
  EXPECT_EQ(got, Seg(3) + Seg(4) + Seg(5));
  EXPECT_THAT(live.SegmentPaths(), ::testing::ElementsAre("/seg3.aac", "/seg4.aac", "/seg5.aac"));
  ASSERT_FALSE(ticker.Waits().empty());
  EXPECT_EQ(ticker.Waits()[0], 6s);
  EXPECT_EQ(ticker.RequestsAtWait()[0], 4u)
      << "the playlist and three segments before the first wait";
}

TEST(HLS, ShortAndEndedPlaylistsStartAtTheFirst) {
  for (bool ended : {false, true}) {
    base::FakeClock clock;
    Live live;
    // The list that is already ended does not need the second version; the live one gets to it
    // after one wait.
    live.versions = {Live::M(Media(2, 0, 3, ended)), Live::M(Media(2, 0, 3, true))};
    Ticker ticker(clock, live.srv);
    auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), AAC(), Polled(clock));
    ASSERT_THAT(s, IsOk());
    auto [got, err] = Drain(**s);
    EXPECT_TRUE(base::io::IsEOF(err));
    EXPECT_EQ(got, Seg(0) + Seg(1) + Seg(2)) << "ended " << ended;
  }
}

TEST(HLS, NoNewSegmentWaitsHalfAndAGapJumpsAhead) {
  base::FakeClock clock;
  Live live;
  // After the first list `next` is 3. The second brings nothing new, hence 2.5 s of a 5 s target;
  // the third begins at 10, so the session jumps there and segments 3 to 9 are left out.
  live.versions = {Live::M(Media(5, 0, 3)), Live::M(Media(5, 0, 3)),
                   Live::M(Media(5, 10, 2, true))};
  Ticker ticker(clock, live.srv);
  auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), AAC(), Polled(clock));
  ASSERT_THAT(s, IsOk());
  auto [got, err] = Drain(**s);
  EXPECT_TRUE(base::io::IsEOF(err));
  EXPECT_EQ(got, Seg(0) + Seg(1) + Seg(2) + Seg(10) + Seg(11));
  EXPECT_THAT(ticker.Waits(), ::testing::ElementsAre(5s, 2500ms));
}

TEST(HLS, ThreeReloadFailuresInARowEndTheStream) {
  base::FakeClock clock;
  Live live;
  // The good reply after 500 and 503 sets the count back to 0, so it takes three more failures to
  // end the stream, and the last of them, 404, is the one reported.
  live.versions = {Live::M(Media(4, 0, 1)), Resp::Status(500), Resp::Status(503),
                   Live::M(Media(4, 0, 2)), Resp::Status(500), Resp::Status(502),
                   Resp::Status(404)};
  Ticker ticker(clock, live.srv);
  auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), AAC(), Polled(clock));
  ASSERT_THAT(s, IsOk());
  auto [got, err] = Drain(**s);
  EXPECT_EQ(got, Seg(0) + Seg(1)) << "the queued audio comes before the error";
  EXPECT_THAT(err, ErrorHasText("streamio: HTTP status 404"));
  // 4 s follows a round that fetched a segment, 2 s one that did not.
  EXPECT_THAT(ticker.Waits(), ::testing::ElementsAre(4s, 2s, 2s, 4s, 2s, 2s));
}

TEST(HLS, LeadingID3Titles) {
  // Each text starts with an encoding byte of 0, and without the explicit lengths std::string
  // would stop there.
  base::FakeClock clock;
  // The literal is split because A is a hex digit and would be read as part of the \x00 escape.
  Live live;
  std::string tag = ts::testutil::Id3Tag(3, {{"TIT2", std::string("\x00Title", 6)},
                                             {"TPE1", std::string("\x00"
                                                                  "Artist",
                                                                  7)}});
  // The 10-byte header and the (1 << 20) + 1 bytes after it make 1,048,587, over the 1,048,576
  // that kMaxLeadingTag allows.
  std::string big =
      std::string("ID3\x04\x00\x00\x00\x40\x00\x01", 10) + std::string((1 << 20) + 1, '\0');
  // Segments 0 and 1 carry the same title, which must be reported once; segment 2 carries the huge
  // tag.
  live.segment = [&](int i) { return (i == 2 ? big : tag) + Seg(i); };
  live.versions = {Live::M(Media(2, 0, 3, true))};
  testutil::Events events;
  std::vector<Metadata> metas;
  Options o = AAC();
  o.Generation = 5;
  o.OnEvent = events.Hook();
  o.OnMeta = [&](const Metadata& m) { metas.push_back(m); };
  Ticker ticker(clock, live.srv);
  auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), o, Polled(clock));
  ASSERT_THAT(s, IsOk());
  auto [got, err] = Drain(**s);
  EXPECT_EQ(got, Seg(0) + Seg(1) + Seg(2)) << "tags never reach the audio; a huge one is skipped";
  ASSERT_EQ(metas.size(), 1u);
  EXPECT_EQ(metas[0], (Metadata{"Artist - Title", "", "utf-8", 2, 5}));
  EXPECT_EQ(events.Of("metadata").size(), 1u);
}

TEST(HLS, OpeningRefusals) {
  struct Case {
    std::string name;
    std::function<void(Live&)> script;
    Options options;
    std::string text;
  };
  ts::testutil::Writer w;
  // A program map with one stream of type 0x0F on PID 0x101, the type Session::Segment turns into
  // AAC; the three frames are then sent on that PID.
  std::string tsSeg = w.PSI(0, ts::testutil::PAT({{1, 0x1000}})) +
                      w.PSI(0x1000, ts::testutil::PMT({{0x0F, 0x101}}));
  tsSeg += w.PES(0x101, Adts(300) + Adts(300) + Adts(300));
  const std::vector<Case> cases = {
      {"packed AAC when only MP3 is accepted",
       [](Live& l) { l.versions = {Live::M(Media(2, 0, 2, true))}; }, Options{},
       "streamio: unsupported stream format: HLS segments are aac"},
      {"a master inside a master",
       [](Live& l) {
         // The variant points back at /live.m3u8, so the playlist fetched for it is this master
         // again.
         l.versions = {
             Live::M("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"mp4a.40.2\"\n/live.m3u8\n")};
       },
       AAC(), "streamio: invalid playlist: master playlist inside a master playlist"},
      {"no variant to decode",
       [](Live& l) {
         l.versions = {
             Live::M("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1,CODECS=\"ac-3\"\n/a.m3u8\n")};
       },
       AAC(), "streamio: unsupported stream format: no HLS variant with a supported codec"},
      {"encrypted",
       [](Live& l) {
         l.versions = {
             Live::M("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128\nseg0.aac\n")};
       },
       AAC(), "streamio: unsupported stream format: encrypted HLS (AES-128)"},
      {"empty",
       [](Live& l) {
         // With an end mark and no segments the session finishes with ErrEOF at once, and OpenHLS
         // turns that into this refusal.
         l.versions = {Live::M("#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-ENDLIST\n")};
       },
       AAC(), "streamio: unsupported stream format: empty HLS stream"},
      {"raw ADTS after MPEG-TS",
       [&](Live& l) {
         // Segment 0 makes the demuxer and lets the stream open as AAC; segment 1 then has no
         // grid.
         l.segment = [&](int i) { return i == 0 ? tsSeg : Seg(i); };
         l.versions = {Live::M(Media(2, 0, 2, true))};
       },
       AAC(), "streamio: unsupported stream format: HLS segment without an MPEG-TS packet grid"},
  };
  for (const Case& c : cases) {
    base::FakeClock clock;
    Live live;
    c.script(live);
    Ticker ticker(clock, live.srv);
    auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), c.options, Polled(clock));
    if (s) {
      // A failure after the first packet shows in the stream.
      auto [got, err] = Drain(**s);
      EXPECT_THAT(err, ErrorHasText(c.text)) << c.name;
    } else {
      EXPECT_THAT(s, ErrorHasText(c.text)) << c.name;
    }
  }
}

TEST(HLS, VariantChoiceAndBitrate) {
  base::FakeClock clock;
  Live live;
  // The first variant has the higher bandwidth but lists a video codec; it must not be picked, nor
  // its playlist fetched.
  live.srv.Handle("GET", "/master.m3u8", [](const testing::Request&) {
    return Live::M(
        "#EXTM3U\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=800000,CODECS=\"avc1.42e01e,mp4a.40.2\"\nvideo.m3u8\n"
        "#EXT-X-STREAM-INF:BANDWIDTH=64000,CODECS=\"mp4a.40.2\"\nlive.m3u8\n");
  });
  live.versions = {Live::M(Media(2, 0, 2, true))};
  Ticker ticker(clock, live.srv);
  auto s = testutil::OpenWith(live.srv.Url("/master.m3u8"), AAC(), Polled(clock));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ((*s)->Bitrate(), 64);
  EXPECT_EQ((*s)->URL, live.srv.Url("/master.m3u8"));
  for (const auto& r : live.srv.Requests()) EXPECT_NE(r.path, "/video.m3u8");
}

// A variant's BANDWIDTH is in bit/s; the stream's rate is in kbit/s,
// halves rounded up (the add form's check shows 127,500 bit/s as 128 kbps).
TEST(HLS, BandwidthRoundsToKilobitsHalvesUp) {
  // 127,500 is 127.5 kbit/s and goes up; 127,499 is one bit short of the half and goes down.
  for (auto [bandwidth, kbps] : {std::pair{127500, 128}, std::pair{127499, 127}}) {
    base::FakeClock clock;
    Live live;
    const std::string master = "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(bandwidth) +
                               ",CODECS=\"mp4a.40.2\"\nlive.m3u8\n";
    live.srv.Handle("GET", "/master.m3u8",
                    [master](const testing::Request&) { return Live::M(master); });
    live.versions = {Live::M(Media(2, 0, 2, true))};
    Ticker ticker(clock, live.srv);
    auto s = testutil::OpenWith(live.srv.Url("/master.m3u8"), AAC(), Polled(clock));
    ASSERT_THAT(s, IsOk()) << bandwidth;
    EXPECT_EQ((*s)->Bitrate(), kbps) << bandwidth;
  }
}

TEST(HLS, CloseStopsTheSession) {
  base::FakeClock clock;
  Live live;
  live.versions = {Live::M(Media(2, 0, 3))};
  // No Ticker here: the clock stands still, so once the three segments are fetched the session
  // stays in its first wait of 2 s.
  auto s = testutil::OpenWith(live.srv.Url("/live.m3u8"), AAC(), Polled(clock));
  ASSERT_THAT(s, IsOk());
  EXPECT_EQ(testutil::ReadN(**s, Seg(0).size()), Seg(0));
  EXPECT_THAT((*s)->Close(), IsOk());
  std::vector<std::byte> buf(64);
  // Segments 1 and 2 may still be queued, but a closed stream gives none of their bytes.
  EXPECT_THAT((*s)->Read(buf).err, ErrorIs(ErrClosed));
  s->reset();  // waits for the session task
  size_t after = live.srv.RequestCount();
  // Five target durations go by, so a session still polling would have its wait run out and
  // reload.
  clock.Advance(10s);
  EXPECT_EQ(live.srv.RequestCount(), after);
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

// HLS made by ffmpeg (MPEG-TS segments with AAC, and with MP3), served as a
// sliding live window that moves by one segment per reload: the stream's
// bytes are the audio frames ffmpeg itself extracts from the whole.
TEST(HLS, FfmpegLiveWindow) {
  SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
  struct Case {
    std::string codec;
    std::vector<std::string> extract;
    Format format;
  };
  const Case cases[] = {
      {"aac", {"-f", "adts"}, Format::kAAC},
      {"libmp3lame", {"-f", "mp3", "-id3v2_version", "0", "-write_xing", "0"}, Format::kMP3},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    // A list size of 0 makes ffmpeg keep all segments in the index, so that the window below can
    // slide over the whole.
    SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ProgramResult made,
                                 testing::RunProgram({.argv = {"ffmpeg",
                                                               "-hide_banner",
                                                               "-loglevel",
                                                               "error",
                                                               "-f",
                                                               "lavfi",
                                                               "-i",
                                                               "sine=frequency=440:duration=8",
                                                               "-c:a",
                                                               c.codec,
                                                               "-b:a",
                                                               "96k",
                                                               "-f",
                                                               "hls",
                                                               "-hls_time",
                                                               "1",
                                                               "-hls_list_size",
                                                               "0",
                                                               "-hls_segment_type",
                                                               "mpegts",
                                                               "-hls_segment_filename",
                                                               (dir / "seg%d.ts").string(),
                                                               (dir / "index.m3u8").string()}}));
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Copied, not encoded again, so the expected bytes are the very frames in the segments.
    std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",
                                     "error",  "-i",           (dir / "index.m3u8").string(),
                                     "-c",     "copy"};
    argv.insert(argv.end(), c.extract.begin(), c.extract.end());
    argv.push_back((dir / "whole.out").string());
    SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ProgramResult copied,
                                 testing::RunProgram({.argv = argv}));
    ASSERT_EQ(copied.exitCode, 0) << copied.err;
    std::vector<std::string> segs;
    std::istringstream index(dir.Read("index.m3u8"));
    for (std::string line; std::getline(index, line);) {
      if (!line.empty() && line[0] != '#') segs.push_back(line);
    }
    // Six segments or more let the window of three slide at least three times.
    ASSERT_GE(segs.size(), 6u);

    TestServer srv;
    std::atomic<int> reloads{0};
    srv.Handle("GET", "/live.m3u8", [&](const testing::Request&) {
      // With 8 segments the window starts at 0, 1, 2 and so on up to 5; that last one, segments 5
      // to 7, carries the end mark.
      int first = std::min<int>(reloads++, int(segs.size()) - 3);
      std::string doc =
          "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
      for (int i = first; i < first + 3; ++i) doc += "#EXTINF:1.0,\n" + segs[i] + "\n";
      if (first + 3 == int(segs.size())) doc += "#EXT-X-ENDLIST\n";
      return Resp::Data(200, "application/vnd.apple.mpegurl", doc);
    });
    srv.ServeDir("/", dir.Path());
    base::FakeClock clock;
    Ticker ticker(clock, srv);
    auto s = testutil::OpenWith(srv.Url("/live.m3u8"), AAC(), Polled(clock));
    ASSERT_THAT(s, IsOk()) << c.codec;
    EXPECT_EQ((*s)->Format, c.format);
    auto [got, err] = Drain(**s);
    EXPECT_TRUE(base::io::IsEOF(err)) << err.Text();
    // The sizes are compared first for a message that can be read; the bytes themselves are
    // compared without printing them.
    EXPECT_EQ(got.size(), dir.Read("whole.out").size()) << c.codec;
    EXPECT_TRUE(got == dir.Read("whole.out")) << c.codec;
    // Each start from 0 to segs.size() - 3 takes one request: 6 for 8 segments.
    EXPECT_GE(reloads.load(), int(segs.size()) - 2) << "the window was followed by reloads";
  }
}

}  // namespace
}  // namespace sonavel::streamio
