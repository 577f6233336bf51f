// The episode, LAN track and local file pipelines: container recognition,
// decoder choice, start positions, sessions and their inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "decode/test_decoder.h"
#include "localmedia/test_media.h"
#include "playback/fakes_test.h"
#include "playback/pipeline.h"
#include "playback/track_input.h"
#include "testing/matchers.h"
#include "testing/peers.h"
#include "testing/temp_dir.h"
#include "testing/test_server.h"
#include "testing/tone.h"

namespace sonavel::playback {
namespace {

using decode::testdecoder::Memory;
using ::sonavel::testing::ErrorHasText;
namespace testmedia = localmedia::testmedia;

// Splits n into four 7-bit groups, highest first, leaving the top bit of each byte clear, as ID3v2
// stores a tag's size. 4096 becomes 00 00 20 00 and 246 becomes 00 00 01 76. Bits above the 28th
// are dropped.
std::string Syncsafe(uint32_t n) {
  return {char((n >> 21) & 0x7F), char((n >> 14) & 0x7F), char((n >> 7) & 0x7F), char(n & 0x7F)};
}

TEST(SniffEpisode, Containers) {
  // The lengths passed with these literals matter: a plain literal would end at its first zero
  // byte. The size field leaves out the tag's own 10-byte header, so this tag takes 4106 bytes in
  // all.
  std::string id3 =
      "ID3" + std::string("\x04\x00\x00", 3) + Syncsafe(4096) + std::string(4096, 'x');
  // Flag 0x10 announces a footer. Its 10 bytes are not counted in the size field, so 4096 is
  // written while 4106 bytes follow the header. A reader that skipped by the size alone would land
  // 10 bytes short, in the x's.
  std::string footer =
      "ID3" + std::string("\x04\x00\x10", 3) + Syncsafe(4096) + std::string(4106, 'x');
  // The 246-byte body makes this tag exactly 256 bytes long with its header.
  std::string v3 = "ID3" + std::string("\x03\x00\x00", 3) + Syncsafe(246) + std::string(246, 'y');
  struct Case {
    const char* name;
    std::string bytes;
    episodeContainer want;
  };
  // The rows turn on the second header byte. 0xFB and 0xE2 carry layer bits 01 (Layer III). 0xE0
  // and 0xF1 both carry 00, which MPEG audio reserves; 0xF1 passes as ADTS because its sync is 12
  // bits long, while 0xE0 has only 11. A plain literal stops at its first zero byte, so the ADTS,
  // Ogg and FLAC rows reach the sniffer as four bytes, and four are enough. In the read budget row
  // a sync does follow the 307,200 zeros, but the search gives up before it.
  std::vector<Case> cases = {
      {"ID3 then MPEG", id3 + "\xFF\xFB\x90\x44", episodeContainer::kMPEG},
      {"ID3 with footer then MPEG", footer + "\xFF\xFB\x90\x44", episodeContainer::kMPEG},
      {"ID3 then nothing known", id3 + std::string(4, '\0'), episodeContainer::kNone},
      {"ID3 then zero padding then MPEG", id3 + std::string(835, '\0') + "\xFF\xFB\x90\x44",
       episodeContainer::kMPEG},
      {"ID3 then padding across reads then MPEG",
       id3 + std::string(70000, '\0') + "\xFF\xFB\x90\x44", episodeContainer::kMPEG},
      {"ID3v2.3 then ID3v2.4 then MPEG", v3 + id3 + "\xFF\xFB\x90\x44", episodeContainer::kMPEG},
      {"ID3, padding, ID3 with footer, padding, then ADTS",
       id3 + std::string(3, '\0') + footer + std::string(1, '\0') + "\xFF\xF1\x50\x80",
       episodeContainer::kADTS},
      {"ID3 then zeros past the read budget", id3 + std::string(300 << 10, '\0') + "\xFF\xFB",
       episodeContainer::kNone},
      {"ID3 then zeros to the end", id3 + std::string(9000, '\0'), episodeContainer::kNone},
      {"ID3 then padding then something else", id3 + std::string(9, '\0') + "OggS",
       episodeContainer::kNone},
      {"ADTS", "\xFF\xF1\x50\x80\x00\x1F\xFC", episodeContainer::kADTS},
      {"MPEG-1", "\xFF\xFB\x90\x44", episodeContainer::kMPEG},
      {"MPEG-2.5", "\xFF\xE2\x90\x44", episodeContainer::kMPEG},
      {"sync without a layer", "\xFF\xE0\x90\x44", episodeContainer::kNone},
      {"Ogg", "OggS\x00\x02", episodeContainer::kOgg},
      {"FLAC", "fLaC\x00\x00\x00\x22", episodeContainer::kFLAC},
      {"MP4", std::string("\x00\x00\x00\x20", 4) + "ftypM4A ", episodeContainer::kMP4},
  };
  for (const Case& c : cases) {
    Memory m(c.bytes);
    base::Result<episodeContainer> got = sniffEpisode(m);
    // Unknown content is a successful result holding kNone, not an error, even when the input ends
    // in the middle of the padding.
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
  // With fewer than four bytes there is nothing to compare, and that is the case that comes back
  // as an error.
  Memory tiny("abc");
  EXPECT_THAT(sniffEpisode(tiny), ErrorIs(base::io::ErrEOF)) << "3 bytes";
}

TEST(OutputFrames, LongContentKeepsItsLength) {
  EXPECT_EQ(outputFrames(0), Duration::zero());
  // The output runs at 48,000 frames a second, so 24,000 frames are half a second.
  EXPECT_EQ(outputFrames(24000), 500ms);
  // 60 hours are 10,368,000,000 frames, too many for 32 bits, hence the cast before the first
  // multiplication. Multiplying that count by 1,000,000,000 to get nanoseconds would overflow 64
  // bits too, so the conversion has to avoid that product. The 12 extra frames are 250
  // microseconds and show that the remainder is not lost.
  EXPECT_EQ(outputFrames(int64_t(48000) * 3600 * 60 + 12), 60h + 250us);
  EXPECT_EQ(outputFrames(-48000), -1s);
}

TEST(FileDecoder, ChoiceAndRefusals) {
  auto p = std::make_shared<Pipeline>();  // no codec at all
  // Every call wraps its bytes in a new Memory, so no read position carries over from one check to
  // the next.
  auto open = [&](std::string bytes) {
    return p->fileDecoder(std::make_shared<Memory>(std::move(bytes)), 100, false);
  };
  // The sniffer ends with EOF on three bytes; fileDecoder has to turn that into the unsupported
  // format error, or a short file would look like a normal end.
  EXPECT_THAT(open("abc"), ErrorIs(streamio::ErrUnsupportedFormat));
  EXPECT_THAT(open("abc"), ErrorHasText("streamio: unsupported stream format: no audio container"));
  EXPECT_THAT(open("random bytes here"), ErrorHasText(::testing::HasSubstr("no audio container")));
  // From here on the container is recognised and the decoder is what is lacking. That gives a
  // different error from the one above, and classify maps it to its own code.
  auto m4a = open(std::string("\x00\x00\x00\x20", 4) + "ftypM4A " + std::string(40, '\0'));
  EXPECT_THAT(m4a, ErrorIs(ErrUnsupportedEpisodeMedia)) << "no \"aac\" in the registry";
  EXPECT_EQ(classify(m4a.error()).Code, "codecMissing");
  EXPECT_THAT(open("OggS" + std::string(40, '\0')), ErrorIs(ErrUnsupportedEpisodeMedia));
  EXPECT_THAT(open("\xFF\xF1\x50\x80\x00\x1F\xFC" + std::string(40, '\0')),
              ErrorIs(ErrUnsupportedEpisodeMedia));
}

// Googletest builds a new fixture for each test, so settings a test changes on pipe_, such as the
// cache folder or the levelling mode, do not reach the next one.
class RealFiles : public ::testing::Test {
 protected:
  // The skip comes first because the MP3 is made with ffmpeg. It lasts 3 seconds with a 440 Hz
  // tone, and the durations and positions expected below follow from that length.
  void SetUp() override {
    SONAVEL_SKIP_UNLESS_PROGRAM("ffmpeg");
    ASSERT_THAT(testmedia::MakeMP3(dir_ / "three.mp3", 3, 440), IsOk());
    mp3_ = dir_.Read("three.mp3");
    pipe_ = DefaultPipeline();
  }
  // The MP3 served live (close-delimited) at "/live" of `srv`; its address.
  std::string serveLive(testing::TestServer& srv) {
    // The handler reads mp3_ through this when a request arrives, so the server must be gone
    // before the fixture is. The tests keep it as a local variable, which ensures that.
    srv.Handle("GET", "/live", [this](const testing::Request&) {
      return testing::Response::Data(200, "audio/mpeg", mp3_).CloseDelimited();
    });
    return srv.Url("/live");
  }
  testing::TempDir dir_;
  std::string mp3_;
  std::shared_ptr<Pipeline> pipe_;
};

TEST_F(RealFiles, EpisodeStartBeyondTheEndEndsAtOnce) {
  // The start lies 57 seconds past the end of the 3-second file. Opening must still succeed, and
  // the end shows up when reading.
  EpisodeOpenRequest req{
      .Gen = 1, .Episode = {.Key = "k", .File = (dir_ / "three.mp3").string()}, .Start = 60s};
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto s, pipe_->OpenEpisode(base::Context::Background(), req));
  EXPECT_NEAR(std::chrono::duration<double>(s->ContentDuration()).count(), 3.0, 0.1);
  EXPECT_TRUE(s->Seekable());
  // An episode session gives no length here even though it can seek and knows its content
  // duration; callers have to ask ContentDuration.
  EXPECT_EQ(s->Len(), -1);
  EXPECT_FALSE(s->Started().Done()) << "nothing reached an output yet";
  std::vector<float> buf(4096);
  base::io::ReadResult r;
  // A read may return before the end is known, so reading is repeated until one carries an error.
  // r lives outside the lambda to keep that last result for the checks below.
  ASSERT_TRUE(Eventually([&] {
    r = s->Read(buf);
    return r.err.operator bool();
  }));
  EXPECT_TRUE(base::io::IsEOF(r.err));
  EXPECT_GE(s->ContentPosition(0s).first, 2900ms) << "it starts at the end";
  // Running off the end counts as a normal finish, so no error is kept for the session.
  EXPECT_THAT(s->EndError(), IsOk());
}

TEST_F(RealFiles, MissingEpisodeFile) {
  EpisodeOpenRequest req{.Gen = 1, .Episode = {.Key = "k", .File = (dir_ / "gone.mp3").string()}};
  auto r = pipe_->OpenEpisode(base::Context::Background(), req);
  // A missing file fails the open itself, not the first read, and is reported as bad input from
  // the caller.
  EXPECT_THAT(r, ErrorIs(streamio::ErrInvalidURL));
  EXPECT_EQ(classify(r.error()).Code, "invalidInput");
}

TEST_F(RealFiles, CancelledDownloadLeavesNoFile) {
  testing::TempDir cache;
  pipe_->EpisodeAllowPrivate = true;
  pipe_->EpisodeCacheDir = cache.Path().string();
  testing::TestServer srv;
  // The headers promise 100,000 bytes and the body then stalls, so the download cannot finish and
  // OpenEpisode has to return through the cancel.
  srv.Handle("GET", "/ep.mp3", [&](const testing::Request&) {
    return testing::Response::Status(200)
        .Header("Content-Type", "audio/mpeg")
        .Header("Content-Length", "100000")
        .Stall();
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // OpenEpisode blocks this thread, so the cancel must come from another. It is called even if the
  // wait runs out after 60 seconds, so the test cannot hang on a download that never began.
  std::thread canceller([&, c = cancel] {
    (void)srv.WaitForStalled(1, 60s);  // the download has begun and waits on the body
    c();
  });
  auto r = pipe_->OpenEpisode(ctx, {.Gen = 1, .Episode = {.URL = srv.Url("/ep.mp3")}});
  canceller.join();
  EXPECT_THAT(r, ErrorIs(base::ErrCanceled));
  // Polled because the partial file may be removed a moment after OpenEpisode has returned.
  EXPECT_TRUE(Eventually([&] { return std::filesystem::is_empty(cache.Path()); }));
}

// A station's bit rate is the one its server announces; a server that
// announces none (Icecast fed by ffmpeg) leaves it to the MP3 frames.
TEST_F(RealFiles, AStationsBitrateIsTheAnnouncedOneElseTheFrames) {
  // A header that is not a number counts like no header: "junk" gives the 128 of the frames, while
  // "96" wins over them.
  struct Case {
    const char* icyBr;  // nullptr: no header
    int64_t want;
  } cases[] = {{nullptr, 128}, {"96", 96}, {"junk", 128}};
  // As a live source sends it: no Info frame in front.
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  for (std::string& a : testing::SineMP3Args(440, 3)) argv.push_back(std::move(a));
  // ffmpeg applies options to the next file named, so these must stand before the output path.
  // They leave out the Xing/Info frame and the ID3v2 tag, so the file begins with a sound frame.
  argv.insert(argv.end(), {"-write_xing", "0", "-id3v2_version", "0"});
  argv.push_back((dir_ / "live.mp3").string());
  SONAVEL_ASSERT_OK_AND_ASSIGN(testing::ProgramResult made, testing::RunProgram({.argv = argv}));
  // RunProgram can succeed while ffmpeg itself fails, so the exit code is checked separately.
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string live = dir_.Read("live.mp3");
  for (const Case& c : cases) {
    testing::TestServer srv;
    srv.Handle("GET", "/live", [&](const testing::Request&) {
      testing::Response r = testing::Response::Data(200, "audio/mpeg", live).CloseDelimited();
      if (c.icyBr) r.Header("Icy-Br", c.icyBr);
      return r;
    });
    auto s = pipe_->Open(base::Context::Background(),
                         {.URL = srv.Url("/live"), .Gen = 1, .TrustOrigin = true});
    ASSERT_THAT(s, IsOk()) << (c.icyBr ? c.icyBr : "no Icy-Br");
    EXPECT_EQ((*s)->Facts(), (StreamFacts{"mp3", "audio/mpeg", c.want}))
        << (c.icyBr ? c.icyBr : "no Icy-Br");
    base::Ignore((*s)->Close());
  }
}

// A station's stream opened ahead is the one the Open of the same address,
// trust and generation gets; any other Open makes its own request (a login
// is sent on that one only).
TEST_F(RealFiles, AStreamOpenedAheadServesTheOpenThatMatchesIt) {
  // The prefetch below uses generation 5 and no login; requests is the number the server must have
  // seen once Open has returned.
  struct Case {
    const char* name;
    uint64_t openGen;
    bool login;
    size_t requests;
    bool askedTwice = false;  // the same prefetch again once its request is out
  } cases[] = {
      {"the same request", 5, false, 1},
      {"a later generation", 6, false, 2},
      {"a login", 5, true, 2},
      {"the same request asked for twice", 5, false, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row starts its request count at zero.
    testing::TestServer srv;
    const std::string url = serveLive(srv);
    pipe_->Prefetch({.URL = url, .Gen = 5, .TrustOrigin = true});
    // Open must not run before the prefetch's request has arrived: the counts and the check on
    // got.front() rely on that request being the first.
    ASSERT_THAT(srv.WaitForRequests(1, 60s), IsOk());
    // Repeating a prefetch that is already under way must not send a second request; this row
    // expects one in total.
    if (c.askedTwice) pipe_->Prefetch({.URL = url, .Gen = 5, .TrustOrigin = true});
    OpenRequest req{.URL = url, .Gen = c.openGen, .TrustOrigin = true};
    if (c.login) req.Basic = Credentials{.User = "u", .Password = "p"};
    auto s = pipe_->Open(base::Context::Background(), req);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ((*s)->Facts().Codec, "mp3");
    std::vector<testing::Request> got = srv.Requests();
    EXPECT_EQ(got.size(), c.requests);
    EXPECT_FALSE(got.front().Has("Authorization")) << "the request made ahead carries no login";
    // With a wrong count, back() could be the prefetch's own request. The size check above has
    // already reported that case.
    if (c.login && got.size() == 2) {
      EXPECT_TRUE(got.back().Has("Authorization"));
    }
    base::Ignore((*s)->Close());
  }
}

// A stream opened before the pipeline existed serves the Open when the
// pipeline's prefetch names the same request and the pipeline reads the
// same formats; otherwise the prefetch asks again, and the stream opened
// early is given up.
TEST_F(RealFiles, AStreamOpenedEarlyServesThePrefetchThatMatchesIt) {
  // The early stream below is opened with generation 1 and without a pipeline. The last row
  // differs in its format list alone: the station sends MP3, which that list includes, yet the
  // lists must be equal for the stream to be used.
  struct Case {
    const char* name;
    uint64_t prefetchGen;
    std::vector<streamio::Format> formats;
    size_t requests;
  } cases[] = {
      {"the same request", 1, DefaultStationFormats(), 1},
      {"a later generation", 2, DefaultStationFormats(), 2},
      {"other formats", 1, {streamio::Format::kMP3}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TestServer srv;
    const std::string url = serveLive(srv);
    // Each row changes Formats, so it takes its own pipeline instead of the fixture's, and sets
    // them before the prefetch compares them.
    std::shared_ptr<Pipeline> pipe = DefaultPipeline();
    pipe->Formats = c.formats;
    std::shared_ptr<EarlyStream> early = OpenEarly({.URL = url, .Gen = 1, .TrustOrigin = true});
    ASSERT_THAT(srv.WaitForRequests(1, 60s), IsOk());
    OpenRequest req{.URL = url, .Gen = c.prefetchGen, .TrustOrigin = true};
    // The early stream is handed over here; whether it is used or given up is the pipeline's
    // matter from now on.
    pipe->Prefetch(req, std::move(early));
    auto s = pipe->Open(base::Context::Background(), req);
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ((*s)->Facts().Codec, "mp3");
    EXPECT_EQ(srv.Requests().size(), c.requests);
    base::Ignore((*s)->Close());
  }
}

// An Open waiting for the answer to the request made ahead ends with its
// context; the next Open asks again.
TEST_F(RealFiles, AnOpenWaitingForTheStreamOpenedAheadEndsWithItsContext) {
  testing::TestServer srv;
  // The first request gets this stalled answer, and the handler below serves the ones after it.
  // The prefetch therefore hangs and the second Open can succeed.
  srv.Enqueue(
      "GET", "/live",
      testing::Response::Status(200).Header("Content-Type", "audio/mpeg").CloseDelimited().Stall());
  srv.Handle("GET", "/live", [&](const testing::Request&) {
    return testing::Response::Data(200, "audio/mpeg", mp3_).CloseDelimited();
  });
  const std::string url = srv.Url("/live");
  pipe_->Prefetch({.URL = url, .Gen = 1, .TrustOrigin = true});
  // The prefetch must be stuck on its answer before Open is called, or Open would have nothing to
  // wait for.
  ASSERT_THAT(srv.WaitForStalled(1, 60s), IsOk());
  // Its own error, not the one the request made ahead ends with when given up.
  base::FakeClock clock;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), clock, 1s);
  // The fake clock reaches the deadline without a real second passing. The advance runs on its own
  // thread because Open blocks this one.
  std::jthread expiry([&clock] { clock.Advance(1s); });
  auto r = pipe_->Open(ctx, {.URL = url, .Gen = 1, .TrustOrigin = true});
  EXPECT_THAT(r, ErrorIs(base::ErrDeadlineExceeded));
  expiry.join();
  cancel();
  auto s = pipe_->Open(base::Context::Background(), {.URL = url, .Gen = 1, .TrustOrigin = true});
  ASSERT_THAT(s, IsOk());
  // One request is the stalled prefetch and the other the second Open's. The Open that timed out
  // sent none of its own.
  EXPECT_EQ(srv.Requests().size(), 2u);
  base::Ignore((*s)->Close());
  srv.Release();
}

// A LAN track whose size is unknown cannot seek: its start is reached by
// decoding.
TEST_F(RealFiles, TrackStartBySkipping) {
  std::string bytes = mp3_;
  // The same bytes are opened once with size -1, for unknown, and once with their real size. Both
  // must start at 1.5 seconds; they differ in whether the session can seek.
  for (int64_t size : {int64_t(-1), int64_t(bytes.size())}) {
    SCOPED_TRACE(size);
    // The function holds its own copy of the bytes and makes a new Memory at each call, so every
    // opened input starts at the first byte.
    Track t{.Info = {.ID = "tr_1"},
            .Open = [bytes, size](const base::Context&) -> base::Result<TrackInput> {
              return TrackInput{std::make_shared<Memory>(bytes), size};
            }};
    SONAVEL_ASSERT_OK_AND_ASSIGN(auto s, pipe_->OpenTrack(base::Context::Background(),
                                                          {.Gen = 2, .Track = t, .Start = 1500ms}));
    double at = std::chrono::duration<double>(s->ContentPosition(0s).first).count();
    EXPECT_NEAR(at, 1.5, 0.05);
    EXPECT_EQ(s->Seekable(), size > 0);
    EXPECT_EQ(s->Facts(), (StreamFacts{"mp3", "audio/mpeg"}));
  }
}

// The level of a session's first second of sound that is not silence.
double Level(EpisodeSession& s) {
  std::vector<float> buf(2048);
  double sum = 0;
  size_t n = 0;
  // Blocks without a nonzero sample are left out of both the sum and the count, so silence at the
  // start or an empty read does not lower the level.
  bool ok = Eventually([&] {
    base::io::ReadResult r = s.Read(buf);
    // Just the first r.n samples belong to this read; the rest of the buffer still holds older
    // ones.
    bool sound = std::any_of(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n),
                             [](float x) { return x != 0.0f; });
    if (sound) {
      for (size_t i = 0; i < r.n; ++i) sum += double(buf[i]) * buf[i];
      n += r.n;
    }
    // One second is 48,000 frames of two samples, 96,000 in all. Whole blocks are counted, so with
    // full reads it stops after 47 blocks of 2048, at 96,256. The end of the stream or an error
    // stops it earlier.
    return n >= 48000 * 2 || r.err;
  });
  EXPECT_TRUE(ok);
  // The result is the root mean square of the samples; without any sound it is 0 rather than a
  // division by zero.
  return n == 0 ? 0 : std::sqrt(sum / double(n));
}

// Episodes whose first tag is followed by kilobytes of zero padding, or by a
// second tag holding a picture, play from their first frame to their end.
TEST_F(RealFiles, EpisodesPastPaddingAndSecondTagsPlay) {
  struct Case {
    const char* name;
    std::string between;
  };
  const Case cases[] = {
      {"835 zero bytes", std::string(835, '\0')},
      {"8,192 zero bytes", std::string(8192, '\0')},
      {"16,384 zero bytes", std::string(16384, '\0')},
      {"131,072 zero bytes", std::string(131072, '\0')},
      {"a second ID3v2.4 tag with a 20 kB picture",
       testmedia::TagV24(testmedia::CoverFrameV24(20000))},
      {"a second tag, then padding",
       testmedia::TagV24(testmedia::CoverFrameV24(20000)) + std::string(9000, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = testmedia::TaggedMP3(mp3_, c.between);
    int64_t at = -1;
    Memory m(bytes);
    ASSERT_THAT(sniffEpisode(m, &at), ::sonavel::testing::IsOkAndHolds(episodeContainer::kMPEG));
    // The offset must point at the first MPEG frame, past the tags and padding. TaggedMP3 puts all
    // its additions in front of mp3_, so the difference in size is that offset, provided mp3_ has
    // no tag of its own.
    EXPECT_EQ(at, int64_t(bytes.size() - mp3_.size()));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is opened below. Truncating removes what a longer earlier row left.
    std::ofstream(dir_ / "tagged.mp3", std::ios::binary | std::ios::trunc) << bytes;
    EpisodeOpenRequest req{.Gen = 1,
                           .Episode = {.Key = "k", .File = (dir_ / "tagged.mp3").string()}};
    auto s = pipe_->OpenEpisode(base::Context::Background(), req);
    EXPECT_THAT(s, IsOk());
    // Moves on to the next row instead of ending the test, so one failing layout does not hide the
    // others.
    if (!s) continue;
    // The bytes before the audio must not count as playing time: at 128 kbit/s, 131,072 of them
    // would add about 8.2 seconds.
    EXPECT_NEAR(std::chrono::duration<double>((*s)->ContentDuration()).count(), 3.0, 0.1);
    EXPECT_EQ((*s)->Facts(), (StreamFacts{"mp3", "audio/mpeg"}));
    EXPECT_GT(Level(**s), 0.01) << "the tone is heard";
    // A seek lands in the audio, not in the tags before it.
    EXPECT_THAT((*s)->SetPosition(48000 * 2), IsOk());
    std::vector<float> buf(4096);
    base::io::ReadResult r;
    // From the 2-second mark about one second is left, which is read through to the end. A decoder
    // that lost its place would end with something other than EOF.
    ASSERT_TRUE(Eventually([&] {
      r = (*s)->Read(buf);
      return r.err.operator bool();
    }));
    EXPECT_TRUE(base::io::IsEOF(r.err));
    EXPECT_THAT((*s)->EndError(), IsOk());
    base::Ignore((*s)->Close());
  }
}

// With levelling "auto", a track heard as part of its album in album order
// takes the album gain, any other track its own gain.
TEST_F(RealFiles, TrackLevellingFollowsAlbumOrder) {
  pipe_->EQ->SetLeveling(dsp::LevelMode::kAuto);
  // The two gains lie 6 dB apart and the peaks are equal, so the gains alone can make the two
  // cases differ.
  const dsp::ReplayGain gain{
      .TrackGainDB = -2, .TrackPeak = 0.2, .AlbumGainDB = -8, .AlbumPeak = 0.2};
  // Every call plays the same bytes in a new session, so a change in level can come from the gain
  // or the album order alone. A failed open gives 0, which the later comparisons reject.
  auto level = [&](std::optional<dsp::ReplayGain> g, bool albumOrder) {
    std::string bytes = mp3_;
    Track t{.Info = {.ID = "tr_1", .Gain = g},
            .Open = [bytes](const base::Context&) -> base::Result<TrackInput> {
              return TrackInput{std::make_shared<Memory>(bytes), int64_t(bytes.size())};
            },
            .AlbumOrder = albumOrder};
    auto s = pipe_->OpenTrack(base::Context::Background(), {.Gen = 1, .Track = t});
    EXPECT_THAT(s, IsOk());
    return s ? Level(**s) : 0.0;
  };
  const double plain = level(std::nullopt, false);
  // The plain level is the divisor below and must not be zero.
  ASSERT_GT(plain, 0.01);
  // Turns a level into decibels relative to the plain one: half the level is about -6 dB.
  auto dB = [&](double x) { return 20 * std::log10(x / plain); };
  EXPECT_NEAR(dB(level(gain, true)), dsp::LevelGainDB(dsp::LevelMode::kAuto, &gain, true), 0.1);
  EXPECT_NEAR(dB(level(gain, false)), dsp::LevelGainDB(dsp::LevelMode::kAuto, &gain, false), 0.1);
  // If both settings gave the same gain, the two checks above would pass without showing which one
  // was chosen.
  EXPECT_GT(std::abs(dsp::LevelGainDB(dsp::LevelMode::kAuto, &gain, true) -
                     dsp::LevelGainDB(dsp::LevelMode::kAuto, &gain, false)),
            3.0)
      << "the two cases differ";
}

TEST(TrackPipeline, WithoutAnInputFunctionIsUnsupported) {
  auto p = std::make_shared<Pipeline>();
  // An empty Track carries no Open function, and OpenTrack must report that as an error instead of
  // calling it.
  EXPECT_THAT(p->OpenTrack(base::Context::Background(), {.Gen = 1, .Track = {}}),
              ErrorIs(ErrUnsupportedEpisodeMedia));
}

// An input whose reads wait until its context ends.
class Waiting final : public base::io::ReadSeekCloser {
 public:
  explicit Waiting(base::Context ctx) : ctx_(std::move(ctx)) {}
  base::io::ReadResult Read(std::span<std::byte>) override {
    // Counted before the wait, so the test can tell that a read is in progress.
    ++reads;
    ctx_.Wait();
    // The error is neither a cancel nor a closed pipe, so the test can see whether trackInput
    // passes it on as the track's own.
    return {0, base::Error::New("lanclient: request cancelled")};
  }
  base::Result<int64_t> Seek(int64_t off, base::io::Whence) override { return off; }
  base::Error Close() override {
    ++closes;
    return {};
  }
  // Atomic because the reader thread and the test's thread use them at the same time.
  std::atomic<int> reads{0}, closes{0};

 private:
  base::Context ctx_;
};

TEST(TrackInput, CloseBreaksOffAWaitingReadAndLaterCallsFail) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto raw = std::make_shared<Waiting>(ctx);
  auto in = std::make_shared<trackInput>(raw, cancel);
  std::thread reader([&] {
    std::array<std::byte, 16> b;
    base::Ignore(in->Read(b).err);
  });
  // Close must meet a read that is already waiting; without this it could come first and the read
  // would fail at once.
  ASSERT_TRUE(Eventually([&] { return raw->reads.load() == 1; }));
  // Nothing else in the test ends ctx, so the join below returns because Close calls the cancel
  // function given to trackInput.
  base::Ignore(in->Close());
  reader.join();
  base::Ignore(in->Close());
  // The second Close must not reach the raw input again.
  EXPECT_EQ(raw->closes.load(), 1);
  std::array<std::byte, 16> b;
  EXPECT_THAT(in->Read(b).err, ErrorIs(base::io::ErrClosedPipe));
  EXPECT_THAT(in->Seek(0, base::io::Whence::kStart), ErrorIs(base::io::ErrClosedPipe));
  EXPECT_THAT(in->err(), IsOk()) << "an error after the close is not the track's";
}

// ---- local files ----

// A file as the music folder hands it out, counting its closes.
class CountingFile : public base::io::ReadCloser {
 public:
  explicit CountingFile(std::string bytes) : m_(std::make_shared<Memory>(std::move(bytes))) {}
  base::io::ReadResult Read(std::span<std::byte> buf) override { return m_->Read(buf); }
  base::Error Close() override {
    ++closes;
    return m_->Close();
  }
  std::atomic<int> closes{0};

 protected:
  std::shared_ptr<Memory> m_;
};
// Differs from its base in being a Seeker as well, which is how the tests below get a local file
// with a known length and one without.
class SeekableFile final : public CountingFile, public base::io::Seeker {
 public:
  using CountingFile::CountingFile;
  base::Result<int64_t> Seek(int64_t off, base::io::Whence w) override { return m_->Seek(off, w); }
};

TEST_F(RealFiles, LocalFileLengthStartedAndClose) {
  auto seekable = std::make_shared<SeekableFile>(mp3_);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto s, pipe_->OpenLocal(base::Context::Background(), 5, seekable));
  // Len counts output frames: 3 seconds are 144,000, and the tolerance of 0.05 seconds is 2,400
  // frames.
  EXPECT_NEAR(double(s->Len()) / 48000, 3.0, 0.05) << "a seekable file knows its length";
  EXPECT_FALSE(s->Started().Done());
  std::vector<float> buf(2048);
  ASSERT_TRUE(Eventually([&] {
    base::Ignore(s->Read(buf).err);
    return s->Started().Done();
  })) << "started once the output took a block";
  base::Ignore(s->Close());
  // A repeated Close of the session has no further effect; the file is closed once.
  base::Ignore(s->Close());
  EXPECT_EQ(seekable->closes.load(), 1);

  auto plain = std::make_shared<CountingFile>(mp3_);
  SONAVEL_ASSERT_OK_AND_ASSIGN(auto p, pipe_->OpenLocal(base::Context::Background(), 6, plain));
  EXPECT_EQ(p->Len(), -1) << "a reader that cannot seek";
}

TEST_F(RealFiles, EmptyLocalFileIsAnIncompleteMP3) {
  auto empty = std::make_shared<SeekableFile>("");
  auto r = pipe_->OpenLocal(base::Context::Background(), 1, empty);
  // An empty local file fails as a broken MP3, unlike fileDecoder above, which refuses input too
  // short to recognise as an unsupported format.
  EXPECT_THAT(r, ErrorIs(decode::ErrCorrupt));
  EXPECT_THAT(r, ErrorHasText(::testing::HasSubstr("incomplete MP3")));
  EXPECT_EQ(classify(r.error()).Code, "internalDecoderFailure");
  // OpenLocal takes charge of the file even when it fails and closes it, so the caller must not
  // count on using it afterwards.
  EXPECT_EQ(empty->closes.load(), 1);
}

}  // namespace
}  // namespace sonavel::playback
